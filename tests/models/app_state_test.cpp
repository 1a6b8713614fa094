// The frame hooks of the application state: undo history rules, automatic saving by hash,
// the save task at close and exit, and opening at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/app.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/page_memory.hpp"
#include "support/files.hpp"
#include "support/queues.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ExperimentLoadState;
using dnq_common::models::ImageData;
using dnq_common::models::ImageLoadState;
using dnq_common::models::Intensity;
using dnq_common::models::Lane;
using dnq_common::models::Region;
using dnq_common::models::TabCategory;
using dnq_common::models::UndoHistory;
using dnq_common::utils::unbounded_channel;
using dnq_test::drain_alerts;
using dnq_test::drain_toasts;
using dnq_test::read_file;
using dnq_test::TempFolder;
using ::testing::Contains;
using ::testing::HasSubstr;

using State = UndoHistory::State;

// A small experiment whose identity is its name; one image with one measured lane.
Experiment named(const std::string& name, double loading_factor = 1.0) {
    // The uuid is fixed, so two results differ only by name and loading factor. The loading factor
    // is also the single internal factor, so a NaN passed in sits in both places.
    Experiment e;
    e.metadata.name = name;
    e.metadata.uuid =
        dnq_common::models::Uuid::parse("00000000-0000-4000-8000-00000000000a").value();
    ImageData image;
    image.name = "blot.png";
    image.rel_path = "blot.png";
    Lane lane;
    Region roi;
    roi.id = dnq_common::models::Uuid::parse("00000000-0000-4000-8000-000000000001").value();
    roi.width = 4;
    roi.height = 3;
    Intensity intensity;
    // A raw sum of 12 over a 4 by 3 ROI.
    intensity.raw_summed = 12;
    intensity.loading_factor = loading_factor;
    intensity.internal_factors = {loading_factor};
    roi.intensity = intensity;
    lane.roi = roi;
    image.lanes.push_back(lane);
    e.data.images.push_back(std::move(image));
    return e;
}

// The same experiment, wrapped as a history state.
State state_of(const std::string& name) {
    return named(name);
}

std::string name_of(const State& s) {
    return s ? s->metadata.name : std::string("<none>");
}

// ---- Undo history rules, as a table of scripts ----

struct Step {
    // Feed gives the history the state on screen at `time`. Undo and Redo pass that state and
    // check what comes back.
    enum Op { Feed, Undo, Redo } op;
    double time;           // for Feed
    std::string current;   // the state on screen
    std::string expected;  // for Undo/Redo: the yielded state's name, "" when none
};

struct UndoCase {
    const char* label;
    std::vector<Step> steps;
    // Both counts are checked after the last step of the script.
    std::size_t undo_count;
    std::size_t redo_count;
};

TEST(UndoHistory, FollowsTheRules) {
    // Worked by hand from the rules: a change becomes a point after 1 s without change; undo
    // first returns to the newest point that differs from the screen; a change voids redos.
    const UndoCase cases[] = {
        {"first feed adds a point", {{Step::Feed, 0.0, "A", ""}}, 1, 0},
        {"stable for 1 s adds a point",
         {{Step::Feed, 0.0, "A", ""},
          {Step::Feed, 0.1, "B", ""},
          {Step::Feed, 0.5, "B", ""},
          {Step::Feed, 1.1, "B", ""}},
         2,
         0},
        {"stable for 0.95 s adds nothing",
         {{Step::Feed, 0.0, "A", ""}, {Step::Feed, 0.1, "B", ""}, {Step::Feed, 1.05, "B", ""}},
         1,
         0},
        {"undo with one point equal to the screen does nothing",
         {{Step::Feed, 0.0, "A", ""}, {Step::Undo, 0.0, "A", ""}},
         1,
         0},
        {"an edit can be undone before it became a point",
         {{Step::Feed, 0.0, "A", ""}, {Step::Feed, 0.1, "B", ""}, {Step::Undo, 0.0, "B", "A"}},
         1,
         1},
        {"undo then redo returns the edit",
         {{Step::Feed, 0.0, "A", ""},
          {Step::Feed, 0.1, "B", ""},
          {Step::Feed, 1.2, "B", ""},
          {Step::Undo, 0.0, "B", "A"},
          {Step::Redo, 0.0, "A", "B"}},
         2,
         0},
        {"a change after undo voids the redos at redo",
         {{Step::Feed, 0.0, "A", ""},
          {Step::Feed, 0.1, "B", ""},
          {Step::Feed, 1.2, "B", ""},
          {Step::Undo, 0.0, "B", "A"},
          {Step::Redo, 0.0, "C", ""}},
         1,
         0},
        {"a change after undo voids the redos at the next feed",
         {{Step::Feed, 0.0, "A", ""},
          {Step::Feed, 0.1, "B", ""},
          {Step::Feed, 1.2, "B", ""},
          {Step::Undo, 0.0, "B", "A"},
          {Step::Feed, 2.0, "C", ""}},
         1,
         0},
        {"two undos walk back two points",
         {{Step::Feed, 0.0, "A", ""},
          {Step::Feed, 0.1, "B", ""},
          {Step::Feed, 1.2, "B", ""},
          {Step::Feed, 1.3, "C", ""},
          {Step::Feed, 2.4, "C", ""},
          {Step::Undo, 0.0, "C", "B"},
          {Step::Undo, 0.0, "B", "A"},
          {Step::Undo, 0.0, "A", ""}},
         1,
         2},
    };
    // Each script runs on a fresh history. Traced: in "stable for 0.95 s", B arrives at 0.1 and is
    // last fed at 1.05, only 0.95 s later, so no point is added. In "an edit can be undone before
    // it became a point", undo with B pending returns A and B becomes the one redo. In "two
    // undos", the undos from C give B and then A, and a third undo finds nothing older than A,
    // leaving 1 undo and 2 redos.
    for (const UndoCase& c : cases) {
        SCOPED_TRACE(c.label);
        UndoHistory history;
        for (const Step& step : c.steps) {
            const State current = state_of(step.current);
            if (step.op == Step::Feed) {
                history.feed_state(step.time, current);
                continue;
            }
            // Both calls take the state now on screen and give back the state to show, or nothing.
            auto yielded = step.op == Step::Undo ? history.undo(current) : history.redo(current);
            // An empty expected name means the step must yield nothing.
            if (step.expected.empty()) {
                EXPECT_FALSE(yielded.has_value());
            } else {
                ASSERT_TRUE(yielded.has_value());
                EXPECT_EQ(name_of(*yielded), step.expected);
            }
        }
        EXPECT_EQ(history.undo_count(), c.undo_count);
        EXPECT_EQ(history.redo_count(), c.redo_count);
    }
}

