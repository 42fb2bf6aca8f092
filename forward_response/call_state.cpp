/*
 * Keeps the shared CallState in a function-local static.
 */
#include "call_state.h"

namespace murvik {

// Built on first use; fields keep earlier values until overwritten.
CallState& call_state() {
  static CallState state;
  return state;
}

}  // namespace murvik
