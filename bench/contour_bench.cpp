// The threshold path's pixel work as the program does it (the threshold applied row by row while
// labelling, one hull per component) on a camera-sized blot and on an all-foreground image, each
// against a plain histogram pass over the same pixels (the floor: Otsu needs at least that pass)
// measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/otsu.hpp"

namespace {

using dnq_common::image_processing::extract_bands_above;
using dnq_common::image_processing::GrayImage;
using dnq_common::image_processing::GrayView;
using dnq_common::image_processing::histogram;
using dnq_common::image_processing::otsu_level;

// A 4096 x 3072 blot as the grey copy shows it with the default inversion: a noisy dark
// membrane, 24 lanes of bright elliptical bands with soft edges, and scattered specks.
GrayImage synthetic_blot() {
    constexpr std::uint32_t width = 4096;
    constexpr std::uint32_t height = 3072;
    constexpr int lanes = 24;
    std::mt19937 random(31337);
    GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    std::uniform_int_distribution<int> noise(0, 24);
    for (std::uint8_t& pixel : image.pixels) pixel = static_cast<std::uint8_t>(30 + noise(random));

    std::uniform_int_distribution<int> jitter(-20, 20);
    const double lane_pitch = static_cast<double>(width) / lanes;
    for (int lane = 0; lane < lanes; ++lane) {
        const double cx = lane_pitch * (lane + 0.5) + jitter(random);
        const double cy = 1500.0 + 3.0 * jitter(random);
        const double rx = 55.0 + jitter(random);
        const double ry = 18.0 + jitter(random) / 4.0;
        const int peak = 170 + jitter(random);
        for (int y = static_cast<int>(cy - ry); y <= static_cast<int>(cy + ry); ++y) {
            for (int x = static_cast<int>(cx - rx); x <= static_cast<int>(cx + rx); ++x) {
                const double dx = (x - cx) / rx;
                const double dy = (y - cy) / ry;
                const double r2 = dx * dx + dy * dy;
                if (r2 > 1.0) continue;
                std::uint8_t& pixel = image.pixels[static_cast<std::size_t>(y) * width + x];
                const int value = static_cast<int>(peak * (1.0 - 0.6 * r2)) + noise(random);
                pixel = static_cast<std::uint8_t>(std::max<int>(pixel, std::min(value, 255)));
            }
        }
    }
    std::uniform_int_distribution<std::uint32_t> column(0, width - 1);
    std::uniform_int_distribution<std::uint32_t> row(0, height - 1);
    for (int speck = 0; speck < 4000; ++speck) {
        image.pixels[std::size_t{row(random)} * width + column(random)] = 200;
    }
    return image;
}

const GrayImage& blot() {
    static const GrayImage image = synthetic_blot();
    return image;
}

const GrayImage& all_foreground() {
    static const GrayImage image{4096, 4096,
                                 std::vector<std::uint8_t>(std::size_t{4096} * 4096, 255)};
    return image;
}

GrayView view_of(const GrayImage& image) {
    return {image.width, image.height, image.pixels};
}

void run_histogram(benchmark::State& state, const GrayImage& image) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(histogram(view_of(image)));
    }
}

void run_threshold_and_extract(benchmark::State& state, const GrayImage& image) {
    const std::uint8_t level = otsu_level(view_of(image));
    std::size_t contours = 0;
    for (auto _ : state) {
        contours = extract_bands_above(view_of(image), level).size();
        benchmark::DoNotOptimize(contours);
    }
    state.counters["contours"] = static_cast<double>(contours);
}

void BM_Blot_Histogram(benchmark::State& state) {
    run_histogram(state, blot());
}
void BM_Blot_ThresholdLabelExtract(benchmark::State& state) {
    run_threshold_and_extract(state, blot());
}
void BM_AllForeground_Histogram(benchmark::State& state) {
    run_histogram(state, all_foreground());
}
void BM_AllForeground_ThresholdLabelExtract(benchmark::State& state) {
    run_threshold_and_extract(state, all_foreground());
}

BENCHMARK(BM_Blot_Histogram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blot_ThresholdLabelExtract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllForeground_Histogram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllForeground_ThresholdLabelExtract)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
