// Bands that touch come out of the labelling as one component: a narrow gap between lanes
// bridged by a few pixels, a burnt-out band spread into its neighbours, a doublet whose two
// forms nearly meet. The selection measures lanes by their contours, so such a contour would
// either be dropped as too wide, taking several lanes with it, or mix two proteins in one ROI.
// A person still sees the valley between the bands; the cuts are made there.
#include "dnq_common/image_processing/lane_split.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "dnq_common/image_processing/band_box.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::image_processing {
namespace {

using utils::sat_sub;

// Wider than this many reference widths: perhaps more than one band. A single band of the row
// is rarely more than some 15 % wider than the one the reference was drawn around.
constexpr double kSplitWidth = 1.25;
// Wider than this many reference widths, a piece without a valley still spans lanes when the
// row's pitch says so (the selection's widest band).
constexpr double kWidestBand = 1.5;
// Taller than this many reference heights: perhaps a band and the one above or below it.
constexpr double kSplitHeight = 1.5;
// Taller than this many reference heights, a contour without valleys is not cut at the pitch.
constexpr double kTallestPitchCut = 2.0;
// Taller than this many reference heights: a smear or a whole stretch of membrane, no bands
// to cut apart.
constexpr double kTallestJoin = 6.0;
// A valley this share below the lower of its two sides is one a person sees between two
// bands; a band's own unevenness is far shallower once summed across it.
constexpr double kValleyDepth = 0.2;
// No piece narrower (or lower) than this share of the reference: the halves of one band.
constexpr double kShortestPiece = 0.35;
// Centre distances between band-sized contours shorter than this many reference widths are
// pieces of one band, not the pitch.
constexpr double kShortestPitch = 0.75;
// Contours up to this many reference widths wide show where their lane is for the pitch.
constexpr double kWidestPitchWitness = 2.5;
// The darkest fiftieth of the box around a joined contour is its membrane (or, where bands
// fill it, the darkest of them).
constexpr double kMembraneShare = 0.02;

struct Span {
    std::uint32_t low = 0;
    std::uint32_t high = 0;  // inclusive
};

// Mean over 2 * radius + 1 entries, the ends repeated.
std::vector<double> smoothed(std::span<const double> values, std::uint32_t radius) {
    const std::size_t n = values.size();
    std::vector<double> out(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (std::int64_t k = -static_cast<std::int64_t>(radius); k <= radius; ++k) {
            const std::int64_t at = std::clamp<std::int64_t>(static_cast<std::int64_t>(i) + k, 0,
                                                             static_cast<std::int64_t>(n) - 1);
            sum += values[static_cast<std::size_t>(at)];
        }
        out[i] = sum / static_cast<double>(2 * radius + 1);
    }
    return out;
}

// The deepest valley of `profile[low .. high]` that qualifies, as its position.
std::optional<std::uint32_t> deepest_valley(std::span<const double> profile, std::uint32_t low,
                                            std::uint32_t high, std::uint32_t shortest,
                                            double depth_share) {
    if (high < low || high - low + 1 < 2 * std::uint64_t{shortest} + 1) return std::nullopt;
    const std::size_t n = high - low + 1;
    std::vector<double> left_max(n);
    std::vector<double> right_max(n);
    for (std::size_t i = 0; i < n; ++i) {
        left_max[i] = std::max(profile[low + i], i > 0 ? left_max[i - 1] : profile[low]);
    }
    for (std::size_t i = n; i-- > 0;) {
        right_max[i] = std::max(profile[low + i], i + 1 < n ? right_max[i + 1] : profile[high]);
    }
    std::optional<std::uint32_t> best;
    double best_share = depth_share;
    for (std::size_t i = shortest; i + shortest < n; ++i) {
        const double side = std::min(left_max[i], right_max[i]);
        if (side <= 0) continue;
        const double share = (side - profile[low + i]) / side;
        if (share >= best_share) {
            best_share = share;
            best = static_cast<std::uint32_t>(low + i);
        }
    }
    return best;
}

void cut_between(std::span<const double> profile, std::uint32_t low, std::uint32_t high,
                 std::uint32_t shortest, double depth_share, std::vector<std::uint32_t>& cuts) {
    const std::optional<std::uint32_t> valley =
        deepest_valley(profile, low, high, shortest, depth_share);
    if (!valley) return;
    cut_between(profile, low, *valley - 1, shortest, depth_share, cuts);
    cuts.push_back(*valley);
    cut_between(profile, *valley + 1, high, shortest, depth_share, cuts);
}

double centre_of(Extent extent) {
    return (static_cast<double>(extent.min) + static_cast<double>(extent.max)) / 2.0;
}

double median_of(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// What the band-sized contours near the reference's row show of it: the lane pitch (none
// where fewer than two distances between neighbours show it; the reference counts as a lane),
// and the width of its bands.
struct RowShape {
    std::optional<double> pitch;
    std::optional<double> band_width;
};

RowShape row_shape(const std::vector<Contour>& contours, const models::Region& reference) {
    const auto width = static_cast<double>(reference.width);
    const auto height = static_cast<double>(reference.height);
    const double row = static_cast<double>(reference.y) + height / 2.0;
    std::vector<double> centres{static_cast<double>(reference.x) + width / 2.0};
    std::vector<double> widths;
    for (const Contour& contour : contours) {
        const Extent xs = x_extent(contour);
        const Extent ys = y_extent(contour);
        const auto w = static_cast<double>(sat_sub(xs.max, xs.min));
        // Bands wider than the reference count too (a reference drawn on a narrow lane);
        // a contour of two lanes joined only puts one more distance among the others.
        if (w < 0.5 * width || w > kWidestPitchWitness * width) continue;
        if (std::abs(centre_of(ys) - row) > height) continue;
        centres.push_back(centre_of(xs));
        widths.push_back(w);
    }
    RowShape shape;
    if (!widths.empty()) shape.band_width = median_of(widths);
    std::ranges::sort(centres);
    std::vector<double> steps;
    for (std::size_t i = 1; i < centres.size(); ++i) {
        const double step = centres[i] - centres[i - 1];
        if (step >= kShortestPitch * width) steps.push_back(step);
    }
    if (steps.size() < 2) return shape;
    // A missing lane doubles a distance; the shorter half of the distances are single steps
    // more often than not.
    std::ranges::sort(steps);
    steps.resize((steps.size() + 1) / 2);
    shape.pitch = median_of(steps);
    return shape;
}

// The band pixels of `box` as a contour: the hull of each row's outermost band pixels; none
// when fewer than the labelling's smallest component.
std::optional<Contour> band_contour(const BandPixels& pixels, Span xs, Span ys) {
    std::vector<Point> extremes;
    std::uint64_t count = 0;
    for (std::uint32_t y = ys.low; y <= ys.high; ++y) {
        std::optional<std::uint32_t> first;
        std::uint32_t last = 0;
        for (std::uint32_t x = xs.low; x <= xs.high; ++x) {
            if (!pixels.is_band(x, y)) continue;
            if (!first) first = x;
            last = x;
            ++count;
        }
        if (!first) continue;
        extremes.push_back({*first, y});
        if (last != *first) extremes.push_back({last, y});
    }
    if (count < 6) return std::nullopt;
    return pts_to_contour(std::move(extremes));
}

// How much band each column of a joined contour holds, smoothed, from column `first` on.
struct ColumnProfile {
    std::uint32_t first = 0;
    std::vector<double> values;

    double at(std::uint32_t x) const { return values[x - first]; }

    // The column of least band within `reach` columns of `near` (and of the profile), the
    // nearest to it among equals.
    std::uint32_t faintest(std::uint32_t near, std::uint32_t reach) const {
        const std::uint32_t last = first + static_cast<std::uint32_t>(values.size()) - 1;
        const std::uint32_t low = std::max(sat_sub(near, reach), first);
        const std::uint32_t high = std::min(near + reach, last);
        std::uint32_t best = std::clamp(near, low, high);
        const auto off = [&](std::uint32_t x) { return x > near ? x - near : near - x; };
        for (std::uint32_t x = low; x <= high; ++x) {
            if (at(x) < at(best) || (at(x) == at(best) && off(x) < off(best))) best = x;
        }
        return best;
    }

    // The `width` columns within `span` that hold the most band, the most central among equals.
    Span brightest(Span span, std::uint32_t width) const {
        if (span.high - span.low + 1 <= width) return span;
        const std::uint32_t central = span.low + (span.high - span.low + 1 - width) / 2;
        const auto off = [&](std::uint32_t x) { return x > central ? x - central : central - x; };
        double sum = 0;
        for (std::uint32_t x = span.low; x < span.low + width; ++x) sum += at(x);
        double best_sum = sum;
        std::uint32_t best = span.low;
        for (std::uint32_t x = span.low + width; x <= span.high; ++x) {
            sum += at(x) - at(x - width);
            const std::uint32_t start = x - width + 1;
            if (sum > best_sum || (sum == best_sum && off(start) < off(best))) {
                best_sum = sum;
                best = start;
            }
        }
        return {best, best + width - 1};
    }

    // `span` without the columns at its ends that hold less than a band's edge does.
    Span trimmed(Span span) const {
        double peak = 0;
        for (std::uint32_t x = span.low; x <= span.high; ++x) peak = std::max(peak, at(x));
        while (span.low < span.high && at(span.low) < kBandEdge * peak) ++span.low;
        while (span.high > span.low && at(span.high) < kBandEdge * peak) --span.high;
        return span;
    }
};

class Splitter {
  public:
    Splitter(const BandPixels& pixels, const models::Region& reference, RowShape row)
        : pixels_(pixels),
          reference_(reference),
          row_(row),
          band_height_(std::min(reference.height, band_height(pixels.gray, reference))) {}

    // The pieces of one joined contour, each cut again along y where it is too tall.
    void split(const Contour& contour, std::vector<Contour>& out) const {
        const Extent xs = x_extent(contour);
        const Extent ys = y_extent(contour);
        const Span rows{ys.min, ys.max};
        const double base = membrane_level(Span{xs.min, xs.max}, rows);
        const Span all_columns{xs.min, xs.max};
        std::vector<Span> columns{all_columns};
        if (wide(xs)) {
            const std::vector<double> values = profile(all_columns, rows, true, base);
            const ColumnProfile band{all_columns.low,
                                     smoothed(values, smoothing(shortest(reference_.width)))};
            columns.clear();
            for (const Span piece :
                 pieces_at(all_columns, band.values, shortest(reference_.width))) {
                for (const Span lane : pitch_pieces(piece, band, rows)) columns.push_back(lane);
            }
        }
        std::vector<std::pair<Span, Span>> pieces;
        for (const Span lane : columns) {
            const std::optional<Span> lane_rows = band_rows(lane, rows);
            if (!lane_rows) continue;
            for (const Span part : row_pieces(lane, *lane_rows, base))
                pieces.push_back({lane, part});
        }
        // Nothing to cut: the contour stays as the labelling found it.
        if (pieces.size() == 1 && pieces.front().first.low == xs.min &&
            pieces.front().first.high == xs.max) {
            out.push_back(contour);
            return;
        }
        for (const auto& [lane, part] : pieces) {
            if (auto piece = band_contour(pixels_, lane, part)) out.push_back(*piece);
        }
    }

    bool wide(const Extent& xs) const {
        return static_cast<double>(sat_sub(xs.max, xs.min)) >
               kSplitWidth * static_cast<double>(reference_.width);
    }
    // Against the band the reference was drawn around: a loose reference is up to a fifth
    // taller than its band, and a doublet joined across a narrow valley no more than that.
    bool tall(const Extent& ys) const {
        return static_cast<double>(sat_sub(ys.max, ys.min)) >
               kSplitHeight * static_cast<double>(band_height_);
    }

  private:
    double membrane_level(Span xs, Span ys) const {
        if (pixels_.mask.pixels.empty()) return pixels_.level;
        std::array<std::uint64_t, 256> counts{};
        std::uint64_t total = 0;
        for (std::uint32_t y = ys.low; y <= ys.high; ++y) {
            const std::uint8_t* row =
                pixels_.gray.pixels.data() + std::size_t{y} * pixels_.gray.width;
            for (std::uint32_t x = xs.low; x <= xs.high; ++x) ++counts[row[x]];
            total += xs.high - xs.low + 1;
        }
        std::uint64_t seen = 0;
        for (std::size_t v = 0; v < counts.size(); ++v) {
            seen += counts[v];
            if (static_cast<double>(seen) >= kMembraneShare * static_cast<double>(total)) {
                return static_cast<double>(v);
            }
        }
        return 0;
    }

    // How much band there is across `across` at each position of `along`: the brightness of
    // the band pixels above the membrane, summed.
    std::vector<double> profile(Span along, Span across, bool by_column, double base) const {
        std::vector<double> values(std::size_t{along.high} - along.low + 1, 0.0);
        for (std::uint32_t y = by_column ? across.low : along.low;
             y <= (by_column ? across.high : along.high); ++y) {
            const std::uint8_t* row =
                pixels_.gray.pixels.data() + std::size_t{y} * pixels_.gray.width;
            for (std::uint32_t x = by_column ? along.low : across.low;
                 x <= (by_column ? along.high : across.high); ++x) {
                if (!pixels_.is_band(x, y)) continue;
                values[(by_column ? x : y) - along.low] +=
                    std::max(0.0, static_cast<double>(row[x]) - base);
            }
        }
        return values;
    }

    // The stretches of `along` between the valleys of `values`. Each valley takes the
    // positions about it that lie below half way up to the lower of its two sides: the gap
    // between the bands, and any thin bridge across it, belong to neither.
    static std::vector<Span> pieces_at(Span along, std::span<const double> smooth,
                                       std::uint32_t shortest) {
        const std::vector<std::uint32_t> cuts = valley_cuts(smooth, shortest, kValleyDepth);
        std::vector<Span> pieces;
        std::size_t low = 0;
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            const std::size_t cut = cuts[k];
            const std::size_t next = k + 1 < cuts.size() ? cuts[k + 1] : smooth.size() - 1;
            const double left =
                *std::max_element(smooth.begin() + static_cast<std::ptrdiff_t>(low),
                                  smooth.begin() + static_cast<std::ptrdiff_t>(cut) + 1);
            const double right =
                *std::max_element(smooth.begin() + static_cast<std::ptrdiff_t>(cut),
                                  smooth.begin() + static_cast<std::ptrdiff_t>(next) + 1);
            const double half_way = (smooth[cut] + std::min(left, right)) / 2.0;
            std::size_t gap_low = cut;
            std::size_t gap_high = cut;
            while (gap_low > low && smooth[gap_low - 1] < half_way) --gap_low;
            while (gap_high < next && smooth[gap_high + 1] < half_way) ++gap_high;
            if (gap_low > low) {
                pieces.push_back({along.low + static_cast<std::uint32_t>(low),
                                  along.low + static_cast<std::uint32_t>(gap_low) - 1});
            }
            low = gap_high + 1;
        }
        if (low < smooth.size()) {
            pieces.push_back({along.low + static_cast<std::uint32_t>(low), along.high});
        }
        return pieces;
    }

    // A piece still wider than a band: as many lanes as the row's pitch puts in it, cut at the
    // faintest column near where equal parts would meet; one lane of the pitch keeps its
    // brightest stretch as wide as the row's bands (a blob or smear stuck to a band does not
    // move it), at most as wide as the widest band. Each part loses the columns at its ends
    // fainter than a band's edge. Where the row shows no pitch, nothing tells a wide band from
    // lanes run together; a contour much taller than a band is a smear or a blotch, whose
    // parts would be no bands.
    std::vector<Span> pitch_pieces(Span piece, const ColumnProfile& band, Span rows) const {
        const auto width = static_cast<double>(piece.high - piece.low);
        const auto reference_width = static_cast<double>(reference_.width);
        if (width <= kWidestBand * reference_width || !row_.pitch ||
            static_cast<double>(rows.high - rows.low) >
                kTallestPitchCut * static_cast<double>(reference_.height)) {
            return {piece};
        }
        const double lanes = std::round(width / *row_.pitch);
        if (lanes < 2) {
            const double widest =
                std::min(kWidestBand * reference_width, row_.band_width.value_or(reference_width));
            return {band.trimmed(band.brightest(piece, static_cast<std::uint32_t>(widest)))};
        }
        std::vector<Span> parts;
        const double step = (width + 1) / lanes;
        const auto reach = static_cast<std::uint32_t>(step / 4);
        std::uint32_t low = piece.low;
        for (std::size_t k = 1; k < static_cast<std::size_t>(lanes); ++k) {
            const auto even = static_cast<std::uint32_t>(
                std::lround(static_cast<double>(piece.low) + step * static_cast<double>(k)));
            const std::uint32_t cut = band.faintest(even, reach);
            if (cut > low) parts.push_back(band.trimmed(Span{low, cut - 1}));
            low = cut + 1;
        }
        if (low <= piece.high) parts.push_back(band.trimmed(Span{low, piece.high}));
        return parts;
    }

    // The rows of `columns` that hold the piece's band: the unbroken run of rows with band
    // pixels around the row with the most.
    std::optional<Span> band_rows(Span columns, Span rows) const {
        std::vector<std::uint32_t> counts(std::size_t{rows.high} - rows.low + 1, 0);
        for (std::uint32_t y = rows.low; y <= rows.high; ++y) {
            for (std::uint32_t x = columns.low; x <= columns.high; ++x) {
                if (pixels_.is_band(x, y)) ++counts[y - rows.low];
            }
        }
        const auto fullest = std::ranges::max_element(counts);
        if (*fullest == 0) return std::nullopt;
        auto low = static_cast<std::uint32_t>(fullest - counts.begin());
        std::uint32_t high = low;
        while (low > 0 && counts[low - 1] > 0) --low;
        while (high + 1 < counts.size() && counts[high + 1] > 0) ++high;
        return Span{rows.low + low, rows.low + high};
    }

    std::vector<Span> row_pieces(Span columns, Span rows, double base) const {
        if (!tall(Extent{rows.low, rows.high}) ||
            static_cast<double>(rows.high - rows.low) >
                kTallestJoin * static_cast<double>(reference_.height)) {
            return {rows};
        }
        const std::uint32_t least = shortest(reference_.height);
        return pieces_at(rows, smoothed(profile(rows, columns, false, base), smoothing(least)),
                         least);
    }

    static std::uint32_t smoothing(std::uint32_t shortest) {
        return std::max<std::uint32_t>(1, shortest / 6);
    }

    static std::uint32_t shortest(std::uint32_t size) {
        return static_cast<std::uint32_t>(
            std::max(1.0, std::round(kShortestPiece * static_cast<double>(size))));
    }

    const BandPixels& pixels_;
    const models::Region& reference_;
    RowShape row_;
    std::uint32_t band_height_;
};

}  // namespace

