// The status bar's texts, colours, model glyph and saved-state chip, worked out by hand from
// the bar's rules, and one headless frame of the bar itself.
#include "dnq_common/widgets/status_bar.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <chrono>
#include <string>
#include <vector>

#include "dnq_common/models/settings.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono;
using dnq_common::image_processing::ModelLoadState;
using dnq_common::models::AppStats;
using dnq_common::models::Rgba;
using namespace dnq_common::widgets::status_bar;

// By the cases below, kLightRed is the failed glyph's colour in light visuals and kDarkRed the red
// of dark visuals; the disabled glyph expects kDarkRed in light visuals too.
constexpr Rgba kDarkRed{255, 128, 128, 255};
constexpr Rgba kLightRed{139, 0, 0, 255};
constexpr Rgba kDarkGreen{144, 238, 144, 255};
constexpr Rgba kOrange{230, 120, 0, 255};

// The enabled flag is decided before the state, so a disabled feature shows ✖ even while Loaded. A
// nullopt state, as read while the state lock is busy, gives the unknown-state "?". A value
// outside the named states falls to the Failed glyph and text.
TEST(StatusBarGlyph, FeatureSwitchFirstThenLoadState) {
    struct Case {
        const char* label;
        bool enabled;
        std::optional<ModelLoadState> state;
        bool dark;
        std::string_view glyph;
        Rgba colour;
        std::string_view hover;
    };
    const std::array cases = {
        Case{"disabled while loaded, dark", false, ModelLoadState::Loaded, true, "✖", kDarkRed,
             "AI band detection is disabled in settings"},
        Case{"disabled while loaded, light", false, ModelLoadState::Loaded, false, "✖", kDarkRed,
             "AI band detection is disabled in settings"},
        Case{"busy lock reads as not tried", true, std::nullopt, true, "?", kDarkRed,
             "Band detection model state unknown. Expect reduced functionality."},
        Case{"loading, light", true, ModelLoadState::Loading, false, "⧗", kOrange,
             "Band detection model loading"},
        Case{"loading, dark", true, ModelLoadState::Loading, true, "⧗", kOrange,
             "Band detection model loading"},
        Case{"loaded, dark", true, ModelLoadState::Loaded, true, "●", kDarkGreen,
             "Band detection model loaded"},
        Case{"failed, light", true, ModelLoadState::Failed, false, "✖", kLightRed,
             "Failed to load band detection model. Expect reduced functionality."},
        Case{"beyond the known states", true, static_cast<ModelLoadState>(7), true, "✖", kDarkRed,
             "Failed to load band detection model. Expect reduced functionality."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The theme flag only picks the palette: in every case the glyph and hover text follow
        // from enabled and state alone.
        const ModelGlyph glyph =
            model_glyph(c.enabled, c.state, StatusColours::for_visuals(c.dark));
        EXPECT_EQ(glyph.glyph, c.glyph);
        EXPECT_EQ(glyph.colour, c.colour);
        EXPECT_EQ(glyph.hover_text, c.hover);
    }
}

TEST(StatusBarTexts, RuntimeCountsWholeSecondsOfTheSession) {
    // Only the offsets from this fixed start matter; AppStats is built from it below, so elapsed
    // time is measured against it.
    const system_clock::time_point start = sys_days{2025y / 3 / 14} + hours{9};
    struct Case {
        const char* label;
        double base_hrs;
        milliseconds since_start;
        const char* expected;
    };
    // A base of 0.001 h puts the rounding edge of 0.005 h at 14.4 s: 14.9 s counts as 14 s.
    const std::array cases = {
        Case{"whole half hour", 1.5, seconds{1800}, "Runtime: 2.00 hrs"},
        Case{"base only", 12.5, milliseconds{0}, "Runtime: 12.50 hrs"},
        Case{"part second dropped", 0.001, milliseconds{14900}, "Runtime: 0.00 hrs"},
        Case{"whole second counted", 0.001, seconds{15}, "Runtime: 0.01 hrs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AppStats stats(start);
        stats.runtime_base_hrs = c.base_hrs;
        // runtime_text adds the whole seconds since start to runtime_base_hrs and prints two
        // decimals: 1.5 h plus 1800 s is 2.00, and 0.001 h plus 15 s is 0.00517 h, printed as
        // 0.01.
        EXPECT_EQ(runtime_text(stats, start + c.since_start), c.expected);
    }
}

TEST(StatusBarTexts, PointerAndMeanFrameTime) {
    // An absent pointer reads N/A; a position prints each axis to one decimal.
    EXPECT_EQ(pointer_position_text(std::nullopt), "Pointer Position: N/A");
    EXPECT_EQ(pointer_position_text(ImVec2(412.5F, 87.0F)), "Pointer Position: 412.5, 87.0");
    // An empty list has no mean and reads N/A instead of dividing by zero.
    EXPECT_EQ(mean_frame_time_text({}), "Mean CPU Usage: N/A ms / frame");
    const std::vector<double> times = {16.0, 17.0, 17.0};  // mean 16.666...
    EXPECT_EQ(mean_frame_time_text(times), "Mean CPU Usage: 16.67 ms / frame");
    const std::vector<double> one = {2.0};
    EXPECT_EQ(mean_frame_time_text(one), "Mean CPU Usage: 2.00 ms / frame");
}

// Equal time points count as saved: the chip compares last save >= request.
TEST(SavedStateChip, SavedWhenTheLastSaveIsNotEarlierThanTheRequest) {
    const system_clock::time_point request =
        sys_days{2025y / 3 / 14} + hours{10} + milliseconds{500};
    const StatusColours colours = StatusColours::for_visuals(true);
    SavedStateChip chip{request, request, colours.statistics_blue, colours.state_red};
    EXPECT_TRUE(chip.all_saved());
    EXPECT_EQ(chip.hover_text(), "All changes are saved.");
    EXPECT_EQ(chip.colour(), colours.statistics_blue);

    // One nanosecond earlier than the request already turns the chip unsaved, so times compare at
    // full clock precision.
    chip.last_saved = request - nanoseconds{1};
    EXPECT_FALSE(chip.all_saved());
    EXPECT_EQ(chip.hover_text(), "There are unsaved changes.");
    EXPECT_EQ(chip.colour(), colours.state_red);
}

// label shifts the last save by the given UTC offset and drops fractions: 08:26:53.700 plus one
// hour shows 09:26:53, and 00:30 minus one hour falls back across the day and month.
TEST(SavedStateChip, LabelIsTheLastSaveInLocalTime) {
    struct Case {
        const char* label;
        system_clock::time_point saved;
        seconds offset;
        const char* expected;
    };
    const std::array cases = {
        Case{"an hour ahead, fraction dropped",
             sys_days{2025y / 3 / 14} + hours{8} + minutes{26} + seconds{53} + milliseconds{700},
             hours{1}, "Last Saved: 2025-03-14 09:26:53"},
        Case{"behind UTC across midnight", sys_days{2025y / 3 / 1} + minutes{30}, -hours{1},
             "Last Saved: 2025-02-28 23:30:00"},
        Case{"UTC", sys_days{2024y / 12 / 31} + hours{23} + minutes{59} + seconds{59}, seconds{0},
             "Last Saved: 2024-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SavedStateChip chip{c.saved, c.saved, {}, {}};
        EXPECT_EQ(chip.label(c.offset), c.expected);
    }
}

// The first frame is drawn while this test holds the model load state lock, so the glyph is built
// from an unreadable state; two more frames then draw with frame times present.
TEST(StatusBarFrame, DrawsWithTheModelLockBusyAndThePointerOutside) {
    dnq_test::Harness h;
    AppStats stats;
    const auto now = system_clock::now();
    const auto draw = [&] {
        ImGui::Begin("bar");
        show(stats, now, now, now);
        ImGui::End();
    };
    {
        // Held until this block ends, so only the first frame sees the lock busy.
        auto busy = dnq_common::image_processing::try_lock_model_load_state();
        ASSERT_TRUE(busy.has_value());
        h.frame(draw);
    }
    // The harness has moved no mouse, so the pointer text takes its N/A path.
    EXPECT_FALSE(ImGui::IsMousePosValid());
    stats.frame_times = {16.0, 17.0};
    h.frames(2, draw);
}

}  // namespace

namespace {

// The window backend keeps reporting the pointer of a focused window after it has left it:
// the bar shows a position only while the pointer is over the window.
TEST(StatusBarFrame, PointerPositionOnlyOverTheWindow) {
    struct Case {
        const char* label;
        ImVec2 pointer;
        const char* expected;
    };
    // Left and top edges are inside, the right edge at 1024 is outside, as is y = -0.5; -FLT_MAX
    // on both axes is ImGui's value for no mouse position.
    const Case cases[] = {
        {"inside", {412.0F, 87.0F}, "Pointer Position: 412.0, 87.0"},
        {"top-left corner", {0.0F, 0.0F}, "Pointer Position: 0.0, 0.0"},
        {"left of the window", {-30.0F, 100.0F}, "Pointer Position: N/A"},
        {"above the window", {100.0F, -0.5F}, "Pointer Position: N/A"},
        {"on the right edge", {1024.0F, 100.0F}, "Pointer Position: N/A"},
        {"below and right", {1500.0F, 900.0F}, "Pointer Position: N/A"},
        {"no position", {-FLT_MAX, -FLT_MAX}, "Pointer Position: N/A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new 1024 x 768 harness per case, so no earlier pointer carries over.
        dnq_test::Harness h(ImVec2(1024.0F, 768.0F));
        AppStats stats;
        const auto now = system_clock::now();
        std::string shown;
        h.mouse_move(c.pointer);
        h.frame([&] {
            ImGui::Begin("bar");
            const auto labels = status_labels(stats, now, now, now);
            // Entry 4 holds the pointer text; the same labels are then drawn, so the checked text
            // is the one shown.
            shown = labels.at(4).text;
            show(labels);
            ImGui::End();
        });
        EXPECT_EQ(shown, c.expected);
    }
}

}  // namespace
