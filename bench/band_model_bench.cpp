// The model path with the embedded model: building the inference session from the program's
// bytes, and one detection on a camera-sized blot (fit, run, back to size, components), alone
// and as ROI detection does it (then the search window, selection and backfill), against one
// histogram pass over the same pixels measured in the same run; and the same detection after a
// pause of a few seconds, as a user works, against back to back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/otsu.hpp"
#include "dnq_common/image_processing/resize.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/platform/page_memory.hpp"

namespace {

using dnq_common::image_processing::BandDetectionSession;
using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::embedded_model_bytes;
using dnq_common::image_processing::GrayImage;
using dnq_common::image_processing::ImageProcessor;
using dnq_common::image_processing::SampleLayout;
using dnq_common::models::Feature;
using dnq_common::models::ImageData;
using dnq_common::models::Region;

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

ImageData loaded_blot() {
    ImageData image;
    image.name = "bench.png";
    image.processor.emplace(DecodedImage{SampleLayout::Luma8, kWidth, kHeight, blot_pixels()},
                            false);
    return image;
}

// The first lane's band, as a user would draw it.
Region reference() {
    Region region;
    region.x = kWidth / 24 / 4;
    region.y = kHeight * 2 / 5;
    region.width = kWidth / 24 * 3 / 4;
    region.height = kHeight / 5;
    return region;
}

// The process-wide session, loaded once from the embedded model, with the feature on.
bool model_path_ready(benchmark::State& state) {
    static const bool loaded = dnq_common::image_processing::try_load().has_value();
    if (!loaded) state.SkipWithError("the embedded model did not load");
    dnq_common::models::set_feature_enabled(Feature::AiBandDetection, true);
    return loaded;
}

void BM_ModelPathDetection_4096x3072(benchmark::State& state) {
    if (!model_path_ready(state)) return;
    const ImageData image = loaded_blot();
    std::size_t proposed = 0;
    for (auto _ : state) {
        const std::vector<Region> regions = image.roi_detection(reference());
        proposed = regions.size();
        benchmark::DoNotOptimize(regions.data());
    }
    state.counters["regions"] = static_cast<double>(proposed);
}
BENCHMARK(BM_ModelPathDetection_4096x3072)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistogramPass_4096x3072(benchmark::State& state) {
    const ImageData image = loaded_blot();
    const auto view = image.processor->gray_view();
    for (auto _ : state) {
        auto counts = dnq_common::image_processing::histogram(view);
        benchmark::DoNotOptimize(counts.data());
    }
}
BENCHMARK(BM_HistogramPass_4096x3072)->Unit(benchmark::kMillisecond)->UseRealTime();

// One detection and one histogram pass in turn, so that both meet the same load on a shared
// machine: the medians of each and their ratio.
void BM_ModelPathOverHistogram_4096x3072(benchmark::State& state) {
    if (!model_path_ready(state)) return;
    const ImageData image = loaded_blot();
    const auto view = image.processor->gray_view();
    using Clock = std::chrono::steady_clock;
    std::vector<double> detection_ms;
    std::vector<double> histogram_ms;
    for (auto _ : state) {
        auto start = Clock::now();
        const std::vector<Region> regions = image.roi_detection(reference());
        benchmark::DoNotOptimize(regions.data());
        detection_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        auto counts = dnq_common::image_processing::histogram(view);
        benchmark::DoNotOptimize(counts.data());
        histogram_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    };
    const double detection = median(detection_ms);
    const double histogram = median(histogram_ms);
    state.counters["detection_ms"] = detection;
    state.counters["histogram_ms"] = histogram;
    state.counters["ratio"] = detection / histogram;
}
BENCHMARK(BM_ModelPathOverHistogram_4096x3072)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(21);

// Resident memory of the process in MiB, from /proc (0 where there is none).
double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A user draws a ROI, looks at the result, draws the next: a detection after a pause of 3 s,
// then one right after it (back to back) and one histogram pass, all in the same iteration so
// that they meet the same load. The pause is not timed; the iteration's time is the detection
// after the pause. The resident memory just before it is what the program holds while idle;
// the image's own share (decoded pixels and grey copy) is reported beside it.
void BM_ModelPathAfterPause_4096x3072(benchmark::State& state) {
    if (!model_path_ready(state)) return;
    const double before_image = resident_mib();
    const ImageData image = loaded_blot();
    const double image_mib = resident_mib() - before_image;
    const auto view = image.processor->gray_view();
    (void)image.roi_detection(reference());  // the first run's one-off costs
    using Clock = std::chrono::steady_clock;
    const auto ms_since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> paused_ms;
    std::vector<double> back_to_back_ms;
    std::vector<double> histogram_ms;
    std::vector<double> idle_mib;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        idle_mib.push_back(resident_mib());
        auto start = Clock::now();
        std::vector<Region> regions = image.roi_detection(reference());
        benchmark::DoNotOptimize(regions.data());
        paused_ms.push_back(ms_since(start));
        state.SetIterationTime(paused_ms.back() / 1000.0);

        start = Clock::now();
        regions = image.roi_detection(reference());
        benchmark::DoNotOptimize(regions.data());
        back_to_back_ms.push_back(ms_since(start));

        start = Clock::now();
        auto counts = dnq_common::image_processing::histogram(view);
        benchmark::DoNotOptimize(counts.data());
        histogram_ms.push_back(ms_since(start));
    }
    const double paused = median_of(paused_ms);
    const double back_to_back = median_of(back_to_back_ms);
    const double histogram = median_of(histogram_ms);
    state.counters["paused_ms"] = paused;
    state.counters["back_to_back_ms"] = back_to_back;
    state.counters["histogram_ms"] = histogram;
    state.counters["paused_over_back_to_back"] = paused / back_to_back;
    state.counters["paused_over_histogram"] = paused / histogram;
    state.counters["idle_rss_mib"] = median_of(idle_mib);
    state.counters["image_mib"] = image_mib;
    state.counters["kept_mib"] =
        static_cast<double>(dnq_common::platform::kept_pages_bytes()) / 1048576.0;
}
BENCHMARK(BM_ModelPathAfterPause_4096x3072)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

