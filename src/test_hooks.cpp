// Internal .Call entries that expose the library's kernels to the test suite
// and the benchmarks. They are not part of the user interface.
#include "bridge.h"
#include "drift_models.h"
#include "drift_posterior.h"
#include "entry_drift.h"
#include "frame.h"
#include "gaussian.h"
#include "likelihood.h"
#include "simulator.h"

using namespace kesol;

namespace {

// Copies a complex matrix into a fresh R matrix with a single running index. That keeps every
// element in place because Armadillo and R both store matrices column by column: in a 2 x 2
// matrix, index 2 is row 0 of column 1 on both sides.
SEXP wrap_cx_matrix(const arma::cx_mat& m) {
  SEXP out = PROTECT(Rf_allocMatrix(CPLXSXP, static_cast<int>(m.n_rows),
                                    static_cast<int>(m.n_cols)));
  Rcomplex* dst = COMPLEX(out);
  for (arma::uword i = 0; i < m.n_elem; ++i) {
    dst[i].r = m[i].real();
    dst[i].i = m[i].imag();
  }
  // The protection must last until here, and no R allocation may come between this line and the
  // return, since the result is unprotected from now on.
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" {

// side 1: estimation-side names, side 2: simulation-side names.
SEXP kesol_basis(SEXP model, SEXP x1, SEXP x2, SEXP side) {
  return run_entry([&]() -> SEXP {
    const std::string mdl = as_string(model);
    const double a = as_real(x1), b = as_real(x2);
    // Only the value 2 selects the simulation side; any other integer falls back to the estimation
    // side, here and in the other entries that take `side`.
    const bool sim = as_int(side) == 2;
    arma::mat B;
    // The name is matched here rather than through model_from_name, so each branch calls the basis
    // function of that side directly; a name that matches none goes to require_known_model.
    if (mdl == "OU") B = sim ? OUdrift2(a, b) : OUdrift(a, b);
    else if (mdl == "CIR") B = sim ? CIRdrift2(a, b) : CIRdrift(a, b);
    else if (mdl == "FHN") B = sim ? FHNdrift2(a, b) : FHNdrift(a, b);
    else if (mdl == "FHN5") B = sim ? FHN5drift2(a, b) : FHN5drift(a, b);
    else require_known_model(mdl, false);
    return wrap_matrix(B);
  });
}

// Evaluates the whole drift at one state, where kesol_basis gives only the basis matrix; the model
// name is passed on as a string, and `side` picks driftfun2 or driftfun.
SEXP kesol_driftfun(SEXP x1, SEXP x2, SEXP theta, SEXP model, SEXP side) {
  return run_entry([&]() -> SEXP {
    const double a = as_real(x1), b = as_real(x2);
    arma::mat th = as_matrix(theta);
    std::string mdl = as_string(model);
    const bool sim = as_int(side) == 2;
    return wrap_matrix(sim ? driftfun2(a, b, th, mdl) : driftfun(a, b, th, mdl));
  });
}

SEXP kesol_radon(SEXP path, SEXP theta, SEXP sigma1, SEXP sigma2, SEXP timeSpan,
                 SEXP model) {
  // Runs the string-named Radon on the full path, whereas kesol_radon_rows calls the row kernel on
  // a chosen range.
  return run_entry([&]() -> SEXP {
    arma::mat y = as_matrix(path);
    arma::mat th = as_matrix(theta);
    const double s1 = as_real(sigma1), s2 = as_real(sigma2), span = as_real(timeSpan);
    std::string mdl = as_string(model);
    return wrap_matrix(Radon(y, th, s1, s2, span, mdl));
  });
}

// radon_rows on rows first .. first + n - 1 (first counted from 0); `reps`
// repeats the evaluation (for timing) and returns the last value.
SEXP kesol_radon_rows(SEXP path, SEXP first, SEXP n, SEXP theta, SEXP model,
                      SEXP sigma1, SEXP sigma2, SEXP timeSpan, SEXP reps) {
  return run_entry([&]() -> SEXP {
    const arma::mat y = as_matrix(path);
    const int f = as_int(first), k = as_int(n), r = as_int(reps);
    const arma::mat th = as_matrix(theta);
    const std::string mdl = as_string(model);
    const double s1 = as_real(sigma1), s2 = as_real(sigma2), span = as_real(timeSpan);
    // The name is checked before model_from_name turns it into the Model that check_theta and
    // radon_rows take.
    require_known_model(mdl, false);
    const Model m = model_from_name(mdl);
    // radon_rows gets theta as a bare pointer without a length, so its size has to be settled
    // before the call.
    check_theta(th, m);
    // The sign tests come first because the sum is formed in unsigned arithmetic, where a negative
    // value would wrap to a huge one. With 10 rows, first = 7 and n = 3 pass and cover rows 7 to
    // 9, while n = 4 is refused.
    if (f < 0 || k < 0 || static_cast<arma::uword>(f) + k > y.n_rows || y.n_cols != 2) {
      throw std::out_of_range("rows out of range");
    }
    // This value is returned as it stands when `reps` is zero or negative, as the loop then never
    // runs.
    double v = 0.0;
    for (int i = 0; i < r; ++i) v = radon_rows(y, f, k, th.memptr(), m, s1, s2, span);
    return Rf_ScalarReal(v);
  });
}

// radon_rows under a user's drift program, as kesol_radon_rows.
SEXP kesol_drift_radon_rows(SEXP path, SEXP first, SEXP n, SEXP theta, SEXP drift,
                            SEXP sigma1, SEXP sigma2, SEXP timeSpan, SEXP reps) {
  return run_entry([&]() -> SEXP {
    const arma::mat y = as_matrix(path);
    const int f = as_int(first), k = as_int(n), r = as_int(reps);
    const arma::mat th = as_matrix(theta);
    // The R description is turned into a DriftSpec once, outside the timed loop, so repeats
    // measure only the evaluation.
    const DriftSpec spec(read_user_drift(drift));
    const double s1 = as_real(sigma1), s2 = as_real(sigma2), span = as_real(timeSpan);
    // The user's drift states how many parameters it has; theta must hold exactly that many,
    // because only its memory pointer reaches radon_rows.
    if (th.n_elem != static_cast<arma::uword>(param_count(spec))) {
      throw std::invalid_argument("theta does not fit the drift");
    }
    if (f < 0 || k < 0 || static_cast<arma::uword>(f) + k > y.n_rows || y.n_cols != 2) {
      throw std::out_of_range("rows out of range");
    }
    // As in kesol_radon_rows, every repeat uses the same arguments and overwrites the last value.
    double v = 0.0;
    for (int i = 0; i < r; ++i) v = radon_rows(y, f, k, th.memptr(), spec, s1, s2, span);
    return Rf_ScalarReal(v);
  });
}

SEXP kesol_post_dist_drift(SEXP path, SEXP dt, SEXP sigma1, SEXP sigma2, SEXP p,
                           SEXP model) {
  // Arguments are converted in the order path, scalars, p, model, and the matrix that
  // PostDistDrift returns goes back to R.
  return run_entry([&]() -> SEXP {
    arma::mat x = as_matrix(path);
    const double h = as_real(dt), s1 = as_real(sigma1), s2 = as_real(sigma2);
    const int np = as_int(p);
    std::string mdl = as_string(model);
    return wrap_matrix(PostDistDrift(x, h, s1, s2, np, mdl));
  });
}

SEXP kesol_mvrnorm(SEXP mu, SEXP Sigma, SEXP side) {
  return run_entry([&]() -> SEXP {
    arma::mat m = as_matrix(mu), S = as_matrix(Sigma);
    const bool sim = as_int(side) == 2;
    // Both variants take the mean and covariance as matrices, so a test can feed the same input to
    // each and compare them.
    return wrap_matrix(sim ? MvrNorm2(m, S) : MvrNorm(m, S));
  });
}

SEXP kesol_chol(SEXP Sigma) {
  return run_entry([&]() -> SEXP { return wrap_matrix(chol_upper(as_matrix(Sigma))); });
}

SEXP kesol_normal_matrix(SEXP n_rows, SEXP n_cols) {
  return run_entry([&]() -> SEXP {
    const int r = as_int(n_rows), c = as_int(n_cols);
    return wrap_matrix(normal_matrix(r, c));
  });
}

// `n` deviates of randn_val(), in order.
SEXP kesol_randn_val(SEXP n) {
  return run_entry([&]() -> SEXP {
    const int k = as_int(n);
    // The deviates go into a k x 1 matrix, filled from the top one call at a time, so row i holds
    // the draw number i + 1.
    arma::mat z(k, 1);
    for (int i = 0; i < k; ++i) z(i, 0) = randn_val();
    return wrap_matrix(z);
  });
}

SEXP kesol_invcomp(SEXP A) {
  // The argument and the result are both complex, so this entry needs wrap_cx_matrix where the
  // others use wrap_matrix.
  return run_entry([&]() -> SEXP { return wrap_cx_matrix(invComp(as_cx_matrix(A))); });
}

SEXP kesol_bbsimint(SEXP startPoint, SEXP endPoint, SEXP numPoints, SEXP sigma1,
                    SEXP sigma2, SEXP endTime, SEXP startTime) {
  return run_entry([&]() -> SEXP {
    arma::mat s = as_matrix(startPoint), e = as_matrix(endPoint);
    // The number of points is read as a double here, not with as_int as in the other entries, and
    // is handed to BBSimInt in that form.
    const double n = as_real(numPoints), s1 = as_real(sigma1), s2 = as_real(sigma2);
    // The end time comes before the start time, both in the R call and in BBSimInt; swapping them
    // would still compile, as both are doubles.
    const double t1 = as_real(endTime), t0 = as_real(startTime);
    return wrap_matrix(BBSimInt(s, e, n, s1, s2, t1, t0));
  });
}

}  // extern "C"
