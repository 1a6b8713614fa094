/*
 * Tests that to_gray turns every decoded sample layout into one 8-bit luma byte per pixel,
 * optionally inverted, and that ImageProcessor keeps its grey copy in step with its invert flag.
 * Each case builds a DecodedImage by hand through make_image, so no decoder runs, and the expected
 * bytes are worked out by hand in the comments. The later tests cover copies and equality: a copy
 * keeps its own grey buffer, equality looks at layout, size, samples and grey pixels, and float
 * samples compare as numbers.
 */
#include "dnq_common/image_processing/image_processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dnq_common::image_processing {
namespace {

// decltype keeps the parameter the same type as the samples field, so each of the 8-bit, 16-bit
// and float vectors used below converts to it; the value is moved in rather than copied a second
// time.
DecodedImage make_image(SampleLayout layout, std::uint32_t width, std::uint32_t height,
                        decltype(DecodedImage::samples) samples) {
    DecodedImage image;
    image.layout = layout;
    image.width = width;
    image.height = height;
    image.samples = std::move(samples);
    return image;
}

// Returns only the pixels, for checks where the size is already covered or does not matter.
std::vector<std::uint8_t> gray_of(const DecodedImage& image, bool invert) {
    return to_gray(image, invert).pixels;
}

// Checks that a NaN sample gives grey 0 and that a NaN sample makes an image unequal to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ToGray, ConvertsEveryLayoutToBt709Luma) {
    // Expected values worked by hand:
    //   red   (255, 0, 0): 2126 * 255 / 10000 = 542130 / 10000 = 54
    //   green (0, 255, 0): 7152 * 255 / 10000 = 1823760 / 10000 = 182
    //   blue  (0, 0, 255):  722 * 255 / 10000 = 184110 / 10000 = 18
    //   white: 10000 * 255 / 10000 = 255
    //   16-bit to 8-bit is round(v / 257): 128 -> 0 (0.498), 129 -> 1 (0.502),
    //   25828 = 257 * 100 + 128 -> 100, 25829 -> 101.
    //   16-bit magenta (65535, 0, 65535): channels first give (255, 0, 255) and
    //   (2126 + 722) * 255 / 10000 = 72; luma on 16-bit samples first would give 73.
    //   float to 8-bit is round(clamp(v) * 255): 0.5 -> 127.5 -> 128; NaN -> 0; 2.0 -> 255.
    struct Case {
        const char* label;
        DecodedImage image;
        std::vector<std::uint8_t> expected;
    };
    using U8 = std::vector<std::uint8_t>;
    using U16 = std::vector<std::uint16_t>;
    using F32 = std::vector<float>;
    // Each expected vector is the non-inverted result; the loop below works out the inverted one
    // from it, so every case is checked both ways.
    const std::vector<Case> cases = {
        {"grey 8-bit keeps values",
         make_image(SampleLayout::Luma8, 3, 1, U8{0, 100, 255}),
         {0, 100, 255}},
        {"grey with alpha ignores alpha",
         make_image(SampleLayout::LumaA8, 2, 1, U8{100, 7, 200, 0}),
         {100, 200}},
        {"rgb 8-bit, row-major 2x2",
         make_image(SampleLayout::Rgb8, 2, 2, U8{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}),
         {54, 182, 18, 255}},
        {"rgba 8-bit ignores alpha",
         make_image(SampleLayout::Rgba8, 2, 1, U8{255, 0, 0, 0, 0, 255, 0, 9}),
         {54, 182}},
        {"grey 16-bit rounds to nearest",
         make_image(SampleLayout::Luma16, 6, 1, U16{0, 128, 129, 25828, 25829, 65535}),
         {0, 0, 1, 100, 101, 255}},
        {"grey with alpha 16-bit", make_image(SampleLayout::LumaA16, 1, 1, U16{65535, 0}), {255}},
        {"rgb 16-bit converts channels first",
         make_image(SampleLayout::Rgb16, 2, 1, U16{65535, 0, 0, 65535, 0, 65535}),
         {54, 72}},
        {"rgba 16-bit ignores alpha",
         make_image(SampleLayout::Rgba16, 1, 1, U16{0, 65535, 0, 0}),
         {182}},
        {"rgb float clamps and rounds",
         make_image(SampleLayout::Rgb32F, 3, 1,
                    F32{1.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, kNaN, 2.0f, -1.0f}),
         {54, 128, 182}},
        {"rgba float ignores alpha",
         make_image(SampleLayout::Rgba32F, 1, 1, F32{0.0f, 0.0f, 1.0f, 0.3f}),
         {18}},
    };
    for (const Case& c : cases) {
        // The grey image must keep the decoded width and height exactly, even when samples are
        // ignored or clamped.
        const GrayImage gray = to_gray(c.image, false);
        EXPECT_EQ(gray.width, c.image.width) << c.label;
        EXPECT_EQ(gray.height, c.image.height) << c.label;
        EXPECT_EQ(gray.pixels, c.expected) << c.label;
        // Inverted, every byte is 255 - v.
        std::vector<std::uint8_t> inverted;
        // For example, red's 54 must invert to 201, and 0 must invert to 255.
        for (const std::uint8_t v : c.expected)
            inverted.push_back(static_cast<std::uint8_t>(255 - v));
        EXPECT_EQ(gray_of(c.image, true), inverted) << c.label << " inverted";
    }
}