#if defined(__linux__)
// The model path on two cores against all the cores the process may use (sessions size their
// thread pools to the cores they may run on, at most 4). Each session is made while the process
// is held to its cores, so its pool threads keep them; the timing thread follows in turn. One
// detection of each per iteration, so both meet the same load.
void BM_ModelPathTwoCoresOverAll_4096x3072(benchmark::State& state) {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof(all), &all) != 0 || CPU_COUNT(&all) < 3) {
        state.SkipWithError("needs 3 or more cores");
        return;
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    const int all_threads = dnq_common::image_processing::intra_op_threads();
    auto wide = BandDetectionSession::create(embedded_model_bytes());
    sched_setaffinity(0, sizeof(two), &two);
    const int two_threads = dnq_common::image_processing::intra_op_threads();
    auto narrow = BandDetectionSession::create(embedded_model_bytes());
    sched_setaffinity(0, sizeof(all), &all);
    if (!wide || !narrow) {
        state.SkipWithError("the embedded model did not load");
        return;
    }
    const ImageProcessor processor(
        DecodedImage{SampleLayout::Luma8, kWidth, kHeight, blot_pixels()}, false);
    (void)processor.find_bands_ai(*wide);
    (void)processor.find_bands_ai(*narrow);
    using Clock = std::chrono::steady_clock;
    std::vector<double> all_ms;
    std::vector<double> two_ms;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(processor.find_bands_ai(*wide).size());
        all_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        sched_setaffinity(0, sizeof(two), &two);
        start = Clock::now();
        benchmark::DoNotOptimize(processor.find_bands_ai(*narrow).size());
        two_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        sched_setaffinity(0, sizeof(all), &all);
    }
    state.counters["all_cores_ms"] = median_of(all_ms);
    state.counters["two_cores_ms"] = median_of(two_ms);
    state.counters["two_over_all"] = median_of(two_ms) / median_of(all_ms);
    state.counters["all_threads"] = all_threads;
    state.counters["two_core_threads"] = two_threads;
}
BENCHMARK(BM_ModelPathTwoCoresOverAll_4096x3072)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);
#endif

}  // namespace

BENCHMARK_MAIN();
