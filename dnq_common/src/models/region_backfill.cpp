// Backfilling the lanes nothing was found for, and telling which ROIs are no lanes at all.
//
// Lanes are counted and placed by the distance between lane centres, not by the free space
// between ROIs: on a gel whose bands are narrower than their lanes, the space one empty lane
// leaves is nearly two ROI widths, and counting it in widths gives that lane two ROIs and
// shifts every later lane number by one. Centres are also indifferent to how tight the
// detected boxes are. Centres are kept doubled (2x + width) so that they stay whole numbers.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "dnq_common/models/lane_rules.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {
namespace {

// The tuning fractions of the lane grid. A slot is the first region's width (for detection,
// the reference's); a lane step is the distance between the centres of neighbouring lanes.
//
// Centres closer than this share of a slot would give ROIs that overlap by more than a
// quarter: a stray or a broken band beside a lane, not the next lane.
constexpr double kShortestStepShare = 0.75;
// How far a distance may lie from a whole number of lane steps, as a share of one step, and
// still count as that many steps.
constexpr double kLaneStepTolerance = 0.25;
// How near the centre of a region off the grid must lie to a missing lane's centre, as a
// share of the pitch, to be taken for that lane.
constexpr double kTakesLaneShare = 0.25;
// Past the grid's last lane no further lane bounds where the next one lies: a region there is
// taken for a lane only this near (as a share of the pitch) to where the grid puts one.
constexpr double kPastGridShare = 0.2;
// Taller than this many slot heights, a region past the grid's last lane is no band (a hair,
// a smear); narrower or lower than kLeastPastGrid of a slot or of the row's median band, a
// speck of dust or noise (with nothing past it to bound the row, a speck on the grid would
// start lanes of its own).
constexpr double kTallestPastGrid = 1.5;
constexpr double kLeastPastGrid = 0.5;
// Narrower than this share of the row's median width: a blob or a band found in part, no
// witness to where the lanes are. (Band widths vary by some 15 % either way within a row.)
constexpr double kBandSizedShare = 2.0 / 3.0;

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

std::uint64_t twice_centre(const Region& region) {
    return 2 * std::uint64_t{region.x} + region.width;
}

double median_of_sorted(const std::vector<double>& values) {
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The lanes the list shows: the pitch in doubled pixels and the regions on its grid.
struct LaneGrid {
    double pitch = 0;
    std::vector<std::size_t> lanes;  // indices into the list, by increasing centre
    // Per lane, the lane step that counts the lanes missing between it and the lane before:
    // the pitch, or for a lane past the pitch's grid, the step that took it.
    std::vector<double> steps;
};

// A band-sized region off the grid counts as much as this many gaps with empty lanes: it was
// seen, and on a real gel a band seen is far more often a lane than a stray.
constexpr std::size_t kOffGridWeight = 4;

// What a pitch leaves unexplained: the gaps where it puts empty lanes between the regions on
// its grid, and the regions it leaves off the grid; then how far the grid's distances lie from
// whole steps. Less is better, in that order. A run of empty lanes counts once, however long:
// lanes are left empty in runs, and a row with many of them is still one row, while the pitch
// a stray suggests leaves an empty lane in every gap but one.
struct GridCost {
    std::size_t unexplained = 0;
    std::size_t off_grid = 0;
    double misfit = 0;

    auto operator<=>(const GridCost&) const = default;
    GridCost plus(std::size_t empty, std::size_t skipped, double miss) const {
        return {unexplained + empty + kOffGridWeight * skipped, off_grid + skipped, misfit + miss};
    }
};

// The best grid of `pitch` through the centres: each region on it lies a whole number of lane
// steps (within the tolerance, and at least one) from the previous one on it.
std::pair<GridCost, std::vector<std::size_t>> fit_grid(const std::vector<std::uint64_t>& centres,
                                                       double pitch, double shortest_step) {
    const std::size_t n = centres.size();
    std::vector<GridCost> best(n);
    std::vector<std::size_t> from(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        best[i] = GridCost{}.plus(0, i, 0.0);  // the grid starts here
        for (std::size_t j = 0; j < i; ++j) {
            const auto step = static_cast<double>(centres[i] - centres[j]);
            const double lanes = step / pitch;
            // One lane step is judged within the tolerance; a longer distance is as many
            // steps as it rounds to, since the pitch of hand-loaded lanes varies.
            const double whole = std::max(1.0, std::round(lanes));
            if (step < shortest_step) continue;
            if (whole == 1.0 && std::abs(lanes - 1.0) > kLaneStepTolerance) continue;
            const GridCost cost =
                best[j].plus(whole > 1.0 ? 1 : 0, i - j - 1, std::abs(lanes - whole));
            if (cost < best[i]) {
                best[i] = cost;
                from[i] = j;
            }
        }
    }
    std::size_t last = 0;
    GridCost total = best[0].plus(0, n - 1, 0.0);
    for (std::size_t i = 1; i < n; ++i) {
        const GridCost cost = best[i].plus(0, n - 1 - i, 0.0);
        if (cost < total) {
            total = cost;
            last = i;
        }
    }
    std::vector<std::size_t> chain;
    for (std::size_t i = last; i < n; i = from[i]) chain.push_back(i);
    std::ranges::reverse(chain);
    return {total, chain};
}

// Whether `distance` is a whole number of lane steps of `step` (at least one), within the
// tolerance of a region past the grid.
bool whole_steps(double distance, double step) {
    if (step <= 0) return false;
    const double steps = distance / step;
    const double whole = std::round(steps);
    return whole >= 1.0 && std::abs(steps - whole) <= kPastGridShare;
}

// The median of the distances between neighbouring lanes of `chain` (indices into `centres`)
// that are one step of `pitch`; `pitch` itself when there are none.
double single_step_median(const std::vector<std::uint64_t>& centres,
                          const std::vector<std::size_t>& chain, double pitch) {
    std::vector<double> singles;
    for (std::size_t j = 1; j < chain.size(); ++j) {
        const auto step = static_cast<double>(centres[chain[j]] - centres[chain[j - 1]]);
        if (std::round(step / pitch) <= 1.0) singles.push_back(step);
    }
    if (singles.empty()) return pitch;
    std::ranges::sort(singles);
    return median_of_sorted(singles);
}

// A region past the grid's last lane that lies where the grid puts a lane is that lane,
// however narrow it was found: the faint end of a dilution series is found in part, and the
// lanes left empty before it are lanes of the row too. Where the grid puts a lane is a whole
// number of steps past the last lane, of the row's pitch or of the last lane step. Only a
// region no taller than a band counts (a hair or a smear is no band), and the grid goes on
// from each one taken.
void extend_past_last_lane(LaneGrid& grid, const std::vector<Region>& regions) {
    if (grid.lanes.empty() || grid.pitch <= 0) return;
    const auto slot_width = static_cast<double>(regions.front().width);
    const auto slot_height = static_cast<double>(regions.front().height);
    const double tallest = kTallestPastGrid * slot_height;
    // Dust is judged against the row's own bands where they are smaller than the reference:
    // the reference is often drawn around the strongest band, and a dilution series narrows
    // toward its faint end.
    std::vector<double> widths;
    std::vector<double> heights;
    for (const std::size_t lane : grid.lanes) {
        widths.push_back(static_cast<double>(regions[lane].width));
        heights.push_back(static_cast<double>(regions[lane].height));
    }
    std::ranges::sort(widths);
    std::ranges::sort(heights);
    const double least_width = kLeastPastGrid * std::min(slot_width, median_of_sorted(widths));
    const double least_height = kLeastPastGrid * std::min(slot_height, median_of_sorted(heights));
    std::vector<std::size_t> beyond;
    std::uint64_t last = twice_centre(regions[grid.lanes.back()]);
    // The lanes' own step where the row ends: hand-loaded lanes drift, and a frowning gel's
    // spacing can narrow by a third from one end of the row to the other, so past the last
    // lane the row's median pitch may no longer be the step to the next one.
    double last_step = grid.pitch;
    if (grid.lanes.size() >= 2) {
        const auto distance =
            static_cast<double>(last - twice_centre(regions[grid.lanes[grid.lanes.size() - 2]]));
        last_step = distance / std::max(1.0, std::round(distance / grid.pitch));
    }
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (twice_centre(regions[i]) > last) beyond.push_back(i);
    }
    std::ranges::stable_sort(beyond, [&](std::size_t a, std::size_t b) {
        return twice_centre(regions[a]) < twice_centre(regions[b]);
    });
    for (const std::size_t i : beyond) {
        const Region& region = regions[i];
        if (static_cast<double>(region.height) > tallest ||
            static_cast<double>(region.width) < least_width ||
            static_cast<double>(region.height) < least_height) {
            continue;
        }
        const auto distance = static_cast<double>(twice_centre(region) - last);
        const bool by_pitch = whole_steps(distance, grid.pitch);
        if (!by_pitch && !whole_steps(distance, last_step)) continue;
        const double step = by_pitch ? grid.pitch : last_step;
        grid.lanes.push_back(i);
        grid.steps.push_back(step);
        last_step = distance / std::max(1.0, std::round(distance / step));
        last = twice_centre(region);
    }
}

// The lane grid seen in the list; nothing when it cannot be seen.
//
// Only band-sized regions are witnesses: specks and blobs narrower than the row's bands have
// no say (between two lanes one would split a lane step in two). The candidates for the pitch
// are the distances between the centres of neighbouring witnesses, leaving out those closer
// than the shortest step; each candidate stands for the median of the distances within a
// quarter step of it, which keeps lanes of slightly varying pitch counted right across wide
// gaps. The pitch is the candidate whose grid leaves the fewest lanes empty and witnesses off
// the grid: a stray between two lanes halves or thirds the distances around it, but the pitch
// it would suggest leaves an empty lane in every other gap, so the lanes outvote it. On a tie,
// the pitch that explains every witness wins (a pair with an empty lane between them does not
// set the pitch while an adjacent pair exists), then the shorter. One distance alone cannot
// tell one lane step from two: no grid is seen.
std::optional<LaneGrid> seen_lane_grid(const std::vector<Region>& regions,
                                       std::uint32_t slot_width) {
    std::vector<double> widths;
    for (const Region& region : regions) {
        if (!is_speck(region.width, slot_width))
            widths.push_back(static_cast<double>(region.width));
    }
    if (widths.size() < 3) return std::nullopt;
    std::ranges::sort(widths);
    const double band_width = kBandSizedShare * median_of_sorted(widths);

    std::vector<std::size_t> witnesses;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const Region& region = regions[i];
        if (!is_speck(region.width, slot_width) &&
            static_cast<double>(region.width) >= band_width) {
            witnesses.push_back(i);
        }
    }
    std::ranges::stable_sort(witnesses, [&](std::size_t a, std::size_t b) {
        return twice_centre(regions[a]) < twice_centre(regions[b]);
    });
    std::vector<std::uint64_t> centres;
    for (const std::size_t i : witnesses) centres.push_back(twice_centre(regions[i]));

