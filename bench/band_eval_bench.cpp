// Evaluates band detection through the program's own code on a held-out set of synthetic blots
// (written by tools/band_model/make_eval_set.py): for every image, ImageData::roi_detection from
// a reference ROI on one true band, once through the model path and once through the threshold
// path, scored against the ground truth. Also times loading the session and one detection on a
// 4096 x 3072 image. A plain program, not a Google Benchmark one: it prints a report.
//
//   band_eval_bench <eval folder> [--model file.onnx] [--limit N] [--repetitions N] [--verbose]
//
// Scoring, per image: the expected lanes are the present bands of the reference's row in the
// lanes right of the reference. Proposals are the returned ROIs after the reference. A proposal
// matches an expected band when their boxes overlap with IoU >= 0.5 (one to one, best pairs
// first). A proposal that matches no band but lies where a missing band would be (IoU >= 0.5)
// is a correct backfill and counts neither way. Recall = matched / expected; precision =
// matched / (proposals - correct backfills); mean IoU over the matches.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/image_decoder.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"

namespace {

namespace ip = dnq_common::image_processing;
namespace models = dnq_common::models;
using Clock = std::chrono::steady_clock;

// A box with inclusive pixel bounds, as the program measures a contour (w = greatest - least).
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

Box box_of(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return {double(x), double(y), double(x) + w, double(y) + h};
}

Box box_of(const nlohmann::json& b) {
    return box_of(b[0].get<std::uint32_t>(), b[1].get<std::uint32_t>(), b[2].get<std::uint32_t>(),
                  b[3].get<std::uint32_t>());
}

double iou(const Box& a, const Box& b) {
    const double iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0) + 1;
    const double ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0) + 1;
    if (iw <= 0 || ih <= 0) return 0;
    const double inter = iw * ih;
    const double area_a = (a.x1 - a.x0 + 1) * (a.y1 - a.y0 + 1);
    const double area_b = (b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1);
    return inter / (area_a + area_b - inter);
}

struct Score {
    std::size_t images = 0;
    std::size_t expected = 0;
    std::size_t matched = 0;
    std::size_t proposals = 0;
    std::size_t backfills = 0;  // proposals on missing bands' places
    double iou_sum = 0;
    std::size_t faint_expected = 0;
    std::size_t faint_matched = 0;

    void add(const Score& o) {
        images += o.images;
        expected += o.expected;
        matched += o.matched;
        proposals += o.proposals;
        backfills += o.backfills;
        iou_sum += o.iou_sum;
        faint_expected += o.faint_expected;
        faint_matched += o.faint_matched;
    }
    double recall() const { return expected ? double(matched) / double(expected) : 0; }
    double precision() const {
        const std::size_t counted = proposals - backfills;
        return counted ? double(matched) / double(counted) : 1;
    }
    double mean_iou() const { return matched ? iou_sum / double(matched) : 0; }
};

