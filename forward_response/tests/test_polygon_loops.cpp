// Segmented (polygonal) loops against an oracle that shares neither the
// radial reading nor the line integral: the loop as an area of vertical
// magnetic dipoles, each with its closed-form half-space response (Ward and
// Hohmann, Electromagnetic Theory for Geophysical Applications, 1988, the
// dipole's h_z after a step turn-off), summed over the loop's area by
// adaptive Gauss-Kronrod quadrature in x and y.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <cmath>
#include <cstdio>
#include <map>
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

// The same loop in polar coordinates about the receiver, which needs no
// quadrature over the area: the dipole's response G(rho) depends on the
// distance only, so
//   b = (1 / A) int_0^inf G(rho) rho Phi(rho) drho,
// Phi(rho) the angle of the circle of radius rho about the receiver that
// lies within the loop. Above the loop's plane, at height h = hT + hR (the
// kernel holds exp(-lambda (hT + hR)) only), the secondary field is the
// upward continuation of the surface field (harmonic in the air: Poisson's
// kernel), which turns the loop's indicator into Omega / (2 pi), Omega the
// solid angle of the loop seen from height h; Phi is then the mean of Omega
// around the circle. Phi depends on the geometry alone: the nodes rho_i
// and their weights w_i rho_i Phi(rho_i) / A are computed once, and every
// time is a sum of closed-form dipoles.
class RingsOfDipoles {
 public:
  RingsOfDipoles(const RectLoop& L, double h) : L_(L), h_(h) {
    using GL = boost::math::quadrature::gauss<double, 20>;
    // Phi is smooth between the distances at which the circle meets a
    // side's line or a corner; every interval between them is cut
    // geometrically towards both ends (for h = 0, Phi has square-root
    // kinks there).
    std::vector<double> br{0.0};
    for (double x : {L.x0, L.x1}) br.push_back(std::fabs(x - L.xr));
    for (double y : {L.y0, L.y1}) br.push_back(std::fabs(y - L.yr));
    double far = 0.0;
    for (double x : {L.x0, L.x1}) {
      for (double y : {L.y0, L.y1}) {
        br.push_back(std::hypot(x - L.xr, y - L.yr));
        far = std::max(far, br.back());
      }
    }
    // Above the plane the far field of the loop reaches to where the
    // dipoles of late times no longer differ from their static value.
    std::sort(br.begin(), br.end());
    br.erase(std::unique(br.begin(), br.end()), br.end());
    const double smallest = h > 0.0 ? 0.1 * h : 1e-7 * far;
    std::vector<std::pair<double, double>> pieces;
    if (h > 0.0)
      for (double r = far; r < 1e8; r *= 2.0) pieces.emplace_back(r, 2.0 * r);
    for (size_t i = 0; i + 1 < br.size(); ++i) {
      const double a = br[i], b = br[i + 1], m = 0.5 * (a + b);
      double w = m - a;
      std::vector<double> cuts{a, m, b};
      for (w *= 0.5; w > smallest; w *= 0.5) {
        cuts.push_back(a + w);
        cuts.push_back(b - w);
      }
      std::sort(cuts.begin(), cuts.end());
      for (size_t j = 0; j + 1 < cuts.size(); ++j) pieces.emplace_back(cuts[j], cuts[j + 1]);
    }
    for (const auto& [a, b] : pieces) {
      for (size_t g = 0; g < GL::abscissa().size(); ++g) {
        for (double sign : {-1.0, 1.0}) {
          if (g == 0 && sign < 0.0 && GL::abscissa()[0] == 0.0) continue;
          const double rho = 0.5 * (a + b) + sign * 0.5 * (b - a) * GL::abscissa()[g];
          const double w = 0.5 * (b - a) * GL::weights()[g] * rho * phi(rho) / L.area();
          if (w != 0.0) nodes_.emplace_back(rho, w);
        }
      }
    }
  }

  double operator()(const DipoleHalfSpace& d, double t, bool impulse) const {
    double sum = 0.0;
    for (const auto& [rho, w] : nodes_) sum += w * d(rho, t, impulse);
    return sum;
  }

