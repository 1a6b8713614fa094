#pragma once
// One lane column: contours that overlap along x.
#include <cstdint>
#include <optional>
#include <vector>

#include "dnq_common/image_processing/contour_utils.hpp"

namespace dnq_common::image_processing {

struct ClusterX {
    std::vector<Contour> contours;  // in the order added
    std::uint32_t x_min = 0;        // least x of its contours
    std::uint32_t x_max = 0;        // greatest x of its contours

    bool operator==(const ClusterX&) const = default;

    /// Adds the contour and returns none, or hands it back unchanged when the column has
    /// contours and the contour starts right of `x_max` (one starting exactly at it joins).
    std::optional<Contour> add(Contour contour);
};

}  // namespace dnq_common::image_processing
