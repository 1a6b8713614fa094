// Headless frames of the application with an experiment open, its save task running and a
// real experiment file behind it, as the program runs them: the frame hooks (change detection,
// undo history, snapshots for saving), the page and the explorer list. Frames idle and frames
// while one ROI moves, with 10 and 2,000 images of 24 measured lanes. Baseline: an empty
// toolkit frame in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "dnq_common/utils/experiment_saver.hpp"
#include "gui/harness.hpp"
#include "support/temp_folder.hpp"

namespace {

using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ExperimentLoadState;
using Clock = std::chrono::steady_clock;

constexpr int kLanes = 24;

Experiment experiment_of(int images) {
    Experiment e;
    for (int i = 0; i < images; ++i) {
        dnq_common::models::ImageData image;
        image.name = "blot" + std::to_string(i) + ".png";
        image.rel_path = "gels/blot" + std::to_string(i) + ".png";
        for (int lane = 0; lane < kLanes; ++lane) {
            dnq_common::models::Lane l;
            dnq_common::models::Region roi;
            roi.x = static_cast<std::uint32_t>(lane * 40);
            roi.y = 100;
            roi.width = 30;
            roi.height = 20;
            dnq_common::models::Intensity intensity;
            intensity.raw_summed = static_cast<std::uint32_t>(1000 + lane);
            intensity.background = 12;
            intensity.pixel_count = 600;
            intensity.loading_factor = 1.0;
            intensity.internal_factors = {1.0 + lane * 0.01};
            intensity.loading_adjusted_internal_factors = {1.0 + lane * 0.01};
            roi.intensity = intensity;
            l.roi = roi;
            image.lanes.push_back(l);
        }
        e.data.images.push_back(std::move(image));
    }
    return e;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void BM_EmptyToolkitFrame(benchmark::State& state) {
    dnq_test::Harness h;
    for (auto _ : state) h.frame([] {});
}
BENCHMARK(BM_EmptyToolkitFrame);

// The change check of every frame: the fingerprint of every image of 2,000 x 24 lanes.
void BM_ExperimentPrint2000(benchmark::State& state) {
    const std::optional<Experiment> experiment = experiment_of(2000);
    for (auto _ : state) {
        auto print = dnq_common::models::ExperimentPrint::of(experiment);
        benchmark::DoNotOptimize(print.images.data());
    }
}
BENCHMARK(BM_ExperimentPrint2000)->Unit(benchmark::kMillisecond);

// range(0): images; range(1): 1 when a ROI of the shown image moves every frame, as in a drag.
// The toolkit's clock runs at 60 frames a second, as a display paces a drag, so the saving
// schedule meets a user's time. Counters: the median frame and the slowest, the snapshots sent
// to the save task per second of the toolkit's clock, and (after a drag) how long until the last
// state was sent.
void BM_Frame(benchmark::State& state) {
    const int images = static_cast<int>(state.range(0));
    const bool moving = state.range(1) == 1;
    dnq_test::TempFolder folder;
    dnq_test::Harness h;
    densitra::Densitra app(h.shell(), nullptr);
    AppState& s = app.state;
    auto task = dnq_common::utils::experiment_saver::start_save_task();
    s.save_tx = std::move(task.save_tx);
    s.save_result_rx = std::move(task.save_result_rx);
    s.save_worker = std::move(task.worker);

    Experiment experiment = experiment_of(images);
    experiment.state_file = folder.path() / "experiment.dnq";
    // The first image on screen, as when a ROI is dragged on it.
    experiment.current_tab.category = dnq_common::models::TabCategory::Data;
    experiment.current_tab.ind = 0;
    auto& shown = experiment.data.images[0];
    shown.processor.emplace(
        dnq_common::image_processing::DecodedImage{
            dnq_common::image_processing::SampleLayout::Luma8, 1000, 600,
            std::vector<std::uint8_t>(std::size_t{1000} * 600, 90)},
        false);
    shown.load_state = dnq_common::models::ImageLoadState::Loaded;
    s.current_experiment = std::move(experiment);
    s.load_state = ExperimentLoadState::Done;

    const auto frame = [&] { h.frame([&] { app.update(h.shell()); }); };
    h.frames(60, [&] { app.update(h.shell()); });  // opened, sent, settled

    std::vector<double> frame_ms;
    std::uint64_t sent = s.last_saved_hash;
    int sends = 0;
    const double start = h.time();
    std::uint32_t step = 0;
    for (auto _ : state) {
        if (moving) {
            auto& roi = *s.current_experiment->data.images[0].lanes[3].roi;
            roi.x = 120 + (step++ % 40);
        }
        const auto frame_start = Clock::now();
        frame();
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count();
        frame_ms.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        if (s.last_saved_hash != sent) {
            sent = s.last_saved_hash;
            ++sends;
        }
    }
    state.counters["median_ms"] = median_of(frame_ms);
    state.counters["max_ms"] = *std::max_element(frame_ms.begin(), frame_ms.end());
    {
        std::vector<double> sorted = frame_ms;
        std::sort(sorted.begin(), sorted.end());
        state.counters["p99_ms"] = sorted[sorted.size() * 99 / 100];
    }
    state.counters["saves_per_s"] = sends / (h.time() - start);
    if (moving) {
        const double release = h.time();
        const auto latest = [&] {
            return dnq_common::models::ExperimentPrint::of(s.current_experiment).combined();
        };
        for (int i = 0; i < 600 && s.last_saved_hash != latest(); ++i) frame();
        state.counters["release_to_send_s"] = h.time() - release;
    }
}
BENCHMARK(BM_Frame)
    ->ArgNames({"images", "moving"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(630);

}  // namespace

BENCHMARK_MAIN();
