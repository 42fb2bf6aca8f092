// The worker channels: a record as a 4-byte little-endian length and its
// CBOR encoding, written whole and read whole on a pipe.
#include "Corvane/parallel/WorkerChannel.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<std::uint8_t> frame_of(const json& record) {
    std::vector<std::uint8_t> body = json::to_cbor(record);
    if (body.size() > channel::MAX_FRAME_BYTES) {
        throw ValueError(
            cat("A record of ", static_cast<long long>(body.size()), " bytes is larger than a channel frame may be"));
    }
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> frame(kHeader + body.size());
    for (std::size_t i = 0; i < kHeader; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(body.begin(), body.end(), frame.begin() + kHeader);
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
    sigpending(&pending_before);
    int failure = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    if (failure == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

std::uint32_t length_of(const std::uint8_t* header) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < kHeader; ++i) n |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    return n;
}

json decode_body(const std::uint8_t* data, std::size_t n) {
    try {
        return json::from_cbor(data, data + n);
    } catch (const json::exception& e) {
        throw ValueError(cat("A record on a worker channel is not CBOR: ", e.what()));
    }
}

void put_record(int fd, const json& record) {
    if (fd < 0) throw OSError("The worker channel is closed");
    const std::vector<std::uint8_t> frame = frame_of(record);
    write_all(fd, frame.data(), frame.size());
}

std::optional<json> take_record(int fd) {
    std::uint8_t header[kHeader];
    if (!read_exact(fd, header, kHeader)) return std::nullopt;
    const std::uint32_t n = length_of(header);
    if (n > MAX_FRAME_BYTES) throw OSError(cat("A worker channel announced a record of ", n, " bytes"));
    std::vector<std::uint8_t> body(n);
    if (n > 0 && !read_exact(fd, body.data(), n)) throw OSError("A record on a worker channel was cut short");
    return decode_body(body.data(), body.size());
}

bool wait_readable(int fd, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = std::max(0, static_cast<int>(std::ceil(seconds_until(deadline) * 1000.0)));
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw OSError(cat("Waiting on a worker channel failed: ", errno_text(errno)));
        return r > 0;  // data, end of file or an error: a read tells which
    }
}

}  // namespace channel

}  // namespace Corvane
