#pragma once
// Grey values around a ROI, used for its background level.
#include <cstdint>
#include <vector>

namespace dnq_common::models {

struct SurroundingPixels {
    std::vector<std::uint8_t> top;
    std::vector<std::uint8_t> bottom;
    std::vector<std::uint8_t> left;
    std::vector<std::uint8_t> right;

    /// Median of top and bottom together; 0 when both are empty; even counts round down.
    std::uint8_t median_top_bottom() &&;
};

}  // namespace dnq_common::models
