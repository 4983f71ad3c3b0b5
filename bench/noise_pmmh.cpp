// A particle marginal Metropolis-Hastings sampler of "FHN" with x1 measured
// with noise of unknown sd tau and x2 hidden, written here from the model
// alone (no code of the package): the reference of
// bench/bench_noise_reference.R.
//
// Model, as the package's sampler sees it: the path on a grid of `steps`
// Euler steps per observation interval (step h = dt / steps),
//   x1' = x1 + h (th1 (x1 - x1^3 - x2) + th2) + s1 sqrt(h) z1,
//   x2' = x2 + h (-x2 + th3 x1 + th4)         + s2 sqrt(h) z2,
// the start x_k(t_0) ~ N(0, 100 s_k^2), and y_j ~ N(x1(t_j), tau^2) at
// every observation time t_j (t_0 included).
//
// Likelihood estimate: a Rao-Blackwellised particle filter. Given a
// particle's x1 grid path the hidden x2 is linear and Gaussian (its Euler
// step is linear in x2, and x1's step is linear in x2), so each particle
// carries x1 and the Gaussian N(m, P) of x2 given its x1 path. One step
// from (x1, m, P): with a1 = x1 + h (th1 (x1 - x1^3) + th2), c1 = -h th1,
// a2 = h (th3 x1 + th4), b = 1 - h,
//   (x1', x2') ~ N((a1 + c1 m, b m + a2),
//                  [[c1^2 P + s1^2 h, c1 b P], [c1 b P, b^2 P + s2^2 h]]),
// x1' is drawn from its marginal and x2' given x1' by the Kalman update.
// At the last step of an interval x1' is drawn from its law given y_j too
// (the locally optimal proposal of that step), and the particle's
// incremental weight is the density of y_j under the step's marginal,
// N(y_j; a1 + c1 m, c1^2 P + s1^2 h + tau^2). The start is the same with
// the prior of x(t_0) in place of the step. The product over j of the mean
// incremental weights (multinomial-free systematic resampling when the
// effective sample size falls below half) is an unbiased estimate of the
// data's density, so the PMMH chain below has the exact posterior as its
// invariant law (Andrieu, Doucet & Holenstein 2010).
//
// Parameters phi = (th1, th2, th3, th4, log s1, log s2, log tau). Prior:
// th ~ N(drift_mean, diag(drift_var)), log s_k ~ N(0, diff_var), tau
// half-normal of scale tau_scale; on log tau its log density is
// -tau^2 / (2 tau_scale^2) + log tau (the Jacobian of tau = e^u).
// Proposal: a Gaussian random walk on phi, symmetric, so
//   log alpha = log p(phi') + log L^(phi') - log p(phi) - log L^(phi),
// L^ the estimates (the current one kept, never recomputed). Its
// covariance adapts to the chain's running covariance during the first
// `adapt` iterations (then fixed; the draws kept come after).
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

struct Model {
  std::vector<double> y, dt;
  int steps = 9;
  int particles = 100;
  std::vector<double> drift_mean, drift_var;
  double diff_var = 10, tau_scale = 1;
  double guide = 0;  // gamma: 0 a bridge towards y_j, 1 the drift carried on
};

struct Filter {
  std::vector<double> x1, m, P, w, nx1, nm, nP, cum;
  std::vector<int> idx;
  explicit Filter(int n) : x1(n), m(n), P(n), w(n), nx1(n), nm(n), nP(n), cum(n), idx(n) {}
};

double log_sum_mean(const std::vector<double>& lw, std::vector<double>& w) {
  const double top = *std::max_element(lw.begin(), lw.end());
  if (!std::isfinite(top)) return -INFINITY;
  double s = 0;
  for (size_t i = 0; i < lw.size(); ++i) {
    w[i] = std::exp(lw[i] - top);
    s += w[i];
  }
  return top + std::log(s / static_cast<double>(lw.size()));
}

