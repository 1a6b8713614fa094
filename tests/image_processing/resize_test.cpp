// Lanczos3 resizing against values worked from the rule and against its own symmetries.
#include "dnq_common/image_processing/resize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using dnq_common::image_processing::GrayImage;
using dnq_common::image_processing::GrayView;
using dnq_common::image_processing::lanczos3;
using dnq_common::image_processing::resize_lanczos3;
using dnq_common::image_processing::resize_lanczos3_above;

// Packs an image's width, height and pixel buffer into the GrayView that the resize functions
// take, so each test keeps owning its GrayImage and passes it in by this call.
GrayView view(const GrayImage& image) {
    return {image.width, image.height, image.pixels};
}

// The same seed always yields the same pixels, because std::mt19937 is fully specified, so a
// failing case reproduces exactly; each byte is drawn uniformly over the whole 0 to 255 range.
GrayImage random_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    for (auto& pixel : image.pixels) pixel = static_cast<std::uint8_t>(byte(random));
    return image;
}

// The kernel is checked at points where sinc has exact closed forms: at 0.5, sinc(0.5) = 2/pi and
// sinc(1/6) = 3/pi, so the product is 6/pi^2; at 1.5, sinc(1.5) = -2/(3 pi) times sinc(0.5) = 2/pi
// gives -4/(3 pi^2).
TEST(Lanczos3Kernel, MatchesTheClosedForms) {
    constexpr double pi2 = std::numbers::pi * std::numbers::pi;
    struct Case {
        double x;
        double expected;  // sinc(x) sinc(x / 3), worked by hand
    };
    // Nonzero integers are zeros of sinc, so 1, 2 and 3 must give 0; 7.25 lies outside the
    // three-lobe window, so the kernel must return 0 there although sinc(7.25) sinc(7.25 / 3) is
    // not zero.
    const Case cases[] = {
        {0.0, 1.0},  {0.5, 6.0 / pi2}, {-0.5, 6.0 / pi2}, {1.5, -4.0 / (3.0 * pi2)},
        {1.0, 0.0},  {2.0, 0.0},       {3.0, 0.0},        {-3.0, 0.0},
        {7.25, 0.0},
    };
    // An absolute tolerance of 1e-12 leaves room only for double rounding in sin and the
    // divisions, not for a different formula.
    for (const Case& c : cases) {
        EXPECT_NEAR(lanczos3(c.x), c.expected, 1e-12) << "x = " << c.x;
    }
}

TEST(ResizeLanczos3, MatchesAnIndependentImplementationOfTheRule) {
    // Expected values from a separate double-precision program that applies the rule directly
    // (one 2-D weighted sum per output pixel, no intermediate image).
    struct Case {
        std::string label;
        GrayImage source;
        GrayImage expected;
    };
    // Each 1-D step is antisymmetric about 127.5, so its results mirror: 59 + 196 = 255, 18 + 237
    // = 255 and 21 + 234 = 255. The column case repeats the row case's numbers to hold the
    // vertical pass to the same values as the horizontal one.
    const Case cases[] = {
        {"1-D step enlarged", {2, 1, {0, 255}}, {4, 1, {0, 59, 196, 255}}},
        {"1-D step reduced", {4, 1, {0, 0, 255, 255}}, {2, 1, {18, 237}}},
        {"1-D step of three reduced", {6, 1, {0, 0, 0, 255, 255, 255}}, {2, 1, {21, 234}}},
        {"1-D step enlarged down a column", {1, 2, {0, 255}}, {1, 4, {0, 59, 196, 255}}},
        {"6x4 reduced to 4x3",
         {6, 4, {0,   37,  74, 111, 148, 185, 91, 135, 179, 223, 11,  55,
                 182, 233, 28, 79,  130, 181, 17, 75,  133, 191, 249, 216}},
         {4, 3, {16, 102, 138, 124, 175, 149, 106, 84, 87, 101, 172, 235}}},
        {"3x2 enlarged to 7x5",
         {3, 2, {10, 200, 30, 250, 0, 128}},
         {7, 5, {0,  0,  138, 241, 168, 42,  0,  3,  51,  129, 183, 134, 58, 11, 134, 128, 117, 100,
                 86, 80, 77,  255, 205, 105, 17, 38, 102, 143, 255, 255, 96, 0,  4,   118, 189}}},
    };
    // The target size is read from the expected image, so a wrong output width or height fails the
    // same comparison as a wrong pixel.
    for (const Case& c : cases) {
        EXPECT_EQ(resize_lanczos3(view(c.source), c.expected.width, c.expected.height), c.expected)
            << c.label;
    }
}

