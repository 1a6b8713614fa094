#include "dnq_common/image_processing/contour_utils.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "dnq_common/image_processing/cluster_x.hpp"
#include "dnq_common/image_processing/polygon.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::image_processing {
namespace {

using utils::sat_add;
using utils::sat_sub;

// Run indices are 32-bit; an image of fewer than 2^32 pixels has fewer runs than that.
constexpr std::uint64_t kMaxLabelledPixels = std::uint64_t{1} << 32;

constexpr Extent kEmptyExtent{0, 5};

std::uint64_t pixel_count(const GrayView& image) {
    return std::uint64_t{image.width} * image.height;
}

// A horizontal run of pixels of one non-zero value in one row, columns x0 .. x1 inclusive.
struct Run {
    std::uint32_t x0;
    std::uint32_t x1;
    std::uint8_t value;
};

std::uint64_t load_word(const std::uint8_t* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// First column at or after `x` whose value differs from `value` (the row's width when none).
// Eight pixels are compared at a time: blots have long runs of background and of band.
std::uint32_t run_end(const std::uint8_t* row, std::uint32_t width, std::uint32_t x,
                      std::uint8_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t pattern = std::uint64_t{value} * 0x0101010101010101ULL;
        while (std::uint64_t{x} + 8 <= width) {
            const std::uint64_t difference = load_word(row + x) ^ pattern;
            if (difference != 0) {
                return x + static_cast<std::uint32_t>(std::countr_zero(difference) / 8);
            }
            x += 8;
        }
    }
    while (x < width && row[x] == value) ++x;
    return x;
}

// Union-find over run indices. A root is always the smallest index of its set, so every link
// points to a smaller index and the root is the component's first run in row-major order.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t run) {
    while (parent[run] != run) {
        parent[run] = parent[parent[run]];
        run = parent[run];
    }
    return run;
}

void unite(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a < b) {
        parent[b] = a;
    } else if (b < a) {
        parent[a] = b;
    }
}

// cross(a, b, p): coordinate differences take 33 bits, so the products of arbitrary points can
// exceed 64 bits; they are taken in 128.
__extension__ using Wide = __int128;

Wide cross(Point a, Point b, Point p) {
    const Wide bx = static_cast<Wide>(b.x) - a.x;
    const Wide by = static_cast<Wide>(b.y) - a.y;
    const Wide px = static_cast<Wide>(p.x) - a.x;
    const Wide py = static_cast<Wide>(p.y) - a.y;
    return bx * py - by * px;
}

// factor x width as a 32-bit float, truncated toward zero; NaN and negatives give 0, values
// beyond the range the largest value.
std::uint32_t truncate_to_u32(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

Extent extent_along(const Contour& contour, std::uint32_t Point::*axis) {
    if (contour.points.empty()) return kEmptyExtent;
    Extent extent{contour.points.front().*axis, contour.points.front().*axis};
    for (const Point& point : contour.points) {
        extent.min = std::min(extent.min, point.*axis);
        extent.max = std::max(extent.max, point.*axis);
    }
    return extent;
}

// Pass 1: marks holes, too-wide contours, duplicates and contained contours, then drops them.
std::vector<Contour> drop_marked(const models::Region& reference, std::vector<Contour> contours,
                                 const RetainOptions& options) {
    const std::uint32_t max_width =
        truncate_to_u32(options.factor * static_cast<float>(reference.width));
    const std::size_t count = contours.size();
    std::vector<Extent> x_extents(count);
    for (std::size_t i = 0; i < count; ++i) x_extents[i] = x_extent(contours[i]);

    std::vector<bool> marked(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        const Contour& a = contours[i];
        if (a.border_type == BorderType::Hole) continue;
        const Extent ax = x_extents[i];
        for (std::size_t j = 0; j < count; ++j) {
            if (j == i) continue;
            if (marked[i]) break;
            if (marked[j]) continue;
            const Contour& b = contours[j];
            if (b.border_type == BorderType::Hole) {
                marked[j] = true;
                continue;
            }
            const Extent bx = x_extents[j];
            const std::uint32_t b_width = sat_sub(bx.max, bx.min);
            if (options.drop_too_wide && b_width > max_width) marked[j] = true;
            if (std::uint64_t{bx.min} + b_width < ax.min) continue;  // B ends left of A
            // B starts right of A: so does every later B, the list being sorted by least x.
            if (std::max(ax.min, ax.max) < bx.min) break;
            // Marking is idempotent: a contour already marked needs no further test.
            if (marked[j]) continue;
            if (a.points == b.points) {
                marked[j] = true;
            } else if (options.remove_contained && Polygon(a).contains(b)) {
                marked[j] = true;
            }
        }
    }

    std::vector<Contour> kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!marked[i]) kept.push_back(std::move(contours[i]));
    }
    return kept;
}

