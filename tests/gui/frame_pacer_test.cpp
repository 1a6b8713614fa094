// When the event loop draws, and that input the toolkit holds back for later frames is drawn
// without waiting for another wake-up.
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

}  // namespace
