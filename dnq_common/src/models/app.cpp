#include "dnq_common/models/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/atomic_file.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

namespace {

constexpr std::string_view kTarget = "dnq_common::models::app";
constexpr std::string_view kSendFailed = "Failed to send experiment for saving, receiver dropped";

spdlog::logger& log() {
    return platform::logging::logger(kTarget);
}

// The image a tab shows, if it shows one.
ImageData* shown_image(Experiment& experiment) {
    const TabState& tab = experiment.current_tab;
    if (tab.category != TabCategory::Data || tab.ind >= experiment.data.images.size()) {
        return nullptr;
    }
    return &experiment.data.images[tab.ind];
}

// After an undo or redo the restored state holds no pixels. When it shows the image that is on
// screen now, that image keeps its pixels (and its grey copy follows a restored Invert), so
// undoing an edit on the image on screen reads nothing from disk; any other image is loaded
// from its file when it is shown.
void keep_shown_pixels(Experiment& restored, Experiment& previous) {
    ImageData* target = shown_image(restored);
    ImageData* source = shown_image(previous);
    if (target == nullptr || source == nullptr) return;
    if (restored.current_tab.ind != previous.current_tab.ind ||
        !utils::path_components_equal(target->rel_path, source->rel_path)) {
        return;
    }
    if (source->load_state != ImageLoadState::Loaded &&
        source->load_state != ImageLoadState::Failed) {
        return;
    }
    target->load_state = source->load_state;
    target->processor = std::move(source->processor);
    if (target->processor && target->settings.invert != source->settings.invert) {
        target->processor->update_invert_state(target->settings.invert);
    }
}

void default_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace

AppState::AppState()
    : load_model([] { (void)image_processing::try_load(); }),
      stop_program(default_stop),
      start_save_task([] { return utils::experiment_saver::start_save_task(); }) {
    frame_start = clock();
    last_save_request = clock();
    last_saved = clock();
    next_save_retry = last_saved;
    instance_start = std::chrono::system_clock::now();
}

void AppState::adopt_opened(Experiment experiment, LockOutcome lock) {
    experiment_lock.reset();
    saving_refused = false;
    save_failing = false;
    exit_refused = false;
    if (experiment.metadata.workspace) {
        const std::filesystem::path& workspace = *experiment.metadata.workspace;
        std::expected<std::shared_ptr<const platform::OpenFolder>, utils::Error> folder;
        if (lock) {
            experiment_lock = std::move(*lock);
            // Only the holder of the lock may clear leftovers: no other instance saves here.
            platform::remove_stale_temporaries(workspace, instance_start);
            folder = experiment_lock->open_folder(workspace);
        } else if (lock.error().held_elsewhere) {
            log().warn("Workspace {} is open in another instance; this one does not save it",
                       workspace.string());
            add_alert_from_code(AlertCode::WorkspaceOpenElsewhere);
            saving_refused = true;
        } else {
            // Saving goes on, but nothing keeps a second window from saving over this one: the
            // user must know, in every window that opens the workspace so.
            log().warn("Failed to lock workspace {}: {}", workspace.string(),
                       utils::display(lock.error().error));
            add_alert_from_code(AlertCode::WorkspaceNotLocked);
            folder = platform::OpenFolder::open(workspace);
        }
        if (!saving_refused) {
            if (folder) {
                experiment.workspace_folder = std::move(*folder);
            } else {
                log().warn("Failed to hold workspace {} open: {}", workspace.string(),
                           utils::display(folder.error()));
            }
        }
    }
    if (!saving_refused && experiment.state_file) {
        const auto& folder = experiment.workspace_folder;
        const auto refused =
            folder ? platform::refuses_writes_at(folder->fd(), experiment.state_file->filename())
                   : platform::refuses_writes(*experiment.state_file);
        if (refused) {
            log().warn("Experiment file {} is read-only; changes are not saved",
                       experiment.state_file->string());
            add_alert_from_code(AlertCode::ExperimentFileReadOnly);
            saving_refused = true;
        }
    }
    current_experiment = std::move(experiment);
}

void AppState::on_load() {
    stats.on_load(clock());

    auto task = start_save_task();
    save_tx = std::move(task.save_tx);
    save_result_rx = std::move(task.save_result_rx);
    save_worker = std::move(task.worker);

    if (load_model) load_model();

    load_state = ExperimentLoadState::Opening;
    if (!current_experiment_metadata || !current_experiment_metadata->workspace) {
        current_experiment.reset();
        current_experiment_metadata.reset();
        load_state = ExperimentLoadState::Done;
        return;
    }
    const std::filesystem::path workspace = *current_experiment_metadata->workspace;
    // Locked before the file is read: an instance that saves and lets go meanwhile has written
    // its last state by the time this one reads it.
    auto lock = platform::WorkspaceLock::try_acquire(workspace);
    auto opened = Experiment::load_or_create(workspace, stats);
    if (!opened) {
        // The opening has logged and raised its alert already.
        load_state = ExperimentLoadState::Failed;
        current_experiment_metadata.reset();
        current_experiment.reset();
        return;
    }
    load_state = ExperimentLoadState::Done;
    add_toast_from_code(ToastCode::ExperimentLoaded);
    log().info("Experiment loaded successfully");
    adopt_opened(std::move(*opened), std::move(lock));
}

void AppState::take_save_result(SaveResult result, bool tell) {
    if (result) {
        last_saved = *result;
        if (save_failing) {
            log().info("Experiment saved again after failed saves");
            // The user was told saving failed; the failure alert does not go by itself.
            if (tell) add_toast_from_code(ToastCode::ExperimentSaved);
        }
        save_failing = false;
        exit_refused = false;
        return;
    }
    // The task has logged the cause with the file's path; the user hears of it once an episode.
    if (!save_failing && tell) add_alert_from_code(AlertCode::ExperimentSaveFailed);
    save_failing = true;
    next_save_retry = clock() + kSaveRetryInterval;
}

void AppState::take_save_results(bool tell) {
    if (!save_result_rx) return;
    while (true) {
        auto result = save_result_rx->try_recv();
        if (!result) break;  // nothing waiting, or the channel is closed
        take_save_result(std::move(*result), tell);
    }
}

void AppState::on_update_start() {
    frame_start = clock();
    take_save_results(true);
}

void AppState::on_update_end(double input_time, platform::Store* store) {
    stats.add_frame_time(clock() - frame_start);
    // Detections keep their working memory for the next one; a user who stopped drawing ROIs
    // gets it back.
    detection_memory.look(input_time);
    if (load_state == ExperimentLoadState::Opening) return;

    if (store != nullptr) {
        // A text that cannot be written leaves the previous write in the store; the shell's
        // own save reports it, so frames do not repeat the line.
        if (auto text = serialize()) store->set_string(kAppStateKey, std::move(*text));
    }

    if (!current_experiment) {
        current_experiment_metadata.reset();
        undoer = UndoHistory(undoer.settings());
        // The next experiment opened is sent at the end of its first frame.
        save_schedule = SaveSchedule{};
        return;
    }
    // One fingerprint of every image serves the history and saving alike.
    ExperimentPrint print = ExperimentPrint::of(current_experiment);
    undoer.feed_state(input_time, current_experiment, print.images);

    SaveSchedule& schedule = save_schedule;
    schedule.last_frame_time = input_time;
    if (!(print == schedule.seen)) {
        schedule.last_change_time = input_time;
        schedule.seen = print;
    }
    if (save_tx && !(print == schedule.sent)) {
        // A drag changes the experiment every frame: it is written once a second while it
        // goes on, and once more as soon as it stops.
        const bool interval_passed = input_time - schedule.last_send_time >= kMinSaveInterval;
        const bool settled = input_time - schedule.last_change_time >= kSaveSettleTime;
        if (interval_passed || settled) {
            save_if_changed(std::move(print));
        } else if (!schedule.change_waiting) {
            // The saved-state chip shows the change as not saved yet.
            last_save_request = clock();
            schedule.change_waiting = true;
        }
    }
    // The newest state is tried again while saves fail, not only when it changes.
    if (save_failing && !saving_refused && save_tx && clock() >= next_save_retry) {
        send_snapshot(ExperimentPrint::of(current_experiment));
        next_save_retry = clock() + kSaveRetryInterval;
    }
}

void AppState::save_experiment() {
    if (!save_tx || !current_experiment) return;
    save_if_changed(ExperimentPrint::of(current_experiment));
}

void AppState::save_if_changed(ExperimentPrint print) {
    if (!save_tx || !current_experiment) return;
    if (print == save_schedule.sent) return;
    if (saving_refused) {
        // Nothing is written, and the saved-state chip says so.
        last_saved_hash = print.combined();
        last_save_request = clock();
        save_schedule.sent = std::move(print);
        save_schedule.last_send_time = save_schedule.last_frame_time;
        save_schedule.change_waiting = false;
        return;
    }
    send_snapshot(std::move(print));
}

void AppState::send_snapshot(ExperimentPrint print) {
    last_saved_hash = print.combined();
    last_save_request = clock();
    save_schedule.sent = std::move(print);
    save_schedule.last_send_time = save_schedule.last_frame_time;
    save_schedule.change_waiting = false;
    if (!save_tx->send(current_experiment->clone())) {
        log().error(kSendFailed);
        stop_program(kSendFailed);
    }
}

bool AppState::flush_saves(bool restart) {
    if (!save_worker.joinable()) return !save_failing;
    if (current_experiment && !saving_refused && save_tx) {
        if (save_failing) {
            send_snapshot(ExperimentPrint::of(current_experiment));
        } else {
            save_experiment();
        }
    }
    // Joining closes the snapshot queue: the worker writes the newest snapshot, then ends.
    save_worker.join();
    take_save_results(false);
    if (restart) {
        auto task = start_save_task();
        save_tx = std::move(task.save_tx);
        save_result_rx = std::move(task.save_result_rx);
        save_worker = std::move(task.worker);
    }
    return !save_failing;
}

bool AppState::may_close(std::string_view action) {
    if (!current_experiment || saving_refused || !save_worker.joinable()) return true;
    if (flush_saves(true)) return true;
    if (!exit_refused) {
        exit_refused = true;
        add_alert_from_code(AlertCode::ExperimentUnsavedAtExit);
        return false;
    }
    log().error("{} without saving the experiment to {}: the last save failed", action,
                current_experiment->state_file ? current_experiment->state_file->string()
                                               : std::string("(no file)"));
    return true;
}

bool AppState::on_close_requested() {
    return may_close("Closing");
}

bool AppState::leave_experiment(std::string_view action) {
    save_experiment();
    // The lock goes with the experiment, so its last save must be on disk first.
    if (!may_close(action)) return false;
    experiment_lock.reset();
    saving_refused = false;
    save_failing = false;
    exit_refused = false;
    current_experiment.reset();
    current_experiment_metadata.reset();
    // The next experiment starts with a history of its own, even when opened in this frame.
    undoer = UndoHistory(undoer.settings());
    return true;
}

void AppState::load_or_create(platform::FileDialogs& dialogs) {
    if (current_experiment && !leave_experiment("Closing (File > Open)")) return;
    auto folder = dialogs.pick_folder("Open: Select Experiment Workspace");
    if (!folder) {
        current_experiment.reset();
        current_experiment_metadata.reset();
        return;
    }
    load_state = ExperimentLoadState::Opening;
    auto lock = platform::WorkspaceLock::try_acquire(*folder);
    auto opened = Experiment::load_or_create(*folder, stats);
    if (!opened) {
        current_experiment.reset();
        current_experiment_metadata.reset();
        load_state = ExperimentLoadState::Failed;
        return;
    }
    current_experiment_metadata = opened->metadata;
    adopt_opened(std::move(*opened), std::move(lock));
    add_toast_from_code(ToastCode::ExperimentLoaded);
    log().info("Experiment opened successfully");
    load_state = ExperimentLoadState::Done;
}

std::expected<void, utils::Error> AppState::close_experiment() {
    if (!leave_experiment("Closing (File > Close)")) {
        return std::unexpected(utils::Error{
            utils::ErrorKind::Other,
            "The experiment could not be saved; closing it again closes it without saving."});
    }
    add_toast_from_code(ToastCode::ExperimentClosed);
    return {};
}

void AppState::undo() {
    if (auto state = undoer.undo(current_experiment)) {
        if (*state && current_experiment) keep_shown_pixels(**state, *current_experiment);
        current_experiment = std::move(*state);
        add_toast_from_code(ToastCode::UndoPerformed);
    }
}

void AppState::redo() {
    if (auto state = undoer.redo(current_experiment)) {
        if (*state && current_experiment) keep_shown_pixels(**state, *current_experiment);
        current_experiment = std::move(*state);
        add_toast_from_code(ToastCode::RedoPerformed);
    }
}

}  // namespace dnq_common::models
