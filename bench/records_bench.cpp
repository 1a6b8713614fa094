// The per-frame experiment hash over a large experiment, and the grey conversion of a large
// image on load and on every Invert change.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/experiment.hpp"

namespace {

using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::SampleLayout;
using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::Intensity;
using dnq_common::models::Lane;
using dnq_common::models::Region;

// 200 images of 24 lanes, each lane with an ROI and an intensity with 2 internal factors.
Experiment large_experiment() {
    // The experiment holds 200 x 24 = 4800 lanes, each with an ROI and an intensity.
    Experiment experiment;
    experiment.metadata.workspace = "/data/blots/2024";
    for (int i = 0; i < 200; ++i) {
        ImageData image;
        image.name = "gel_" + std::to_string(i) + ".tif";
        image.rel_path = "series/" + image.name;
        for (std::uint32_t l = 0; l < 24; ++l) {
            Lane lane;
            // Fields vary with l, so the lanes do not hold identical values.
            lane.background_threshold = 40 + l;
            Region roi;
            roi.x = 10 + 50 * l;
            roi.y = 200;
            roi.width = 40;
            roi.height = 18;
            Intensity intensity;
            intensity.raw_summed = 123456 + l;
            intensity.background = 23456;
            intensity.pixel_count = 720;
            intensity.loading_factor = 1.0 + l * 0.01;
            intensity.internal_factors = {0.5 + l, 1.5 + l};
            intensity.loading_adjusted_internal_factors = {0.25 * l, 0.75 * l};
            roi.intensity = intensity;
            lane.roi = roi;
            image.lanes.push_back(lane);
        }
        experiment.data.images.push_back(std::move(image));
    }
    return experiment;
}

void BM_ExperimentHash(benchmark::State& state) {
    const Experiment experiment = large_experiment();
    for (auto _ : state) {
        // A fresh hasher in each iteration starts every hash from the same state; finish() is kept
        // so the whole hash counts.
        dnq_common::utils::SipHasher13 hasher;
        experiment.hash(hasher);
        benchmark::DoNotOptimize(hasher.finish());
    }
}
BENCHMARK(BM_ExperimentHash)->Unit(benchmark::kMicrosecond);

// A 4096 x 3072 image of seeded random samples in the given layout.
DecodedImage large_image(SampleLayout layout) {
    constexpr std::uint32_t width = 4096;
    constexpr std::uint32_t height = 3072;
    // The sample count is 12,582,912 pixels times the layout's channel count, computed in size_t.
    const std::size_t count = static_cast<std::size_t>(width) * height *
                              dnq_common::image_processing::channel_count(layout);
    // The same seed for every layout keeps the layouts' inputs comparable.
    std::mt19937 random(12345);
    DecodedImage image;
    image.layout = layout;
    image.width = width;
    image.height = height;
    // Only Rgb16 gets 16-bit samples; every other layout gets 8-bit ones, keeping the low bits of
    // each draw.
    if (layout == SampleLayout::Rgb16) {
        std::vector<std::uint16_t> samples(count);
        for (auto& sample : samples) sample = static_cast<std::uint16_t>(random());
        image.samples = std::move(samples);
    } else {
        std::vector<std::uint8_t> samples(count);
        for (auto& sample : samples) sample = static_cast<std::uint8_t>(random());
        image.samples = std::move(samples);
    }
    return image;
}

void BM_ToGray(benchmark::State& state, SampleLayout layout) {
    const DecodedImage image = large_image(layout);
    for (auto _ : state) {
        // The image is built once, outside the loop, so only the conversion is timed, with true as
        // its second argument.
        auto gray = dnq_common::image_processing::to_gray(image, true);
        benchmark::DoNotOptimize(gray.pixels.data());
    }
}
// One benchmark is registered per layout, and the layout name becomes the suffix of the benchmark
// name.
BENCHMARK_CAPTURE(BM_ToGray, Luma8_4096x3072, SampleLayout::Luma8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToGray, Rgb8_4096x3072, SampleLayout::Rgb8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToGray, Rgba8_4096x3072, SampleLayout::Rgba8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToGray, Rgb16_4096x3072, SampleLayout::Rgb16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
