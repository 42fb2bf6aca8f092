/*
 * Formats numbers as message text and rounds them. The double overload takes shortest scientific
 * digits from the standard library, splits them into sign, digits and exponent, and lays them out
 * anew; the array overload calls it for each element. The excerpt and rounding functions work on
 * their own.
 */
#include "Corvane/support/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Corvane {

std::string num_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits and exponent, then our own layout.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // to_chars writes no terminating zero, so the length comes from res.ptr.
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    std::string out = sign;
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ebuf;
    } else if (exponent < 0) {
        // 0.04 has digits "4" and exponent -2, so one zero goes between the point and the digit.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // 1500.0 has digits "15" and exponent 3, so int_len is 4 and two zeros are padded before
        // ".0".
        const auto int_len = static_cast<std::size_t>(exponent + 1);
        if (digits.size() <= int_len) {
            out += digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return out;
}

std::string num_text(long long value) { return std::to_string(value); }

std::string num_text(std::span<const double> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += num_text(values[i]);
    }
    return out + "]";
}

std::string text_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[cut] is the first byte dropped; it exists because the text is longer than the limit.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
    return cat(text.substr(0, cut), "... (", text.size(), " bytes in all)");
}

double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // nearbyint follows the current rounding mode, by default ties to even: 2.5 at 0 decimals
    // gives 2.
    return std::nearbyint(value * scale) / scale;
}

}  // namespace Corvane
