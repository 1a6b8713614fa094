// Proposing the lanes of a camera-sized blot through the threshold path, against one plain
// histogram pass over the same pixels (the floor: the Otsu level needs at least that pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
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

// The blot at 4096 x 3072 pixels; scale 2 draws the same blot at 8192 x 6144 (every length
// doubled, four times the specks), so time per pixel can be compared across sizes.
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
std::vector<std::uint8_t> blot_pixels(std::uint32_t scale) {
    const std::uint32_t width = kWidth * scale;
    const std::uint32_t height = kHeight * scale;
    std::mt19937 random(20240517);
    std::uniform_int_distribution<int> membrane(10, 60);
    std::uniform_int_distribution<int> band_noise(-20, 20);
    std::vector<std::uint8_t> pixels(std::size_t{width} * height);
    for (auto& pixel : pixels) pixel = static_cast<std::uint8_t>(membrane(random));

    auto draw_band = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t band_width,
                         std::uint32_t band_height, int level) {
        for (std::uint32_t y = y0; y < y0 + band_height; ++y) {
            for (std::uint32_t x = x0; x < x0 + band_width; ++x) {
                const int value = std::clamp(level + band_noise(random), 0, 255);
                pixels[std::size_t{y} * width + x] = static_cast<std::uint8_t>(value);
            }
        }
    };
    std::uniform_int_distribution<int> brightness(150, 220);
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        const std::uint32_t x = (40 + lane * kLanePitch) * scale;
        const std::uint32_t from_middle = lane < kLanes / 2 ? kLanes / 2 - lane : lane - kLanes / 2;
        const std::uint32_t smile = (24 - 2 * from_middle) * scale;
        draw_band(x, kBandTop * scale + smile, kBandWidth * scale, kBandHeight * scale,
                  brightness(random));
        draw_band(x, 2400 * scale + smile, kBandWidth * scale, kBandHeight / 2 * scale,
                  brightness(random));
    }
    std::uniform_int_distribution<std::uint32_t> speck_x(0, width - 8);
    std::uniform_int_distribution<std::uint32_t> speck_y(0, height - 8);
    for (std::uint32_t speck = 0; speck < 400 * scale * scale; ++speck)
        draw_band(speck_x(random), speck_y(random), 2, 2, 200);
    return pixels;
}

ImageData blot(std::uint32_t scale) {
    ImageData image;
    image.name = "bench.png";
    image.processor.emplace(
        DecodedImage{SampleLayout::Luma8, kWidth * scale, kHeight * scale, blot_pixels(scale)},
        false);
    return image;
}

/// The blot of each scale, drawn once per run.
const ImageData& blot_at(std::uint32_t scale) {
    static std::map<std::uint32_t, ImageData> made;
    auto found = made.find(scale);
    if (found == made.end()) found = made.emplace(scale, blot(scale)).first;
    return found->second;
}

/// Touches more memory than any cache holds, so the next detection reads the grey copy from
/// memory, as a detection does when the user drags a reference well after the image was
/// loaded.
void evict_caches() {
    static std::vector<std::uint8_t> sweep(std::size_t{256} << 20, 1);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sweep.size(); i += 64) sum += ++sweep[i];
    benchmark::DoNotOptimize(sum);
}

// Arguments: the scale (1: 4096 x 3072, 2: 8192 x 6144), then 1 to read the grey copy from
// memory (caches swept between iterations, timing paused) or 0 to repeat on a warm copy (a
// 4096 x 3072 copy then stays largely in cache, an 8192 x 6144 one does not). Compare the two
// sizes within one run (medians of repetitions); the time should grow with the pixel count.
void BM_RoiDetectionThresholdPath(benchmark::State& state) {
    const auto scale = static_cast<std::uint32_t>(state.range(0));
    const bool cold = state.range(1) != 0;
    dnq_common::models::set_feature_enabled(Feature::AiBandDetection, false);
    const ImageData& image = blot_at(scale);
    Region reference;
    reference.x = 40 * scale;
    reference.y = kBandTop * scale;
    reference.width = kBandWidth * scale;
    reference.height = (kBandHeight + 24) * scale;
    std::size_t proposed = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            evict_caches();
            state.ResumeTiming();
        }
        const std::vector<Region> regions = image.roi_detection(reference);
        proposed = regions.size();
        benchmark::DoNotOptimize(regions.data());
    }
    state.counters["regions"] = static_cast<double>(proposed);
}
BENCHMARK(BM_RoiDetectionThresholdPath)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

// The baseline: one histogram pass over the same image.
void BM_HistogramPass(benchmark::State& state) {
    const ImageData& image = blot_at(static_cast<std::uint32_t>(state.range(0)));
    const auto view = image.processor->gray_view();
    for (auto _ : state) {
        auto counts = dnq_common::image_processing::histogram(view);
        benchmark::DoNotOptimize(counts.data());
    }
}
BENCHMARK(BM_HistogramPass)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