    // Doubled, as the centres are.
    const double shortest_step = 2.0 * kShortestStepShare * static_cast<double>(slot_width);
    std::vector<double> steps;
    for (std::size_t i = 1; i < centres.size(); ++i) {
        const auto step = static_cast<double>(centres[i] - centres[i - 1]);
        if (step >= shortest_step) steps.push_back(step);
    }
    if (steps.size() < 2) return std::nullopt;
    std::ranges::sort(steps);

    std::vector<double> pitches;
    for (const double candidate : steps) {
        std::vector<double> one_lane;
        for (const double step : steps) {
            if (std::abs(step / candidate - 1.0) <= kLaneStepTolerance) one_lane.push_back(step);
        }
        pitches.push_back(median_of_sorted(one_lane));  // sorted already
    }
    std::ranges::sort(pitches);
    pitches.erase(std::unique(pitches.begin(), pitches.end()), pitches.end());

    std::optional<GridCost> best_cost;
    LaneGrid grid;
    for (double pitch : pitches) {
        auto [cost, chain] = fit_grid(centres, pitch, shortest_step);
        // A step may lie a quarter off the pitch, so a pitch a fifth too long still takes
        // every lane of a row and a band past its end as single steps. The pitch is the
        // median of its own grid's single steps: where that differs, the grid of the median.
        if (const double own = single_step_median(centres, chain, pitch); own != pitch) {
            pitch = own;
            std::tie(cost, chain) = fit_grid(centres, pitch, shortest_step);
        }
        if (!best_cost || cost < *best_cost) {
            best_cost = cost;
            grid.pitch = pitch;
            grid.lanes.clear();
            for (const std::size_t k : chain) grid.lanes.push_back(witnesses[k]);
            grid.steps.assign(grid.lanes.size(), pitch);
        }
    }
    extend_past_last_lane(grid, regions);
    return grid;
}

