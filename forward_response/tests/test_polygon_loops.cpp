// Segmented (polygonal) loops against an oracle that shares neither the
// radial reading nor the line integral: the loop as an area of vertical
// magnetic dipoles, each with its closed-form half-space response (Ward and
// Hohmann, Electromagnetic Theory for Geophysical Applications, 1988, the
// dipole's h_z after a step turn-off), summed over the loop's area by
// adaptive Gauss-Kronrod quadrature in x and y.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "accuracy_cases.h"
#include "call_state.h"
#include "closed_forms.h"
#include "euler_reference.h"
#include "zelqoprog_call.h"

namespace {

using murvik_test::ZelqoprogCall;

// Vertical dipole of unit moment on a half-space of conductivity sigma,
// receiver on the surface at distance rho, x = rho sqrt(mu0 sigma / (4 t)):
//   b_z = mu0 / (4 pi rho^3) g(x),
//   g = (9 / (2 x^2) - 1) erf x - (9 / x + 4 x) e^(-x^2) / sqrt(pi),
//   -db_z/dt = x^3 g'(x) / (2 pi sigma rho^5)
//            = (-9 erf x + (18 x + 12 x^3 + 8 x^5) e^(-x^2) / sqrt(pi)) / (2 pi sigma rho^5).
// Both cancel heavily for small x; there the series
//   sqrt(pi) g = sum_(m>=1) c_m x^(2m+1), c_m = (-1)^m / m! (18 / (2m+3) - (8m+6) / (2m+1)),
//   sqrt(pi) x^3 g' = sum_(m>=1) c_m (2m+1) x^(2m+3),
// whose x^3 and x^5 leading terms also keep the values finite at rho = 0.
struct DipoleHalfSpace {
  static constexpr double kMu0 = murvik_test::WardHohmann::kMu0;
  double sigma;
  double theta(double t) const { return std::sqrt(kMu0 * sigma / (4.0 * t)); }
  // b_z (impulse false) or -db_z/dt (impulse true).
  double operator()(double rho, double t, bool impulse) const {
    const double th = theta(t), x = th * rho;
    if (x < 1.0) {
      // In powers of x^2 after the leading x^3 (b_z) or x^5 (-db_z/dt),
      // so that rho^3 and rho^5 divide out.
      double sum = 0.0, fact = 1.0, x2m = 1.0;  // x^(2(m-1))
      for (int m = 1; m < 30; ++m) {
        fact *= m;
        const double c =
            ((m % 2) ? -1.0 : 1.0) / fact * (18.0 / (2 * m + 3) - (8.0 * m + 6) / (2 * m + 1));
        sum += (impulse ? c * (2 * m + 1) : c) * x2m;
        x2m *= x * x;
      }
      sum /= std::sqrt(M_PI);
      if (!impulse) return kMu0 / (4.0 * M_PI) * th * th * th * sum;
      return std::pow(th, 5) / (2.0 * M_PI * sigma) * sum;
    }
    const double e = std::exp(-x * x) / std::sqrt(M_PI), erf = std::erf(x);
    if (!impulse) {
      const double g = (4.5 / (x * x) - 1.0) * erf - (9.0 / x + 4.0 * x) * e;
      return kMu0 / (4.0 * M_PI * rho * rho * rho) * g;
    }
    const double h = -9.0 * erf + (18.0 * x + 12.0 * x * x * x + 8.0 * std::pow(x, 5)) * e;
    return h / (2.0 * M_PI * sigma * std::pow(rho, 5));
  }
};

// An axis-aligned rectangular loop and a receiver, all on the ground.
struct RectLoop {
  double x0, x1, y0, y1;  // corners
  double xr, yr;          // receiver
  double width() const { return x1 - x0; }
  double area() const { return (x1 - x0) * (y1 - y0); }
};

// The response of the loop per unit moment: the mean over its area of the
// dipole's response at the receiver, by nested adaptive Gauss-Kronrod,
// the area cut at the receiver's lines so that the dipole's peak under a
// receiver inside sits at corners of the pieces.
double area_of_dipoles(const RectLoop& L, const DipoleHalfSpace& d, double t, bool impulse) {
  using GK = boost::math::quadrature::gauss_kronrod<double, 31>;
  auto cuts = [](double lo, double hi, double at) {
    std::vector<double> c{lo};
    if (at > lo && at < hi) c.push_back(at);
    c.push_back(hi);
    return c;
  };
  const std::vector<double> xs = cuts(L.x0, L.x1, L.xr), ys = cuts(L.y0, L.y1, L.yr);
  double sum = 0.0;
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
      auto inner = [&](double x) {
        auto f = [&](double y) { return d(std::hypot(x - L.xr, y - L.yr), t, impulse); };
        return GK::integrate(f, ys[j], ys[j + 1], 12, 1e-11);
      };
      sum += GK::integrate(inner, xs[i], xs[i + 1], 12, 1e-10);
    }
  }
  return sum / L.area();
}

