#pragma once
// Small records for tests.
#include <cstdint>

#include "dnq_common/models/region.hpp"

namespace dnq_test {

/// An unmeasured ROI at column `x`, row `y`, `width` x `height` pixels (with a fresh id).
inline dnq_common::models::Region roi(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                      std::uint32_t height) {
    dnq_common::models::Region region;
    region.x = x;
    region.y = y;
    region.width = width;
    region.height = height;
    return region;
}

}  // namespace dnq_test
