#pragma once
// Whole-file replacement that a crash or a concurrent reader sees as the old file or the new one.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform {

/// Writes `text` to a hidden temporary sibling of `target` (a name that is neither an
/// experiment file nor an image by extension), fsyncs it, renames it over `target` and fsyncs
/// the folder. `mode` sets the new file's permission bits; without it a replaced file keeps its
/// own and a new one gets 0666 less the umask. Nothing is left behind on failure.
std::expected<void, utils::Error> write_file_atomically(const std::filesystem::path& target,
                                                        std::string_view text,
                                                        std::optional<mode_t> mode = std::nullopt);

/// An operating-system error code in its display form: "No such file or directory (os error 2)",
/// with the kind NotFound or PermissionDenied where it applies.
utils::Error os_error(int code);

}  // namespace dnq_common::platform
