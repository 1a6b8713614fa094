// Evaluates band detection through the program's own code on a held-out set of synthetic blots
// (written by tools/band_model/make_eval_set.py, or any set in its truth.json format, PNG or
// JPEG files): for every image, ImageData::roi_detection from
// the set's reference ROI, once through the model path and once through the threshold path,
// scored against the ground truth. Also times loading the session and one detection on a
// 4096 x 3072 image against one histogram pass over it. A plain program, not a Google Benchmark
// one: it prints a report.
//
//   band_eval_bench <eval folder> [--model file.onnx] [--limit N] [--repetitions N] [--verbose]
//
// Scoring, per image, in the reference's row and right of the reference:
// - bands: the present bands; empty slots: the lanes without a band that lie between the
//   reference and the row's last present band (the backfill fills those; nothing can fill the
//   lanes past the last band, so none is expected there).
// - A ROI matches a band when their boxes overlap with IoU >= 0.5 (one to one, best pairs first).
//   A ROI that matches no band sits on an empty slot when its centre x lies within the slot's
//   would-be band and it overlaps that band's rows.
// - Recall = matched bands / bands; precision = matched / (ROIs - the first ROI on each empty
//   slot); mean IoU over the matches.
// - Detected ROIs: the ROIs that came from contours, not from the backfill: the program's own
//   first steps (ImageData::lane_proposals) give them, and those the result still holds (not
//   dropped as strays off the lane grid) count. Precision of detected ROIs =
//   detected ROIs matching a band / detected ROIs.
// - Lane-exact image (strict): every band matched, exactly one ROI on each empty slot, no other
//   ROI. Counted per kind and per tag, for both paths.
// - Lane-exact as placed: the same where only each ROI's centre counts, as the program gives
//   every proposal the reference's size about its centre: one centre in every band's box, one
//   in each empty slot, none elsewhere.
// - Another row's band: a ROI that matches (IoU >= 0.5) a band of another row than the
//   reference's stands in for a lane with another protein; images and ROIs are counted.
// - Recall by relative strength: where truth.json gives a band's "strength" (its signal over
//   the strongest band of its row), recall in the buckets < 0.1, 0.1 - 0.25, 0.25 - 0.5, >= 0.5.
//   Sets without the field skip it; "format" and "channels" of an image become subsets where
//   given.
// - Same lanes: the two paths return the same number of ROIs, pairing one to one at IoU >= 0.5.
// - Out of reach: bands outside the program's search window of the reference, which no path can
//   propose.
// - --verbose lists per image the model path's ROIs, its proposals before the backfill and the
//   model's own contours (to tell a band the model missed from one the selection lost).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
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
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/image_decoder.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/otsu.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/roi_detection.hpp"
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

Box box_of(const models::Region& r) {
    return box_of(r.x, r.y, r.width, r.height);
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

// Pairs boxes of `a` with boxes of `b` one to one at IoU >= 0.5, best pairs first. Returns, per
// box of `a`, the index of its partner in `b` or -1, and the sum of the pairs' IoU.
std::pair<std::vector<long>, double> match(const std::vector<Box>& a, const std::vector<Box>& b) {
    struct Pair {
        double iou;
        std::size_t i, j;
    };
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            if (const double v = iou(a[i], b[j]); v >= 0.5) pairs.push_back({v, i, j});
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& p, const Pair& q) { return p.iou > q.iou; });
    std::vector<long> partner(a.size(), -1);
    std::vector<bool> taken(b.size());
    double sum = 0;
    for (const Pair& p : pairs) {
        if (partner[p.i] >= 0 || taken[p.j]) continue;
        partner[p.i] = long(p.j);
        taken[p.j] = true;
        sum += p.iou;
    }
    return {partner, sum};
}

// Relative strength buckets: < 0.1, 0.1 - 0.25, 0.25 - 0.5, >= 0.5.
constexpr std::size_t kStrengthBuckets = 4;
constexpr std::array<const char*, kStrengthBuckets> kStrengthNames = {"< 0.1", "0.1-0.25",
                                                                      "0.25-0.5", ">= 0.5"};

std::size_t strength_bucket(double strength) {
    if (strength < 0.1) return 0;
    if (strength < 0.25) return 1;
    if (strength < 0.5) return 2;
    return 3;
}

