#include "dnq_common/models/app.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/atomic_file.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/page_memory.hpp"
#include "dnq_common/utils/hasher.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

namespace {

constexpr std::string_view kTarget = "dnq_common::models::app";
constexpr auto kKeepDetectionMemoryFor = std::chrono::seconds(30);
constexpr std::string_view kSendFailed = "Failed to send experiment for saving, receiver dropped";

spdlog::logger& log() {
    return platform::logging::logger(kTarget);
}

// Floats for the undo history: a NaN equals a NaN; otherwise numeric equality (0.0 == -0.0),
// as the records' own equality has it.
bool same_f64(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same_f64_list(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_f64(a[i], b[i])) return false;
    }
    return true;
}

bool same_intensity(const Intensity& a, const Intensity& b) {
    if (a.loading_factor.has_value() != b.loading_factor.has_value()) return false;
    if (a.loading_factor && !same_f64(*a.loading_factor, *b.loading_factor)) return false;
    return a.raw_summed == b.raw_summed && a.background == b.background &&
           a.pixel_count == b.pixel_count &&
           same_f64_list(a.internal_factors, b.internal_factors) &&
           same_f64_list(a.loading_adjusted_internal_factors, b.loading_adjusted_internal_factors);
}

bool same_region(const Region& a, const Region& b) {
    if (!(a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height))
        return false;
    if (a.intensity.has_value() != b.intensity.has_value()) return false;
    return !a.intensity || same_intensity(*a.intensity, *b.intensity);
}

bool same_lane(const Lane& a, const Lane& b) {
    if (!(a.is_control == b.is_control && a.settings == b.settings &&
          a.background_threshold == b.background_threshold))
        return false;
    if (a.roi.has_value() != b.roi.has_value()) return false;
    return !a.roi || same_region(*a.roi, *b.roi);
}

bool same_optional_path(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || utils::path_components_equal(*a, *b);
}

// The experiment's data as the undo history sees it: which images hold decoded pixels (or
// failed to load) is not data, so loading, unloading and moving between images are no changes.
bool same_own_fields(const ImageData& a, const ImageData& b) {
    if (!(a.name == b.name && utils::path_components_equal(a.rel_path, b.rel_path) &&
          a.settings == b.settings && same_optional_path(a.base_path, b.base_path) &&
          a.roi_width_parity == b.roi_width_parity && a.roi_height_parity == b.roi_height_parity))
        return false;
    if (a.lanes.size() != b.lanes.size()) return false;
    for (std::size_t i = 0; i < a.lanes.size(); ++i) {
        if (!same_lane(a.lanes[i], b.lanes[i])) return false;
    }
    return true;
}

// Walks the control-copy chain in a loop, as the record's own equality does.
bool same_image(const ImageData& a, const ImageData& b) {
    return control_chains_equal(a, b, same_own_fields);
}

// The tab shown is navigation, not data.
bool same_experiment(const Experiment& a, const Experiment& b) {
    if (!(a.metadata == b.metadata && a.design == b.design && a.analysis == b.analysis &&
          same_optional_path(a.state_file, b.state_file)))
        return false;
    if (a.data.images.size() != b.data.images.size()) return false;
    for (std::size_t i = 0; i < a.data.images.size(); ++i) {
        if (!same_image(a.data.images[i], b.data.images[i])) return false;
    }
    return true;
}

// A copy of one image for the history: control copies included, without decoded pixels and
// not yet tried, so a kept state holds the experiment's data and nothing the decoder made.
std::shared_ptr<const ImageData> kept_image(const ImageData& image) {
    auto copy = std::make_shared<ImageData>(image);
    for (ImageData* level = copy.get(); level != nullptr;
         level = level->associated_control_image.get()) {
        level->processor.reset();
        level->load_state = ImageLoadState::NotTried;
    }
    return copy;
}

// The experiment without its images.
UndoHistory::State top_of(const UndoHistory::State& state) {
    if (!state) return std::nullopt;
    Experiment top;
    top.current_tab = state->current_tab;
    top.metadata = state->metadata;
    top.design = state->design;
    top.analysis = state->analysis;
    top.state_file = state->state_file;
    return top;
}

