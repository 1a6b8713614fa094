#pragma once
// Cutting band outlines that hold more than one band: bands of neighbouring lanes joined across
// a narrow gap, and a band joined with the one just above or below it in its lane.
#include <cstdint>
#include <span>
#include <vector>

#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/region.hpp"

namespace dnq_common::image_processing {

/// The pixels one detection counted as band: the model's mask where the model ran, otherwise
/// the grey copy above the threshold level.
struct BandPixels {
    GrayView gray;
    GrayView mask;  // the model's mask (0 or 255 per pixel); no pixels on the threshold path
    std::uint8_t level = 0;

    bool is_band(std::uint32_t x, std::uint32_t y) const {
        const std::size_t at = std::size_t{y} * gray.width + x;
        return mask.pixels.empty() ? gray.pixels[at] > level : mask.pixels[at] != 0;
    }
};

/// The positions at which a profile falls into a valley between two higher stretches: each cut
/// leaves at least `shortest` entries on either side, and its valley lies at least
/// `depth_share` of the lower of the two highest values beside it below that value. Cut
/// positions come out ascending.
std::vector<std::uint32_t> valley_cuts(std::span<const double> profile, std::uint32_t shortest,
                                       double depth_share);

/// The contours with every one that holds several bands cut into one contour per band: one
/// wider than a band of the reference's row is cut at the valleys of its column profile (the
/// band pixels' brightness summed down each column), and where that leaves a piece that still
/// spans lanes, at the lane pitch the row's other contours show; one taller than the
/// reference is cut at the valleys of its row profile. Contours out of the reference's reach
/// stay as they are.
std::vector<Contour> split_joined_bands(std::vector<Contour> contours, const BandPixels& pixels,
                                        const models::Region& reference);

}  // namespace dnq_common::image_processing