// A constant image stays constant only if every output sample's weights sum to one after rounding,
// including at borders where taps fall outside the source. The cases cover reduction, enlargement,
// a 1x1 source, single rows and columns, and a fourfold reduction of a long strip.
TEST(ResizeLanczos3, KeepsAConstantImageConstant) {
    struct Case {
        std::uint32_t width, height, target_width, target_height;
    };
    const Case cases[] = {
        {7, 5, 3, 2},    {7, 5, 20, 13},     {1, 1, 9, 4},       {100, 1, 7, 1},
        {3, 300, 3, 41}, {640, 480, 64, 48}, {64, 48, 640, 480}, {4096, 8, 1024, 2},
    };
    for (const Case& c : cases) {
        // Values 0 and 255 sit at the ends of the byte range, so any overshoot that is not
        // clamped, or any drift in the weight sum, shows up there first.
        for (const std::uint8_t value : {0, 1, 127, 200, 255}) {
            const GrayImage source{
                c.width, c.height,
                std::vector<std::uint8_t>(std::size_t{c.width} * c.height, value)};
            const GrayImage expected{
                c.target_width, c.target_height,
                std::vector<std::uint8_t>(std::size_t{c.target_width} * c.target_height, value)};
            EXPECT_EQ(resize_lanczos3(view(source), c.target_width, c.target_height), expected)
                << c.width << "x" << c.height << " -> " << c.target_width << "x" << c.target_height
                << " of " << int{value};
        }
    }
}

// With no change of size the result must match the source bit for bit, including a single pixel
// and a single column.
TEST(ResizeLanczos3, SameSizeIsAnExactCopy) {
    for (const auto& [width, height] :
         {std::pair{37U, 23U}, std::pair{1U, 1U}, std::pair{1U, 9U}}) {
        const GrayImage source = random_image(width, height, 17);
        EXPECT_EQ(resize_lanczos3(view(source), width, height), source);
    }
}

TEST(ResizeLanczos3, ResizingTheTransposeGivesTheTransposedResult) {
    // Each axis is resized by a different pass in each orientation, so this checks the
    // horizontal and vertical passes against each other. The axes may be taken in the other
    // order, which moves float rounding: a pixel may differ by 1.
    const auto transpose = [](const GrayImage& image) {
        // Pixel (x, y) of the source becomes pixel (y, x) of the result, which is image.height
        // wide; the swapped width and height give the index x * image.height + y.
        GrayImage result{image.height, image.width, std::vector<std::uint8_t>(image.pixels.size())};
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                result.pixels[std::size_t{x} * image.height + y] =
                    image.pixels[std::size_t{y} * image.width + x];
            }
        }
        return result;
    };
    struct Case {
        std::uint32_t width, height, target_width, target_height;
    };
    const Case cases[] = {{13, 7, 5, 11}, {40, 30, 10, 8}, {9, 9, 31, 31}, {300, 200, 1024, 683}};
    // The last case enlarges 300x200 to 1024x683, so each axis is scaled by a factor that is not a
    // whole number.
    for (const Case& c : cases) {
        const GrayImage source = random_image(c.width, c.height, 5);
        const GrayImage direct = resize_lanczos3(view(source), c.target_width, c.target_height);
        const GrayImage via_transpose =
            transpose(resize_lanczos3(view(transpose(source)), c.target_height, c.target_width));
        ASSERT_EQ(direct.width, via_transpose.width);
        ASSERT_EQ(direct.height, via_transpose.height);
        // Differences are taken in int so that a negative gap does not wrap around as it would in
        // uint8_t arithmetic.
        int largest_difference = 0;
        for (std::size_t i = 0; i < direct.pixels.size(); ++i) {
            largest_difference = std::max(
                largest_difference, std::abs(int{direct.pixels[i]} - int{via_transpose.pixels[i]}));
        }
        EXPECT_LE(largest_difference, 1) << c.width << "x" << c.height;
    }
}

