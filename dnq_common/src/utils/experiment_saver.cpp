#include "dnq_common/utils/experiment_saver.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "dnq_common/platform/atomic_file.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/workspace_lock.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::utils::experiment_saver {

namespace {

constexpr std::string_view kTarget = "dnq_common::utils::experiment_saver";

// The experiment file `name` of the open workspace folder `folder_fd`. Where it is a link into
// another folder, that folder may be another window's workspace, whose experiment the save
// would overwrite: the save takes that folder's lock as well, for as long as it writes, and is
// refused while another instance holds it. A link to a file that does not exist outside the
// workspace is refused too, so that no save makes a file there.
std::expected<void, Error> write_in_workspace(int folder_fd, const std::filesystem::path& name,
                                              std::string_view text) {
    auto target = platform::resolve_links_at(folder_fd, name);
    if (!target) return std::unexpected(target.error());
    const std::filesystem::path target_folder = target->parent_path();
    struct stat workspace {};
    struct stat elsewhere {};
    if (target_folder.empty() || ::fstat(folder_fd, &workspace) != 0 ||
        ::fstatat(folder_fd, target_folder.c_str(), &elsewhere, 0) != 0 ||
        (workspace.st_dev == elsewhere.st_dev && workspace.st_ino == elsewhere.st_ino)) {
        return platform::write_file_atomically_at(folder_fd, name, text);
    }
    const std::filesystem::path target_name = target->filename();
    auto lock = platform::WorkspaceLock::try_acquire_at(folder_fd, target_folder);
    if (!lock) {
        if (lock.error().held_elsewhere) {
            return std::unexpected(Error{ErrorKind::PermissionDenied, std::string(kLinkRefused)});
        }
        return std::unexpected(lock.error().error);
    }
    struct stat existing {};
    if (::fstatat(lock->fd(), target_name.c_str(), &existing, 0) != 0) {
        if (errno == ENOENT) {
            return std::unexpected(Error{ErrorKind::PermissionDenied, std::string(kLinkRefused)});
        }
        return std::unexpected(os_error(errno));
    }
    return platform::write_file_atomically_at(lock->fd(), target_name, text);
}

// Through the workspace folder held open when the file lies in it: the save reaches the folder
// the experiment was opened from, even when its path is now too long for the system or names
// another folder.
std::expected<void, Error> write_state_file(const models::Experiment& snapshot,
                                            std::string_view text) {
    const std::filesystem::path& file = *snapshot.state_file;
    const auto& folder = snapshot.workspace_folder;
    if (folder && file.has_filename() &&
        utils::path_components_equal(file.parent_path(), folder->path())) {
        return write_in_workspace(folder->fd(), file.filename(), text);
    }
    return platform::write_file_atomically(file, text);
}

}  // namespace

std::expected<void, Error> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view text) {
    return platform::write_file_atomically(target, text);
}

SaveResult save_experiment(const models::Experiment& snapshot, const FileWriter& writer) {
    if (!snapshot.state_file) {
        return std::unexpected(
            Error{ErrorKind::NotFound,
                  "Unable to save experiment state. Target location has not been provided."});
    }
    try {
        auto text = snapshot.serialize();
        if (!text) return std::unexpected(Error{ErrorKind::InvalidData, text.error().message});
        auto written =
            writer ? writer(*snapshot.state_file, *text) : write_state_file(snapshot, *text);
        if (!written) {
            return std::unexpected(written.error());
        }
    } catch (...) {
        // The write did not complete (allocation failure or a writer that threw).
        return std::unexpected(Error{ErrorKind::Other, "background task failed"});
    }
    return std::chrono::system_clock::now();
}

SaveTask start_save_task(FileWriter writer) {
    auto [snapshot_tx, snapshot_rx] = unbounded_channel<models::Experiment>();
    auto [result_tx, result_rx] = unbounded_channel<SaveResult>();
    ChannelCloser<models::Experiment> closer = snapshot_tx.closer();

    std::thread thread([snapshots = std::move(snapshot_rx), results = std::move(result_tx),
                        writer = std::move(writer)]() mutable {
        while (auto received = snapshots.recv()) {
            models::Experiment newest = std::move(*received);
            // Snapshots that queued up during the last save: only the newest is written.
            while (auto later = snapshots.try_recv()) newest = std::move(*later);

            SaveResult result = save_experiment(newest, writer);
            if (!result) {
                platform::logging::logger(kTarget).error(
                    "Failed to save experiment to {}: {}",
                    newest.state_file ? newest.state_file->string() : std::string("(no file)"),
                    utils::display(result.error()));
            }
            if (!results.send(std::move(result))) {
                platform::logging::logger(kTarget).error(
                    "Failed to send save result, receiver dropped");
            }
        }
    });

    return SaveTask{std::move(snapshot_tx), std::move(result_rx),
                    SaveWorker(std::move(thread), std::move(closer))};
}

SaveWorker& SaveWorker::operator=(SaveWorker&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
        closer_ = std::move(other.closer_);
    }
    return *this;
}

void SaveWorker::join() {
    if (!thread_.joinable()) return;
    closer_.close();
    thread_.join();
}

}  // namespace dnq_common::utils::experiment_saver
