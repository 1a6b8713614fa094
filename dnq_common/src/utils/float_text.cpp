#include "dnq_common/utils/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace dnq_common::utils {
namespace {

// The shortest round-trip digits of a finite, non-zero magnitude and its decimal exponent k,
// such that the value is 0.d1d2...dn x 10^k.
struct ShortestDigits {
    char digits[20];
    int count = 0;
    int k = 0;
};

ShortestDigits shortest_digits(double magnitude) {
    // Scientific form without a precision is the shortest round trip: "d[.ddd]e[+-]xx".
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    ShortestDigits out;
    const char* p = buffer;
    const char* end = result.ptr;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') out.digits[out.count++] = *p;
    }
    // p is at 'e'; the exponent has its own sign and at least two digits.
    ++p;
    const bool negative = *p == '-';
    ++p;
    int exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
    // Scientific d.ddd x 10^e equals 0.dddd x 10^(e + 1).
    out.k = exponent + 1;
    // to_chars emits no trailing zeros in shortest form; strip defensively all the same, so the
    // digit count always means the shortest significant digits.
    while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
    return out;
}

void append_zeros(std::string& out, int count) {
    if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// Positional text of digits d at exponent k: no exponent ever; "whole_suffix" is appended when
// no digit falls after the point (".0" or nothing).
void append_positional(std::string& out, const ShortestDigits& d, const char* whole_suffix) {
    const char* digits = d.digits;
    if (d.k <= 0) {
        out += "0.";
        append_zeros(out, -d.k);
        out.append(digits, static_cast<std::size_t>(d.count));
    } else if (d.count <= d.k) {
        out.append(digits, static_cast<std::size_t>(d.count));
        append_zeros(out, d.k - d.count);
        out += whole_suffix;
    } else {
        out.append(digits, static_cast<std::size_t>(d.k));
        out.push_back('.');
        out.append(digits + d.k, static_cast<std::size_t>(d.count - d.k));
    }
}

}  // namespace

void append_json_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) {
        out += "0.0";
        return;
    }
    const ShortestDigits d = shortest_digits(magnitude);
    if (d.k >= -4 && d.k <= 16) {
        append_positional(out, d, ".0");
        return;
    }
    out.push_back(d.digits[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out.push_back('e');
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d.k - 1);
    out.append(buffer, result.ptr);
}

std::string json_float(double value) {
    std::string out;
    append_json_float(out, value);
    return out;
}

void append_csv_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    if (std::isinf(value)) {
        out += "inf";
        return;
    }
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) {
        out.push_back('0');
        return;
    }
    append_positional(out, shortest_digits(magnitude), "");
}

std::string csv_float(double value) {
    std::string out;
    append_csv_float(out, value);
    return out;
}

std::string debug_float(double value) {
    std::string out;
    if (std::isnan(value)) return "NaN";
    if (std::signbit(value)) out.push_back('-');
    if (std::isinf(value)) return out + "inf";
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) return out + "0.0";
    append_positional(out, shortest_digits(magnitude), ".0");
    return out;
}

}  // namespace dnq_common::utils
