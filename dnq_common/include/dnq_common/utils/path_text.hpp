#pragma once
// Paths as the records treat them: compared and hashed by components, written as UTF-8.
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

}  // namespace dnq_common::utils
