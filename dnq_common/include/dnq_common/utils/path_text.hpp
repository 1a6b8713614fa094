#pragma once
// Paths as the records treat them: compared and hashed by components, written as UTF-8.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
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

/// Reads the UTF-8 sequence that starts `bytes` (not empty).
Utf8Sequence read_utf8_sequence(std::string_view bytes);

/// The debug form of a text from outside (a file or chunk name, a path) for a log line: in
/// double quotes, with `"`, `\`, line breaks and tabs escaped, other control characters as
/// `\0` or `\u{1f}`, and each byte that is not part of a well-formed UTF-8 sequence as `\xNN`.
/// The formatting library's own debug form is not used: some of its versions misread the bytes
/// after a broken sequence, or assert on a text that ends inside one.
std::string debug_text(std::string_view text);

}  // namespace dnq_common::utils