struct Score {
    std::size_t images = 0;
    std::size_t expected = 0;
    std::size_t matched = 0;
    std::size_t proposals = 0;
    std::size_t slot_fills = 0;  // the first ROI on each empty slot
    double iou_sum = 0;
    std::size_t detected = 0;
    std::size_t detected_matched = 0;
    std::size_t lane_exact = 0;
    std::size_t placed_exact = 0;  // lane-exact as the program places the ROIs
    std::size_t same_lanes = 0;    // images where both paths return the same lanes
    std::size_t faint_expected = 0;
    std::size_t faint_matched = 0;
    std::size_t out_of_reach = 0;
    std::size_t out_of_reach_matched = 0;
    std::size_t other_row_images = 0;  // images where a ROI stands on another row's band
    std::size_t other_row_rois = 0;
    std::array<std::size_t, kStrengthBuckets> strength_expected{};
    std::array<std::size_t, kStrengthBuckets> strength_matched{};

    void add(const Score& o) {
        images += o.images;
        expected += o.expected;
        matched += o.matched;
        proposals += o.proposals;
        slot_fills += o.slot_fills;
        iou_sum += o.iou_sum;
        detected += o.detected;
        detected_matched += o.detected_matched;
        lane_exact += o.lane_exact;
        placed_exact += o.placed_exact;
        same_lanes += o.same_lanes;
        faint_expected += o.faint_expected;
        faint_matched += o.faint_matched;
        out_of_reach += o.out_of_reach;
        out_of_reach_matched += o.out_of_reach_matched;
        other_row_images += o.other_row_images;
        other_row_rois += o.other_row_rois;
        for (std::size_t k = 0; k < kStrengthBuckets; ++k) {
            strength_expected[k] += o.strength_expected[k];
            strength_matched[k] += o.strength_matched[k];
        }
    }
    double recall() const { return expected ? double(matched) / double(expected) : 1; }
    double precision() const {
        const std::size_t counted = proposals - slot_fills;
        return counted ? double(matched) / double(counted) : 1;
    }
    double detected_precision() const {
        return detected ? double(detected_matched) / double(detected) : 1;
    }
    double mean_iou() const { return matched ? iou_sum / double(matched) : 0; }
    // Recall over the bands inside the search window.
    double recall_in_reach() const {
        const std::size_t reachable = expected - out_of_reach;
        return reachable ? double(matched - out_of_reach_matched) / double(reachable) : 1;
    }
};

// The ROIs the detection found before the backfill, through the program's own first steps.
std::vector<models::Region> detected_rois(const models::ImageData& image,
                                          const models::Region& reference) {
    std::vector<models::Region> proposals = image.lane_proposals(reference);
    if (!proposals.empty()) proposals.erase(proposals.begin());
    return proposals;
}

// Lane-exact as the user meets the result: the program gives every proposal the reference's
// size about its own centre (ImageData::add_regions), so only where a proposal's centre lies
// counts. Every band holds exactly one centre, each empty slot exactly one, and no centre
// lies elsewhere.
bool placed_lane_exact(const std::vector<Box>& bands, const std::vector<Box>& slots,
                       const std::vector<Box>& proposals, const models::Region& reference) {
    std::vector<std::size_t> in_band(bands.size()), in_slot(slots.size());
    for (const Box& r : proposals) {
        const double cx = 0.5 * (r.x0 + r.x1);
        const double cy = 0.5 * (r.y0 + r.y1);
        const double half_h = 0.5 * reference.height;
        const auto holds = [&](const Box& b) {
            return b.x0 <= cx && cx <= b.x1 && b.y0 <= cy && cy <= b.y1;
        };
        bool placed = false;
        for (std::size_t k = 0; k < bands.size() && !placed; ++k) {
            if (holds(bands[k])) {
                ++in_band[k];
                placed = true;
            }
        }
        // An empty slot: the centre within the slot's columns, the placed ROI over its rows.
        for (std::size_t k = 0; k < slots.size() && !placed; ++k) {
            const Box& sl = slots[k];
            if (sl.x0 <= cx && cx <= sl.x1 && cy - half_h <= sl.y1 && sl.y0 <= cy + half_h) {
                ++in_slot[k];
                placed = true;
            }
        }
        if (!placed) return false;
    }
    return std::ranges::all_of(in_band, [](std::size_t n) { return n == 1; }) &&
           std::ranges::all_of(in_slot, [](std::size_t n) { return n == 1; });
}