// The fields outside the images as the history compares them (the tab shown is navigation).
bool same_top(const Experiment& a, const Experiment& b) {
    return a.metadata == b.metadata && a.design == b.design && a.analysis == b.analysis &&
           same_optional_path(a.state_file, b.state_file);
}

// A fast 64-bit fingerprint of a byte feed. Each step maps the running value one to one for a
// given word, so two feeds that differ in a single word always end apart.
class PrintSink final : public utils::HashSink {
  public:
    void write(std::span<const std::uint8_t> bytes) override {
        const std::uint8_t* p = bytes.data();
        std::size_t n = bytes.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            mix(word);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        mix(tail ^ (std::uint64_t{n} << 56));
    }
    void mix(std::uint64_t word) {
        value_ = std::rotl((value_ ^ word) * 0x9E3779B97F4A7C15ULL, 29);
    }
    std::uint64_t value() const { return value_; }

  private:
    std::uint64_t value_ = 0x243F6A8885A308D3ULL;
};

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

bool same_experiment_state(const std::optional<Experiment>& a, const std::optional<Experiment>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_experiment(*a, *b);
}

std::uint64_t experiment_hash(const Experiment& experiment) {
    utils::SipHasher13 hasher(0, 0);
    experiment.hash(hasher);
    return hasher.finish();
}

namespace {

std::uint64_t bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

void print_factors(PrintSink& sink, const std::vector<double>& factors) {
    sink.mix(factors.size());
    for (const double factor : factors) sink.mix(bits(factor));
}

// Every field in a word of its own place, so that a change of one field changes one word.
std::uint64_t lane_print(const Lane& lane) {
    PrintSink sink;
    sink.mix(std::uint64_t{lane.is_control} | std::uint64_t{lane.settings.is_open} << 1 |
             std::uint64_t{lane.roi.has_value()} << 2 |
             static_cast<std::uint64_t>(lane.settings.background_detection_method) << 8 |
             std::uint64_t{lane.background_threshold} << 32);
    if (!lane.roi) return sink.value();
    const Region& roi = *lane.roi;
    sink.write(roi.id.bytes);
    sink.mix(std::uint64_t{roi.x} | std::uint64_t{roi.y} << 32);
    sink.mix(std::uint64_t{roi.width} | std::uint64_t{roi.height} << 32);
    if (!roi.intensity) return sink.value();
    const Intensity& intensity = *roi.intensity;
    sink.mix(std::uint64_t{intensity.raw_summed} | std::uint64_t{intensity.background} << 32);
    sink.mix(std::uint64_t{intensity.pixel_count} |
             std::uint64_t{intensity.loading_factor.has_value()} << 32);
    if (intensity.loading_factor) sink.mix(bits(*intensity.loading_factor));
    print_factors(sink, intensity.internal_factors);
    print_factors(sink, intensity.loading_adjusted_internal_factors);
    return sink.value();
}

}  // namespace

std::uint64_t image_print(const ImageData& image) {
    PrintSink sink;
    for (const ImageData* level = &image; level != nullptr;
         level = level->associated_control_image.get()) {
        sink.write_text(level->name);
        sink.write_text(level->rel_path.native());
        sink.mix(std::uint64_t{level->settings.invert} |
                 static_cast<std::uint64_t>(level->settings.quantification_method) << 8 |
                 std::uint64_t{level->roi_width_parity} << 16 |
                 std::uint64_t{level->roi_height_parity} << 17 |
                 std::uint64_t{level->base_path.has_value()} << 18 |
                 std::uint64_t{level->associated_control_image != nullptr} << 19);
        if (level->base_path) sink.write_text(level->base_path->native());
        sink.mix(level->lanes.size());
        // Each lane's print is taken on its own, so the lanes' work overlaps.
        for (const Lane& lane : level->lanes) sink.mix(lane_print(lane));
    }
    return sink.value();
}

