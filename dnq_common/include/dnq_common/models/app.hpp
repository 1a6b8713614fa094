#pragma once
// The application state and its frame hooks: the open experiment with its undo history and
// automatic saving, the usage statistics, the experiment to reopen at the next start, and the
// channels to the background save task. Everything here runs on the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnq_common/models/app_stats.hpp"
#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/experiment_metadata.hpp"
#include "dnq_common/models/fingerprint.hpp"
#include "dnq_common/models/undo_equality.hpp"
#include "dnq_common/models/undo_history.hpp"
#include "dnq_common/platform/gui/shell.hpp"
#include "dnq_common/platform/page_memory.hpp"
#include "dnq_common/platform/workspace_lock.hpp"
#include "dnq_common/utils/channel.hpp"
#include "dnq_common/utils/error.hpp"
#include "dnq_common/utils/experiment_saver.hpp"

namespace dnq_common::models {

/// State of the last opening of an experiment.
enum class ExperimentLoadState : std::uint8_t { None = 0, Opening = 1, Done = 2, Failed = 3 };

/// While the open experiment keeps changing (a ROI dragged), it is sent for saving at most this
/// often...
inline constexpr double kMinSaveInterval = 1.0;
/// ... and at once when it has stayed unchanged this long (the drag was let go).
inline constexpr double kSaveSettleTime = 0.5;

/// When the open experiment changed and when it was sent for saving, in the toolkit's input time.
struct SaveSchedule {
    /// The experiment as last sent (or, while saving is refused, as last seen to change).
    ExperimentPrint sent;
    /// The experiment at the end of the last frame.
    ExperimentPrint seen;
    double last_send_time = -std::numeric_limits<double>::infinity();
    double last_change_time = 0.0;
    double last_frame_time = 0.0;
    /// A change not sent yet has been shown as unsaved.
    bool change_waiting = false;
};

/// Seconds of frame time without a detection after which its kept working memory goes back.
inline constexpr double kKeepDetectionMemoryFor = 30.0;

/// While saves fail, the open experiment is sent again this often even when nothing changed.
inline constexpr std::chrono::seconds kSaveRetryInterval{5};

/// The application state.
struct AppState {
    using TimePoint = std::chrono::system_clock::time_point;
    using SaveResult = utils::experiment_saver::SaveResult;

    UndoHistory undoer;
    /// The experiment to reopen at the next start; the stored part of this record.
    std::optional<ExperimentMetadata> current_experiment_metadata;
    AppStats stats;
    /// The open experiment; its own file holds it.
    std::optional<Experiment> current_experiment;
    std::optional<utils::Sender<Experiment>> save_tx;
    std::optional<utils::Receiver<SaveResult>> save_result_rx;
    /// Fingerprint of the experiment last sent to the save task (`ExperimentPrint::combined`).
    std::uint64_t last_saved_hash = 0;
    TimePoint frame_start;
    TimePoint last_save_request;
    TimePoint last_saved;
    ExperimentLoadState load_state = ExperimentLoadState::None;

    // Saving that survives failures and other instances.
    /// Held while an experiment is open, so that no other instance writes its file.
    std::optional<platform::WorkspaceLock> experiment_lock;
    /// The open experiment is not written: another instance holds its workspace, or its file
    /// is read-only. The user was told when it was opened.
    bool saving_refused = false;
    /// The newest save result was a failure; the next success ends this failure episode.
    bool save_failing = false;
    /// While saves fail: when the open experiment is sent again without a change.
    TimePoint next_save_retry;
    /// A close of the window was refused once because the experiment could not be saved.
    bool exit_refused = false;
    /// When this state was made: our temporary files older than this are leftovers.
    TimePoint instance_start;
    /// What was sent for saving and when the experiment last changed.
    SaveSchedule save_schedule;
    /// Gives back the working memory detections keep once none ran for a while.
    platform::KeptPagesTimeout detection_memory{kKeepDetectionMemoryFor};