TEST(UndoHistory, ContinuousChangeForThirtySecondsAddsAPoint) {
    UndoHistory history;
    // A is the first point. B and C then alternate every 0.5 s from t = 1.0, so the change never
    // stays still for 1 s.
    history.feed_state(0.0, state_of("A"));
    // A different state every 0.5 s, never stable for 1 s: no point until 30 s after the start.
    double t = 1.0;
    // Until 30 s after the change began, that is until t = 31.0, only A is a point. The loop's
    // last feed is at t = 31.0, and after it a second point exists.
    for (int i = 0; t < 31.4; ++i, t += 0.5) {
        history.feed_state(t, state_of(i % 2 == 0 ? "B" : "C"));
        if (t - 1.0 < 30.0) {
            EXPECT_EQ(history.undo_count(), 1U) << "t=" << t;
        }
    }
    EXPECT_EQ(history.undo_count(), 2U);
}

TEST(UndoHistory, KeepsAtMostOneHundredPoints) {
    UndoHistory history;
    double t = 0.0;
    // Each state is fed three times, the last 1.5 s after the second, so each of the 105 states
    // would become a point; the count stops at 100.
    for (int i = 0; i < 105; ++i) {
        history.feed_state(t, state_of(std::to_string(i)));
        t += 0.1;
        history.feed_state(t, state_of(std::to_string(i)));
        t += 1.5;
        history.feed_state(t, state_of(std::to_string(i)));
    }
    EXPECT_EQ(history.undo_count(), 100U);
}

TEST(UndoHistory, NotANumberEqualsItself) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN sits in both the loading factor and the internal factor of each state.
    const State a = named("A", nan);
    const State b = named("B", nan);
    // The records' own equality sees a NaN copy as changed; the history must not.
    ASSERT_FALSE(Experiment::eq(a, State(a)));

    UndoHistory history;
    // 120 frames 0.05 s apart cover 6 s of the same NaN state. Only the first feed may add a
    // point, and nothing may stay pending.
    for (int frame = 0; frame < 120; ++frame) history.feed_state(frame * 0.05, a);
    EXPECT_EQ(history.undo_count(), 1U) << "an unchanged NaN state adds points";
    EXPECT_FALSE(history.has_pending_change());

    // B at 6.1, and again 1.1 s later at 7.2, becomes the second point.
    history.feed_state(6.1, b);
    history.feed_state(7.2, b);
    ASSERT_EQ(history.undo_count(), 2U);
    auto undone = history.undo(b);
    ASSERT_TRUE(undone.has_value());
    EXPECT_EQ(name_of(*undone), "A");
    // The frames after the undo show the restored NaN state; the redo must survive them.
    for (int frame = 0; frame < 30; ++frame) history.feed_state(8.0 + frame * 0.05, *undone);
    auto redone = history.redo(*undone);
    ASSERT_TRUE(redone.has_value());
    EXPECT_EQ(name_of(*redone), "B");
}

