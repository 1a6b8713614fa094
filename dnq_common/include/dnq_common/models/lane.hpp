#pragma once
// One lane of an image.
#include <cstdint>
#include <optional>

#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"

namespace dnq_common::models {

struct Lane {
    bool is_control = false;
    LaneSettings settings;
    /// Background grey level (0 to 255) last computed for the ROI.
    std::uint32_t background_threshold = 0;
    std::optional<Region> roi;

    bool operator==(const Lane&) const = default;
};

}  // namespace dnq_common::models
