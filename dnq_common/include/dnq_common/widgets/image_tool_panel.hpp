#pragma once
// The column of controls docked at the right of the image canvas: clearing ROIs and lanes, the
// Invert switch, the loading-control image, the common ROI size and one section per lane. Every
// control writes straight into the image's record; intensities and saving follow the image's
// hash.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/lane.hpp"
#include "dnq_common/widgets/lane_edit.hpp"

namespace dnq_common::widgets::image_tool_panel {

/// The panel's own fixed identifier (its child window), stable across runs.
inline constexpr ImGuiID kImageToolPanelId = 0x44495450U;
/// The smallest width the panel can be resized to, in points.
inline constexpr float kMinPanelWidth = 150.0F;
/// How much of its area the panel leaves to the canvas when widened, in points.
inline constexpr float kMinCanvasWidth = 48.0F;

/// The width the panel takes in an area `available` points wide.
struct PanelWidth {
    /// `width` held between the minimum and the area less a strip of canvas (the minimum when
    /// the area is too small for both, or `width` is not a number).
    static float clamp(float width, float available);
};

/// One image offered as loading control.
struct LoadingControlEntry {
    std::string name;
    std::optional<std::filesystem::path> rel_path;
    /// The image's position in `others`.
    std::size_t position = 0;

    bool operator==(const LoadingControlEntry&) const = default;
};

/// Which images may serve as the shown image's loading control, and what picking one does.
struct LoadingControlChoices {
    /// Entry 0 is always "None (N/A)".
    std::vector<LoadingControlEntry> entries;

    /// Entry 0, then every image of `others` that is not the shown image, has as many lanes and
    /// an ROI exactly where the shown image has one. An image that cannot apply is not offered.
    static LoadingControlChoices build(const models::ImageData& image,
                                       std::span<const models::ImageData> others);
    /// Whether `other` may serve as the loading control of `image`.
    static bool qualifies(const models::ImageData& image, const models::ImageData& other);
    /// The entry matching the image's control copy by path; 0 without a copy; one past the
    /// last entry for a copy that no entry offers (it stopped applying), so that picking
    /// "None (N/A)" then is a change.
    std::size_t current(const models::ImageData& image) const;
    /// The text of the closed box: "None (N/A)" without a control copy, else the copy's name,
    /// marked "(not applied)" when the numbers leave it out. Needs no look at other images.
    static std::string shown(const models::ImageData& image);
    /// The text the box shows for the choice `index` picked from the open list.
    std::string preview(std::size_t index) const;
    /// Applies a choice that differs from the starting one: entry 0 clears the control copy,
    /// any other copies the image at the entry's position.
    void apply(models::ImageData& image, std::span<const models::ImageData> others,
               std::size_t chosen) const;
};

/// Stepping and clamping of the common ROI width (height) against the image's width (height).
struct RoiSizeControl {
    std::uint32_t limit = 0;

    /// Into 1 ..= limit (0 when the limit is 0).
    std::uint32_t clamp(std::uint32_t size) const;
    /// size - 1 when size > 1.
    std::optional<std::uint32_t> decreased(std::uint32_t size) const;
    /// size + 1 when size < limit.
    std::optional<std::uint32_t> increased(std::uint32_t size) const;
};

/// Lane removals requested while the lanes are drawn, applied once the loop is done.
struct PendingLaneRemovals {
    std::vector<std::size_t> indexes;

    void request(std::size_t index) { indexes.push_back(index); }
    /// Removes the lanes last requested first; an index no longer in the list is skipped.
    /// Returns the number of lanes removed.
    std::size_t apply(std::vector<models::Lane>& lanes) const;
};

/// "Clear ROIs": every lane loses its ROI (and so its intensity); the lanes stay.
void clear_rois(models::ImageData& image);
/// "Clear Lanes": every lane is removed.
void clear_lanes(models::ImageData& image);

/// The interaction result of the zero-size area the panel leaves in the caller's region.
using PanelResponse = lane_edit::ItemResponse;

struct ImageToolPanel {
    /// The image shown; its pixels must be loaded.
    models::ImageData& image;
    /// Copies of the experiment's other images in experiment order; none hides the
    /// loading-control row.
    std::optional<std::span<const models::ImageData>> others;

    /// Shows the panel at the right edge of the current window's remaining area, outside the
    /// caller's layout, and returns the response of a zero-size area left at the cursor.
    PanelResponse ui();

    /// The identifier under which the panel's width is kept for the current ID scope; the
    /// image view reads the same record to size the canvas.
    static ImGuiID memory_area_id();
    /// The stored panel width for the current ID scope, in points (default 150).
    static float stored_width();
};

}  // namespace dnq_common::widgets::image_tool_panel