TEST(UndoHistory, ValuesThatCompareEqualButAreStoredOtherwiseAreNoChange) {
    // Each variant compares equal to the original although its bytes differ, so the history
    // must compare it in full rather than by its bytes.
    const double other_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
    struct Case {
        const char* label;
        std::function<void(Experiment&)> respell;
    };
    const Case cases[] = {
        {"0.0 written as -0.0",
         [](Experiment& e) {
             e.data.images[0].lanes[0].roi->intensity->internal_factors = {-0.0};
         }},
        {"a NaN with another payload",
         [&](Experiment& e) {
             e.data.images[0].lanes[0].roi->intensity->loading_factor = other_nan;
         }},
        {"the same path spelt with a doubled separator",
         [](Experiment& e) { e.data.images[0].rel_path = "gels//blot.png"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The original holds a nested path, a 0.0 internal factor and a NaN loading factor: the
        // three values the variants respell.
        Experiment original = named("A");
        original.data.images[0].rel_path = "gels/blot.png";
        original.data.images[0].lanes[0].roi->intensity->internal_factors = {0.0};
        original.data.images[0].lanes[0].roi->intensity->loading_factor =
            std::numeric_limits<double>::quiet_NaN();
        Experiment respelt = original;
        c.respell(respelt);
        // Confirms each variant really alters what the fingerprint sees, so passing below depends
        // on the full comparison.
        ASSERT_NE(dnq_common::models::image_print(original.data.images[0]),
                  dnq_common::models::image_print(respelt.data.images[0]));

        UndoHistory history;
        history.feed_state(0.0, original);
        // 39 frames over 3.9 s; if the variant counted as a change, it would become a point well
        // within that time.
        for (int frame = 1; frame < 40; ++frame) history.feed_state(frame * 0.1, respelt);
        EXPECT_EQ(history.undo_count(), 1U);
        EXPECT_FALSE(history.has_pending_change());
        // With the variant on screen there is nothing to undo, because the only point equals it.
        EXPECT_FALSE(history.has_undo(respelt));
    }
}

TEST(UndoHistory, UndoRestoresEveryImageWhenOneOfManyChanged) {
    // Three images, the last with a control copy; edits to the middle one only.
    Experiment start = named("A");
    // The two added images are copies of the first under new names.
    for (const char* name : {"second.png", "third.png"}) {
        ImageData image = start.data.images[0];
        image.name = name;
        image.rel_path = name;
        start.data.images.push_back(std::move(image));
    }
    // The third image gets a control copy from the first, so every undo point includes a nested
    // control image.
    start.data.images[2].update_loading_control(&start.data.images[0]);
    std::vector<State> states{start};
    // Three edits, each moving only the middle image's ROI, to x = 10, 20 and 30.
    for (std::uint32_t x = 1; x <= 3; ++x) {
        State next = states.back();
        next->data.images[1].lanes[0].roi->x = x * 10;
        states.push_back(next);
    }
    UndoHistory history;
    double now = 0.0;
    for (const State& state : states) {
        history.feed_state(now, state);
        history.feed_state(now + 1.5, state);  // each becomes an undo point
        // Moving on 2.0 s puts each new state after its predecessor's 1.5 s hold.
        now += 2.0;
    }
    ASSERT_EQ(history.undo_count(), 4U);
    State shown = states.back();
    // Three undos from the last state walk back to states[2], [1] and [0]. The three redos that
    // follow walk forward again to states[3].
    for (int i = 2; i >= 0; --i) {
        auto undone = history.undo(shown);
        ASSERT_TRUE(undone.has_value());
        EXPECT_TRUE(Experiment::eq(*undone, states[static_cast<std::size_t>(i)])) << i;
        shown = *undone;
    }
    for (std::size_t i = 1; i < states.size(); ++i) {
        auto redone = history.redo(shown);
        ASSERT_TRUE(redone.has_value());
        EXPECT_TRUE(Experiment::eq(*redone, states[i])) << i;
        shown = *redone;
    }
}

// The fingerprint covers every field the history compares or the file stores: a change of any
// one of them changes it; what the decoder made does not.
TEST(ImagePrint, EveryFieldButThePixelsChangesIt) {
    using dnq_common::models::image_print;
    // `changes` says whether the fingerprint must differ after the change.
    struct Case {
        const char* label;
        std::function<void(ImageData&)> change;
        bool changes;
    };
    const Case cases[] = {
        {"name", [](ImageData& i) { i.name = "other.png"; }, true},
        {"relative path", [](ImageData& i) { i.rel_path = "other.png"; }, true},
        {"invert", [](ImageData& i) { i.settings.invert = !i.settings.invert; }, true},
        {"base path", [](ImageData& i) { i.base_path = "/data"; }, true},
        {"ROI width parity", [](ImageData& i) { i.roi_width_parity = true; }, true},
        {"ROI height parity", [](ImageData& i) { i.roi_height_parity = true; }, true},
        {"a lane more", [](ImageData& i) { i.lanes.push_back(Lane{}); }, true},
        {"control flag", [](ImageData& i) { i.lanes[0].is_control = true; }, true},
        {"lane open", [](ImageData& i) { i.lanes[0].settings.is_open = false; }, true},
        {"background threshold", [](ImageData& i) { i.lanes[0].background_threshold = 3; }, true},
        {"ROI removed", [](ImageData& i) { i.lanes[0].roi.reset(); }, true},
        {"ROI id", [](ImageData& i) { i.lanes[0].roi->id.bytes[15] ^= 1; }, true},
        {"ROI x", [](ImageData& i) { i.lanes[0].roi->x = 1; }, true},
        {"ROI y", [](ImageData& i) { i.lanes[0].roi->y = 1; }, true},
        {"ROI width", [](ImageData& i) { i.lanes[0].roi->width = 5; }, true},
        {"ROI height", [](ImageData& i) { i.lanes[0].roi->height = 5; }, true},
        {"intensity removed", [](ImageData& i) { i.lanes[0].roi->intensity.reset(); }, true},
        {"raw sum", [](ImageData& i) { i.lanes[0].roi->intensity->raw_summed = 13; }, true},
        {"background", [](ImageData& i) { i.lanes[0].roi->intensity->background = 1; }, true},
        {"pixel count", [](ImageData& i) { i.lanes[0].roi->intensity->pixel_count = 1; }, true},
        {"loading factor", [](ImageData& i) { i.lanes[0].roi->intensity->loading_factor = 2.0; },
         true},
        {"internal factor",
         [](ImageData& i) { i.lanes[0].roi->intensity->internal_factors[0] = 2.0; }, true},
        {"adjusted factor added",
         [](ImageData& i) {
             i.lanes[0].roi->intensity->loading_adjusted_internal_factors.push_back(1.0);
         },
         true},
        {"control copy added",
         [](ImageData& i) { i.associated_control_image = std::make_unique<ImageData>(i); }, true},
        {"decoded pixels",
         [](ImageData& i) {
             i.processor.emplace(
                 dnq_common::image_processing::DecodedImage{
                     dnq_common::image_processing::SampleLayout::Luma8, 1, 1,
                     std::vector<std::uint8_t>(1, 7)},
                 false);
         },
         false},
        {"load state", [](ImageData& i) { i.load_state = ImageLoadState::Failed; }, false},
    };
    // The single image of named("A"), with one lane, ROI and intensity, so every change has a
    // field to touch.
    const ImageData original = named("A").data.images[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ImageData changed = original;
        c.change(changed);
        EXPECT_EQ(image_print(changed) != image_print(original), c.changes);
        // The same change one level down, in a control copy.
        ImageData parent = original;
        parent.associated_control_image = std::make_unique<ImageData>(original);
        // parent_changed is copied from parent, so the two differ only by the change made inside
        // the control copy.
        ImageData parent_changed = parent;
        c.change(*parent_changed.associated_control_image);
        EXPECT_EQ(image_print(parent_changed) != image_print(parent), c.changes) << "in a copy";
    }
}

// ---- Automatic saving ----

struct SaveChannels {
    // The test's end that receives each experiment the state sends to be saved.
    dnq_common::utils::Receiver<Experiment> snapshots;
    // The test's end that feeds save outcomes back to the state.
    dnq_common::utils::Sender<AppState::SaveResult> results;
};

// Puts fresh unbounded channels into the state and returns the other ends. Dropping the returned
// struct closes them, which ClosedChannelLogsAndStops relies on.
SaveChannels connect(AppState& state) {
    auto [tx, rx] = unbounded_channel<Experiment>();
    auto [rtx, rrx] = unbounded_channel<AppState::SaveResult>();
    state.save_tx = std::move(tx);
    state.save_result_rx = std::move(rrx);
    return {std::move(rx), std::move(rtx)};
}

// Takes every waiting snapshot out while counting, so the next count sees only what was sent after
// this one.
int count_waiting(dnq_common::utils::Receiver<Experiment>& rx) {
    int n = 0;
    while (rx.try_recv()) ++n;
    return n;
}

TEST(AppStateSaving, SendsOnlyWhenTheHashChanges) {
    AppState state;
    // Frame work runs only with load_state Done; with Opening nothing is sent (see
    // OpeningInProgressSkipsTheFrameWork).
    state.load_state = ExperimentLoadState::Done;
    auto channels = connect(state);
    state.current_experiment = named("A");

    // nullptr for the store: these frame tests use no platform store.
    state.on_update_end(0.0, nullptr);
    EXPECT_EQ(count_waiting(channels.snapshots), 1) << "the opened experiment is sent at once";
    for (int frame = 1; frame < 5; ++frame) state.on_update_end(frame * 0.1, nullptr);
    EXPECT_EQ(count_waiting(channels.snapshots), 0) << "an idle program sends nothing";

    // Any field change alters the hash, and the next frame sends a copy holding the change.
    state.current_experiment->data.images[0].lanes[0].roi->x = 7;
    state.on_update_end(1.0, nullptr);
    auto sent = channels.snapshots.try_recv();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->data.images[0].lanes[0].roi->x, 7U);
}

TEST(AppStateSaving, AChangeEveryFrameIsSentOnceASecondAndOnceMoreWhenItStops) {
    AppState state;
    state.load_state = ExperimentLoadState::Done;
    auto channels = connect(state);
    state.current_experiment = named("A");
    state.on_update_end(0.0, nullptr);
    ASSERT_EQ(count_waiting(channels.snapshots), 1);

    // A ROI dragged for 3 s at 60 frames a second, starting 2 s after the opening.
    std::vector<double> sent_at;
    double now = 2.0;
    std::uint32_t x = 0;
    // About 180 frames from 2.0 to 5.0 s, each moving the ROI one step further.
    for (; now < 5.0; now += 1.0 / 60.0) {
        state.current_experiment->data.images[0].lanes[0].roi->x = ++x;
        state.on_update_end(now, nullptr);
        if (count_waiting(channels.snapshots) > 0) sent_at.push_back(now);
        // A change held back shows as not saved yet.
        if (state.save_schedule.change_waiting) {
            EXPECT_GT(state.last_save_request, state.last_saved);
        }
    }
    // Three sends in 3 s: one at 2.0 right away, then each at least 1 s after the previous.
    ASSERT_EQ(sent_at.size(), 3U);
    EXPECT_DOUBLE_EQ(sent_at[0], 2.0) << "the first change after a quiet second goes at once";
    for (std::size_t i = 1; i < sent_at.size(); ++i) {
        EXPECT_GE(sent_at[i] - sent_at[i - 1], 1.0);
    }

    // Let go: the newest state is sent once it has stayed unchanged for half a second.
    const double released = now;
    std::optional<Experiment> last;
    // Frames go on for up to 2 s after the release, until a snapshot arrives.
    for (; now < released + 2.0 && !last; now += 1.0 / 60.0) {
        state.on_update_end(now, nullptr);
        if (auto sent = channels.snapshots.try_recv()) {
            last = std::move(*sent);
            EXPECT_LE(now - released, 0.55);
        }
    }
    ASSERT_TRUE(last.has_value());
    // The late snapshot holds the final position, so no drag step is lost.
    EXPECT_EQ(last->data.images[0].lanes[0].roi->x, x);
    // 120 frames covering 12 s of an unchanged experiment.
    for (int frame = 0; frame < 120; ++frame) state.on_update_end(now + frame * 0.1, nullptr);
    EXPECT_EQ(count_waiting(channels.snapshots), 0) << "nothing more once it is sent";

    // Closing sends a change held back, at once.
    state.current_experiment->metadata.name = "closed";
    // save_experiment sends right away, without waiting for a frame.
    state.save_experiment();
    auto closed = channels.snapshots.try_recv();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->metadata.name, "closed");
}

