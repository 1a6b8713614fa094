// Proposing the ROIs of the other lanes from one reference ROI, and backfilling missing lanes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/otsu.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {
namespace {

using image_processing::Contour;
using image_processing::Extent;

spdlog::logger& image_data_log() {
    return platform::logging::logger("dnq_common::models::image_data");
}

spdlog::logger& region_log() {
    return platform::logging::logger("dnq_common::models::region");
}

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_to_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min(value, kMaxU32));
}

// Rounds half away from zero; negative and not-a-number give 0, values beyond the range the
// largest 32-bit value.
std::uint32_t round_to_u32(double value) {
    const double rounded = std::round(value);
    if (!(rounded > 0.0)) return 0;
    if (rounded >= static_cast<double>(kMaxU32)) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

void sort_by_x(std::vector<Region>& regions) {
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.x < b.x; });
}

// Where proposals may start: strictly between the low and high bounds on both axes.
struct SearchWindow {
    std::uint32_t x_low = 0;
    std::uint32_t x_high = 0;
    std::uint32_t y_low = 0;
    std::uint32_t y_high = 0;
    // The margin above the reference reaches past the image's top: its first row is inside the
    // window, or a band touching the top edge beside a reference near it could never be found.
    bool top_cut = false;

    // Right of the reference's right edge up to one reference width short of the image's right
    // edge; 1.5 reference heights above its top and below its bottom.
    SearchWindow(const Region& reference, std::uint32_t image_width, std::uint32_t image_height) {
        using utils::sat_add;
        using utils::sat_sub;
        // Computed in 32-bit floats, as the margin is defined.
        const std::uint32_t margin = round_to_u32(1.5f * static_cast<float>(reference.height));
        x_high = sat_sub(image_width, reference.width);
        x_low = std::min(x_high, sat_add(reference.x, reference.width));
        y_low = sat_sub(reference.y, margin);
        top_cut = reference.y < margin;
        y_high = std::min(image_height, sat_add(sat_add(reference.y, reference.height), margin));
    }

    // Only where the contour starts counts, not its whole extent.
    bool holds(const Contour& contour) const {
        if (contour.points.empty()) return false;
        const Extent xs = image_processing::x_extent(contour);
        const Extent ys = image_processing::y_extent(contour);
        return x_low < xs.min && xs.min < x_high && (top_cut || y_low < ys.min) &&
               ys.min < y_high;
    }
};

// The band outlines of the grey copy through the Otsu threshold.
std::vector<Contour> threshold_contours(const image_processing::GrayView& gray) {
    // Straight from the grey copy: a whole binary image per call would be fresh memory the
    // size of the image, whose first touch costs more than the labelling itself.
    return image_processing::extract_bands_above(gray, image_processing::otsu_level(gray));
}

// The band outlines of the grey copy through the model when it is switched on, loaded and free;
// otherwise through the threshold. A model run that finds nothing (or fails) is final.
std::vector<Contour> detect_contours(const image_processing::ImageProcessor& processor) {
    if (feature_enabled(Feature::AiBandDetection)) {
        // Held for the whole model call, released when it goes out of scope.
        auto model = image_processing::try_lock_band_detection_model();
        if (model && model->session() != nullptr) {
            return processor.find_bands_ai(*model->session());
        }
    }
    return threshold_contours(processor.gray_view());
}

Region proposal(const Contour& contour) {
    Region region;
    if (contour.points.empty()) {
        region.width = 5;
        region.height = 5;
        return region;
    }
    const Extent xs = image_processing::x_extent(contour);
    const Extent ys = image_processing::y_extent(contour);
    region.x = xs.min;
    region.y = ys.min;
    region.width = utils::sat_sub(xs.max, xs.min);
    region.height = utils::sat_sub(ys.max, ys.min);
    return region;
}

// Backfill ------------------------------------------------------------------------------------
//
// Lanes are counted and placed by the distance between lane centres, not by the free space
// between ROIs: on a gel whose bands are narrower than their lanes, the space one empty lane
// leaves is nearly two ROI widths, and counting it in widths gives that lane two ROIs and
// shifts every later lane number by one. Centres are also indifferent to how tight the
// detected boxes are. Centres are kept doubled (2x + width) so that they stay whole numbers.

