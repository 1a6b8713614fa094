#include "dnq_common/platform/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace dnq_common::platform {

using utils::Error;
using utils::ErrorKind;

Error os_error(int code) {
    ErrorKind kind = ErrorKind::Other;
    if (code == ENOENT) kind = ErrorKind::NotFound;
    if (code == EACCES || code == EPERM) kind = ErrorKind::PermissionDenied;
    return Error{kind, fmt::format("{} (os error {})", std::strerror(code), code)};
}

namespace {

// A hidden sibling of `target` that is neither an experiment file nor an image by extension.
std::filesystem::path temporary_sibling(const std::filesystem::path& target,
                                        std::random_device& random) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = ".";
    name += target.filename().native();
    name += ".tmp-";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    return target.parent_path() / name;
}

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
    TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    /// Closes the descriptor; the errno of a failed close, or 0.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }
    /// The file was renamed into place: nothing to remove any more.
    void keep() { path_.clear(); }

  private:
    int fd_;
    std::filesystem::path path_;
};

}  // namespace

std::expected<void, utils::Error> write_file_atomically(const std::filesystem::path& target,
                                                        std::string_view text,
                                                        std::optional<mode_t> mode) {
    std::random_device random;
    std::filesystem::path temp_path;
    int fd = -1;
    // A name taken by a leftover of an interrupted save is skipped; a few tries are plenty.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp_path = temporary_sibling(target, random);
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));
    TemporaryFile temp(fd, temp_path);

    if (mode) {
        if (::fchmod(temp.fd(), *mode) != 0) return std::unexpected(os_error(errno));
    } else {
        // A replaced file keeps its permissions, as an in-place write would leave them.
        struct stat existing {};
        if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
            ::fchmod(temp.fd(), existing.st_mode & 07777);
        }
    }

    if (!write_all(temp.fd(), text)) return std::unexpected(os_error(errno));
    if (::fsync(temp.fd()) != 0) return std::unexpected(os_error(errno));
    if (const int error = temp.close(); error != 0) return std::unexpected(os_error(error));
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        return std::unexpected(os_error(errno));
    }
    temp.keep();

    // Makes the rename itself durable; some file systems refuse this, which changes nothing
    // about the file now in place.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace dnq_common::platform