// Pass 2 follows the reference's row from lane to lane. A blot's rows are seldom level: they
// tilt by a few degrees and smile, so that across a wide image a row drifts by many band
// heights, while the next row of bands (another protein) may lie less than two band heights
// away. A fixed window about the reference would lose the far lanes of a tilted row and take
// the neighbouring row's band wherever this row's is missing; so each contour is judged by its
// vertical centre against the row's line as seen so far, through the reference's centre and
// the centres of the lanes already accepted on its left.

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
// bands run together, or a smear. Where nothing else in its column fits the row, the column
// gives no lane (the backfill then puts one at the row's height) rather than a ROI centred
// between two rows. Strong bands bloom to some 1.7 reference heights.
constexpr double kTallestLone = 2.0;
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

bool is_speck(const Extent& xs, std::uint32_t reference_width) {
    return 2 * std::uint64_t{sat_sub(xs.max, xs.min)} < reference_width;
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
        order.push_back({is_speck(x_extent(contour), reference.width),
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
        if (static_cast<double>(sat_sub(ys.max, ys.min)) > kTallestLone * height) {
            return std::nullopt;
        }
        merged = first.points;
    }
    return pts_to_contour(std::move(merged));
}

// The row's columns, left to right: contours in the row that overlap along x, or that together
// are no wider than the reference (the pieces of one band that broke apart side by side).
std::vector<Contour> follow_row(const models::Region& reference, std::vector<Contour> contours) {
    const auto height = static_cast<double>(reference.height);
    const std::uint32_t centre = sat_add(reference.y, reference.height / 2);
    // Computed in 32-bit floats and rounded half away from zero, as the window is defined.
    const double margin = std::round(kWindowMargin * static_cast<float>(reference.height));
    const double top = static_cast<double>(reference.y);
    RowLine line(static_cast<double>(reference.x) + static_cast<double>(reference.width) / 2.0,
                 static_cast<double>(centre));

    std::vector<Contour> merged;
    ClusterX open;
    const auto close_open = [&] {
        const double column_centre = centre_of(Extent{open.x_min, open.x_max});
        std::optional<Contour> merged_column =
            merge_column(open, line.at(column_centre), reference);
        open = ClusterX{};
        if (!merged_column) return;
        Contour& lane = *merged_column;
        const Extent xs = x_extent(lane);
        // A speck has no say in where the row runs, nor has a lane much taller than a band.
        const Extent ys = y_extent(lane);
        if (!is_speck(xs, reference.width) &&
            static_cast<double>(sat_sub(ys.max, ys.min)) <= kTallestGuide * height) {
            line.add(centre_of(xs), centre_of(ys));
        }
        merged.push_back(std::move(lane));
    };
    for (Contour& contour : contours) {
        const Extent xs = x_extent(contour);
        const Extent ys = y_extent(contour);
        const bool joins_open =
            !open.contours.empty() &&
            (xs.min <= open.x_max ||
             std::uint64_t{std::max(open.x_max, xs.max)} - open.x_min <= reference.width);
        if (!open.contours.empty() && !joins_open) close_open();

        // The window of the reference moved along the row's line: only where the contour
        // starts counts, as for the reference itself.
        const double row_centre = line.at(centre_of(xs));
        const double shift = row_centre - static_cast<double>(centre);
        const auto least_y = static_cast<double>(ys.min);
        const bool in_window =
            top - margin + shift < least_y && least_y < top + height + margin + shift;
        const bool in_row = line.distance(centre_of(xs), centre_of(ys)) <= kRowReach * height;
        if (!in_window || !in_row) continue;

        if (open.contours.empty() || xs.min <= open.x_max) {
            open.add(std::move(contour));
        } else {
            open.x_max = std::max(open.x_max, xs.max);
            open.contours.push_back(std::move(contour));
        }
    }
    if (!open.contours.empty()) close_open();
    return merged;
}

}  // namespace

