// Proposing the lanes of a camera-sized blot through the threshold path, against one plain
// histogram pass over the same pixels (the floor: the Otsu level needs at least that pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/otsu.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"

namespace {

using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::SampleLayout;
using dnq_common::models::Feature;
using dnq_common::models::ImageData;
using dnq_common::models::Region;

constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 3072;
constexpr std::uint32_t kLanes = 24;
constexpr std::uint32_t kLanePitch = 168;
constexpr std::uint32_t kBandWidth = 120;
constexpr std::uint32_t kBandHeight = 40;
constexpr std::uint32_t kBandTop = 1500;

// A noisy dark membrane with 24 bright lanes (a slight smile, varying brightness), a second
// row of bands lower down and scattered specks too small to count as bands; dark bands on a light
// membrane look like this after the image's default inversion.
std::vector<std::uint8_t> blot_pixels() {
    std::mt19937 random(20240517);
    std::uniform_int_distribution<int> membrane(10, 60);
    std::uniform_int_distribution<int> band_noise(-20, 20);
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight);
    for (auto& pixel : pixels) pixel = static_cast<std::uint8_t>(membrane(random));

    auto draw_band = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                         std::uint32_t height, int level) {
        for (std::uint32_t y = y0; y < y0 + height; ++y) {
            for (std::uint32_t x = x0; x < x0 + width; ++x) {
                const int value = std::clamp(level + band_noise(random), 0, 255);
                pixels[std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>(value);
            }
        }
    };
    std::uniform_int_distribution<int> brightness(150, 220);
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        const std::uint32_t x = 40 + lane * kLanePitch;
        const std::uint32_t from_middle = lane < kLanes / 2 ? kLanes / 2 - lane : lane - kLanes / 2;
        const std::uint32_t smile = 24 - 2 * from_middle;
        draw_band(x, kBandTop + smile, kBandWidth, kBandHeight, brightness(random));
        draw_band(x, 2400 + smile, kBandWidth, kBandHeight / 2, brightness(random));
    }
    std::uniform_int_distribution<std::uint32_t> speck_x(0, kWidth - 8);
    std::uniform_int_distribution<std::uint32_t> speck_y(0, kHeight - 8);
    for (int speck = 0; speck < 400; ++speck)
        draw_band(speck_x(random), speck_y(random), 2, 2, 200);
    return pixels;
}

ImageData blot() {
    ImageData image;
    image.name = "bench.png";
    image.processor.emplace(DecodedImage{SampleLayout::Luma8, kWidth, kHeight, blot_pixels()},
                            false);
    return image;
}

void BM_RoiDetectionThresholdPath(benchmark::State& state) {
    dnq_common::models::set_feature_enabled(Feature::AiBandDetection, false);
    const ImageData image = blot();
    Region reference;
    reference.x = 40;
    reference.y = kBandTop;
    reference.width = kBandWidth;
    reference.height = kBandHeight + 24;
    std::size_t proposed = 0;
    for (auto _ : state) {
        const std::vector<Region> regions = image.roi_detection(reference);
        proposed = regions.size();
        benchmark::DoNotOptimize(regions.data());
    }
    state.counters["regions"] = static_cast<double>(proposed);
}
BENCHMARK(BM_RoiDetectionThresholdPath)->Unit(benchmark::kMillisecond);

// The baseline: one histogram pass over the same image.
void BM_HistogramPass(benchmark::State& state) {
    const ImageData image = blot();
    const auto view = image.processor->gray_view();
    for (auto _ : state) {
        auto counts = dnq_common::image_processing::histogram(view);
        benchmark::DoNotOptimize(counts.data());
    }
}
BENCHMARK(BM_HistogramPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
