// What the undo history holds after browsing: 100 visits to 4096 x 3072 16-bit grey images, each
// decoded afresh when shown and freed when left (as the image view does), each visit with one ROI
// edit that becomes an undo point, so the history ends with 100 points. Reported:
//   held_MiB  heap still in use once the image on screen is freed too, over the heap in use
//             before the visits: what the history keeps (decoded pixels would be ~36 MiB per
//             point);
//   points    undo points held at the end.
// Time per iteration is the whole walk (decoding stands in as filling the samples).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/app.hpp"
#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/image_data.hpp"

namespace {

using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::ImageProcessor;
using dnq_common::image_processing::SampleLayout;
using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::ImageLoadState;
using dnq_common::models::Lane;
using dnq_common::models::Region;
using dnq_common::models::TabCategory;
using dnq_common::models::UndoHistory;

constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 3072;
constexpr std::size_t kImages = 50;

/// Bytes the allocator has handed out and not had back, mapped blocks included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

ImageProcessor decoded(std::uint16_t seed) {
    std::vector<std::uint16_t> samples(std::size_t{kWidth} * kHeight);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(seed * 977U + i);
    }
    return ImageProcessor(DecodedImage{SampleLayout::Luma16, kWidth, kHeight, std::move(samples)},
                          true);
}

Experiment workspace() {
    Experiment e;
    e.metadata.name = "bench";
    for (std::size_t i = 0; i < kImages; ++i) {
        ImageData image;
        image.name = "blot" + std::to_string(i) + ".tif";
        image.rel_path = image.name;
        e.data.images.push_back(std::move(image));
    }
    return e;
}

void BM_UndoHistoryAfterVisits(benchmark::State& state) {
    const auto visits = static_cast<std::size_t>(state.range(0));
    double held_mib = 0.0;
    std::size_t points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        const std::size_t before = heap_in_use();
        state.ResumeTiming();

        UndoHistory history;
        std::optional<Experiment> current = workspace();
        double now = 0.0;
        history.feed_state(now, current);
        for (std::size_t visit = 0; visit < visits; ++visit) {
            Experiment& e = *current;
            const std::size_t previous = e.current_tab.ind;
            const std::size_t shown = visit % kImages;
            e.data.images[previous].processor.reset();
            e.data.images[previous].load_state = ImageLoadState::NotTried;
            e.current_tab = {shown, TabCategory::Data, previous, TabCategory::Data};
            e.data.images[shown].processor = decoded(static_cast<std::uint16_t>(visit));
            e.data.images[shown].load_state = ImageLoadState::Loaded;
            history.feed_state(now += 0.1, current);

            Lane lane;
            Region roi;
            roi.x = static_cast<std::uint32_t>(visit);
            roi.width = 40;
            roi.height = 20;
            lane.roi = roi;
            e.data.images[shown].lanes.push_back(lane);
            history.feed_state(now += 0.1, current);
            history.feed_state(now += 1.2, current);  // stable for 1 s: an undo point
        }
        ImageData& last = current->data.images[current->current_tab.ind];
        last.processor.reset();

        state.PauseTiming();
        held_mib = static_cast<double>(heap_in_use() - std::min(heap_in_use(), before)) /
                   (1024.0 * 1024.0);
        points = history.undo_count();
        state.ResumeTiming();
    }
    state.counters["held_MiB"] = held_mib;
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_UndoHistoryAfterVisits)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
