#pragma once
// One program instance writes a workspace's experiment at a time: an advisory lock (flock) on a
// small file in the workspace folder, released when the lock is dropped and by the system when
// the process ends in any way.
#include <expected>
#include <filesystem>
#include <string_view>

#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform {

/// The lock file's name in the workspace folder; neither an experiment file nor an image.
inline constexpr std::string_view kWorkspaceLockFileName = ".densitra.lock";

class WorkspaceLock {
  public:
    /// Why no lock was taken.
    struct Failure {
        /// Another open file (another instance) holds the lock.
        bool held_elsewhere = false;
        /// What went wrong, for the log.
        utils::Error error;
    };

    /// Takes the lock of `workspace` without waiting. The lock file is made when missing and
    /// never followed when it is a link.
    static std::expected<WorkspaceLock, Failure> try_acquire(
        const std::filesystem::path& workspace);

    WorkspaceLock(WorkspaceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WorkspaceLock& operator=(WorkspaceLock&& other) noexcept;
    WorkspaceLock(const WorkspaceLock&) = delete;
    WorkspaceLock& operator=(const WorkspaceLock&) = delete;
    /// Releases the lock; the file stays (removing it would race with an instance taking it).
    ~WorkspaceLock();

  private:
    explicit WorkspaceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace dnq_common::platform
