// Lanczos3 between a camera-sized blot and the model's fitted size, both ways, against one
// plain copy of the same pixels as the baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dnq_common/image_processing/resize.hpp"

namespace {

using dnq_common::image_processing::GrayImage;
using dnq_common::image_processing::resize_lanczos3;

// Dark noise with 24 lanes of bright bands.
GrayImage blot(std::uint32_t width, std::uint32_t height) {
    // The fixed seed draws the same blot for every benchmark.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> noise(0, 40);
    GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // For width 4096, the period is 4096 / 24 = 170 and the limit is 4096 / 96 = 42, so
            // columns 43 to 169 of each period are bright on rows 1229 to 1842. Band pixels fall
            // between 180 and 220, and others between 0 and 40.
            const bool band =
                x % (width / 24) > width / 96 && y > height * 2 / 5 && y < height * 3 / 5;
            image.pixels[std::size_t{y} * width + x] =
                static_cast<std::uint8_t>(noise(random) + (band ? 180 : 0));
        }
    }
    return image;
}

void BM_CopyBaseline(benchmark::State& state) {
    const GrayImage source = blot(4096, 3072);
    std::vector<std::uint8_t> target(source.pixels.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.pixels.data(), source.pixels.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
// Wall-clock time is reported here, as in both resize benchmarks, so the three stay comparable.
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lanczos3_4096x3072_to_1024x768(benchmark::State& state) {
    const GrayImage source = blot(4096, 3072);
    for (auto _ : state) {
        // This shrinks the image by a factor of 4 on each axis, with the source built outside the
        // loop.
        GrayImage result = resize_lanczos3({source.width, source.height, source.pixels}, 1024, 768);
        benchmark::DoNotOptimize(result.pixels.data());
    }
}
BENCHMARK(BM_Lanczos3_4096x3072_to_1024x768)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lanczos3_1024x768_to_4096x3072(benchmark::State& state) {
    const GrayImage large = blot(4096, 3072);
    // The small source is made once by downscaling, so only the 4x upscale is timed.
    const GrayImage source = resize_lanczos3({large.width, large.height, large.pixels}, 1024, 768);
    for (auto _ : state) {
        GrayImage result =
            resize_lanczos3({source.width, source.height, source.pixels}, 4096, 3072);
        benchmark::DoNotOptimize(result.pixels.data());
    }
}
BENCHMARK(BM_Lanczos3_1024x768_to_4096x3072)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
