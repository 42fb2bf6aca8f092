#pragma once
// The worker channels: frames on a pipe, each a 4-byte little-endian length
// and a body. A record (start-up, control, the CBOR road's work items and
// results, the compact road's set-up) travels as its CBOR encoding, so
// doubles arrive bit-exact; a compact frame, flagged by the length's top
// bit, carries the compact road's work items and results as raw bytes,
// written and read with ByteWriter and ByteReader. Also the clock and error
// text both ends use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/records/ArrayTypes.h"
#include "Corvane/records/JsonRecord.h"

namespace Corvane::channel {

// Frames larger than this are refused on reading: a corrupt length never
// makes a reader allocate without bound.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 1u << 30;
// Bytes of a frame's length prefix; its top bit marks a compact body.
inline constexpr std::size_t kHeader = 4;
inline constexpr std::uint32_t kCompactFlag = 1u << 31;

// One frame's body as read: a record's CBOR, or a compact body.
struct Frame {
    bool compact = false;
    std::vector<std::uint8_t> body;
};

// Length + CBOR of `record`. Fails with OSError when the pipe is closed or broken.
void put_record(int fd, const json& record);
// A compact frame of `body` (OSError as put_record).
void put_compact(int fd, const std::vector<std::uint8_t>& body);
// Writes bytes that are already whole frames.
void put_frames(int fd, const std::uint8_t* data, std::size_t n);
// Blocks for one whole frame; none at end of file before a frame starts.
// OSError on a read failure, a frame cut short or a refused length.
std::optional<Frame> take_frame(int fd);
// take_frame for a record: a frame that is not CBOR, or compact, is a ValueError.
std::optional<json> take_record(int fd);
// Waits up to `timeout_ms` (0: never waits) for `fd` to have data or end of file.
bool wait_readable(int fd, int timeout_ms);

// The frame of a record, and of a compact body, for sending one frame to
// many channels or later.
std::vector<std::uint8_t> record_frame(const json& record);
std::vector<std::uint8_t> compact_frame(const std::vector<std::uint8_t>& body);
// A frame prefix: the body length and whether it is compact. OSError for a
// length beyond MAX_FRAME_BYTES.
struct Prefix {
    std::uint32_t length = 0;
    bool compact = false;
};
Prefix prefix_of(const std::uint8_t* header);
// The length a prefix announces, without its compact flag and unchecked.
std::uint32_t raw_length(const std::uint8_t* header);
// A frame's body as a record; ValueError when it is not CBOR.
json decode_body(const std::uint8_t* data, std::size_t n);

// ---------------------------------------------------------------- compact bodies

// Appends little-endian numbers and arrays of doubles (a 4-byte count first,
// 0xFFFFFFFF for an absent one) to a body.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void doubles(const double* v, std::size_t n);
    void array(const std::vector<double>& v);
    void optional_array(const std::optional<Array>& v);
    void text(const std::string& s);

private:
    std::vector<std::uint8_t>& out_;
};

// Reads a body written by ByteWriter. Whatever a body says is bounded by its
// own size: a count that the rest of the body cannot hold, or reading past
// its end, is a ValueError, and nothing is written past the caller's storage.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t n) : p_(data), end_(data + n) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    // A count of doubles that follow (at most what the body still holds).
    std::size_t count();
    void doubles(double* out, std::size_t n);
    // The array's count must be no more than `max_count`.
    void array(std::vector<double>& out, std::size_t max_count = SIZE_MAX);
    void optional_array(std::optional<Array>& out);
    std::string text(std::size_t max_bytes = 4096);
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    // ValueError unless the whole body has been read.
    void finish() const;

private:
    const std::uint8_t* take(std::size_t n);
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// ---------------------------------------------------------------- both ends

// What the channels and the pool both use to wait and to report.
using Clock = std::chrono::steady_clock;

inline std::string errno_text(int e) { return std::strerror(e); }

inline double seconds_until(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

}  // namespace Corvane::channel