TEST(ToGray, InvertsBlackAndWhiteAndPureRed) {
    const DecodedImage black_white =
        make_image(SampleLayout::Luma8, 2, 1, std::vector<std::uint8_t>{0, 255});
    EXPECT_EQ(gray_of(black_white, true), (std::vector<std::uint8_t>{255, 0}));
    EXPECT_EQ(gray_of(black_white, false), (std::vector<std::uint8_t>{0, 255}));
    const DecodedImage red =
        make_image(SampleLayout::Rgb8, 1, 1, std::vector<std::uint8_t>{255, 0, 0});
    EXPECT_EQ(gray_of(red, false), (std::vector<std::uint8_t>{54}));
    // 201 = 255 - 54, so inversion is applied after luma. Inverting each channel first gives (0,
    // 255, 255), and (7152 + 722) * 255 / 10000 = 200, so this case tells the two orders apart.
    EXPECT_EQ(gray_of(red, true), (std::vector<std::uint8_t>{201}));
}

TEST(ToGray, EmptyImageGivesEmptyCopy) {
    // A zero in either dimension, or in both, with no samples at all, must still keep the stated
    // width and height and give no pixels.
    for (const auto& [width, height] :
         {std::pair<std::uint32_t, std::uint32_t>{0, 5}, {4, 0}, {0, 0}}) {
        const DecodedImage image =
            make_image(SampleLayout::Rgb16, width, height, std::vector<std::uint16_t>{});
        const GrayImage gray = to_gray(image, true);
        EXPECT_EQ(gray.width, width);
        EXPECT_EQ(gray.height, height);
        EXPECT_TRUE(gray.pixels.empty());
    }
}

TEST(ToGray, ShortSampleBufferIsNotReadPastItsEnd) {
    // A 2x2 RGB image that arrived with one pixel only: the missing pixels read as 0.
    const DecodedImage image =
        make_image(SampleLayout::Rgb8, 2, 2, std::vector<std::uint8_t>{255, 0, 0, 9});
    // The four samples hold one whole red pixel (54) and one stray byte. The stray 9 does not
    // complete a pixel, so the three missing pixels all read as 0.
    EXPECT_EQ(gray_of(image, false), (std::vector<std::uint8_t>{54, 0, 0, 0}));
}

TEST(ImageProcessor, UpdateInvertStateAlwaysStartsFromTheDecodedImage) {
    const DecodedImage image =
        make_image(SampleLayout::Luma8, 3, 1, std::vector<std::uint8_t>{0, 10, 255});
    // The second argument is the starting invert state, applied when the processor is built.
    ImageProcessor processor(image, false);
    EXPECT_EQ(processor.gray().pixels, (std::vector<std::uint8_t>{0, 10, 255}));
    processor.update_invert_state(true);
    // The second call with true must not invert the bytes back again. The expected result shows
    // that grey is rebuilt from the decoded samples each time, not flipped in place.
    processor.update_invert_state(true);
    EXPECT_EQ(processor.gray().pixels, (std::vector<std::uint8_t>{255, 245, 0}));
    processor.update_invert_state(false);
    EXPECT_EQ(processor.gray().pixels, (std::vector<std::uint8_t>{0, 10, 255}));
    // at(x, y) with x = 1, y = 0 is the middle pixel of the 3 x 1 image.
    EXPECT_EQ(processor.gray_view().at(1, 0), 10);
}