TEST(AppStateSaving, OpeningInProgressSkipsTheFrameWork) {
    AppState state;
    auto channels = connect(state);
    state.current_experiment = named("A");
    state.load_state = ExperimentLoadState::Opening;
    dnq_common::platform::Store* no_store = nullptr;
    state.on_update_end(0.0, no_store);
    EXPECT_EQ(count_waiting(channels.snapshots), 0);
    // One entry: the frame time is recorded even though the saving work is skipped.
    EXPECT_EQ(state.stats.frame_times.size(), 1U) << "the frame time is still recorded";
}

TEST(AppStateSaving, NoExperimentClearsMetadataAndHistory) {
    AppState state;
    state.load_state = ExperimentLoadState::Done;
    state.current_experiment = named("A");
    state.on_update_end(0.0, nullptr);
    // The first frame with an experiment makes its first undo point.
    ASSERT_EQ(state.undoer.undo_count(), 1U);
    state.current_experiment.reset();
    // Metadata set while there is no experiment must not survive the next frame.
    state.current_experiment_metadata = dnq_common::models::ExperimentMetadata{};
    state.on_update_end(0.1, nullptr);
    EXPECT_FALSE(state.current_experiment_metadata.has_value());
    EXPECT_EQ(state.undoer.undo_count(), 0U);
}

