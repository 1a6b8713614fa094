#pragma once
// The mapping between the image as drawn on screen this frame and its pixels: screen rectangles
// become ROIs in image pixels, ROIs become screen rectangles.
#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dnq_common/models/region.hpp"

namespace dnq_common::widgets::rect_transformer {

/// An axis-aligned rectangle in screen points.
struct ScreenRect {
    ImVec2 min{0.0F, 0.0F};
    ImVec2 max{0.0F, 0.0F};

    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    bool operator==(const ScreenRect& o) const {
        return min.x == o.min.x && min.y == o.min.y && max.x == o.max.x && max.y == o.max.y;
    }
};

/// A rectangle as log lines show it: [[x y] - [x y]], one decimal per number.
std::string rect_text(const ScreenRect& rect);

/// Truncates toward zero into 32 bits; negative values and NaN give 0, values beyond the range
/// give 4294967295.
std::uint32_t to_u32_saturating(float value);

/// Where the image is drawn this frame and how many points one image pixel takes.
struct RectTransformer {
    ScreenRect image_screen_rect;
    /// Screen points per image pixel, the same in both directions.
    float scale = 1.0F;

    /// The ROI (new id, no intensity) covered by `rect`, or nothing (with a warning) unless both
    /// corners lie inside `image_screen_rect`, bounds included.
    std::optional<models::Region> to_image_frame(const ScreenRect& rect) const;
    /// The screen rectangle of `region`.
    ScreenRect to_screen(const models::Region& region) const;
};

}  // namespace dnq_common::widgets::rect_transformer