ExperimentPrint ExperimentPrint::of(const std::optional<Experiment>& experiment) {
    ExperimentPrint print;
    if (!experiment) return print;
    print.present = true;
    print.current_tab = experiment->current_tab;
    print.metadata = experiment->metadata;
    print.design = experiment->design;
    print.analysis = experiment->analysis;
    print.state_file = experiment->state_file;
    print.images.reserve(experiment->data.images.size());
    for (const ImageData& image : experiment->data.images) {
        print.images.push_back(image_print(image));
    }
    return print;
}

bool ExperimentPrint::operator==(const ExperimentPrint& other) const {
    return present == other.present && current_tab == other.current_tab &&
           metadata == other.metadata && design == other.design && analysis == other.analysis &&
           same_optional_path(state_file, other.state_file) && images == other.images;
}

std::uint64_t ExperimentPrint::combined() const {
    PrintSink sink;
    if (present) {
        metadata.hash(sink);
        sink.mix(current_tab.ind);
        sink.mix(static_cast<std::uint64_t>(current_tab.category));
        sink.mix(current_tab.last_ind);
        sink.mix(static_cast<std::uint64_t>(current_tab.last_category));
        if (state_file) sink.write_text(state_file->native());
        for (const std::uint64_t image : images) sink.mix(image);
    }
    return sink.value() == 0 ? 1 : sink.value();
}

// ---- Undo history ----

bool UndoHistory::same(const Kept& kept, const State& current,
                       std::span<const std::uint64_t> prints) {
    if (kept.top.has_value() != current.has_value()) return false;
    if (!current) return true;
    if (!same_top(*kept.top, *current)) return false;
    const std::vector<ImageData>& images = current->data.images;
    if (kept.images.size() != images.size()) return false;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Equal prints are the same data; different prints may still compare equal (a NaN
        // with another payload, -0.0 for 0.0, a path spelt otherwise).
        if (kept.prints[i] != prints[i] && !same_image(*kept.images[i], images[i])) return false;
    }
    return true;
}

bool UndoHistory::same(const Kept& a, const Kept& b) {
    if (a.top.has_value() != b.top.has_value()) return false;
    if (!a.top) return true;
    if (!same_top(*a.top, *b.top)) return false;
    if (a.images.size() != b.images.size()) return false;
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        if (a.images[i] == b.images[i] || a.prints[i] == b.prints[i]) continue;
        if (!same_image(*a.images[i], *b.images[i])) return false;
    }
    return true;
}

UndoHistory::Kept UndoHistory::keep(const State& current, std::span<const std::uint64_t> prints,
                                    const Kept* base) {
    Kept kept{top_of(current), {}, {prints.begin(), prints.end()}};
    if (!current) return kept;
    const std::vector<ImageData>& images = current->data.images;
    kept.images.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const bool shared =
            base != nullptr && i < base->images.size() && base->prints[i] == prints[i];
        kept.images.push_back(shared ? base->images[i] : kept_image(images[i]));
    }
    return kept;
}

UndoHistory::State UndoHistory::restore(const Kept& kept) {
    State state = kept.top;
    if (!state) return state;
    state->data.images.reserve(kept.images.size());
    for (const auto& image : kept.images) state->data.images.push_back(*image);
    return state;
}

const UndoHistory::Kept* UndoHistory::newest_kept() const {
    if (pending_) return &pending_->latest_state;
    return undos_.empty() ? nullptr : &undos_.back();
}

namespace {

std::vector<std::uint64_t> prints_of(const UndoHistory::State& state) {
    std::vector<std::uint64_t> prints;
    if (!state) return prints;
    prints.reserve(state->data.images.size());
    for (const ImageData& image : state->data.images) prints.push_back(image_print(image));
    return prints;
}

}  // namespace

void UndoHistory::add_undo(Kept kept) {
    if (undos_.empty() || !same(undos_.back(), kept)) undos_.push_back(std::move(kept));
    while (undos_.size() > settings_.max_undos) undos_.erase(undos_.begin());
    pending_.reset();
}

void UndoHistory::feed_state(double now, const State& current) {
    const std::vector<std::uint64_t> prints = prints_of(current);
    feed_state(now, current, prints);
}

