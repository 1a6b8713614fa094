// The three intensity tables of a 200-image experiment with 24 measured lanes per image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/data.hpp"

namespace {

using dnq_common::models::Data;
using dnq_common::models::ImageData;
using dnq_common::models::IntensityCalcMethod;
using dnq_common::models::Lane;

constexpr int kImages = 200;
constexpr std::uint32_t kLanes = 24;
constexpr std::uint32_t kRoiWidth = 30;
constexpr std::uint32_t kRoiHeight = 18;

// Stored intensities as an earlier session left them: sums, a loading factor and the factor
// lists of two control lanes. Seeded, so every run measures the same experiment.
Data stored_experiment() {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::uint32_t> raw(20000, 130000);
    std::uniform_int_distribution<std::uint32_t> background(0, 15000);
    std::uniform_real_distribution<double> factor(1.0, 3.0);
    Data data;
    for (int g = 0; g < kImages; ++g) {
        ImageData image;
        image.name = "blot_" + std::to_string(g) + ".tif";
        const std::vector<double> internal = {1.0 / raw(random), 1.0 / raw(random)};
        const std::vector<double> loading_adjusted = {internal[0] / factor(random),
                                                      internal[1] / factor(random)};
        for (std::uint32_t i = 0; i < kLanes; ++i) {
            Lane lane;
            lane.is_control = i < 2;
            lane.background_threshold = 40;
            dnq_common::models::Region roi;
            roi.x = 10 + i * 40;
            roi.y = 100;
            roi.width = kRoiWidth;
            roi.height = kRoiHeight;
            dnq_common::models::Intensity intensity;
            intensity.raw_summed = raw(random);
            intensity.background = background(random);
            intensity.pixel_count = kRoiWidth * kRoiHeight;
            intensity.loading_factor = factor(random);
            intensity.internal_factors = internal;
            intensity.loading_adjusted_internal_factors = loading_adjusted;
            roi.intensity = intensity;
            lane.roi = roi;
            image.lanes.push_back(lane);
        }
        data.images.push_back(std::move(image));
    }
    return data;
}

// Gives the first image decoded pixels (1000 x 400, seeded noise), as when it is on screen.
void load_first_image(Data& data) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(0, 255);
    dnq_common::image_processing::DecodedImage decoded;
    decoded.width = 1000;
    decoded.height = 400;
    std::vector<std::uint8_t> pixels(std::size_t{decoded.width} * decoded.height);
    for (auto& p : pixels) p = static_cast<std::uint8_t>(value(random));
    decoded.samples = std::move(pixels);
    data.images[0].processor.emplace(std::move(decoded), true);
    data.images[0].load_state = dnq_common::models::ImageLoadState::Loaded;
}

void export_three_tables(benchmark::State& state, Data& data) {
    for (auto _ : state) {
        for (const auto method :
             {IntensityCalcMethod::AverageWoBackground, IntensityCalcMethod::SumWoBackground,
              IntensityCalcMethod::NormalizedWoBackground}) {
            std::string table = data.export_intensities_to_csv(method);
            benchmark::DoNotOptimize(table);
        }
    }
}

// Baseline: no image loaded, every cell from stored intensities.
void BM_ThreeTablesNoImageLoaded(benchmark::State& state) {
    Data data = stored_experiment();
    export_three_tables(state, data);
}
BENCHMARK(BM_ThreeTablesNoImageLoaded)->Unit(benchmark::kMillisecond);

// The usual case: the image on screen is loaded and recomputed once per row.
void BM_ThreeTablesShownImageLoaded(benchmark::State& state) {
    Data data = stored_experiment();
    load_first_image(data);
    export_three_tables(state, data);
}
BENCHMARK(BM_ThreeTablesShownImageLoaded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
