// A brute-force reference for Murvik's tables that shares no step of its
// time transform: the Laplace-domain kernel at complex s, its wavenumber
// integral by the Hankel filter run to 1e-13, and Euler inversion of the
// Laplace transform (Abate and Whitt, ORSA Journal on Computing, 1995) at
// every time asked for. A polygonal loop's wavenumber integral is taken at
// Gauss-Legendre points along its sides, each at its own distance.
#pragma once

#include <boost/math/quadrature/gauss.hpp>
#include <cmath>
#include <complex>
#include <vector>

#include "call_state.h"
#include "hankel.h"
#include "layered_earth.h"
#include "zelqoprog_call.h"

namespace murvik_test {

// The brute-force reference for the call state that `c` stores.
class EulerReference {
  using cplx = std::complex<double>;

 public:
  explicit EulerReference(ZelqoprogCall c) : ip_(c.IMODIP == 1) {
    c.IRESPTYPE = 3;  // stores the call state, computes nothing
    c.run();
  }

  // Step-off response (impulse false) or -d/dt of it (impulse true) at t.
  // The impulse response is the derivative by ln t of the step response:
  // central differences over steps h, 2h and 3h in ln t (h = 0.1),
  // combined to cancel the h^2 and h^4 terms. (Inverted directly, the
  // impulse response's transform is dominated at small s by its leading
  // term, which the late-time response is a small remainder of.)
  double operator()(double t, bool impulse) const {
    if (!impulse) return step(t);
    constexpr double h = 0.1;
    auto central = [&](int k) {
      return (step(t * std::exp(k * h)) - step(t * std::exp(-k * h))) / (2.0 * k * h);
    };
    return -(1.5 * central(1) - 0.6 * central(2) + 0.1 * central(3)) / t;
  }

 private:
  // Abate-Whitt: f(t) ~ e^(A/2)/t (F(a)/2 + sum_k (-1)^k Re F(a + i k pi/t)),
  // a = A / (2 t), the tail by binomial (Euler) averaging of the last
  // kEuler partial sums; discretisation error about e^-A.
  double step(double t) const {
    constexpr double A = 18.4;
    constexpr int kTerms = 15, kEuler = 11, kS = kTerms + kEuler + 1;
    const double a = A / (2.0 * t);
    for (int k = 0; k < kS; ++k) g_s[k] = cplx(a, k * M_PI / t);
    g_ns = kS;
    g_ip = ip_;
    // All kS values of the wavenumber integral at once, by a Hankel filter
    // of 20 points per decade (the road's has 12), every one of them
    // converged to 1e-13.
    const murvik::CallState& st = murvik::call_state();
    std::vector<double> out(2 * kS, 0.0), rout(1);
    int klo = 0, khi = 0, nr = 0;
    if (st.NPOLY >= 3) {
      // A polygonal loop: the J1 transform at every quadrature point's own
      // distance (to 1e-11, for the many points), in the line integral
      // along the sides.
      std::vector<double> at(2 * kS);
      for (const PolygonPoint& p : polygon_points(st)) {
        murvik::FHTSHARED("J1", 20, p.r, -1.0, kernels, 2 * kS, 2 * kS, 1e-11, false, klo, khi, nr,
                          rout.data(), at.data());
        for (int v = 0; v < 2 * kS; ++v) out[v] += p.weight * at[v];
      }
    } else {
      murvik::FHTSHARED(st.central_loop ? "J1" : "J0", 20,
                        st.central_loop ? st.loop_radius : st.RTXRX, -1.0, kernels, 2 * kS, 2 * kS,
                        1e-13, false, klo, khi, nr, rout.data(), out.data());
    }
    std::vector<double> partial(kS);
    double sum = 0.0;
    for (int k = 0; k < kS; ++k) {
      const cplx s = g_s[k];
      cplx f = 1.0;
      for (int m = 0; m < st.NFILT; ++m) f /= 1.0 + s / (2.0 * murvik::kPiKernel * st.FILTFREQ[m]);
      // Laplace transform of the step-off response, -Q F / s.
      const cplx q(out[2 * k], out[2 * k + 1]);
      const cplx F = -q * f / s;
      sum += (k == 0 ? 0.5 : (k % 2 ? -1.0 : 1.0)) * F.real();
      partial[k] = sum;
    }
    double avg = 0.0, binom = 1.0;
    for (int j = 0; j <= kEuler; ++j) {
      avg += binom * partial[kTerms + j];
      binom *= static_cast<double>(kEuler - j) / (j + 1);
    }
    avg /= std::pow(2.0, kEuler);
    return std::exp(A / 2.0) / t * avg;
  }

  bool ip_;

  // The vertical field of a polygonal loop per unit moment is the line
  // integral along its sides of F(r) q / r over the signed area, F the
  // radial J1 transform at the distance r from the receiver, q the
  // receiver's signed distance from the side's line: Gauss-Legendre of
  // 16 points on every side.
  struct PolygonPoint {
    double r, weight;
  };
  static std::vector<PolygonPoint> polygon_points(const murvik::CallState& st) {
    // Boost's nodes of an even rule are the positive ones; they pair with
    // their mirror images.
    using GL = boost::math::quadrature::gauss<double, 16>;
    double area2 = 0.0;
    for (int k = 0; k < st.NPOLY; ++k) {
      const int k1 = (k + 1) % st.NPOLY;
      area2 += st.XPOLY[k] * st.YPOLY[k1] - st.YPOLY[k] * st.XPOLY[k1];
    }
    std::vector<PolygonPoint> pts;
    for (int k = 0; k < st.NPOLY; ++k) {
      const int k1 = (k + 1) % st.NPOLY;
      const double xk = st.XPOLY[k], yk = st.YPOLY[k];
      const double dx = st.XPOLY[k1] - xk, dy = st.YPOLY[k1] - yk, len = std::hypot(dx, dy);
      if (len == 0.0) continue;
      const double ux = dx / len, uy = dy / len;
      const double p = (st.X0RX - xk) * ux + (st.Y0RX - yk) * uy;
      const double q = ux * (st.Y0RX - yk) - (st.X0RX - xk) * uy;
      for (size_t i = 0; i < GL::abscissa().size(); ++i) {
        for (double sign : {-1.0, 1.0}) {
          const double s = 0.5 * len * (1.0 + sign * GL::abscissa()[i]);
          const double r = std::hypot(p - s, q);
          pts.push_back({r, 0.5 * len * GL::weights()[i] * q / r / (0.5 * area2)});
        }
      }
    }
    return pts;
  }

  static void kernels(const double& lambda, double* v) {
    const murvik::CallState& st = murvik::call_state();
    const double factor = murvik::height_factor(st, lambda) * murvik::source_factor(st, lambda) *
                          (murvik::kMu0 * 0.25 / murvik::kPiKernel);
    for (int k = 0; k < g_ns; ++k) {
      const cplx q = murvik::reflection_complex(lambda, g_s[k], false, g_ip) * factor;
      v[2 * k] = q.real();
      v[2 * k + 1] = q.imag();
    }
  }
  static inline cplx g_s[32];
  static inline int g_ns = 0;
  static inline bool g_ip = false;
};

}  // namespace murvik_test