TEST(ImageProcessor, CopiesKeepTheirOwnGreyCopy) {
    ImageProcessor processor(make_image(SampleLayout::Luma8, 1, 1, std::vector<std::uint8_t>{10}),
                             true);
    // The copy is taken while inverted (10 -> 245). It must keep those bytes after the original
    // switches back.
    const ImageProcessor earlier = processor;
    processor.update_invert_state(false);
    EXPECT_EQ(earlier.gray().pixels, (std::vector<std::uint8_t>{245}));
    EXPECT_EQ(processor.gray().pixels, (std::vector<std::uint8_t>{10}));
    // The decoded images are the same, so the copies are told apart only by their grey pixels.
    EXPECT_FALSE(earlier == processor);
}

TEST(ImageProcessor, EqualityComparesLayoutSizeSamplesAndGreyCopy) {
    const std::vector<std::uint8_t> rgb{255, 0, 0, 0, 255, 0};
    const std::vector<std::uint8_t> rgba{255, 0, 0, 255, 0, 255, 0, 255};
    const ImageProcessor plain(make_image(SampleLayout::Rgb8, 2, 1, rgb), false);

    EXPECT_TRUE(plain == ImageProcessor(make_image(SampleLayout::Rgb8, 2, 1, rgb), false))
        << "rebuilt";
    EXPECT_FALSE(plain == ImageProcessor(make_image(SampleLayout::Rgb8, 2, 1, rgb), true))
        << "invert differs";

    const ImageProcessor with_alpha(make_image(SampleLayout::Rgba8, 2, 1, rgba), false);
    // ASSERT because the next check only means something if the grey images match. Alpha is
    // ignored, so both give {54, 182}, and only the layout differs.
    ASSERT_EQ(with_alpha.gray(), plain.gray());
    EXPECT_FALSE(plain == with_alpha) << "same grey, different layout";

    EXPECT_FALSE(plain == ImageProcessor(make_image(SampleLayout::Rgb8, 1, 2, rgb), false))
        << "size differs";
    // Blue 1 adds 722 to red's 542130, and 542852 / 10000 is still 54. The grey stays the same, so
    // only the sample comparison catches the change.
    EXPECT_FALSE(plain ==
                 ImageProcessor(make_image(SampleLayout::Rgb8, 2, 1,
                                           std::vector<std::uint8_t>{255, 0, 1, 0, 255, 0}),
                                false))
        << "one sample differs, same grey";
}

TEST(ImageProcessor, FloatSamplesCompareAsNumbers) {
    const ImageProcessor with_nan(
        make_image(SampleLayout::Rgb32F, 1, 1, std::vector<float>{kNaN, 0.0f, 0.0f}), false);
    const ImageProcessor copy = with_nan;
    // NaN compares unequal to itself as a number, so even a copy of the same samples is unequal.
    EXPECT_FALSE(with_nan == copy) << "NaN differs from itself, even in a shared copy";

    const ImageProcessor positive_zero(
        make_image(SampleLayout::Rgb32F, 1, 1, std::vector<float>{0.0f, 0.5f, 1.0f}), false);
    const ImageProcessor negative_zero(
        make_image(SampleLayout::Rgb32F, 1, 1, std::vector<float>{-0.0f, 0.5f, 1.0f}), false);
    // -0.0 and 0.0 differ in their bits but compare equal as numbers, so the two images count as
    // equal.
    EXPECT_TRUE(positive_zero == negative_zero);
    const ImageProcessor positive_copy = positive_zero;
    EXPECT_TRUE(positive_zero == positive_copy);
}

}  // namespace
}  // namespace dnq_common::image_processing
