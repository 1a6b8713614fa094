#pragma once
// Whole-file replacement that a crash or a concurrent reader sees as the old file or the new one,
// and the clean-up of the temporary files an interrupted replacement leaves behind.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform {

/// Our temporary files are named ".densitra-" + 12 random letters and digits + ".tmp": short
/// (26 bytes) whatever the target's name, hidden, and neither an experiment file nor an image.
inline constexpr std::string_view kTemporaryPrefix = ".densitra-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";
inline constexpr std::size_t kTemporaryRandomLength = 12;

/// Writes `text` to a temporary file beside the file `target` names, fsyncs it, renames it over
/// that file and fsyncs the folder. A `target` that is a symbolic link stays a link: the file
/// at the end of its chain is replaced, in that file's own folder. A file without any write
/// permission bit, or one this user may not write, is refused (PermissionDenied) and left as it
/// is. `mode` sets the new file's permission bits; without it a replaced file keeps its own and
/// a new one gets 0666 less the umask. Nothing is left behind on failure.
std::expected<void, utils::Error> write_file_atomically(const std::filesystem::path& target,
                                                        std::string_view text,
                                                        std::optional<mode_t> mode = std::nullopt);

/// `write_file_atomically` with a relative `target` taken in the open folder `dir_fd`
/// (AT_FDCWD: the working folder). The system is only ever handed names within a folder held
/// open, so the write works however long the folder's own path is, and reaches the folder that
/// was opened even after its path was renamed or replaced.
std::expected<void, utils::Error> write_file_atomically_at(
    int dir_fd, const std::filesystem::path& target, std::string_view text,
    std::optional<mode_t> mode = std::nullopt);

/// The path at the end of `path`'s chain of symbolic links (the last component only; the
/// folders on the way are resolved by the system as usual). `path` itself when it is no link
/// or does not exist; a dangling link gives the missing path it points to. ELOOP after 40 links.
std::expected<std::filesystem::path, utils::Error> resolve_links(const std::filesystem::path& path);
/// The same for `path` relative to the open folder `dir_fd`; a relative result is relative to
/// that folder too.
std::expected<std::filesystem::path, utils::Error> resolve_links_at(
    int dir_fd, const std::filesystem::path& path);

/// Why `path` (followed through links) must not be replaced: it exists and has no write
/// permission bit at all (which the superuser could otherwise override), or this user may not
/// write it. Nothing when it may be replaced or does not exist.
std::optional<utils::Error> refuses_writes(const std::filesystem::path& path);
/// `refuses_writes` for a relative `path` taken in the open folder `dir_fd`.
std::optional<utils::Error> refuses_writes_at(int dir_fd, const std::filesystem::path& path);

/// True for a name that `write_file_atomically` makes.
bool is_temporary_name(std::string_view name);

/// Removes from `folder` (not its sub-folders) the regular files named as our temporaries whose
/// last change is older than `older_than`, never following links; returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::system_clock::time_point older_than);

}  // namespace dnq_common::platform