Extent x_extent(const Contour& contour) {
    return extent_along(contour, &Point::x);
}

Extent y_extent(const Contour& contour) {
    return extent_along(contour, &Point::y);
}

namespace {

// The labelling behind `label_components`, over rows handed out one at a time by `row_at(y)`
// (a pointer to the row's `width` bytes, valid until the next call), so a caller can make each
// row on the fly instead of holding a whole image.
template <typename RowAt>
Components label_rows(std::uint32_t width, std::uint32_t height, RowAt row_at) {
    // One pass over the rows: each row's runs, joined to the touching runs of the row above.
    std::vector<Run> runs;
    std::vector<std::uint32_t> parent;
    std::vector<std::uint32_t> row_start(std::size_t{height} + 1, 0);
    std::uint32_t previous_begin = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = row_at(y);
        const auto begin = static_cast<std::uint32_t>(runs.size());
        row_start[y] = begin;
        std::uint32_t above = previous_begin;  // first run above that may still touch
        std::uint32_t x = 0;
        while (x < width) {
            x = run_end(row, width, x, 0);
            if (x >= width) break;
            const std::uint8_t value = row[x];
            const std::uint32_t x0 = x;
            x = run_end(row, width, x + 1, value);
            const std::uint32_t x1 = x - 1;
            const auto index = static_cast<std::uint32_t>(runs.size());
            runs.push_back({x0, x1, value});
            parent.push_back(index);
            // 8-connectivity: a run above touches when it reaches column x0 - 1 .. x1 + 1.
            while (above < begin && std::uint64_t{runs[above].x1} + 1 < x0) ++above;
            for (std::uint32_t k = above; k < begin && runs[k].x0 <= std::uint64_t{x1} + 1; ++k) {
                if (runs[k].value == value) unite(parent, index, k);
            }
        }
        previous_begin = begin;
    }
    const auto run_count = static_cast<std::uint32_t>(runs.size());
    row_start[height] = run_count;

    // Each run's component, numbered in order of the components' first runs. Links point to
    // smaller indexes, so one forward pass resolves every run, reusing `parent` for the number.
    Components result;
    for (std::uint32_t k = 0; k < run_count; ++k) {
        if (parent[k] == k) {
            parent[k] = static_cast<std::uint32_t>(result.components.size());
            result.components.push_back({0, runs[k].value, 0, 0});
        } else {
            parent[k] = parent[parent[k]];  // the smaller run already holds its number
        }
    }

    // Rows per component, then one block of rows each, filled in row-major order.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t k = row_start[y]; k < row_start[y + 1]; ++k) {
            Components::Entry& entry = result.components[parent[k]];
            // first_row holds the last row seen + 1 while counting (0: none yet).
            if (entry.first_row != std::size_t{y} + 1) {
                ++entry.row_count;
                entry.first_row = std::size_t{y} + 1;
            }
            entry.pixel_count += std::uint64_t{runs[k].x1} - runs[k].x0 + 1;
        }
    }
    std::size_t offset = 0;
    for (Components::Entry& entry : result.components) {
        entry.first_row = offset;
        offset += entry.row_count;
        entry.row_count = 0;
    }
    result.rows.resize(offset);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t k = row_start[y]; k < row_start[y + 1]; ++k) {
            Components::Entry& entry = result.components[parent[k]];
            RowExtremes* last = entry.row_count == 0
                                    ? nullptr
                                    : &result.rows[entry.first_row + entry.row_count - 1];
            if (last != nullptr && last->y == y) {
                last->x_max = runs[k].x1;  // runs of a row come left to right
            } else {
                result.rows[entry.first_row + entry.row_count] = {y, runs[k].x0, runs[k].x1};
                ++entry.row_count;
            }
        }
    }
    return result;
}