TEST(AppStateSaving, SaveResultsSetLastSavedAndErrorsAreDropped) {
    AppState state;
    auto channels = connect(state);
    const auto before = state.last_saved;
    // A successful result carries a time point; this one is 5 s after the state's initial
    // last_saved.
    const auto reported = before + std::chrono::seconds(5);
    ASSERT_TRUE(channels.results.send(AppState::SaveResult(reported)));
    ASSERT_TRUE(channels.results.send(std::unexpected(
        dnq_common::utils::Error{dnq_common::utils::ErrorKind::Other, "disk full"})));
    // Handles both results in order: last_saved takes the success's time, and the error that
    // follows leaves it unchanged.
    state.on_update_start();
    EXPECT_EQ(state.last_saved, reported);
}

// While saves fail, the newest state is sent again once per retry interval: not at every frame
// while the retry's own result is still on its way.
TEST(AppStateSaving, AFailingSaveIsRetriedOncePerInterval) {
    AppState state;
    state.load_state = ExperimentLoadState::Done;
    auto now = std::chrono::system_clock::now();
    // The state's clock reads `now`, so the retry timing below is driven by how far the test moves
    // `now`.
    state.clock = [&now] { return now; };
    auto channels = connect(state);
    state.current_experiment = named("A");
    // Sends one failed result and lets on_update_start handle it; save_failing must then be set.
    const auto fail = [&] {
        ASSERT_TRUE(channels.results.send(std::unexpected(
            dnq_common::utils::Error{dnq_common::utils::ErrorKind::Other, "disk full"})));
        state.on_update_start();
        ASSERT_TRUE(state.save_failing);
    };

    // The opening send; its failure starts the retries.
    state.on_update_end(0.0, nullptr);
    ASSERT_EQ(count_waiting(channels.snapshots), 1);
    fail();
    // Any alerts the failure raised are discarded.
    drain_alerts();

    const auto interval = dnq_common::models::kSaveRetryInterval;
    struct Frame {
        const char* label;
        std::chrono::milliseconds advance;
        int sent;
    };
    // Traced: the failure is at time 0. At interval - 1 ms nothing goes; 1 ms later the interval
    // is reached and the newest state is sent once. Two frames 16 ms apart then send nothing,
    // because the retry's result has not come back.
    const Frame frames[] = {
        {"at once", 0ms, 0},
        {"just before the interval", interval - 1ms, 0},
        {"at the interval", 1ms, 1},
        {"the next frame, the retry's result not back yet", 16ms, 0},
        {"a frame later still", 16ms, 0},
    };
    double input_time = 0.0;
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.label);
        now += frame.advance;
        state.on_update_end(input_time += 0.016, nullptr);
        EXPECT_EQ(count_waiting(channels.snapshots), frame.sent);
    }

    // The retry failed too: the next one waits a whole interval from its result.
    fail();
    now += interval - 1ms;
    state.on_update_end(input_time += 0.016, nullptr);
    EXPECT_EQ(count_waiting(channels.snapshots), 0);
    now += 1ms;
    state.on_update_end(input_time += 0.016, nullptr);
    EXPECT_EQ(count_waiting(channels.snapshots), 1);
}

TEST(AppStateSaving, ClosedChannelLogsAndStops) {
    AppState state;
    state.load_state = ExperimentLoadState::Done;
    std::vector<std::string> stops;
    // Replaced so the test records each message passed to stop_program.
    state.stop_program = [&](std::string_view message) { stops.emplace_back(message); };
    { auto channels = connect(state); }  // the save task's ends are gone
    state.current_experiment = named("A");
    dnq_common::platform::logging::CaptureLog capture;
    // The send fails at once. Its message goes both to stop_program and, as an error line, to the
    // log.
    state.on_update_end(0.0, nullptr);
    EXPECT_THAT(stops, Contains("Failed to send experiment for saving, receiver dropped"));
    EXPECT_THAT(capture.lines(),
                Contains("ERROR [dnq_common::models::app] Failed to send experiment for saving, "
                         "receiver dropped"));
}

// ---- Through the real save task ----

TEST(AppStateSaving, CloseAndExitWriteTheNewestChange) {
    TempFolder workspace;
    ASSERT_FALSE(workspace.path().empty());
    // The save task writes the experiment to state_file; the test reads the file after the state
    // is gone.
    const fs::path file = workspace.path() / "experiment.dnq";
    {
        AppState state;
        // A no-op, so on_load loads no model.
        state.load_model = [] {};
        state.on_load();  // starts the save task; nothing to reopen
        ASSERT_EQ(state.load_state, ExperimentLoadState::Done);
        Experiment experiment = named("first");
        // Images are cleared; the file check below looks only at metadata.
        experiment.data.images.clear();
        experiment.metadata.workspace = workspace.path();
        experiment.state_file = file;
        state.current_experiment = experiment;
        state.on_update_end(0.0, nullptr);
        // 20 edits 0.1 s apart, the first again at 0.0, come faster than once a second, so sends
        // are held back between them.
        for (int i = 0; i < 20; ++i) {
            state.current_experiment->metadata.description = "edit " + std::to_string(i);
            state.on_update_end(0.1 * i, nullptr);
        }
        // This last change reaches no frame, so only close_experiment can send it.
        state.current_experiment->metadata.name = "newest";
        // close_experiment reports success and clears the experiment.
        ASSERT_TRUE(state.close_experiment());
        EXPECT_FALSE(state.current_experiment.has_value());
        EXPECT_THAT(drain_toasts(), Contains("Experiment Closed"));
    }  // leaving the state closes the queue and joins the worker
    // The file holds both the last edit sent through a frame and the name set just before closing.
    auto saved = Experiment::deserialize(read_file(file));
    ASSERT_TRUE(saved.has_value()) << read_file(file);
    EXPECT_EQ(saved->metadata.name, "newest");
    EXPECT_EQ(saved->metadata.description, "edit 19");
}

