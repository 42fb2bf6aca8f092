// Pellmor's process-wide call state: the window, the raw table and the gates
// of the GATEINT call in progress. GATEINT fills it; the integrand
// GATEWINFUNC reads it, because the Romberg routine passes the integrand a
// time and nothing else. Fixed capacity, nothing allocated per call; one call
// at a time per process.
#pragma once

#include <array>

namespace pellmor {

inline constexpr int MAX_RAW_SAMPLES = 128;
inline constexpr int MAX_GATES = 128;

enum class GateWindow { SQU, TUK, WEX };

struct GateCallState {
  char WIN[3] = {'S', 'Q', 'U'};  // window name as passed (three bytes)
  GateWindow window = GateWindow::SQU;
  double WFRAC = 1.0;  // flat fraction alpha of the Tukey window

  // Raw table: times (s), their natural logarithms (the interpolation axis)
  // and the raw values.
  int NF = 0;
  std::array<double, MAX_RAW_SAMPLES> TF{}, LTF{}, FF{};

  // Gates: open and close times (s) and widths.
  int NG = 0;
  std::array<double, MAX_GATES> GOPEN{}, GCLOSE{}, GWIDTH{};

  // Gate being integrated, 0-based.
  int gate = 0;
};

GateCallState& gate_state();

}  // namespace pellmor
