#pragma once
// Paths as the records treat them: compared and hashed by components, written as UTF-8.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "dnq_common/utils/hasher.hpp"

namespace dnq_common::utils {

/// Equal when their components are: repeated separators, a trailing separator and "."
/// components after the first make no difference.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

/// The path feed: each non-empty piece between "/" (a "." after a separator skipped), then a
/// word c, starting at 0 and for each piece becoming rotr(c + piece length, 2).
void feed_path(HashSink& hasher, const std::filesystem::path& path);

/// True when the path's bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Where one UTF-8 sequence ends: `None` with the sequence's length, or the fault with the
/// number of bytes before it (a bad byte, or the end of the text inside the sequence).
enum class Utf8Fault : std::uint8_t { None, BadByte, Truncated };
struct Utf8Sequence {
    Utf8Fault fault = Utf8Fault::None;
    std::size_t length = 0;
};

/// Reads the UTF-8 sequence that starts `bytes` (not empty). Inline: string readers call it
/// for every non-ASCII byte.
inline Utf8Sequence read_utf8_sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {Utf8Fault::None, 1};
    std::size_t length = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and code points
    // above U+10FFFF.
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;
        if (lead == 0xF4) second_max = 0x8F;
    } else {
        return {Utf8Fault::BadByte, 0};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k == bytes.size()) return {Utf8Fault::Truncated, k};
        const auto c = static_cast<unsigned char>(bytes[k]);
        const unsigned char min = k == 1 ? second_min : 0x80;
        const unsigned char max = k == 1 ? second_max : 0xBF;
        if (c < min || c > max) return {Utf8Fault::BadByte, k};
    }
    return {Utf8Fault::None, length};
}

}  // namespace dnq_common::utils
