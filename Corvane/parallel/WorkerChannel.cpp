// The worker channels: frames written whole and read whole on a pipe, and
// the compact bodies' writer and reader.
#include "Corvane/parallel/WorkerChannel.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using channel::Clock;
using channel::errno_text;
using channel::seconds_until;

using channel::kHeader;

// Puts prefix and body into one buffer so that a whole frame goes out through a single write_all
// call. MAX_FRAME_BYTES is 2^30, so a permitted length leaves bit 31 free for the compact flag.
std::vector<std::uint8_t> frame_of(const std::uint8_t* body, std::size_t n, bool compact) {
    if (n > channel::MAX_FRAME_BYTES) {
        throw ValueError(
            cat("A record of ", static_cast<long long>(n), " bytes is larger than a channel frame may be"));
    }
    const std::uint32_t prefix = static_cast<std::uint32_t>(n) | (compact ? channel::kCompactFlag : 0u);
    std::vector<std::uint8_t> frame(kHeader + n);
    // Lowest byte first: a compact body of 5 bytes has the prefix 0x80000005, stored as 05 00 00
    // 80, which puts the flag in the last header byte.
    for (std::size_t i = 0; i < kHeader; ++i) frame[i] = static_cast<std::uint8_t>(prefix >> (8 * i));
    if (n > 0) std::memcpy(frame.data() + kHeader, body, n);
    return frame;
}

// Writes everything; a closed reader makes this an OSError, never a SIGPIPE
// (the signal is held back for the write and a pending one taken away).
void write_all(int fd, const std::uint8_t* data, std::size_t n) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending_before;
    // A SIGPIPE already pending before the write belongs to someone else and must still be
    // delivered afterwards, so its presence is noted here.
    sigpending(&pending_before);
    int failure = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        // A pipe may accept part of the data; the loop goes on with the rest.
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    // The signal raised by this write has to be consumed while it is still blocked: restoring the
    // mask with it pending would deliver it and, by default, end the process.
    if (failure == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Thrown after the mask is restored, so a failed write does not leave SIGPIPE blocked in the
    // calling thread.
    if (failure) throw OSError(cat("Writing to a worker channel failed: ", errno_text(failure)));
}

// Reads exactly n bytes; false at end of file before the first byte.
bool read_exact(int fd, std::uint8_t* data, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, data + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OSError(cat("Reading from a worker channel failed: ", errno_text(errno)));
        }
        // End of file is normal between frames, but after a first byte it means the writer stopped
        // inside one.
        if (r == 0) {
            if (got == 0) return false;
            throw OSError("A record on a worker channel was cut short");
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

namespace channel {

std::vector<std::uint8_t> record_frame(const json& record) {
    const std::vector<std::uint8_t> body = json::to_cbor(record);
    return frame_of(body.data(), body.size(), false);
}

std::vector<std::uint8_t> compact_frame(const std::vector<std::uint8_t>& body) {
    return frame_of(body.data(), body.size(), true);
}

// Leaves the range check to the caller, which lets the pool close a worker's channel before it
// reports an excessive length.
std::uint32_t raw_length(const std::uint8_t* header) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < kHeader; ++i) n |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    return n & ~kCompactFlag;
}

Prefix prefix_of(const std::uint8_t* header) {
    Prefix p{raw_length(header), (header[kHeader - 1] & 0x80) != 0};
    if (p.length > MAX_FRAME_BYTES) throw OSError(cat("A worker channel announced a record of ", p.length, " bytes"));
    return p;
}

// Turns the JSON library's own exception into a ValueError, so callers deal with the program's
// error types alone.
json decode_body(const std::uint8_t* data, std::size_t n) {
    try {
        return json::from_cbor(data, data + n);
    } catch (const json::exception& e) {
        throw ValueError(cat("A record on a worker channel is not CBOR: ", e.what()));
    }
}

void put_record(int fd, const json& record) {
    if (fd < 0) throw OSError("The worker channel is closed");
    const std::vector<std::uint8_t> frame = record_frame(record);
    write_all(fd, frame.data(), frame.size());
}

void put_compact(int fd, const std::vector<std::uint8_t>& body) {
    if (fd < 0) throw OSError("The worker channel is closed");
    const std::vector<std::uint8_t> frame = compact_frame(body);
    write_all(fd, frame.data(), frame.size());
}

void put_frames(int fd, const std::uint8_t* data, std::size_t n) {
    if (fd < 0) throw OSError("The worker channel is closed");
    write_all(fd, data, n);
}

// The length is checked by prefix_of before the body is allocated. After a refused length the body
// is still unread in the pipe, so the channel is no longer at a frame boundary.
std::optional<Frame> take_frame(int fd) {
    std::uint8_t header[kHeader];
    if (!read_exact(fd, header, kHeader)) return std::nullopt;
    const Prefix p = prefix_of(header);
    Frame frame{p.compact, std::vector<std::uint8_t>(p.length)};
    // read_exact returns false when the pipe ends right after the header; here that is a cut
    // frame, not a clean end.
    if (p.length > 0 && !read_exact(fd, frame.body.data(), p.length))
        throw OSError("A record on a worker channel was cut short");
    return frame;
}

