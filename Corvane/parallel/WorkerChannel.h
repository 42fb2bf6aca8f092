#pragma once
// What the worker pool reads of the channel framing beside the channel
// functions of ForwardLibrary_Parallel.h: the length prefix and a body's
// decoding, for the engine's own reading of many result pipes at once; and
// the clock and error text both sides use. Internal to parallel/.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Corvane/parallel/ForwardLibrary_Parallel.h"

namespace Corvane::channel {

// Bytes of a frame's length prefix.
inline constexpr std::size_t kHeader = 4;

// The length a frame's prefix announces.
std::uint32_t length_of(const std::uint8_t* header);
// A frame's body as a record; ValueError when it is not CBOR.
json decode_body(const std::uint8_t* data, std::size_t n);

// What the channels and the pool both use to wait and to report.
using Clock = std::chrono::steady_clock;

inline std::string errno_text(int e) { return std::strerror(e); }

inline double seconds_until(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

}  // namespace Corvane::channel
