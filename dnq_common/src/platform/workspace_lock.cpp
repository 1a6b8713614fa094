#include "dnq_common/platform/workspace_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dnq_common/platform/atomic_file.hpp"

namespace dnq_common::platform {

std::expected<WorkspaceLock, WorkspaceLock::Failure> WorkspaceLock::try_acquire(
    const std::filesystem::path& workspace) {
    const std::filesystem::path path = workspace / kWorkspaceLockFileName;
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    // A lock file another user made, or a folder we may read but not write: a lock taken on a
    // file opened for reading excludes just the same.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) return std::unexpected(Failure{false, os_error(errno)});
    WorkspaceLock lock(fd);

    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(Failure{false, os_error(errno)});
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Failure{false, utils::Error{utils::ErrorKind::InvalidInput,
                                                           "the lock file is not a regular file"}});
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return std::unexpected(
                Failure{true, utils::Error{utils::ErrorKind::Other,
                                           "the workspace is held by another instance"}});
        }
        return std::unexpected(Failure{false, os_error(errno)});
    }
    return lock;
}

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

WorkspaceLock::~WorkspaceLock() {
    // Closing the only descriptor of the open file releases its lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace dnq_common::platform
