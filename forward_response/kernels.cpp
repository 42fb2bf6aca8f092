#include "kernels.h"

#include <cmath>

#include "call_state.h"
#include "hermite.h"

namespace murvik {

namespace {

// Per-layer values of the recursion for the current s. Level 0 is the air:
// u[0] = lambda, E[0] = 1. Interface j (1..NLAY) lies on top of layer j.
struct Scratch {
  double sigma[kMaxLayers + 1];  // sigma[j], layer j, sigma[0] = 0
  double F[kMaxLayers + 1];      // Cole-Cole factor sigma(s) / sigma_DC
  double u[kMaxLayers + 1];
  double r[kMaxLayers + 1];
  double E[kMaxLayers + 1];
  double R[kMaxLayers + 1];
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

enum class Conductivity { kConstant, kColeColeKern, kColeColeDer };

// Layer conductivities at the Laplace variable s: constant, or the
// Cole-Cole model with s in place of i omega.
void layer_conductivities(const CallState& st, Scratch& w, double s, Conductivity mode) {
  w.sigma[0] = 0.0;
  for (int j = 1; j <= st.NLAY; ++j) {
    const int i = j - 1;
    switch (mode) {
      case Conductivity::kConstant:
        w.sigma[j] = st.conductivity[i];
        w.F[j] = 1.0;
        break;
      case Conductivity::kColeColeKern: {
        const double cc = 1.0 - 1.0 / (1.0 + std::pow(s * st.time_constant[i], st.exponent[i]));
        w.sigma[j] = 1.0 / (st.resistivity[i] * (1.0 - st.chargeability[i] * cc));
        w.F[j] = 1.0;
        break;
      }
      case Conductivity::kColeColeDer: {
        const double cc = 1.0 - 1.0 / (1.0 + std::pow(s * st.time_constant[i], st.exponent[i]));
        w.F[j] = 1.0 / (1.0 - st.chargeability[i] * cc);
        w.sigma[j] = st.conductivity[i] * w.F[j];
        break;
      }
    }
  }
}

// TE reflection coefficient R0 at the surface; fills the scratch.
double reflection(const CallState& st, Scratch& w, double lambda, double s, bool clamp_exp) {
  const int n = st.NLAY;
  w.u[0] = lambda;
  for (int j = 1; j <= n; ++j) w.u[j] = std::sqrt(lambda * lambda + kMu0 * w.sigma[j] * s);
  // (u_(j-1) - u_j) / (u_(j-1) + u_j) written without cancellation.
  for (int j = 1; j <= n; ++j) {
    const double su = w.u[j - 1] + w.u[j];
    w.r[j] = (w.sigma[j - 1] - w.sigma[j]) * kMu0 * s / (su * su);
  }
  w.E[0] = 1.0;
  w.R[n] = 0.0;
  for (int j = n - 1; j >= 1; --j) {
    const double x = -2.0 * w.u[j] * st.thickness[j - 1];
    w.E[j] = clamp_exp ? EXPCLAMP(x) : std::exp(x);
    w.R[j] = w.E[j] * (w.r[j + 1] + w.R[j + 1]) / (1.0 + w.r[j + 1] * w.R[j + 1]);
  }
  w.R[0] = (w.r[1] + w.R[1]) / (1.0 + w.r[1] * w.R[1]);
  return w.R[0];
}

// dR_(k-1)/dR_k.
double upward(const Scratch& w, int k) {
  const double d = 1.0 + w.r[k] * w.R[k];
  return w.E[k - 1] * (1.0 - w.r[k] * w.r[k]) / (d * d);
}

// dR0/dp for p = IDERPAR, from the scratch of the last reflection().
double reflection_derivative(const CallState& st, const Scratch& w, double s) {
  const int n = st.NLAY;
  const int P = st.IDERPAR;
  double d = 0.0;
  if (P > n) {
    // Thickness of layer q: dE_q/dd_q = -2 u_q E_q.
    const int q = P - n;
    d = -2.0 * w.u[q] * w.R[q];
    for (int k = q; k >= 1; --k) d *= upward(w, k);
    return d;
  }
  if (P == n) {
    const double su = w.u[P - 1] + w.u[P];
    d = w.E[P - 1] * (-2.0 * w.u[P - 1] / (su * su));
  } else {
    const double su1 = w.u[P] + w.u[P + 1];
    const double d1 = 1.0 + w.r[P + 1] * w.R[P + 1];
    const double dRP = w.E[P] * (1.0 - w.R[P + 1] * w.R[P + 1]) * (2.0 * w.u[P + 1] / (su1 * su1)) /
                           (d1 * d1) -
                       2.0 * st.thickness[P - 1] * w.R[P];
    const double su0 = w.u[P - 1] + w.u[P];
    const double d0 = 1.0 + w.r[P] * w.R[P];
    d = w.E[P - 1] *
        ((1.0 - w.R[P] * w.R[P]) * (-2.0 * w.u[P - 1] / (su0 * su0)) + (1.0 - w.r[P] * w.r[P]) * dRP) /
        (d0 * d0);
  }
  for (int k = P - 1; k >= 1; --k) d *= upward(w, k);
  // du_P/dsigma_P, and with IP the chain to the DC conductivity.
  return d * s * kMu0 * 0.5 / w.u[P] * w.F[P];
}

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

template <bool kDerivative>
double kernel(double lambda, double t, Conductivity mode, bool clamp_exp) {
  const CallState& st = call_state();
  Scratch& w = scratch();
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

}  // namespace

double reflection_laplace(double lambda, double s, bool derivative, bool ip) {
  const CallState& st = call_state();
  Scratch& w = scratch();
  layer_conductivities(st, w, s, ip ? (derivative ? Conductivity::kColeColeDer : Conductivity::kColeColeKern)
                                    : Conductivity::kConstant);
  const double r0 = reflection(st, w, lambda, s, true);
  return derivative ? reflection_derivative(st, w, s) : r0;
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
