/*
 * Maps rectangles between screen space and the pixel frame of an image drawn at image_screen_rect,
 * where scale is screen points per image pixel. to_image_frame subtracts the image's top-left
 * corner and divides by scale, and drops any rectangle whose corners fall outside the image.
 * to_screen multiplies by scale and adds the corner back.
 */
#include "dnq_common/widgets/rect_transformer.hpp"

#include <fmt/format.h>

#include <limits>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::widgets::rect_transformer {

namespace {

constexpr std::string_view kTarget = "dnq_common::utils::rect_transformer";

// NaN compares false everywhere, so a NaN coordinate is never inside.
bool inside(float value, float low, float high) {
    // Both bounds are inclusive, so a corner lying exactly on the image edge counts as inside.
    return low <= value && value <= high;
}

bool contains(const ScreenRect& outer, ImVec2 point) {
    return inside(point.x, outer.min.x, outer.max.x) && inside(point.y, outer.min.y, outer.max.y);
}

}  // namespace

std::string rect_text(const ScreenRect& rect) {
    return fmt::format("[[{:.1f} {:.1f}] - [{:.1f} {:.1f}]]", rect.min.x, rect.min.y, rect.max.x,
                       rect.max.y);
}

std::uint32_t to_u32_saturating(float value) {
    if (!(value > 0.0F)) return 0;  // negative, zero and NaN
    // 4294967296 is the first float beyond the range (4294967295 itself is not a float).
    if (value >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
    // The cast truncates toward zero, so 5.9 becomes 5.
    return static_cast<std::uint32_t>(value);
}

std::optional<models::Region> RectTransformer::to_image_frame(const ScreenRect& rect) const {
    // Only the two corners are checked. A rect whose min lies right of or below its max still
    // passes and gets a width or height of 0 from the saturation below.
    if (!contains(image_screen_rect, rect.min) || !contains(image_screen_rect, rect.max)) {
        platform::logging::logger(kTarget).warn(
            "Rect {} is not contained in image_screen_rect {}. Dropping it.", rect_text(rect),
            rect_text(image_screen_rect));
        return std::nullopt;
    }
    models::Region region;
    // Example: image at (100, 50), scale 2, rect from (110, 60) to (130, 100) gives x 5, y 5,
    // width 10, height 20.
    region.x = to_u32_saturating((rect.min.x - image_screen_rect.min.x) / scale);
    region.y = to_u32_saturating((rect.min.y - image_screen_rect.min.y) / scale);
    region.width = to_u32_saturating((rect.max.x - rect.min.x) / scale);
    region.height = to_u32_saturating((rect.max.y - rect.min.y) / scale);
    return region;
}

ScreenRect RectTransformer::to_screen(const models::Region& region) const {
    // The inverse of to_image_frame: that region of x 5, y 5, width 10, height 20 maps back to
    // (110, 60) to (130, 100).
    const ImVec2 corner(image_screen_rect.min.x + static_cast<float>(region.x) * scale,
                        image_screen_rect.min.y + static_cast<float>(region.y) * scale);
    return ScreenRect{corner, ImVec2(corner.x + static_cast<float>(region.width) * scale,
                                     corner.y + static_cast<float>(region.height) * scale)};
}

}  // namespace dnq_common::widgets::rect_transformer
