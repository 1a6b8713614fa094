#include "dnq_common/platform/gui/frame_pacer.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace dnq_common::platform {

bool FramePacer::should_draw(bool input_seen, bool repaint_due) {
    if (input_seen) frames_to_settle_ = std::max(frames_to_settle_, kFramesAfterInput);
    if (frames_to_settle_ == 0 && !repaint_due) return false;
    frames_to_settle_ = std::max(frames_to_settle_ - 1, 0);
    return true;
}

void FramePacer::after_frame(bool toolkit_holds_input) {
    if (toolkit_holds_input) frames_to_settle_ = std::max(frames_to_settle_, kFramesAfterInput);
}

bool toolkit_holds_queued_input(const ImGuiContext& ctx) {
    return !ctx.InputEventsQueue.empty() || !ctx.IO.InputQueueCharacters.empty();
}

}  // namespace dnq_common::platform
