#include "dnq_common/utils/experiment_saver.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "dnq_common/platform/atomic_file.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::utils::experiment_saver {

namespace {

constexpr std::string_view kTarget = "dnq_common::utils::experiment_saver";

// Through the workspace folder held open when the file lies in it: the save reaches the folder
// the experiment was opened from, even when its path is now too long for the system or names
// another folder.
std::expected<void, Error> write_state_file(const models::Experiment& snapshot,
                                            std::string_view text) {
    const std::filesystem::path& file = *snapshot.state_file;
    const auto& folder = snapshot.workspace_folder;
    if (folder && file.has_filename() &&
        utils::path_components_equal(file.parent_path(), folder->path())) {
        return platform::write_file_atomically_at(folder->fd(), file.filename(), text);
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
