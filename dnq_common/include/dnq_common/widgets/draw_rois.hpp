#pragma once
// The ROI overlays of the canvas: one red rectangle per lane's ROI, with its lane name on hover,
// moved by dragging, and a context menu that deletes the ROI or the whole lane. The Delete key
// deletes the last lane. Deletions are collected while the rectangles are drawn and applied after.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnq_common/models/lane.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/widgets/rect_transformer.hpp"

namespace dnq_common::widgets::draw_rois {

using rect_transformer::RectTransformer;
using rect_transformer::ScreenRect;

/// A line's width in points and its colour.
struct Stroke {
    float width = 2.0F;
    ImU32 color = IM_COL32(255, 0, 0, 255);
};

/// Where a stroke lies relative to the rectangle's edge.
enum class StrokeKind : std::uint8_t { Inside, Middle, Outside };

/// Paints the outline of `rect` (no fill) with `corner_radius` rounded to a whole number and
/// capped at 255.
void paint_outline(ImDrawList& draw_list, const ScreenRect& rect, const Stroke& stroke,
                   float corner_radius, StrokeKind kind);

/// The top-left corner `corner` limited so that a rectangle of `size` stays inside `region`:
/// first raised to at least its min, then lowered to at most its max minus `size`.
ImVec2 clamp_corner(ImVec2 corner, ImVec2 size, const ScreenRect& region);

/// The removals requested while the lanes were drawn, as lane indexes in request order.
struct PendingRemovals {
    std::vector<std::size_t> roi_removals;
    std::vector<std::size_t> lane_deletions;

    bool empty() const { return roi_removals.empty() && lane_deletions.empty(); }
    /// Applies the ROI removals, then the lane deletions, each last requested first; an index
    /// no longer inside `lanes` is skipped. Returns the toasts to push, in order.
    std::vector<models::ToastCode> apply(std::vector<models::Lane>& lanes) const;
};

/// Whether the Delete key deletes the last lane this frame: pressed (not repeated) while no
/// text field has keyboard focus.
bool delete_key_pressed();

/// The widget of one ROI.
struct RoiVisual {
    std::string id;
    std::string label;
    models::Region& region;
    std::function<void()> on_delete_roi;
    std::function<void()> on_delete_lane;
    const RectTransformer& transformer;
    Stroke stroke;
    float corner_radius = 0.0F;
    StrokeKind stroke_kind = StrokeKind::Outside;

    /// Draws the ROI inside `region_rect` (the enclosing area drags stay in), handles its drag
    /// and context menu. True while the ROI's area is hovered or dragged.
    bool ui(const ScreenRect& region_rect);
};

/// The overlay of one image for one frame.
struct DrawRois {
    const RectTransformer& transformer;
    std::vector<models::Lane>& lanes;

    /// Draws every lane's ROI inside `region_rect`, then applies the removals requested
    /// meanwhile. True when at least one removal or deletion was requested.
    bool ui(const ScreenRect& region_rect);
};

}  // namespace dnq_common::widgets::draw_rois
