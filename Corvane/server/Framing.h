#pragma once
// The byte side of the local server: the socket error kinds, strict UTF-8
// decoding across receive blocks and the cut of unframed JSON text into
// brace-balanced request objects, each connection's text held in a
// RequestStream bounded by the request cap.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Corvane/support/Errors.h"

namespace Corvane {

// ---------------------------------------------------------------- errors

// A failed socket operation, with the errno value that decides how the server
// goes on (peer gone, time-out, anything else).
class SocketError : public CorvaneError {
public:
    SocketError(const std::string& what, int error_number);
    const char* kind() const noexcept override { return "OSError"; }
    int error_number() const noexcept { return errno_; }

private:
    int errno_;
};

// Bytes received that are not UTF-8.
class UnicodeDecodeError : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

// ---------------------------------------------------------------- framing

// Decodes a byte stream as strict UTF-8 block by block. A multi-byte character
// cut by the end of a block is held back (at most 3 bytes) and completed by the
// next block; only a sequence that can never become valid (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF) fails.
class Utf8StreamDecoder {
public:
    // The text of all complete characters of the held-back bytes and `bytes`.
    // On failure nothing is changed and UnicodeDecodeError is raised.
    std::string decode(std::string_view bytes);
    // Bytes of an unfinished character held for the next block.
    const std::string& pending() const { return pending_; }
    void reset() { pending_.clear(); }

private:
    std::string pending_;
};

// The scan for the first brace-balanced object of a text. Braces inside the
// JSON strings of an object do not count (quotes and backslash escapes are
// followed from the object's first "{" on); a "}" before any "{" drops
// everything up to and including it. Feeding appended text continues where
// the last feed stopped, so a request arriving in many blocks is scanned once.
struct BraceScan {
    std::size_t dropped = 0;  // length of the prefix discarded by stray "}"
    std::size_t next = 0;     // first character not yet scanned
    int depth = 0;
    bool in_string = false, escaped = false;
    std::optional<std::size_t> start, end;  // of the first object, both braces included

    // Scans text[next ..] until an object is complete or the text ends.
    // Returns true when complete; `stop_at_stray` makes a stray "}" end the scan
    // (result false) instead of dropping the prefix and going on.
    bool feed(std::string_view text, bool stop_at_stray = false);
    bool stray = false;  // set when stop_at_stray ended the scan
};

// The first complete object of `json_str`: (true, its text) as soon as one is
// complete; (false, "") at a "}" met before any "{"; (false, the whole input)
// when the text ends first.
std::pair<bool, std::string> GetValidJSONObject(std::string_view json_str);

// A request object longer than the server's cap (or the unfinished text of
// one that has grown past it): answered with -32600 "Request too large".
class RequestTooLarge : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "ValueError"; }
};

// The received text of one connection: strict UTF-8 decoding across blocks,
// then the request objects in the order they arrived. Text outside objects
// is dropped as it is scanned, so what is held is at most the unfinished
// object (bounded by the cap) and one receive block.
//
// The streams of one server may share a count of the bytes they hold for
// unfinished requests (`held_by_all`, which must outlive them); the cap then
// also bounds that sum, so many connections cannot together hold more than
// one request may.
class RequestStream {
public:
    using Clock = std::chrono::steady_clock;
    explicit RequestStream(std::size_t max_request_bytes, std::size_t* held_by_all = nullptr)
        : max_request_bytes_(max_request_bytes), held_by_all_(held_by_all) {}
    ~RequestStream() { count_held(0); }
    RequestStream(const RequestStream&) = delete;
    RequestStream& operator=(const RequestStream&) = delete;

    // Decodes one received block and appends its text. On UnicodeDecodeError
    // the block is lost and the text held stays as it was.
    void append(std::string_view bytes);
    // The next complete object, or none when the text held ends first.
    // RequestTooLarge when the object, finished or not, exceeds the cap, or
    // when the unfinished one would take the shared count past the cap.
    std::optional<std::string> next();
    // Bytes held of a request not yet complete (its text from the first "{",
    // and an unfinished UTF-8 character).
    std::size_t held() const { return text_.size() - taken_ + decoder_.pending().size(); }
    // Since when the unfinished request has been held; none while none is.
    std::optional<Clock::time_point> unfinished_since() const { return since_; }
    std::size_t capacity() const { return text_.capacity(); }

private:
    std::size_t max_request_bytes_;
    Utf8StreamDecoder decoder_;
    std::string text_;
    std::size_t taken_ = 0;  // text_ before this has been handed out by next()
    BraceScan scan_;         // over text_ from taken_
    std::optional<Clock::time_point> since_;
    std::size_t* held_by_all_;
    std::size_t counted_ = 0;  // this stream's part of *held_by_all_

    void count_held(std::size_t bytes) {
        if (held_by_all_) *held_by_all_ = *held_by_all_ - counted_ + bytes;
        counted_ = bytes;
    }
};

// Above this a request buffer that is no longer needed is handed back to the
// system at once (the stream's own text, and a closed connection's).
inline constexpr std::size_t LARGE_REQUEST_BUFFER_BYTES = std::size_t{1} << 20;

}  // namespace Corvane
