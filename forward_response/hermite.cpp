#include "hermite.h"

#include <algorithm>
#include <cmath>

namespace murvik {

namespace {

// The node-slope rule evaluated for one node (0-based k) straight from the
// table. Computing a slope from its neighbours rather than from a stored
// slope array gives the same numbers as a full HERMDERIV pass, needs no
// scratch storage and so puts no limit on the table length.
double inner_slope(const double* X, const double* Y, int k) {
  return (Y[k + 1] - Y[k - 1]) / (X[k + 1] - X[k - 1]);
}

double chord(const double* X, const double* Y, int k) {
  return (Y[k + 1] - Y[k]) / (X[k + 1] - X[k]);
}

// Slope at node k of a table of n >= 2 nodes.
double node_slope(int n, const double* X, const double* Y, int k) {
  if (n == 2) return chord(X, Y, 0);
  if (k == 0) return 2.0 * chord(X, Y, 0) - inner_slope(X, Y, 1);
  if (k == n - 1) return 2.0 * chord(X, Y, n - 2) - inner_slope(X, Y, n - 2);
  return inner_slope(X, Y, k);
}

// Interval (0-based, [X(k), X(k+1)]) containing xi, or -1 outside [X(1), X(N)]
// (and for NaN). Interval 0 is closed at both ends; a point on an inner node
// falls into the interval on its left, so the interval ends at the first node
// after X(1) that is not below xi: a binary search, as the tables are long
// and read at many points.
int find_interval(int n, const double* X, double xi) {
  if (n <= 1 || !(xi >= X[0] && xi <= X[n - 1])) return -1;
  return static_cast<int>(std::lower_bound(X + 1, X + n, xi) - X) - 1;
}

// Values or derivatives of the cubic Hermite interpolant whose slope at node
// k is slope(k), as HERMINTERP documents them.
template <class Slope>
void hermite_interpolate(int n, const double* X, const double* Y, Slope slope, int m,
                         const double* XI, double* YI, int mode, double fill) {
  if (mode < 0 || mode > 3) return;
  for (int i = 0; i < m; ++i) {
    const double xi = XI[i];
    const int k = find_interval(n, X, xi);
    if (k < 0) {
      YI[i] = (mode == 0) ? fill : 0.0;
      continue;
    }
    const double h = X[k + 1] - X[k];
    const double u = xi - X[k];
    const double dY = Y[k + 1] - Y[k];
    const double d0 = slope(k);
    const double d1 = slope(k + 1);
    const double E = 3.0 * dY - (2.0 * d0 + d1) * h;
    const double G = h * (d0 + d1) - 2.0 * dY;
    const double h2 = h * h;
    const double h3 = h2 * h;
    switch (mode) {
      case 0:
        YI[i] = Y[k] + d0 * u + E * u * u / h2 + G * u * u * u / h3;
        break;
      case 1:
        YI[i] = d0 + 2.0 * E * u / h2 + 3.0 * G * u * u / h3;
        break;
      case 2:
        YI[i] = 2.0 * E / h2 + 6.0 * G * u / h3;
        break;
      default:
        YI[i] = 6.0 * G / h3;
        break;
    }
  }
}

}  // namespace

void HERMDERIV(const int& N, const double* X, const double* Y, double* D) {
  const int n = N;
  if (n < 2) return;
  for (int k = 0; k < n; ++k) D[k] = node_slope(n, X, Y, k);
}

void HERMINTERP(const int& N, const double* X, const double* Y, const int& M, const double* XI,
                double* YI, const int& MODE, const double& FILL) {
  const int n = N;
  hermite_interpolate(
      n, X, Y, [&](int k) { return node_slope(n, X, Y, k); }, M, XI, YI, MODE, FILL);
}

void HERMINTERPD(const int& N, const double* X, const double* Y, const double* D, const int& M,
                 const double* XI, double* YI, const int& MODE, const double& FILL) {
  hermite_interpolate(
      N, X, Y, [D](int k) { return D[k]; }, M, XI, YI, MODE, FILL);
}

namespace {

constexpr int kSlopeWidth = 7;
constexpr int kCachedNodes = 1024;

// Weights of the node slopes at X(k) on the window lo .. lo + width - 1:
// W[j - lo] for node j != k, OWN for node k (W[k - lo] unused).
void slope_weights(int n, const double* X, int k, int& lo, int& width, double* W, double& own) {
  width = std::min(n, kSlopeWidth);
  lo = std::clamp(k - width / 2, 0, n - width);
  // Derivative at X(k) of the Lagrange polynomial through the window:
  // node j != k weighs prod_(i != j, k) (X(k) - X(i)) / prod_(i != j) (X(j) - X(i)),
  // node k itself sum_(i != k) 1 / (X(k) - X(i)).
  own = 0.0;
  for (int j = lo; j < lo + width; ++j) {
    W[j - lo] = 0.0;
    if (j == k) continue;
    own += 1.0 / (X[k] - X[j]);
    double w = 1.0 / (X[j] - X[k]);
    for (int i = lo; i < lo + width; ++i) {
      if (i != j && i != k) w *= (X[k] - X[i]) / (X[j] - X[i]);
    }
    W[j - lo] = w;
  }
}

double apply_weights(int k, int lo, int width, const double* W, double own, const double* Y) {
  double sum = 0.0;
  for (int j = lo; j < lo + width; ++j)
    if (j != k) sum += W[j - lo] * Y[j];
  return sum + own * Y[k];
}

// The weights of the last nodes X: every column of a call has the same.
struct SlopeCache {
  int n = -1;
  double X[kCachedNodes] = {};
  double W[kCachedNodes][kSlopeWidth] = {};
  double own[kCachedNodes] = {};
  int lo[kCachedNodes] = {}, width[kCachedNodes] = {};
};

SlopeCache& slope_cache() {
  static SlopeCache c;
  return c;
}

}  // namespace

void HERMSLOPES(const int& N, const double* X, const double* Y, double* D) {
  const int n = N;
  if (n < 2) return;
  if (n > kCachedNodes) {
    for (int k = 0; k < n; ++k) {
      double W[kSlopeWidth], own = 0.0;
      int lo = 0, width = 0;
      slope_weights(n, X, k, lo, width, W, own);
      D[k] = apply_weights(k, lo, width, W, own, Y);
    }
    return;
  }
  SlopeCache& c = slope_cache();
  if (c.n != n || !std::equal(X, X + n, c.X)) {
    for (int k = 0; k < n; ++k) slope_weights(n, X, k, c.lo[k], c.width[k], c.W[k], c.own[k]);
    std::copy(X, X + n, c.X);
    c.n = n;
  }
  for (int k = 0; k < n; ++k) D[k] = apply_weights(k, c.lo[k], c.width[k], c.W[k], c.own[k], Y);
}

void HERMINTEG(const int& N, const double* X, const double* Y, double& S) {
  const int n = N;
  S = 0.0;
  if (n < 2) return;
  double sum = 0.0;
  double d0 = node_slope(n, X, Y, 0);
  for (int k = 0; k < n - 1; ++k) {
    const double d1 = node_slope(n, X, Y, k + 1);
    const double h = X[k + 1] - X[k];
    const double dY = Y[k + 1] - Y[k];
    sum += Y[k] * h + d0 * h * h / 2.0 + (3.0 * dY - (2.0 * d0 + d1) * h) * h / 3.0 +
           (h * (d0 + d1) - 2.0 * dY) * h / 4.0;
    d0 = d1;
  }
  S = sum;
}

double EXPCLAMP(double x) { return std::exp(std::clamp(x, -300.0, 300.0)); }

std::complex<double> CEXPCLAMP(std::complex<double> z) {
  return std::exp(std::complex<double>(std::clamp(z.real(), -300.0, 300.0), z.imag()));
}

double BESSJ1(double x) {
  if (x == 0.0) return 0.0;
  const double ax = std::fabs(x);
  if (ax <= 3.0) {
    // A&S 9.4.4: J1(x)/x as a polynomial in (x/3)^2.
    const double y = (x / 3.0) * (x / 3.0);
    return x *
           (0.5 +
            y * (-0.56249985 +
                 y * (0.21093573 +
                      y * (-0.03954289 + y * (0.00443319 + y * (-0.00031761 + y * 0.00001109))))));
  }
  // A&S 9.4.6: sqrt(x) J1(x) = f1 cos(theta1), both polynomials in 3/x.
  const double y = 3.0 / ax;
  const double f1 =
      0.79788456 +
      y * (0.00000156 +
           y * (0.01659667 +
                y * (0.00017105 + y * (-0.00249511 + y * (0.00113653 + y * (-0.00020033))))));
  const double theta1 =
      ax - 2.35619449 +
      y * (0.12499612 +
           y * (0.00005650 +
                y * (-0.00637879 + y * (0.00074348 + y * (0.00079824 + y * (-0.00029166))))));
  const double j = f1 * std::cos(theta1) / std::sqrt(ax);
  return x < 0.0 ? -j : j;
}

}  // namespace murvik
