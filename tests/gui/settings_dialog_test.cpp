// The Settings window: the information popup's rule, the theme kept in force, the tabs and the
// band-detection switch driven headlessly, and what is stored in the UI memory.
#include "dnq_common/widgets/settings_dialog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "dnq_common/models/settings.hpp"
#include "dnq_common/widgets/toggle_switch.hpp"
#include "harness.hpp"

namespace {

using dnq_common::models::Feature;
using dnq_common::models::feature_enabled;
using dnq_common::models::set_feature_enabled;
using dnq_common::ui_state::SettingsDialogUiState;
using dnq_test::Harness;
using namespace dnq_common::widgets::settings_dialog;

// Each case feeds the previous open flag and this frame's hover, focus and click into
// info_popup_step; the expected pair reads, going by the labels, as (open after this step, drawn
// this frame). Opening never draws in the same frame, and closing still draws once more. Focus
// alone opens a closed popup but does not keep an open one open.
TEST(SettingsInfoPopup, OpensOnHoverAndClosesAfterOneLastDraw) {
    struct Case {
        const char* label;
        bool was_open, hovered, focused, clicked;
        InfoPopupStep expected;
    };
    const std::array cases = {
        Case{
            "hover while closed: marked open, not drawn", false, true, false, false, {true, false}},
        Case{"focus while closed", false, false, true, false, {true, false}},
        Case{"click while closed", false, false, false, true, {true, false}},
        Case{"nothing while closed", false, false, false, false, {false, false}},
        Case{"hover while open: drawn", true, true, false, false, {true, true}},
        Case{"click while open: drawn", true, false, false, true, {true, true}},
        Case{"left while open: closed, drawn once more", true, false, false, false, {false, true}},
        Case{"only focus while open: closed", true, false, true, false, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(info_popup_step(c.was_open, c.hovered, c.focused, c.clicked), c.expected);
    }
}

// Classic visuals count as dark, like the dark preset, so any style built from the stock presets
// is classified.
TEST(SettingsTheme, StandardVisualsAndSync) {
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    EXPECT_FALSE(visuals_are_dark(style));
    ImGui::StyleColorsDark(&style);
    EXPECT_TRUE(visuals_are_dark(style));
    ImGui::StyleColorsClassic(&style);
    EXPECT_TRUE(visuals_are_dark(style));

    // An unusual padding marks a non-colour field, so a sync_theme that reset the whole style
    // instead of only the colours would show here.
    style.WindowPadding = ImVec2(17.0F, 3.0F);
    SettingsDialogLogic logic;
    logic.state.theme_is_dark = false;
    // sync_theme returns true only when it had to change the visuals to match state.theme_is_dark,
    // and false on a second call with nothing left to change.
    EXPECT_TRUE(logic.sync_theme(style));
    EXPECT_FALSE(visuals_are_dark(style));
    EXPECT_EQ(style.WindowPadding.x, 17.0F) << "only the colours change";
    EXPECT_FALSE(logic.sync_theme(style)) << "already in force";
}

// SetUp and TearDown both switch band detection on, so every test starts from the same feature
// setting and a test that switches it off does not carry that into the next one.
struct SettingsFixture : ::testing::Test {
    void SetUp() override { set_feature_enabled(Feature::AiBandDetection, true); }
    void TearDown() override { set_feature_enabled(Feature::AiBandDetection, true); }

    // Reads back what the dialog stored in the harness context's UI memory under its state ID.
    SettingsDialogUiState stored() {
        return SettingsDialogUiState::load_from_mem_ctx(h.context(), kSettingsDialogStateId);
    }
    // ImGui treats the text after "###" as the window ID, so this lookup does not depend on the
    // visible title.
    ImGuiWindow* window() { return ImGui::FindWindowByName("Settings###settings_dialog"); }
    // The child window of the dialog whose name holds `part`.
    ImGuiWindow* child(const char* part) {
        // Returns the first matching window. Skipping inactive windows means a child left over
        // from an earlier frame, such as one from a closed dialog, is not returned.
        for (ImGuiWindow* w : GImGui->Windows) {
            if (std::string(w->Name).find(part) != std::string::npos && w->Active) return w;
        }
        return nullptr;
    }
    // The centre of the first switch in the content child.
    ImVec2 first_switch() {
        ImGuiWindow* content = child("##settings_content");
        EXPECT_NE(content, nullptr);
        // (-1, -1) lies off the display, so after the failed EXPECT is recorded a click there hits
        // nothing.
        if (content == nullptr) return ImVec2(-1.0F, -1.0F);
        const float height = ImGui::GetFrameHeight();
        return ImVec2(content->DC.CursorStartPos.x + height * 0.9F,
                      content->DC.CursorStartPos.y + height * 0.5F);
    }

    Harness h;
    bool open = true;
    int loads = 0;
    // The dialog is rebuilt from `open` on every frame. The Done test expects `open` to turn
    // false, so the dialog writes back to this flag. `loads` counts calls to the callback.
    std::function<void()> frame = [this] {
        SettingsDialog{open, 600.0F, 400.0F, [this] { ++loads; }}.show(h.context());
    };
};

// With the dialog closed, nothing is read or written: the UI memory stays empty and the light
// visuals set here remain.
TEST_F(SettingsFixture, ClosedDialogLoadsAndStoresNothing) {
    open = false;
    ImGui::StyleColorsLight();
    h.frames(2, frame);
    EXPECT_EQ(dnq_common::ui_state::ui_memory(h.context()).size(), 0U);
    EXPECT_EQ(window(), nullptr);
    EXPECT_FALSE(visuals_are_dark(ImGui::GetStyle())) << "the stored theme is not applied";
}

// On a first opening with empty UI memory, the default state is stored and applied: dark visuals,
// even though the toolkit was light, and the Features tab.
TEST_F(SettingsFixture, FirstOpeningAsksForDarkVisualsAndShowsFeatures) {
    ImGui::StyleColorsLight();
    h.frame(frame);
    EXPECT_TRUE(visuals_are_dark(ImGui::GetStyle()));
    EXPECT_EQ(stored(), SettingsDialogUiState{});
    EXPECT_EQ(stored().active_tab, SettingsDialogTab::Features);
}

// Several frames let the dialog settle its size and position before positions are read from it.
TEST_F(SettingsFixture, DoneClosesTheDialog) {
    h.frames(3, frame);
    ImGuiWindow* dialog = window();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Flags & ImGuiWindowFlags_NoMove, ImGuiWindowFlags_NoMove);
    EXPECT_EQ(dialog->Flags & ImGuiWindowFlags_NoResize, ImGuiWindowFlags_NoResize);
    // Centred on the display.
    EXPECT_NEAR(dialog->Pos.x + dialog->Size.x * 0.5F, 512.0F, 1.0F);
    EXPECT_NEAR(dialog->Pos.y + dialog->Size.y * 0.5F, 384.0F, 1.0F);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Done sits at the bottom-right corner inside the window padding and is as wide as its text
    // plus the frame padding on both sides. The click aims at its centre.
    const float done_width = ImGui::CalcTextSize("Done").x + style.FramePadding.x * 2.0F;
    const ImVec2 done(
        dialog->Pos.x + dialog->Size.x - style.WindowPadding.x - done_width * 0.5F,
        dialog->Pos.y + dialog->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() * 0.5F);
    h.click(done, frame);
    EXPECT_FALSE(open);
}

TEST_F(SettingsFixture, FeatureSwitchWritesTheSettingAndLoadsOnlyWhenSwitchedOn) {
    // Two frames make the content child exist before first_switch reads its cursor.
    h.frames(2, frame);
    h.click(first_switch(), frame);
    EXPECT_FALSE(feature_enabled(Feature::AiBandDetection));
    EXPECT_EQ(loads, 0) << "switching off only changes the setting";
    // Only switching on calls the load callback, so after an off click and then an on click the
    // count is exactly one.
    h.click(first_switch(), frame);
    EXPECT_TRUE(feature_enabled(Feature::AiBandDetection));
    EXPECT_EQ(loads, 1);
}

TEST_F(SettingsFixture, AppearanceTabAndThemeSwitch) {
    h.frames(2, frame);
    ImGuiWindow* tabs = child("##settings_tabs");
    ASSERT_NE(tabs, nullptr);
    // "Appearance" is the tab list's first entry.
    h.click(ImVec2(tabs->DC.CursorStartPos.x + 10.0F,
                   tabs->DC.CursorStartPos.y + ImGui::GetFontSize() * 0.5F),
            frame);
    EXPECT_EQ(stored().active_tab, SettingsDialogTab::Appearance);
    EXPECT_TRUE(visuals_are_dark(ImGui::GetStyle()));

    // The switch stands after the labels "Theme:" and "Light".
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGuiWindow* content = child("##settings_content");
    ASSERT_NE(content, nullptr);
    // The x position skips both labels and the two item spacings between them, then goes 0.9 frame
    // heights into the switch, as in first_switch.
    const float x = content->DC.CursorStartPos.x + ImGui::CalcTextSize("Theme:").x +
                    ImGui::CalcTextSize("Light").x + style.ItemSpacing.x * 2.0F +
                    ImGui::GetFrameHeight() * 0.9F;
    bool light_in_click_frame = false;
    // Move, press and release happen in separate frames so the switch sees a full click. The check
    // runs inside the release frame, just after show, so the theme must change within that frame.
    h.mouse_move(ImVec2(x, content->DC.CursorStartPos.y + ImGui::GetFrameHeight() * 0.5F));
    h.frame(frame);
    h.mouse_button(true);
    h.frame(frame);
    h.mouse_button(false);
    h.frame([&] {
        frame();
        light_in_click_frame = !visuals_are_dark(ImGui::GetStyle());
    });
    EXPECT_TRUE(light_in_click_frame) << "applied in the frame of the click";
    EXPECT_FALSE(stored().theme_is_dark);

    // Closing and reopening keeps the light visuals.
    open = false;
    // After the dialog is closed and reopened, the stored light theme and the Appearance tab come
    // back from the UI memory.
    h.frame(frame);
    open = true;
    h.frames(2, frame);
    EXPECT_FALSE(visuals_are_dark(ImGui::GetStyle()));
    EXPECT_EQ(stored().active_tab, SettingsDialogTab::Appearance);
}

}  // namespace

