// Writing and reading the experiment file of a large experiment: 200 images of 24 lanes, each
// lane with a measured ROI and two internal-control factors. Baseline in the same run: copying
// the document text once, the least any reader or writer must do.
#include <benchmark/benchmark.h>

#include <string>

#include "dnq_common/models/experiment.hpp"

namespace {

using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::Intensity;
using dnq_common::models::Lane;
using dnq_common::models::Region;
using dnq_common::models::Uuid;

// Builds 4,800 lanes (200 images of 24), so the document holds one ROI per lane, each with an
// intensity carrying two internal factors and two loading-adjusted ones; lanes 0, 6, 12 and 18 of
// each image are controls.
Experiment large_experiment() {
    Experiment experiment;
    experiment.metadata.workspace = "/Users/someone/blots/2024-06-11 actin";
    experiment.state_file = "/Users/someone/blots/2024-06-11 actin/e.dnq";
    for (int i = 0; i < 200; ++i) {
        ImageData image;
        image.name = "blot_" + std::to_string(i) + ".tif";
        image.rel_path = "scans/blot_" + std::to_string(i) + ".tif";
        for (int l = 0; l < 24; ++l) {
            Lane lane;
            lane.is_control = l % 6 == 0;
            lane.background_threshold = static_cast<std::uint32_t>(40 + l);
            // Differs by image and lane so the numbers in the document are not all alike. For
            // example, i = 1 and l = 2 give 812345 + 131 + 34 = 812510.
            const std::uint32_t raw = 812345u + static_cast<std::uint32_t>(i * 131 + l * 17);
            lane.roi =
                Region{.id = Uuid::new_v4(),
                       .x = static_cast<std::uint32_t>(30 + 52 * l),
                       .y = 211,
                       .width = 48,
                       .height = 37,
                       .intensity = Intensity{
                           .raw_summed = raw,
                           .background = 71040,
                           .pixel_count = 1776,
                           .loading_factor = 1.0 + l / 97.0,
                           .internal_factors = {raw / 812345.0, raw / 799871.0},
                           .loading_adjusted_internal_factors = {raw / 733311.0, raw / 901223.0}}};
            image.lanes.push_back(lane);
        }
        // Moved in, so the lanes of each image are not copied a second time.
        experiment.data.images.push_back(std::move(image));
    }
    return experiment;
}

void BM_Serialize(benchmark::State& state) {
    const Experiment experiment = large_experiment();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Only the writing is timed. The experiment is built once, above the loop.
        auto text = experiment.serialize();
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
    // The experiment is const, so every iteration writes the same size. Throughput is the
    // iteration count times the last size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

void BM_Deserialize(benchmark::State& state) {
    // Serialized once before the loop, so only parsing is timed, on the same text the write
    // benchmark produces.
    const std::string text = *large_experiment().serialize();
    for (auto _ : state) {
        auto experiment = Experiment::deserialize(text);
        benchmark::DoNotOptimize(experiment);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Deserialize)->Unit(benchmark::kMillisecond);

void BM_CopyDocumentText(benchmark::State& state) {
    const std::string text = *large_experiment().serialize();
    for (auto _ : state) {
        // One full copy of the text per iteration, the floor that the serialize and deserialize
        // throughputs are read against.
        std::string copy = text;
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyDocumentText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
