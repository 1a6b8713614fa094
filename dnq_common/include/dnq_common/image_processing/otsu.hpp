#pragma once
// The 256-bin histogram of a grey image and Otsu's threshold level over it.
#include <array>
#include <cstdint>

#include "dnq_common/image_processing/image_processor.hpp"

namespace dnq_common::image_processing {

/// Pixel count per grey value 0 .. 255.
using Histogram = std::array<std::uint64_t, 256>;

/// Counts the grey values of the view's width x height pixels (no more than its buffer holds).
Histogram histogram(const GrayView& image);

/// Otsu's level: the t whose split into values <= t and values > t has the largest
/// between-class variance; the lowest such t on ties; 0 when no split leaves both sides non-empty.
std::uint8_t otsu_level(const Histogram& histogram);

/// Otsu's level of a whole grey image.
std::uint8_t otsu_level(const GrayView& image);

}  // namespace dnq_common::image_processing