namespace {

// Relative luminance with the sRGB (Rec. 709) weights, applied directly to the stored channels:
// white gives 1.0 and black gives 0.0.
float luminance(ImU32 colour) {
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
    return 0.2126F * c.x + 0.7152F * c.y + 0.0722F * c.z;
}

// A switched-off (and a switched-on) switch shows its track against the window and its knob
// against the track, in the light visuals as in the dark ones.
TEST(ToggleSwitchLook, TrackAndKnobStandOutInBothThemes) {
    // Each of the four theme and state combinations gets a fresh harness, so visuals from one case
    // cannot carry into the next.
    for (const bool dark : {true, false}) {
        for (bool on : {false, true}) {
            SCOPED_TRACE(std::string(dark ? "dark" : "light") + (on ? ", on" : ", off"));
            Harness h;
            apply_visuals(ImGui::GetStyle(), dark);
            ImU32 track = 0;
            ImU32 knob = 0;
            h.frame([&] {
                ImGui::Begin("switch host");
                ImDrawList* list = ImGui::GetWindowDrawList();
                // Vertices added before the switch are skipped by starting from the count taken
                // here.
                const int first = list->VtxBuffer.Size;
                dnq_common::widgets::toggle_switch::toggle_switch("##switch", &on);
                // The track is filled first, the knob last; the anti-aliased fringe vertices
                // are transparent.
                track = list->VtxBuffer[first].col;
                // Scanning back from the last vertex finds the knob's last opaque vertex and skips
                // the transparent fringe.
                for (int i = list->VtxBuffer.Size - 1; i >= first; --i) {
                    if ((list->VtxBuffer[i].col >> IM_COL32_A_SHIFT) != 0) {
                        knob = list->VtxBuffer[i].col;
                        break;
                    }
                }
                ImGui::End();
            });
            const float window = luminance(ImGui::GetColorU32(ImGuiCol_WindowBg));
            // A gap of 0.2 in luminance is the minimum contrast required, both between track and
            // window and between knob and track.
            EXPECT_GE(std::abs(luminance(track) - window), 0.2F) << "track lost in the window";
            EXPECT_GE(std::abs(luminance(knob) - luminance(track)), 0.2F) << "knob lost";
        }
    }
}

}  // namespace
