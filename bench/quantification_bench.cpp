// Recomputing one image's intensities on a camera-sized blot, against a plain histogram pass
// over the same pixels as the baseline for the Otsu path.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/otsu.hpp"
#include "dnq_common/models/image_data.hpp"

namespace {

using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::SampleLayout;
using dnq_common::models::BackgroundDetectionMethod;
using dnq_common::models::ImageData;
using dnq_common::models::Lane;
using dnq_common::models::Region;

// 4096 x 3072 is 12,582,912 one-byte pixels.
constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 3072;
constexpr std::uint32_t kLanes = 24;

// Each mt19937 draw gives 32 bits, split into four pixels with the low byte first. The i + k bound
// guards sizes that are not a multiple of 4. The fixed seed gives every benchmark the same pixels.
std::vector<std::uint8_t> random_pixels() {
    std::mt19937 random(424242);
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4 && i + k < pixels.size(); ++k) {
            pixels[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
    return pixels;
}

// 24 lanes of 60 x 30 ROIs spread across the middle of the image.
ImageData blot(BackgroundDetectionMethod method) {
    ImageData image;
    image.name = "bench.png";
    // The pixel vector is handed to the processor as one-byte grey samples.
    image.processor.emplace(DecodedImage{SampleLayout::Luma8, kWidth, kHeight, random_pixels()},
                            false);
    for (std::uint32_t i = 0; i < kLanes; ++i) {
        Lane lane;
        // i % 6 == 0 makes lanes 0, 6, 12 and 18 the controls: 4 of the 24.
        lane.is_control = i % 6 == 0;
        lane.settings.background_detection_method = method;
        Region region;
        // x steps by 168, so the last lane, i = 23, starts at 3904 and ends at 3964, inside the
        // 4096-pixel width. Every ROI covers rows 1500 to 1529.
        region.x = 40 + i * 168;
        region.y = 1500;
        region.width = 60;
        region.height = 30;
        lane.roi = region;
        image.lanes.push_back(lane);
    }
    return image;
}

// The median and Otsu benchmarks build the same blot and differ only in each lane's background
// method, so their difference is the cost of that method. Each iteration recomputes every lane.
void BM_CalcIntensitiesMedian(benchmark::State& state) {
    ImageData image = blot(BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom);
    for (auto _ : state) {
        image.calc_intensities();
        benchmark::DoNotOptimize(image.lanes.data());
    }
}
BENCHMARK(BM_CalcIntensitiesMedian)->Unit(benchmark::kMillisecond);

void BM_CalcIntensitiesOtsu(benchmark::State& state) {
    ImageData image = blot(BackgroundDetectionMethod::AutoOtsuImage);
    for (auto _ : state) {
        image.calc_intensities();
        benchmark::DoNotOptimize(image.lanes.data());
    }
}
BENCHMARK(BM_CalcIntensitiesOtsu)->Unit(benchmark::kMillisecond);

// The baseline: one plain histogram pass, one counter array, one byte at a time.
void BM_PlainHistogramPass(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = random_pixels();
    for (auto _ : state) {
        // The counters restart at zero in each iteration, so each pass counts all the pixels
        // afresh.
        std::array<std::uint64_t, 256> counts{};
        for (const std::uint8_t value : pixels) ++counts[value];
        benchmark::DoNotOptimize(counts.data());
        // ClobberMemory forces the counter writes to happen, so the loop cannot be dropped or
        // shortened.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainHistogramPass)->Unit(benchmark::kMillisecond);

void BM_HistogramAndOtsuLevel(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = random_pixels();
    // The view reads the same vector, so this time includes otsu_level's own pass over every pixel
    // and can be set against the plain pass above.
    const dnq_common::image_processing::GrayView view{kWidth, kHeight, pixels};
    for (auto _ : state) {
        benchmark::DoNotOptimize(dnq_common::image_processing::otsu_level(view));
    }
}
BENCHMARK(BM_HistogramAndOtsuLevel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