// One contour per component of at least 6 pixels.
std::vector<Contour> contours_of(const Components& components) {
    std::vector<Contour> contours;
    std::vector<Point> extremes;
    for (std::size_t c = 0; c < components.components.size(); ++c) {
        if (components.components[c].pixel_count < 6) continue;
        // The hull of a component is the hull of its row extremes: every other pixel of a row
        // lies between its two ends.
        extremes.clear();
        for (const RowExtremes& row : components.rows_of(c)) {
            extremes.push_back({row.x_min, row.y});
            if (row.x_max != row.x_min) extremes.push_back({row.x_max, row.y});
        }
        contours.push_back(pts_to_contour(extremes));
    }
    return contours;
}

}  // namespace

Components label_components(const GrayView& image) {
    const std::uint64_t count = pixel_count(image);
    if (count == 0 || count >= kMaxLabelledPixels || image.pixels.size() < count) return {};
    const std::uint8_t* pixels = image.pixels.data();
    const std::uint32_t width = image.width;
    return label_rows(width, image.height,
                      [&](std::uint32_t y) { return pixels + std::size_t{y} * width; });
}

std::vector<Point> convex_hull(std::vector<Point> points) {
    if (points.size() <= 1) return points;
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    const std::size_t n = points.size();
    if (n == 1) return points;

    // Lower chain, then the upper chain over the points in reverse, in one buffer: the upper
    // chain starts at the lower chain's last point, and each chain drops its own last point.
    std::vector<Point> hull(2 * n);
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (size >= 2 && cross(hull[size - 2], hull[size - 1], points[i]) <= 0) --size;
        hull[size++] = points[i];
    }
    const std::size_t lower_size = size;
    for (std::size_t i = n - 1; i-- > 0;) {
        while (size > lower_size && cross(hull[size - 2], hull[size - 1], points[i]) <= 0) --size;
        hull[size++] = points[i];
    }
    hull.resize(size - 1);
    return hull;
}

Contour pts_to_contour(std::vector<Point> points) {
    return Contour{convex_hull(std::move(points)), BorderType::Outer, std::nullopt};
}

std::vector<Contour> extract_bands_from_binary(const GrayView& binary) {
    return contours_of(label_components(binary));
}

std::vector<Contour> extract_bands_above(const GrayView& image, std::uint8_t level) {
    const std::uint64_t count = pixel_count(image);
    if (count == 0 || count >= kMaxLabelledPixels || image.pixels.size() < count) return {};
    // One row of the binary image at a time, made again for each row, instead of a whole
    // binary image per call: the work and the memory touched follow the pixel count.
    std::vector<std::uint8_t> row(image.width);
    const std::uint8_t* pixels = image.pixels.data();
    const std::uint32_t width = image.width;
    return contours_of(label_rows(width, image.height, [&](std::uint32_t y) {
        const std::uint8_t* source = pixels + std::size_t{y} * width;
        std::uint8_t* target = row.data();
        for (std::uint32_t x = 0; x < width; ++x) target[x] = source[x] > level ? 255 : 0;
        return static_cast<const std::uint8_t*>(target);
    }));
}

std::vector<Contour> retain_most_relevant_contours(const models::Region& reference,
                                                   std::vector<Contour> contours,
                                                   const RetainOptions& options) {
    std::vector<Contour> kept = drop_marked(reference, std::move(contours), options);
    if (!options.merge_clusters) return kept;

    return follow_row(reference, std::move(kept));
}

}  // namespace dnq_common::image_processing
