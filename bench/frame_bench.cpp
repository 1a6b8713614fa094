// CPU time of one headless frame of the application with an experiment of 500 images open:
// the frame hooks (hash, undo comparison), the page and the explorer list. Baseline: an empty
// toolkit frame in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "app.hpp"
#include "gui/harness.hpp"

namespace {

using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ExperimentLoadState;

Experiment experiment_of(int images) {
    Experiment e;
    for (int i = 0; i < images; ++i) {
        dnq_common::models::ImageData image;
        image.name = "blot" + std::to_string(i) + ".png";
        image.rel_path = "gels/blot" + std::to_string(i) + ".png";
        for (int lane = 0; lane < 8; ++lane) {
            dnq_common::models::Lane l;
            dnq_common::models::Region roi;
            roi.x = static_cast<std::uint32_t>(lane * 40);
            roi.width = 30;
            roi.height = 20;
            l.roi = roi;
            image.lanes.push_back(l);
        }
        e.data.images.push_back(std::move(image));
    }
    return e;
}

void BM_EmptyToolkitFrame(benchmark::State& state) {
    dnq_test::Harness h;
    for (auto _ : state) h.frame([] {});
}
BENCHMARK(BM_EmptyToolkitFrame);

void BM_FrameWith500Images(benchmark::State& state) {
    dnq_test::Harness h;
    h.shell().store = nullptr;  // no save task: the frame's own work only
    densitra::Densitra app(h.shell(), nullptr);
    app.state.current_experiment = experiment_of(500);
    app.state.load_state = ExperimentLoadState::Done;
    h.frames(3, [&] { app.update(h.shell()); });
    for (auto _ : state) h.frame([&] { app.update(h.shell()); });
}
BENCHMARK(BM_FrameWith500Images);

}  // namespace

BENCHMARK_MAIN();
