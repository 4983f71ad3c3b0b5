// What an engine run keeps: the states after the burn-in at the thinning,
// the acceptance counts, the latent values in full, summarized or not at all,
// and what a run stopped early had done. Engine units only.
#ifndef KESOL_ENGINE_RECORDER_H
#define KESOL_ENGINE_RECORDER_H

#include "engine_state.h"
#include "num_quantile_sketch.h"

#include <memory>
#include <string>
#include <vector>

namespace kesol {

// Keeps the states s (and the records of iteration s) with s % thin == 0 and
// s > burnin, and counts acceptances over every iteration after the burn-in.
// Of the latent values it keeps every kept state, their running summary, or
// nothing but the last state. Every state is checked to be finite, except
// under Estfun's rules.
class Recorder {
 public:
  using KeepLatent = SeriesProblem::KeepLatent;

  Recorder(const SeriesState& st, const SeriesProblem& pb, SeriesResult& out);
  // After iteration t (1-based, counted from a continued run's first run),
  // whose state is state t; `done` iterations of this run are complete.
  void record(long t, int done);
  // The last state, the summary, and for a run stopped early the records cut
  // to the states kept so far.
  void finish();

 private:
  struct Entry {
    std::size_t s;
    arma::uword j, d;
  };

  double latent_value(std::size_t k) const {
    const Entry& e = latent_[k];
    return st_.series[e.s].obs(e.j, e.d);
  }
  [[noreturn]] void not_finite(long t, const std::string& what, double v) const;
  void check_finite(long t) const;

  const SeriesState& st_;
  SeriesResult& out_;
  long thin_, burnin_, kept_ = 0, skipped_ = 0, warm_thin_ = 1, warm_kept_ = 0, warm_skipped_ = 0;
  KeepLatent keep_;
  bool checks_ = true;
  bool external_ = false;
  double* latent_out_ = nullptr;  // kept_ x latent values, column-major
  arma::uword rows_ = 0;
  bool nc_ = false, ind_ = false, tau_ = false;
  std::vector<Entry> latent_;
  std::unique_ptr<QuantileSketch> sketch_;
  std::vector<double> values_;
};

}  // namespace kesol

#endif
