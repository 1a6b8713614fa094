// The model path with the embedded model: building the inference session from the program's
// bytes, and one detection on a camera-sized blot (fit, run, back to size, components).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/resize.hpp"

namespace {

using dnq_common::image_processing::BandDetectionSession;
using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::embedded_model_bytes;
using dnq_common::image_processing::GrayImage;
using dnq_common::image_processing::ImageProcessor;
using dnq_common::image_processing::SampleLayout;

constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 3072;

// Dark noise with 24 lanes of one bright band each.
std::vector<std::uint8_t> blot_pixels() {
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> noise(0, 40);
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight);
    const std::uint32_t lane = kWidth / 24;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const bool band = x % lane > lane / 4 && y > kHeight * 2 / 5 && y < kHeight * 3 / 5;
            pixels[std::size_t{y} * kWidth + x] =
                static_cast<std::uint8_t>(noise(random) + (band ? 180 : 0));
        }
    }
    return pixels;
}

void BM_SessionFromEmbeddedModel(benchmark::State& state) {
    for (auto _ : state) {
        auto session = BandDetectionSession::create(embedded_model_bytes());
        if (!session) state.SkipWithError(session.error().message.c_str());
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_SessionFromEmbeddedModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindBandsAi_4096x3072(benchmark::State& state) {
    auto session = BandDetectionSession::create(embedded_model_bytes());
    if (!session) {
        state.SkipWithError(session.error().message.c_str());
        return;
    }
    const ImageProcessor processor(
        DecodedImage{SampleLayout::Luma8, kWidth, kHeight, blot_pixels()}, false);
    std::size_t contours = 0;
    for (auto _ : state) {
        contours = processor.find_bands_ai(*session).size();
        benchmark::DoNotOptimize(contours);
    }
    state.counters["contours"] = static_cast<double>(contours);
}
BENCHMARK(BM_FindBandsAi_4096x3072)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two resizes of the model path alone, for the share they take of one detection.
void BM_ResizesAlone_4096x3072(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = blot_pixels();
    for (auto _ : state) {
        const GrayImage small =
            dnq_common::image_processing::resize_lanczos3({kWidth, kHeight, pixels}, 1024, 768);
        GrayImage back = dnq_common::image_processing::resize_lanczos3(
            {small.width, small.height, small.pixels}, kWidth, kHeight);
        benchmark::DoNotOptimize(back.pixels.data());
    }
}
BENCHMARK(BM_ResizesAlone_4096x3072)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