// Scores one path's result (reference first) and its detected ROIs against the truth.
Score score(const nlohmann::json& truth, const std::vector<models::Region>& result,
            const std::vector<models::Region>& detected) {
    Score s;
    s.images = 1;
    const int row = truth["row"].get<int>();
    const int ref_lane = truth["reference_lane"].get<int>();
    int last_present = -1;
    for (const auto& b : truth["bands"])
        if (b["row"].get<int>() == row && b["present"].get<bool>())
            last_present = std::max(last_present, b["lane"].get<int>());
    std::vector<Box> bands, slots;
    std::vector<bool> faint, reachable;
    models::Region reference;
    const auto& rb = truth["reference"];
    reference.x = rb[0].get<std::uint32_t>();
    reference.y = rb[1].get<std::uint32_t>();
    reference.width = rb[2].get<std::uint32_t>();
    reference.height = rb[3].get<std::uint32_t>();
    const models::SearchWindow window(reference, truth["width"].get<std::uint32_t>());
    std::vector<Box> other_rows;
    std::vector<std::size_t> buckets;  // per band, its strength bucket, or none
    const bool has_strength = !truth["bands"].empty() && truth["bands"][0].contains("strength");
    for (const auto& b : truth["bands"]) {
        const int lane = b["lane"].get<int>();
        if (b["row"].get<int>() != row) {
            if (b["present"].get<bool>()) other_rows.push_back(box_of(b["box"]));
            continue;
        }
        if (lane <= ref_lane) continue;
        if (b["present"].get<bool>()) {
            bands.push_back(box_of(b["box"]));
            faint.push_back(b.value("faint", false));
            if (has_strength) {
                const std::size_t k = strength_bucket(b["strength"].get<double>());
                buckets.push_back(k);
                ++s.strength_expected[k];
            }
            reachable.push_back(window.holds(b["box"][0].get<std::uint32_t>(),
                                             b["box"][1].get<std::uint32_t>(),
                                             b["box"][2].get<std::uint32_t>()));
            if (!reachable.back()) ++s.out_of_reach;
        } else if (lane < last_present) {
            slots.push_back(box_of(b["box"]));
        }
    }
    std::vector<Box> proposals;
    for (std::size_t i = 1; i < result.size(); ++i) proposals.push_back(box_of(result[i]));
    s.expected = bands.size();
    s.proposals = proposals.size();
    for (bool f : faint) s.faint_expected += f ? 1 : 0;

    const auto [band_partner, iou_sum] = match(bands, proposals);
    std::vector<bool> proposal_used(proposals.size());
    for (std::size_t b = 0; b < bands.size(); ++b) {
        if (band_partner[b] < 0) continue;
        proposal_used[std::size_t(band_partner[b])] = true;
        ++s.matched;
        if (faint[b]) ++s.faint_matched;
        if (has_strength) ++s.strength_matched[buckets[b]];
        if (!reachable[b]) ++s.out_of_reach_matched;
    }
    s.iou_sum = iou_sum;

    // ROIs standing on a band of another row (another protein under this lane's name).
    std::vector<Box> unused;
    for (std::size_t p = 0; p < proposals.size(); ++p)
        if (!proposal_used[p]) unused.push_back(proposals[p]);
    for (long partner : match(unused, other_rows).first) s.other_row_rois += partner >= 0 ? 1 : 0;
    s.other_row_images = s.other_row_rois > 0 ? 1 : 0;

    std::vector<std::size_t> on_slot(slots.size());
    std::size_t stray = 0;
    for (std::size_t p = 0; p < proposals.size(); ++p) {
        if (proposal_used[p]) continue;
        const Box& r = proposals[p];
        const double cx = 0.5 * (r.x0 + r.x1);
        bool placed = false;
        for (std::size_t k = 0; k < slots.size() && !placed; ++k) {
            const Box& sl = slots[k];
            if (sl.x0 <= cx && cx <= sl.x1 && r.y0 <= sl.y1 && sl.y0 <= r.y1) {
                ++on_slot[k];
                placed = true;
            }
        }
        if (!placed) ++stray;
    }
    bool slots_exact = true;
    for (std::size_t n : on_slot) {
        s.slot_fills += n > 0 ? 1 : 0;
        slots_exact = slots_exact && n == 1;
    }
    s.lane_exact = s.matched == bands.size() && slots_exact && stray == 0 ? 1 : 0;
    s.placed_exact = placed_lane_exact(bands, slots, proposals, reference) ? 1 : 0;

    std::vector<Box> found;
    for (const auto& r : detected) found.push_back(box_of(r));
    s.detected = found.size();
    for (long partner : match(found, bands).first) s.detected_matched += partner >= 0 ? 1 : 0;
    return s;
}

