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

bool FramePacer::after_frame(bool toolkit_holds_input, bool layout_unsettled) {
    if (toolkit_holds_input) frames_to_settle_ = std::max(frames_to_settle_, kFramesAfterInput);
    if (!layout_unsettled) {
        layout_frames_ = 0;
        return false;
    }
    if (layout_frames_ == kMaxLayoutFrames) return false;
    ++layout_frames_;
    frames_to_settle_ = std::max(frames_to_settle_, 1);
    return true;
}

bool toolkit_holds_queued_input(const ImGuiContext& ctx) {
    return !ctx.InputEventsQueue.empty() || !ctx.IO.InputQueueCharacters.empty();
}

bool toolkit_layout_unsettled(const ImGuiContext& ctx) {
    for (const ImGuiWindow* window : ctx.Windows) {
        // Windows not drawn this frame, and those whose content sizes the toolkit keeps as they
        // were (collapsed, or hidden while it measures them), are placed as before.
        if (!window->Active || window->Collapsed || window->Hidden) continue;
        // The content size the next frame will place this window by, as the toolkit takes it
        // from this frame's cursor extents.
        const ImVec2 start = window->DC.CursorStartPos;
        const ImVec2 max = window->DC.CursorMaxPos;
        const ImVec2 ideal_max = window->DC.IdealMaxPos;
        const ImVec2 explicit_size = window->ContentSizeExplicit;
        const auto next = [](float explicit_value, float extent) {
            return explicit_value != 0.0F ? explicit_value : IM_TRUNC(extent);
        };
        const ImVec2 content(next(explicit_size.x, max.x - start.x),
                             next(explicit_size.y, max.y - start.y));
        const ImVec2 ideal(next(explicit_size.x, ImMax(max.x, ideal_max.x) - start.x),
                           next(explicit_size.y, ImMax(max.y, ideal_max.y) - start.y));
        if (content.x != window->ContentSize.x || content.y != window->ContentSize.y ||
            ideal.x != window->ContentSizeIdeal.x || ideal.y != window->ContentSizeIdeal.y) {
            return true;
        }
    }
    return false;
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
