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

void deliver_input_before_close(bool input_seen, const ImGuiContext& ctx,
                                const std::function<void()>& draw_frame) {
    // A pointer released (or moved) in the same wake-up as the close would otherwise never
    // reach the records, and the saved experiment would lack it. The toolkit hands out at
    // least one queued event per frame, so the loop ends.
    if (!input_seen && !toolkit_holds_queued_input(ctx)) return;
    do {
        draw_frame();
    } while (toolkit_holds_queued_input(ctx));
}

}  // namespace dnq_common::platform