// Whether two results (reference first) hold the same lanes.
bool same_lanes(const std::vector<models::Region>& a, const std::vector<models::Region>& b) {
    if (a.size() != b.size()) return false;
    std::vector<Box> ba, bb;
    for (std::size_t i = 1; i < a.size(); ++i) ba.push_back(box_of(a[i]));
    for (std::size_t i = 1; i < b.size(); ++i) bb.push_back(box_of(b[i]));
    for (long partner : match(ba, bb).first)
        if (partner < 0) return false;
    return true;
}

// The detected ROIs that the result still holds; the others were dropped as strays. The result
// holds a detected ROI drawn in to its band, so one whose centre lies in the detected box.
std::vector<models::Region> in_result(const std::vector<models::Region>& detected,
                                      const std::vector<models::Region>& result,
                                      std::size_t& dropped) {
    std::vector<models::Region> kept;
    for (const auto& d : detected) {
        const bool found = std::any_of(result.begin() + 1, result.end(), [&](const auto& r) {
            const double cx = r.x + r.width / 2.0;
            const double cy = r.y + r.height / 2.0;
            return d.x <= cx && cx <= double(d.x) + d.width && d.y <= cy &&
                   cy <= double(d.y) + d.height;
        });
        if (found) {
            kept.push_back(d);
        } else {
            ++dropped;
        }
    }
    return kept;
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

void print_path(const Score& s) {
    std::printf(" | %5.3f %5.3f %5.3f %5.3f %4zu", s.recall(), s.precision(),
                s.detected_precision(), s.mean_iou(), s.lane_exact);
}

void print_row(const std::string& label, const Score& model, const Score& threshold) {
    std::printf("%-22s %4zu %5zu", label.c_str(), model.images, model.expected);
    print_path(model);
    print_path(threshold);
    std::printf(" | %4zu%s\n", model.same_lanes,
                model.lane_exact < threshold.lane_exact ? "  model behind" : "");
}

std::vector<std::byte> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](char c) { return std::byte(c); });
    return out;
}

struct Options {
    std::filesystem::path folder;
    std::optional<std::filesystem::path> model_file;
    std::size_t limit = SIZE_MAX;
    int repetitions = 9;
    bool verbose = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options options;
    options.folder = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--verbose") {
            options.verbose = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) break;
        if (flag == "--model")
            options.model_file = argv[i + 1];
        else if (flag == "--limit")
            options.limit = std::stoul(argv[i + 1]);
        else if (flag == "--repetitions")
            options.repetitions = std::stoi(argv[i + 1]);
    }
    return options;
}

// The model's bytes (embedded, or from --model), which live for the whole process as the
// session requires.
std::span<const std::byte> model_bytes(const Options& options) {
    static std::vector<std::byte> file_bytes;
    if (!options.model_file) return ip::embedded_model_bytes();
    file_bytes = read_file(*options.model_file);
    return file_bytes;
}

// Loads the session as at start-up, `repetitions` times for the timing, then once as the
// process-wide session the detection uses. The median load time, or nothing when it fails.
std::optional<double> load_session(std::span<const std::byte> bytes, int repetitions) {
    std::vector<double> load_ms;
    for (int r = 0; r < repetitions; ++r) {
        const auto t = Clock::now();
        auto session = ip::BandDetectionSession::create(bytes);
        load_ms.push_back(ms_since(t));
        if (!session) {
            std::fprintf(stderr, "model does not load: %s\n", session.error().message.c_str());
            return std::nullopt;
        }
    }
    if (!ip::try_load_from(bytes)) {
        std::fprintf(stderr, "model does not load\n");
        return std::nullopt;
    }
    return median(load_ms);
}

