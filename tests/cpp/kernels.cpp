// The library's kernels called directly, for the tests. Compiled by the test
// helpers with Rcpp::sourceCpp against the headers the package installs and
// linked to the installed library, so the tests exercise the shipped code.
// Each entry runs inside the library's own frame, with its conversions and
// its translation of exceptions into R conditions.

// [[Rcpp::depends(RcppArmadillo)]]
#include "kesol/bridge.h"
#include "kesol/drift_models.h"
#include "kesol/drift_posterior.h"
#include "kesol/drift_program.h"
#include "kesol/frame.h"
#include "kesol/gaussian.h"
#include "kesol/kalman.h"
#include "kesol/likelihood.h"
#include "kesol/simulator.h"
#include "kesol/stream.h"
#include "kesol/user_drift.h"

#include <cstdio>

using namespace kesol;

namespace {

SEXP wrap_cx_matrix(const arma::cx_mat& m) {
  SEXP out = PROTECT(Rf_allocMatrix(CPLXSXP, static_cast<int>(m.n_rows),
                                    static_cast<int>(m.n_cols)));
  Rcomplex* dst = COMPLEX(out);
  for (arma::uword i = 0; i < m.n_elem; ++i) {
    dst[i].r = m[i].real();
    dst[i].i = m[i].imag();
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
SEXP k_basis(SEXP model, SEXP x1, SEXP x2) {
  return run_entry([&]() -> SEXP {
    const std::string mdl = as_string(model);
    const double a = as_real(x1), b = as_real(x2);
    arma::mat B;
    if (mdl == "OU") B = OUdrift(a, b);
    else if (mdl == "CIR") B = CIRdrift(a, b);
    else if (mdl == "FHN") B = FHNdrift(a, b);
    else if (mdl == "FHN5") B = FHN5drift(a, b);
    else require_known_model(mdl, false);
    return wrap_matrix(B);
  });
}

// [[Rcpp::export(rng = false)]]
SEXP k_driftfun(SEXP x1, SEXP x2, SEXP theta, SEXP model) {
  return run_entry([&]() -> SEXP {
    return wrap_matrix(driftfun(as_real(x1), as_real(x2), as_matrix(theta), as_string(model)));
  });
}

// [[Rcpp::export(rng = false)]]
SEXP k_radon(SEXP path, SEXP theta, SEXP sigma1, SEXP sigma2, SEXP timeSpan, SEXP model) {
  return run_entry([&]() -> SEXP {
    return wrap_matrix(Radon(as_matrix(path), as_matrix(theta), as_real(sigma1),
                             as_real(sigma2), as_real(timeSpan), as_string(model)));
  });
}

// radon_rows on rows first .. first + n - 1 (first counted from 0).
// [[Rcpp::export(rng = false)]]
SEXP k_radon_rows(SEXP path, SEXP first, SEXP n, SEXP theta, SEXP model, SEXP sigma1,
                  SEXP sigma2, SEXP timeSpan) {
  return run_entry([&]() -> SEXP {
    const arma::mat y = as_matrix(path);
    const int f = as_int(first), k = as_int(n);
    const arma::mat th = as_matrix(theta);
    const std::string mdl = as_string(model);
    require_known_model(mdl, false);
    const Model m = model_from_name(mdl);
    check_theta(th, m);
    if (f < 0 || k < 0 || static_cast<arma::uword>(f) + k > y.n_rows || y.n_cols != 2) {
      throw std::out_of_range("rows out of range");
    }
    return Rf_ScalarReal(radon_rows(y, f, k, th.memptr(), m, as_real(sigma1),
                                    as_real(sigma2), as_real(timeSpan)));
  });
}

// [[Rcpp::export(rng = false)]]
SEXP k_post_dist_drift(SEXP path, SEXP dt, SEXP sigma1, SEXP sigma2, SEXP p, SEXP model) {
  return run_entry([&]() -> SEXP {
    return wrap_matrix(PostDistDrift(as_matrix(path), as_real(dt), as_real(sigma1),
                                     as_real(sigma2), as_int(p), as_string(model)));
  });
}

// [[Rcpp::export(rng = false)]]
SEXP k_mvrnorm(SEXP mu, SEXP Sigma) {
  return run_entry([&]() -> SEXP { return wrap_matrix(MvrNorm(as_matrix(mu), as_matrix(Sigma))); });
}

// [[Rcpp::export(rng = false)]]
SEXP k_chol(SEXP Sigma) {
  return run_entry([&]() -> SEXP { return wrap_matrix(chol_upper(as_matrix(Sigma))); });
}

// [[Rcpp::export(rng = false)]]
SEXP k_normal_matrix(SEXP n_rows, SEXP n_cols) {
  return run_entry([&]() -> SEXP {
    return wrap_matrix(normal_matrix(as_int(n_rows), as_int(n_cols)));
  });
}

// `n` deviates of randn_val(), in order.
// [[Rcpp::export(rng = false)]]
SEXP k_randn_val(SEXP n) {
  return run_entry([&]() -> SEXP {
    const int k = as_int(n);
    arma::mat z(k, 1);
    for (int i = 0; i < k; ++i) z(i, 0) = randn_val();
    return wrap_matrix(z);
  });
}

// [[Rcpp::export(rng = false)]]
SEXP k_invcomp(SEXP A) {
  return run_entry([&]() -> SEXP { return wrap_cx_matrix(invComp(as_cx_matrix(A))); });
}

// [[Rcpp::export(rng = false)]]
SEXP k_bbsimint(SEXP startPoint, SEXP endPoint, SEXP numPoints, SEXP sigma1, SEXP sigma2,
                SEXP endTime, SEXP startTime) {
  return run_entry([&]() -> SEXP {
    return wrap_matrix(BBSimInt(as_matrix(startPoint), as_matrix(endPoint), as_real(numPoints),
                                as_real(sigma1), as_real(sigma2), as_real(endTime),
                                as_real(startTime)));
  });
}

// A user's drift at the rows of `x` for the parameter row `theta`: the drift
// (n x 2) and the basis (n x 2(p + 1), row i the column-major basis at x_i).
// [[Rcpp::export(rng = false)]]
SEXP k_drift_eval(SEXP drift, SEXP x, SEXP theta) {
  return run_entry([&]() -> SEXP {
    const std::shared_ptr<const UserDrift> u = read_user_drift(drift);
    const arma::mat pts = as_matrix(x);
    const arma::mat th = as_matrix(theta);
    if (pts.n_cols != 2 || th.n_elem != static_cast<arma::uword>(u->p)) {
      throw std::invalid_argument("x must have 2 columns and theta p values");
    }
    UserDriftEval eval(*u, th.memptr());
    const arma::uword K = static_cast<arma::uword>(u->p) + 1;
    arma::mat b(pts.n_rows, 2), B(pts.n_rows, 2 * K);
    arma::rowvec row(2 * K);
    for (arma::uword i = 0; i < pts.n_rows; ++i) {
      eval.drift(pts(i, 0), pts(i, 1), b(i, 0), b(i, 1));
      eval.basis(pts(i, 0), pts(i, 1), row.memptr());
      B.row(i) = row;
    }
    return Rcpp::List::create(Rcpp::Named("drift") = wrap_matrix(b),
                              Rcpp::Named("basis") = wrap_matrix(B));
  });
}

// radon_rows under a user's drift on rows first .. first + n - 1.
// [[Rcpp::export(rng = false)]]
SEXP k_drift_radon_rows(SEXP path, SEXP first, SEXP n, SEXP theta, SEXP drift, SEXP sigma1,
                        SEXP sigma2, SEXP timeSpan) {
  return run_entry([&]() -> SEXP {
    const arma::mat y = as_matrix(path);
    const int f = as_int(first), k = as_int(n);
    const arma::mat th = as_matrix(theta);
    const DriftSpec drift_handle(read_user_drift(drift));
    if (th.n_elem != static_cast<arma::uword>(param_count(drift_handle)) || f < 0 || k < 0 ||
        static_cast<arma::uword>(f) + k > y.n_rows || y.n_cols != 2) {
      throw std::out_of_range("theta or rows out of range");
    }
    return Rf_ScalarReal(radon_rows(y, f, k, th.memptr(), drift_handle, as_real(sigma1),
                                    as_real(sigma2), as_real(timeSpan)));
  });
}

// The drift Gaussian of a path under a user's drift.
// [[Rcpp::export(rng = false)]]
SEXP k_drift_post_dist(SEXP path, SEXP dt, SEXP sigma1, SEXP sigma2, SEXP drift) {
  return run_entry([&]() -> SEXP {
    const DriftSpec drift_handle(read_user_drift(drift));
    return wrap_matrix(post_dist_drift(as_matrix(path), as_real(dt), as_real(sigma1),
                                       as_real(sigma2), drift_handle));
  });
}

namespace {

// A linear drift's Euler chain and its grid from R arguments (A row-major,
// observed an n x 2 0/1 matrix); holds what the grid points to.
struct LinearArgs {
  arma::mat y;
  arma::Mat<int> seen;
  std::vector<double> delta;
  std::vector<arma::uword> m;
  LinearGrid g;
  LinearSde sde;
  LinearArgs(SEXP A, SEXP c, SEXP sigma, SEXP delta_, SEXP m_, SEXP observed, SEXP obs,
             SEXP start_mean, SEXP start_var)
      : y(as_matrix(obs)),
        seen(arma::conv_to<arma::Mat<int>>::from(as_matrix(observed))),
        delta(as_doubles(delta_)) {
    const std::vector<double> a = as_doubles(A), cc = as_doubles(c), s = as_doubles(sigma);
    const std::vector<double> mm = as_doubles(m_);
    const std::vector<double> sm = as_doubles(start_mean), sv = as_doubles(start_var);
    m.assign(mm.begin(), mm.end());
    g.n = y.n_rows;
    g.delta = delta.data();
    g.m = m.data();
    g.observed = &seen;
    g.obs = &y;
    for (int k = 0; k < 4; ++k) sde.A[k] = a[k];
    for (int d = 0; d < 2; ++d) {
      sde.c[d] = cc[d];
      sde.sigma[d] = s[d];
      g.start_mean[d] = sm[d];
      g.start_var[d] = sv[d];
    }
  }
  LinearArgs(const LinearArgs&) = delete;
  LinearArgs& operator=(const LinearArgs&) = delete;
};

// Draws (rows x 2 x nd) as an R array.
Rcpp::NumericVector path_array(const arma::cube& q, arma::uword rows, int nd) {
  Rcpp::NumericVector v(q.begin(), q.end());
  v.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(rows), 2, nd);
  return v;
}

}  // namespace

// The Kalman marginal log density of a linear drift's Euler chain and
// `draws` backward-sampling draws of its grid path (rows x 2 each, stacked
// as the third index of an array).
// [[Rcpp::export(rng = true)]]
SEXP k_linear_gaussian(SEXP A, SEXP c, SEXP sigma, SEXP delta, SEXP m, SEXP observed, SEXP obs,
                       SEXP start_mean, SEXP start_var, SEXP draws) {
  return run_entry([&]() -> SEXP {
    LinearArgs in(A, c, sigma, delta, m, observed, obs, start_mean, start_var);
    const LinearGrid& g = in.g;
    KalmanWork work;
    const double ll = linear_loglik(g, in.sde, &work);
    const arma::uword L = grid_rows(g);
    const int nd = static_cast<int>(as_real(draws));
    arma::cube out(L, 2, static_cast<arma::uword>(nd));
    for (int k = 0; k < nd; ++k) linear_draw(g, in.sde, work, out.slice(k).memptr(), L);
    const double by_span = linear_loglik(g, in.sde, nullptr);
    return Rcpp::List::create(Rcpp::Named("loglik") = ll, Rcpp::Named("by_span") = by_span,
                              Rcpp::Named("path") = path_array(out, L, nd));
  });
}

// The block form of the same passes on one thread, blocks of `rows` grid
// rows: the sequential and the block log marginal, and `draws` draws of the
// grid path by each. measured (n x 2, 0/1) and meas give entries measured
// with noise sd tau; measured = NULL for none.
// [[Rcpp::export(rng = true)]]
SEXP k_linear_blocks(SEXP A, SEXP c, SEXP sigma, SEXP delta, SEXP m, SEXP observed, SEXP obs,
                     SEXP start_mean, SEXP start_var, SEXP measured, SEXP meas, SEXP tau,
                     SEXP rows, SEXP draws) {
  return run_entry([&]() -> SEXP {
    LinearArgs in(A, c, sigma, delta, m, observed, obs, start_mean, start_var);
    LinearGrid& g = in.g;
    const LinearSde& sde = in.sde;
    arma::Mat<int> noisy;
    arma::mat z;
    if (measured != R_NilValue) {
      noisy = arma::conv_to<arma::Mat<int>>::from(as_matrix(measured));
      z = as_matrix(meas);
      const std::vector<double> t = as_doubles(tau);
      g.measured = &noisy;
      g.meas = &z;
      g.tau[0] = t[0];
      g.tau[1] = t[1];
    }
    const KalmanCuts cuts = kalman_cuts(g, static_cast<arma::uword>(as_real(rows)));
    KalmanBlocks w;
    w.block.resize(cuts.blocks());
    for (std::size_t k = 0; k < cuts.blocks(); ++k) {
      kalman_block_message(g, sde, cuts, k, w.block[k]);
    }
    const double by_blocks = kalman_compose(g, cuts, w);
    KalmanWork work;
    const double ll = linear_loglik(g, sde, &work);
    const arma::uword L = grid_rows(g);
    const int nd = static_cast<int>(as_real(draws));
    arma::cube blk(L, 2, static_cast<arma::uword>(nd)), seq(L, 2, static_cast<arma::uword>(nd));
    kalman_size_rows(g, w);
    for (int k = 0; k < nd; ++k) {
      kalman_draw_cuts(g, cuts, w, blk.slice(k).memptr(), L);
      for (std::size_t b = 0; b < cuts.blocks(); ++b) {
        kalman_draw_block(g, sde, cuts, b, w, blk.slice(k).memptr(), L);
      }
      linear_draw(g, sde, work, seq.slice(k).memptr(), L);
    }
    return Rcpp::List::create(Rcpp::Named("loglik") = ll, Rcpp::Named("by_blocks") = by_blocks,
                              Rcpp::Named("blocks") = static_cast<double>(cuts.blocks()),
                              Rcpp::Named("path") = path_array(blk, L, nd),
                              Rcpp::Named("sequential") = path_array(seq, L, nd));
  });
}

// [[Rcpp::export(rng = false)]]
SEXP k_stream_log_start() {
  return run_entry([&]() -> SEXP {
    stream_log_start();
    return R_NilValue;
  });
}

// The streams made since k_stream_log_start(): the key's parts (the unit's
// kind, colour and index as unit_key() packs them) and the first state word,
// as hexadecimal strings where 64 bits do not fit a double.
// [[Rcpp::export(rng = false)]]
SEXP k_stream_log_stop() {
  return run_entry([&]() -> SEXP {
    const std::vector<StreamLogEntry> log = stream_log_stop();
    const R_xlen_t n = static_cast<R_xlen_t>(log.size());
    Rcpp::CharacterVector seed(n), unit(n), word(n);
    Rcpp::NumericVector iter(n), kind(n), colour(n), index(n);
    char buf[32];
    for (R_xlen_t i = 0; i < n; ++i) {
      const StreamLogEntry& e = log[static_cast<std::size_t>(i)];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(e.seed));
      seed[i] = buf;
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(e.unit));
      unit[i] = buf;
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(e.word));
      word[i] = buf;
      iter[i] = static_cast<double>(e.iter);
      kind[i] = static_cast<double>(e.unit >> 56);
      colour[i] = static_cast<double>((e.unit >> 48) & 0xff);
      index[i] = static_cast<double>(e.unit & 0xffffffffffffULL);
    }
    return Rcpp::DataFrame::create(Rcpp::Named("seed") = seed, Rcpp::Named("iter") = iter,
                                   Rcpp::Named("unit") = unit, Rcpp::Named("kind") = kind,
                                   Rcpp::Named("colour") = colour, Rcpp::Named("index") = index,
                                   Rcpp::Named("word") = word,
                                   Rcpp::Named("stringsAsFactors") = false);
  });
}