// Log of the unbiased estimate of p(y | phi).
double pf_loglik(const Model& md, const double* phi, std::mt19937_64& rng, Filter& f) {
  std::normal_distribution<double> nrm(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const double th1 = phi[0], th2 = phi[1], th3 = phi[2], th4 = phi[3];
  const double s1 = std::exp(phi[4]), s2 = std::exp(phi[5]), tau = std::exp(phi[6]);
  const double tau2 = tau * tau;
  const int N = md.particles;
  const size_t n = md.y.size();
  std::vector<double> lw(N), wts(N);
  // start: x1(t_0) ~ N(0, 100 s1^2) given y_0, x2(t_0) ~ N(0, 100 s2^2)
  const double V0 = 100 * s1 * s1;
  double ll = -0.5 * (kLog2Pi + std::log(V0 + tau2) + md.y[0] * md.y[0] / (V0 + tau2));
  {
    const double k = V0 / (V0 + tau2), sd = std::sqrt(V0 * tau2 / (V0 + tau2));
    for (int i = 0; i < N; ++i) {
      f.x1[i] = k * md.y[0] + sd * nrm(rng);
      f.m[i] = 0;
      f.P[i] = 100 * s2 * s2;
      f.w[i] = 1.0 / N;
    }
  }
  std::fill(lw.begin(), lw.end(), -std::log(static_cast<double>(N)));  // log of W = 1 / N
  for (size_t j = 1; j < n; ++j) {
    const double h = md.dt[j - 1] / md.steps, rh = std::sqrt(h), b = 1 - h, c1 = -h * th1;
    const double q1 = s1 * s1 * h, q2 = s2 * s2 * h;
    for (int i = 0; i < N; ++i) {
      double x1 = f.x1[i], m = f.m[i], P = f.P[i];
      double inc = 0;
      for (int k = 0; k < md.steps; ++k) {
        const double a1 = x1 + h * (th1 * (x1 - x1 * x1 * x1) + th2), a2 = h * (th3 * x1 + th4);
        const double mu1 = a1 + c1 * m, mu2 = b * m + a2;
        const double V1 = c1 * c1 * P + q1, V2 = b * b * P + q2, C = c1 * b * P;
        double x1n;
        if (k + 1 < md.steps) {
          // guided: x1' from its step's law times a Gaussian guess of y_j
          // given x1', N(y_j; x1' + n gamma (mu1 - x1), R), n = steps left after
          // this one, R the spread of x1 over them (its own noise, and x2's
          // uncertainty and noise carried into it by c1) plus tau^2; the weight
          // gains the step's density over the proposal's (any guess is exact)
          const double r1 = md.steps - k - 1;
          const double R = r1 * q1 + c1 * c1 * (P * r1 * r1 + q2 * r1 * r1 * r1 / 3) + tau2;
          const double target = md.y[j] - r1 * md.guide * (mu1 - x1);
          const double prec = 1 / V1 + 1 / R, qv = 1 / prec;
          const double qm = qv * (mu1 / V1 + target / R);
          x1n = qm + std::sqrt(qv) * nrm(rng);
          const double e1 = x1n - mu1, e2 = x1n - qm;
          inc += -0.5 * (std::log(V1) + e1 * e1 / V1) + 0.5 * (std::log(qv) + e2 * e2 / qv);
        } else {
          const double S = V1 + tau2, e = md.y[j] - mu1;
          inc += -0.5 * (kLog2Pi + std::log(S) + e * e / S);
          x1n = mu1 + V1 / S * e + std::sqrt(V1 * tau2 / S) * nrm(rng);
        }
        const double g = V1 > 0 ? C / V1 : 0;
        m = mu2 + g * (x1n - mu1);
        P = std::max(V2 - g * C, 0.0);
        x1 = x1n;
      }
      if (!std::isfinite(x1) || !std::isfinite(inc)) inc = -INFINITY;
      f.x1[i] = x1;
      f.m[i] = m;
      f.P[i] = P;
      lw[i] += inc;
    }
    // the estimate's factor at j: sum_i W_i w_i, W the normalised carried weights
    // (carried as log weights lw = log W_prev + inc, with sum W_prev = 1)
    const double lsum = log_sum_mean(lw, wts) + std::log(static_cast<double>(N));
    if (!std::isfinite(lsum)) return -INFINITY;
    ll += lsum;
    // normalised weights, effective size
    double s = 0, s2w = 0;
    for (int i = 0; i < N; ++i) s += wts[i];
    for (int i = 0; i < N; ++i) {
      wts[i] /= s;
      s2w += wts[i] * wts[i];
    }
    if (1 / s2w < 0.5 * N || j + 1 == n) {
      // systematic resampling
      double c = 0;
      for (int i = 0; i < N; ++i) {
        c += wts[i];
        f.cum[i] = c;
      }
      const double u0 = unif(rng) / N;
      int r = 0;
      for (int i = 0; i < N; ++i) {
        const double u = u0 + static_cast<double>(i) / N;
        while (r < N - 1 && f.cum[r] < u) ++r;
        f.idx[i] = r;
      }
      for (int i = 0; i < N; ++i) {
        f.nx1[i] = f.x1[f.idx[i]];
        f.nm[i] = f.m[f.idx[i]];
        f.nP[i] = f.P[f.idx[i]];
      }
      std::swap(f.x1, f.nx1);
      std::swap(f.m, f.nm);
      std::swap(f.P, f.nP);
      std::fill(lw.begin(), lw.end(), -std::log(static_cast<double>(N)));
    } else {
      for (int i = 0; i < N; ++i) lw[i] = std::log(wts[i]);
    }
  }
  return ll;
}

double log_prior(const Model& md, const double* phi) {
  double out = 0;
  for (int k = 0; k < 4; ++k) {
    const double e = phi[k] - md.drift_mean[k];
    out -= 0.5 * e * e / md.drift_var[k];
  }
  out -= 0.5 * (phi[4] * phi[4] + phi[5] * phi[5]) / md.diff_var;
  const double tau = std::exp(phi[6]);
  out += -0.5 * tau * tau / (md.tau_scale * md.tau_scale) + phi[6];
  return out;
}

Model read_model(Rcpp::List model) {
  Model md;
  md.y = Rcpp::as<std::vector<double>>(model["y"]);
  md.dt = Rcpp::as<std::vector<double>>(model["dt"]);
  md.steps = Rcpp::as<int>(model["steps"]);
  md.particles = Rcpp::as<int>(model["particles"]);
  md.drift_mean = Rcpp::as<std::vector<double>>(model["drift_mean"]);
  md.drift_var = Rcpp::as<std::vector<double>>(model["drift_var"]);
  md.diff_var = Rcpp::as<double>(model["diff_var"]);
  md.tau_scale = Rcpp::as<double>(model["tau_scale"]);
  if (model.containsElementNamed("guide")) md.guide = Rcpp::as<double>(model["guide"]);
  return md;
}

}  // namespace

