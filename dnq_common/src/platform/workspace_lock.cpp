/*
 * Holds a workspace folder open read-only and takes an exclusive, non-blocking flock on it, so
 * that one instance at a time owns the workspace. The returned lock owns the descriptor and keeps
 * the lock until it closes it, and a failure reports whether another instance holds the lock.
 * OpenFolder wraps a further folder descriptor that can be shared read-only.
 */
#include "dnq_common/platform/workspace_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace dnq_common::platform {

using utils::os_error;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

std::expected<std::shared_ptr<const OpenFolder>, utils::Error> OpenFolder::open(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) return std::unexpected(os_error(errno));
    return std::make_shared<const OpenFolder>(fd, path);
}

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<WorkspaceLock, WorkspaceLock::Failure> WorkspaceLock::try_acquire(
    const std::filesystem::path& workspace) {
    // AT_FDCWD resolves a relative workspace path against the current working directory.
    return try_acquire_at(AT_FDCWD, workspace);
}

std::expected<WorkspaceLock, WorkspaceLock::Failure> WorkspaceLock::try_acquire_at(
    int dir_fd, const std::filesystem::path& workspace) {
    const int fd = ::openat(dir_fd, workspace.c_str(), kFolderFlags);
    if (fd < 0) return std::unexpected(Failure{false, os_error(errno)});
    // The descriptor is wrapped before locking, so each early return below closes it through the
    // destructor.
    WorkspaceLock lock(fd);
    // A lock on a folder opened for reading excludes as well as any: no write access to the
    // folder is needed to hold it.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // With LOCK_NB a held lock fails at once with EWOULDBLOCK instead of waiting; only this
        // case sets held_elsewhere.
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
        // Closing the old descriptor first drops the lock this object held before it takes over
        // the other's.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

WorkspaceLock::~WorkspaceLock() {
    // Closing the only descriptor of the open folder releases its lock.
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<const OpenFolder>, utils::Error> WorkspaceLock::open_folder(
    const std::filesystem::path& path) const {
    // Reopening "." through the held descriptor reaches the locked folder even if it has been
    // renamed since; path is only stored with it.
    const int fd = ::openat(fd_, ".", kFolderFlags);
    if (fd < 0) return std::unexpected(os_error(errno));
    return std::make_shared<const OpenFolder>(fd, path);
}

}  // namespace dnq_common::platform
