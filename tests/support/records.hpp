#pragma once
// Small records for tests.
#include <cstdint>
#include <string>
#include <utility>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/image_data.hpp"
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

/// An experiment of `count` images, not loaded: blot<i>.png under gels/.
inline dnq_common::models::Experiment with_images(int count) {
    dnq_common::models::Experiment e;
    for (int i = 0; i < count; ++i) {
        dnq_common::models::ImageData image;
        image.name = "blot" + std::to_string(i) + ".png";
        image.rel_path = "gels/blot" + std::to_string(i) + ".png";
        e.data.images.push_back(std::move(image));
    }
    return e;
}

}  // namespace dnq_test
