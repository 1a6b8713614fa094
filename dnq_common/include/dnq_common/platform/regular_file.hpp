#pragma once
// Reading a whole file that the user may have swapped for something else: a named pipe, a
// device, or a link to one of them. The one reader of the program: experiment files, the store
// and image files all come through here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform {

/// The largest experiment or store file the program reads (1 GiB).
inline constexpr std::uint64_t kMaxReadFileBytes = 1ULL << 30;

/// Why a whole-file read failed.
struct FileReadError {
    utils::Error error;
    /// Set when the file holds more than the limit (the error is then InvalidData): how many
    /// bytes it was seen to hold at least.
    std::optional<std::uint64_t> too_large;
};

/// Reads the rest of the open file `fd` (not closed here). Anything that is not a regular file
/// is refused without reading (InvalidInput; a folder as EISDIR), and so is a file of more than
/// `max_bytes`, also when it grows while being read. The bytes are not zero-filled before the
/// read overwrites them, and running out of memory is an error (Other), not an exception.
std::expected<std::string, FileReadError> read_open_file(int fd, std::uint64_t max_bytes);

/// Reads the whole regular file at `path`, following links, as `read_open_file` does. The open
/// never waits (a named pipe without a writer does not block). A missing file is NotFound.
std::expected<std::string, utils::Error> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes);

}  // namespace dnq_common::platform
