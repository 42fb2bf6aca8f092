#include "gate_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "gate_test_support.h"

namespace {

using pellmor::GateWindow;
using pellmor::tukey_window;
using pellmor::WEXWIN;
using pellmor::window_normalisation;
using pellmor_test::gauss_legendre;
using pellmor_test::textbook_tukey;
using pellmor_test::wex_bump;

TEST(GateWindow, WexIsOneAtTheCentreAndZeroAtTheEdges) {
  EXPECT_EQ(WEXWIN(0.0), 0.0);
  EXPECT_EQ(WEXWIN(1.0), 0.0);
  EXPECT_NEAR(WEXWIN(0.5), 1.0, 1e-15);
  for (double u : {1e-3, 0.05, 0.2, 0.37, 0.5, 0.81, 0.999}) {
    EXPECT_NEAR(WEXWIN(u), wex_bump(u), 1e-13) << u;
    EXPECT_NEAR(WEXWIN(u), WEXWIN(1.0 - u), 1e-13) << u;
  }
  // Deep in the tails the clamped exponent keeps the weight positive.
  EXPECT_GT(WEXWIN(1e-5), 0.0);
  EXPECT_LT(WEXWIN(1e-5), 1e-100);
}

TEST(GateWindow, TukeyFollowsTheTextbookShape) {
  for (double alpha : {0.0, 0.25, 0.5, 0.9}) {
    for (double u : {0.0, 0.01, 0.1, 0.2, 0.3, 0.5, 0.6, 0.77, 0.9, 0.99, 1.0})
      EXPECT_NEAR(tukey_window(u, alpha), textbook_tukey(u, alpha), 1e-13)
          << "alpha " << alpha << " u " << u;
  }
  // alpha 0.5: tapers over the first and last quarter, half weight in their
  // middles; alpha 1: the boxcar; alpha 0: the Hann bell.
  EXPECT_EQ(tukey_window(0.0, 0.5), 0.0);
  EXPECT_NEAR(tukey_window(0.125, 0.5), 0.5, 1e-14);
  EXPECT_EQ(tukey_window(0.25, 0.5), 1.0);
  EXPECT_NEAR(tukey_window(0.875, 0.5), 0.5, 1e-14);
  for (double u : {0.0, 0.3, 1.0}) EXPECT_EQ(tukey_window(u, 1.0), 1.0);
  EXPECT_NEAR(tukey_window(0.5, 0.0), 1.0, 1e-15);
  EXPECT_NEAR(tukey_window(0.25, 0.0), 0.5, 1e-14);
}

TEST(GateWindow, NormalisationIsTheWindowsIntegral) {
  // The WEX constant is the integral of 8^(1 - 1/(4u(1-u))) to ten digits.
  EXPECT_NEAR(gauss_legendre(wex_bump, 0.0, 1.0, 400), pellmor::WEX_NORMALISATION, 6e-11);

  // Each normalisation equals the integral of the window as implemented, so
  // that a constant response comes out unchanged. The Tukey integral is split
  // at the taper ends, where its curvature jumps.
  EXPECT_EQ(window_normalisation(GateWindow::SQU, 0.3), 1.0);
  EXPECT_NEAR(window_normalisation(GateWindow::WEX, 0.3),
              gauss_legendre([](double u) { return WEXWIN(u); }, 0.0, 1.0, 400), 6e-11);
  for (double alpha : {0.0, 0.2, 0.5, 0.75, 1.0}) {
    const auto w = [alpha](double u) { return tukey_window(u, alpha); };
    const double c = 0.5 - 0.5 * alpha, f = 0.5 + 0.5 * alpha;
    const double integral = gauss_legendre(w, 0.0, c, 50) + gauss_legendre(w, c, f, 50) +
                            gauss_legendre(w, f, 1.0, 50);
    EXPECT_NEAR(window_normalisation(GateWindow::TUK, alpha), integral, 1e-12) << alpha;
  }
  EXPECT_EQ(window_normalisation(GateWindow::TUK, 0.5), 0.75);
}

}  // namespace