// An empty source, or one with no rows, yields a target-sized image filled with zeros. A zero
// target width or height yields no pixels but still reports the other dimension as asked.
TEST(ResizeLanczos3, EmptySourceOrTargetGivesAnImageOfTheTargetSize) {
    const GrayImage empty{0, 0, {}};
    EXPECT_EQ(resize_lanczos3(view(empty), 3, 2),
              (GrayImage{3, 2, std::vector<std::uint8_t>(6, 0)}));
    const GrayImage no_rows{5, 0, {}};
    EXPECT_EQ(resize_lanczos3(view(no_rows), 2, 2),
              (GrayImage{2, 2, std::vector<std::uint8_t>(4, 0)}));
    const GrayImage source = random_image(4, 4, 3);
    EXPECT_EQ(resize_lanczos3(view(source), 0, 7), (GrayImage{0, 7, {}}));
    EXPECT_EQ(resize_lanczos3(view(source), 7, 0), (GrayImage{7, 0, {}}));
}

// The view claims 4x4 = 16 pixels but the buffer holds 5, so the whole result must be zeros rather
// than a resize of whatever part of the buffer exists.
TEST(ResizeLanczos3, AShortBufferGivesZerosInsteadOfReadingPastIt) {
    const std::vector<std::uint8_t> pixels(5, 200);
    const GrayView short_view{4, 4, pixels};
    EXPECT_EQ(resize_lanczos3(short_view, 2, 2),
              (GrayImage{2, 2, std::vector<std::uint8_t>(4, 0)}));
}

// --- The resize cut at a level ---------------------------------------------------------------

// The straightforward answer: the whole resized image, then every sample compared.
GrayImage resized_then_cut(const GrayImage& source, std::uint32_t width, std::uint32_t height,
                           std::uint8_t level) {
    GrayImage mask = resize_lanczos3(view(source), width, height);
    // The comparison is strict: a sample equal to the level becomes 0, so at level 255 every mask
    // is all zeros and at level 0 only samples of exactly 0 stay off.
    for (std::uint8_t& pixel : mask.pixels) pixel = pixel > level ? 255 : 0;
    return mask;
}

