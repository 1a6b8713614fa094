#pragma once
// The box of one band as a reader puts it: where the band stands out of its membrane by at
// least a share of its own peak.
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/region.hpp"

namespace dnq_common::image_processing {

/// A band's edge is where it falls to this share of its rise over the membrane: where a reader
/// puts it, and where the band boxes of the evaluation sets lie.
inline constexpr double kBandEdge = 0.3;

/// `found` (a detected band's box on `gray`, bands bright) drawn in to the band's own edges:
/// along y, from the first to the last row of the box whose middle columns rise at least 30 %
/// of the band's height over the membrane about the box; along x, the same for the columns
/// over those rows. The box never grows, and keeps at least 40 % of its size along each axis.
/// A box whose band rises fewer than 4 grey levels over its membrane, or has no membrane about
/// it, stays as found. Only the position and size change.
models::Region fit_box_to_band(GrayView gray, models::Region found);

/// Whether `box` on `gray` holds a band a person can see: its brightest row (over the middle
/// columns) rises at least 4 grey levels over the membrane about it. True where no membrane
/// can be read about the box, which leaves nothing to tell.
bool shows_a_band(GrayView gray, const models::Region& box);

/// The height (greatest less least row) of the band `box` holds on `gray`: the rows about its
/// brightest row whose middle columns rise at least 30 % of the band's height over the
/// membrane about the box, without a break, so that another band of the lane the box reaches
/// into is left out. The box's own height where the band rises fewer than 4 grey levels or
/// has no membrane about it.
std::uint32_t band_height(GrayView gray, const models::Region& box);

}  // namespace dnq_common::image_processing
