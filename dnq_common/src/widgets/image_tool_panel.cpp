#include "dnq_common/widgets/image_tool_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/ui_state.hpp"
#include "dnq_common/widgets/flow_layout.hpp"
#include "dnq_common/widgets/toggle_switch.hpp"

namespace dnq_common::widgets::image_tool_panel {

namespace {

using models::ImageData;
using ui_state::ImageToolPanelUiState;

constexpr const char* kNoControl = "None (N/A)";
// Before the name: a long name would push it out of the box.
constexpr const char* kNotApplied = "(not applied) ";
constexpr const char* kLoadingControlHint =
    "Select a control image to use for normalization. This list is filtered to images that have "
    "a 1:1 mapping of lanes and ROIs to the current image.";
/// The width at which hover texts wrap, in font heights.
constexpr float kHintWrapEms = 24.0F;
/// Half the width of the grip on the panel's left edge that resizes it.
constexpr float kResizeGrip = 3.0F;
/// The narrowest a drag field gets beside its buttons before it moves below its label.
constexpr float kMinSizeFieldWidth = 40.0F;
/// The narrowest the drop-down gets beside its label before it moves below it.
constexpr float kMinComboWidth = 100.0F;

using flow_layout::button_width;
using flow_layout::same_line_if_fits;

spdlog::logger& panel_log() {
    return platform::logging::logger("dnq_common::widgets::image_tool_panel");
}

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

ImageSize image_size(const ImageData& image) {
    if (!image.processor) return {};
    return {image.processor->image().width, image.processor->image().height};
}

void clear_row(ImageData& image) {
    ImGui::BeginDisabled(image.lanes.size() <= 1);
    if (ImGui::Button("Clear ROIs")) {
        panel_log().debug("Clearing ROIs");
        models::add_toast_from_code(models::ToastCode::RoisRemoved);
        clear_rois(image);
    }
    same_line_if_fits(button_width("Clear Lanes"));
    if (ImGui::Button("Clear Lanes")) {
        panel_log().debug("Clearing Lanes");
        models::add_toast_from_code(models::ToastCode::LanesRemoved);
        clear_lanes(image);
    }
    ImGui::EndDisabled();
}

void invert_row(ImageData& image) {
    bool invert = image.settings.invert;
    if (toggle_switch::toggle_switch("##invert", &invert)) {
        image.settings.invert = invert;
        if (image.processor) image.processor->update_invert_state(invert);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted("Invert");
}

void loading_control_row(ImageData& image, std::span<const ImageData> others) {
    // Which images qualify takes a look at every image of the experiment: only while the list
    // is open, not every frame.
    std::optional<LoadingControlChoices> choices;
    std::size_t start = 0;
    std::size_t chosen = 0;

    ImGui::BeginGroup();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Loading Control:");
    // Beside its label where the panel is wide enough, below it otherwise.
    same_line_if_fits(kMinComboWidth);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Image names are file names: shown as plain text, never as labels.
    if (ImGui::BeginCombo("##loading_control", nullptr, ImGuiComboFlags_CustomPreview)) {
        choices = LoadingControlChoices::build(image, others);
        start = choices->current(image);
        chosen = start;
        for (std::size_t i = 0; i < choices->entries.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            const bool selected = i == chosen;
            const ImVec2 text_pos = ImGui::GetCursorScreenPos();
            if (ImGui::Selectable("##entry", selected)) chosen = i;
            if (selected) ImGui::SetItemDefaultFocus();
            // Drawn over the selectable; the text's line ends where the selectable's did.
            ImGui::SetCursorScreenPos(text_pos);
            ImGui::TextUnformatted(choices->entries[i].name.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    if (ImGui::BeginComboPreview()) {
        const std::string text = choices && chosen != start ? choices->preview(chosen)
                                                            : LoadingControlChoices::shown(image);
        ImGui::TextUnformatted(text.c_str());
        ImGui::EndComboPreview();
    }
    ImGui::EndGroup();
    // Wrapped: one line of this text is wider than most windows.
    if (ImGui::BeginItemTooltip()) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * kHintWrapEms);
        ImGui::TextUnformatted(kLoadingControlHint);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }

    // The box's mark is cut off in a narrow panel; the reason, wrapped, is not.
    if (image.associated_control_image) {
        if (const auto why = image.loading_control_mismatch(*image.associated_control_image)) {
            const std::string text = "Not applied: " + *why + ".";
            ImGui::PushTextWrapPos(0.0F);
            ImGui::TextUnformatted(text.c_str());
            ImGui::PopTextWrapPos();
        }
    }

    if (choices && chosen != start) choices->apply(image, others, chosen);
}

struct SizeRowText {
    const char* id;
    const char* label;
    const char* decreasing;
    const char* increasing;
};

void roi_size_row(ImageData& image, const SizeRowText& text, std::uint32_t current,
                  std::uint32_t limit, void (ImageData::*update)(std::uint32_t)) {
    const RoiSizeControl control{limit};
    ImGui::PushID(text.id);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.label);
    // "-", the field and "+" stay together: beside the label when they fit, below it otherwise.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float buttons = button_width("-") + button_width("+") + 2.0F * spacing;
    same_line_if_fits(buttons + kMinSizeFieldWidth);
    if (ImGui::Button("-")) {
        if (auto smaller = control.decreased(current)) {
            panel_log().debug("{}", text.decreasing);
            (image.*update)(*smaller);
        }
    }
    ImGui::SameLine();
    // Clamped before and after: the toolkit neither clamps nor edits when its bounds collapse.
    std::uint32_t value = control.clamp(current);
    const std::uint32_t min = 1;
    ImGui::SetNextItemWidth(
        std::max(flow_layout::width_beside_last_item() - spacing - button_width("+"), 1.0F));
    if (ImGui::DragScalar("##size", ImGuiDataType_U32, &value, 1.0F, &min, &limit, "%u",
                          ImGuiSliderFlags_AlwaysClamp)) {
        (image.*update)(control.clamp(value));
    }
    ImGui::SameLine();
    if (ImGui::Button("+")) {
        if (auto larger = control.increased(current)) {
            panel_log().debug("{}", text.increasing);
            (image.*update)(*larger);
        }
    }
    ImGui::PopID();
}

void panel_content(ImageData& image, std::optional<std::span<const ImageData>> others) {
    clear_row(image);
    invert_row(image);
    if (others) loading_control_row(image, *others);

    const ImageSize size = image_size(image);
    if (image.lanes.size() >= 2 && image.lanes.front().roi) {
        const models::Region first = *image.lanes.front().roi;
        roi_size_row(image,
                     {"roi_width", "ROI Width:", "Decreasing ROI Width", "Increasing ROI Width"},
                     first.width, size.width, &ImageData::update_roi_width);
        roi_size_row(
            image, {"roi_height", "ROI Height:", "Decreasing ROI Height", "Increasing ROI Height"},
            first.height, size.height, &ImageData::update_roi_height);
    }
    ImGui::Separator();

    PendingLaneRemovals pending;
    const lane_edit::UintRange x_range{0, size.width};
    const lane_edit::UintRange y_range{0, size.height};
    for (std::size_t i = 0; i < image.lanes.size(); ++i) {
        lane_edit::LaneEdit edit{
            x_range,    y_range, image.lanes[i], i, [&pending, i] { pending.request(i); },
            image.lanes};
        edit.ui();
        ImGui::Separator();
    }
    const std::size_t removed = pending.apply(image.lanes);
    for (std::size_t i = 0; i < removed; ++i) {
        models::add_toast_from_code(models::ToastCode::LanesRemoved);
    }
}

}  // namespace

bool LoadingControlChoices::qualifies(const ImageData& image, const ImageData& other) {
    if (other.rel_path == image.rel_path) return false;
    return image.loading_control_fits(other);
}

LoadingControlChoices LoadingControlChoices::build(const ImageData& image,
                                                   std::span<const ImageData> others) {
    LoadingControlChoices choices;
    choices.entries.push_back({kNoControl, std::nullopt, 0});
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (qualifies(image, others[i])) {
            choices.entries.push_back({others[i].name, others[i].rel_path, i});
        }
    }
    return choices;
}

// A control copy kept after its image stopped applying is left out of the numbers; the box
// says so instead of naming it as if it were used, or reading "None (N/A)" while a control is
// still chosen.
std::string LoadingControlChoices::shown(const ImageData& image) {
    if (!image.associated_control_image) return kNoControl;
    const std::string& name = image.associated_control_image->name;
    return image.loading_control_applies() ? name : kNotApplied + name;
}

std::size_t LoadingControlChoices::current(const ImageData& image) const {
    if (!image.associated_control_image) return 0;
    const auto& control_path = image.associated_control_image->rel_path;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].rel_path && *entries[i].rel_path == control_path) return i;
    }
    return entries.size();
}

