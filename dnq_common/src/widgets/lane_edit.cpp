#include "dnq_common/widgets/lane_edit.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <utility>

#include "dnq_common/utils/float_text.hpp"
#include "dnq_common/utils/saturating.hpp"
#include "dnq_common/widgets/flow_layout.hpp"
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

void text_with_hint(const char* text, const char* hint) {
    ImGui::TextUnformatted(text);
    ImGui::SetItemTooltip("%s", hint);
}

/// The smallest size a value is drawn at to keep it on one line, as a share of the font size.
constexpr float kMinValueScale = 0.6F;

// A value that is wider than the space left is drawn smaller so it stays whole on one line
// (a number broken over lines reads as other numbers); only one too long even at the smallest
// size is wrapped at the edge.
void value_with_hint(const std::string& text, const char* hint) {
    const float available = ImGui::GetContentRegionAvail().x;
    const float natural = ImGui::CalcTextSize(text.c_str()).x;
    if (natural <= available) {
        text_with_hint(text.c_str(), hint);
        return;
    }
    const float scale = std::max(available / natural, kMinValueScale);
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize() * scale;
    const float wrap = natural * scale <= available ? 0.0F : std::max(available, 1.0F);
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddText(font, size, pos, ImGui::GetColorU32(ImGuiCol_Text),
                                        text.c_str(), nullptr, wrap);
    ImGui::Dummy(ImVec2(std::min(extent.x, std::max(available, 1.0F)), extent.y));
    ImGui::SetItemTooltip("%s", hint);
}

// A whole-number drag field over [0, max], `width` points wide; the value is clamped before
// and after, since the toolkit neither clamps nor edits when its bounds collapse.
void position_field(const char* id, std::uint32_t& value, std::uint32_t max, float width) {
    value = std::min(value, max);
    const std::uint32_t min = 0;
    ImGui::SetNextItemWidth(std::max(width, 1.0F));
    ImGui::DragScalar(id, ImGuiDataType_U32, &value, 1.0F, &min, &max, "%u",
                      ImGuiSliderFlags_AlwaysClamp);
    value = std::min(value, max);
}

// "x:" and "y:" with their fields: beside "ROI Position:" when both fit there, else both on
// the next line, else one per line; a field is never narrower than its largest value.
void position_row(models::Region& roi, const PositionLimits& limits) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string widest = std::to_string(std::max(limits.x_max, limits.y_max));
    const float field_min =
        ImGui::CalcTextSize(widest.c_str()).x + style.FramePadding.x * 2.0F + 1.0F;
    const float label = std::max(ImGui::CalcTextSize("x:").x, ImGui::CalcTextSize("y:").x);
    const float unit_min = label + style.ItemSpacing.x + field_min;
    const float pair_min = 2.0F * unit_min + style.ItemSpacing.x;

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("ROI Position:");
    bool pair_on_one_line = flow_layout::same_line_if_fits(pair_min);
    if (!pair_on_one_line) pair_on_one_line = ImGui::GetContentRegionAvail().x >= pair_min;
    const float line_width = pair_on_one_line
                                 ? (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) * 0.5F
                                 : ImGui::GetContentRegionAvail().x;
    const float field_width = line_width - label - style.ItemSpacing.x;

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("x:");
    ImGui::SameLine();
    position_field("##roi_x", roi.x, limits.x_max, field_width);
    if (pair_on_one_line) ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("y:");
    ImGui::SameLine();
    position_field("##roi_y", roi.y, limits.y_max, field_width);
}

// The read-out grid: two rows of three cells where they fit side by side; in a narrow panel
// one cell a row, each value whole on its own line.
void intensity_grid(std::size_t index, const IntensityCells& cells) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float cell_padding = style.CellPadding.x * 2.0F;
    const float wide_width =
        ImGui::CalcTextSize("Intensity:").x +
        std::max(ImGui::CalcTextSize("Sum").x, ImGui::CalcTextSize(cells.sum.c_str()).x) +
        std::max(ImGui::CalcTextSize("Norm").x, ImGui::CalcTextSize(cells.norm.c_str()).x) +
        3.0F * cell_padding;
    const bool side_by_side = wide_width <= ImGui::GetContentRegionAvail().x;
    const std::string id = intensity_table_id(index);
    if (side_by_side) {
        // Each column as wide as its cells, which fit in one line each.
        constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
        if (!ImGui::BeginTable(id.c_str(), 3, kFlags)) return;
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
        return;
    }
    // Narrow: one column, each value on a line of its own under its name.
    if (!ImGui::BeginTable(id.c_str(), 1, ImGuiTableFlags_RowBg)) return;
    ImGui::TableSetupColumn("##cells", ImGuiTableColumnFlags_WidthStretch);
    const auto row = [] {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
    };
    row();
    ImGui::TextUnformatted("Intensity:");
    row();
    text_with_hint("Sum", kSumHint);
    row();
    value_with_hint(cells.sum, kSumHint);
    row();
    text_with_hint("Norm", kNormHint);
    row();
    value_with_hint(cells.norm, kNormHint);
    ImGui::EndTable();
}

}  // namespace

std::uint32_t IntensityCells::adjusted_sum(const models::Intensity& intensity) {
    return utils::sat_sub(intensity.raw_summed, intensity.background);
}

IntensityCells IntensityCells::from(std::span<const models::Lane> lanes, std::size_t index) {
    if (index >= lanes.size() || !lanes[index].roi || !lanes[index].roi->intensity) {
        return {kNotAvailable, kNotAvailable};
    }
    IntensityCells cells;
    cells.sum = std::to_string(adjusted_sum(*lanes[index].roi->intensity));
    const auto norm = models::normalized_intensity(lanes, index);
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
            position_row(roi, limits);
            const IntensityCells cells = image_lanes.empty()
                                             ? IntensityCells::from(std::span(&lane, 1), 0)
                                             : IntensityCells::from(image_lanes, index);
            intensity_grid(index, cells);
        }
    }
    ImGui::PopID();
    return header;
}

}  // namespace dnq_common::widgets::lane_edit
