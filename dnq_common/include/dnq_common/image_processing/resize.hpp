#pragma once
// Separable Lanczos3 resizing of 8-bit grey images.
#include <cstdint>
#include <span>

#include "dnq_common/image_processing/image_processor.hpp"

namespace dnq_common::image_processing {

/// The Lanczos kernel with a = 3: sinc(x) * sinc(x / 3) inside |x| < 3, 0 outside.
double lanczos3(double x);

/// `image` resized to `width` x `height` with the Lanczos3 filter, one axis after the other.
/// Each output sample is centred at (i + 0.5) * source / target; when reducing, the kernel is
/// stretched by source / target so every source pixel contributes; weights are normalised to
/// sum 1; intermediate values stay unrounded and the result is clamped to 0..255 and rounded
/// half away from zero. An axis whose size is unchanged is copied exactly; an empty source
/// gives an all-zero image of the target size.
GrayImage resize_lanczos3(GrayView image, std::uint32_t width, std::uint32_t height);

/// `resize_lanczos3` into `target`, which holds `width` x `height` bytes (nothing is written
/// when it holds fewer).
void resize_lanczos3(GrayView image, std::uint32_t width, std::uint32_t height,
                     std::span<std::uint8_t> target);

/// The binary image of `resize_lanczos3(image, width, height)` cut at `level`: 255 where the
/// resized sample is above `level`, else 0. Samples whose side of the cut follows from the
/// range of the source pixels they read are not computed: a score map that is mostly clear
/// background or clear band costs little more than its edges.
GrayImage resize_lanczos3_above(GrayView image, std::uint32_t width, std::uint32_t height,
                                std::uint8_t level);

/// `resize_lanczos3_above` into `mask`, which holds `width` x `height` zeros (only the samples
/// that pass are written; nothing when it holds fewer bytes).
void resize_lanczos3_above(GrayView image, std::uint32_t width, std::uint32_t height,
                           std::uint8_t level, std::span<std::uint8_t> mask);

}  // namespace dnq_common::image_processing