// Repeated likelihood estimates at one phi (the estimator's spread).
// [[Rcpp::export]]
Rcpp::NumericVector pf_loglik_reps(Rcpp::List model, Rcpp::NumericVector phi, int reps,
                                   double seed) {
  const Model md = read_model(model);
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  Filter f(md.particles);
  Rcpp::NumericVector out(reps);
  for (int r = 0; r < reps; ++r) out[r] = pf_loglik(md, phi.begin(), rng, f);
  return out;
}

// One PMMH chain of `iter` iterations from phi0; the first `adapt` adapt
// the proposal covariance (start cov0) and are not returned. Returns the
// kept phi (thinned by `thin`), their log-likelihood estimates and the
// acceptance rate after the adaptation.
// [[Rcpp::export]]
Rcpp::List pmmh_chain(Rcpp::List model, Rcpp::NumericVector phi0, Rcpp::NumericMatrix cov0,
                      int iter, int adapt, int thin, double scale, double seed) {
  const Model md = read_model(model);
  const int d = 7;
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  std::normal_distribution<double> nrm(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Filter f(md.particles);
  std::vector<double> phi(phi0.begin(), phi0.end()), prop(d), z(d);
  std::vector<double> cov(d * d), L(d * d, 0.0), mean(phi), M2(d * d, 0.0);
  for (int a = 0; a < d; ++a)
    for (int b = 0; b < d; ++b) cov[a * d + b] = cov0(a, b);
  auto cholesky = [&]() {
    std::fill(L.begin(), L.end(), 0.0);
    for (int a = 0; a < d; ++a) {
      for (int b = 0; b <= a; ++b) {
        double s = cov[a * d + b] * scale * scale / d + (a == b ? 1e-10 : 0.0);
        for (int k = 0; k < b; ++k) s -= L[a * d + k] * L[b * d + k];
        if (a == b) {
          L[a * d + a] = std::sqrt(std::max(s, 1e-14));
        } else {
          L[a * d + b] = s / L[b * d + b];
        }
      }
    }
  };
  cholesky();
  double lp = log_prior(md, phi.data()), ll = pf_loglik(md, phi.data(), rng, f);
  const int kept = (iter - adapt) / thin;
  Rcpp::NumericMatrix draws(kept, d);
  Rcpp::NumericVector lls(kept);
  long acc = 0, tried = 0;
  long count = 1;
  for (int it = 0; it < iter; ++it) {
    for (int a = 0; a < d; ++a) z[a] = nrm(rng);
    for (int a = 0; a < d; ++a) {
      double s = phi[a];
      for (int b = 0; b <= a; ++b) s += L[a * d + b] * z[b];
      prop[a] = s;
    }
    const double lp_new = log_prior(md, prop.data());
    double ll_new = -INFINITY;
    if (std::isfinite(lp_new) && prop[4] > -30 && prop[4] < 10 && prop[5] > -30 && prop[5] < 10 &&
        prop[6] > -30 && prop[6] < 10) {
      ll_new = pf_loglik(md, prop.data(), rng, f);
    }
    const bool ok = std::log(unif(rng)) < lp_new + ll_new - lp - ll;
    if (it >= adapt) {
      ++tried;
      if (ok) ++acc;
    }
    if (ok) {
      phi = prop;
      lp = lp_new;
      ll = ll_new;
    }
    if (it < adapt) {
      // running mean and covariance (Welford), the proposal refreshed every 200
      ++count;
      std::vector<double> delta(d);
      for (int a = 0; a < d; ++a) {
        delta[a] = phi[a] - mean[a];
        mean[a] += delta[a] / count;
      }
      for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b) M2[a * d + b] += delta[a] * (phi[b] - mean[b]);
      if (it >= 500 && (it + 1) % 200 == 0) {
        for (int k = 0; k < d * d; ++k) cov[k] = M2[k] / (count - 1);
        cholesky();
      }
    } else if ((it - adapt) % thin == 0 && (it - adapt) / thin < kept) {
      const int r = (it - adapt) / thin;
      for (int a = 0; a < d; ++a) draws(r, a) = phi[a];
      lls[r] = ll;
    }
    if ((it & 1023) == 0) Rcpp::checkUserInterrupt();
  }
  Rcpp::NumericMatrix cov_out(d, d);
  for (int a = 0; a < d; ++a)
    for (int b = 0; b < d; ++b) cov_out(a, b) = cov[a * d + b];
  return Rcpp::List::create(Rcpp::Named("draws") = draws, Rcpp::Named("loglik") = lls,
                            Rcpp::Named("accept") = static_cast<double>(acc) / std::max(tried, 1L),
                            Rcpp::Named("cov") = cov_out);
}
