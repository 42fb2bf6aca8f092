#include "laplace_kernels.h"

#include <algorithm>
#include <cmath>

#include "call_state.h"
#include "hermite.h"

namespace murvik {

namespace {

// Per-layer values of the recursion for the current s, real (Laplace) or
// complex (s = i omega). Level 0 is the air: u[0] = lambda, E[0] = 1.
// Interface j (1..NLAY) lies on top of layer j.
template <class T>
struct Scratch {
  T sigma[kMaxLayers + 1];  // sigma[j], layer j, sigma[0] = 0
  T F[kMaxLayers + 1];      // Cole-Cole factor sigma(s) / sigma_DC
  T u[kMaxLayers + 1];
  T r[kMaxLayers + 1];
  T E[kMaxLayers + 1];
  T R[kMaxLayers + 1];
};

template <class T>
Scratch<T>& scratch() {
  static Scratch<T> s;
  return s;
}

enum class Conductivity { kConstant, kColeColeKern, kColeColeDer };

// Layer conductivities at the Laplace variable s: constant, or the
// Cole-Cole model (Pelton et al. 1978) with s in place of i omega. F is
// sigma(s) / sigma_DC, the chain factor from sigma(s) to the DC
// conductivity that the derivative columns are taken by.
template <class T>
void layer_conductivities(const CallState& st, Scratch<T>& w, T s, Conductivity mode) {
  w.sigma[0] = 0.0;
  for (int j = 1; j <= st.NLAY; ++j) {
    const int i = j - 1;
    switch (mode) {
      case Conductivity::kConstant:
        w.sigma[j] = st.conductivity[i];
        w.F[j] = 1.0;
        break;
      case Conductivity::kColeColeKern: {
        const T cc = 1.0 - 1.0 / (1.0 + cole_cole_power(s * st.time_constant[i], st.exponent[i]));
        w.sigma[j] = 1.0 / (st.resistivity[i] * (1.0 - st.chargeability[i] * cc));
        w.F[j] = 1.0;
        break;
      }
      case Conductivity::kColeColeDer: {
        const T cc = 1.0 - 1.0 / (1.0 + cole_cole_power(s * st.time_constant[i], st.exponent[i]));
        w.F[j] = 1.0 / (1.0 - st.chargeability[i] * cc);
        w.sigma[j] = st.conductivity[i] * w.F[j];
        break;
      }
    }
  }
}

double layer_exp(double x, bool clamp) { return clamp ? EXPCLAMP(x) : std::exp(x); }
std::complex<double> layer_exp(std::complex<double> z, bool) { return exp_with_floor(z); }

// TE reflection coefficient R0 at the surface by the recursion from the
// half-space upward (Ward and Hohmann 1988); fills the scratch, which the
// derivative reads.
template <class T>
T reflection(const CallState& st, Scratch<T>& w, double lambda, T s, bool clamp_exp) {
  const int n = st.NLAY;
  w.u[0] = lambda;
  for (int j = 1; j <= n; ++j) w.u[j] = std::sqrt(lambda * lambda + kMu0 * w.sigma[j] * s);
  // (u_(j-1) - u_j) / (u_(j-1) + u_j) written without cancellation.
  for (int j = 1; j <= n; ++j) {
    const T su = w.u[j - 1] + w.u[j];
    w.r[j] = (w.sigma[j - 1] - w.sigma[j]) * kMu0 * s / (su * su);
  }
  w.E[0] = 1.0;
  w.R[n] = 0.0;
  for (int j = n - 1; j >= 1; --j) {
    const T x = -2.0 * w.u[j] * st.thickness[j - 1];
    w.E[j] = layer_exp(x, clamp_exp);
    w.R[j] = w.E[j] * (w.r[j + 1] + w.R[j + 1]) / (1.0 + w.r[j + 1] * w.R[j + 1]);
  }
  w.R[0] = (w.r[1] + w.R[1]) / (1.0 + w.r[1] * w.R[1]);
  return w.R[0];
}

// dR_(k-1)/dR_k, the derivative of one step of the recursion.
template <class T>
T upward(const Scratch<T>& w, int k) {
  const T d = 1.0 + w.r[k] * w.R[k];
  return w.E[k - 1] * (1.0 - w.r[k] * w.r[k]) / (d * d);
}

// dR0/dp for p = IDERPAR, from the scratch of the last reflection(): the
// chain rule through the recursion. The parameter changes the step at its
// own level (for a conductivity through u_p in r_p, r_(p+1) and E_p; for a
// thickness through E_p), and the upward factors carry that change to the
// surface.
template <class T>
T reflection_derivative(const CallState& st, const Scratch<T>& w, T s) {
  const int n = st.NLAY;
  const int P = st.IDERPAR;
  T d = 0.0;
  if (is_thickness_parameter(P, n)) {
    // Thickness of layer q: dE_q/dd_q = -2 u_q E_q.
    const int q = thickness_layer(P, n);
    d = -2.0 * w.u[q] * w.R[q];
    for (int k = q; k >= 1; --k) d *= upward(w, k);
    return d;
  }
  if (P == n) {
    // The half-space: u_n enters r_n only.
    const T su = w.u[P - 1] + w.u[P];
    d = w.E[P - 1] * (-2.0 * w.u[P - 1] / (su * su));
  } else {
    const T su1 = w.u[P] + w.u[P + 1];
    const T d1 = 1.0 + w.r[P + 1] * w.R[P + 1];
    const T dRP =
        w.E[P] * (1.0 - w.R[P + 1] * w.R[P + 1]) * (2.0 * w.u[P + 1] / (su1 * su1)) / (d1 * d1) -
        2.0 * st.thickness[P - 1] * w.R[P];
    const T su0 = w.u[P - 1] + w.u[P];
    const T d0 = 1.0 + w.r[P] * w.R[P];
    d = w.E[P - 1] *
        ((1.0 - w.R[P] * w.R[P]) * (-2.0 * w.u[P - 1] / (su0 * su0)) +
         (1.0 - w.r[P] * w.r[P]) * dRP) /
        (d0 * d0);
  }
  for (int k = P - 1; k >= 1; --k) d *= upward(w, k);
  // du_P/dsigma_P, and with IP the chain to the DC conductivity.
  return d * s * kMu0 * 0.5 / w.u[P] * w.F[P];
}

}  // namespace

// Height and polarity factor of the four transmitter-receiver pairs.
double height_factor(const CallState& st, double lambda) {
  return static_cast<double>(st.ISHTX1 * st.ISHRX1) * EXPCLAMP(-lambda * (st.HTX1 + st.HRX1)) +
         static_cast<double>(st.ISHTX1 * st.ISHRX2) * EXPCLAMP(-lambda * (st.HTX1 + st.HRX2)) +
         static_cast<double>(st.ISHTX2 * st.ISHRX1) * EXPCLAMP(-lambda * (st.HTX2 + st.HRX1)) +
         static_cast<double>(st.ISHTX2 * st.ISHRX2) * EXPCLAMP(-lambda * (st.HTX2 + st.HRX2));
}

// Source factor: polygon lambda (transformed with J1 over the side
// distances); circular loop 2 lambda / a, with J1(lambda a) unless the
// receiver is central (then the transform itself carries J1 at r = a).
double source_factor(const CallState& st, double lambda) {
  if (st.NPOLY > 0) return lambda;
  if (st.NPOLY == 0) {
    double s = 2.0 * lambda / st.loop_radius;
    if (!st.central_loop) s *= BESSJ1(lambda * st.loop_radius);
    return s;
  }
  return 1.0;
}

namespace {

// The kernel at (lambda, t): Gaver-Stehfest inversion (Stehfest 1970, N = 16)
// of the step-off -Q(s)/s, Q = R0 or dR0/dp behind the receiver filters,
// times the height, source and mu0/(4 pi) factors.
template <bool kDerivative>
double kernel(double lambda, double t, Conductivity mode, bool clamp_exp) {
  const CallState& st = call_state();
  Scratch<double>& w = scratch<double>();
  double g = 0.0;
  for (int i = 1; i <= 16; ++i) {
    const double s = i * kLn2 / t;
    layer_conductivities(st, w, s, mode);
    double q = reflection(st, w, lambda, s, clamp_exp);
    if constexpr (kDerivative) q = reflection_derivative(st, w, s);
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
  const CallState& st = call_state();
  Scratch<double>& w = scratch<double>();
  layer_conductivities(st, w, s,
                       ip ? (derivative ? Conductivity::kColeColeDer : Conductivity::kColeColeKern)
                          : Conductivity::kConstant);
  const double r0 = reflection(st, w, lambda, s, true);
  return derivative ? reflection_derivative(st, w, s) : r0;
}

std::complex<double> reflection_complex(double lambda, std::complex<double> s, bool derivative,
                                        bool ip) {
  const CallState& st = call_state();
  Scratch<std::complex<double>>& w = scratch<std::complex<double>>();
  layer_conductivities(st, w, s,
                       ip ? (derivative ? Conductivity::kColeColeDer : Conductivity::kColeColeKern)
                          : Conductivity::kConstant);
  const std::complex<double> r0 = reflection(st, w, lambda, s, true);
  return derivative ? reflection_derivative(st, w, s) : r0;
}

void reflection_complex_columns(double lambda, std::complex<double> s, bool ip, int n, const int* P,
                                std::complex<double>* out) {
  CallState& st = call_state();
  Scratch<std::complex<double>>& w = scratch<std::complex<double>>();
  const int keep = st.IDERPAR;
  // The response's recursion, and with IP the derivatives' own (their
  // conductivities formed as sigma_DC F, as reflection_complex does).
  for (int pass = 0; pass < 2; ++pass) {
    const bool derivatives = pass == 1;
    layer_conductivities(
        st, w, s,
        ip ? (derivatives ? Conductivity::kColeColeDer : Conductivity::kColeColeKern)
           : Conductivity::kConstant);
    const std::complex<double> r0 = reflection(st, w, lambda, s, true);
    for (int a = 0; a < n; ++a) {
      if ((P[a] > 0) != derivatives) continue;
      if (!derivatives) {
        out[a] = r0;
        continue;
      }
      st.IDERPAR = P[a];
      out[a] = reflection_derivative(st, w, s);
    }
  }
  st.IDERPAR = keep;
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