 private:
  // The solid angle of the loop seen from height h above (x, y): two
  // triangles, each by Van Oosterom and Strackee's formula (IEEE Trans.
  // Biomed. Eng., 1983), which keeps the small angles of far points exact.
  double solid_angle(double x, double y) const {
    const double X[4] = {L_.x0 - x, L_.x1 - x, L_.x1 - x, L_.x0 - x};
    const double Y[4] = {L_.y0 - y, L_.y0 - y, L_.y1 - y, L_.y1 - y};
    auto triangle = [&](int i, int j, int k) {
      const double r[3] = {std::sqrt(X[i] * X[i] + Y[i] * Y[i] + h_ * h_),
                           std::sqrt(X[j] * X[j] + Y[j] * Y[j] + h_ * h_),
                           std::sqrt(X[k] * X[k] + Y[k] * Y[k] + h_ * h_)};
      auto dot = [&](int a, int b) { return X[a] * X[b] + Y[a] * Y[b] + h_ * h_; };
      const double area2 = L_.area();  // twice either half, from the corners themselves
      const double den =
          r[0] * r[1] * r[2] + dot(i, j) * r[2] + dot(i, k) * r[1] + dot(j, k) * r[0];
      return 2.0 * std::atan2(h_ * area2, den);
    };
    return triangle(0, 1, 2) + triangle(0, 2, 3);
  }

  // The angles at which the circle of radius rho about the receiver meets
  // the lines of the sides, sorted, with 0 and 2 pi.
  std::vector<double> crossings(double rho) const {
    std::vector<double> a{0.0, 2.0 * M_PI};
    auto add = [&](double c) {
      const double v = std::atan2(std::sin(c), std::cos(c));
      a.push_back(v < 0.0 ? v + 2.0 * M_PI : v);
    };
    for (double x : {L_.x0, L_.x1}) {
      const double c = (x - L_.xr) / rho;
      if (std::fabs(c) <= 1.0) {
        add(std::acos(c));
        add(-std::acos(c));
      }
    }
    for (double y : {L_.y0, L_.y1}) {
      const double c = (y - L_.yr) / rho;
      if (std::fabs(c) <= 1.0) {
        add(std::asin(c));
        add(M_PI - std::asin(c));
      }
    }
    std::sort(a.begin(), a.end());
    return a;
  }

  double phi(double rho) const {
    const std::vector<double> a = crossings(rho);
    double sum = 0.0;
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i + 1] - a[i] < 1e-15) continue;
      if (h_ == 0.0) {
        const double m = 0.5 * (a[i] + a[i + 1]);
        const double x = L_.xr + rho * std::cos(m), y = L_.yr + rho * std::sin(m);
        if (x > L_.x0 && x < L_.x1 && y > L_.y0 && y < L_.y1) sum += a[i + 1] - a[i];
        continue;
      }
      using GK = boost::math::quadrature::gauss_kronrod<double, 15>;
      auto f = [&](double p) {
        return solid_angle(L_.xr + rho * std::cos(p), L_.yr + rho * std::sin(p));
      };
      sum += GK::integrate(f, a[i], a[i + 1], 10, 1e-10) / (2.0 * M_PI);
    }
    return sum;
  }

  RectLoop L_;
  double h_;
  std::vector<std::pair<double, double>> nodes_;
};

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

