/*
 * Keeps one call state, built on first use, shared by every caller.
 */
#include "gate_state.h"

namespace pellmor {

GateCallState& gate_state() {
  static GateCallState state;
  return state;
}

}  // namespace pellmor
