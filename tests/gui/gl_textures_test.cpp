/*
 * Checks downsample_gray, which shrinks a grey image when either side exceeds a limit by averaging
 * square blocks of one whole-number factor and rounding halves up. A table of hand-worked cases
 * covers the unchanged case, partial edge blocks and the choice of factor. One large random image
 * checks the output size and that the overall mean survives.
 */
#include "dnq_common/platform/gui/gl_textures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using dnq_common::platform::downsample_gray;
using dnq_common::platform::GrayImage;

// Expected values are the block means worked out by hand.
TEST(DownsampleGrayTest, AveragesBlocksOfTheSmallestFactorThatFits) {
    struct Case {
        std::string label;
        std::uint32_t width;
        std::uint32_t height;
        std::vector<std::uint8_t> pixels;
        std::uint32_t max_side;
        GrayImage expected;
    };
    // The factor is the smallest whole number that brings both sides within max_side: for the side
    // of 7 within 3, factor 2 leaves 4 pixels, so 3 is used, giving blocks {3,3,3}, {6,6,6},
    // {200}.
    const std::vector<Case> cases = {
        {"within the limit: unchanged", 3, 2, {1, 2, 3, 4, 5, 6}, 3, {3, 2, {1, 2, 3, 4, 5, 6}}},
        {"4x2 to 2x1 by 2x2 blocks",
         4,
         2,
         {0, 10, 20, 30, 40, 50, 60, 70},
         2,
         {2, 1, {25, 45}}},  // (0+10+40+50)/4, (20+30+60+70)/4
        {"odd sides: partial edge blocks",
         3,
         3,
         {10, 20, 30, 40, 50, 60, 70, 80, 90},
         2,
         // factor 2: blocks {10,20,40,50}, {30,60}, {70,80}, {90}
         {2, 2, {30, 45, 75, 90}}},
        {"rounding half up", 2, 1, {0, 1}, 1, {1, 1, {1}}},  // 0.5 rounds to 1
        {"only the height too large: same factor both ways",
         2,
         6,
         {0, 0, 3, 3, 6, 6, 9, 9, 12, 12, 15, 15},
         3,
         {1, 3, {2, 8, 14}}},  // factor 2: (0+0+3+3)/4 = 1.5 -> 2, (6+6+9+9)/4 = 7.5 -> 8, ...
        {"factor 3 for a side of 7 within 3",
         7,
         1,
         {3, 3, 3, 6, 6, 6, 200},
         3,
         {3, 1, {3, 6, 200}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downsample_gray(c.width, c.height, c.pixels, c.max_side), c.expected) << c.label;
    }
}

TEST(DownsampleGrayTest, ALargeImageFitsTheLimitAndKeepsItsMean) {
    // 5000 x 3000 with a 2048 limit needs factor 3: 1667 x 1000.
    constexpr std::uint32_t kWidth = 5000;
    constexpr std::uint32_t kHeight = 3000;
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight);
    // A fixed seed keeps the random pixels, and so the expected sum, the same on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(0, 255);
    std::uint64_t sum = 0;
    for (auto& pixel : pixels) {
        pixel = static_cast<std::uint8_t>(value(random));
        sum += pixel;
    }
    // Factor 2 would leave 2500 columns, over 2048; factor 3 gives 5000 / 3 rounded up to 1667 and
    // 3000 / 3 = 1000.
    const GrayImage shrunk = downsample_gray(kWidth, kHeight, pixels, 2048);
    EXPECT_EQ(shrunk.width, 1667u);
    EXPECT_EQ(shrunk.height, 1000u);
    ASSERT_EQ(shrunk.pixels.size(), std::size_t{1667} * 1000);
    // The last column averages 2 columns instead of 3; the overall mean stays within rounding.
    std::uint64_t shrunk_sum = 0;
    for (const auto pixel : shrunk.pixels) shrunk_sum += pixel;
    const double mean = static_cast<double>(sum) / static_cast<double>(pixels.size());
    const double shrunk_mean =
        static_cast<double>(shrunk_sum) / static_cast<double>(shrunk.pixels.size());
    EXPECT_NEAR(shrunk_mean, mean, 0.5);
}

}  // namespace
