// Estfun's sampler on the engine: its settings in their fixed form, its
// checks in their order, the engine run with its kernel (the centred moves,
// each once per iteration: segments, latent points, drift, diffusion), and
// the records it keeps and returns.
#ifndef KESOL_ENGINE_ESTFUN_H
#define KESOL_ENGINE_ESTFUN_H

#include "engine_control.h"
#include "engine_problem.h"
#include "kesol_arma.h"

#include <optional>
#include <string>
#include <vector>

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

// Parameters held fixed, and whether each block is updated at all.
struct FixedParams {
  std::vector<FixedValue> drift;  // in the order given
  std::vector<FixedValue> diff;
  bool drift_free = true;
  bool diff_free = true;
};

// Everything one run is given. The checks of run_estfun() come before
// anything is drawn. Fixed parameters come either as Estfun's 3-row table
// (`fixed_table`, decoded by the checks) or already decoded (`fixed`).
struct SamplerSettings {
  arma::mat observations;  // n x 1 (first coordinate) or n x 2
  double obs_spacing = 0;
  int points_per_interval = 0;
  int num_iter = 0;
  std::string model;
  arma::mat init;  // first row: theta_1..theta_p, sigma1, sigma2
  std::optional<arma::mat> fixed_table;
  FixedParams fixed;
  arma::mat diff_prior_mean, diff_prior_cov, diff_prop_cov;
  arma::mat latent_init;  // n x 1, or one value for every observation
  arma::mat drift_prior_mean, drift_prior_cov, drift_prop_cov;
  int drift_method = 0;
  double latent_start_mean = 0;
  double latent_start_var = 1;
  double path_corr = 0;
  double point_corr = 0;
};

// What a run kept: states (kept x (p + 2): theta_1..theta_p, sigma1, sigma2,
// fixed values included) and the latent coordinate (n x kept, only when one
// coordinate is observed), then per kept iteration the acceptance records:
// path segments ((n - 1) x kept), latent points (n x kept, one coordinate
// observed), diffusion and drift random walk (kept x 1, only when that
// update runs). Records of updates that do not run are empty.
struct RunRecord {
  arma::mat states;
  arma::mat latent;
  arma::Mat<int> path_acc;
  arma::Mat<int> point_acc;
  arma::Mat<int> diff_acc;
  arma::Mat<int> drift_acc;
  arma::uword p = 0;
  bool both_observed = false;
  bool drift_free = true;
  bool diff_free = true;
  bool random_walk = false;
};

// One run of Estfun's sampler on the engine, with the keep policy and
// progress of `control`.
RunRecord run_estfun(SamplerSettings settings, const RunControl& control);

// Estfun's sampler: the settings in their fixed order, the standard keep
// policy unless `control` says otherwise, and the record with its
// placeholders for what is not updated.
KESOL maincode(arma::mat observations, double obsSpacing, arma::mat initValues,
               int pointsPerInterval, int numIter, arma::mat fixedParams,
               arma::mat diffPriorMean, arma::mat diffPriorCov, arma::mat diffPropCov,
               arma::mat latentInit, std::string model, arma::mat driftPriorMean,
               arma::mat driftPriorCov, arma::mat driftPropCov, int driftMethod,
               double latentStartMean, double latentStartVar, double pathCorr,
               double pointCorr, const RunControl& control = RunControl());

}  // namespace kesol

#endif
