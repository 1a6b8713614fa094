/*
 * Lays widgets out left to right and wraps them to a new line when the next one would not fit.
 * line_starts and line_count plan the wrapping from given widths, while the rest measure the live
 * window.
 */
#include "dnq_common/widgets/flow_layout.hpp"

#include <algorithm>

namespace dnq_common::widgets::flow_layout {

// For example, widths 40, 40 and 40 with gap 10 and available 100 give lines of 40, then 90, then
// 140; since 140 exceeds 100, the third width starts line two. The first width always starts a
// line.
std::vector<bool> line_starts(std::span<const float> widths, float gap, float available) {
    std::vector<bool> starts;
    starts.reserve(widths.size());
    float line_end = 0.0F;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const bool starts_line = i == 0 || line_end + gap + widths[i] > available;
        starts.push_back(starts_line);
        line_end = starts_line ? widths[i] : line_end + gap + widths[i];
    }
    return starts;
}

std::size_t line_count(std::span<const float> widths, float gap, float available) {
    const std::vector<bool> starts = line_starts(widths, gap, available);
    return static_cast<std::size_t>(std::count(starts.begin(), starts.end(), true));
}

float button_width(const char* label) {
    return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0F;
}

float content_right() {
    return ImGui::GetWindowPos().x + ImGui::GetContentRegionMax().x;
}

float width_beside_last_item() {
    return content_right() - (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x);
}

bool same_line_if_fits(float next_width) {
    if (next_width > width_beside_last_item()) return false;
    ImGui::SameLine();
    return true;
}

}  // namespace dnq_common::widgets::flow_layout
