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

GrayView view(const GrayImage& image) {
    return {image.width, image.height, image.pixels};
}

GrayImage random_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    for (auto& pixel : image.pixels) pixel = static_cast<std::uint8_t>(byte(random));
    return image;
}

TEST(Lanczos3Kernel, MatchesTheClosedForms) {
    constexpr double pi2 = std::numbers::pi * std::numbers::pi;
    struct Case {
        double x;
        double expected;  // sinc(x) sinc(x / 3), worked by hand
    };
    const Case cases[] = {
        {0.0, 1.0},  {0.5, 6.0 / pi2}, {-0.5, 6.0 / pi2}, {1.5, -4.0 / (3.0 * pi2)},
        {1.0, 0.0},  {2.0, 0.0},       {3.0, 0.0},        {-3.0, 0.0},
        {7.25, 0.0},
    };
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
    for (const Case& c : cases) {
        EXPECT_EQ(resize_lanczos3(view(c.source), c.expected.width, c.expected.height), c.expected)
            << c.label;
    }
}

TEST(ResizeLanczos3, KeepsAConstantImageConstant) {
    struct Case {
        std::uint32_t width, height, target_width, target_height;
    };
    const Case cases[] = {
        {7, 5, 3, 2},    {7, 5, 20, 13},     {1, 1, 9, 4},       {100, 1, 7, 1},
        {3, 300, 3, 41}, {640, 480, 64, 48}, {64, 48, 640, 480}, {4096, 8, 1024, 2},
    };
    for (const Case& c : cases) {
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
    for (const Case& c : cases) {
        const GrayImage source = random_image(c.width, c.height, 5);
        const GrayImage direct = resize_lanczos3(view(source), c.target_width, c.target_height);
        const GrayImage via_transpose =
            transpose(resize_lanczos3(view(transpose(source)), c.target_height, c.target_width));
        ASSERT_EQ(direct.width, via_transpose.width);
        ASSERT_EQ(direct.height, via_transpose.height);
        int largest_difference = 0;
        for (std::size_t i = 0; i < direct.pixels.size(); ++i) {
            largest_difference = std::max(
                largest_difference, std::abs(int{direct.pixels[i]} - int{via_transpose.pixels[i]}));
        }
        EXPECT_LE(largest_difference, 1) << c.width << "x" << c.height;
    }
}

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

TEST(ResizeLanczos3, AShortBufferGivesZerosInsteadOfReadingPastIt) {
    const std::vector<std::uint8_t> pixels(5, 200);
    const GrayView short_view{4, 4, pixels};
    EXPECT_EQ(resize_lanczos3(short_view, 2, 2),
              (GrayImage{2, 2, std::vector<std::uint8_t>(4, 0)}));
}

}  // namespace
