#pragma once
// The point-in-polygon test of one contour about another.
#include <span>

#include "dnq_common/image_processing/contour_utils.hpp"

namespace dnq_common::image_processing {

/// A contour seen as a polygon; holds a view of the contour's points, which must outlive it.
class Polygon {
  public:
    explicit Polygon(const Contour& outline) : vertices_(outline.points) {}

    /// Even-odd rule: true when every point of `other` lies inside; false when either has
    /// fewer than 3 points. On an axis-aligned square, left-edge points count as inside and
    /// right-edge points as outside, so a square does not contain an identical square.
    bool contains(const Contour& other) const;

  private:
    std::span<const Point> vertices_;
};

}  // namespace dnq_common::image_processing