models::Region reference_of(const nlohmann::json& entry) {
    const auto& rb = entry["reference"];
    models::Region reference;
    reference.x = rb[0].get<std::uint32_t>();
    reference.y = rb[1].get<std::uint32_t>();
    reference.width = rb[2].get<std::uint32_t>();
    reference.height = rb[3].get<std::uint32_t>();
    return reference;
}

// Everything the set's images add up to.
struct Totals {
    Score model, threshold;
    std::map<std::string, std::pair<Score, Score>> by_subset;
    std::vector<double> model_ms, threshold_ms;
    std::size_t model_dropped = 0, threshold_dropped = 0;
};

// One path's detection on one image, timed, with its detected ROIs that the result still holds.
struct PathRun {
    std::vector<models::Region> result;
    std::vector<models::Region> detected;
};

PathRun run_path(const models::ImageData& image, const models::Region& reference, bool model,
                 std::vector<double>& ms, std::size_t& dropped) {
    models::set_feature_enabled(models::Feature::AiBandDetection, model);
    const auto t = Clock::now();
    PathRun run{image.roi_detection(reference), {}};
    ms.push_back(ms_since(t));
    run.detected = in_result(detected_rois(image, reference), run.result, dropped);
    return run;
}

void print_image(const nlohmann::json& entry, const models::ImageData& image,
                 const models::Region& reference, const PathRun& by_model,
                 const PathRun& by_threshold, const Score& sm, const Score& st) {
    std::printf(
        "%s (%s): model %zu/%zu matched, %zu ROIs (%zu detected)%s; threshold %zu/%zu, "
        "%zu ROIs (%zu detected)%s\n",
        entry["file"].get<std::string>().c_str(), entry["kind"].get<std::string>().c_str(),
        sm.matched, sm.expected, sm.proposals, sm.detected, sm.lane_exact ? " lane-exact" : "",
        st.matched, st.expected, st.proposals, st.detected, st.lane_exact ? " lane-exact" : "");
    for (const auto& [path, run] : {std::pair{"model", &by_model}, {"threshold", &by_threshold}}) {
        for (std::size_t i = 1; i < run->result.size(); ++i) {
            const models::Region& r = run->result[i];
            std::printf("  %s ROI x %u y %u w %u h %u\n", path, r.x, r.y, r.width, r.height);
        }
    }
    // What the model itself segmented, and what the selection made of it before the backfill:
    // tells a band the model missed from one the selection lost.
    models::set_feature_enabled(models::Feature::AiBandDetection, true);
    for (const auto& r : detected_rois(image, reference))
        std::printf("  model proposal x %u y %u w %u h %u\n", r.x, r.y, r.width, r.height);
    for (const auto& c : models::detect_band_contours(*image.processor)) {
        const ip::Extent xs = ip::x_extent(c);
        const ip::Extent ys = ip::y_extent(c);
        std::printf("  model contour x %u y %u w %u h %u\n", xs.min, ys.min, xs.max - xs.min,
                    ys.max - ys.min);
    }
}

// The subsets an image counts in: its kind, its tags, its format and channels where given.
std::vector<std::string> subsets_of(const nlohmann::json& entry) {
    std::vector<std::string> subsets{"kind=" + entry["kind"].get<std::string>()};
    if (entry.contains("tags"))
        for (const auto& tag : entry["tags"]) subsets.push_back(tag.get<std::string>());
    if (entry.contains("format")) subsets.push_back("format=" + entry["format"].get<std::string>());
    if (entry.contains("channels"))
        subsets.push_back("channels=" + std::to_string(entry["channels"].get<int>()));
    return subsets;
}

// Both paths on every image of the set (up to the limit). Nothing when an image cannot be read.
std::optional<Totals> evaluate_set(const Options& options, const nlohmann::json& truth) {
    Totals totals;
    std::size_t done = 0;
    for (const auto& entry : truth["images"]) {
        if (done >= options.limit) break;
        const auto image =
            load(options.folder / entry["file"].get<std::string>(), entry["invert"].get<bool>());
        if (!image) {
            std::fprintf(stderr, "cannot decode %s\n", entry["file"].get<std::string>().c_str());
            return std::nullopt;
        }
        const models::Region reference = reference_of(entry);
        const PathRun by_model =
            run_path(*image, reference, true, totals.model_ms, totals.model_dropped);
        const PathRun by_threshold =
            run_path(*image, reference, false, totals.threshold_ms, totals.threshold_dropped);

        Score sm = score(entry, by_model.result, by_model.detected);
        const Score st = score(entry, by_threshold.result, by_threshold.detected);
        sm.same_lanes = same_lanes(by_model.result, by_threshold.result) ? 1 : 0;
        if (options.verbose) {
            print_image(entry, *image, reference, by_model, by_threshold, sm, st);
            models::set_feature_enabled(models::Feature::AiBandDetection, false);
        }
        totals.model.add(sm);
        totals.threshold.add(st);
        for (const auto& name : subsets_of(entry)) {
            auto& [m, th] = totals.by_subset[name];
            m.add(sm);
            th.add(st);
        }
        ++done;
    }
    return totals;
}