// A score map as the model gives it: background near 0 with a little noise, bands of high
// scores with soft edges, specks of every size, a band cut by the image edge, and one
// region hovering around the cut (the samples no bound can settle).
GrayImage score_map(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    // Background samples are uniform in 0 to 6, below every tested level except 0 and 1.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(0, 6);
    GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    for (auto& pixel : image.pixels) pixel = static_cast<std::uint8_t>(noise(random));
    // Rectangles are clipped to the image by the std::min bounds. Border samples of the unclipped
    // rectangle get half a drawn value, so a band drawn from 200 to 255 has edges from 100 to 127,
    // which gives the soft edges around the cut.
    const auto paint = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                           int low, int high) {
        std::uniform_int_distribution<int> value(low, high);
        for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
            for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
                const bool edge = y == y0 || x == x0 || y + 1 == y0 + h || x + 1 == x0 + w;
                image.pixels[std::size_t{y} * width + x] =
                    static_cast<std::uint8_t>(edge ? value(random) / 2 : value(random));
            }
        }
    };
    // Drawing corners over 0 to width - 1 and 0 to height - 1 needs both dimensions to be at least
    // 1.
    std::uniform_int_distribution<std::uint32_t> x_at(0, width - 1);
    std::uniform_int_distribution<std::uint32_t> y_at(0, height - 1);
    std::uniform_int_distribution<std::uint32_t> size(1, 12);
    // Bands are 3 to 36 samples wide and 1 to 12 tall, wider than tall like the bands of a score
    // map.
    for (int band = 0; band < 12; ++band)
        paint(x_at(random), y_at(random), 3 * size(random), size(random), 200, 255);
    // Specks measure size / 4 + 1 on a side, so 1 to 4 samples, small enough that the resize
    // kernel spreads them across the cut.
    for (int speck = 0; speck < 30; ++speck)
        paint(x_at(random), y_at(random), size(random) / 4 + 1, size(random) / 4 + 1, 100, 255);
    // Starting 5 columns from the right edge with a width of 10, the band is clipped to 5 columns,
    // so its right border is never softened; this needs a width of at least 5.
    paint(width - 5, height / 2, 10, 6, 230, 255);
    // Interior values of 110 to 150 and edge values of 55 to 75 straddle levels 100 and 128, so
    // after resizing many samples land close to the cut.
    paint(width / 3, height / 3, 9, 7, 110, 150);
    return image;
}

// The thresholded resize must match the full resize followed by a cut, sample for sample, on every
// case and every level, with no tolerance.
TEST(ResizeLanczos3Above, EqualsTheWholeResizeCutAtTheLevel) {
    struct Case {
        std::string label;
        GrayImage source;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        // The model's way back: a fitted score map to the image size, enlarged.
        {"score map enlarged four times", score_map(256, 192, 1), 1024, 768},
        {"score map enlarged to odd sizes", score_map(171, 97, 2), 500, 301},
        {"score map reduced (a small image fitted up, then back)", score_map(200, 100, 3), 101, 50},
        {"score map wider, fewer rows", score_map(120, 90, 4), 400, 60},
        {"score map narrower, more rows", score_map(120, 90, 5), 50, 333},
        // Noise leaves no tile to settle: every sample is computed.
        {"noise enlarged", random_image(61, 47, 6), 200, 150},
        {"noise reduced", random_image(200, 150, 7), 61, 47},
        // One pass or none.
        {"same width", score_map(64, 40, 8), 64, 100},
        {"same height", score_map(64, 40, 9), 150, 40},
        {"same size", score_map(64, 40, 10), 64, 40},
        {"a single pixel enlarged", GrayImage{1, 1, {200}}, 9, 7},
    };
    for (const Case& c : cases) {
        // The levels include both ends of the byte range and values inside the painted ranges, so
        // empty masks, full masks and masks decided near the cut are all compared.
        for (const std::uint8_t level : {0, 1, 100, 128, 200, 254, 255}) {
            EXPECT_EQ(resize_lanczos3_above(view(c.source), c.width, c.height, level),
                      resized_then_cut(c.source, c.width, c.height, level))
                << c.label << ", level " << int{level};
        }
    }
}

// These expectations mirror the plain resize's: an empty or short source gives a target-sized mask
// of zeros, and a zero target width gives no pixels but keeps the height.
TEST(ResizeLanczos3Above, EmptyOrShortSourceGivesAnEmptyMaskOfTheTargetSize) {
    const GrayImage empty{0, 0, {}};
    EXPECT_EQ(resize_lanczos3_above(view(empty), 3, 2, 0),
              (GrayImage{3, 2, std::vector<std::uint8_t>(6, 0)}));
    const std::vector<std::uint8_t> pixels(5, 200);
    EXPECT_EQ(resize_lanczos3_above({4, 4, pixels}, 8, 8, 0),
              (GrayImage{8, 8, std::vector<std::uint8_t>(64, 0)}));
    EXPECT_EQ(resize_lanczos3_above(view(random_image(4, 4, 3)), 0, 7, 0), (GrayImage{0, 7, {}}));
}

}  // namespace
