// The MCMC sampler with data augmentation and its result record.
#ifndef KESOL_SAMPLER_H
#define KESOL_SAMPLER_H

#include "kesol_arma.h"

#include <functional>
#include <string>

namespace kesol {

// Result record of maincode; owns its matrices.
struct KESOL {
  arma::mat Drift;
  arma::mat Diff;
  arma::Mat<int> PathAcc;
  arma::Mat<int> PathAccPoints;
  arma::Mat<int> DiffAcc;
  arma::Mat<int> DriftAcc;
  arma::mat LatentPath;
  bool flag = false;
};

// What a run keeps and how it reports.
// The standard policy (keep_step == 0) is: everything when numIter <= 10000,
// otherwise every 10th entry and at most 9999 of them. A positive keep_step
// keeps every keep_step-th state and iteration record (indices 0, k, 2k, ...)
// without a cap. `tick`, when set, is called now and then with the number of
// iterations done so far.
struct RunControl {
  int keep_step = 0;
  std::function<void(int)> tick;
};

KESOL maincode(arma::mat observations, double obsSpacing, arma::mat initValues,
               int pointsPerInterval, int numIter, arma::mat fixedParams,
               arma::mat diffPriorMean, arma::mat diffPriorCov, arma::mat diffPropCov,
               arma::mat latentInit, std::string model, arma::mat driftPriorMean,
               arma::mat driftPriorCov, arma::mat driftPropCov, int driftMethod,
               double latentStartMean, double latentStartVar, double pathCorr,
               double pointCorr, const RunControl& control = RunControl());

}  // namespace kesol

#endif
