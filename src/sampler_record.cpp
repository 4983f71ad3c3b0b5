// Kept states and acceptance records of a sampler run.
#include "sampler_record.h"

#include <algorithm>
#include <cmath>

namespace kesol {

// A positive keep_step k keeps the indices 0, k, 2k and so on, and counts those that fit. With N =
// 25 and k = 10 both lists hold 0, 10, 20. With N = 20 there are three states (0, 10, 20) but only
// two iterations (0, 10), since iterations end at N - 1.
KeepPolicy::KeepPolicy(int N, int keep_step) {
  const arma::uword n = static_cast<arma::uword>(N);
  if (keep_step > 0) {
    step_ = static_cast<arma::uword>(keep_step);
    states_ = n / step_ + 1;
    // The guard matters because n is unsigned: with N = 0, n - 1 would wrap to a huge number.
    iters_ = n >= 1 ? (n - 1) / step_ + 1 : 0;
  } else if (N <= 10000) {
    states_ = n + 1;
    iters_ = n;
  } else {
    step_ = 10;
    // N = 10001 gives floor(1000.1) - 1 = 999 slots, so the last kept index is 9980. From N =
    // 100000 on the cap of 9999 holds, and indices after 99980 are dropped.
    const double M = std::min(std::floor(N / 10.0) - 1, 9999.0);
    states_ = iters_ = static_cast<arma::uword>(M);
  }
}

long KeepPolicy::slot(arma::uword idx, arma::uword count) const {
  // An index gets a slot only if it is a multiple of step_ and its slot lies below count; the
  // recorder skips everything else on -1.
  if (idx % step_ != 0) return -1;
  const arma::uword k = idx / step_;
  return k < count ? static_cast<long>(k) : -1;
}

Recorder::Recorder(const SamplerState& st, const KeepPolicy& keep) : keep_(keep) {
  const arma::uword n = st.n, p = st.p;
  const arma::uword states = keep.states(), iters = keep.iterations();
  rec_.p = p;
  rec_.both_observed = st.both_observed;
  rec_.drift_free = st.drift_free;
  rec_.diff_free = st.diff_free;
  rec_.random_walk = st.drift_free && st.drift_method == 2;
  rec_.states.set_size(states, p + 2);
  // With both coordinates observed there are no latent records: the matrix gets zero columns, and
  // record_state must not write to it.
  rec_.latent.set_size(n, st.both_observed ? 0 : states);
  rec_.path_acc.set_size(n - 1, iters);
  rec_.point_acc.set_size(n, st.both_observed ? 0 : iters);
  rec_.diff_acc.set_size(st.diff_free ? iters : 0, 1);
  rec_.drift_acc.set_size(rec_.random_walk ? iters : 0, 1);
}

void Recorder::record_state(const SamplerState& st, arma::uword s) {
  const long c = keep_.state_slot(s);
  if (c < 0) return;
  const arma::uword p = st.p;
  for (arma::uword k = 0; k < p; ++k) rec_.states(c, k) = st.theta(0, k);
  rec_.states(c, p) = st.sigma[0];
  rec_.states(c, p + 1) = st.sigma[1];
  if (!st.both_observed) rec_.latent.col(c) = st.obs.col(1);
}

void Recorder::record_iteration(const SamplerState& st, arma::uword t) {
  const long c = keep_.iteration_slot(t);
  if (c < 0) return;
  const arma::uword n = st.n;
  for (arma::uword i = 0; i + 1 < n; ++i) rec_.path_acc(i, c) = st.path_acc[i];
  if (!st.both_observed) {
    for (arma::uword j = 0; j < n; ++j) rec_.point_acc(j, c) = st.point_acc[j];
  }
  if (st.diff_free) rec_.diff_acc(c, 0) = st.diff_acc;
  if (rec_.random_walk) rec_.drift_acc(c, 0) = st.drift_acc;
}

RunRecord Recorder::take() { return std::move(rec_); }

KESOL estfun_record(RunRecord rec) {
  const arma::uword p = rec.p;
  KESOL out;
  out.flag = rec.both_observed;
  out.PathAcc = std::move(rec.path_acc);
  if (rec.drift_free) {
    out.Drift = rec.states.cols(0, p - 1);
  } else {
    out.Drift.zeros(1, 1);
  }
  if (rec.diff_free) {
    out.Diff = rec.states.cols(p, p + 1);
    out.DiffAcc = std::move(rec.diff_acc);
  } else {
    out.Diff.zeros(1, 1);
    out.DiffAcc.zeros(1, 1);
  }
  // Drift and Diff are copies of column ranges, so the full table can be released here, before the
  // record is returned.
  rec.states.reset();
  if (rec.random_walk) out.DriftAcc = std::move(rec.drift_acc);
  if (rec.both_observed) {
    out.PathAccPoints.zeros(1, 1);
    out.LatentPath.zeros(1, 1);
  } else {
    out.PathAccPoints = std::move(rec.point_acc);
    out.LatentPath = std::move(rec.latent);
  }
  return out;
}

}  // namespace kesol
