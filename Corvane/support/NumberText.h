#pragma once
// Number text for messages and log lines, and the one rounding rule of the engine.
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Corvane {

// Shortest decimal text that reads back to the same double, laid out with a
// fractional part for whole values and exponent form below 1e-4 and from 1e16
// on: 1.0, 0.04, 1e-05, 1e+16, 0.30000000000000004, nan, inf, -inf.
std::string num_text(double value);
std::string num_text(long long value);
inline std::string num_text(int value) { return num_text(static_cast<long long>(value)); }
inline std::string num_text(long value) { return num_text(static_cast<long long>(value)); }
inline std::string num_text(unsigned value) { return num_text(static_cast<long long>(value)); }
inline std::string num_text(unsigned long value) { return num_text(static_cast<long long>(value)); }
inline std::string num_text(unsigned long long value) { return num_text(static_cast<long long>(value)); }
inline std::string num_text(bool value) { return value ? "True" : "False"; }

// An array as its values in square brackets, separated by ", ".
std::string num_text(std::span<const double> values);
inline std::string num_text(const std::vector<double>& values) { return num_text(std::span<const double>(values)); }

// Concatenates texts and numbers into one message. Whatever reads as text (a
// C string such as strerror's, a character array, std::string, string_view) is
// taken as it is and a char as itself; numbers go through num_text. Any other
// pointer is refused when compiled rather than shown as a truth value.
namespace detail {
template <class T>
void append_text(std::string& out, const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(v);
    } else if constexpr (std::is_same_v<T, char>) {
        out += v;
    } else {
        static_assert(!std::is_pointer_v<std::decay_t<T>>, "cat: a pointer that is no C string has no text");
        out += num_text(v);
    }
}
}  // namespace detail

template <class... Args>
std::string cat(const Args&... args) {
    std::string out;
    (detail::append_text(out, args), ...);
    return out;
}

// Input text as a message or log line may quote it: the text itself when it
// has at most `limit` bytes, else its first `limit` bytes (cut before a UTF-8
// character that would not fit whole) and "... (<n> bytes in all)".
std::string text_excerpt(std::string_view text, std::size_t limit);

// Rounds to `decimals` decimals: scale by 10^decimals, round half to even,
// scale back. Every rounding of the engine goes through here.
double round_to(double value, int decimals);

}  // namespace Corvane
