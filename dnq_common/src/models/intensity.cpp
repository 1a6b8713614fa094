/*
 * Produces debug text for intensity records and the mean of a factor list. Each double is printed
 * as its shortest round-trip decimal, rebuilt from the scientific form that std::to_chars gives.
 */
#include "dnq_common/models/intensity.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>

namespace dnq_common::models {
namespace {

// The shortest decimal that reads back to `value`, with at least one digit after the point:
// positional for moderate magnitudes, "d.ddde±x" beyond them; words for NaN and infinities.
std::string float_debug_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string text;
    std::size_t pos = 0;
    // The sign is copied on its own, and what follows is the mantissa digits with the point
    // dropped plus the decimal exponent.
    if (scientific[pos] == '-') {
        text.push_back('-');
        ++pos;
    }
    const std::size_t exponent_mark = scientific.find('e');
    std::string digits;
    for (std::size_t i = pos; i < exponent_mark; ++i) {
        if (scientific[i] != '.') digits.push_back(scientific[i]);
    }
    const int exponent = std::atoi(std::string(scientific.substr(exponent_mark + 1)).c_str());
    const auto count = static_cast<int>(digits.size());

    // Exponents 0 to 16 print positionally. 1234.5 comes as "1.2345e+03", giving digits 12345 and
    // exponent 3, hence "1234.5". 100.0 comes as "1e+02", so its digit is padded to "100.0".
    if (exponent >= 0 && exponent < 17) {
        if (count <= exponent + 1) {
            text += digits;
            text.append(static_cast<std::size_t>(exponent + 1 - count), '0');
            text += ".0";
        } else {
            text += digits.substr(0, static_cast<std::size_t>(exponent + 1));
            text.push_back('.');
            text += digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else if (exponent < 0 && exponent >= -5) {
        text += "0.";
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text += digits;
    } else {
        text.push_back(digits[0]);
        text.push_back('.');
        text += count > 1 ? digits.substr(1) : std::string("0");
        text.push_back('e');
        text += std::to_string(exponent);
    }
    return text;
}

std::string list_debug_text(std::span<const double> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += ", ";
        text += float_debug_text(values[i]);
    }
    text += "]";
    return text;
}

}  // namespace

// An empty list divides 0.0 by 0.0 and yields NaN.
double factor_mean(const std::vector<double>& factors) {
    double sum = 0.0;
    for (const double f : factors) sum += f;
    return sum / static_cast<double>(factors.size());
}

// Absent loading factors print as None, and present ones print as Some(value).
std::string debug_text(const Intensity& intensity) {
    std::string text = "Intensity { raw_summed: " + std::to_string(intensity.raw_summed);
    text += ", background: " + std::to_string(intensity.background);
    text += ", pixel_count: " + std::to_string(intensity.pixel_count);
    text += ", loading_factor: ";
    text += intensity.loading_factor ? "Some(" + float_debug_text(*intensity.loading_factor) + ")"
                                     : "None";
    text += ", internal_factors: " + list_debug_text(intensity.internal_factors);
    text += ", loading_adjusted_internal_factors: " +
            list_debug_text(intensity.loading_adjusted_internal_factors);
    text += " }";
    return text;
}

}  // namespace dnq_common::models