std::string LoadingControlChoices::preview(std::size_t index) const {
    if (index < entries.size()) return entries[index].name;
    return kNoControl;
}

void LoadingControlChoices::apply(ImageData& image, std::span<const ImageData> others,
                                  std::size_t chosen) const {
    if (chosen >= entries.size()) return;
    const LoadingControlEntry& entry = entries[chosen];
    panel_log().debug("Changing control image to {}", entry.name);
    if (chosen == 0) {
        image.update_loading_control(nullptr);
        return;
    }
    if (entry.position >= others.size()) return;
    image.update_loading_control(&others[entry.position]);
}

std::uint32_t RoiSizeControl::clamp(std::uint32_t size) const {
    size = std::max<std::uint32_t>(size, 1);
    return std::min(size, limit);
}

std::optional<std::uint32_t> RoiSizeControl::decreased(std::uint32_t size) const {
    if (size > 1) return size - 1;
    return std::nullopt;
}

std::optional<std::uint32_t> RoiSizeControl::increased(std::uint32_t size) const {
    if (size < limit) return size + 1;
    return std::nullopt;
}

std::size_t PendingLaneRemovals::apply(std::vector<models::Lane>& lanes) const {
    std::size_t removed = 0;
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
        if (*it >= lanes.size()) continue;
        lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(*it));
        ++removed;
    }
    return removed;
}

