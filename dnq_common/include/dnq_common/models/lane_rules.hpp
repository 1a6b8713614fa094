#pragma once
// The rules that several steps of lane detection (the search window, the row following, the
// lane grid) and the placing of ROIs share, each written once here.
#include <cmath>
#include <cstdint>

#include "dnq_common/models/region.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {

/// Whether a region `width` pixels wide is a speck beside lanes `slot_width` wide (for
/// detection, the reference's width): narrower than half of it, dust or a faint band found
/// only in part.
constexpr bool is_speck(std::uint32_t width, std::uint32_t slot_width) {
    return 2 * std::uint64_t{width} < slot_width;
}

/// The start of a span of `size` pixels from `start` once it takes `target` pixels about the
/// same centre (an odd pixel goes to the high side), as the image places every ROI at the
/// reference's size. 64 bits: the span may end beyond the 32-bit range.
constexpr std::uint64_t centred_start(std::uint32_t start, std::uint32_t size,
                                      std::uint32_t target) {
    if (size > target) return std::uint64_t{start} + (size - target) / 2;
    return utils::sat_sub(start, (target - size) / 2);
}

/// The margin of the search window above and below the reference ROI, in reference heights.
inline constexpr float kWindowMargin = 1.5f;

/// The rows of the search window: a contour lies in them when its least y lies strictly
/// between `top` and `bottom` (only where a contour starts counts, as for the reference).
struct WindowRows {
    double top = 0;
    double bottom = 0;

    /// The reference's own rows and the margin above and below them. The margin is computed
    /// in 32-bit floats and rounded half away from zero, as the window is defined.
    static WindowRows about(const Region& reference) {
        const double margin = std::round(kWindowMargin * static_cast<float>(reference.height));
        const auto top = static_cast<double>(reference.y);
        return {top - margin, top + static_cast<double>(reference.height) + margin};
    }
    /// The same rows moved down by `rows` (up where negative), as far as the row has moved.
    WindowRows moved(double rows) const { return {top + rows, bottom + rows}; }
    /// The same rows reaching `rows` further both ways.
    WindowRows widened(double rows) const { return {top - rows, bottom + rows}; }

    bool holds(double least_y) const { return top < least_y && least_y < bottom; }
};

}  // namespace dnq_common::models
