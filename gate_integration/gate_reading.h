// How Pellmor reads the raw table between its samples, and the gate weights
// that reading gives.
//
// On the interval [TF(k), TF(k+1)] the response is read as
//   f(t) = c + t^-2 Q(ln t),   Q a polynomial of degree 6,
// through the eight samples nearest the interval (four on each side; the
// stencil is kept inside the table, and a table of fewer than eight samples
// uses all of them, Q then of degree n - 2; beside samples crowded far
// closer than their neighbours the stencil narrows, see IntervalReading). In practice:
// the polynomial P of degree 7 in ln t through t^2 FF, read as t^-2 P, plus the constant
// c that makes the reading exact for a constant response; c is the ratio of the leading
// coefficients of P and of the same polynomial for FF = 1.
//
// Why: the decays the library sees, t^-0.5 to t^-6 and rising early times
// alike, are flattened by the factor t^2 before a polynomial in ln t reads
// them. On ten samples a decade (steps of 0.23 in ln t) the reading of a
// power law t^-p errs by some 1e-3 * p |2 - p|^7 * 0.23^8, at most about
// 4e-6 at p = 4 and 3e-4 at p = 5.5; it is exact for p = 0 and p = 2. The
// reading passes through every sample and is linear in the samples, so a
// gate value is a fixed weighted sum of the samples once the times, gates
// and window are known: the weights are computed once and every derivative
// row of the same call pattern is gated by the same sums. A gate across at
// most one sample reads the polynomial of the interval holding its middle
// over its whole width (it reaches one interval beyond its own at most), so
// that it integrates one smooth piece; wider gates are cut at the samples.
// Outside [TF(1), TF(NF)] the response counts as 0.
#pragma once

#include <array>
#include <cstdint>

#include "gate_state.h"

namespace pellmor {

inline constexpr int READING_SAMPLES = 8;  // samples in one interval's polynomial
inline constexpr int READING_POWER = 2;    // the power of t in t^-2 Q(ln t)

// The reading on one interval (0-based k, [TF(k), TF(k+1)], 0 <= k <= n - 2)
// of a table of n >= 2 samples: its stencil of samples and the constants of
// their cardinal functions.
class IntervalReading {
 public:
  IntervalReading(int n, const double* TF, const double* LTF, int k);

  int first() const { return first_; }  // first sample of the stencil
  int width() const {
    return width_;
  }  // number of samples, min(n, 8) but for crowded samples

  // The cardinal functions of the stencil's samples at t = e^x: phi[j] is the
  // weight of sample first() + j in the reading at t.
  void cardinals(double x, double t, double* phi) const;

 private:
  // The stencil of `width` samples around interval k and its constants.
  void build(int n, const double* TF, const double* LTF, int k, int width);

  int first_ = 0, width_ = 0;
  int power_ = READING_POWER;                // 0 for a stencil of absurd span
  double t_ref_ = 1.0;                       // TF(k): the scale of t
  std::array<double, READING_SAMPLES> x_{};  // ln t of the stencil
  std::array<double, READING_SAMPLES>
      c_{};  // (t_j / t_ref)^2 / prod_(i != j) (x_j - x_i)
  std::array<double, READING_SAMPLES> a_{};  // c_j / sum_i c_i: sample j's part in c
};

// The reading of the table (TF, FF) of n samples at T: 0 outside
// [TF(1), TF(n)] and for n < 2.
double table_reading(int n, const double* TF, const double* FF, double T);

// The gate weights of one call pattern (times, gates, window): gate g's
// value is sum over samples i in [first[g], last[g]) of W[g][i] FF(i). The
// weights include the division by the gate width and the window's mean.
struct GateWeights {
  std::array<int, MAX_GATES> first{}, last{};
  std::array<bool, MAX_GATES> bad_gate{};     // close not above open (or not finite)
  std::array<bool, MAX_GATES> unconverged{};  // a piece's Romberg did not converge
  std::array<std::array<double, MAX_RAW_SAMPLES>, MAX_GATES> W{};
};

// A gate that can be integrated: finite open and close times, close above
// open.
bool gate_is_valid(double open, double close);

// Computes the weights of ng gates on the table times TF (n samples, valid
// as GATEINT checks them). Each gate is cut where its integrand is not
// smooth (where its reading changes polynomial, at the ends of the Tukey
// tapers), and every piece is integrated over ln t by Romberg's method for
// all its cardinal functions at once.
void compute_gate_weights(int n, const double* TF, int ng, const double* GOPEN,
                          const double* GCLOSE, GateWindow window, double alpha,
                          GateWeights& out);

// Process-wide weights of one of the last call patterns, and its key. The
// engine gates a response and then every derivative row with the same times
// and gates, so all but the first of these calls find their weights here;
// keeping four patterns serves a position's data sets (low and high moment,
// say) in turn, in the forward-only calls of the damping trials too.
inline constexpr int WEIGHT_CACHE_ENTRIES = 4;
struct GateWeightCache {
  bool valid = false;
  int NF = 0, NG = 0;
  GateWindow window = GateWindow::SQU;
  double WFRAC = 0.0;
  std::array<double, MAX_RAW_SAMPLES> TF{};
  std::array<double, MAX_GATES> GOPEN{}, GCLOSE{};
  GateWeights weights;
};

// The weights for this call pattern: the cached ones when a key matches
// bit for bit, else computed afresh into the entry kept longest.
const GateWeights& gate_weights(int n, const double* TF, int ng, const double* GOPEN,
                                const double* GCLOSE, GateWindow window, double alpha);

// The two readings GATEINT can integrate: the current one (above) and the
// library's former one, the cubic Hermite interpolant of FF in ln t with
// chord slopes, Romberg run per gate on GATEWINFUNC. The former reads steep
// decays low (t^-4 by 1 to 2 %) and stays callable as the figure the
// current reading is measured against.
enum class Reading { Polynomial, HermiteChord };

// GATEINT with a choice of reading: same arguments, checks, refusals and
// messages. GATEINT itself is GATEINT_READING(Reading::Polynomial, ...).
void GATEINT_READING(Reading reading, const int32_t* NFi, const double* TFi,
                     const double* FFi, const int32_t* NGi, const double* GOPENi,
                     const double* GCLOSEi, const char* WINi, const double* WFRACi,
                     double* GINT);

// Drops the cached weights, so that the next call computes them (for the
// benchmark's figure of a first call).
void forget_gate_weights();

}  // namespace pellmor
