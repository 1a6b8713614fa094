#include "dnq_common/image_processing/image_processor.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace dnq_common::image_processing {
namespace {

// The pixel loops get an AVX2 variant chosen at run time where the toolchain can dispatch;
// the x86-64 baseline cannot deinterleave colour samples efficiently. Not under the thread
// sanitizer: its resolver runs before the sanitizer's runtime starts and crashes the program.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define DNQ_PIXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define DNQ_PIXEL_LOOP
#endif

bool is_float_layout(SampleLayout layout) {
    return layout == SampleLayout::Rgb32F || layout == SampleLayout::Rgba32F;
}

// One sample brought to the 8-bit range.
inline std::uint8_t to_8bit(std::uint8_t v) {
    return v;
}

// (v * 255 + 32767) / 65535, i.e. round(v / 257), without a division; the two agree on all
// 65536 inputs.
inline std::uint8_t to_8bit(std::uint16_t v) {
    const std::uint32_t shifted = static_cast<std::uint32_t>(v) + 128u;
    return static_cast<std::uint8_t>((shifted - (shifted >> 8)) >> 8);
}

// Clamps to [0, 1] and rounds v * 255 half away from zero; NaN reads as 0.
inline std::uint8_t to_8bit(float v) {
    if (!(v > 0.0f)) return 0;  // also catches NaN
    if (v >= 1.0f) return 255;
    const float scaled = v * 255.0f;
    const auto whole = static_cast<std::uint32_t>(scaled);
    // scaled - whole is exact for values below 256, so the halfway test is exact too.
    return static_cast<std::uint8_t>(whole +
                                     (scaled - static_cast<float>(whole) >= 0.5f ? 1u : 0u));
}

// ITU-R BT.709 luma with integer weights that sum to 10000.
inline std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((2126u * r + 7152u * g + 722u * b) / 10000u);
}

// Converts `count` pixels of `channels` interleaved samples into grey bytes, XOR-ing each
// result with `mask` (0xFF inverts: 255 - v equals v ^ 0xFF for a byte).
template <typename Sample, unsigned channels>
DNQ_PIXEL_LOOP void convert_pixels(const Sample* samples, std::uint8_t* out, std::size_t count,
                                   std::uint8_t mask) {
    for (std::size_t i = 0; i < count; ++i) {
        const Sample* pixel = samples + i * channels;
        std::uint8_t value;
        if constexpr (channels <= 2) {
            value = to_8bit(pixel[0]);
        } else {
            value = luma(to_8bit(pixel[0]), to_8bit(pixel[1]), to_8bit(pixel[2]));
        }
        out[i] = static_cast<std::uint8_t>(value ^ mask);
    }
}

template <typename Sample>
void convert_samples(const std::vector<Sample>& samples, unsigned channels, std::uint8_t* out,
                     std::size_t count, std::uint8_t mask) {
    switch (channels) {
        case 1:
            convert_pixels<Sample, 1>(samples.data(), out, count, mask);
            break;
        case 2:
            convert_pixels<Sample, 2>(samples.data(), out, count, mask);
            break;
        case 3:
            convert_pixels<Sample, 3>(samples.data(), out, count, mask);
            break;
        default:
            convert_pixels<Sample, 4>(samples.data(), out, count, mask);
            break;
    }
}

}  // namespace

unsigned channel_count(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Luma8:
        case SampleLayout::Luma16:
            return 1;
        case SampleLayout::LumaA8:
        case SampleLayout::LumaA16:
            return 2;
        case SampleLayout::Rgb8:
        case SampleLayout::Rgb16:
        case SampleLayout::Rgb32F:
            return 3;
        case SampleLayout::Rgba8:
        case SampleLayout::Rgba16:
        case SampleLayout::Rgba32F:
            return 4;
    }
    return 1;
}

bool DecodedImage::operator==(const DecodedImage& other) const {
    // std::vector<float> compares element by element with ==: NaN differs, 0.0 equals -0.0.
    return layout == other.layout && width == other.width && height == other.height &&
           samples == other.samples;
}

GrayImage to_gray(const DecodedImage& image, bool invert) {
    GrayImage gray;
    gray.width = image.width;
    gray.height = image.height;
    const std::size_t pixel_count = static_cast<std::size_t>(image.width) * image.height;
    const std::uint8_t mask = invert ? 0xFF : 0x00;
    gray.pixels.assign(pixel_count, mask);  // pixels without samples read as 0
    const unsigned channels = channel_count(image.layout);
    std::visit(
        [&](const auto& samples) {
            // Never read past the samples, even when a decoder delivered fewer than the size says.
            const std::size_t count = std::min(pixel_count, samples.size() / channels);
            convert_samples(samples, channels, gray.pixels.data(), count, mask);
        },
        image.samples);
    return gray;
}

ImageProcessor::ImageProcessor(DecodedImage image, bool invert)
    : image_(std::make_shared<const DecodedImage>(std::move(image))),
      gray_(std::make_shared<const GrayImage>(to_gray(*image_, invert))) {}

void ImageProcessor::update_invert_state(bool invert) {
    // A new grey copy replaces the shared one, so copies made earlier keep theirs.
    gray_ = std::make_shared<const GrayImage>(to_gray(*image_, invert));
}

bool ImageProcessor::operator==(const ImageProcessor& other) const {
    // Shared pixels are equal to themselves unless float samples may hold NaN.
    const bool same_image = image_ == other.image_ && !is_float_layout(image_->layout);
    if (!same_image && !(*image_ == *other.image_)) return false;
    return gray_ == other.gray_ || *gray_ == *other.gray_;
}

}  // namespace dnq_common::image_processing
