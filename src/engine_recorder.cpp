// What an engine run keeps.
#include "engine_recorder.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kesol {

Recorder::Recorder(const SeriesState& st, const SeriesProblem& pb, SeriesResult& out)
    : st_(st), out_(out), thin_(pb.thin), burnin_(pb.burnin), keep_(pb.keep_latent),
      checks_(!pb.estfun) {
  // states first + 1 .. last of this run; kept: s % thin == 0, s > burnin
  const long first = pb.first_iter, last = first + static_cast<long>(pb.iter);
  skipped_ = std::max<long>(burnin_, first) / thin_;
  kept_ = std::max<long>(0, last / thin_ - skipped_);
  if (pb.warmup_thin > 0) {
    warm_thin_ = pb.warmup_thin;
    warm_skipped_ = first / warm_thin_;
    warm_kept_ = std::max<long>(0, std::min<long>(last, burnin_) / warm_thin_ - warm_skipped_);
  }
  for (std::size_t s = 0; s < st.series.size(); ++s) {
    const SeriesPath& sp = st.series[s];
    for (arma::uword j = 0; j < sp.n; ++j) {
      for (arma::uword d = 0; d < 2; ++d) {
        if (!sp.observed(j, d)) latent_.push_back({s, j, d});
      }
    }
  }
  out_.drift_free = st.drift_free;
  out_.diff_free = st.diff_free;
  out_.rho_free = st.rho_free;
  out_.drift_recorded = st.drift_free && st.drift_method == 2;
  if (st.drift_free) out_.theta.zeros(kept_, st.p);
  if (st.diff_free) out_.sigma.zeros(kept_, 2);
  if (st.drift_free) out_.warmup_theta.zeros(warm_kept_, st.p);
  if (st.diff_free) out_.warmup_sigma.zeros(warm_kept_, 2);
  if (st.rho_free) {
    out_.rho.zeros(kept_);
    out_.warmup_rho.zeros(warm_kept_);
  }
  if (keep_ == KeepLatent::all) {
    if (pb.latent_memory && kept_ > 0 && !latent_.empty()) {
      latent_out_ = pb.latent_memory(kept_, latent_.size());
      external_ = true;
    } else {
      out_.latent.zeros(kept_, latent_.size());
      latent_out_ = out_.latent.memptr();
    }
  }
  if (keep_ == KeepLatent::summary && !latent_.empty()) {
    sketch_ = std::make_unique<QuantileSketch>(latent_.size(), pb.summary_probs);
    values_.resize(latent_.size());
  }
  tau_ = st.measurement.free[0] || st.measurement.free[1];
  if (tau_) out_.tau.zeros(kept_, 2);
  if (st.diff_free) out_.diff_acc.assign(kept_, 0);
  nc_ = st.diff_free && st.noncentred_sigma;
  ind_ = st.diff_free && st.diff_independent;
  if (nc_) out_.diff_nc_acc.assign(kept_, 0);
  if (ind_) out_.diff_ind_acc.assign(kept_, 0);
  if (out_.drift_recorded) out_.drift_acc.assign(kept_, 0);
  out_.path_acc.assign(st.path_acc.size(), 0);
  out_.point_acc.assign(st.point_acc.size(), 0);
}

void Recorder::record(long t, int done) {
  if (checks_) check_finite(t);
  out_.done_iter = done;
  if (t <= burnin_) {
    if (warm_kept_ > 0 && t % warm_thin_ == 0) {
      const arma::uword w = static_cast<arma::uword>(t / warm_thin_ - warm_skipped_ - 1);
      out_.warmup_rows = w + 1;
      if (st_.drift_free) out_.warmup_theta.row(w) = st_.theta;
      if (st_.diff_free) {
        out_.warmup_sigma(w, 0) = st_.sigma[0];
        out_.warmup_sigma(w, 1) = st_.sigma[1];
      }
      if (st_.rho_free) out_.warmup_rho(w) = st_.sigma[2];
    }
    return;
  }
  ++out_.counted_iter;
  if (st_.paths_moved) ++out_.path_iter;
  out_.rho_acc += st_.rho_acc;
  out_.rho_tried += st_.rho_tried;
  out_.block_acc += st_.block_acc;
  out_.block_tried += st_.block_tried;
  for (int d = 0; d < 2; ++d) {
    out_.tau_acc[d] += st_.measurement.tau_acc[d];
    out_.tau_tried[d] += st_.measurement.tau_tried[d];
  }
  // the path moves' outcomes where they ran (st_.path_acc holds the last)
  for (std::size_t i = 0; i < st_.path_acc.size() && st_.paths_moved; ++i) {
    out_.path_acc[i] += st_.path_acc[i];
  }
  for (std::size_t i = 0; i < st_.point_acc.size() && st_.paths_moved; ++i) {
    out_.point_acc[i] += st_.point_acc[i];
  }
  if (t % thin_ != 0) return;
  const arma::uword c = static_cast<arma::uword>(t / thin_ - skipped_ - 1);
  rows_ = c + 1;
  if (st_.drift_free) out_.theta.row(c) = st_.theta;
  if (st_.diff_free) {
    out_.sigma(c, 0) = st_.sigma[0];
    out_.sigma(c, 1) = st_.sigma[1];
  }
  if (st_.rho_free) out_.rho(c) = st_.sigma[2];
  if (tau_) {
    out_.tau(c, 0) = st_.measurement.tau[0];
    out_.tau(c, 1) = st_.measurement.tau[1];
  }
  if (keep_ == KeepLatent::all) {
    double* row = latent_out_ + c;
    for (std::size_t k = 0; k < latent_.size(); ++k) row[k * kept_] = latent_value(k);
  } else if (sketch_) {
    for (std::size_t k = 0; k < latent_.size(); ++k) values_[k] = latent_value(k);
    sketch_->add(values_.data());
  }
  if (st_.diff_free) out_.diff_acc[c] = st_.diff_acc;
  if (nc_) out_.diff_nc_acc[c] = st_.diff_nc_acc;
  if (ind_) out_.diff_ind_acc[c] = st_.diff_ind_acc;
  if (out_.drift_recorded) out_.drift_acc[c] = st_.drift_acc;
}