void clear_rois(ImageData& image) {
    for (models::Lane& lane : image.lanes) lane.roi.reset();
}

void clear_lanes(ImageData& image) {
    image.lanes.clear();
}

ImGuiID ImageToolPanel::memory_area_id() {
    return ImGui::GetID("##image_tool_panel_area");
}

float ImageToolPanel::stored_width() {
    return ImageToolPanelUiState::load_from_mem(memory_area_id()).width;
}

float PanelWidth::clamp(float width, float available) {
    // Never wider than its area less a strip of canvas, never narrower than the minimum; the
    // minimum wins in an area too small for both.
    const float widest = std::max(available - kMinCanvasWidth, kMinPanelWidth);
    if (!std::isfinite(width)) return kMinPanelWidth;
    return std::max(std::min(width, widest), kMinPanelWidth);
}

PanelResponse ImageToolPanel::ui() {
    const ImGuiID area_id = memory_area_id();
    ImageToolPanelUiState state = ImageToolPanelUiState::load_from_mem(area_id);

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float right = origin.x + std::max(available.x, 0.0F);
    const float height = std::max(available.y, 1.0F);

    float width = PanelWidth::clamp(state.width, available.x);

    // The grip straddles the panel's left edge: a panel docked on the right grows to the left.
    // Its inner half lies over the panel's own window, which would take the pointer from an
    // item of this window; the toolkit hovers its own window borders the same way.
    const ImRect grip(ImVec2(right - width - kResizeGrip, origin.y),
                      ImVec2(right - width + kResizeGrip, origin.y + height));
    const ImGuiID grip_id = ImGui::GetID("##image_tool_panel_resize");
    ImGui::KeepAliveID(grip_id);
    ImGuiContext& g = *GImGui;
    ImGuiWindow* const window = ImGui::GetCurrentWindow();
    ImGuiWindow* const hovered_before = g.HoveredWindow;
    if (hovered_before != nullptr && hovered_before->ParentWindow == window &&
        hovered_before->ChildId == kImageToolPanelId) {
        g.HoveredWindow = window;
    }
    bool hovered = false;
    bool held = false;
    ImGui::ButtonBehavior(grip, grip_id, &hovered, &held, ImGuiButtonFlags_NoNavFocus);
    g.HoveredWindow = hovered_before;
    if (hovered || held) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (held) width = PanelWidth::clamp(width - ImGui::GetIO().MouseDelta.x, available.x);

    ImGui::SetCursorScreenPos(ImVec2(right - width, origin.y));
    if (ImGui::BeginChild(kImageToolPanelId, ImVec2(width, height), ImGuiChildFlags_Border)) {
        panel_content(image, others);
    }
    state.width = ImGui::GetWindowWidth();
    ImGui::EndChild();
    state.save_to_mem(area_id);

    // The panel takes no room in the caller's layout: a zero-size area stands in for it.
    ImGui::SetCursorScreenPos(origin);
    const ImRect area(origin, origin);
    ImGui::ItemSize(ImVec2(0.0F, 0.0F));
    ImGui::ItemAdd(area, area_id);
    return {area_id, ImGui::IsItemHovered(), false};
}

}  // namespace dnq_common::widgets::image_tool_panel
