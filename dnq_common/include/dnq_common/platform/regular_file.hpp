#pragma once
// Reading a whole file that the user may have swapped for something else: a named pipe, a
// device, or a link to one of them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform {

/// The largest experiment or store file the program reads (1 GiB).
inline constexpr std::uint64_t kMaxReadFileBytes = 1ULL << 30;

/// Reads the whole regular file at `path`, following links. The open never waits (a named pipe
/// without a writer does not block), and anything that is not a regular file once opened is
/// refused (InvalidInput; a folder as EISDIR) without reading; so is a file of more than
/// `max_bytes` (InvalidData), also when it grows while being read. A missing file is NotFound.
std::expected<std::string, utils::Error> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes);

}  // namespace dnq_common::platform
