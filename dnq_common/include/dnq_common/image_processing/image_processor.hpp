#pragma once
// The decoded pixels of one loaded image and the 8-bit grey working copy built from them.
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace dnq_common::image_processing {

/// The ten sample layouts a decoder produces; samples are row-major, interleaved by channel.
enum class SampleLayout : std::uint8_t {
    Luma8,
    LumaA8,
    Rgb8,
    Rgba8,
    Luma16,
    LumaA16,
    Rgb16,
    Rgba16,
    Rgb32F,
    Rgba32F,
};

/// Channels per pixel of a layout.
unsigned channel_count(SampleLayout layout);

/// An image as decoded, in its own sample layout. The samples vector's element type follows
/// the layout: 8-bit layouts hold uint8_t, 16-bit uint16_t, float layouts float.
struct DecodedImage {
    SampleLayout layout = SampleLayout::Luma8;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> samples;

    /// Equal layout, size and samples; float samples compare as numbers (NaN != NaN).
    bool operator==(const DecodedImage&) const;
};

/// An 8-bit grey image: width x height bytes, row-major.
struct GrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const GrayImage&) const = default;
};

/// The read-only view every algorithm reads grey pixels through.
struct GrayView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> pixels;  // width * height bytes, row-major

    std::uint8_t at(std::uint32_t x, std::uint32_t y) const {
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
};

class BandDetectionSession;  // band_detection_model.hpp
struct Contour;              // contour_utils.hpp

/// Builds the 8-bit grey copy of an image: BT.709 integer luma for colour, alpha ignored,
/// 16-bit and float samples brought to 8 bits, then 255 - v when `invert`.
GrayImage to_gray(const DecodedImage& image, bool invert);

/// The loaded image and its grey copy. Both are immutable once built and shared between copies
/// (undo points, save snapshots); a change builds a new grey copy instead of editing it.
class ImageProcessor {
public:
    ImageProcessor(DecodedImage image, bool invert);

    /// Rebuilds the grey copy from the decoded image (never from the current grey copy).
    void update_invert_state(bool invert);

    const DecodedImage& image() const { return *image_; }
    const GrayImage& gray() const { return *gray_; }
    GrayView gray_view() const { return {gray_->width, gray_->height, gray_->pixels}; }

    /// The band outlines the model finds in the grey copy, through `session` (borrowed for the
    /// call): the model's band mask, then one convex contour per component of at least 6
    /// pixels. Never fails: every failure gives an empty list.
    std::vector<Contour> find_bands_ai(BandDetectionSession& session) const;

    /// Equal layouts, sizes and samples, and equal grey copies.
    bool operator==(const ImageProcessor& other) const;

private:
    std::shared_ptr<const DecodedImage> image_;
    std::shared_ptr<const GrayImage> gray_;
};

}  // namespace dnq_common::image_processing
