#pragma once
// The background save task: a worker thread that receives experiment snapshots, writes only the
// newest of each burst to the experiment's file and answers each save with its UTC time or its
// error.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/utils/channel.hpp"
#include "dnq_common/utils/error.hpp"

namespace dnq_common::utils::experiment_saver {

/// What one save reports: the UTC time taken after the write, or the error.
using SaveResult = std::expected<std::chrono::system_clock::time_point, Error>;

/// The error of a save refused because the experiment file is a link to a file outside the
/// workspace that does not exist, or into a folder another instance holds as its workspace.
inline constexpr std::string_view kLinkRefused =
    "the experiment file is a link to a file outside the workspace that is missing or in a "
    "workspace open in another window; nothing is written there";

/// Writes `text` as the whole new content of `target`.
using FileWriter = std::function<std::expected<void, Error>(const std::filesystem::path& target,
                                                            std::string_view text)>;

/// Replaces `target` atomically (platform::write_file_atomically): a short hidden temporary
/// file beside the file `target` leads to, flushed to disk and renamed over it; a link stays a
/// link, and a read-only file is refused. A missing folder gives a NotFound error; no temporary
/// file is left behind on failure.
std::expected<void, Error> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view text);

struct SaveTask;

/// Starts the save task on a new thread and returns at once. `writer` writes each kept
/// snapshot's text; without one, the file is replaced atomically through the snapshot's
/// `workspace_folder` when it holds the file's folder (where the file is a link out of that
/// folder, only while the target's folder can be locked as well), else by its path. A failed save
/// is logged at error level with the file and the cause, then sent as its result.
SaveTask start_save_task(FileWriter writer = {});

/// Owns the worker thread. `join` (and the destructor) closes the snapshot channel, so the
/// worker writes the newest snapshot already queued and ends, then waits for it.
class SaveWorker {
  public:
    SaveWorker() = default;
    SaveWorker(SaveWorker&&) noexcept = default;
    /// Joins the worker held before, then takes over `other`'s.
    SaveWorker& operator=(SaveWorker&& other) noexcept;
    ~SaveWorker() { join(); }

    /// Closes the snapshot channel and waits for the worker to end; does nothing when there is
    /// no worker or it was joined before.
    void join();
    bool joinable() const { return thread_.joinable(); }

  private:
    friend SaveTask start_save_task(FileWriter writer);
    SaveWorker(std::thread thread, ChannelCloser<models::Experiment> closer)
        : thread_(std::move(thread)), closer_(std::move(closer)) {}

    std::thread thread_;
    ChannelCloser<models::Experiment> closer_;
};

/// The caller's ends of a running save task.
struct SaveTask {
    /// Snapshots to save; dropping every sender lets the worker finish and end.
    Sender<models::Experiment> save_tx;
    /// One result per save, in order; closed once the worker has ended.
    Receiver<SaveResult> save_result_rx;
    /// Join it (or let it go out of scope) after the last snapshot was sent.
    SaveWorker worker;
};

/// One save as the worker does it: the snapshot's compact JSON written to its `state_file` by
/// `writer`, or without one as `start_save_task` describes.
SaveResult save_experiment(const models::Experiment& snapshot, const FileWriter& writer = {});

}  // namespace dnq_common::utils::experiment_saver
