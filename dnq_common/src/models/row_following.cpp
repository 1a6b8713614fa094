// A blot's rows are seldom level: they tilt by a few degrees and smile, so that across a wide
// image a row drifts by many band heights, while the next row of bands (another protein) may
// lie less than two band heights away. A fixed window about the reference would lose the far
// lanes of a tilted row and take the neighbouring row's band wherever this row's is missing;
// so each contour is judged by its vertical centre against the row's line as seen so far,
// through the reference's centre and the centres of the lanes already accepted on its left.
#include "dnq_common/models/row_following.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/cluster_x.hpp"
#include "dnq_common/models/lane_rules.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {
namespace {

using image_processing::ClusterX;
using image_processing::Contour;
using image_processing::Extent;
using image_processing::Point;
using image_processing::pts_to_contour;
using image_processing::x_extent;
using image_processing::y_extent;
using utils::sat_add;
using utils::sat_sub;

// How many of the latest lanes the row's line is fitted through: few enough to bend with a
// smile, enough that one band found off its centre does not throw the line.
constexpr std::size_t kRowLineLanes = 3;
// The steepest the row's line may run, in rows per column: a tilt of 3 degrees is 0.052, with
// room for the local slope of a smile. A line fitted through a band found off its centre could
// otherwise run off across a wide image into the next row.
constexpr double kMaxRowSlope = 0.07;
// A lane taller than this many reference heights (two rows' bands run together, or a smear)
// does not steer the line.
constexpr double kTallestGuide = 1.5;
// A contour taller than this many reference heights is no band of this row alone: two rows'
// bands run together, or a band and its lane's smear. Strong bands bloom to some 1.7 reference
// heights; where the reference was drawn tight on a faint band, a saturated one of the same row
// blooms further, but evenly about the row's line.
constexpr double kTallestLone = 2.0;
// A taller contour whose centre lies within this many reference heights of the row's line is
// such a bloomed band, up to kTallestBloom reference heights; two rows run together centre
// between the rows, half a row spacing (at least some 0.75 reference heights) off the line.
constexpr double kBloomOffset = 0.25;
constexpr double kTallestBloom = 3.0;
// A contour whose vertical centre lies further than this many reference heights from the
// row's line belongs to another row (or to nothing): the next row's bands lie at least about
// two reference heights away.
constexpr double kRowReach = 1.0;

double centre_of(Extent extent) {
    return (static_cast<double>(extent.min) + static_cast<double>(extent.max)) / 2.0;
}

// The row's line: a least-squares line through the centres of the latest lanes, the reference
// first; level through the reference alone.
class RowLine {
  public:
    RowLine(double x, double y) { lanes_.push_back({x, y}); }

    void add(double x, double y) { lanes_.push_back({x, y}); }

    /// How far `y` lies outside the rows between the line at `x` and the latest lane's centre:
    /// across a run of missing lanes a smile turns away from the line, toward the level of
    /// the last lane seen.
    double distance(double x, double y) const {
        const double on_line = at(x);
        const double low = std::min(on_line, lanes_.back().y);
        const double high = std::max(on_line, lanes_.back().y);
        return y < low ? low - y : (y > high ? y - high : 0.0);
    }

    double at(double x) const {
        const std::size_t count = std::min(lanes_.size(), kRowLineLanes);
        const auto first = lanes_.end() - static_cast<std::ptrdiff_t>(count);
        double mean_x = 0;
        double mean_y = 0;
        for (auto lane = first; lane != lanes_.end(); ++lane) {
            mean_x += lane->x;
            mean_y += lane->y;
        }
        mean_x /= static_cast<double>(count);
        mean_y /= static_cast<double>(count);
        double sxx = 0;
        double sxy = 0;
        for (auto lane = first; lane != lanes_.end(); ++lane) {
            sxx += (lane->x - mean_x) * (lane->x - mean_x);
            sxy += (lane->x - mean_x) * (lane->y - mean_y);
        }
        // Lanes are accepted left to right in columns that do not overlap, so their centres
        // are apart whenever there are two of them.
        if (count < 2 || sxx <= 0) return mean_y;
        return mean_y + std::clamp(sxy / sxx, -kMaxRowSlope, kMaxRowSlope) * (x - mean_x);
    }