// How many lane steps of `pitch` lie between two lanes of the grid, doubled centres `from` and
// `to` (0 when `to` does not lie right of `from`).
std::uint64_t lane_steps(std::uint64_t from, std::uint64_t to, double pitch) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(to - from) / pitch));
}

// The doubled centres of the lanes missing between two lanes of the grid: the distance
// between their centres cut into equal lane steps.
std::vector<double> missing_centres(std::uint64_t from, std::uint64_t to, double pitch) {
    std::vector<double> centres;
    const std::uint64_t steps = lane_steps(from, to, pitch);
    if (steps < 2) return centres;
    const double lane_step = static_cast<double>(to - from) / static_cast<double>(steps);
    for (std::uint64_t k = 1; k < steps; ++k) {
        centres.push_back(static_cast<double>(from) + lane_step * static_cast<double>(k));
    }
    return centres;
}

// Whether a region off the grid, centred at `centre` (doubled), lies where a missing lane's
// centre falls: it may be a faint band found only in part, which then is that lane.
bool takes_a_lane(double centre, const std::vector<double>& missing, double pitch) {
    return std::ranges::any_of(
        missing, [&](double lane) { return std::abs(centre - lane) <= kTakesLaneShare * pitch; });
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

// One ROI for every lane the pitch says is missing between prev and cur and no region off the
// grid stands for, its centre where that lane's centre falls.
void fill_by_pitch(std::vector<Region>& regions, const Region& prev, const Region& cur,
                   double pitch, const std::vector<std::uint64_t>& off_grid,
                   std::uint32_t slot_width, std::uint32_t slot_height) {
    const std::uint64_t from = twice_centre(prev);
    const std::uint64_t to = twice_centre(cur);
    const std::uint64_t steps = lane_steps(from, to, pitch);
    if (steps < 2) return;

    // x of lane k, doubled and over `steps`: from * steps + k * (to - from) - width * steps,
    // divided by 2 * steps. 128 bits hold it for every 32-bit input.
    __extension__ using Wide = __int128;
    const Wide denominator = 2 * static_cast<Wide>(steps);
    const std::vector<double> missing = missing_centres(from, to, pitch);
    for (std::uint64_t k = 1; k < steps; ++k) {
        const double centre = missing[k - 1];
        const bool found_in_part = std::ranges::any_of(off_grid, [&](std::uint64_t region) {
            return takes_a_lane(static_cast<double>(region), {centre}, pitch);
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

}  // namespace

void Region::drop_strays(std::vector<Region>& regions) {
    if (regions.size() < 2 || regions.front().width == 0) return;
    const std::optional<LaneGrid> grid = seen_lane_grid(regions, regions.front().width);
    if (!grid) return;
    std::vector<bool> keep(regions.size(), false);
    keep[0] = true;
    for (const std::size_t lane : grid->lanes) keep[lane] = true;
    std::vector<double> missing;
    for (std::size_t j = 1; j < grid->lanes.size(); ++j) {
        const std::vector<double> between =
            missing_centres(twice_centre(regions[grid->lanes[j - 1]]),
                            twice_centre(regions[grid->lanes[j]]), grid->steps[j]);
        missing.insert(missing.end(), between.begin(), between.end());
    }
    for (std::size_t i = 1; i < regions.size(); ++i) {
        if (!keep[i]) {
            keep[i] =
                takes_a_lane(static_cast<double>(twice_centre(regions[i])), missing, grid->pitch);
        }
    }
    std::size_t i = 0;
    std::erase_if(regions, [&](const Region&) { return !keep[i++]; });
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
    const std::optional<LaneGrid> grid = seen_lane_grid(regions, slot_width);
    if (!grid) {
        for (std::size_t j = 1; j < n; ++j) {
            // Copies: appending below may move the list.
            const Region prev = regions[j - 1];
            const Region cur = regions[j];
            fill_by_width(regions, prev, cur, slot_width, slot_height);
        }
        sort_by_x(regions);
        return;
    }

    // Lanes are filled between the regions on the grid; one off it between them would cut a
    // gap into two pieces that no longer measure whole lane steps. One where a missing lane's
    // centre falls is taken for that lane.
    std::vector<bool> on_grid(n, false);
    for (const std::size_t lane : grid->lanes) on_grid[lane] = true;
    std::vector<std::uint64_t> off_grid;
    for (std::size_t i = 0; i < n; ++i) {
        if (!on_grid[i]) off_grid.push_back(twice_centre(regions[i]));
    }
    std::vector<Region> lanes;
    for (const std::size_t lane : grid->lanes) lanes.push_back(regions[lane]);
    for (std::size_t j = 1; j < lanes.size(); ++j) {
        fill_by_pitch(regions, lanes[j - 1], lanes[j], grid->steps[j], off_grid, slot_width,
                      slot_height);
    }
    sort_by_x(regions);
}

}  // namespace dnq_common::models
