#include "dnq_common/widgets/toggle_switch.hpp"

#include <imgui.h>

#include <algorithm>

namespace dnq_common::widgets::toggle_switch {

bool toggle_switch(const char* str_id, bool* value) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    const float width = height * 1.6F;
    const float radius = height * 0.5F;
    bool changed = false;
    if (ImGui::InvisibleButton(str_id, ImVec2(width, height))) {
        *value = !*value;
        changed = true;
    }
    const bool hovered = ImGui::IsItemHovered();
    // Off, the track is a mid grey that stands out from the window in the light visuals as in
    // the dark ones (the frame colour of the light visuals is the window's own white); the
    // knob is white on either track.
    ImGuiCol track = *value ? ImGuiCol_ButtonActive : ImGuiCol_ScrollbarGrab;
    if (hovered) track = *value ? ImGuiCol_ButtonHovered : ImGuiCol_ScrollbarGrabHovered;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec4 track_colour = ImGui::GetStyleColorVec4(track);
    track_colour.w = 1.0F;
    draw->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + height),
                        ImGui::GetColorU32(track_colour), radius);
    const float knob_x = *value ? pos.x + width - radius : pos.x + radius;
    draw->AddCircleFilled(ImVec2(knob_x, pos.y + radius), std::max(radius - 2.0F, 1.0F),
                          ImGui::GetColorU32(IM_COL32_WHITE));
    return changed;
}

}  // namespace dnq_common::widgets::toggle_switch