  private:
    struct Centre {
        double x;
        double y;
    };
    std::vector<Centre> lanes_;
};

// Greatest minus least coordinate, as a contour is measured.
std::uint32_t span_of(const Extent& extent) {
    return sat_sub(extent.max, extent.min);
}

// The lane in a contour much taller than a band that the row's line runs through (this row's
// band run together with another row's, or with its lane's smear): the contour's columns over
// one reference height about the line. Its centre would lie between the rows, and a ROI there
// would measure neither band; the band of this row lies on the line. None when the line misses
// the contour.
std::optional<Contour> row_slice(const Contour& contour, double centre, std::uint32_t height) {
    const Extent xs = x_extent(contour);
    const Extent ys = y_extent(contour);
    if (centre < static_cast<double>(ys.min) || static_cast<double>(ys.max) < centre) {
        return std::nullopt;
    }
    const double wanted_top = std::round(centre - static_cast<double>(height) / 2.0);
    const double lowest_top = static_cast<double>(sat_sub(ys.max, height));
    const auto top =
        static_cast<std::uint32_t>(std::clamp(wanted_top, static_cast<double>(ys.min),
                                              std::max(lowest_top, static_cast<double>(ys.min))));
    const std::uint32_t bottom = std::min(sat_add(top, height), ys.max);
    return pts_to_contour({{xs.min, top}, {xs.max, top}, {xs.max, bottom}, {xs.min, bottom}});
}

// One column: its contours nearest the row's centre first, specks (less than half the
// reference wide) after the others, merged while the span from that centre stays within the
// reference height; when even the first alone is taller, that one, unless it is too tall to
// be a band of this row. A speck of dust beside a band that sits a little off the line must
// not take the band's place.
std::optional<Contour> merge_column(const ClusterX& column, double centre,
                                    const models::Region& reference) {
    struct Rank {
        bool speck;
        double distance;
        std::size_t k;
    };
    std::vector<Rank> order;
    order.reserve(column.contours.size());
    for (std::size_t k = 0; k < column.contours.size(); ++k) {
        const Contour& contour = column.contours[k];
        order.push_back({is_speck(span_of(x_extent(contour)), reference.width),
                         std::abs(centre_of(y_extent(contour)) - centre), k});
    }
    std::stable_sort(order.begin(), order.end(), [](const Rank& a, const Rank& b) {
        return a.speck != b.speck ? b.speck : a.distance < b.distance;
    });
    const auto height = static_cast<double>(reference.height);

    std::vector<Point> merged;
    double top = centre;
    double bottom = centre;
    for (const Rank& rank : order) {
        const Contour& contour = column.contours[rank.k];
        const Extent ys = y_extent(contour);
        top = std::min(top, static_cast<double>(ys.min));
        bottom = std::max(bottom, static_cast<double>(ys.max));
        if (bottom - top > height) break;
        merged.insert(merged.end(), contour.points.begin(), contour.points.end());
    }
    if (merged.empty() && !order.empty()) {
        const Contour& first = column.contours[order.front().k];
        const Extent ys = y_extent(first);
        const auto tall = static_cast<double>(span_of(ys));
        const bool bloomed = tall <= kTallestBloom * height &&
                             std::abs(centre_of(ys) - centre) <= kBloomOffset * height;
        if (tall <= kTallestLone * height || bloomed) return pts_to_contour(first.points);
        return row_slice(first, centre, reference.height);
    }
    return pts_to_contour(std::move(merged));
}

// Walks the row's contours left to right with one column open at a time; closing a column
// merges it into the row's lane there, which then steers the row's line.
class RowFollower {
  public:
    explicit RowFollower(const Region& reference)
        : reference_(reference),
          height_(static_cast<double>(reference.height)),
          centre_(sat_add(reference.y, reference.height / 2)),
          rows_(WindowRows::about(reference)),
          line_(static_cast<double>(reference.x) + static_cast<double>(reference.width) / 2.0,
                static_cast<double>(centre_)) {}

    /// Takes the next contour by least x: one that starts past the open column, and is not a
    /// piece of the same band, closes it; one in the row joins the column open then.
    void take(Contour contour) {
        const Extent xs = x_extent(contour);
        const Extent ys = y_extent(contour);
        if (!column_.contours.empty() && !joins_column(xs)) close_column();

        // The window of the reference moved along the row's line.
        const double row_centre = line_.at(centre_of(xs));
        const bool in_window = rows_.moved(row_centre - static_cast<double>(centre_))
                                   .holds(static_cast<double>(ys.min));
        const bool in_row = line_.distance(centre_of(xs), centre_of(ys)) <= kRowReach * height_;
        if (!in_window || !in_row) return;

        if (column_.contours.empty() || xs.min <= column_.x_max) {
            column_.add(std::move(contour));
        } else {
            column_.x_max = std::max(column_.x_max, xs.max);
            column_.contours.push_back(std::move(contour));
        }
    }

    /// The row's lanes, left to right, once every contour was taken.
    std::vector<Contour> finish() && {
        if (!column_.contours.empty()) close_column();
        return std::move(lanes_);
    }

  private:
    // Overlapping the open column along x, or together no wider than the reference (the pieces
    // of one band that broke apart side by side).
    bool joins_column(const Extent& xs) const {
        return xs.min <= column_.x_max ||
               std::uint64_t{std::max(column_.x_max, xs.max)} - column_.x_min <= reference_.width;
    }

    void close_column() {
        const double column_centre = centre_of(Extent{column_.x_min, column_.x_max});
        std::optional<Contour> merged = merge_column(column_, line_.at(column_centre), reference_);
        column_ = ClusterX{};
        if (!merged) return;
        const Extent xs = x_extent(*merged);
        const Extent ys = y_extent(*merged);
        // A speck has no say in where the row runs, nor has a lane much taller than a band.
        if (!is_speck(span_of(xs), reference_.width) &&
            static_cast<double>(span_of(ys)) <= kTallestGuide * height_) {
            line_.add(centre_of(xs), centre_of(ys));
        }
        lanes_.push_back(std::move(*merged));
    }

    const Region& reference_;
    double height_;
    std::uint32_t centre_;
    WindowRows rows_;
    RowLine line_;
    ClusterX column_;  // the column open at present
    std::vector<Contour> lanes_;
};

}  // namespace

std::vector<Contour> follow_row(const Region& reference, std::vector<Contour> contours) {
    RowFollower follower(reference);
    for (Contour& contour : contours) follower.take(std::move(contour));
    return std::move(follower).finish();
}

}  // namespace dnq_common::models