void UndoHistory::feed_state(double now, const State& current,
                             std::span<const std::uint64_t> prints) {
    if (undos_.empty()) {
        add_undo(keep(current, prints, nullptr));
        return;
    }
    if (same(undos_.back(), current, prints)) {
        pending_.reset();
        return;
    }
    redos_.clear();
    if (!pending_) {
        pending_ = PendingChange{now, now, keep(current, prints, &undos_.back())};
    } else if (same(pending_->latest_state, current, prints)) {
        if (static_cast<float>(now - pending_->latest_change_time) >= settings_.stable_time) {
            // The pending copy is the same data, seen where the change was last made.
            add_undo(std::move(pending_->latest_state));
        }
    } else if (static_cast<float>(now - pending_->start_time) >= settings_.auto_save_interval) {
        add_undo(keep(current, prints, newest_kept()));
    } else {
        pending_->latest_change_time = now;
        pending_->latest_state = keep(current, prints, newest_kept());
    }
}

bool UndoHistory::has_undo(const State& current) const {
    return undos_.size() >= 2 ||
           (undos_.size() == 1 && !same(undos_.back(), current, prints_of(current)));
}

bool UndoHistory::has_redo(const State& current) const {
    return !redos_.empty() && !undos_.empty() && same(undos_.back(), current, prints_of(current));
}

std::optional<UndoHistory::State> UndoHistory::undo(const State& current) {
    if (!has_undo(current)) return std::nullopt;
    const std::vector<std::uint64_t> prints = prints_of(current);
    pending_.reset();
    if (same(undos_.back(), current, prints)) {
        redos_.push_back(std::move(undos_.back()));
        undos_.pop_back();
    } else {
        redos_.push_back(keep(current, prints, &undos_.back()));
    }
    if (undos_.empty()) return std::nullopt;
    State yielded = restore(undos_.back());
    // The view returns to where the undone change was made, so the user sees what went back.
    if (yielded && redos_.back().top) yielded->current_tab = redos_.back().top->current_tab;
    return yielded;
}

std::optional<UndoHistory::State> UndoHistory::redo(const State& current) {
    if (!undos_.empty() && !same(undos_.back(), current, prints_of(current))) {
        // A change since the last undo voids the redos.
        redos_.clear();
        return std::nullopt;
    }
    if (redos_.empty()) return std::nullopt;
    undos_.push_back(std::move(redos_.back()));
    redos_.pop_back();
    return restore(undos_.back());
}

// ---- Application state ----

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
    auto opened = Experiment::load_or_create(workspace, stats, current_experiment_metadata->uuid);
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
    if (!save_failing && tell) {
        add_alert_from_code(result.error().message == utils::experiment_saver::kLinkRefused
                                ? AlertCode::ExperimentLinkRefused
                                : AlertCode::ExperimentSaveFailed);
    }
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
    // Detections keep their working memory for the next one; a user who stopped drawing ROIs
    // gets it back.
    platform::release_kept_pages_unused_for(kKeepDetectionMemoryFor);
    take_save_results(true);
}

void AppState::on_update_end(double input_time, platform::Store* store) {
    stats.add_frame_time(clock() - frame_start);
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

bool AppState::may_close(std::string_view action, AlertCode refused) {
    if (!current_experiment || saving_refused || !save_worker.joinable()) return true;
    if (flush_saves(true)) return true;
    if (!exit_refused) {
        exit_refused = true;
        add_alert_from_code(refused);
        return false;
    }
    log().error("{} without saving the experiment to {}: the last save failed", action,
                current_experiment->state_file ? current_experiment->state_file->string()
                                               : std::string("(no file)"));
    return true;
}

bool AppState::on_close_requested() {
    return may_close("Closing", AlertCode::ExperimentUnsavedAtExit);
}

bool AppState::leave_experiment(std::string_view action, AlertCode refused) {
    save_experiment();
    // The lock goes with the experiment, so its last save must be on disk first.
    if (!may_close(action, refused)) return false;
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
    if (current_experiment &&
        !leave_experiment("Closing (File > Open)", AlertCode::ExperimentUnsavedAtFileOpen))
        return;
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
    if (!leave_experiment("Closing (File > Close)", AlertCode::ExperimentUnsavedAtFileClose)) {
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