// ---- Opening at start-up ----

TEST(AppStateOnLoad, MissingWorkspaceRaisesTheAlertAndOpensNothing) {
    // Alerts left by earlier tests are dropped, so the check below sees only this test's.
    drain_alerts();
    AppState state;
    state.load_model = [] {};
    dnq_common::models::ExperimentMetadata metadata;
    // A path under the temp directory that the test never creates.
    metadata.workspace = fs::temp_directory_path() / "dnq-no-such-workspace-7f3a";
    state.current_experiment_metadata = metadata;
    // A missing workspace makes on_load fail: load state Failed, experiment and metadata cleared,
    // and an alert raised.
    state.on_load();
    EXPECT_EQ(state.load_state, ExperimentLoadState::Failed);
    EXPECT_FALSE(state.current_experiment.has_value());
    EXPECT_FALSE(state.current_experiment_metadata.has_value());
    EXPECT_THAT(drain_alerts(), Contains("Workspace does not exist."));
}

TEST(AppStateOnLoad, MetadataWithoutWorkspaceReopensNothing) {
    AppState state;
    state.load_model = [] {};
    state.current_experiment_metadata = dnq_common::models::ExperimentMetadata{};
    // Metadata with an empty workspace leaves nothing to reopen: load state Done, and the metadata
    // is dropped.
    state.on_load();
    EXPECT_EQ(state.load_state, ExperimentLoadState::Done);
    EXPECT_FALSE(state.current_experiment_metadata.has_value());
}

TEST(AppStateOnLoad, ReopensAnExistingWorkspace) {
    TempFolder workspace;
    // Old toasts are dropped, so "Experiment Loaded" is known to come from this on_load.
    drain_toasts();
    AppState state;
    state.load_model = [] {};
    dnq_common::models::ExperimentMetadata metadata;
    metadata.workspace = workspace.path();
    state.current_experiment_metadata = metadata;
    dnq_common::platform::logging::CaptureLog capture;
    // With the workspace present, on_load opens an experiment, raises a toast and logs success.
    state.on_load();
    EXPECT_EQ(state.load_state, ExperimentLoadState::Done);
    ASSERT_TRUE(state.current_experiment.has_value());
    EXPECT_THAT(drain_toasts(), Contains("Experiment Loaded"));
    EXPECT_THAT(capture.lines(),
                Contains("INFO [dnq_common::models::app] Experiment loaded successfully"));
}

// ---- Undo and redo on the state ----

TEST(AppStateUndo, UndoAndRedoRaiseTheirToasts) {
    AppState state;
    state.load_state = ExperimentLoadState::Done;
    state.current_experiment = named("A");
    // The opened state A is the first point.
    state.on_update_end(0.0, nullptr);
    state.current_experiment->metadata.name = "B";
    state.on_update_end(0.1, nullptr);
    // B is fed at 0.1 and still shown at 1.2, 1.1 s later, so it becomes the second point.
    state.on_update_end(1.2, nullptr);
    // Earlier toasts are discarded, so only those from undo and redo are compared.
    drain_toasts();

    state.undo();
    EXPECT_EQ(state.current_experiment->metadata.name, "A");
    state.redo();
    EXPECT_EQ(state.current_experiment->metadata.name, "B");
    // Each toast appears once, in call order.
    EXPECT_EQ(drain_toasts(), (std::vector<std::string>{"Undo Performed", "Redo Performed"}));

    state.redo();  // nothing left to redo
    // A redo with nothing to redo raises no toast.
    EXPECT_TRUE(drain_toasts().empty());
}

// ---- Browsing is no change; the history holds no decoded pixels ----

