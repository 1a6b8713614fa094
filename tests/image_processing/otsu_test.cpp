#include "dnq_common/image_processing/otsu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace dnq_common::image_processing {
namespace {

Histogram histogram_of(std::vector<std::pair<std::uint8_t, std::uint64_t>> counts) {
    Histogram histogram{};
    for (const auto& [value, count] : counts) histogram[value] = count;
    return histogram;
}

// Expected levels worked by hand with w0 w1 (m0 - m1)^2 over the splits "<= t" / "> t", and
// cross-checked with a brute-force program in exact rational arithmetic.
TEST(OtsuLevel, HandWorkedHistograms) {
    struct Case {
        std::string label;
        Histogram histogram;
        std::uint8_t expected;
    };
    const std::vector<Case> cases = {
        {"empty image", histogram_of({}), 0},
        {"one value: no split", histogram_of({{77, 12}}), 0},
        // t = 10: 1 x 2 x (25 - 10)^2 = 450; t = 20: 2 x 1 x (30 - 15)^2 = 450: the first wins.
        {"tie takes the first maximum", histogram_of({{10, 1}, {20, 1}, {30, 1}}), 10},
        // t = 10: 1 x 2 x 30^2 = 1800; t = 20: 2 x 1 x 45^2 = 4050.
        {"uneven three values", histogram_of({{10, 1}, {20, 1}, {60, 1}}), 20},
        // t = 40: 4 x 12 x 106.67^2 = 546133; t = 60: 8 x 8 x 140^2 = 1254400; t = 180 mirrors t
        // = 40.
        {"bimodal", histogram_of({{40, 4}, {60, 4}, {180, 4}, {200, 4}}), 60},
        // Every t from 34 to 149 splits the two peaks the same way; the first is 34.
        {"noisy bimodal",
         histogram_of(
             {{30, 2}, {31, 5}, {32, 9}, {33, 4}, {34, 1}, {150, 1}, {152, 3}, {153, 6}, {154, 2}}),
         34},
        {"black and white", histogram_of({{0, 5}, {255, 5}}), 0},
        // Sums of 7.5e11 overflow 32 bits; t = 10: 2 x 125^2 = 31250, t = 20: 2 x 235^2 = 110450.
        {"counts beyond 32 bits",
         histogram_of({{10, 3'000'000'000}, {20, 3'000'000'000}, {250, 3'000'000'000}}), 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(otsu_level(c.histogram), c.expected) << c.label;
    }
}

TEST(Histogram, CountsEveryPixelOnceWhateverTheLength) {
    // Lengths around the 8-byte stride exercise the unrolled body and the tail.
    for (std::uint32_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u}) {
        std::vector<std::uint8_t> pixels(std::size_t{width} * 3);
        Histogram expected{};
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<std::uint8_t>((i * 37 + 11) % 256);
            ++expected[pixels[i]];
        }
        const GrayView view{width, 3, pixels};
        EXPECT_EQ(histogram(view), expected) << "width " << width;
    }
}

TEST(Histogram, ReadsNoMoreThanTheBufferHolds) {
    const std::vector<std::uint8_t> pixels = {5, 5, 9};
    const GrayView view{4, 4, pixels};  // claims 16 pixels, holds 3
    const Histogram counts = histogram(view);
    EXPECT_EQ(counts[5], 2u);
    EXPECT_EQ(counts[9], 1u);
    EXPECT_EQ(counts[0], 0u);
}

TEST(Histogram, EmptyImage) {
    const GrayView view{0, 5, {}};
    EXPECT_EQ(histogram(view), Histogram{});
    EXPECT_EQ(otsu_level(view), 0);
}

// An independent textbook form: class probabilities and means recomputed from scratch for
// every t in long double; random histograms make exact ties unlikely.
std::uint8_t reference_otsu(const Histogram& histogram) {
    long double total = 0;
    for (auto count : histogram) total += static_cast<long double>(count);
    long double best = -1;
    int best_t = 0;
    for (int t = 0; t < 256; ++t) {
        long double w0 = 0, w1 = 0, s0 = 0, s1 = 0;
        for (int v = 0; v < 256; ++v) {
            const auto count = static_cast<long double>(histogram[static_cast<std::size_t>(v)]);
            (v <= t ? w0 : w1) += count;
            (v <= t ? s0 : s1) += count * v;
        }
        if (w0 == 0 || w1 == 0) continue;
        const long double mean_gap = s0 / w0 - s1 / w1;
        const long double variance = (w0 / total) * (w1 / total) * mean_gap * mean_gap;
        if (variance > best) {
            best = variance;
            best_t = t;
        }
    }
    return static_cast<std::uint8_t>(best_t);
}

TEST(OtsuLevel, AgreesWithTextbookFormOnSeededRandomImages) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 20; ++round) {
        // Two noisy peaks at random places over a noisy floor.
        std::uniform_int_distribution<int> centre(0, 255);
        std::normal_distribution<double> spread(0.0, 12.0);
        const int low = centre(random);
        const int high = centre(random);
        std::vector<std::uint8_t> pixels(64 * 48);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const int base = (i % 3 == 0) ? high : low;
            const int value = base + static_cast<int>(spread(random));
            pixels[i] = static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
        }
        const GrayView view{64, 48, pixels};
        EXPECT_EQ(otsu_level(view), reference_otsu(histogram(view))) << "round " << round;
    }
}

}  // namespace
}  // namespace dnq_common::image_processing