Score score(const nlohmann::json& truth, const std::vector<models::Region>& result) {
    Score s;
    s.images = 1;
    const int row = truth["row"].get<int>();
    const int ref_lane = truth["reference_lane"].get<int>();
    std::vector<Box> bands;
    std::vector<bool> faint;
    std::vector<Box> missing;
    for (const auto& b : truth["bands"]) {
        if (b["row"].get<int>() != row || b["lane"].get<int>() <= ref_lane) continue;
        if (b["present"].get<bool>()) {
            bands.push_back(box_of(b["box"]));
            faint.push_back(b["faint"].get<bool>());
        } else {
            missing.push_back(box_of(b["box"]));
        }
    }
    std::vector<Box> proposals;
    for (std::size_t i = 1; i < result.size(); ++i) {
        const auto& r = result[i];
        proposals.push_back(box_of(r.x, r.y, r.width, r.height));
    }
    s.expected = bands.size();
    s.proposals = proposals.size();
    for (bool f : faint) s.faint_expected += f ? 1 : 0;

    struct Pair {
        double iou;
        std::size_t band, proposal;
    };
    std::vector<Pair> pairs;
    for (std::size_t b = 0; b < bands.size(); ++b)
        for (std::size_t p = 0; p < proposals.size(); ++p)
            if (const double v = iou(bands[b], proposals[p]); v >= 0.5) pairs.push_back({v, b, p});
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
    std::vector<bool> band_used(bands.size()), proposal_used(proposals.size());
    for (const Pair& pr : pairs) {
        if (band_used[pr.band] || proposal_used[pr.proposal]) continue;
        band_used[pr.band] = proposal_used[pr.proposal] = true;
        ++s.matched;
        s.iou_sum += pr.iou;
        if (faint[pr.band]) ++s.faint_matched;
    }
    std::vector<bool> slot_used(missing.size());
    for (std::size_t p = 0; p < proposals.size(); ++p) {
        if (proposal_used[p]) continue;
        for (std::size_t m = 0; m < missing.size(); ++m) {
            if (!slot_used[m] && iou(missing[m], proposals[p]) >= 0.5) {
                slot_used[m] = true;
                ++s.backfills;
                break;
            }
        }
    }
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<models::ImageData> load(const std::filesystem::path& path, bool invert) {
    auto decoded = ip::decode_image_file(path);
    if (!decoded) return std::nullopt;
    models::ImageData image;
    image.settings.invert = invert;
    image.processor.emplace(std::move(*decoded), invert);
    image.load_state = models::ImageLoadState::Loaded;
    return image;
}

void print_row(const char* label, const Score& model, const Score& threshold) {
    std::printf("%-20s %4zu %5zu | %6.3f %6.3f %6.3f | %6.3f %6.3f %6.3f | %+6.1f\n", label,
                model.images, model.expected, model.recall(), model.precision(), model.mean_iou(),
                threshold.recall(), threshold.precision(), threshold.mean_iou(),
                100.0 * (model.recall() - threshold.recall()));
}

std::vector<std::byte> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](char c) { return std::byte(c); });
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <eval folder> [--model file.onnx] [--limit N] [--repetitions N] "
                     "[--verbose]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::optional<std::filesystem::path> model_file;
    std::size_t limit = SIZE_MAX;
    int repetitions = 9;
    bool verbose = false;
    for (int i = 2; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--verbose") {
            verbose = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) break;
        if (flag == "--model")
            model_file = argv[i + 1];
        else if (flag == "--limit")
            limit = std::stoul(argv[i + 1]);
        else if (flag == "--repetitions")
            repetitions = std::stoi(argv[i + 1]);
    }

    // Model bytes live for the whole process, as the session requires.
    static std::vector<std::byte> file_bytes;
    std::span<const std::byte> bytes = ip::embedded_model_bytes();
    if (model_file) {
        file_bytes = read_file(*model_file);
        bytes = file_bytes;
    }
    std::printf("model: %s (%zu bytes)\n", model_file ? model_file->c_str() : "embedded",
                bytes.size());

    // Session load time, as at start-up.
    std::vector<double> load_ms;
    for (int r = 0; r < repetitions; ++r) {
        const auto t = Clock::now();
        auto session = ip::BandDetectionSession::create(bytes);
        load_ms.push_back(ms_since(t));
        if (!session) {
            std::fprintf(stderr, "model does not load: %s\n", session.error().message.c_str());
            return 1;
        }
    }
    if (!ip::try_load_from(bytes)) {
        std::fprintf(stderr, "model does not load\n");
        return 1;
    }

    std::ifstream in(folder / "truth.json");
    const nlohmann::json truth = nlohmann::json::parse(in);
    std::map<std::string, std::pair<Score, Score>> by_tag;
    Score model_all, threshold_all;
    std::vector<double> model_ms, threshold_ms;
    std::size_t done = 0;
    for (const auto& entry : truth["images"]) {
        if (done >= limit) break;
        const auto image =
            load(folder / entry["file"].get<std::string>(), entry["invert"].get<bool>());
        if (!image) {
            std::fprintf(stderr, "cannot decode %s\n", entry["file"].get<std::string>().c_str());
            return 1;
        }
        const auto& rb = entry["reference"];
        models::Region reference;
        reference.x = rb[0].get<std::uint32_t>();
        reference.y = rb[1].get<std::uint32_t>();
        reference.width = rb[2].get<std::uint32_t>();
        reference.height = rb[3].get<std::uint32_t>();

        models::set_feature_enabled(models::Feature::AiBandDetection, true);
        auto t = Clock::now();
        const auto by_model = image->roi_detection(reference);
        model_ms.push_back(ms_since(t));
        models::set_feature_enabled(models::Feature::AiBandDetection, false);
        t = Clock::now();
        const auto by_threshold = image->roi_detection(reference);
        threshold_ms.push_back(ms_since(t));

        const Score sm = score(entry, by_model);
        const Score st = score(entry, by_threshold);
        if (verbose) {
            std::printf(
                "%s: model %zu/%zu matched, %zu proposals (%zu backfills); threshold "
                "%zu/%zu, %zu proposals\n",
                entry["file"].get<std::string>().c_str(), sm.matched, sm.expected, sm.proposals,
                sm.backfills, st.matched, st.expected, st.proposals);
            for (std::size_t i = 1; i < by_model.size(); ++i)
                std::printf("  model ROI x %u y %u w %u h %u\n", by_model[i].x, by_model[i].y,
                            by_model[i].width, by_model[i].height);
        }
        model_all.add(sm);
        threshold_all.add(st);
        for (const auto& tag : entry["tags"]) {
            auto& [m, th] = by_tag[tag.get<std::string>()];
            m.add(sm);
            th.add(st);
        }
        auto& [clean_m, clean_t] = by_tag[entry["tags"].empty() ? "(no faults)" : "(any fault)"];
        clean_m.add(sm);
        clean_t.add(st);
        ++done;
    }

    std::printf("\n%-20s %4s %5s | %-20s | %-20s | %s\n", "subset", "imgs", "bands",
                "model R / P / IoU", "threshold R / P / IoU", "recall gain (points)");
    print_row("all", model_all, threshold_all);
    for (const auto& [tag, scores] : by_tag) print_row(tag.c_str(), scores.first, scores.second);
    Score faint_model, faint_threshold;
    faint_model.expected = model_all.faint_expected;
    faint_model.matched = model_all.faint_matched;
    faint_threshold.expected = threshold_all.faint_expected;
    faint_threshold.matched = threshold_all.faint_matched;
    std::printf("faint bands themselves: model recall %.3f, threshold recall %.3f (%zu bands)\n",
                faint_model.recall(), faint_threshold.recall(), faint_model.expected);
    std::printf(
        "per-image detection, median over the set: model path %.1f ms, threshold path %.1f ms\n",
        median(model_ms), median(threshold_ms));

    // One detection on a 4096 x 3072 blot, and the inference alone.
    if (auto big = load(folder / "timing.png", true)) {
        models::Region reference;
        reference.x = 300;
        reference.y = 1000;
        reference.width = 200;
        reference.height = 80;
        models::set_feature_enabled(models::Feature::AiBandDetection, true);
        std::vector<double> detect_ms;
        for (int r = 0; r < repetitions; ++r) {
            const auto t = Clock::now();
            (void)big->roi_detection(reference);
            detect_ms.push_back(ms_since(t));
        }
        auto session = ip::BandDetectionSession::create(bytes);
        std::vector<float> input(std::size_t{ip::kModelSide} * ip::kModelSide, 0.5f);
        std::vector<double> run_ms;
        for (int r = 0; session && r < repetitions; ++r) {
            const auto t = Clock::now();
            (void)session->run(input);
            run_ms.push_back(ms_since(t));
        }
        std::printf(
            "4096 x 3072 detection through the model path: median %.1f ms; inference alone "
            "median %.1f ms (%.0f %%)\n",
            median(detect_ms), median(run_ms),
            100.0 * median(run_ms) / std::max(1e-9, median(detect_ms)));
    }
    std::printf("session load: median %.1f ms over %d loads\n", median(load_ms), repetitions);
    return 0;
}
