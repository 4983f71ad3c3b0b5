// The chain of a hidden coordinate given the other, for the block move
// (move_hidden_block_chain.h): where it runs, its coefficients on the grid,
// and the write-back of a drawn grid path.
#include "move_hidden_block_chain.h"

#include "user_drift.h"

#include <cmath>
#include <memory>

namespace kesol {

namespace {

// The drift at (x1, x2), catalogue or user.
void drift_of(const SeriesState& st, UserDriftEval* ev, const double* th, double x1, double x2,
              double& b0, double& b1) {
  if (ev) {
    ev->drift(x1, x2, b0, b1);
  } else {
    drift_at(st.model.id, x1, x2, th, b0, b1);
  }
}

// A user's drift is linear in x_d where every basis entry is affine in x_d
// at sampled states of the current paths, at values of x_d of both signs.
bool user_linear(const SeriesState& st, arma::uword d) {
  UserDriftEval ev(*st.model.user);
  const int K = static_cast<int>(st.p) + 1;
  std::vector<double> B0(2 * K), B1(2 * K), B2(2 * K);
  for (const SeriesPath& sp : st.series) {
    const arma::uword stride = std::max<arma::uword>(1, sp.L / 32);
    for (arma::uword r = 0; r < sp.L; r += stride) {
      double x[2] = {st.sigma[0] * sp.path(r, 0), st.sigma[1] * sp.path(r, 1)};
      const double scale = std::max({std::abs(x[d]), st.sigma[d], 1.0});
      const double t[3] = {-3.1 * scale, 0.45 * scale, 2.2 * scale};
      std::vector<double>* Bs[3] = {&B0, &B1, &B2};
      for (int k = 0; k < 3; ++k) {
        x[d] = t[k];
        ev.basis(x[0], x[1], Bs[k]->data());
      }
      const double w = (t[2] - t[0]) / (t[1] - t[0]);
      for (int i = 0; i < 2 * K; ++i) {
        const double pred = B0[i] + w * (B1[i] - B0[i]);
        const double size = std::max({std::abs(B0[i]), std::abs(B1[i]), std::abs(B2[i]), 1.0});
        if (!(std::abs(B2[i] - pred) <= 1e-9 * size)) return false;
      }
    }
  }
  return true;
}

bool linear_in(const SeriesState& st, arma::uword d) {
  if (st.model.user) return user_linear(st, d);
  if (st.model.id == Model::OU) return true;
  return (st.model.id == Model::FHN || st.model.id == Model::FHN5) && d == 1;
}

}  // namespace

void prepare_hidden_block(SeriesState& st) {
  HiddenBlockData& b = st.block;
  b.ready = true;
  // Where the collapsing kernel's other moves run (elsewhere its draws stay
  // those of "interweave").
  // Not for the catalogue's "OU", whose ridge moves (move_ou_ridge.h)
  // integrate the whole path out and draw it exactly already: measured on
  // x1-only data, adding this move halved sigma1's and theta1's effective
  // draws per draw there and cost 1.5 times as much.
  const bool usable = !st.cir && st.model.id != Model::CIR && st.model != Model::OU &&
                      st.drift_free && st.fixed_drift.empty() &&
                      (st.drift_method == 0 || st.drift_method == 1);
  if (!usable) return;
  arma::uword L = 0, total = 0;
  for (const SeriesPath& sp : st.series) {
    L = std::max(L, sp.L);
    total += sp.L;
  }
  for (arma::uword d = 0; d < 2; ++d) {
    // x_d hidden at every time of some series and measured nowhere, as for
    // the collapsing kernel's other moves (the filter would take measured
    // values of h too, but the kernel keeps the interweaving draws there)
    bool hidden = false, measured = false;
    for (const SeriesPath& sp : st.series) {
      bool none = true;
      for (arma::uword j = 0; j < sp.n; ++j) {
        none = none && !sp.seen(j, d);
        measured = measured || sp.is_measured(j, d);
      }
      hidden = hidden || none;
    }
    b.run[d] = hidden && !measured && linear_in(st, d);
    if (!b.run[d]) continue;
    b.kind[d].assign(total, 0);
    b.value[d].assign(total, 0.0);
    arma::uword at = 0;
    for (const SeriesPath& sp : st.series) {
      b.start[d].push_back(at);
      for (arma::uword j = 0; j < sp.n; ++j) {
        const arma::uword r = at + sp.row[j];
        if (sp.observed(j, d)) {
          b.kind[d][r] = 1;
          b.value[d][r] = sp.obs(j, d);
        } else if (sp.is_measured(j, d)) {
          b.kind[d][r] = 2;
          b.value[d][r] = sp.meas(j, d);
        }
      }
      at += sp.L;
    }
  }
  if (!b.run[0] && !b.run[1]) return;
  b.other.assign(total, 0.0);
  for (std::vector<double>* v : {&b.y, &b.H, &b.F, &b.c, &b.dt, &b.m, &b.P, &b.pm, &b.pP}) {
    v->assign(total, 0.0);
  }
  b.h.assign(L, 0.0);
}

// h's chain coefficients in every series at th (o's grid paths in
// `other`).
void fill_block_coefficients(SeriesState& st, arma::uword d, const double* th) {
  HiddenBlockData& b = st.block;
  const arma::uword o = 1 - d;
  std::unique_ptr<UserDriftEval> ev0;
  if (st.model.user) ev0 = std::make_unique<UserDriftEval>(*st.model.user, th);
  // drift of o and of h at (o_r, h = 0) and its change per unit h, at theta
  auto coef = [&](UserDriftEval* ev, const double* par, double xo, double* out) {
    double x[2], b00, b01, b10, b11;
    x[o] = xo;
    x[d] = 0;
    drift_of(st, ev, par, x[0], x[1], b00, b01);
    x[d] = 1;
    drift_of(st, ev, par, x[0], x[1], b10, b11);
    const double bo0 = o == 0 ? b00 : b01, bo1 = o == 0 ? b10 : b11;
    const double bh0 = d == 0 ? b00 : b01, bh1 = d == 0 ? b10 : b11;
    out[0] = bo0;
    out[1] = bo1 - bo0;
    out[2] = bh0;
    out[3] = bh1 - bh0;
  };
  for (arma::uword s = 0; s < st.series.size(); ++s) {
    const SeriesPath& sp = st.series[s];
    const arma::uword at = b.start[d][s];
    const double* xo = b.other.data() + at;
    for (arma::uword i = 0; i + 1 < sp.n; ++i) {
      const double dt = sp.delta[i] / static_cast<double>(sp.m[i] - 1);
      for (arma::uword r = sp.row[i]; r < sp.row[i + 1]; ++r) {
        double u0[4];
        coef(ev0.get(), th, xo[r], u0);
        const arma::uword q = at + r;
        b.dt[q] = dt;
        b.y[q] = (xo[r + 1] - xo[r]) - dt * u0[0];
        b.H[q] = dt * u0[1];
        b.F[q] = 1 + dt * u0[3];
        b.c[q] = dt * u0[2];
      }
    }
  }
}

// h's chain in series s at sigma and the filled theta.
HiddenChain block_chain(const SeriesState& st, arma::uword s, arma::uword d, const double* sigma) {
  const HiddenBlockData& b = st.block;
  const arma::uword at = b.start[d][s];
  HiddenChain g;
  g.L = st.series[s].L;
  g.y = b.y.data() + at;
  g.H = b.H.data() + at;
  g.F = b.F.data() + at;
  g.c = b.c.data() + at;
  g.dt = b.dt.data() + at;
  g.so2 = sigma[1 - d] * sigma[1 - d];
  g.sh2 = sigma[d] * sigma[d];
  g.kind = b.kind[d].data() + at;
  g.value = b.value[d].data() + at;
  g.meas_var = st.measurement.tau[d] * st.measurement.tau[d];
  g.start_mean = sigma[d] * st.start_mean[d];
  g.start_var = g.sh2 * st.start_var[d];
  return g;
}

}  // namespace kesol