std::uint64_t twice_centre(const Region& region) {
    return 2 * std::uint64_t{region.x} + region.width;
}

// Less than half a slot wide: dust or a speck rather than a band (it stays in the list).
bool is_speck(const Region& region, std::uint32_t slot_width) {
    return region.width < slot_width / 2;
}

// Whether `step` is a whole number of lane steps of `pitch`, within a quarter step.
bool whole_lane_steps(double step, double pitch) {
    const double lanes = step / pitch;
    return lanes >= 0.75 && std::abs(lanes - std::round(lanes)) <= 0.25;
}

// The lane pitch seen in the list, in doubled pixels; nothing when it cannot be seen.
//
// The distances between the centres of neighbours in list order are the candidates, leaving
// out regions less than half a slot wide (specks and dust; they stay in the list). A pair
// whose centres are closer than three quarters of a slot width would give ROIs that overlap by
// more than a quarter: a stray or a broken band beside a lane, not the next lane, so it does
// not count either. The pitch is the candidate that explains the most distances as whole numbers of
// lane steps: a pair with an empty lane between them is explained by the one-lane distance but
// does not explain it, so it never sets the pitch while an adjacent pair exists; a stray in
// the space between two lanes gives distances that fit no pitch and is outvoted. On a tie the
// shorter candidate wins, as where only two distances are seen. The pitch is then the median of the
// distances within a quarter step of one lane, which keeps lanes of slightly varying pitch counted
// right across wide gaps. One distance alone cannot tell one lane step from two: no pitch is seen.
std::optional<double> seen_lane_pitch(const std::vector<Region>& regions,
                                      std::uint32_t slot_width) {
    // 3/4 of the slot width, doubled.
    const double shortest_step = 1.5 * static_cast<double>(slot_width);
    std::vector<double> steps;
    std::optional<std::uint64_t> prev;
    for (const Region& region : regions) {
        // A speck has no say: between two lanes it would split one lane step into two.
        if (is_speck(region, slot_width)) continue;
        const std::uint64_t cur = twice_centre(region);
        if (prev && cur > *prev) {
            const auto step = static_cast<double>(cur - *prev);
            if (step >= shortest_step) steps.push_back(step);
        }
        prev = cur;
    }
    if (steps.size() < 2) return std::nullopt;

    std::ranges::sort(steps);
    double best = steps.front();
    std::size_t best_support = 0;
    for (const double candidate : steps) {
        const auto support = static_cast<std::size_t>(std::ranges::count_if(
            steps, [&](double step) { return whole_lane_steps(step, candidate); }));
        if (support > best_support) {
            best = candidate;
            best_support = support;
        }
    }
    std::vector<double> one_lane;
    for (const double step : steps) {
        if (std::abs(step / best - 1.0) <= 0.25) one_lane.push_back(step);
    }
    // Sorted already; `best` itself is among them.
    const std::size_t middle = one_lane.size() / 2;
    return one_lane.size() % 2 == 1 ? one_lane[middle]
                                    : (one_lane[middle - 1] + one_lane[middle]) / 2.0;
}

// y moves linearly from prev.y to cur.y over `spaces` equal steps.
std::uint32_t stepped_y(const Region& prev, const Region& cur, std::uint64_t spaces,
                        std::uint64_t k) {
    const double y_step =
        (static_cast<double>(cur.y) - static_cast<double>(prev.y)) / static_cast<double>(spaces);
    return round_to_u32(static_cast<double>(prev.y) + y_step * static_cast<double>(k));
}

Region backfilled(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    Region added;
    added.x = x;
    added.y = y;
    added.width = width;
    added.height = height;
    return added;
}

