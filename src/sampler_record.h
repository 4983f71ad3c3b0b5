// What a sampler run keeps: which states and iteration records, and the
// recorder that stores them.
#ifndef KESOL_SAMPLER_RECORD_H
#define KESOL_SAMPLER_RECORD_H

#include "sampler.h"
#include "sampler_state.h"

namespace kesol {

// Which states (0 .. N) and iteration records (0 .. N - 1) are kept; see
// RunControl for the two policies.
class KeepPolicy {
 public:
  KeepPolicy(int N, int keep_step);
  arma::uword states() const { return states_; }
  arma::uword iterations() const { return iters_; }
  // Slot of state `s` (or of iteration `t`) in the kept records, or -1.
  long state_slot(arma::uword s) const { return slot(s, states_); }
  long iteration_slot(arma::uword t) const { return slot(t, iters_); }

 private:
  long slot(arma::uword idx, arma::uword count) const;
  arma::uword step_ = 1;
  arma::uword states_ = 0, iters_ = 0;
};

// Owns the kept records of a run, sized once from the state's settings.
class Recorder {
 public:
  Recorder(const SamplerState& st, const KeepPolicy& keep);
  // The state after iteration s - 1 (s = 0: the starting state).
  void record_state(const SamplerState& st, arma::uword s);
  // The acceptance records of iteration t.
  void record_iteration(const SamplerState& st, arma::uword t);
  // Hands the records over; the recorder is empty afterwards.
  RunRecord take();

 private:
  KeepPolicy keep_;
  RunRecord rec_;
};

// Estfun's record: the kept records, with 1 x 1 zero placeholders for the
// drift, the coefficients, their acceptances and the latent coordinate when
// they are not updated or there is none.
KESOL estfun_record(RunRecord rec);

}  // namespace kesol

#endif