/// Writes an 8-bit grey PNG of `width` x `height` whose pixel (x, y) is (x + 3 y) % 256.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    // An ASSERT failure in this void helper only returns from the helper; the calling test goes
    // on.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // One row buffer is reused for every row. The uint8 cast wraps (x + 3 y): x = 20, y = 15 gives
    // 65.
    std::vector<std::uint8_t> row(width);
    // libpng reports errors by longjmp back to this point, so a failure lands in the else branch.
    // The structures are still destroyed and the file closed afterwards.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(x + 3 * y);
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    } else {
        ADD_FAILURE() << "libpng failed writing " << path;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

/// An experiment of `count` images blot<i>.png written into `folder`, none loaded, showing the
/// metadata form.
Experiment workspace_of(const fs::path& folder, int count) {
    // Each image gets a base path, invert on and a 24 by 16 file it can load from; none is loaded
    // here.
    Experiment e = named("browse");
    e.data.images.clear();
    for (int i = 0; i < count; ++i) {
        ImageData image;
        image.name = "blot" + std::to_string(i) + ".png";
        image.rel_path = image.name;
        image.base_path = folder;
        image.settings.invert = true;
        write_png(folder / image.rel_path, 24, 16);
        e.data.images.push_back(std::move(image));
    }
    return e;
}

/// What the experiment view does when the user clicks image `index` in the explorer: the tab
/// moves, the image shown before is unloaded and the new one is loaded from its file.
void visit(Experiment& e, std::size_t index) {
    auto& tab = e.current_tab;
    // The previous tab is saved first, because the unloading check below reads it.
    tab.last_ind = tab.ind;
    tab.last_category = tab.category;
    tab.ind = index;
    tab.category = TabCategory::Data;
    // Only a different Data image is unloaded. Revisiting the image already shown keeps its
    // pixels, and coming from a non-Data tab unloads nothing.
    if (tab.last_category == TabCategory::Data && tab.last_ind != index) {
        e.data.images[tab.last_ind].processor.reset();
        e.data.images[tab.last_ind].load_state = ImageLoadState::NotTried;
    }
    e.data.images[index].try_load_image();
}

/// A ROI edit on the image on screen: one more lane.
void add_lane(Experiment& e, std::uint32_t x) {
    // A 4 by 3 region at `x`, with no intensity.
    Lane lane;
    Region region;
    region.x = x;
    region.width = 4;
    region.height = 3;
    lane.roi = region;
    // Goes to the image the current tab points at, so a visit must come first.
    e.data.images[e.current_tab.ind].lanes.push_back(lane);
}

/// The images of a state that hold decoded pixels or a load outcome, control copies included.
std::vector<std::string> images_with_pixels(const State& state) {
    std::vector<std::string> held;
    if (!state) return held;
    for (const ImageData& image : state->data.images) {
        // Follows each control copy chain down to its end.
        for (const ImageData* level = &image; level != nullptr;
             level = level->associated_control_image.get()) {
            // An image counts if it has a processor or any load state other than NotTried, failed
            // loads included.
            if (level->processor || level->load_state != ImageLoadState::NotTried) {
                held.push_back(level->name);
            }
        }
    }
    return held;
}

class AppStateBrowsing : public ::testing::Test {
  protected:
    void SetUp() override {
        // Five images with load state Done; the first frame records the opened experiment as the
        // first undo point.
        state_.load_state = ExperimentLoadState::Done;
        state_.current_experiment = workspace_of(folder_.path(), 5);
        frame();
    }

    // The experiment on screen; SetUp guarantees it exists.
    Experiment& shown() { return *state_.current_experiment; }

    /// One frame's end at `now_`, then time moves on by `step` seconds.
    void frame(double step = 0.1) {
        // now_ is the time passed to on_update_end.
        state_.on_update_end(now_, nullptr);
        now_ += step;
    }
    /// Frames for `seconds`: long enough for a change to become an undo point.
    void hold(double seconds) {
        // Ten frames per second, so hold(1.5) keeps a state on screen for 1.5 s, past the 1 s a
        // change needs to become a point.
        for (double t = 0.0; t < seconds; t += 0.1) frame();
    }

    // Holds the five image files for the fixture's lifetime.
    TempFolder folder_;
    AppState state_;
    double now_ = 0.0;
};

TEST_F(AppStateBrowsing, VisitsAddNoPointsAndKeepTheLastEditUndoable) {
    visit(shown(), 0);
    hold(1.5);
    add_lane(shown(), 3);
    hold(1.5);
    ASSERT_EQ(state_.undoer.undo_count(), 2U) << "the opened state and the edit";

    // 130 visits over the other images, each held on screen for 1.3 s.
    for (int i = 1; i <= 130; ++i) {
        // i % 4 + 1 cycles 2, 3, 4, 1, ..., so each visit changes image and unloads the previous
        // one; image 0 is not visited again.
        const auto index = static_cast<std::size_t>(i % 4 + 1);
        visit(shown(), index);
        ASSERT_EQ(shown().data.images[index].load_state, ImageLoadState::Loaded);
        // 1.3 s is past the point delay, so if a visit were a change, each of the 130 would become
        // a point.
        hold(1.3);
    }
    EXPECT_EQ(state_.undoer.undo_count(), 2U) << "loading, unloading and moving are no change";
    EXPECT_FALSE(state_.undoer.has_pending_change());

    drain_toasts();
    // The undo goes back past the whole browse to the state before the lane.
    state_.undo();
    EXPECT_THAT(drain_toasts(), Contains("Undo Performed"));
    ASSERT_TRUE(state_.current_experiment.has_value());
    EXPECT_TRUE(shown().data.images[0].lanes.empty()) << "the edit made before browsing";
    // The view returns to the image the edit was made on; its pixels come from its file again.
    EXPECT_EQ(shown().current_tab.category, TabCategory::Data);
    EXPECT_EQ(shown().current_tab.ind, 0U);
    // The restored state carries no pixels for any image, including the one shown.
    EXPECT_THAT(images_with_pixels(state_.current_experiment), ::testing::IsEmpty());
    // Loading from the file works again on the restored image.
    shown().data.images[0].try_load_image();
    EXPECT_EQ(shown().data.images[0].load_state, ImageLoadState::Loaded);

    state_.redo();
    EXPECT_EQ(shown().data.images[0].lanes.size(), 1U);
    EXPECT_EQ(shown().data.images[0].load_state, ImageLoadState::Loaded)
        << "redo on the image on screen keeps its pixels";
}

#if defined(__linux__)
// The working memory a model detection keeps for the next one (taken and returned as a run
// does): it serves detections on the image on screen and goes back when they stop.
void detect() {
    // 3 << 20 = 3,145,728 bytes, allocated and released as a detection run does; the release
    // leaves the pages kept.
    dnq_common::platform::release_pages(dnq_common::platform::allocate_pages(std::size_t{3} << 20));
}

TEST_F(AppStateBrowsing, DetectionMemoryGoesBackThirtySecondsAfterTheLastDetection) {
    using dnq_common::platform::kept_pages_bytes;
    visit(shown(), 0);
    detect();
    // hold(29.0) gives about 29 s of frames, and the kept memory stays.
    hold(29.0);
    EXPECT_GT(kept_pages_bytes(), 0U) << "29 s after a detection";
    // A second detection restarts the 30 s count.
    detect();
    hold(29.0);
    EXPECT_GT(kept_pages_bytes(), 0U) << "29 s after the next one";
    // 1.5 s more puts the last detection 30.5 s back, and by then nothing is kept.
    hold(1.5);
    EXPECT_EQ(kept_pages_bytes(), 0U) << "30 s after the last one";
}

TEST_F(AppStateBrowsing, ShowingAnotherImageGivesDetectionMemoryBack) {
    using dnq_common::platform::kept_pages_bytes;
    visit(shown(), 0);
    detect();
    hold(1.0);
    ASSERT_GT(kept_pages_bytes(), 0U);
    // The visit alone, with no frame in between, gives the memory back.
    visit(shown(), 1);
    EXPECT_EQ(kept_pages_bytes(), 0U) << "not on top of the image loaded now";
}
#endif

TEST_F(AppStateBrowsing, BrowsingDoesNotVoidTheRedo) {
    visit(shown(), 2);
    add_lane(shown(), 3);
    hold(1.5);
    // The undo moves the lane to the redo list; the two checks confirm both halves.
    state_.undo();
    ASSERT_TRUE(shown().data.images[2].lanes.empty());
    ASSERT_TRUE(state_.undoer.has_redo(state_.current_experiment));
    // Half a second with the undone state on screen, then visits away and back held 1.5 s each.
    // None of this is a change, so the redo stays.
    hold(0.5);
    visit(shown(), 4);
    hold(1.5);
    visit(shown(), 2);
    hold(1.5);
    EXPECT_TRUE(state_.undoer.has_redo(state_.current_experiment));
    state_.redo();
    EXPECT_EQ(shown().data.images[2].lanes.size(), 1U);
}

TEST_F(AppStateBrowsing, UndoOnTheImageOnScreenKeepsItsPixels) {
    visit(shown(), 1);
    hold(1.5);
    // The address of the decoded image before the edit; undo and redo must keep this same object.
    const auto* pixels_before = &shown().data.images[1].processor->image();
    add_lane(shown(), 3);
    hold(1.5);

    struct Step {
        const char* label;
        // Each step calls undo or redo through this member pointer, then checks lanes, pixels and
        // the tab.
        void (AppState::*op)();
        std::size_t lanes;
    };
    const Step steps[] = {{"undo", &AppState::undo, 0}, {"redo", &AppState::redo, 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        (state_.*step.op)();
        const ImageData& image = shown().data.images[1];
        EXPECT_EQ(image.lanes.size(), step.lanes);
        ASSERT_EQ(image.load_state, ImageLoadState::Loaded);
        ASSERT_TRUE(image.processor.has_value());
        EXPECT_EQ(&image.processor->image(), pixels_before) << "not read again from disk";
        EXPECT_EQ(shown().current_tab.ind, 1U);
        // A frame after each step lets the history see the restored state before the next step.
        frame();
    }
}

TEST_F(AppStateBrowsing, UndoOfInvertRebuildsTheGreyCopyOfTheImageOnScreen) {
    visit(shown(), 1);
    hold(1.5);
    ImageData& image = shown().data.images[1];
    // Pixel 1 of the grey copy with invert on, the default set by workspace_of.
    const std::uint8_t inverted_first = image.processor->gray().pixels[1];  // default: inverted
    image.settings.invert = !image.settings.invert;
    // The setting and the processor are flipped together, and the grey value becomes 255 minus the
    // old one.
    image.processor->update_invert_state(image.settings.invert);
    ASSERT_EQ(image.processor->gray().pixels[1], 255 - inverted_first);
    // The flipped setting becomes an undo point.
    hold(1.5);

    // The undo brings invert back on, and the grey copy of the image on screen must follow it.
    state_.undo();
    const ImageData& restored = shown().data.images[1];
    ASSERT_TRUE(restored.processor.has_value());
    EXPECT_TRUE(restored.settings.invert);
    EXPECT_EQ(restored.processor->gray().pixels[1], inverted_first)
        << "the grey copy follows the restored setting";
}

TEST(UndoHistory, KeptStatesHoldNoDecodedPixels) {
    using dnq_common::image_processing::DecodedImage;
    using dnq_common::image_processing::SampleLayout;
    // Every image loaded, one with a control copy made from a loaded image.
    State loaded = named("A");
    ImageData& image = loaded->data.images[0];
    // A 2 by 2 image of value 9, marked Loaded, plus a control copy made by clone().
    image.processor.emplace(
        DecodedImage{SampleLayout::Luma8, 2, 2, std::vector<std::uint8_t>(4, 9)}, true);
    image.load_state = ImageLoadState::Loaded;
    image.associated_control_image = std::make_unique<ImageData>(image.clone());
    // A copy under another name, fed 0.1 s after the loaded state, so it is still pending when
    // undone.
    State edited = loaded;
    edited->metadata.name = "B";

    UndoHistory history;
    history.feed_state(0.0, loaded);
    history.feed_state(0.1, edited);     // pending
    auto undone = history.undo(edited);  // the pending edit goes to the redo list
    ASSERT_TRUE(undone.has_value());
    EXPECT_EQ(name_of(*undone), "A");
    // The state handed back by undo has its pixels and load outcomes stripped, control copy
    // included.
    EXPECT_THAT(images_with_pixels(*undone), ::testing::IsEmpty()) << "an undo point";
    auto redone = history.redo(*undone);
    ASSERT_TRUE(redone.has_value());
    EXPECT_EQ(name_of(*redone), "B");
    // The redo state is stripped the same way, although the edited state fed in held pixels.
    EXPECT_THAT(images_with_pixels(*redone), ::testing::IsEmpty()) << "a redo state";
    // A state with and one without pixels are the same state.
    EXPECT_TRUE(dnq_common::models::same_experiment_state(*redone, edited));
}

}  // namespace