std::optional<json> take_record(int fd) {
    std::optional<Frame> frame = take_frame(fd);
    if (!frame) return std::nullopt;
    if (frame->compact) throw ValueError("A compact frame on a worker channel where a record was expected");
    return decode_body(frame->body.data(), frame->body.size());
}

bool wait_readable(int fd, int timeout_ms) {
    // The deadline is fixed once, so interruptions by signals do not lengthen the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Rounded up so that 0.4 ms left waits 1 ms instead of spinning, and held at 0 or more
        // because poll takes a negative timeout as endless.
        const int left = std::max(0, static_cast<int>(std::ceil(seconds_until(deadline) * 1000.0)));
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw OSError(cat("Waiting on a worker channel failed: ", errno_text(errno)));
        return r > 0;  // data, end of file or an error: a read tells which
    }
}

// ---------------------------------------------------------------- compact bodies

namespace {
// Stands where an array's count would, which is why array refuses a size that reaches it.
constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
}

void ByteWriter::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void ByteWriter::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes no count; the reader must know n from elsewhere or from a count written before.
void ByteWriter::doubles(const double* v, std::size_t n) {
    static_assert(std::endian::native == std::endian::little, "compact bodies are written in native order");
    const std::size_t at = out_.size();
    out_.resize(at + n * sizeof(double));
    if (n > 0) std::memcpy(out_.data() + at, v, n * sizeof(double));
}

void ByteWriter::array(const std::vector<double>& v) {
    if (v.size() >= kAbsent) throw ValueError("An array too long for a worker channel");
    u32(static_cast<std::uint32_t>(v.size()));
    doubles(v.data(), v.size());
}

void ByteWriter::optional_array(const std::optional<Array>& v) {
    if (!v) {
        u32(kAbsent);
        return;
    }
    array(*v);
}

void ByteWriter::text(const std::string& s) {
    if (s.size() >= kAbsent) throw ValueError("A text too long for a worker channel");
    u32(static_cast<std::uint32_t>(s.size()));
    const std::size_t at = out_.size();
    out_.resize(at + s.size());
    if (!s.empty()) std::memcpy(out_.data() + at, s.data(), s.size());
}

const std::uint8_t* ByteReader::take(std::size_t n) {
    // Compares sizes before moving the pointer, so a huge n cannot carry p_ past end_.
    if (n > left()) throw ValueError("A compact record on a worker channel ends early");
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
}

std::uint8_t ByteReader::u8() { return *take(1); }

std::uint32_t ByteReader::u32() {
    const std::uint8_t* b = take(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    return v;
}

std::uint64_t ByteReader::u64() {
    const std::uint8_t* b = take(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
}

std::size_t ByteReader::count() {
    const std::uint32_t n = u32();
    // Divides what is left instead of multiplying n, which cannot overflow. With 20 bytes left, 20
    // / 8 gives 2, so a count of 3 is refused before storage is sized by it.
    if (n > left() / sizeof(double)) throw ValueError("A compact record on a worker channel counts more than it holds");
    return n;
}

void ByteReader::doubles(double* out, std::size_t n) {
    if (n > left() / sizeof(double)) throw ValueError("A compact record on a worker channel ends early");
    const std::uint8_t* b = take(n * sizeof(double));
    if (n > 0) std::memcpy(out, b, n * sizeof(double));
}

void ByteReader::array(std::vector<double>& out, std::size_t max_count) {
    const std::size_t n = count();
    // Checked before the resize, so a refused array leaves the caller's vector as it was.
    if (n > max_count) throw ValueError("An array on a worker channel is longer than its place");
    out.resize(n);
    doubles(out.data(), n);
}

void ByteReader::optional_array(std::optional<Array>& out) {
    // Looks at the count without consuming it: unless it is the absent mark, array below has to
    // read the same four bytes.
    if (left() >= 4 && p_[0] == 0xFF && p_[1] == 0xFF && p_[2] == 0xFF && p_[3] == 0xFF) {
        p_ += 4;
        out.reset();
        return;
    }
    Array values;
    array(values);
    // Assigned after the whole array was read, so a failure leaves the old value in place.
    out = std::move(values);
}

std::string ByteReader::text(std::size_t max_bytes) {
    const std::uint32_t n = u32();
    // The first test keeps the read inside the body, the second keeps a long text from exceeding
    // the caller's limit.
    if (n > left() || n > max_bytes) throw ValueError("A text on a worker channel is longer than it may be");
    const std::uint8_t* b = take(n);
    return std::string(reinterpret_cast<const char*>(b), n);
}

void ByteReader::finish() const {
    if (left() != 0) throw ValueError("A compact record on a worker channel has bytes beyond its end");
}

}  // namespace channel

}  // namespace Corvane
