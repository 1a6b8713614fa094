// When the event loop draws, and that input the toolkit holds back for later frames, and a
// layout not settled yet, are drawn without waiting for another wake-up.
#include "dnq_common/platform/gui/frame_pacer.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using dnq_common::platform::FramePacer;
using dnq_common::platform::toolkit_holds_queued_input;
using dnq_common::platform::toolkit_layout_unsettled;

// Frames drawn for one wake-up: drawn while the pacer asks for them; once it says the loop may
// sleep and no new event comes, the loop sleeps.
int frames_until_idle(FramePacer& pacer, bool input_seen, bool repaint_due,
                      const std::function<bool()>& draw_frame) {
    int frames = 0;
    while (pacer.should_draw(input_seen, repaint_due)) {
        input_seen = false;
        repaint_due = false;
        pacer.after_frame(draw_frame());
        ++frames;
        if (frames > 1000) break;
    }
    return frames;
}

TEST(FramePacer, SettlesAfterStartAndInputAndOtherwiseDrawsOnRequest) {
    FramePacer pacer;
    EXPECT_FALSE(pacer.may_wait());
    // A new window: sized in the first frame, shown in the second, settled in the third.
    EXPECT_EQ(frames_until_idle(pacer, false, false, [] { return false; }), 3);
    EXPECT_TRUE(pacer.may_wait());
    EXPECT_EQ(frames_until_idle(pacer, false, false, [] { return false; }), 0);
    EXPECT_EQ(frames_until_idle(pacer, true, false, [] { return false; }),
              FramePacer::kFramesAfterInput);
    EXPECT_EQ(frames_until_idle(pacer, false, true, [] { return false; }), 1);
    // While the toolkit holds input, frames go on; the last two settle what it handed out.
    int held = 3;
    EXPECT_EQ(frames_until_idle(pacer, true, false, [&] { return --held > 0; }),
              3 + FramePacer::kFramesAfterInput - 1);
}

// A fast typist: the presses and releases of three keys and their characters arrive in one
// wake-up. The toolkit hands them to successive frames; all of them reach the text field
// before the loop sleeps.
TEST(FramePacer, InputQueuedTogetherReachesTheFieldInOneWakeUp) {
    dnq_test::Harness h;
    char buffer[64] = {};
    const auto body = [&] {
        ImGui::Begin("typing");
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##field", buffer, sizeof buffer);
        ImGui::End();
    };
    FramePacer pacer;
    frames_until_idle(pacer, false, false, [&] {
        h.frame(body);
        return toolkit_holds_queued_input(*h.context());
    });
    ASSERT_TRUE(pacer.may_wait());
    ASSERT_NE(GImGui->ActiveId, 0u) << "the field has the keyboard";

    for (const auto& [key, character] : std::vector<std::pair<ImGuiKey, char>>{
             {ImGuiKey_A, 'a'}, {ImGuiKey_B, 'b'}, {ImGuiKey_C, 'c'}, {ImGuiKey_A, 'a'}}) {
        h.key(key, true);
        h.io().AddInputCharacter(static_cast<unsigned>(character));
        h.key(key, false);
    }
    const int frames = frames_until_idle(pacer, true, false, [&] {
        h.frame(body);
        return toolkit_holds_queued_input(*h.context());
    });
    EXPECT_STREQ(buffer, "abca");
    EXPECT_GT(frames, FramePacer::kFramesAfterInput) << "the toolkit held nothing back";
    EXPECT_FALSE(toolkit_holds_queued_input(*h.context()));
}

// A panel whose content grows (an image's lanes appearing) is laid out in that frame for its
// old content: without its scrollbar, its rows running into the scrollbar's place. That frame
// is not shown, and the loop does not sleep on it: the next is drawn at once, however long it
// takes. Content that changes in every frame must not keep the loop from sleeping.
TEST(FramePacer, AFrameLaidOutForOldContentIsNotShownAndFollowedAtOnce) {
    dnq_test::Harness h;
    int rows = 1;
    bool alternate = false;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
        ImGui::SetNextWindowSize(ImVec2(200.0F, 120.0F));
        ImGui::Begin("panel", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        for (int row = 0; row < rows; ++row) {
            ImGui::PushID(row);
            ImGui::Button("row", ImVec2(-FLT_MIN, 0.0F));
            ImGui::PopID();
        }
        ImGui::End();
        if (alternate) rows = rows == 1 ? 40 : 1;
    };
    FramePacer pacer;
    // Whether the panel had its scrollbar, for each frame shown in one wake-up, drawn the way
    // the shell draws them.
    const auto wake_up = [&](bool repaint_due) {
        std::vector<bool> shown;
        int frames = 0;
        while (pacer.should_draw(false, repaint_due) && ++frames < 1000) {
            repaint_due = false;
            h.frame(body);
            if (!pacer.after_frame(toolkit_holds_queued_input(*h.context()),
                                   toolkit_layout_unsettled(*h.context()))) {
                shown.push_back(ImGui::FindWindowByName("panel")->ScrollbarY);
            }
        }
        return shown;
    };
    EXPECT_EQ(wake_up(false).back(), false);
    ASSERT_TRUE(pacer.may_wait());

    rows = 40;
    EXPECT_EQ(wake_up(true), std::vector<bool>{true})
        << "only the frame with the scrollbar the rows need is shown";
    EXPECT_TRUE(pacer.may_wait());
    EXPECT_FALSE(toolkit_layout_unsettled(*h.context()));

    alternate = true;
    const std::vector<bool> shown = wake_up(true);
    EXPECT_TRUE(pacer.may_wait());
    EXPECT_EQ(shown.size(), 1U) << "frames drawn on without end, or none shown";
}

}  // namespace
