// Scanning a workspace of 10,000 image files in 100 folders (10 top-level folders with 9
// sub-folders each, 100 files per folder). The scan reads listings and checks each new file's
// metadata; no image is decoded. Baseline: a bare recursive listing of the same tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dnq_common/models/app_stats.hpp"
#include "dnq_common/models/data.hpp"
#include "dnq_common/models/experiment.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 10;
constexpr int kSubFolders = 9;
constexpr int kFilesPerFolder = 100;

/// The workspace, made once under a fresh temporary folder and removed at exit.
class Workspace {
  public:
    Workspace() : folder_("dnq-scan-bench-") {
        for (int top = 0; top < kTopFolders; ++top) {
            const fs::path top_dir = root() / ("run" + std::to_string(top));
            fill(top_dir);
            for (int sub = 0; sub < kSubFolders; ++sub) {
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

const Workspace& workspace() {
    static const Workspace instance;
    return instance;
}

void BM_ListingBaseline(benchmark::State& state) {
    const fs::path& root = workspace().root();
    for (auto _ : state) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_directory()) ++files;
        }
        benchmark::DoNotOptimize(files);
    }
}

void BM_ScanNewWorkspace(benchmark::State& state) {
    const fs::path& root = workspace().root();
    for (auto _ : state) {
        dnq_common::models::Data data;
        auto result = data.update_from_dir(root);
        if (!result || data.images.size() != 10'000) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(data);
    }
}

void BM_RescanKnownWorkspace(benchmark::State& state) {
    const fs::path& root = workspace().root();
    dnq_common::models::Data data;
    if (!data.update_from_dir(root)) state.SkipWithError("first scan failed");
    for (auto _ : state) {
        auto result = data.update_from_dir(root);
        if (!result || data.images.size() != 10'000) state.SkipWithError("rescan failed");
        benchmark::DoNotOptimize(data);
    }
}

void BM_LoadOrCreateNewWorkspace(benchmark::State& state) {
    const fs::path& root = workspace().root();
    dnq_common::models::AppStats stats;
    for (auto _ : state) {
        auto experiment = dnq_common::models::Experiment::load_or_create(root, stats);
        if (!experiment) state.SkipWithError("opening failed");
        benchmark::DoNotOptimize(experiment);
    }
}

BENCHMARK(BM_ListingBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNewWorkspace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescanKnownWorkspace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOrCreateNewWorkspace)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
