#pragma once
// One program instance writes a workspace's experiment at a time: an advisory lock (flock) held
// on the workspace folder's own descriptor, released when the lock is dropped and by the system
// when the process ends in any way. No file stands for the lock, so none can be removed,
// replaced by a link, a folder or a pipe, or made anew by a second instance.
#include <expected>
#include <filesystem>
#include <memory>

#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform {

/// A folder held open by its descriptor. Files written through it reach the folder that was
/// opened, whatever later happens to its path, and however long that path is.
class OpenFolder {
  public:
    /// Opens the folder `path` (following links).
    static std::expected<std::shared_ptr<const OpenFolder>, utils::Error> open(
        const std::filesystem::path& path);

    OpenFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    int fd() const { return fd_; }
    /// The path it was opened by.
    const std::filesystem::path& path() const { return path_; }

  private:
    int fd_;
    std::filesystem::path path_;
};

class WorkspaceLock {
  public:
    /// Why no lock was taken.
    struct Failure {
        /// Another open of the folder (another instance) holds the lock.
        bool held_elsewhere = false;
        /// What went wrong, for the log.
        utils::Error error;
    };

    /// Takes the lock of the folder `workspace` without waiting.
    static std::expected<WorkspaceLock, Failure> try_acquire(
        const std::filesystem::path& workspace);
    /// The same for `workspace` relative to the open folder `dir_fd`.
    static std::expected<WorkspaceLock, Failure> try_acquire_at(
        int dir_fd, const std::filesystem::path& workspace);

    WorkspaceLock(WorkspaceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WorkspaceLock& operator=(WorkspaceLock&& other) noexcept;
    WorkspaceLock(const WorkspaceLock&) = delete;
    WorkspaceLock& operator=(const WorkspaceLock&) = delete;
    /// Releases the lock.
    ~WorkspaceLock();

    /// The locked folder opened once more, for writing through: a separate open, so that what
    /// holds it (a queued save) never holds the lock. `path` is the path it was locked by.
    std::expected<std::shared_ptr<const OpenFolder>, utils::Error> open_folder(
        const std::filesystem::path& path) const;
    /// The locked folder's descriptor, for writing into it while the lock is held.
    int fd() const { return fd_; }

  private:
    explicit WorkspaceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace dnq_common::platform