void Recorder::finish() {
  out_.final_theta = st_.theta;
  out_.drift_rescaled = st_.drift_rescaled;
  out_.final_sigma[0] = st_.sigma[0];
  out_.final_sigma[1] = st_.sigma[1];
  out_.final_rho = st_.sigma[2];
  out_.final_tau[0] = st_.measurement.tau[0];
  out_.final_tau[1] = st_.measurement.tau[1];
  out_.final_latent.set_size(latent_.size());
  for (std::size_t k = 0; k < latent_.size(); ++k) out_.final_latent(k) = latent_value(k);
  out_.final_noise.clear();
  for (const SeriesPath& sp : st_.series) out_.final_noise.push_back(sp.noise);
  if (out_.warmup_rows < static_cast<arma::uword>(warm_kept_)) {
    if (st_.drift_free) out_.warmup_theta.resize(out_.warmup_rows, st_.p);
    if (st_.diff_free) out_.warmup_sigma.resize(out_.warmup_rows, 2);
    if (st_.rho_free) out_.warmup_rho.resize(out_.warmup_rows);
  }
  if (keep_ == KeepLatent::summary) {
    out_.summarized = true;
    if (sketch_) {
      out_.summary_count = sketch_->count();
      out_.latent_mean = sketch_->mean();
      out_.latent_sd = sketch_->sd();
      out_.latent_markers = sketch_->markers();
      sketch_.reset();
    }
  }
  out_.kept_rows = rows_;
  if (rows_ < static_cast<arma::uword>(kept_)) {
    // The caller's memory keeps its size: the caller cuts it to kept_rows.
    if (st_.drift_free) out_.theta.resize(rows_, st_.p);
    if (st_.diff_free) out_.sigma.resize(rows_, 2);
    if (st_.rho_free) out_.rho.resize(rows_);
    if (tau_) out_.tau.resize(rows_, 2);
    if (keep_ == KeepLatent::all && !external_) out_.latent.resize(rows_, latent_.size());
    if (st_.diff_free) out_.diff_acc.resize(rows_);
    if (nc_) out_.diff_nc_acc.resize(rows_);
    if (ind_) out_.diff_ind_acc.resize(rows_);
    if (out_.drift_recorded) out_.drift_acc.resize(rows_);
  }
}

void Recorder::not_finite(long t, const std::string& what, double v) const {
  std::ostringstream msg;
  msg << "iteration " << t << ": " << what << " = " << v;
  throw nonfinite_state(msg.str());
}

void Recorder::check_finite(long t) const {
  for (arma::uword k = 0; k < st_.p; ++k) {
    if (!std::isfinite(st_.theta(0, k))) not_finite(t, "theta" + std::to_string(k + 1), st_.theta(0, k));
  }
  for (int d = 0; d < 2; ++d) {
    if (!std::isfinite(st_.sigma[d])) not_finite(t, "sigma" + std::to_string(d + 1), st_.sigma[d]);
    if (st_.measurement.free[d] && !(std::isfinite(st_.measurement.tau[d]) && st_.measurement.tau[d] > 0)) {
      not_finite(t, "tau" + std::to_string(d + 1), st_.measurement.tau[d]);
    }
  }
  if (st_.correlated && !(st_.sigma[2] > -1 && st_.sigma[2] < 1)) not_finite(t, "rho", st_.sigma[2]);
  for (std::size_t k = 0; k < latent_.size(); ++k) {
    const double v = latent_value(k);
    if (!std::isfinite(v)) {
      const Entry& e = latent_[k];
      not_finite(t, "x" + std::to_string(e.d + 1) + " of series " + std::to_string(e.s + 1) +
                        " at time " + std::to_string(e.j + 1), v);
    }
  }
}

}  // namespace kesol
