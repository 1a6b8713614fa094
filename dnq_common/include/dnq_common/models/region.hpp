#pragma once
// One ROI in image pixels.
#include <cstdint>
#include <optional>
#include <string>

#include "dnq_common/models/intensity.hpp"
#include "dnq_common/models/uuid.hpp"

namespace dnq_common::models {

struct Region {
    Uuid id = Uuid::new_v4();
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<Intensity> intensity;

    bool operator==(const Region&) const = default;
};

/// Debug text for log lines: every field in order, the intensity's included.
std::string debug_text(const Region& region);

}  // namespace dnq_common::models
