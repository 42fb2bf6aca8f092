// GATEINT, Pellmor's only exported routine: averages one raw series over the
// gates of a data set (see Pellmor.h for the argument list).
#include "Pellmor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "gate_reading.h"
#include "gate_state.h"
#include "gate_window.h"
#include "romberg.h"

namespace pellmor {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

void print_line(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

bool window_from_name(const char* name, GateWindow& window) {
  if (std::memcmp(name, "SQU", 3) == 0)
    window = GateWindow::SQU;
  else if (std::memcmp(name, "TUK", 3) == 0)
    window = GateWindow::TUK;
  else if (std::memcmp(name, "WEX", 3) == 0)
    window = GateWindow::WEX;
  else
    return false;
  return true;
}

// Why the call's arguments cannot be integrated, or nullptr when they can.
// The text goes to standard output. `reason` is the caller's buffer.
const char* check_arguments(const int32_t* NFi, const double* TFi, const double* FFi,
                            const double* GOPENi, const double* GCLOSEi, const char* WINi,
                            const double* WFRACi, char* reason, std::size_t size) {
  if (!NFi || !TFi || !FFi || !GOPENi || !GCLOSEi || !WINi || !WFRACi) {
    std::snprintf(reason, size, "GATEINT REFUSED: NULL ARGUMENT");
    return reason;
  }
  const int nf = *NFi;
  if (nf < 1 || nf > MAX_RAW_SAMPLES) {
    std::snprintf(reason, size, "GATEINT REFUSED: NFi = %d OUTSIDE 1 .. %d", nf,
                  MAX_RAW_SAMPLES);
    return reason;
  }
  // The interpolation runs in ln t: the times must have real, ordered
  // logarithms.
  for (int i = 0; i < nf; ++i) {
    const double t = TFi[i];
    if (!std::isfinite(t) || !(t > 0.0) || (i > 0 && !(t > TFi[i - 1]))) {
      std::snprintf(reason, size,
                    "GATEINT REFUSED: RAW TIME %d NOT POSITIVE, FINITE AND ABOVE THE "
                    "PREVIOUS ONE",
                    i + 1);
      return reason;
    }
  }
  GateWindow window;
  if (!window_from_name(WINi, window)) {
    std::snprintf(reason, size, "GATEINT REFUSED: WINDOW NAME NOT SQU, TUK OR WEX");
    return reason;
  }
  // A fraction outside [0, 1] gives overlapping or empty tapers that no
  // longer integrate to the normalisation.
  if (window == GateWindow::TUK && !(*WFRACi >= 0.0 && *WFRACi <= 1.0)) {
    std::snprintf(reason, size, "GATEINT REFUSED: TUK FRACTION WFRACi OUTSIDE 0 .. 1");
    return reason;
  }
  return nullptr;
}

void print_bad_gate(int g) {
  char line[160];
  std::snprintf(line, sizeof line,
                "GATEINT: GATE %d CLOSE TIME NOT ABOVE OPEN TIME, GATE VALUE SET TO NAN",
                g + 1);
  print_line(line);
}

// The former reading: the raw table into the call state, then Romberg per
// gate on GATEWINFUNC (window times the cubic Hermite interpolant).
void hermite_gate_means(int nf, const double* TFi, const double* FFi, int ng,
                        const double* GOPENi, const double* GCLOSEi, const char* WINi,
                        double wfrac, double* GINT) {
  GateCallState& s = gate_state();
  std::memcpy(s.WIN, WINi, 3);
  window_from_name(s.WIN, s.window);
  s.WFRAC = wfrac;

  s.NF = nf;
  for (int i = 0; i < s.NF; ++i) {
    s.TF[i] = TFi[i];
    s.LTF[i] = std::log(TFi[i]);
    s.FF[i] = FFi[i];
  }

  s.NG = ng;
  for (int g = 0; g < ng; ++g) {
    s.GOPEN[g] = GOPENi[g];
    s.GCLOSE[g] = GCLOSEi[g];
    s.GWIDTH[g] = GCLOSEi[g] - GOPENi[g];
  }

  const double B = window_normalisation(s.window, s.WFRAC);
  for (int g = 0; g < ng; ++g) {
    if (!gate_is_valid(s.GOPEN[g], s.GCLOSE[g])) {
      print_bad_gate(g);
      GINT[g] = NaN;
      continue;
    }
    s.gate = g;
    double ss = 0.0;
    QROMB(GATEWINFUNC, s.GOPEN[g], s.GCLOSE[g], ss);
    GINT[g] = ss / (s.GWIDTH[g] * B);
  }
}

}  // namespace

void GATEINT_READING(Reading reading, const int32_t* NFi, const double* TFi,
                     const double* FFi, const int32_t* NGi, const double* GOPENi,
                     const double* GCLOSEi, const char* WINi, const double* WFRACi,
                     double* GINT) {
  char line[160];

  // Without a valid gate count nothing may be written: the caller's buffer
  // is only known to hold NGi values, and only when 0 <= NGi <= 128.
  if (!NGi || !GINT) {
    print_line("GATEINT REFUSED: NULL ARGUMENT, GATE VALUES NOT WRITTEN");
    return;
  }
  const int ng = *NGi;
  if (ng < 0 || ng > MAX_GATES) {
    std::snprintf(line, sizeof line,
                  "GATEINT REFUSED: NGi = %d OUTSIDE 0 .. %d, GATE VALUES NOT WRITTEN",
                  ng, MAX_GATES);
    print_line(line);
    return;
  }

  // Any other bad argument: every gate gets NaN, a value no caller can take
  // for a response.
  char reason[128];
  if (const char* why = check_arguments(NFi, TFi, FFi, GOPENi, GCLOSEi, WINi, WFRACi,
                                        reason, sizeof reason)) {
    std::snprintf(line, sizeof line, "%s, GATE VALUES SET TO NAN", why);
    print_line(line);
    for (int g = 0; g < ng; ++g) GINT[g] = NaN;
    return;
  }

  GateWindow window = GateWindow::SQU;
  window_from_name(WINi, window);
  const int nf = *NFi;
  if (reading == Reading::HermiteChord) {
    hermite_gate_means(nf, TFi, FFi, ng, GOPENi, GCLOSEi, WINi, *WFRACi, GINT);
    return;
  }

  const GateWeights& w = gate_weights(nf, TFi, ng, GOPENi, GCLOSEi, window, *WFRACi);
  for (int g = 0; g < ng; ++g) {
    if (w.bad_gate[g]) {
      print_bad_gate(g);
      GINT[g] = NaN;
      continue;
    }
    if (w.unconverged[g]) print_line("TOO MANY STEPS IN QROMB");
    double sum = 0.0;
    for (int i = w.first[g]; i < w.last[g]; ++i) sum += w.W[g][i] * FFi[i];
    GINT[g] = sum;
  }
}

}  // namespace pellmor

extern "C" PELLMOR_EXPORT void GATEINT(const int32_t* NFi, const double* TFi,
                                       const double* FFi, const int32_t* NGi,
                                       const double* GOPENi, const double* GCLOSEi,
                                       const char* WINi, const double* WFRACi,
                                       double* GINT) {
  pellmor::GATEINT_READING(pellmor::Reading::Polynomial, NFi, TFi, FFi, NGi, GOPENi,
                           GCLOSEi, WINi, WFRACi, GINT);
}
