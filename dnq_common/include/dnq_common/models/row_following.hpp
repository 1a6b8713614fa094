#pragma once
// Following the reference's row from lane to lane: how the selection of lane proposals turns
// the contours that survive its first pass into one contour per lane.
#include <vector>

#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/models/region.hpp"

namespace dnq_common::models {

/// The reference's row, left to right: contours whose vertical centre lies within a reference
/// height of the row's line (through the reference's centre and the lanes accepted so far)
/// and that start within the search window moved along that line form columns (overlapping
/// along x, or together no wider than the reference), each merged into one convex contour
/// near the line. `contours` must be sorted by least x, ascending.
std::vector<image_processing::Contour> follow_row(const Region& reference,
                                                  std::vector<image_processing::Contour> contours);

}  // namespace dnq_common::models
