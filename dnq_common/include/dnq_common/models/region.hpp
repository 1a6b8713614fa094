#pragma once
// One ROI in image pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/intensity.hpp"
#include "dnq_common/models/record_fields.hpp"
#include "dnq_common/models/surrounding_pixels.hpp"
#include "dnq_common/models/uuid.hpp"

namespace dnq_common::models {

struct Region {
    Uuid id = Uuid::new_v4();
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<Intensity> intensity;

    bool operator==(const Region& other) const;

    static constexpr auto fields() {
        return std::tuple{field<&Region::id>,    field<&Region::x>,      field<&Region::y>,
                          field<&Region::width>, field<&Region::height>, field<&Region::intensity>};
    }

    /// Measures the ROI on `image` against `threshold`, stores a fresh Intensity (no loading
    /// factor, empty lists) and returns a copy.
    Intensity calc_intensity(const image_processing::GrayView& image, std::uint8_t threshold);
    /// The n rows above and below and the n columns left and right of the ROI, inside the image.
    SurroundingPixels get_surrounding_pixels(const image_processing::GrayView& image,
                                             std::uint32_t n) const;

    // Backfill (region_backfill.cpp).
    /// Appends one ROI sized like the first region for every lane missing between neighbours,
    /// then sorts the list by x (stable). Lanes are counted and centred by the lane pitch seen
    /// between the neighbours' centres; with no pitch to be seen (two regions), as many ROIs as
    /// the first region's width fits into the space between them. Skipped when the first region
    /// has width or height 0.
    static void interpolate(std::vector<Region>& regions);
    /// Removes the regions that are no lane: those off the lane grid the list shows (specks,
    /// blobs, strays between lanes and beyond the last lane), except where one stands for a
    /// lane missing between two lanes of the grid. The first region always stays; where no
    /// grid can be seen nothing is removed.
    static void drop_strays(std::vector<Region>& regions);
};
static_assert(lists_every_field<Region>());
inline bool Region::operator==(const Region& other) const {
    return own_fields_equal(*this, other);
}

/// Debug text for log lines: every field in order, the intensity's included.
std::string debug_text(const Region& region);

}  // namespace dnq_common::models
