// Progress reporting for sampler runs.
//
// Two kinds of reporter, chosen when a run starts:
//  - an R function given by the caller (the R interface gives one while a
//    chain runs on a future worker, to relay progress through progressr); it
//    is called with the number of iterations done, at most every 250 ms;
//  - otherwise a cli progress bar with the time left, through cli's C API.
//
// R code run from a tick sees R's generator state written out first and read
// back afterwards, so that whatever it does cannot rewind the sampler's stream.
// A bar is finished by the last tick, by the destructor when a run ends by an
// error or an interrupt, and otherwise by kesol_progress_cleanup(), which the R
// interface calls after every run.
#include "entry_progress.h"

#include "frame.h"
#include "kesol_arma.h"
#include "entry_decls.h"

#include <cli/progress.h>

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

namespace kesol {

namespace {

// Bars whose run ended without their last tick, waiting for a safe point to be
// finished (destructors on the normal path may run while the entry point's
// result is not yet protected, so they must not evaluate R code).
std::vector<SEXP>& pending_bars() {
  static std::vector<SEXP> bars;
  return bars;
}

SEXP finish_bar(void* bar) {
  cli_progress_done(static_cast<SEXP>(bar));
  return R_NilValue;
}

void finish_bar_toplevel(void* bar) { finish_bar(bar); }

// Writes R's generator state out on entry and reads it back on exit.
class rng_handover {
 public:
  rng_handover() { PutRNGstate(); }
  ~rng_handover() { GetRNGstate(); }
  rng_handover(const rng_handover&) = delete;
  rng_handover& operator=(const rng_handover&) = delete;
};

// Builds the bar's configuration list: name (`label`, when it is a string)
// and a format with the time left.
SEXP bar_config(SEXP label) {
  const bool has_label = TYPEOF(label) == STRSXP && XLENGTH(label) == 1;
  SEXP config = PROTECT(Rf_allocVector(VECSXP, has_label ? 2 : 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, has_label ? 2 : 1));
  SET_VECTOR_ELT(config, 0,
                 Rf_mkString("{cli::pb_name}{cli::pb_bar} {cli::pb_percent} | "
                             "{cli::pb_rate} | ETA: {cli::pb_eta}"));
  SET_STRING_ELT(names, 0, Rf_mkChar("format"));
  if (has_label) {
    SET_VECTOR_ELT(config, 1, label);
    SET_STRING_ELT(names, 1, Rf_mkChar("name"));
  }
  Rf_setAttrib(config, R_NamesSymbol, names);
  UNPROTECT(2);
  return config;
}

class cli_reporter {
 public:
  cli_reporter(int total, SEXP label) : total_(total) {
    bar_ = Rcpp::unwindProtect([&]() -> SEXP {
      SEXP config = PROTECT(bar_config(label));
      SEXP bar = cli_progress_bar(static_cast<double>(total_), config);
      UNPROTECT(1);
      return bar;
    });
    R_PreserveObject(bar_);
  }

  ~cli_reporter() {
    if (!done_) {
      if (std::uncaught_exceptions() > 0) {
        // Error or interrupt: no R result is pending, finishing is safe.
        R_ToplevelExec(finish_bar_toplevel, bar_);
      } else {
        pending_bars().push_back(bar_);
        return;  // released by kesol_progress_cleanup()
      }
    }
    R_ReleaseObject(bar_);
  }

  cli_reporter(const cli_reporter&) = delete;
  cli_reporter& operator=(const cli_reporter&) = delete;

  void tick(int done) {
    if (done_) return;
    if (done >= total_) {
      rng_handover handover;
      Rcpp::unwindProtect([&]() -> SEXP { return finish_bar(bar_); });
      done_ = true;
    } else if (CLI_SHOULD_TICK) {
      rng_handover handover;
      Rcpp::unwindProtect([&]() -> SEXP {
        cli_progress_set(bar_, static_cast<double>(done));
        return R_NilValue;
      });
    }
  }

 private:
  int total_;
  SEXP bar_ = R_NilValue;
  bool done_ = false;
};

class r_reporter {
 public:
  using clock = std::chrono::steady_clock;

  explicit r_reporter(SEXP fun) : fun_(fun), last_(clock::now()) {
    R_PreserveObject(fun_);
  }
  ~r_reporter() { R_ReleaseObject(fun_); }
  r_reporter(const r_reporter&) = delete;
  r_reporter& operator=(const r_reporter&) = delete;

  // An error or an interrupt in the handler stops the run with that
  // condition (`stopped`), as an interrupt polled by the sampler does.
  void tick(int done) {
    const auto now = clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    rng_handover handover;
    Call c{fun_, done};
    SEXP cond = Rcpp::unwindProtect([&]() -> SEXP { return catch_condition(call_handler, &c); });
    if (cond != R_NilValue) throw stopped(cond);
  }

 private:
  struct Call {
    SEXP fun;
    int done;
  };
  static SEXP call_handler(void* data) {
    const Call* c = static_cast<const Call*>(data);
    SEXP arg = PROTECT(Rf_ScalarInteger(c->done));
    SEXP call = PROTECT(Rf_lang2(c->fun, arg));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
    return R_NilValue;
  }

  SEXP fun_;
  clock::time_point last_;
};

}  // namespace

std::function<void(int)> progress_tick(int total, bool show, SEXP label, SEXP handler) {
  if (!show || total <= 0) return {};
  if (Rf_isFunction(handler)) {
    auto reporter = std::make_shared<r_reporter>(handler);
    return [reporter](int done) { reporter->tick(done); };
  }
  auto reporter = std::make_shared<cli_reporter>(total, label);
  return [reporter](int done) { reporter->tick(done); };
}

}  // namespace kesol

// Finishes the bars of runs that ended without their last tick. Called by the
// R interface after every run; returns the number of bars finished.
extern "C" SEXP kesol_progress_cleanup() {
  auto& bars = kesol::pending_bars();
  const int n = static_cast<int>(bars.size());
  std::vector<SEXP> todo;
  todo.swap(bars);
  for (SEXP bar : todo) {
    R_ToplevelExec(kesol::finish_bar_toplevel, bar);
    R_ReleaseObject(bar);
  }
  return Rf_ScalarInteger(n);
}
