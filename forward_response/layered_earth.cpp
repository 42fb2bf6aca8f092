#include "layered_earth.h"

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

// R0, or dR0/dp by IDERPAR, at s with the conductivities of mode.
template <class T>
T reflection_at(double lambda, T s, bool derivative, Conductivity mode, bool clamp_exp) {
  const CallState& st = call_state();
  Scratch<T>& w = scratch<T>();
  layer_conductivities(st, w, s, mode);
  const T r0 = reflection(st, w, lambda, s, clamp_exp);
  return derivative ? reflection_derivative(st, w, s) : r0;
}

}  // namespace

double reflection_real(double lambda, double s, bool derivative, Conductivity mode,
                       bool clamp_exp) {
  return reflection_at(lambda, s, derivative, mode, clamp_exp);
}

std::complex<double> reflection_complex(double lambda, std::complex<double> s, bool derivative,
                                        bool ip) {
  return reflection_at(lambda, s, derivative, conductivity_mode(ip, derivative), true);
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
    layer_conductivities(st, w, s, conductivity_mode(ip, derivatives));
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

}  // namespace murvik
