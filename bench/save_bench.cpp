// One background save of a large experiment: serialize, write, fsync and rename. Serializing
// alone is the baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/utils/experiment_saver.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using dnq_common::models::Experiment;

// 200 images of 24 lanes, each lane with an ROI and its intensity.
Experiment large_experiment(const fs::path& state_file) {
    // The workspace is the folder of the state file.
    Experiment experiment;
    experiment.state_file = state_file;
    experiment.metadata.workspace = state_file.parent_path();
    for (int i = 0; i < 200; ++i) {
        dnq_common::models::ImageData image;
        image.name = "blot_" + std::to_string(i) + ".tif";
        // Integer division puts 20 images in each folder, run_0 to run_9.
        image.rel_path = fs::path("run_" + std::to_string(i / 20)) / image.name;
        for (std::uint32_t lane = 0; lane < 24; ++lane) {
            dnq_common::models::Lane l;
            dnq_common::models::Region roi;
            roi.x = 10 + lane * 40;
            roi.y = 100;
            roi.width = 30;
            roi.height = 12;
            dnq_common::models::Intensity intensity;
            intensity.raw_summed = 91'234 + lane;
            intensity.background = 4'321;
            intensity.pixel_count = 360;
            // The loading factor falls with the lane: lane 0 gives 1.0, and lane 3 gives 0.25.
            intensity.loading_factor = 1.0 / (1.0 + lane);
            roi.intensity = intensity;
            l.roi = roi;
            l.background_threshold = 17;
            image.lanes.push_back(l);
        }
        experiment.data.images.push_back(std::move(image));
    }
    return experiment;
}

void BM_Serialize(benchmark::State& state) {
    // serialize() is the only call made, so nothing is written at this path.
    const Experiment experiment = large_experiment("/nowhere/bench.dnq");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = experiment.serialize();
        // A failed serialize counts as 0 bytes; the counter reports the size from the last
        // iteration.
        bytes = text ? text->size() : 0;
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

void BM_SaveRoundTrip(benchmark::State& state) {
    // Every iteration saves to the same file in the scratch folder, so each save after the first
    // replaces the file.
    const dnq_test::TempFolder scratch("dnq-save-bench-");
    const Experiment experiment = large_experiment(scratch.path() / "bench.dnq");
    for (auto _ : state) {
        // write_file_atomically is passed as the writer, so each iteration serializes, writes and
        // moves the file into place.
        auto result = dnq_common::utils::experiment_saver::save_experiment(
            experiment, dnq_common::utils::experiment_saver::write_file_atomically);
        if (!result) {
            // The first failed save stops the benchmark with the saver's message.
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SaveRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
