// Strict UTF-8 decoding across blocks, the string-aware brace scan and the
// per-connection request stream with its size cap.
#include "Corvane/server/Framing.h"

#include <malloc.h>

#include <cstdio>

#include "Corvane/support/Logging.h"

namespace Corvane {

namespace {

// Length of the UTF-8 sequence a lead byte starts, and the range its second
// byte must lie in (the narrower ranges exclude overlong forms, surrogates
// and code points above U+10FFFF); 0 for a byte that cannot start one.
struct LeadByte {
    int length;
    unsigned char second_min, second_max;
};

LeadByte lead_byte(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

SocketError::SocketError(const std::string& what, int error_number) : CorvaneError(what), errno_(error_number) {}

// ---------------------------------------------------------------- UTF-8

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
    std::string data = pending_;
    data.append(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    auto invalid = [&](std::size_t at) {
        // Position within this block's bytes (held-back bytes come before it).
        const long long position = static_cast<long long>(at) - static_cast<long long>(pending_.size());
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", p[at]);
        return UnicodeDecodeError(cat("'utf-8' codec can't decode byte ", hex, " in position ", position,
                                      " of the received block: invalid UTF-8 sequence"));
    };
    while (i < n) {
        const LeadByte lead = lead_byte(p[i]);
        if (lead.length == 0) throw invalid(i);
        if (lead.length == 1) {
            ++i;
            continue;
        }
        // Check the bytes present; a valid but unfinished tail waits for the next block.
        for (int k = 1; k < lead.length; ++k) {
            if (i + k >= n) {
                std::string text = data.substr(0, i);
                pending_ = data.substr(i);
                return text;
            }
            const unsigned char lo = k == 1 ? lead.second_min : 0x80, hi = k == 1 ? lead.second_max : 0xBF;
            if (p[i + k] < lo || p[i + k] > hi) throw invalid(i);
        }
        i += static_cast<std::size_t>(lead.length);
    }
    pending_.clear();
    return data;
}

// ---------------------------------------------------------------- object scan

bool BraceScan::feed(std::string_view text, bool stop_at_stray) {
    for (; next < text.size(); ++next) {
        const char c = text[next];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        // Strings are followed only inside an object: text between objects is
        // dropped, and a quote there must not hide the next object.
        if (c == '"' && depth > 0) {
            in_string = true;
        } else if (c == '{') {
            if (depth == 0) start = next;
            ++depth;
        } else if (c == '}') {
            if (!start) {
                if (stop_at_stray) {
                    stray = true;
                    return false;
                }
                dropped = next + 1;  // the text up to here goes; a new scan of the rest decides
                continue;
            }
            if (--depth == 0) {
                end = next;
                ++next;
                return true;
            }
        }
    }
    return false;
}

std::pair<bool, std::string> GetValidJSONObject(std::string_view json_str) {
    BraceScan scan;
    if (scan.feed(json_str, /*stop_at_stray=*/true))
        return {true, std::string(json_str.substr(*scan.start, *scan.end - *scan.start + 1))};
    if (scan.stray) return {false, std::string()};
    return {false, std::string(json_str)};
}

// ---------------------------------------------------------------- request stream

void RequestStream::append(std::string_view bytes) {
    text_ += decoder_.decode(bytes);
    count_held(held());
}

std::optional<std::string> RequestStream::next() {
    const std::string_view rest = std::string_view(text_).substr(taken_);
    if (scan_.feed(rest)) {
        const std::size_t length = *scan_.end - *scan_.start + 1;
        if (length > max_request_bytes_)
            throw RequestTooLarge(cat("Request of ", length, " bytes exceeds the limit of ", max_request_bytes_,
                                      " bytes (IPC_MaxRequestBytes)"));
        const std::size_t begin = taken_ + *scan_.start, after = taken_ + *scan_.end + 1;
        std::string object;
        if (length > LARGE_REQUEST_BUFFER_BYTES) {
            // A large request takes the buffer with it rather than a copy: only
            // the text after it stays, so the request is held once while it runs.
            std::string following = text_.substr(after);
            object = std::move(text_);
            object.resize(after);
            object.erase(0, begin);
            text_ = std::move(following);
            taken_ = 0;
        } else {
            object.assign(text_, begin, length);
            taken_ = after;
        }
        scan_ = BraceScan{};
        since_.reset();
        count_held(held());
        return object;
    }
    // Keep only the unfinished object, from its "{"; the text before it is dropped.
    const std::size_t keep_from = taken_ + (scan_.start ? *scan_.start : rest.size());
    const std::size_t shift = keep_from - taken_;
    text_.erase(0, keep_from);
    taken_ = 0;
    scan_.next -= shift;
    if (scan_.start) scan_.start = 0;
    scan_.dropped = 0;
    if (text_.empty() && text_.capacity() > LARGE_REQUEST_BUFFER_BYTES) {
        // The buffer of a large request goes back to the system, not only to the heap.
        std::string().swap(text_);
        ::malloc_trim(0);
    }
    count_held(held());
    if (text_.size() > max_request_bytes_)
        throw RequestTooLarge(
            cat("Unfinished request of more than ", max_request_bytes_, " bytes (IPC_MaxRequestBytes)"));
    if (held_by_all_ && *held_by_all_ > max_request_bytes_)
        throw RequestTooLarge(cat("Unfinished requests of all connections would hold more than ", max_request_bytes_,
                                  " bytes (IPC_MaxRequestBytes)"));
    if (held() == 0)
        since_.reset();
    else if (!since_)
        since_ = Clock::now();
    return std::nullopt;
}

}  // namespace Corvane