std::vector<std::uint32_t> valley_cuts(std::span<const double> profile, std::uint32_t shortest,
                                       double depth_share) {
    std::vector<std::uint32_t> cuts;
    if (profile.empty()) return cuts;
    cut_between(profile, 0, static_cast<std::uint32_t>(profile.size() - 1), shortest, depth_share,
                cuts);
    return cuts;
}

std::vector<Contour> split_joined_bands(std::vector<Contour> contours, const BandPixels& pixels,
                                        const models::Region& reference) {
    if (reference.width == 0 || reference.height == 0 || pixels.gray.pixels.empty()) {
        return contours;
    }
    const Splitter splitter(pixels, reference, row_shape(contours, reference));
    const std::uint64_t reference_end = std::uint64_t{reference.x} + reference.width;
    std::vector<Contour> out;
    out.reserve(contours.size());
    for (Contour& contour : contours) {
        const Extent xs = x_extent(contour);
        const Extent ys = y_extent(contour);
        const bool joined = (splitter.wide(xs) || splitter.tall(ys)) &&
                            static_cast<double>(sat_sub(ys.max, ys.min)) <=
                                kTallestJoin * static_cast<double>(reference.height);
        if (contour.points.empty() || !joined || xs.max <= reference_end ||
            xs.max >= pixels.gray.width || ys.max >= pixels.gray.height) {
            out.push_back(std::move(contour));
            continue;
        }
        splitter.split(contour, out);
    }
    return out;
}

}  // namespace dnq_common::image_processing
