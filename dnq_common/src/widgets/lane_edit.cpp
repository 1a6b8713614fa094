#include "dnq_common/widgets/lane_edit.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "dnq_common/utils/float_text.hpp"
#include "dnq_common/utils/saturating.hpp"
#include "dnq_common/widgets/toggle_switch.hpp"

namespace dnq_common::widgets::lane_edit {

namespace {

constexpr const char* kNotAvailable = "N/A";
constexpr const char* kControlHint =
    "Indicate if this lane is a control lane for use during analysis.";
constexpr const char* kSumHint =
    "Sum of all pixel values after the background value is subtracted from each pixel.";
constexpr const char* kNormHint =
    "Intensity normalized to the loading and internal control if provided. \n"
    "If only one of the controls is missing, the intensity is normalized to only that value.";
constexpr float kPositionFieldWidth = 48.0F;

void text_with_hint(const char* text, const char* hint) {
    ImGui::TextUnformatted(text);
    ImGui::SetItemTooltip("%s", hint);
}

// A whole-number drag field over [0, max]; the value is clamped before and after, since the
// toolkit neither clamps nor edits when its bounds collapse.
void position_field(const char* id, std::uint32_t& value, std::uint32_t max) {
    value = std::min(value, max);
    const std::uint32_t min = 0;
    ImGui::SetNextItemWidth(kPositionFieldWidth);
    ImGui::DragScalar(id, ImGuiDataType_U32, &value, 1.0F, &min, &max, "%u",
                      ImGuiSliderFlags_AlwaysClamp);
    value = std::min(value, max);
}

}  // namespace

std::uint32_t IntensityCells::adjusted_sum(const models::Intensity& intensity) {
    return utils::sat_sub(intensity.raw_summed, intensity.background);
}

std::optional<double> IntensityCells::normalized(const models::Intensity& intensity) {
    const double adjusted = static_cast<double>(adjusted_sum(intensity));
    if (intensity.loading_factor) {
        const double loading = *intensity.loading_factor;
        if (!intensity.loading_adjusted_internal_factors.empty()) {
            return loading *
                   (models::factor_mean(intensity.loading_adjusted_internal_factors) * adjusted);
        }
        return loading * adjusted;
    }
    if (!intensity.internal_factors.empty())
        return models::factor_mean(intensity.internal_factors) * adjusted;
    return std::nullopt;
}

IntensityCells IntensityCells::from(const std::optional<models::Intensity>& intensity) {
    if (!intensity) return {kNotAvailable, kNotAvailable};
    IntensityCells cells;
    cells.sum = std::to_string(adjusted_sum(*intensity));
    const auto norm = normalized(*intensity);
    cells.norm = norm ? utils::csv_float(*norm) : kNotAvailable;
    return cells;
}

PositionLimits PositionLimits::for_roi(UintRange x_range, UintRange y_range,
                                       const models::Region& roi) {
    return {utils::sat_sub(x_range.end, roi.width), utils::sat_sub(y_range.end, roi.height)};
}

std::uint32_t PositionLimits::clamp_x(std::uint32_t x) const {
    return std::min(x, x_max);
}

std::uint32_t PositionLimits::clamp_y(std::uint32_t y) const {
    return std::min(y, y_max);
}

std::string intensity_table_id(std::size_t index) {
    return "lane_" + std::to_string(index) + "_intensity_table";
}

ItemResponse LaneEdit::ui() {
    ImGui::PushID(static_cast<int>(index));
    const std::string title = "Lane " + std::to_string(index + 1) + "###lane_header";
    // The lane record holds the open state, so it is saved with the experiment.
    ImGui::SetNextItemOpen(lane.settings.is_open, ImGuiCond_Always);
    const bool open = ImGui::CollapsingHeader(title.c_str());
    lane.settings.is_open = open;
    const ItemResponse header{ImGui::GetItemID(), ImGui::IsItemHovered(), ImGui::IsItemClicked()};

    if (ImGui::BeginPopupContextItem("lane_context_menu")) {
        if (ImGui::Button("Remove Lane")) {
            if (on_remove) {
                auto remove = std::exchange(on_remove, nullptr);
                remove();
            }
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    if (open) {
        ImGui::BeginGroup();
        toggle_switch::toggle_switch("##is_control", &lane.is_control);
        ImGui::SameLine();
        ImGui::TextUnformatted("Is Control");
        ImGui::EndGroup();
        ImGui::SetItemTooltip("%s", kControlHint);

        if (lane.roi) {
            models::Region& roi = *lane.roi;
            const PositionLimits limits = PositionLimits::for_roi(x_range, y_range, roi);
            ImGui::TextUnformatted("ROI Position:");
            ImGui::SameLine();
            ImGui::TextUnformatted("x:");
            ImGui::SameLine();
            position_field("##roi_x", roi.x, limits.x_max);
            ImGui::SameLine();
            ImGui::TextUnformatted("y:");
            ImGui::SameLine();
            position_field("##roi_y", roi.y, limits.y_max);

            const IntensityCells cells = IntensityCells::from(roi.intensity);
            if (ImGui::BeginTable(intensity_table_id(index).c_str(), 3, ImGuiTableFlags_RowBg)) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TableNextColumn();
                text_with_hint("Sum", kSumHint);
                ImGui::TableNextColumn();
                text_with_hint("Norm", kNormHint);
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextUnformatted("Intensity:");
                ImGui::TableNextColumn();
                text_with_hint(cells.sum.c_str(), kSumHint);
                ImGui::TableNextColumn();
                text_with_hint(cells.norm.c_str(), kNormHint);
                ImGui::EndTable();
            }
        }
    }
    ImGui::PopID();
    return header;
}

}  // namespace dnq_common::widgets::lane_edit
