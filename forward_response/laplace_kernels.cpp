#include "laplace_kernels.h"

#include <algorithm>
#include <cmath>

#include "call_state.h"
#include "hermite.h"

namespace murvik {

namespace {

// The kernel at (lambda, t): Gaver-Stehfest inversion (Stehfest 1970, N = 16)
// of the step-off -Q(s)/s, Q = R0 or dR0/dp behind the receiver filters,
// times the height, source and mu0/(4 pi) factors.
template <bool kDerivative>
double kernel(double lambda, double t, Conductivity mode, bool clamp_exp) {
  const CallState& st = call_state();
  double g = 0.0;
  for (int i = 1; i <= 16; ++i) {
    const double s = i * kLn2 / t;
    double q = reflection_real(lambda, s, kDerivative, mode, clamp_exp);
    for (int f = 0; f < st.NFILT; ++f) q /= 1.0 + s / (2.0 * kPiKernel * st.FILTFREQ[f]);
    g += kStehfest[i - 1] * (-q / s);
  }
  g *= kLn2 / t;
  return kMu0 * 0.25 * (g * height_factor(st, lambda) * source_factor(st, lambda)) / kPiKernel;
}

constexpr int kTerms = 16;  // Gaver-Stehfest terms, one Laplace variable each
using Lanes = double[kTerms];

// The recursion of one lambda for all s, rows by level (0 the air, j layer
// j), one lane per Laplace variable; B and A1 split the upward chain
// dR0/dR_k = A_1 ... A_k into A_1 (the surface interface, where lambda
// enters through u_0) and B[k] = A_2 ... A_k below it.
struct Recursion {
  Lanes u[kMaxLayers + 1];
  Lanes r[kMaxLayers + 1];
  Lanes E[kMaxLayers + 1];
  Lanes R[kMaxLayers + 1];
  Lanes B[kMaxLayers + 1];
  Lanes A1;
};

// Time tables of the one-pass kernels and two recursions: the current
// lambda's, and the one shared by every lambda whose square vanishes
// against all mu0 sigma_j s (there u_j = sqrt(mu0 sigma_j s) exactly and
// only the surface interface depends on lambda; the windows of columns
// whose sums are underflow noise reach far into that range).
struct ColumnScratch {
  double t = 0.0;
  double exp_floor = 0.0;  // EXPCLAMP at and below -300
  Lanes s;
  Lanes sigma[kMaxLayers + 1];  // sigma_j(s), sigma_0 = 0
  Lanes k2[kMaxLayers + 1];     // mu0 sigma_j(s) s
  Lanes num[kMaxLayers + 1];    // (sigma_(j-1)(s) - sigma_j(s)) mu0 s
  Lanes chain[kMaxLayers + 1];  // du_j/dsigma_j times u_j: s mu0 / 2, by F_j with IP
  Lanes den[kMaxLowPassFilters];
  Recursion live;
  Recursion deep;
  bool deep_ready = false;
};

ColumnScratch& columns() {
  static ColumnScratch c;
  return c;
}

// The surface interface for lambda: u_0, r_1, R_0 and A_1.
void surface(const ColumnScratch& w, Recursion& x, double lambda) {
  for (int i = 0; i < kTerms; ++i) {
    x.u[0][i] = lambda;
    const double su = lambda + x.u[1][i];
    x.r[1][i] = w.num[1][i] / (su * su);
    const double d = 1.0 + x.r[1][i] * x.R[1][i];
    x.R[0][i] = (x.r[1][i] + x.R[1][i]) / d;
    x.A1[i] = x.E[0][i] * (1.0 - x.r[1][i] * x.r[1][i]) / (d * d);
  }
}

// Steps 1-4 of the kernel scheme for all s at once, the conductivity terms
// from the time tables; then B[2 .. kmax].
void recursion_all_s(const CallState& st, const ColumnScratch& w, Recursion& x, double lambda,
                     int kmax) {
  const int n = st.NLAY;
  const double l2 = lambda * lambda;
  for (int j = 1; j <= n; ++j)
    for (int i = 0; i < kTerms; ++i) x.u[j][i] = std::sqrt(l2 + w.k2[j][i]);
  for (int j = 2; j <= n; ++j) {
    for (int i = 0; i < kTerms; ++i) {
      const double su = x.u[j - 1][i] + x.u[j][i];
      x.r[j][i] = w.num[j][i] / (su * su);
    }
  }
  for (int i = 0; i < kTerms; ++i) x.E[0][i] = 1.0;
  for (int j = 1; j < n; ++j) {
    const double thk = st.thickness[j - 1];
    // EXPCLAMP inline, its floor without a call of exp.
    for (int i = 0; i < kTerms; ++i) {
      const double e = -2.0 * x.u[j][i] * thk;
      x.E[j][i] = e <= -300.0 ? w.exp_floor : std::exp(std::min(e, 300.0));
    }
  }
  for (int i = 0; i < kTerms; ++i) x.R[n][i] = 0.0;
  for (int j = n - 1; j >= 1; --j) {
    for (int i = 0; i < kTerms; ++i) {
      const double rn = x.r[j + 1][i], Rn = x.R[j + 1][i];
      x.R[j][i] = x.E[j][i] * (rn + Rn) / (1.0 + rn * Rn);
    }
  }
  surface(w, x, lambda);
  for (int i = 0; i < kTerms; ++i) x.B[1][i] = 1.0;
  for (int k = 2; k <= kmax; ++k) {
    for (int i = 0; i < kTerms; ++i) {
      const double d = 1.0 + x.r[k][i] * x.R[k][i];
      x.B[k][i] = x.B[k - 1][i] * (x.E[k - 1][i] * (1.0 - x.r[k][i] * x.r[k][i]) / (d * d));
    }
  }
}

// lambda^2 below the last digit of every mu0 sigma_j(s) s.
bool lambda_vanishes(const CallState& st, const ColumnScratch& w, double lambda) {
  const double l2 = lambda * lambda;
  bool vanishes = true;
  for (int j = 1; j <= st.NLAY; ++j)
    for (int i = 0; i < kTerms; ++i) vanishes &= l2 + w.k2[j][i] == w.k2[j][i];
  return vanishes;
}

// Deepest level of B that derivative quantity p (1 .. 2 NLAY-1) needs.
int product_level(int n, int p) {
  return is_conductivity_parameter(p, n) ? p - 1 : thickness_layer(p, n);
}

// Q(s) of quantity p: R0 for p = 0, else dR0/dp by the formulas of
// reflection_derivative (the chain rule through the recursion), the chain
// of upward factors as A_1 B.
void laplace_quantity(const CallState& st, const ColumnScratch& w, const Recursion& x, int p,
                      Lanes& q) {
  const int n = st.NLAY;
  if (p == 0) {
    for (int i = 0; i < kTerms; ++i) q[i] = x.R[0][i];
    return;
  }
  if (is_thickness_parameter(p, n)) {
    // Thickness of layer j: dR_j/dd_j = -2 u_j R_j, then up the stack.
    const int j = thickness_layer(p, n);
    for (int i = 0; i < kTerms; ++i) q[i] = -2.0 * x.u[j][i] * x.R[j][i] * x.B[j][i] * x.A1[i];
    return;
  }
  const int P = p;
  if (P == n) {
    for (int i = 0; i < kTerms; ++i) {
      const double su = x.u[P - 1][i] + x.u[P][i];
      q[i] = x.E[P - 1][i] * (-2.0 * x.u[P - 1][i] / (su * su));
    }
  } else {
    const double thk = st.thickness[P - 1];
    for (int i = 0; i < kTerms; ++i) {
      const double su1 = x.u[P][i] + x.u[P + 1][i];
      const double d1 = 1.0 + x.r[P + 1][i] * x.R[P + 1][i];
      const double dRP = x.E[P][i] * (1.0 - x.R[P + 1][i] * x.R[P + 1][i]) *
                             (2.0 * x.u[P + 1][i] / (su1 * su1)) / (d1 * d1) -
                         2.0 * thk * x.R[P][i];
      const double su0 = x.u[P - 1][i] + x.u[P][i];
      const double d0 = 1.0 + x.r[P][i] * x.R[P][i];
      q[i] = x.E[P - 1][i] *
             ((1.0 - x.R[P][i] * x.R[P][i]) * (-2.0 * x.u[P - 1][i] / (su0 * su0)) +
              (1.0 - x.r[P][i] * x.r[P][i]) * dRP) /
             (d0 * d0);
    }
  }
  if (P > 1)
    for (int i = 0; i < kTerms; ++i) q[i] = q[i] * x.B[P - 1][i] * x.A1[i];
  // du_P/dsigma_P, with IP by F_P to the DC conductivity.
  for (int i = 0; i < kTerms; ++i) q[i] = q[i] * w.chain[P][i] / x.u[P][i];
}

}  // namespace

void prepare_kernel_columns(double t, bool ip) {
  const CallState& st = call_state();
  ColumnScratch& w = columns();
  w.t = t;
  w.exp_floor = EXPCLAMP(-300.0);
  w.deep_ready = false;
  for (int i = 0; i < kTerms; ++i) w.s[i] = (i + 1) * kLn2 / t;
  for (int i = 0; i < kTerms; ++i) w.sigma[0][i] = 0.0;
  for (int j = 1; j <= st.NLAY; ++j) {
    const int l = j - 1;
    for (int i = 0; i < kTerms; ++i) {
      const double s = w.s[i];
      double F = 1.0;
      double sigma = st.conductivity[l];
      if (ip) {
        const double cc = 1.0 - 1.0 / (1.0 + std::pow(s * st.time_constant[l], st.exponent[l]));
        sigma = 1.0 / (st.resistivity[l] * (1.0 - st.chargeability[l] * cc));
        F = 1.0 / (1.0 - st.chargeability[l] * cc);
      }
      w.sigma[j][i] = sigma;
      w.k2[j][i] = kMu0 * sigma * s;
      w.num[j][i] = (w.sigma[j - 1][i] - sigma) * kMu0 * s;
      w.chain[j][i] = s * kMu0 * 0.5 * F;
    }
  }
  for (int f = 0; f < st.NFILT; ++f)
    for (int i = 0; i < kTerms; ++i)
      w.den[f][i] = 1.0 + w.s[i] / (2.0 * kPiKernel * st.FILTFREQ[f]);
}

// Compiled for the baseline and for AVX2, chosen when the library loads:
// the same operations on wider registers, so the same values.
[[gnu::target_clones("avx2", "default")]] void KERNCOLUMNS(const double& LAMBDA, const double& T,
                                                           const int& NSEL, const int* SEL,
                                                           double* VALUES) {
  (void)T;
  const CallState& st = call_state();
  ColumnScratch& w = columns();
  const Recursion* x = &w.live;
  if (lambda_vanishes(st, w, LAMBDA)) {
    if (!w.deep_ready) recursion_all_s(st, w, w.deep, LAMBDA, st.NLAY - 1);
    w.deep_ready = true;
    surface(w, w.deep, LAMBDA);
    x = &w.deep;
  } else {
    int kmax = 1;
    for (int m = 0; m < NSEL; ++m)
      if (SEL[m] > 0) kmax = std::max(kmax, product_level(st.NLAY, SEL[m]));
    recursion_all_s(st, w, w.live, LAMBDA, kmax);
  }
  // Steps 6-11, in the order of kernel() so that the response keeps its
  // values: filters, -Q/s, the Stehfest sum in i, then the factors.
  const double hf = height_factor(st, LAMBDA), sf = source_factor(st, LAMBDA);
  for (int m = 0; m < NSEL; ++m) {
    Lanes q;
    laplace_quantity(st, w, *x, SEL[m], q);
    for (int f = 0; f < st.NFILT; ++f)
      for (int i = 0; i < kTerms; ++i) q[i] /= w.den[f][i];
    for (int i = 0; i < kTerms; ++i) q[i] = kStehfest[i] * (-q[i] / w.s[i]);
    double g = 0.0;
    for (int i = 0; i < kTerms; ++i) g += q[i];
    g *= kLn2 / w.t;
    VALUES[SEL[m]] = kMu0 * 0.25 * (g * hf * sf) / kPiKernel;
  }
}

double reflection_laplace(double lambda, double s, bool derivative, bool ip) {
  return reflection_real(lambda, s, derivative, conductivity_mode(ip, derivative), true);
}

double KERN(const double& LAMBDA, const double& T) {
  return kernel<false>(LAMBDA, T, Conductivity::kConstant, true);
}

double KERNDER(const double& LAMBDA, const double& T) {
  return kernel<true>(LAMBDA, T, Conductivity::kConstant, true);
}

double KERNIP(const double& LAMBDA, const double& T) {
  return kernel<false>(LAMBDA, T, Conductivity::kColeColeKern, false);
}

double KERNIPDER(const double& LAMBDA, const double& T) {
  return kernel<true>(LAMBDA, T, Conductivity::kColeColeDer, true);
}

}  // namespace murvik