ZelqoprogCall loop_call(const RectLoop& L, double rho) {
  murvik_test::System s{.name = "rectangle"};
  s.xpoly = {L.x0, L.x1, L.x1, L.x0};
  s.ypoly = {L.y0, L.y0, L.y1, L.y1};
  s.xrx = L.xr;
  s.yrx = L.yr;
  return murvik_test::make_call(murvik_test::half_space(rho), s);
}

// The table of IRESPTYPE 0 or 1, read at lagged radii (the former road) or
// at every element point's own distance.
ZelqoprogCall table(ZelqoprogCall c, int iresptype, bool lagged) {
  c.IRESPTYPE = iresptype;
  murvik::call_state().polygon_lagged_radii = lagged;
  c.run();
  murvik::call_state().polygon_lagged_radii = false;
  EXPECT_EQ(c.message(), "xxx");
  return c;
}

// The oracle itself: a disc of dipoles at its centre is the closed-form
// central loop.
TEST(PolygonLoops, DipoleAreaOfADiscIsTheCentralLoop) {
  using GK = boost::math::quadrature::gauss_kronrod<double, 31>;
  for (double rho : {10.0, 100.0, 3000.0}) {
    const DipoleHalfSpace d{1.0 / rho};
    const double a = 22.0;
    const murvik_test::WardHohmann wh{1.0 / rho, a};
    for (double t : {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 3e-2}) {
      for (bool impulse : {false, true}) {
        auto f = [&](double r) { return d(r, t, impulse) * r; };
        const double disc = 2.0 * M_PI * GK::integrate(f, 0.0, a, 15, 1e-12) / (M_PI * a * a);
        const double want = impulse ? wh.dbdt(t) : wh.bz(t);
        EXPECT_NEAR(disc, want, 1e-8 * std::fabs(want))
            << rho << " ohm m, t " << t << ", " << impulse;
      }
    }
  }
}

// A 40 m x 40 m loop with receivers at the centre, off the centre inside,
// and outside at 1, 1.5 and 2.5 loop widths from the centre (a 30 m x 50 m
// one off its centre as well), on half-spaces of 10 to 1000 ohm m: the step
// and impulse tables within 2e-4 of the area of dipoles at every grid time
// from 1 us to 30 ms (of the local level: the largest |oracle| of the time
// and its neighbours, as outside receivers reverse sign). Read at lagged
// radii the same tables were up to 1.9 % off. The largest deviation now,
// 1.9e-4, is the impulse table at 1 us outside the loop over 10 ohm m:
// neither elements of half or a quarter the length nor a wavenumber window
// to 1e-10 move it, so it is the time transform's at its earliest node.
TEST(PolygonLoops, TablesAgainstAnAreaOfDipoles) {
  const RectLoop kLoops[] = {
      {-20.0, 20.0, -20.0, 20.0, 0.0, 0.0},   {-20.0, 20.0, -20.0, 20.0, 10.0, 5.0},
      {-20.0, 20.0, -20.0, 20.0, 40.0, 0.0},  {-20.0, 20.0, -20.0, 20.0, 60.0, 0.0},
      {-20.0, 20.0, -20.0, 20.0, 100.0, 0.0}, {-15.0, 15.0, -25.0, 25.0, -6.0, 12.0},
  };
  for (const RectLoop& L : kLoops) {
    for (double rho : {10.0, 100.0, 1000.0}) {
      const DipoleHalfSpace d{1.0 / rho};
      const ZelqoprogCall c = loop_call(L, rho);
      for (int type : {0, 1}) {
        const ZelqoprogCall now = table(c, type, false), old = table(c, type, true);
        std::vector<double> want(now.NTOUT, 0.0);
        for (int i = 0; i < now.NTOUT; ++i) {
          const double t = now.TIMESOUT[i];
          if (t > 0.7e-6 && t < 4e-2) want[i] = area_of_dipoles(L, d, t, type == 1);
        }
        double worst = 0.0, worst_old = 0.0;
        std::string where;
        for (int i = 1; i + 1 < now.NTOUT; ++i) {
          const double t = now.TIMESOUT[i];
          if (t < 1e-6 * 0.999 || t > 3e-2) continue;
          const double level =
              std::max({std::fabs(want[i - 1]), std::fabs(want[i]), std::fabs(want[i + 1])});
          const double dev = std::fabs(now.RESPOUT[i] - want[i]) / level;
          worst_old = std::max(worst_old, std::fabs(old.RESPOUT[i] - want[i]) / level);
          if (dev > worst) {
            worst = dev;
            char text[160];
            std::snprintf(text, sizeof text, "t = %.4g s: %.7g against %.7g", t, now.RESPOUT[i],
                          want[i]);
            where = text;
          }
        }
        std::printf(
            "[ polygon ] %2.0f x %2.0f m loop, receiver at (%5.1f, %5.1f) m, %5.0f ohm m, "
            "IRESPTYPE %d: worst %.2e (lagged radii %.2e), %s\n",
            L.width(), L.y1 - L.y0, L.xr, L.yr, rho, type, worst, worst_old, where.c_str());
        EXPECT_LT(worst, 2e-4) << "receiver (" << L.xr << ", " << L.yr << "), " << rho
                               << " ohm m, IRESPTYPE " << type << ", " << where;
      }
    }
  }
}

