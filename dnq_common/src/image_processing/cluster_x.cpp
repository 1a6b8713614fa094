/*
 * Gathers contours into one cluster while each starts at or before the cluster's right edge,
 * widening its x range; others are returned.
 */
#include "dnq_common/image_processing/cluster_x.hpp"

#include <algorithm>
#include <utility>

namespace dnq_common::image_processing {

std::optional<Contour> ClusterX::add(Contour contour) {
    const Extent extent = x_extent(contour);
    // A rejected contour goes back to the caller unchanged.
    if (!contours.empty() && x_max < extent.min) return contour;
    if (contours.empty()) {
        x_min = extent.min;
        x_max = std::max(extent.min, extent.max);
    } else {
        x_min = std::min(x_min, extent.min);
        x_max = std::max({x_max, extent.min, extent.max});
    }
    contours.push_back(std::move(contour));
    return std::nullopt;
}

}  // namespace dnq_common::image_processing
