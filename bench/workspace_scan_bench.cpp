// Scanning a workspace of image files: 10,000 files in 100 folders (10 top-level folders with 9
// sub-folders each, 100 files per folder) and 100,000 files in 1,000 folders (10 top-level
// folders with 99 sub-folders each, 100 files per folder). The scan reads listings and checks
// each new file's metadata; no image is decoded. Baseline: a bare recursive listing of the same
// tree, measured in the same run; the scan's cost is read as its ratio to that listing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "dnq_common/models/app_stats.hpp"
#include "dnq_common/models/data.hpp"
#include "dnq_common/models/experiment.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 10;
constexpr int kFilesPerFolder = 100;

/// A workspace of `files` image files, made once under a fresh temporary folder and removed at
/// exit.
class Workspace {
  public:
    explicit Workspace(std::int64_t files) : folder_("dnq-scan-bench-") {
        const std::int64_t folders = files / kFilesPerFolder;
        const std::int64_t sub_folders = folders / kTopFolders - 1;
        for (int top = 0; top < kTopFolders; ++top) {
            const fs::path top_dir = root() / ("run" + std::to_string(top));
            fill(top_dir);
            for (std::int64_t sub = 0; sub < sub_folders; ++sub) {
                fill(top_dir / ("gel" + std::to_string(sub)));
            }
        }
    }
    const fs::path& root() const { return folder_.path(); }

  private:
    static void fill(const fs::path& dir) {
        fs::create_directories(dir);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            std::ofstream(dir / ("blot_" + std::to_string(i) + (i % 2 == 0 ? ".png" : ".TIF")));
        }
    }

    dnq_test::TempFolder folder_;
};

const Workspace& workspace(std::int64_t files) {
    static std::map<std::int64_t, std::unique_ptr<Workspace>> made;
    auto& slot = made[files];
    if (!slot) slot = std::make_unique<Workspace>(files);
    return *slot;
}

void BM_ListingBaseline(benchmark::State& state) {
    const fs::path& root = workspace(state.range(0)).root();
    for (auto _ : state) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_directory()) ++files;
        }
        benchmark::DoNotOptimize(files);
    }
}

void BM_ScanNewWorkspace(benchmark::State& state) {
    const auto files = static_cast<std::size_t>(state.range(0));
    const fs::path& root = workspace(state.range(0)).root();
    for (auto _ : state) {
        dnq_common::models::Data data;
        auto result = data.update_from_dir(root);
        if (!result || data.images.size() != files) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(data);
    }
}

void BM_RescanKnownWorkspace(benchmark::State& state) {
    const auto files = static_cast<std::size_t>(state.range(0));
    const fs::path& root = workspace(state.range(0)).root();
    dnq_common::models::Data data;
    if (!data.update_from_dir(root)) state.SkipWithError("first scan failed");
    for (auto _ : state) {
        auto result = data.update_from_dir(root);
        if (!result || data.images.size() != files) state.SkipWithError("rescan failed");
        benchmark::DoNotOptimize(data);
    }
}

void BM_LoadOrCreateNewWorkspace(benchmark::State& state) {
    const fs::path& root = workspace(state.range(0)).root();
    dnq_common::models::AppStats stats;
    for (auto _ : state) {
        auto experiment = dnq_common::models::Experiment::load_or_create(root, stats);
        if (!experiment) state.SkipWithError("opening failed");
        benchmark::DoNotOptimize(experiment);
    }
}

// Ratios are read from one run, medians of repeated runs on the shared machine:
//   workspace_scan_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
BENCHMARK(BM_ListingBaseline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNewWorkspace)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescanKnownWorkspace)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOrCreateNewWorkspace)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
