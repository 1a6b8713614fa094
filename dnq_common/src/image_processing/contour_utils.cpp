#include "dnq_common/image_processing/contour_utils.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "dnq_common/image_processing/polygon.hpp"
#include "dnq_common/models/row_following.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::image_processing {
namespace {

using utils::sat_sub;

// Run indices are 32-bit; an image of fewer than 2^32 pixels has fewer runs than that.
constexpr std::uint64_t kMaxLabelledPixels = std::uint64_t{1} << 32;

// Where a contour without points counts as lying, on both axes.
constexpr Extent kEmptyExtent{0, 5};

// A component of fewer pixels is noise, no band.
constexpr std::uint64_t kFewestBandPixels = 6;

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

// One contour per component of at least kFewestBandPixels pixels.
std::vector<Contour> contours_of(const Components& components) {
    std::vector<Contour> contours;
    std::vector<Point> extremes;
    for (std::size_t c = 0; c < components.components.size(); ++c) {
        if (components.components[c].pixel_count < kFewestBandPixels) continue;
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

    return models::follow_row(reference, std::move(kept));
}

}  // namespace dnq_common::image_processing
