#pragma once
// Shared by the per-format decoders behind decode_image_memory; not part of the library's API.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "dnq_common/image_processing/image_decoder.hpp"

namespace dnq_common::image_processing::decoder_detail {

std::expected<DecodedImage, ImageError> decode_png(std::span<const std::uint8_t> bytes);
std::expected<DecodedImage, ImageError> decode_jpeg(std::span<const std::uint8_t> bytes);
std::expected<DecodedImage, ImageError> decode_tiff(std::span<const std::uint8_t> bytes);

/// Bytes per sample of a layout (1, 2 or 4).
unsigned layout_sample_bytes(SampleLayout layout);

/// Checks a decoding of `width` x `height` in `layout` against the memory limit, counting
/// `working_bytes` the decoder needs besides the samples, and returns the number of samples.
/// Zero-sized images and images over the limit are decoding errors.
std::expected<std::size_t, ImageError> checked_sample_count(ImageFormat format, SampleLayout layout,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint64_t working_bytes);

/// How `allocate_image` provides the samples.
enum class Allocation : std::uint8_t {
    /// All samples present and zeroed, for decoders that write them in any order.
    Zeroed,
    /// Room reserved but no samples yet, for decoders that write rows in order and add each
    /// through `append_samples`: a header that lies about the size then costs no more than
    /// the rows the file really holds.
    Reserved,
};

/// An image of `layout` and size with room for `sample_count` samples of the layout's type, or
/// a decoding error when the memory cannot be had. Never throws.
std::expected<DecodedImage, ImageError> allocate_image(ImageFormat format, SampleLayout layout,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::size_t sample_count,
                                                       Allocation allocation) noexcept;

/// Adds `count` zeroed samples within the reserved room and returns their first byte.
std::uint8_t* append_samples(DecodedImage& image, std::size_t count) noexcept;

/// Number of samples the image holds so far.
std::size_t samples_held(const DecodedImage& image) noexcept;

/// The first byte of the image's samples, whatever their type.
std::uint8_t* sample_bytes(DecodedImage& image);

}  // namespace dnq_common::image_processing::decoder_detail
