// The MCMC sampler: one run is the set-up, the iterations and the records.
#include "sampler.h"

#include "heartbeat.h"
#include "sampler_record.h"
#include "sampler_setup.h"
#include "sampler_state.h"

namespace kesol {

namespace {

// The drift and coefficients of the finished iteration become the state.
void take_new_parameters(SamplerState& st) {
  std::swap(st.theta, st.theta_new);
  st.sigma[0] = st.sigma_new[0];
  st.sigma[1] = st.sigma_new[1];
}

// One iteration: the updates in their order.
void run_iteration(SamplerState& st) {
  standardize_rows(st.obs, st.std_obs, 0, st.n - 1, st.sigma, st.cir);
  for (arma::uword i = 0; i + 1 < st.n; ++i) update_segment(st, i);
  if (!st.both_observed) {
    for (arma::uword j = 1; j + 1 < st.n; ++j) update_point_interior(st, j);
    update_point_first(st);
    update_point_last(st);
    // An accepted point move writes only its own grid row; the straight-line
    // part of the neighbouring segments still follows the old value. The
    // drift update must see the path the point moves left.
    refresh_path(st);
  }
  update_drift(st);
  update_diffusion(st);
  take_new_parameters(st);
}

}  // namespace

RunRecord run_sampler(SamplerSettings settings, const RunControl& control) {
  const int N = settings.num_iter;
  SamplerState st;
  set_up(st, std::move(settings));
  Recorder recorder(st, KeepPolicy(N, control.keep_step));
  recorder.record_state(st, 0);
  start_path(st);

  Heartbeat heartbeat(control);
  for (int t = 0; t < N; ++t) {
    run_iteration(st);
    recorder.record_iteration(st, static_cast<arma::uword>(t));
    recorder.record_state(st, static_cast<arma::uword>(t) + 1);
    heartbeat.beat(t + 1);
  }
  heartbeat.finish(N);
  return recorder.take();
}

KESOL maincode(arma::mat observations, double obsSpacing, arma::mat initValues,
               int pointsPerInterval, int numIter, arma::mat fixedParams,
               arma::mat diffPriorMean, arma::mat diffPriorCov, arma::mat diffPropCov,
               arma::mat latentInit, std::string model, arma::mat driftPriorMean,
               arma::mat driftPriorCov, arma::mat driftPropCov, int driftMethod,
               double latentStartMean, double latentStartVar, double pathCorr,
               double pointCorr, const RunControl& control) {
  SamplerSettings s;
  s.observations = std::move(observations);
  s.obs_spacing = obsSpacing;
  s.init = std::move(initValues);
  s.points_per_interval = pointsPerInterval;
  s.num_iter = numIter;
  s.fixed_table = std::move(fixedParams);
  s.diff_prior_mean = std::move(diffPriorMean);
  s.diff_prior_cov = std::move(diffPriorCov);
  s.diff_prop_cov = std::move(diffPropCov);
  s.latent_init = std::move(latentInit);
  s.model = std::move(model);
  s.drift_prior_mean = std::move(driftPriorMean);
  s.drift_prior_cov = std::move(driftPriorCov);
  s.drift_prop_cov = std::move(driftPropCov);
  s.drift_method = driftMethod;
  s.latent_start_mean = latentStartMean;
  s.latent_start_var = latentStartVar;
  s.path_corr = pathCorr;
  s.point_corr = pointCorr;
  return estfun_record(run_sampler(std::move(s), control));
}

}  // namespace kesol
