#pragma once
// Text of unsigned integers, as the experiment file and the tables write them.
#include <charconv>
#include <cstdint>
#include <string>

namespace dnq_common::utils {

/// Appends the decimal digits of `value`: no sign, no separators, locale-independent. Inline:
/// the writers call it for every number.
inline void append_unsigned(std::string& out, std::uint64_t value) {
    char buffer[20];  // 18446744073709551615
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

}  // namespace dnq_common::utils