// One ROI for every lane the pitch says is missing between prev and cur, its centre where that
// lane's centre falls: the distance between their centres is cut into equal lane steps.
void fill_by_pitch(std::vector<Region>& regions, const Region& prev, const Region& cur,
                   double pitch, const std::vector<std::uint64_t>& specks, std::uint32_t slot_width,
                   std::uint32_t slot_height) {
    const std::uint64_t from = twice_centre(prev);
    const std::uint64_t to = twice_centre(cur);
    if (to <= from) return;
    const auto steps =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(to - from) / pitch));
    if (steps < 2) return;

    // x of lane k, doubled and over `steps`: from * steps + k * (to - from) - width * steps,
    // divided by 2 * steps. 128 bits hold it for every 32-bit input.
    __extension__ using Wide = __int128;
    const Wide denominator = 2 * static_cast<Wide>(steps);
    const double lane_step = static_cast<double>(to - from) / static_cast<double>(steps);
    for (std::uint64_t k = 1; k < steps; ++k) {
        const double centre = static_cast<double>(from) + lane_step * static_cast<double>(k);
        const bool found_in_part = std::ranges::any_of(specks, [&](std::uint64_t speck) {
            return std::abs(static_cast<double>(speck) - centre) <= pitch / 4.0;
        });
        if (found_in_part) continue;
        const Wide numerator = static_cast<Wide>(from) * steps +
                               static_cast<Wide>(k) * (to - from) -
                               static_cast<Wide>(slot_width) * steps;
        Wide x = 0;
        if (numerator > 0) {
            x = numerator / denominator;
            const Wide twice_rest = 2 * (numerator % denominator);
            // A half pixel goes toward the middle of the gap, so that the lanes filled between
            // two neighbours lie symmetrically between them; in the middle itself it goes up.
            if (twice_rest > denominator || (twice_rest == denominator && 2 * k <= steps)) ++x;
        }
        const auto clamped = static_cast<std::uint32_t>(std::min(x, static_cast<Wide>(kMaxU32)));
        regions.push_back(
            backfilled(clamped, stepped_y(prev, cur, steps, k), slot_width, slot_height));
    }
}

// Where no pitch can be seen, as many slot widths as fit in the free space between prev and
// cur, spread evenly across it.
void fill_by_width(std::vector<Region>& regions, const Region& prev, const Region& cur,
                   std::uint32_t slot_width, std::uint32_t slot_height) {
    const std::uint64_t prev_end = std::uint64_t{prev.x} + prev.width;
    const std::uint64_t gap = utils::sat_sub(std::uint64_t{cur.x}, prev_end);
    if (gap < slot_width) return;

    const std::uint64_t count = gap / slot_width;
    const std::uint64_t spacing = (gap % slot_width) / (count + 1);
    const std::uint64_t step = slot_width + spacing;
    const std::uint64_t start = prev_end + spacing;
    for (std::uint64_t k = 1; k <= count; ++k) {
        const std::uint64_t a = start + (k - 1) * step;
        const std::uint64_t b = a + step;
        const std::uint32_t x =
            clamp_to_u32(utils::sat_sub((a + b) / 2, std::uint64_t{slot_width / 2}));
        regions.push_back(
            backfilled(x, stepped_y(prev, cur, count + 1, k), slot_width, slot_height));
    }
}

// Whether a speck centred at `centre` (doubled) lies where a lane's centre falls: on the grid
// of lane steps between the lanes around it, or stepped on by the pitch beyond the last one,
// within a quarter of the pitch. `lanes` holds the lanes' doubled centres, sorted.
bool on_lane_grid(std::uint64_t centre, const std::vector<std::uint64_t>& lanes, double pitch) {
    const auto next = std::ranges::upper_bound(lanes, centre);
    double offset = 0;
    double lane_step = pitch;
    if (next != lanes.begin() && next != lanes.end()) {
        const auto prev = std::prev(next);
        const auto span = static_cast<double>(*next - *prev);
        lane_step = span / std::max(1.0, std::round(span / pitch));
        offset = static_cast<double>(centre - *prev);
    } else if (next != lanes.begin()) {
        offset = static_cast<double>(centre - lanes.back());
    } else if (next != lanes.end()) {
        offset = static_cast<double>(*next - centre);
    }
    return std::abs(offset - std::round(offset / lane_step) * lane_step) <= pitch / 4.0;
}

