#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/math/special_functions/ellint_1.hpp>
#include <boost/math/special_functions/ellint_2.hpp>
#include <boost/math/tools/toms748_solve.hpp>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "call_state.h"
#include "closed_forms.h"
#include "hermite.h"
#include "responses.h"
#include "zelqoprog.h"
#include "zelqoprog_call.h"

namespace {

using murvik_test::WardHohmann;
using murvik_test::ZelqoprogCall;
constexpr double kMarker = ZelqoprogCall::kMarker;

TEST(Zelqoprog, HalfSpaceCentralLoopAgainstWardHohmann) {
  for (double rho : {10.0, 100.0, 1000.0}) {
    ZelqoprogCall step, dbdt;
    step.RHON = dbdt.RHON = {rho};
    dbdt.IRESPTYPE = 1;
    step.run();
    dbdt.run();
    ASSERT_EQ(step.message(), "xxx");
    ASSERT_EQ(step.NTOUT, 70);
    ASSERT_EQ(dbdt.NTOUT, 70);
    const WardHohmann wh{1.0 / rho, std::sqrt(1600.0 / 3.14159265358979)};
    for (int i = 0; i < step.NTOUT; ++i) {
      const double t = step.TIMESOUT[i];
      if (t < 1e-7) continue;
      // Late times (a sqrt(mu0 sigma / 4t) below 0.01) leave a field spread
      // over many decades of small lambda, where the transform's stop rule
      // (newest term below 1e-4 of the sum) truncates at some 1e-3.
      const double tol = wh.x(t) >= 0.01 ? 5e-4 : 3e-3;
      EXPECT_NEAR(step.RESPOUT[i], wh.bz(t), tol * wh.bz(t)) << "rho " << rho << " t " << t;
      // High-order node slopes in ln t of the step response, 10 per
      // decade, to the last node: within 0.5 %, what the table's own node
      // errors (up to 3e-4) allow a slope (chord slopes in linear time were
      // up to 6 % off); ten times that where the table itself is 3e-3 off.
      const double slope_tol = wh.x(t) >= 0.01 ? 5e-3 : 5e-2;
      EXPECT_NEAR(dbdt.RESPOUT[i], wh.dbdt(t), slope_tol * wh.dbdt(t))
          << "rho " << rho << " t " << t;
    }
  }
}

// A square of side 2L about the receiver, as 4 corners, clockwise or not.
std::vector<double> polygon_x(int n, double radius, bool clockwise) {
  std::vector<double> x(n);
  for (int k = 0; k < n; ++k)
    x[k] = radius * std::cos((clockwise ? -1.0 : 1.0) * 2.0 * M_PI * k / n);
  return x;
}
std::vector<double> polygon_y(int n, double radius, bool clockwise) {
  std::vector<double> y(n);
  for (int k = 0; k < n; ++k)
    y[k] = radius * std::sin((clockwise ? -1.0 : 1.0) * 2.0 * M_PI * k / n);
  return y;
}

TEST(Zelqoprog, RegularPolygonTendsToCircleOfSameArea) {
  const int n = 64;
  const double radius = 25.0;
  const double area = 0.5 * n * radius * radius * std::sin(2.0 * M_PI / n);
  ZelqoprogCall circle, poly;
  circle.set_layers({50.0, 5.0, 200.0}, {30.0, 40.0});
  poly.set_layers({50.0, 5.0, 200.0}, {30.0, 40.0});
  circle.TXAREA = area;
  circle.HTX1 = circle.HRX1 = poly.HTX1 = 30.0;
  poly.HRX1 = 32.0;  // dzmin 2 m keeps the element count small
  circle.HRX1 = 32.0;
  poly.XPOLY = polygon_x(n, radius, false);
  poly.YPOLY = polygon_y(n, radius, false);
  circle.run();
  poly.run();
  ASSERT_EQ(poly.message(), "xxx");
  ASSERT_EQ(poly.NTOUT, circle.NTOUT);
  for (int i = 0; i < poly.NTOUT; ++i) {
    EXPECT_NEAR(poly.RESPOUT[i], circle.RESPOUT[i], 2e-3 * std::fabs(circle.RESPOUT[i])) << i;
  }
}

TEST(Zelqoprog, PolygonOrientationAndNegativeHeights) {
  ZelqoprogCall ccw, cw, neg;
  for (ZelqoprogCall* c : {&ccw, &cw, &neg}) {
    c->set_layers({50.0, 5.0, 200.0}, {30.0, 40.0});
    c->HTX1 = 20.0;
    c->HRX1 = 21.0;
    c->X0RX = 3.0;
    c->Y0RX = -2.0;
    c->XPOLY = {-20.0, 20.0, 20.0, -20.0};
    c->YPOLY = {-20.0, -20.0, 20.0, 20.0};
  }
  cw.XPOLY = {-20.0, -20.0, 20.0, 20.0};
  cw.YPOLY = {-20.0, 20.0, 20.0, -20.0};
  neg.HTX1 = -20.0;
  neg.HRX1 = -21.0;
  for (ZelqoprogCall* c : {&ccw, &cw, &neg}) c->run();
  ASSERT_EQ(ccw.NTOUT, 70);
  ASSERT_EQ(cw.NTOUT, 70);
  for (int i = 0; i < 70; ++i) {
    EXPECT_NEAR(cw.RESPOUT[i], ccw.RESPOUT[i], 1e-10 * std::fabs(ccw.RESPOUT[i])) << i;
    EXPECT_EQ(neg.RESPOUT[i], ccw.RESPOUT[i]) << i;
  }
  // Circular loop: negative heights act as their absolute values too.
  ZelqoprogCall up, down;
  up.HTX1 = up.HRX1 = 35.0;
  down.HTX1 = down.HRX1 = -35.0;
  up.run();
  down.run();
  for (int i = 0; i < up.NTOUT; ++i) EXPECT_EQ(up.RESPOUT[i], down.RESPOUT[i]);
}

// Library derivative columns against central differences of ZELQOPROG.
// The derivative columns against central differences of the response, for
// the step response itself and for the fully modelled response (repetition
// and a 20 us ramp), whose columns pass through the same reading of the
// table as the response; for the circular loop and for a polygonal one
// (its receiver off the centre).
TEST(Zelqoprog, DerivativeColumnsMatchCentralDifferences) {
  const std::vector<double> rho{50.0, 8.0, 200.0};
  const std::vector<double> thk{25.0, 30.0};
  for (int run = 0; run < 4; ++run) {
    const bool modelled = run % 2 == 1, polygon = run >= 2;
    SCOPED_TRACE(std::string(modelled ? "repetition and convolution" : "step response") +
                 (polygon ? ", polygon" : ""));
    auto make = [&](const std::vector<double>& r, const std::vector<double>& t, double dh) {
      ZelqoprogCall c;
      c.set_layers(r, t);
      c.HTX1 = c.HRX1 = 30.0 + dh;
      if (polygon) {
        c.XPOLY = {-20.0, 20.0, 20.0, -20.0};
        c.YPOLY = {-20.0, -20.0, 20.0, 20.0};
        c.X0RX = 3.0;
        c.Y0RX = -2.0;
      }
      c.IRESPTYPE = 2;
      if (modelled) {
        c.IREP = c.IWCONV = 1;
        c.TWAVE = {-2e-5, 0.0};
      }
      return c;
    };
    ZelqoprogCall base = make(rho, thk, 0.0);
    base.IDERIV = 1;
    base.run();
    ASSERT_EQ(base.message(), "xxx");
    const int n = base.NTOUT;
    if (!modelled) {
      ASSERT_EQ(n, 70);
    }
    const int nlay = 3;
    for (int p = 0; p < 2 * nlay; ++p) {
      std::vector<double> rp = rho, rm = rho, tp = thk, tm = thk;
      double step = 0.0, dhp = 0.0, dhm = 0.0;
      if (p < nlay) {  // conductivity
        const double s = 1.0 / rho[p];
        step = 0.02 * s;
        rp[p] = 1.0 / (s + step);
        rm[p] = 1.0 / (s - step);
      } else if (p < 2 * nlay - 1) {  // thickness
        step = 0.02 * thk[p - nlay];
        tp[p - nlay] += step;
        tm[p - nlay] -= step;
      } else {  // common height of loop and coil
        step = 0.5;
        dhp = step;
        dhm = -step;
      }
      ZelqoprogCall plus = make(rp, tp, dhp), minus = make(rm, tm, dhm);
      plus.run();
      minus.run();
      ASSERT_EQ(plus.NTOUT, n);
      double colmax = 0.0;
      for (int i = 0; i < n; ++i) colmax = std::max(colmax, std::fabs(base.deriv(p, i)));
      for (int i = 0; i < n; ++i) {
        if (base.TIMESOUT[i] < 1e-6) continue;
        const double fd = (plus.RESPOUT[i] - minus.RESPOUT[i]) / (2.0 * step);
        // Within 1 % (and 1e-3 of the column's largest value): the
        // wavenumber windows are converged to 1e-8, so the perturbed runs
        // carry no truncation noise into the difference quotient.
        EXPECT_NEAR(base.deriv(p, i), fd, 1e-2 * std::fabs(fd) + 1e-3 * colmax)
            << "column " << p << " t " << base.TIMESOUT[i];
      }
      if (!modelled) {
        for (int i = n; i < 512; ++i) ASSERT_EQ(base.deriv(p, i), kMarker);
      }
    }
    for (int i = 0; i < 512; ++i) ASSERT_EQ(base.deriv(2 * nlay, i), kMarker);
  }
}

TEST(Zelqoprog, SmoothModelColumnsAndResponseTypes) {
  ZelqoprogCall layered, smooth, step, dbdt;
  for (ZelqoprogCall* c : {&layered, &smooth, &step, &dbdt})
    c->set_layers({50.0, 8.0, 200.0}, {25.0, 30.0});
  layered.IRESPTYPE = smooth.IRESPTYPE = 2;
  layered.IDERIV = smooth.IDERIV = dbdt.IDERIV = 1;
  smooth.IMLM = 1;
  dbdt.IRESPTYPE = 1;
  for (ZelqoprogCall* c : {&layered, &smooth, &step, &dbdt}) c->run();
  // Full modelling without repetition or convolution equals the step response.
  ASSERT_EQ(layered.NTOUT, step.NTOUT);
  for (int i = 0; i < step.NTOUT; ++i) {
    EXPECT_EQ(layered.TIMESOUT[i], step.TIMESOUT[i]);
    EXPECT_EQ(layered.RESPOUT[i], step.RESPOUT[i]);
  }
  // IMLM 1: NLAY + 1 columns, the last the height column of the layered set.
  for (int i = 0; i < step.NTOUT; ++i) {
    for (int p = 0; p < 3; ++p) EXPECT_EQ(smooth.deriv(p, i), layered.deriv(p, i));
    EXPECT_EQ(smooth.deriv(3, i), layered.deriv(5, i));
    EXPECT_EQ(smooth.deriv(4, i), kMarker);
  }
  // dB/dt leaves the derivative output untouched even with IDERIV 1.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(dbdt.deriv(0, i), kMarker);
}

TEST(Zelqoprog, ZeroChargeabilityGivesTheNonIpResponse) {
  ZelqoprogCall plain, ip;
  for (ZelqoprogCall* c : {&plain, &ip}) {
    c->set_layers({50.0, 8.0, 200.0}, {25.0, 30.0});
    c->TWAVE = {0.0, 1e-5};  // no grid shift: the circular non-IP grid is the IP grid
    c->IRESPTYPE = 2;
    c->IDERIV = 1;
  }
  ip.IMODIP = 1;
  plain.run();
  ip.run();
  ASSERT_EQ(plain.NTOUT, ip.NTOUT);
  for (int i = 0; i < plain.NTOUT; ++i) {
    EXPECT_NEAR(ip.RESPOUT[i], plain.RESPOUT[i], 1e-12 * std::fabs(plain.RESPOUT[i]));
    for (int p = 0; p < 6; ++p)
      EXPECT_NEAR(ip.deriv(p, i), plain.deriv(p, i), 1e-12 * std::fabs(plain.deriv(p, i)) + 1e-300);
  }
}

// Grid length and last time by repetition frequency, repetition and loop.
TEST(Zelqoprog, TimeGridTable) {
  struct Case {
    double repfreq, twave0;
    int irep, imodip;
    int nt;
  };
  const double t2 = 0.0495;
  const Case cases[] = {
      {25.0, 0.0, 0, 0, 70},         // tend 0.04 s
      {0.5 / t2, -0.002, 0, 0, 80},  // tend 0.101 s: grid shifted by -TWAVE(1)
      {0.5 / t2, -0.002, 0, 1, 70},  // IP grid is not shifted: 0.099 s
      {25.0, 0.0, 1, 0, 70},         // repetition: tend 0.1 s, grid 80, then cut
      {1.0, 0.0, 0, 0, 90},          // tend 1 s
  };
  for (const Case& k : cases) {
    ZelqoprogCall c;
    c.REPFREQ = k.repfreq;
    c.TWAVE = {k.twave0, k.twave0 + 1e-5};
    c.IMODIP = k.imodip;
    c.IRESPTYPE = k.irep ? 2 : 0;
    c.IREP = k.irep;
    c.run();
    ASSERT_EQ(c.message(), "xxx");
    if (k.irep) {
      // The full grid of 80 times, cut to t + 3 T2 <= T(80).
      const double last = 1e-8 * std::pow(10.0, 7.9);
      int want = 0;
      double t = 1e-8;
      for (int i = 0; i < 80; ++i, t *= 1.2589254117941673)
        want += (t + 3 * 0.02 <= last * (1 + 1e-12));
      EXPECT_EQ(c.NTOUT, want);
      continue;
    }
    EXPECT_EQ(c.NTOUT, k.nt) << k.repfreq;
    EXPECT_NEAR(c.TIMESOUT[c.NTOUT - 1], 1e-8 * std::pow(10.0, (k.nt - 1) / 10.0),
                1e-12 * c.TIMESOUT[c.NTOUT - 1]);
  }
}

TEST(Zelqoprog, CentralReceiverThreshold) {
  // Airborne heights: the offset route's J1(lambda a) factor oscillates in
  // lambda faster than ten samples per decade resolve, so it agrees with
  // the central route only where the heights damp large lambda.
  ZelqoprogCall central;
  central.HTX1 = central.HRX1 = 30.0;
  central.run();
  for (double r : {0.0099, -5.0}) {
    ZelqoprogCall c;
    c.HTX1 = c.HRX1 = 30.0;
    c.RTXRX = r;
    c.run();
    for (int i = 0; i < c.NTOUT; ++i) EXPECT_EQ(c.RESPOUT[i], central.RESPOUT[i]) << r;
  }
  // 0.01 m is an offset receiver (J0 transform of a J1(lambda a) kernel):
  // a different computation of nearly the same field.
  ZelqoprogCall offset;
  offset.HTX1 = offset.HRX1 = 30.0;
  offset.RTXRX = 0.01;
  offset.run();
  bool differs = false;
  for (int i = 0; i < offset.NTOUT; ++i) {
    differs = differs || offset.RESPOUT[i] != central.RESPOUT[i];
    EXPECT_NEAR(offset.RESPOUT[i], central.RESPOUT[i], 1e-3 * std::fabs(central.RESPOUT[i]));
  }
  EXPECT_TRUE(differs);
}

TEST(Zelqoprog, NoRoutineOrResponseTypeLeavesOutputsUntouched) {
  struct Case {
    int imodip, npoly, iresptype;
  };
  for (const Case k : {Case{2, 0, 0}, Case{0, -1, 0}, Case{0, 0, 3}, Case{1, 0, -1}}) {
    ZelqoprogCall c;
    c.IMODIP = k.imodip;
    c.IRESPTYPE = k.iresptype;
    c.NPOLY_OVERRIDE = k.npoly;
    c.run();
    EXPECT_EQ(c.message(), "xxx");
    EXPECT_EQ(c.err().size(), 256u);
    EXPECT_EQ(c.NTOUT, -1);
    EXPECT_EQ(c.TIMESOUT[0], kMarker);
    EXPECT_EQ(c.RESPOUT[0], kMarker);
  }
}

// Inputs the library cannot compute: refused with the reason in ERR,
// NTOUT = 0 and nothing else written. A polygon of 1 or 2 corners and a
// waveform longer than half a period are among them: they must not end the
// host process.
TEST(Zelqoprog, RefusedInputs) {
  struct Case {
    const char* what;
    void (*edit)(ZelqoprogCall&);
    const char* message_part;
  };
  const Case cases[] = {
      {"no layers",
       [](ZelqoprogCall& c) {
         c.RHON.clear();
         c.DEPN.clear();
       },
       "NLAY"},
      {"513 layers",
       [](ZelqoprogCall& c) {
         c.set_layers(std::vector<double>(513, 10.0), std::vector<double>(512, 1.0));
       },
       "NLAY"},
      {"257 layers with layered derivatives",
       [](ZelqoprogCall& c) {
         c.set_layers(std::vector<double>(257, 10.0), std::vector<double>(256, 1.0));
         c.IDERIV = 1;
       },
       "derivative columns"},
      {"17 filters", [](ZelqoprogCall& c) { c.FILTFREQ.assign(17, 1e5); }, "NFILT"},
      {"one waveform node",
       [](ZelqoprogCall& c) {
         c.TWAVE = {0.0};
         c.AWAVE = {1.0};
       },
       "NWAVE"},
      {"513 waveform nodes",
       [](ZelqoprogCall& c) {
         c.TWAVE.resize(513);
         c.AWAVE.assign(513, 0.0);
         for (int i = 0; i < 513; ++i) c.TWAVE[i] = -1e-3 + i * 1e-6;
       },
       "NWAVE"},
      {"512 corners",
       [](ZelqoprogCall& c) {
         c.XPOLY = polygon_x(512, 50, false);
         c.YPOLY = polygon_y(512, 50, false);
       },
       "NPOLY"},
      {"two corners",
       [](ZelqoprogCall& c) {
         c.XPOLY = {0, 1};
         c.YPOLY = {0, 1};
       },
       "POLYGON WITH LESS THAN 3 SIDES: FALSE INPUT"},
      {"waveform longer than half a period",
       [](ZelqoprogCall& c) {
         c.TWAVE = {-0.02 * 1.0000001, 0.0};
       },
       "Waveform longer than halfperiod."},
      {"receiver on a side, equal heights",
       [](ZelqoprogCall& c) {
         c.XPOLY = {0, 10, 10, 0};
         c.YPOLY = {0, 0, 10, 10};
         c.X0RX = 5.0;
       },
       "receiver lies on a side"},
      {"receiver 1 m above a side, the second loop and coil in use at equal heights",
       [](ZelqoprogCall& c) {
         c.XPOLY = {0, 10, 10, 0};
         c.YPOLY = {0, 0, 10, 10};
         c.X0RX = 5.0;
         c.HRX1 = 1.0;
         c.ISHTX2 = c.ISHRX2 = 1;
         c.HTX2 = c.HRX2 = 1.0;
       },
       "receiver lies on a side"},
      {"receiver 5 cm from a 1 km side",
       [](ZelqoprogCall& c) {
         c.XPOLY = {0, 1000, 1000, 0};
         c.YPOLY = {0, 0, 1000, 1000};
         c.X0RX = 0.05;
         c.Y0RX = 500.0;
       },
       "closer than 0.1 m to a side"},
      {"star of 200 corners reaching to 0.2 m of the receiver",
       [](ZelqoprogCall& c) {
         for (int k = 0; k < 200; ++k) {
           const double radius = k % 2 ? 100.0 : 0.2, angle = 2.0 * M_PI * k / 200;
           c.XPOLY.push_back(radius * std::cos(angle));
           c.YPOLY.push_back(radius * std::sin(angle));
         }
       },
       "more than 4096 element points"},
      {"collinear polygon",
       [](ZelqoprogCall& c) {
         c.XPOLY = {0, 10, 20};
         c.YPOLY = {0, 0, 0};
         c.Y0RX = 5;
         c.HRX1 = 1;
       },
       "no area"},
      {"zero resistivity", [](ZelqoprogCall& c) { c.RHON = {0.0}; }, "resistivity"},
      {"zero repetition frequency", [](ZelqoprogCall& c) { c.REPFREQ = 0.0; }, "REPFREQ"},
      {"grid beyond 512 times", [](ZelqoprogCall& c) { c.REPFREQ = 1e-50; }, "512 times"},
      {"waveform times not increasing",
       [](ZelqoprogCall& c) {
         c.TWAVE = {0.0, 0.0};
       },
       "increasing"},
      {"zero loop area", [](ZelqoprogCall& c) { c.TXAREA = 0.0; }, "TXAREA"},
  };
  for (const Case& k : cases) {
    ZelqoprogCall c;
    k.edit(c);
    c.run();
    EXPECT_EQ(c.NTOUT, 0) << k.what;
    EXPECT_NE(c.message().find(k.message_part), std::string::npos) << k.what << ": " << c.message();
    EXPECT_EQ(c.TIMESOUT[0], kMarker) << k.what;
    EXPECT_EQ(c.RESPOUT[0], kMarker) << k.what;
    EXPECT_EQ(c.deriv(0, 0), kMarker) << k.what;
  }
  // The boundary itself is accepted.
  ZelqoprogCall edge;
  edge.TWAVE = {-0.02, 0.0};
  edge.run();
  EXPECT_EQ(edge.message(), "xxx");
  EXPECT_GT(edge.NTOUT, 0);
}

TEST(Zelqoprog, RepetitionAndConvolutionOfTables) {
  // Both operations read the table in ln t and reproduce a polynomial of
  // low degree in ln t exactly.
  std::vector<double> t(60), r(60);
  for (int i = 0; i < 60; ++i) {
    t[i] = 1e-6 * std::pow(10.0, i / 10.0);
    r[i] = 3.0 * std::log(t[i]);
  }
  const int n = 60;
  const double repfreq = 1000.0, t2 = 0.5 / repfreq;
  int nrep = 0;
  std::vector<double> trep(60), rrep(60);
  murvik::REPMOD(n, t.data(), r.data(), repfreq, nrep, trep.data(), rrep.data());
  int want = 0;
  while (want < n && t[want] + 3 * t2 <= t[n - 1]) ++want;
  ASSERT_EQ(nrep, want);
  for (int i = 0; i < nrep; ++i) {
    const double e = 3.0 * (std::log(t[i]) - std::log(t[i] + t2) + std::log(t[i] + 2 * t2) -
                            std::log(t[i] + 3 * t2));
    EXPECT_NEAR(rrep[i], e, 1e-9) << i;
  }

  // Convolution with a 1 ms linear ramp-off (slope changes -1000, +1000)
  // gives 1000 (R(t) - R(t + 1 ms)). The table is read in ln t by cubic
  // Hermite on exact node slopes for polynomials, so a cubic in ln t comes
  // back exactly.
  ZelqoprogCall c;
  c.TWAVE = {-1e-3, 0.0};
  c.AWAVE = {1.0, 0.0};
  c.IRESPTYPE = 3;
  c.run();  // stores the waveform
  auto cubic = [](double tt) {
    const double x = std::log(tt);
    return 0.5 + x * (0.25 + x * (-0.125 + 0.01 * x));
  };
  std::vector<double> rt(60);
  for (int i = 0; i < 60; ++i) rt[i] = cubic(t[i]);
  int nconv = 0;
  std::vector<double> tc(60), rc(60);
  murvik::WAVECONV(n, t.data(), rt.data(), nconv, tc.data(), rc.data());
  want = 0;
  while (want < n && t[want] + 1e-3 <= t[n - 1]) ++want;
  ASSERT_EQ(nconv, want);
  for (int i = 0; i < nconv; ++i) {
    // Node closer to t than T(1) counts as 0: the term at x = t is inside
    // the table for every output time here.
    EXPECT_NEAR(rc[i], 1000.0 * (cubic(t[i]) - cubic(t[i] + 1e-3)), 1e-9) << i;
  }
}

// The chord-slope readings of the step table (TableReading::HermiteChord):
// a straight line in linear time comes out exact where the table is read in
// linear time (dB/dt, WAVECONV); REPMOD reads in ln t, where a cubic comes
// out exact at the nodes and, between them, off by what chord slopes make
// of a cubic.
TEST(Zelqoprog, ChordReadingsOfTables) {
  using murvik::TableReading;
  const int n = 60;
  std::vector<double> t(n), line(n);
  for (int i = 0; i < n; ++i) {
    t[i] = 1e-6 * std::pow(10.0, i / 10.0);
    line[i] = 2.0 + 5e3 * t[i];
  }
  // dB/dt of S = 2 + 5e3 t is -5e3 at every node, the ends included.
  std::vector<double> rate(n);
  murvik::step_table_rate(TableReading::HermiteChord, n, t.data(), line.data(), rate.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(rate[i], -5e3, 1e-9 * 5e3) << i;

  // The convolution of a + b t with a waveform A is b (A(last) - A(first))
  // wherever every shifted time lies in the table: the slope changes D2 sum
  // to 0 and their moment sum_l D2(l) TWAVE(l) to A(first) - A(last).
  ZelqoprogCall c;
  c.TWAVE = {-2e-3, -5e-4, 0.0};
  c.AWAVE = {0.5, 1.0, 0.0};
  c.IRESPTYPE = 3;
  c.run();  // stores the waveform
  int nconv = 0;
  std::vector<double> tc(n), rc(n);
  murvik::WAVECONV_READING(TableReading::HermiteChord, n, t.data(), line.data(), nconv, tc.data(),
                           rc.data());
  ASSERT_GT(nconv, 0);
  for (int i = 0; i < nconv; ++i) EXPECT_NEAR(rc[i], -0.5 * 5e3, 1e-9 * 5e3) << i;

  // REPMOD on the table T(i) = i T2: every shifted time is a node, where the
  // reading returns the node value.
  auto cubic = [](double tt) {
    const double x = std::log(tt);
    return 0.5 + x * (0.25 + x * (-0.125 + 0.01 * x));
  };
  const double repfreq = 512.0, t2 = 0.5 / repfreq;  // T2 a power of two: exact multiples
  std::vector<double> tn(n), rn(n), trep(n), rrep(n);
  for (int i = 0; i < n; ++i) {
    tn[i] = (i + 1) * t2;
    rn[i] = cubic(tn[i]);
  }
  int nrep = 0;
  murvik::REPMOD_READING(TableReading::HermiteChord, n, tn.data(), rn.data(), repfreq, nrep,
                         trep.data(), rrep.data());
  ASSERT_EQ(nrep, n - 3);
  for (int i = 0; i < nrep; ++i) {
    EXPECT_NEAR(rrep[i], rn[i] - rn[i + 1] + rn[i + 2] - rn[i + 3], 1e-12) << i;
  }

  // Between nodes, on equal steps h in ln t: the chord slope of c x^3 + ...
  // at an inner node is its slope plus c h^2, so an interval between inner
  // nodes reads it off by c h^3 tau (1 - tau) (1 - 2 tau), tau the fraction
  // of the step (high-order slopes would read it exactly).
  const double h = std::log(10.0) / 10.0, c3 = 0.01;
  std::vector<double> rl(n);
  for (int i = 0; i < n; ++i) rl[i] = cubic(t[i]);
  murvik::REPMOD_READING(TableReading::HermiteChord, n, t.data(), rl.data(), repfreq, nrep,
                         trep.data(), rrep.data());
  auto chord_read = [&](double tt) {
    const double steps = (std::log(tt) - std::log(t[0])) / h;
    const double tau = steps - std::floor(steps);
    return cubic(tt) + c3 * h * h * h * tau * (1.0 - tau) * (1.0 - 2.0 * tau);
  };
  ASSERT_LT(t[1] + 3.0 * t2, t[n - 2]);
  for (int i = 1; i < nrep && t[i] + 3.0 * t2 <= t[n - 2]; ++i) {
    const double want =
        rl[i] - chord_read(t[i] + t2) + chord_read(t[i] + 2.0 * t2) - chord_read(t[i] + 3.0 * t2);
    EXPECT_NEAR(rrep[i], want, 1e-10) << i;
  }
}

// With CallState::table_reading HermiteChord both table roads read their step
// table on chord slopes: the Gaver-Stehfest road's dB/dt is -HERMDERIV of its
// step table, and on either road the modelled response and its derivative
// columns are WAVECONV_READING of REPMOD_READING of the step table and its
// columns.
TEST(Zelqoprog, ChordReadingsOnTheTableRoads) {
  using murvik::TableReading;
  murvik::CallState& st = murvik::call_state();
  for (const bool gaver_stehfest : {true, false}) {
    SCOPED_TRACE(gaver_stehfest ? "Gaver-Stehfest road" : "Fourier road, table convolution");
    st.gaver_stehfest = gaver_stehfest;
    st.table_convolution = !gaver_stehfest;
    st.table_reading = TableReading::HermiteChord;
    ZelqoprogCall step, rate, full;
    for (ZelqoprogCall* c : {&step, &rate, &full}) {
      c->set_layers({50.0, 8.0, 200.0}, {25.0, 30.0});
      c->IMLM = 1;
      c->TWAVE = {-1e-3, -8e-4, 0.0};
      c->AWAVE = {0.0, 1.0, 0.0};
    }
    // The step table and its columns on the repeated call's grid: two half
    // periods of 2.5 T2 reach as far as five of T2.
    step.IRESPTYPE = 2;
    step.IDERIV = 1;
    step.REPFREQ = 0.4 * full.REPFREQ;
    rate.IRESPTYPE = 1;
    rate.REPFREQ = step.REPFREQ;
    full.IRESPTYPE = 2;
    full.IDERIV = 1;
    full.IREP = 1;
    full.IWCONV = 1;
    step.run();
    rate.run();
    full.run();
    const int nt = step.NTOUT, npar = step.nlay() + 1;
    ASSERT_GT(nt, 0);

    if (gaver_stehfest) {
      ASSERT_EQ(rate.NTOUT, nt);
      std::vector<double> d(nt);
      murvik::HERMDERIV(nt, step.TIMESOUT.data(), step.RESPOUT.data(), d.data());
      for (int i = 0; i < nt; ++i) EXPECT_EQ(rate.RESPOUT[i], -d[i]) << i;
    }

    // Repetition, then convolution, of a table as the modelled call forms it.
    auto model = [&](int m, const double* tt, const double* r, std::vector<double>& tout) {
      std::vector<double> trep(nt), rrep(nt), tconv(nt), rconv(nt);
      int nrep = 0, nconv = 0;
      murvik::REPMOD_READING(TableReading::HermiteChord, m, tt, r, full.REPFREQ, nrep, trep.data(),
                             rrep.data());
      murvik::WAVECONV_READING(TableReading::HermiteChord, nrep, trep.data(), rrep.data(), nconv,
                               tconv.data(), rconv.data());
      tout.assign(tconv.begin(), tconv.begin() + nconv);
      return std::vector<double>(rconv.begin(), rconv.begin() + nconv);
    };
    std::vector<double> times;
    const std::vector<double> resp = model(nt, step.TIMESOUT.data(), step.RESPOUT.data(), times);
    ASSERT_EQ(full.NTOUT, static_cast<int>(resp.size()));
    for (int i = 0; i < full.NTOUT; ++i) {
      EXPECT_EQ(full.TIMESOUT[i], times[i]) << i;
      EXPECT_EQ(full.RESPOUT[i], resp[i]) << i;
    }
    for (int p = 0; p < npar; ++p) {
      const std::vector<double> col =
          model(nt, step.TIMESOUT.data(), step.DRESPOUT.data() + p * 512, times);
      ASSERT_EQ(full.NTOUT, static_cast<int>(col.size()));
      for (int i = 0; i < full.NTOUT; ++i) EXPECT_EQ(full.deriv(p, i), col[i]) << p << " " << i;
    }
  }
  st.gaver_stehfest = false;
  st.table_convolution = false;
  st.table_reading = TableReading::LogTimeSlopes;
}

TEST(Zelqoprog, ConvolvedDerivativesShortenTheGrid) {
  ZelqoprogCall resp, deriv;
  for (ZelqoprogCall* c : {&resp, &deriv}) {
    c->set_layers({50.0, 8.0, 200.0}, {25.0, 30.0});
    c->IRESPTYPE = 2;
    c->IWCONV = 1;
    c->TWAVE = {-5e-3, -4e-3, 0.0};
    c->AWAVE = {0.0, 1.0, 0.0};
  }
  deriv.IDERIV = 1;
  resp.run();
  deriv.run();
  ASSERT_GT(resp.NTOUT, 0);
  EXPECT_LE(deriv.NTOUT, resp.NTOUT);
  for (int i = 0; i < deriv.NTOUT; ++i) EXPECT_EQ(deriv.RESPOUT[i], resp.RESPOUT[i]);
}

TEST(Zelqoprog, CallsDoNotLeakIntoEachOther) {
  ZelqoprogCall first;
  first.set_layers({50.0, 8.0, 200.0}, {25.0, 30.0});
  first.IRESPTYPE = 2;
  first.IDERIV = 1;
  first.run();
  ZelqoprogCall ip_poly;
  ip_poly.set_layers({5.0, 80.0, 20.0, 100.0}, {10.0, 20.0, 30.0});
  ip_poly.IMODIP = 1;
  ip_poly.CHAIP.assign(4, 0.2);
  ip_poly.XPOLY = {-20, 20, 20, -20};
  ip_poly.YPOLY = {-20, -20, 20, 20};
  ip_poly.HRX1 = 1.0;
  ip_poly.IRESPTYPE = 2;
  ip_poly.IDERIV = 1;
  ip_poly.run();
  ASSERT_EQ(ip_poly.message(), "xxx");
  ZelqoprogCall again = first;
  again.NTOUT = -1;
  again.run();
  ASSERT_EQ(again.NTOUT, first.NTOUT);
  for (int i = 0; i < first.NTOUT; ++i) {
    EXPECT_EQ(again.RESPOUT[i], first.RESPOUT[i]);
    for (int p = 0; p < 6; ++p) EXPECT_EQ(again.deriv(p, i), first.deriv(p, i));
  }
}

// Systems called in turn, more of them than the prepared time transforms
// kept: every call gives what the system's first call gave, when its set-up
// was made new for it (a kept set-up of another system is never used).
TEST(Zelqoprog, SystemsInTurnKeepTheirOwnTimeTransform) {
  const std::vector<std::vector<double>> filters = {{3e5}, {3e5, 4.5e5}, {2e5},
                                                    {},    {1e5, 6e5},   {4e5}};
  std::vector<std::vector<double>> first(filters.size());
  // Kept set-ups (0 and 1 in turn), then more systems than are kept.
  for (int k : {0, 1, 0, 1, 2, 3, 0, 4, 5, 1, 2, 0, 0, 3, 5}) {
    ZelqoprogCall c;
    c.set_layers({50.0, 8.0, 200.0}, {25.0, 30.0});
    c.FILTFREQ = filters[static_cast<std::size_t>(k)];
    c.IRESPTYPE = 2;
    c.IDERIV = 1;
    c.IMLM = 1;
    c.run();
    ASSERT_EQ(c.message(), "xxx");
    std::vector<double> values(c.RESPOUT.begin(), c.RESPOUT.begin() + c.NTOUT);
    for (int p = 0; p < 4; ++p)
      for (int i = 0; i < c.NTOUT; ++i) values.push_back(c.deriv(p, i));
    std::vector<double>& seen = first[static_cast<std::size_t>(k)];
    if (seen.empty())
      seen = values;
    else
      EXPECT_EQ(values, seen) << "system " << k;
  }
}

// The polynomials of Abramowitz and Stegun against Boost's complete
// elliptic integrals (of the modulus k = sqrt(m)), to the polynomials' own
// accuracy.
TEST(Zelqoprog, EllipticIntegralsToThePolynomialsAccuracy) {
  for (double m : {0.0, 0.05, 0.3, 0.5, 0.8, 0.95, 0.999, 0.999999}) {
    const double k = std::sqrt(m);
    EXPECT_NEAR(murvik::ELLIPK(m), boost::math::ellint_1(k), 2e-8) << m;
    EXPECT_NEAR(murvik::ELLIPE(m), boost::math::ellint_2(k), 2e-8) << m;
  }
  EXPECT_EQ(murvik::ELLIPK(1.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(murvik::ELLIPE(1.0), 1.0);
}

// Vertical field of a loop of radius a by the Biot-Savart integral itself,
// up to a positive factor: a (a - r cos phi) / rho^3 over the wire, the
// periodic trapezoid rule on the half turn (the field is even in phi).
double biot_savart_bz(double a, double r, double z) {
  constexpr int kN = 1 << 14;
  double s = 0.0;
  for (int i = 0; i <= kN; ++i) {
    const double phi = std::numbers::pi * i / kN;
    const double rho2 = a * a + r * r - 2.0 * a * r * std::cos(phi) + z * z;
    const double f = a * (a - r * std::cos(phi)) / (rho2 * std::sqrt(rho2));
    s += (i == 0 || i == kN) ? 0.5 * f : f;
  }
  return s;
}

// The zero-coupling radius against the sign change of the Biot-Savart field
// found by a root finder between the wire and a + |dz|.
TEST(Zelqoprog, ZeroCouplingRadiusWhereTheLoopFieldChangesSign) {
  const double a = 10.0, area = std::numbers::pi * a * a;
  for (double dz : {0.05, 0.5, 2.0, 5.0, 10.0, -5.0}) {
    const double z = std::fabs(dz);
    auto bz = [&](double r) { return biot_savart_bz(a, r, z); };
    std::uintmax_t iterations = 200;
    const auto root = boost::math::tools::toms748_solve(
        bz, a, a + z, boost::math::tools::eps_tolerance<double>(45), iterations);
    const double exact = 0.5 * (root.first + root.second);
    EXPECT_NEAR(murvik::ZEROCOUPLE(area, dz), exact, 1e-6 * z) << "dz " << dz;
  }
  // In the loop's plane the field changes sign at the wire.
  EXPECT_NEAR(murvik::ZEROCOUPLE(area, 0.0), a, 1e-12);
  // Far above a small loop the field keeps its sign up to a + dz: no radius.
  ASSERT_GT(biot_savart_bz(a, a + 40.0, 40.0), 0.0);
  EXPECT_TRUE(std::isnan(murvik::ZEROCOUPLE(area, 40.0)));
  EXPECT_TRUE(std::isnan(murvik::ZEROCOUPLE(0.0, 2.0)));
  EXPECT_TRUE(std::isnan(murvik::ZEROCOUPLE(-area, 2.0)));
}

// The zero-coupling switch computes and keeps the radius, but no output
// depends on it: calls that differ only in IZEROPOS give identical outputs.
TEST(Zelqoprog, ZeroCouplingSwitchChangesNoOutput) {
  std::vector<ZelqoprogCall> calls;
  for (int32_t izeropos : {0, 1, 7}) {
    ZelqoprogCall c;
    c.set_layers({100.0, 10.0}, {20.0});
    c.RTXRX = 12.0;
    c.HTX1 = 30.0;
    c.HRX1 = -32.0;  // absolute heights: the receiver 2 m above the loop
    c.IZEROPOS = izeropos;
    c.IRESPTYPE = 2;
    c.IDERIV = 1;
    c.IWCONV = 1;
    c.run();
    ASSERT_EQ(c.message(), "xxx");
    if (izeropos == 1) {
      EXPECT_EQ(murvik::call_state().zero_coupling_radius, murvik::ZEROCOUPLE(c.TXAREA, 2.0));
    }
    calls.push_back(c);
  }
  for (const ZelqoprogCall& c : calls) {
    EXPECT_EQ(c.NTOUT, calls[0].NTOUT);
    EXPECT_EQ(c.TIMESOUT, calls[0].TIMESOUT);
    EXPECT_EQ(c.RESPOUT, calls[0].RESPOUT);
    EXPECT_EQ(c.DRESPOUT, calls[0].DRESPOUT);
  }
}

TEST(Zelqoprog, ExportedFromTheSharedLibrary) {
  void* lib = dlopen(MURVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto f = reinterpret_cast<ZELQOPROG_Function>(dlsym(lib, "ZELQOPROG"));
  ASSERT_NE(f, nullptr);
  // Only the routine is visible.
  EXPECT_EQ(dlsym(lib, "_ZN6murvik4KERNERKdS1_"), nullptr);
  ZelqoprogCall viaLib, direct;
  viaLib.IRESPTYPE = direct.IRESPTYPE = 1;
  viaLib.run(f);
  direct.run();
  EXPECT_EQ(viaLib.message(), "xxx");
  ASSERT_EQ(viaLib.NTOUT, direct.NTOUT);
  for (int i = 0; i < direct.NTOUT; ++i) EXPECT_EQ(viaLib.RESPOUT[i], direct.RESPOUT[i]);
  // A refused call comes back instead of ending the process.
  ZelqoprogCall bad;
  bad.XPOLY = {0, 1};
  bad.YPOLY = {0, 1};
  bad.run(f);
  EXPECT_EQ(bad.NTOUT, 0);
  dlclose(lib);
}

}  // namespace