// The polygon's Euler reference (the layered-earth oracle of the gated
// tests: the line integral at Gauss-Legendre points, each at its own
// distance) against the area of dipoles on a half-space: 1e-5.
TEST(PolygonLoops, EulerReferenceAgainstAnAreaOfDipoles) {
  const DipoleHalfSpace d{1.0 / 30.0};
  for (const auto& rx :
       {std::pair{0.0, 0.0}, std::pair{10.0, 5.0}, std::pair{40.0, 0.0}, std::pair{100.0, 0.0}}) {
    const RectLoop L{-20.0, 20.0, -20.0, 20.0, rx.first, rx.second};
    const murvik_test::EulerReference ref(loop_call(L, 30.0));
    for (double t : {1e-5, 1e-4, 1e-3, 1e-2}) {
      const double want = area_of_dipoles(L, d, t, false);
      EXPECT_NEAR(ref(t, false), want, 1e-5 * std::fabs(want))
          << "receiver (" << rx.first << ", " << rx.second << "), t " << t;
    }
  }
}

// A receiver above the middle of a side, where that side adds nothing:
// 2.2 m above, and 2.215 m (181 elements on the side, so that a
// quadrature node falls right under the receiver, at r = 0 up to
// rounding): finite tables, continuous with receivers 1 mm to either side.
// The former road and the Gaver-Stehfest one (which still reads lagged
// radii) gave NaN at 2.2 m, where an element point falls at r = 0; now
// finite too.
TEST(PolygonLoops, ReceiverAboveTheWire) {
  for (double height : {2.2, 2.215}) {
    ZelqoprogCall c = loop_call({-20.0, 20.0, -20.0, 20.0, 20.0, 0.0}, 100.0);
    c.HRX1 = c.HRX2 = height;
    for (int type : {0, 1}) {
      const ZelqoprogCall at = table(c, type, false);
      ZelqoprogCall c_in = c, c_out = c;
      c_in.X0RX -= 1e-3;
      c_out.X0RX += 1e-3;
      const ZelqoprogCall in = table(c_in, type, false), out = table(c_out, type, false);
      ZelqoprogCall gs = c;
      gs.IRESPTYPE = type;
      murvik::call_state().gaver_stehfest = true;
      gs.run();
      murvik::call_state().gaver_stehfest = false;
      const ZelqoprogCall lagged = table(c, type, true);
      for (int i = 0; i < at.NTOUT; ++i) {
        ASSERT_TRUE(std::isfinite(lagged.RESPOUT[i]) && std::isfinite(gs.RESPOUT[i]))
            << height << " m, IRESPTYPE " << type << ", t " << at.TIMESOUT[i];
        ASSERT_TRUE(std::isfinite(at.RESPOUT[i]))
            << height << " m, IRESPTYPE " << type << ", t " << at.TIMESOUT[i];
        const double mean = 0.5 * (in.RESPOUT[i] + out.RESPOUT[i]);
        EXPECT_NEAR(at.RESPOUT[i], mean, 1e-3 * std::fabs(mean))
            << height << " m, IRESPTYPE " << type << ", t " << at.TIMESOUT[i];
      }
    }
  }
}

}  // namespace