// The largest deviation of a table from the oracle's values `want` at its
// grid times from 1 us to 30 ms, of the local level: the largest |oracle|
// of the time and its neighbours, as outside receivers reverse sign.
// `where` names the time and both values.
double worst_deviation(const ZelqoprogCall& now, const std::vector<double>& want,
                       std::string& where) {
  return murvik_test::worst_local_deviation(now, want, 1e-6 * 0.999, 3e-2, where);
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
        std::string where, unused;
        const double worst = worst_deviation(now, want, where);
        const double worst_old = worst_deviation(old, want, unused);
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

namespace {

// The rings of dipoles against the area of dipoles on the ground, and
// above it against the Euler reference (the Laplace-domain kernel with its
// height factor), where that reference's 16 points a side suffice.
TEST(PolygonLoops, RingsOfDipolesAgainstTheAreaAndTheEulerReference) {
  const DipoleHalfSpace d{1.0 / 30.0};
  for (const auto& rx : {std::pair{10.0, 5.0}, std::pair{40.0, 0.0}}) {
    const RectLoop L{-20.0, 20.0, -20.0, 20.0, rx.first, rx.second};
    const RingsOfDipoles rings(L, 0.0);
    for (double t : {1e-5, 1e-3}) {
      for (bool impulse : {false, true}) {
        const double want = area_of_dipoles(L, d, t, impulse);
        EXPECT_NEAR(rings(d, t, impulse), want, 1e-7 * std::fabs(want))
            << "receiver (" << rx.first << ", " << rx.second << "), t " << t << ", " << impulse;
      }
    }
  }
  for (const auto& rx : {std::pair{0.0, 0.0}, std::pair{10.0, 5.0}}) {
    const RectLoop L{-20.0, 20.0, -20.0, 20.0, rx.first, rx.second};
    ZelqoprogCall c = loop_call(L, 30.0);
    c.HRX1 = 5.0;
    const murvik_test::EulerReference ref(c);
    const RingsOfDipoles rings(L, 5.0);
    for (double t : {1e-5, 1e-4, 1e-3, 1e-2}) {
      const double want = ref(t, false);
      EXPECT_NEAR(rings(d, t, false), want, 1e-5 * std::fabs(want))
          << "receiver (" << rx.first << ", " << rx.second << ") 5 m up, t " << t;
    }
  }
}

// Receivers near and above the wire of fixed and airborne loops, against
// the rings of dipoles: the step and impulse tables within 2e-4 of the
// local level (the largest |oracle| of the time and its neighbours, as
// outside receivers reverse sign) at every grid time from 1 us to 30 ms.
// The second loop and coil are off, at the survey's default heights of
// 1 m. Where uniform elements would exceed 512 points the sides are graded
// towards the receiver's foot point. Worst deviations: 3.3e-5 near the
// sides and above the wire, 3.7e-5 airborne, 1.75e-4 at the corner inside
// (impulse, 10 ohm m). Outside the corner of the 400 m loop the impulse
// table of 10 ohm m reverses at 0.2 ms and is 1.9e-16 off there, 5.4e-4 of
// the local level (2e-6 of its value at 10 us): elements of a third the
// length and a wavenumber window to 1e-10 leave it to seven digits, so it
// is the time transform's, and it is held to 6e-4.
TEST(PolygonLoops, ReceiversNearAndAboveTheWire) {
  struct Case {
    const char* what;
    RectLoop loop;
    double htx, hrx;
    double impulse_bound = 2e-4;
  };
  const RectLoop kSmall{-50.0, 50.0, -25.0, 25.0, 10.0, -25.0};
  const RectLoop kLarge{-200.0, 200.0, -200.0, 200.0, 30.0, -200.0};
  auto at = [](RectLoop L, double dx, double dy) {
    L.xr += dx;
    L.yr += dy;
    return L;
  };
  std::vector<Case> cases;
  for (double d : {0.5, 2.0, 10.0}) {
    cases.push_back({"100 m x 50 m, inside", at(kSmall, 0.0, d), 0.0, 0.0});
    cases.push_back({"100 m x 50 m, outside", at(kSmall, 0.0, -d), 0.0, 0.0});
    cases.push_back({"400 m x 400 m, inside", at(kLarge, 0.0, d), 0.0, 0.0});
    cases.push_back({"400 m x 400 m, outside", at(kLarge, 0.0, -d), 0.0, 0.0});
  }
  for (double h : {0.5, 2.0, 5.0}) cases.push_back({"above the wire", kSmall, 0.0, h});
  cases.push_back(
      {"airborne, 1 m behind a side", {-10.0, 10.0, -7.5, 7.5, -11.0, 0.0}, 30.0, 32.0});
  cases.push_back({"corner, inside", {-200.0, 200.0, -200.0, 200.0, -199.0, -199.0}, 0.0, 0.0});
  cases.push_back(
      {"corner, outside", {-200.0, 200.0, -200.0, 200.0, -201.0, -201.0}, 0.0, 0.0, 6e-4});
  for (const Case& k : cases) {
    const RingsOfDipoles rings(k.loop, k.htx + k.hrx);
    // A half-space's response at 100 ohm m is that of 10 and 1000 ohm m at
    // times ten times shorter or longer: these two span the range.
    for (double rho : {10.0, 1000.0}) {
      const DipoleHalfSpace d{1.0 / rho};
      ZelqoprogCall c = loop_call(k.loop, rho);
      c.HTX1 = k.htx;
      c.HRX1 = k.hrx;
      c.HTX2 = c.HRX2 = 1.0;
      for (int type : {0, 1}) {
        const ZelqoprogCall now = table(c, type, false);
        const int points = murvik::call_state().npoints;
        std::vector<double> want(now.NTOUT, 0.0);
        for (int i = 0; i < now.NTOUT; ++i) {
          const double t = now.TIMESOUT[i];
          if (t > 0.7e-6 && t < 4e-2) want[i] = rings(d, t, type == 1);
        }
        std::string where;
        const double worst = worst_deviation(now, want, where);
        std::printf(
            "[ wire ] %s, receiver at (%.1f, %.1f, %.1f) m, %4.0f ohm m, IRESPTYPE %d, %d points: "
            "worst %.2e, %s\n",
            k.what, k.loop.xr, k.loop.yr, k.hrx, rho, type, points, worst, where.c_str());
        EXPECT_LT(worst, type == 1 ? k.impulse_bound : 2e-4)
            << k.what << ", receiver (" << k.loop.xr << ", " << k.loop.yr << ", " << k.hrx << "), "
            << rho << " ohm m, IRESPTYPE " << type << ", " << where;
      }
    }
  }
}

// The former roads (lagged radii, Gaver-Stehfest) read graded sides too:
// 2 m inside a side of a 400 m loop their step tables stay within the 2 %
// that the lagged radii cost near a wire.
TEST(PolygonLoops, FormerRoadsOnGradedSides) {
  const ZelqoprogCall c = loop_call({-200.0, 200.0, -200.0, 200.0, 30.0, -198.0}, 100.0);
  const ZelqoprogCall now = table(c, 0, false), lagged = table(c, 0, true);
  ZelqoprogCall gs = c;
  gs.IRESPTYPE = 0;
  murvik::call_state().gaver_stehfest = true;
  gs.run();
  murvik::call_state().gaver_stehfest = false;
  ASSERT_EQ(gs.message(), "xxx");
  for (int i = 0; i < now.NTOUT; ++i) {
    if (now.TIMESOUT[i] < 1e-6 || now.TIMESOUT[i] > 3e-2) continue;
    EXPECT_NEAR(lagged.RESPOUT[i], now.RESPOUT[i], 2e-2 * std::fabs(now.RESPOUT[i])) << i;
    EXPECT_NEAR(gs.RESPOUT[i], now.RESPOUT[i], 2e-2 * std::fabs(now.RESPOUT[i])) << i;
  }
}

}  // namespace

namespace {

// A receiver above a corner stands over points of the two sides on its
// lines (q = 0), at r = 0 among them; the transform's range starts at the
// nearest point that adds to the field, so the transform reports no radius
// out of its range, and the tables follow the rings of dipoles, with
// uniform (40 m loop) and graded (400 m loop) sides: within 2e-4 of the
// local level, the impulse table of the 400 m loop within 6e-4 as outside
// its corner in ReceiversNearAndAboveTheWire (3.7e-4 at 1 us).
TEST(PolygonLoops, ReceiverAboveACorner) {
  for (const RectLoop& L : {RectLoop{-20.0, 20.0, -20.0, 20.0, -20.0, -20.0},
                            RectLoop{-200.0, 200.0, -200.0, 200.0, 200.0, 200.0}}) {
    const RingsOfDipoles rings(L, 2.0);
    const DipoleHalfSpace d{1.0 / 100.0};
    ZelqoprogCall c = loop_call(L, 100.0);
    c.HRX1 = 2.0;
    for (int type : {0, 1}) {
      testing::internal::CaptureStdout();
      const ZelqoprogCall now = table(c, type, false);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(printed.find("OUT OF RANGE"), std::string::npos) << L.x1 << " m: " << printed;
      std::vector<double> want(now.NTOUT, 0.0);
      for (int i = 0; i < now.NTOUT; ++i) {
        const double t = now.TIMESOUT[i];
        if (t > 0.7e-6 && t < 4e-2) want[i] = rings(d, t, type == 1);
      }
      std::string where;
      EXPECT_LT(worst_deviation(now, want, where), type == 1 && L.x1 > 100.0 ? 6e-4 : 2e-4)
          << L.x1 << " m loop, IRESPTYPE " << type << ", " << where;
    }
  }
}

}  // namespace
