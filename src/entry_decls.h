// The library's .Call entry points, declared once: the files that define them
// include this header, so a definition that differs from its declaration (and
// hence from its row in the registration table of init.cpp) does not compile.
#ifndef KESOL_ENTRIES_H
#define KESOL_ENTRIES_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

extern "C" {

// entry_points.cpp
SEXP BBSim(SEXP startPoint, SEXP endPoint, SEXP numPoints, SEXP diffFactor, SEXP endTime,
           SEXP startTime, SEXP seed, SEXP dim);
SEXP DiffSim(SEXP numPoints, SEXP startPoint, SEXP timeStep, SEXP theta, SEXP diffFactor,
             SEXP seed, SEXP thinning, SEXP model);
SEXP kesol_bridge(SEXP startPoint, SEXP endPoint, SEXP numPoints, SEXP diffFactor,
                  SEXP endTime, SEXP startTime, SEXP dim);
SEXP kesol_simulate(SEXP numPoints, SEXP startPoint, SEXP timeStep, SEXP theta,
                    SEXP diffFactor, SEXP thinning, SEXP model, SEXP scheme);
SEXP kesol_simulate_times(SEXP times, SEXP steps, SEXP startPoint, SEXP theta,
                          SEXP diffFactor, SEXP model, SEXP scheme);
SEXP Estfun(SEXP obsSpacing, SEXP observations, SEXP pointsPerInterval, SEXP numIter,
            SEXP seed, SEXP initValues, SEXP fixedParams, SEXP diffPriorMean,
            SEXP diffPriorCov, SEXP diffPropCov, SEXP latentInit, SEXP model,
            SEXP driftPriorMean, SEXP driftPriorCov, SEXP driftPropCov, SEXP driftMethod,
            SEXP latentStartMean, SEXP latentStartVar, SEXP pathCorr, SEXP pointCorr);

// entry_drift.cpp
SEXP kesol_simulate_drift(SEXP drift, SEXP n, SEXP start, SEXP dt, SEXP theta, SEXP factor,
                          SEXP thin);
SEXP kesol_simulate_drift_times(SEXP drift, SEXP times, SEXP steps, SEXP start, SEXP theta,
                                SEXP factor);

// interface_entries.cpp
SEXP kesol_estimate(SEXP job);

// entry_sample.cpp
SEXP kesol_sample(SEXP problem);

// progress.cpp
SEXP kesol_progress_cleanup();

}  // extern "C"

#endif
