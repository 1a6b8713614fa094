#include "dnq_common/platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::platform {

using utils::Error;
using utils::ErrorKind;

using utils::os_error;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "dnq_common::platform::atomic_file";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Linux follows at most 40 links in one lookup; a longer chain is as good as a loop.
constexpr int kMaxLinkHops = 40;

bool is_alphanumeric(std::string_view text) {
    for (char c : text) {
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// A temporary file's name, by our own short pattern whatever the target's name.
std::string temporary_name(std::random_device& random) {
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name(kTemporaryPrefix);
    for (std::size_t i = 0; i < kTemporaryRandomLength; ++i) name += kAlphabet[pick(random)];
    name += kTemporarySuffix;
    return name;
}

// Closes a descriptor it owns when it goes.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

// Writes all of `text`, going on after short writes and interruptions.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Closes a descriptor and unlinks the file until released (the temporary file on failure).
class TemporaryFile {
  public:
    TemporaryFile(int fd, int folder_fd, std::string name)
        : fd_(fd), folder_fd_(folder_fd), name_(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
    }

    int fd() const { return fd_; }
    /// Closes the descriptor; the errno of a failed close, or 0.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }
    /// The file was renamed into place: nothing to remove any more.
    void keep() { name_.clear(); }

  private:
    int fd_;
    int folder_fd_;
    std::string name_;
};

}  // namespace

std::expected<fs::path, Error> resolve_links_at(int dir_fd, const fs::path& path) {
    fs::path current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat info {};
        if (::fstatat(dir_fd, current.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return current;
            return std::unexpected(os_error(errno));
        }
        if (!S_ISLNK(info.st_mode)) return current;
        std::string buffer(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(dir_fd, current.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::unexpected(os_error(errno));
        buffer.resize(static_cast<std::size_t>(length));
        fs::path next(std::move(buffer));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return std::unexpected(os_error(ELOOP));
}

std::expected<fs::path, Error> resolve_links(const fs::path& path) {
    return resolve_links_at(AT_FDCWD, path);
}

std::optional<Error> refuses_writes_at(int dir_fd, const fs::path& path) {
    struct stat info {};
    if (::fstatat(dir_fd, path.c_str(), &info, 0) != 0) return std::nullopt;
    // The superuser passes every access check, so a file made read-only on purpose is known by
    // its mode alone.
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::faccessat(dir_fd, path.c_str(), W_OK, 0) != 0) {
        return Error{ErrorKind::PermissionDenied, fmt::format("{} is read-only", path.string())};
    }
    return std::nullopt;
}

std::optional<Error> refuses_writes(const fs::path& path) {
    return refuses_writes_at(AT_FDCWD, path);
}

bool is_temporary_name(std::string_view name) {
    return name.size() ==
               kTemporaryPrefix.size() + kTemporaryRandomLength + kTemporarySuffix.size() &&
           name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix) &&
           is_alphanumeric(name.substr(kTemporaryPrefix.size(), kTemporaryRandomLength));
}

std::size_t remove_stale_temporaries(const fs::path& folder,
                                     std::chrono::system_clock::time_point older_than) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
        ::close(dir_fd);
        return 0;
    }
    const auto limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(older_than.time_since_epoch()).count();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!is_temporary_name(name)) continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        const long long changed =
            static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
        if (changed >= limit) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    if (removed > 0) {
        logging::logger(kTarget).info("Removed {} stale temporary files from {}", removed,
                                      folder.string());
    }
    return removed;
}

std::expected<void, Error> write_file_atomically_at(int dir_fd, const fs::path& target,
                                                    std::string_view text,
                                                    std::optional<mode_t> mode) {
    // A link (dotfiles, a synced folder) stays where it is; the file it leads to is replaced.
    auto resolved = resolve_links_at(dir_fd, target);
    if (!resolved) return std::unexpected(resolved.error());
    // An absolute link target leaves the folder `dir_fd` behind.
    const int base_fd = resolved->is_absolute() ? AT_FDCWD : dir_fd;
    const fs::path& destination = *resolved;
    if (auto refused = refuses_writes_at(base_fd, destination)) return std::unexpected(*refused);

    // Everything below names the file within its own folder, so no path longer than one name
    // (plus the folder's, when it is not `dir_fd` itself) is ever handed to the system.
    const fs::path name = destination.filename();
    const fs::path folder_path = destination.parent_path();
    int folder_fd = base_fd;
    Descriptor folder;
    if (!folder_path.empty()) {
        folder =
            Descriptor(::openat(base_fd, folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return std::unexpected(os_error(errno));
        folder_fd = folder.get();
    }

    std::random_device random;
    std::string temp_name;
    int fd = -1;
    // A name taken by a leftover of an interrupted save is skipped; a few tries are plenty.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp_name = temporary_name(random);
        fd = ::openat(folder_fd, temp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));
    TemporaryFile temp(fd, folder_fd, temp_name);

    if (mode) {
        if (::fchmod(temp.fd(), *mode) != 0) return std::unexpected(os_error(errno));
    } else {
        // A replaced file keeps its permissions, as an in-place write would leave them.
        struct stat existing {};
        if (::fstatat(folder_fd, name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode)) {
            ::fchmod(temp.fd(), existing.st_mode & 07777);
        }
    }

    if (!write_all(temp.fd(), text)) return std::unexpected(os_error(errno));
    if (::fsync(temp.fd()) != 0) return std::unexpected(os_error(errno));
    if (const int error = temp.close(); error != 0) return std::unexpected(os_error(error));
    if (::renameat(folder_fd, temp_name.c_str(), folder_fd, name.c_str()) != 0) {
        return std::unexpected(os_error(errno));
    }
    temp.keep();

    // Makes the rename itself durable; some file systems refuse this, which changes nothing
    // about the file now in place.
    if (folder_fd == AT_FDCWD) {
        const Descriptor here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (here.get() >= 0) ::fsync(here.get());
    } else {
        ::fsync(folder_fd);
    }
    return {};
}

std::expected<void, Error> write_file_atomically(const fs::path& target, std::string_view text,
                                                 std::optional<mode_t> mode) {
    return write_file_atomically_at(AT_FDCWD, target, text, mode);
}

}  // namespace dnq_common::platform