double percent(std::size_t part, std::size_t whole) {
    return 100.0 * double(part) / double(std::max<std::size_t>(1, whole));
}

void print_subsets(const Totals& totals) {
    std::printf("\n%-22s %4s %5s | %-30s | %-30s | %s\n", "subset", "imgs", "bands",
                "model R / P / Pdet / IoU / exact", "threshold R / P / Pdet / IoU / exact",
                "same lanes");
    print_row("all", totals.model, totals.threshold);
    for (const auto& [name, scores] : totals.by_subset)
        print_row(name, scores.first, scores.second);
}

void print_lane_exact(const Totals& totals) {
    const Score& model = totals.model;
    const Score& threshold = totals.threshold;
    std::printf("lane-exact images: model %zu of %zu (%.1f %%), threshold %zu (%.1f %%)\n",
                model.lane_exact, model.images, percent(model.lane_exact, model.images),
                threshold.lane_exact, percent(threshold.lane_exact, threshold.images));
    std::printf(
        "strictly lane-exact per kind: model / threshold; images where another row's band "
        "stands for a lane: model / threshold\n");
    for (const auto& [name, scores] : totals.by_subset) {
        if (name.rfind("kind=", 0) != 0) continue;
        const auto& [m, th] = scores;
        std::printf("  %-26s %3zu / %3zu (%5.1f %%) | %3zu (%5.1f %%) | other row %zu / %zu%s\n",
                    name.c_str() + 5, m.lane_exact, m.images, percent(m.lane_exact, m.images),
                    th.lane_exact, percent(th.lane_exact, th.images), m.other_row_images,
                    th.other_row_images,
                    percent(m.lane_exact, m.images) < 90.0 ? "  model below 90 %" : "");
    }
    std::printf(
        "lane-exact as placed (each ROI the reference's size about its proposal's centre, as "
        "the program adds them): model %zu of %zu (%.1f %%), threshold %zu (%.1f %%)\n",
        model.placed_exact, model.images, percent(model.placed_exact, model.images),
        threshold.placed_exact, percent(threshold.placed_exact, threshold.images));
    for (const auto& [name, scores] : totals.by_subset) {
        if (name.rfind("kind=", 0) != 0) continue;
        const auto& [m, th] = scores;
        std::printf("  as placed %-26s %3zu / %3zu | %3zu\n", name.c_str() + 5, m.placed_exact,
                    m.images, th.placed_exact);
    }
    std::printf(
        "another row's band standing for a lane: model %zu images (%zu ROIs), threshold %zu "
        "images (%zu ROIs)\n",
        model.other_row_images, model.other_row_rois, threshold.other_row_images,
        threshold.other_row_rois);
}

void print_recall_by_strength(const Score& model, const Score& threshold) {
    if (std::none_of(model.strength_expected.begin(), model.strength_expected.end(),
                     [](std::size_t n) { return n > 0; })) {
        return;
    }
    std::printf("recall by strength relative to the row's strongest band: model / threshold\n");
    std::size_t from_tenth = 0, from_tenth_model = 0, from_tenth_threshold = 0;
    for (std::size_t k = 0; k < kStrengthBuckets; ++k) {
        const std::size_t n = model.strength_expected[k];
        const auto share = [n](std::size_t m) { return n ? double(m) / double(n) : 1.0; };
        std::printf("  %-9s %5zu bands: %.3f / %.3f\n", kStrengthNames[k], n,
                    share(model.strength_matched[k]), share(threshold.strength_matched[k]));
        if (k > 0) {
            from_tenth += n;
            from_tenth_model += model.strength_matched[k];
            from_tenth_threshold += threshold.strength_matched[k];
        }
    }
    std::printf("  >= 0.1   %5zu bands: %.3f / %.3f\n", from_tenth,
                from_tenth ? double(from_tenth_model) / double(from_tenth) : 1.0,
                from_tenth ? double(from_tenth_threshold) / double(from_tenth) : 1.0);
}