    // Run-time seams, so tests can stand in for the clock, the model and the process.
    /// The current UTC time.
    std::function<TimePoint()> clock = [] { return std::chrono::system_clock::now(); };
    /// Loads the band-detection model; its result is not looked at.
    std::function<void()> load_model;
    /// Ends the program after a failure it cannot go on from; the message is already logged.
    std::function<void(std::string_view message)> stop_program;
    /// Starts the save task.
    std::function<utils::experiment_saver::SaveTask()> start_save_task;

    /// The save task's worker; declared last so it is joined first when the state goes, and the
    /// newest queued snapshot is written before the program ends.
    utils::experiment_saver::SaveWorker save_worker;

    /// `AppState::default`: times taken in the order frame start, last save request, last saved.
    AppState();
    AppState(AppState&&) = default;
    AppState& operator=(AppState&&) = default;

    /// Start-up work when a store exists: statistics roll-over, save task, model, reopening.
    void on_load();
    /// Notes the frame start and takes the save results waiting, without waiting.
    void on_update_start();
    /// Frame time; then (unless an opening is in progress) the state into `store` under "app",
    /// the undo history fed at `input_time` and the experiment sent when it changed: at most
    /// once per `kMinSaveInterval` while it keeps changing, and once it has stayed unchanged for
    /// `kSaveSettleTime`.
    void on_update_end(double input_time, platform::Store* store);
    /// Sends a copy of the open experiment to the save task when it changed since the last one
    /// sent, at once.
    void save_experiment();
    /// Sends the open experiment once more, then waits until the save task has written the
    /// newest snapshot and takes its results; a new task is started when `restart`. True when
    /// the last save succeeded (or there was nothing to write).
    bool flush_saves(bool restart);
    /// The window is asked to close. A pending or failed save is tried once more; if it still
    /// fails, the first request is refused with an alert so the user sees it before the window
    /// goes, and a later one logs the failure with the file's path and lets the window close.
    bool on_close_requested();
    /// File > Open: asks for a workspace folder and opens or creates its experiment. An open
    /// experiment is closed first, as File > Close does; when that is refused nothing is asked.
    void load_or_create(platform::FileDialogs& dialogs);
    /// File > Close. While saves fail it is refused once, as closing the window is; the
    /// error says so.
    std::expected<void, utils::Error> close_experiment();
    void undo();
    void redo();

    /// The stored record as text (store key "app"); fails when a path is not valid UTF-8.
    std::expected<std::string, utils::Error> serialize() const;
    /// Reads the stored record; puts the restored settings in force. Logs and fails with
    /// "Failed to deserialize AppState" when the text does not read.
    static std::expected<AppState, utils::Error> deserialize(std::string_view text);

  private:
    using LockOutcome = std::expected<platform::WorkspaceLock, platform::WorkspaceLock::Failure>;
    /// Makes an opened experiment the open one with its workspace's lock, taken before it was
    /// read: refuses saving when another instance holds it or the file is read-only, tells the
    /// user when no lock could be had, holds the folder open for saving, removes stale
    /// temporaries.
    void adopt_opened(Experiment experiment, LockOutcome lock);
    /// The close gate of the window, File > Close and File > Open: tries a pending or failed
    /// save once more; refuses the first time it still fails (with an alert), and lets a later
    /// one through, logging `action` with the file's path.
    bool may_close(std::string_view action);
    /// Closes the open experiment through the close gate, releasing its workspace; false when
    /// refused.
    bool leave_experiment(std::string_view action);
    /// Sends a copy of the open experiment, whatever it holds, and notes it as sent.
    void send_snapshot(ExperimentPrint print);
    /// `save_experiment` with the print taken already.
    void save_if_changed(ExperimentPrint print);
    /// One save result; a failure starting an episode raises the alert when `tell`.
    void take_save_result(SaveResult result, bool tell);
    /// Takes every save result waiting, without waiting.
    void take_save_results(bool tell);
};

/// The store key of the application state.
inline constexpr std::string_view kAppStateKey = "app";

}  // namespace dnq_common::models
