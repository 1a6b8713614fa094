#include "dnq_common/widgets/draw_rois.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::widgets::draw_rois {

namespace {

constexpr std::string_view kTarget = "dnq_common::widgets::draw_rois";

spdlog::logger& log() {
    return platform::logging::logger(kTarget);
}

// The drag position of one ROI in the window's temporary (never persisted) storage.
struct DragPosition {
    ImGuiID held_key;
    ImGuiID x_key;
    ImGuiID y_key;

    explicit DragPosition(ImGuiID base)
        : held_key(ImHashStr("drag_held", 0, base)),
          x_key(ImHashStr("drag_x", 0, base)),
          y_key(ImHashStr("drag_y", 0, base)) {}

    std::optional<ImVec2> load(const ImGuiStorage& storage) const {
        if (!storage.GetBool(held_key, false)) return std::nullopt;
        return ImVec2(storage.GetFloat(x_key), storage.GetFloat(y_key));
    }
    void store(ImGuiStorage& storage, ImVec2 corner) const {
        storage.SetBool(held_key, true);
        storage.SetFloat(x_key, corner.x);
        storage.SetFloat(y_key, corner.y);
    }
    void remove(ImGuiStorage& storage) const { storage.SetBool(held_key, false); }
};

}  // namespace

void paint_outline(ImDrawList& draw_list, const ScreenRect& rect, const Stroke& stroke,
                   float corner_radius, StrokeKind kind) {
    // The toolkit strokes along the edge's middle; move the path to put the stroke outside or
    // inside the rectangle.
    float offset = 0.0F;
    if (kind == StrokeKind::Outside) offset = stroke.width * 0.5F;
    if (kind == StrokeKind::Inside) offset = -stroke.width * 0.5F;
    float rounding = std::round(corner_radius);
    if (!(rounding >= 0.0F)) rounding = 0.0F;
    rounding = std::min(rounding, 255.0F);
    draw_list.AddRect(ImVec2(rect.min.x - offset, rect.min.y - offset),
                      ImVec2(rect.max.x + offset, rect.max.y + offset), stroke.color, rounding, 0,
                      stroke.width);
}

ImVec2 clamp_corner(ImVec2 corner, ImVec2 size, const ScreenRect& region) {
    ImVec2 out = corner;
    out.x = std::max(out.x, region.min.x);
    out.y = std::max(out.y, region.min.y);
    out.x = std::min(out.x, region.max.x - size.x);
    out.y = std::min(out.y, region.max.y - size.y);
    return out;
}

std::vector<models::ToastCode> PendingRemovals::apply(std::vector<models::Lane>& lanes) const {
    std::vector<models::ToastCode> toasts;
    for (auto it = roi_removals.rbegin(); it != roi_removals.rend(); ++it) {
        if (*it >= lanes.size()) continue;
        lanes[*it].roi.reset();
        toasts.push_back(models::ToastCode::RoiRemoved);
    }
    for (auto it = lane_deletions.rbegin(); it != lane_deletions.rend(); ++it) {
        if (*it >= lanes.size()) continue;
        lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(*it));
        toasts.push_back(models::ToastCode::LaneRemoved);
    }
    return toasts;
}

bool delete_key_pressed() {
    const ImGuiContext& g = *GImGui;
    // A text field being edited owns the key: Delete there edits the text, not the lanes.
    const bool text_focus =
        ImGui::GetIO().WantTextInput || (g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId);
    return !text_focus && ImGui::IsKeyPressed(ImGuiKey_Delete, false);
}

bool RoiVisual::ui(const ScreenRect& region_rect) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID item_id = window->GetID(id.c_str());
    const DragPosition drag_position(item_id);

    ScreenRect rect = transformer.to_screen(region);
    const ImVec2 size(rect.width(), rect.height());
    if (auto stored = drag_position.load(storage)) {
        rect = ScreenRect{*stored, ImVec2(stored->x + size.x, stored->y + size.y)};
    }
    paint_outline(*window->DrawList, rect, stroke, corner_radius, stroke_kind);

    // Even an ROI of no size keeps an area of at least one point to grab.
    const ImRect area(rect.min, ImVec2(std::max(rect.max.x, rect.min.x + 1.0F),
                                       std::max(rect.max.y, rect.min.y + 1.0F)));
    if (!ImGui::ItemAdd(area, item_id)) return false;
    bool hovered = false;
    bool held = false;
    ImGui::ButtonBehavior(area, item_id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
    const bool started = ImGui::IsItemActivated();
    const bool dragging = ImGui::IsItemActive();
    const bool stopped = ImGui::IsItemDeactivated();

    if (hovered) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(label.c_str());
        ImGui::EndTooltip();
    }
    if (ImGui::BeginPopupContextItem()) {
        if (ImGui::Button("Delete ROI")) {
            on_delete_roi();
            ImGui::CloseCurrentPopup();
        }
        if (ImGui::Button("Delete Lane")) {
            on_delete_lane();
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    if (started) drag_position.store(storage, rect.min);
    // The toolkit hands the last movement and the release to one frame, in which the ROI is no
    // longer active: that movement still counts, or the ROI would stop short of where it was
    // let go (more so the slower the frames).
    if (dragging || (stopped && !started)) {
        const ImVec2 delta = ImGui::GetIO().MouseDelta;
        // Without pointer movement the position stays: mapping the drawn corner back to pixels
        // in single precision could otherwise move a merely clicked ROI by one pixel.
        if (delta.x != 0.0F || delta.y != 0.0F) {
            const ImVec2 corner =
                clamp_corner(ImVec2(rect.min.x + delta.x, rect.min.y + delta.y), size, region_rect);
            const ScreenRect moved{corner, ImVec2(corner.x + size.x, corner.y + size.y)};
            if (auto mapped = transformer.to_image_frame(moved)) {
                region.x = mapped->x;
                region.y = mapped->y;
            }
            drag_position.store(storage, corner);
        }
    }
    if (stopped) drag_position.remove(storage);
    return hovered || held;
}

bool DrawRois::ui(const ScreenRect& region_rect) {
    PendingRemovals pending;
    if (delete_key_pressed() && !lanes.empty()) {
        log().info("Deleting last lane");
        pending.lane_deletions.push_back(lanes.size() - 1);
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (!lanes[i].roi) continue;
        models::Region& roi = *lanes[i].roi;
        const std::string roi_text =
            fmt::format("{} {} {} {}", roi.x, roi.y, roi.width, roi.height);
        RoiVisual visual{
            .id = fmt::format("region_{}", i),
            .label = fmt::format("Lane {}", i + 1),
            .region = roi,
            .on_delete_roi =
                [&pending, i, roi_text] {
                    log().info("Removing ROI: {} {}", i, roi_text);
                    pending.roi_removals.push_back(i);
                },
            .on_delete_lane =
                [&pending, i] {
                    log().info("Deleting lane: {}", i);
                    pending.lane_deletions.push_back(i);
                },
            .transformer = transformer,
            .stroke = Stroke{2.0F, IM_COL32(255, 0, 0, 255)},
            .corner_radius = 0.0F,
            .stroke_kind = StrokeKind::Outside,
        };
        visual.ui(region_rect);
    }
    const bool changed = !pending.empty();
    for (models::ToastCode toast : pending.apply(lanes)) models::add_toast_from_code(toast);
    return changed;
}

}  // namespace dnq_common::widgets::draw_rois