void print_reach_and_timing(const Totals& totals) {
    const Score& model = totals.model;
    const Score& threshold = totals.threshold;
    std::printf(
        "detected ROIs: model %zu, threshold %zu; dropped as strays off the lane grid: model %zu, "
        "threshold %zu\n",
        model.detected, threshold.detected, totals.model_dropped, totals.threshold_dropped);
    std::printf(
        "bands out of reach of the search window (no path can propose them): %zu of %zu; recall "
        "over the others: model %.4f, threshold %.4f\n",
        model.out_of_reach, model.expected, model.recall_in_reach(), threshold.recall_in_reach());
    Score faint_model, faint_threshold;
    faint_model.expected = model.faint_expected;
    faint_model.matched = model.faint_matched;
    faint_threshold.expected = threshold.faint_expected;
    faint_threshold.matched = threshold.faint_matched;
    std::printf("faint bands themselves: model recall %.3f, threshold recall %.3f (%zu bands)\n",
                faint_model.recall(), faint_threshold.recall(), faint_model.expected);
    std::printf(
        "per-image detection, median over the set: model path %.1f ms, threshold path %.1f ms\n",
        median(totals.model_ms), median(totals.threshold_ms));
}

// One detection on a 4096 x 3072 blot, the inference alone and one histogram pass.
void time_large_blot(const Options& options, std::span<const std::byte> bytes) {
    auto big = load(options.folder / "timing.png", true);
    if (!big) return;
    models::Region reference;
    reference.x = 300;
    reference.y = 1000;
    reference.width = 200;
    reference.height = 80;
    models::set_feature_enabled(models::Feature::AiBandDetection, true);
    std::vector<double> detect_ms, histogram_ms;
    for (int r = 0; r < options.repetitions; ++r) {
        auto t = Clock::now();
        const auto h = ip::histogram(big->processor->gray_view());
        histogram_ms.push_back(ms_since(t));
        if (h[0] == SIZE_MAX) std::printf("!");  // keeps the pass from being optimised out
        t = Clock::now();
        (void)big->roi_detection(reference);
        detect_ms.push_back(ms_since(t));
    }
    auto session = ip::BandDetectionSession::create(bytes);
    std::vector<float> input(std::size_t{ip::kModelSide} * ip::kModelSide, 0.5f);
    std::vector<double> run_ms;
    for (int r = 0; session && r < options.repetitions; ++r) {
        const auto t = Clock::now();
        (void)session->run(input);
        run_ms.push_back(ms_since(t));
    }
    std::printf(
        "4096 x 3072 detection through the model path: median %.1f ms; inference alone "
        "median %.1f ms (%.0f %%); one histogram pass median %.2f ms; detection / histogram "
        "%.1f\n",
        median(detect_ms), median(run_ms),
        100.0 * median(run_ms) / std::max(1e-9, median(detect_ms)), median(histogram_ms),
        median(detect_ms) / std::max(1e-9, median(histogram_ms)));
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s <eval folder> [--model file.onnx] [--limit N] [--repetitions N] "
                     "[--verbose]\n",
                     argv[0]);
        return 2;
    }
    const std::span<const std::byte> bytes = model_bytes(*options);
    std::printf("model: %s (%zu bytes)\n",
                options->model_file ? options->model_file->c_str() : "embedded", bytes.size());
    const std::optional<double> load_ms = load_session(bytes, options->repetitions);
    if (!load_ms) return 1;

    std::ifstream in(options->folder / "truth.json");
    const std::optional<Totals> totals = evaluate_set(*options, nlohmann::json::parse(in));
    if (!totals) return 1;
    print_subsets(*totals);
    print_lane_exact(*totals);
    print_recall_by_strength(totals->model, totals->threshold);
    print_reach_and_timing(*totals);
    time_large_blot(*options, bytes);
    std::printf("session load: median %.1f ms over %d loads\n", *load_ms, options->repetitions);
    return 0;
}