// A speck off the lane grid is dust, not a lane: kept, it would take a lane number of its own
// and shift every later lane's by one, so that controls and normalisation point at the wrong
// lanes. A speck where a lane's centre falls stays: it may be a faint band found only in part,
// which the backfill then takes for its lane. Where no pitch can be seen nothing is judged.
void drop_stray_specks(std::vector<Region>& regions) {
    if (regions.size() < 2 || regions.front().width == 0) return;
    const std::uint32_t slot_width = regions.front().width;
    const std::optional<double> pitch = seen_lane_pitch(regions, slot_width);
    if (!pitch) return;
    std::vector<std::uint64_t> lanes;
    for (const Region& region : regions) {
        if (!is_speck(region, slot_width)) lanes.push_back(twice_centre(region));
    }
    std::ranges::sort(lanes);
    std::erase_if(regions, [&](const Region& region) {
        return is_speck(region, slot_width) && !on_lane_grid(twice_centre(region), lanes, *pitch);
    });
}

}  // namespace

std::vector<Region> ImageData::roi_detection(const Region& reference) const {
    if (!processor) return {};
    const image_processing::GrayView gray = processor->gray_view();

    std::vector<Contour> contours = detect_contours(*processor);
    image_data_log().debug("Detected Contour Count: {}", contours.size());

    const SearchWindow window(reference, gray.width, gray.height);
    std::erase_if(contours, [&](const Contour& contour) { return !window.holds(contour); });
    image_data_log().debug("Local Count: {}", contours.size());

    std::stable_sort(contours.begin(), contours.end(), [](const Contour& a, const Contour& b) {
        return image_processing::x_extent(a).min < image_processing::x_extent(b).min;
    });

    const std::size_t local_count = contours.size();
    const std::vector<Contour> selected = image_processing::retain_most_relevant_contours(
        reference, std::move(contours), image_processing::RetainOptions{1.5f, true, true, true});
    image_data_log().debug("Relevant count: {}", utils::sat_sub(local_count, selected.size()));

    std::vector<Region> regions;
    regions.reserve(selected.size() + 1);
    regions.push_back(reference);
    for (const Contour& contour : selected) regions.push_back(proposal(contour));
    image_data_log().debug("Contours: {} Regions: {}", selected.size(), regions.size());

    drop_stray_specks(regions);

    const std::size_t before_backfill = regions.size();
    Region::interpolate(regions);
    image_data_log().debug("Interpolated count: {}", regions.size() - before_backfill);
    return regions;
}

void Region::interpolate(std::vector<Region>& regions) {
    region_log().debug("Backfilling missing ROIs");
    if (regions.size() < 2) return;

    const std::uint32_t slot_width = regions.front().width;
    const std::uint32_t slot_height = regions.front().height;
    // A reference without area gives no slot size (and width 0 no divisor): nothing to add.
    if (slot_width == 0 || slot_height == 0) {
        sort_by_x(regions);
        return;
    }

    const std::size_t n = regions.size();
    const std::optional<double> pitch = seen_lane_pitch(regions, slot_width);
    if (!pitch) {
        for (std::size_t j = 1; j < n; ++j) {
            // Copies: appending below may move the list.
            const Region prev = regions[j - 1];
            const Region cur = regions[j];
            fill_by_width(regions, prev, cur, slot_width, slot_height);
        }
        sort_by_x(regions);
        return;
    }

    // Lanes are filled between the regions that are lanes; a speck between them would cut a
    // gap into two pieces that no longer measure whole lane steps. A speck where a missing
    // lane's centre falls is taken for that lane (a faint band found only in part).
    std::vector<std::uint64_t> specks;
    std::vector<Region> lanes;
    for (const Region& region : regions) {
        if (is_speck(region, slot_width)) {
            specks.push_back(twice_centre(region));
        } else {
            lanes.push_back(region);
        }
    }
    for (std::size_t j = 1; j < lanes.size(); ++j) {
        fill_by_pitch(regions, lanes[j - 1], lanes[j], *pitch, specks, slot_width, slot_height);
    }
    sort_by_x(regions);
}

}  // namespace dnq_common::models
