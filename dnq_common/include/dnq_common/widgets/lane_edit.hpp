#pragma once
// One lane's collapsible section in the image tool panel: the control-lane switch, the ROI's
// position, the intensity read-out and the "Remove Lane" context menu.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "dnq_common/models/intensity.hpp"
#include "dnq_common/models/lane.hpp"
#include "dnq_common/models/region.hpp"

namespace dnq_common::widgets::lane_edit {

/// An inclusive range of unsigned values.
struct UintRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

/// The interaction result of an item: its identifier, and whether the pointer is over it or
/// clicked it this frame.
struct ItemResponse {
    ImGuiID id = 0;
    bool hovered = false;
    bool clicked = false;
};

/// The two value cells of the intensity grid.
struct IntensityCells {
    std::string sum;
    std::string norm;

    /// The cells of `lanes[index]`: "N/A" twice without a measurement; the normalised value
    /// is the table's (`models::normalized_intensity`), "N/A" when there is none.
    static IntensityCells from(std::span<const models::Lane> lanes, std::size_t index);
    /// raw_summed - background, 0 when the background is larger.
    static std::uint32_t adjusted_sum(const models::Intensity& intensity);
};

/// The allowed ROI positions: x from 0 to x_range.end - width, y likewise, saturating at 0.
struct PositionLimits {
    std::uint32_t x_max = 0;
    std::uint32_t y_max = 0;

    static PositionLimits for_roi(UintRange x_range, UintRange y_range, const models::Region& roi);
    std::uint32_t clamp_x(std::uint32_t x) const;
    std::uint32_t clamp_y(std::uint32_t y) const;
};

/// The grid's identifier: "lane_" + index + "_intensity_table".
std::string intensity_table_id(std::size_t index);

struct LaneEdit {
    UintRange x_range;
    UintRange y_range;
    models::Lane& lane;
    /// The lane's 0-based position in the image's lanes.
    std::size_t index = 0;
    /// Queues `index` for removal; run at most once, then dropped. Empty: no removal offered.
    std::function<void()> on_remove;
    /// All lanes of the image (`lane` among them, at `index`): the normalised value depends on
    /// the control lanes. Empty: the lane is read as if it were the image's only one.
    std::span<const models::Lane> image_lanes = {};

    /// Draws the lane's section into the current window; returns the header's response.
    ItemResponse ui();
};

}  // namespace dnq_common::widgets::lane_edit
