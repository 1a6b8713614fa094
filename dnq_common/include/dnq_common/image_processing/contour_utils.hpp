#pragma once
// Band outlines: the contour record passed between the steps of band detection, binary
// thresholding, 8-connected component labelling, convex hulls, and the selection that reduces
// the outlines to one per lane column.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/region.hpp"

namespace dnq_common::image_processing {

/// One image position in pixels: x to the right, y downward, origin at the top-left pixel.
struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;

    bool operator==(const Point&) const = default;
};

/// Whether a contour is the outer border of a region or the border of a hole inside one.
enum class BorderType : std::uint8_t { Outer = 0, Hole = 1 };

/// A closed polygon: the last vertex joins the first.
struct Contour {
    std::vector<Point> points;
    BorderType border_type = BorderType::Outer;
    std::optional<std::uint64_t> parent;  // index of the enclosing contour in the same list

    bool operator==(const Contour&) const = default;
};

/// The least and greatest coordinate of a contour's points along one axis.
struct Extent {
    std::uint32_t min = 0;
    std::uint32_t max = 0;

    bool operator==(const Extent&) const = default;
};

/// Least and greatest x of the points; a contour without points spans 0 to 5.
Extent x_extent(const Contour& contour);
/// Least and greatest y of the points; a contour without points spans 0 to 5.
Extent y_extent(const Contour& contour);

/// The least and greatest x of one component's pixels in row y.
struct RowExtremes {
    std::uint32_t y = 0;
    std::uint32_t x_min = 0;
    std::uint32_t x_max = 0;

    bool operator==(const RowExtremes&) const = default;
};

/// The 8-connected components of the non-zero pixels of a grey image: pixels join when they
/// touch by an edge or a corner and have the same value.
struct Components {
    struct Entry {
        std::uint64_t pixel_count = 0;
        std::uint8_t value = 0;     // the grey value shared by all its pixels
        std::size_t first_row = 0;  // index of its first entry in `rows`
        std::size_t row_count = 0;  // rows it covers, each a consecutive entry of `rows`
    };
    std::vector<Entry> components;  // in row-major order of each component's first pixel
    std::vector<RowExtremes> rows;  // one block per component, top to bottom

    /// The rows of component `index`, top to bottom.
    std::span<const RowExtremes> rows_of(std::size_t index) const {
        const Entry& entry = components[index];
        return std::span<const RowExtremes>(rows).subspan(entry.first_row, entry.row_count);
    }
};

/// Labels the components in one pass over the rows (run-length runs joined by union-find).
/// An image of 0 pixels, of 2^32 pixels or more, or whose buffer is shorter than
/// width x height has no components.
Components label_components(const GrayView& image);

/// Andrew's monotone chain: the corners only (collinear points dropped), clockwise on screen
/// from the point of least x (least y among equals). 0 or 1 distinct point gives itself.
std::vector<Point> convex_hull(std::vector<Point> points);

/// An outer contour without parent whose points are `convex_hull(points)`.
Contour pts_to_contour(std::vector<Point> points);

/// One contour (the convex hull of its pixels) per 8-connected component of non-zero pixels
/// with at least 6 pixels, in row-major order of each component's first pixel.
std::vector<Contour> extract_bands_from_binary(const GrayView& binary);

/// The contours of `extract_bands_from_binary` over the image thresholded at `level` (a pixel
/// greater than `level` is foreground), without making the binary image: only one row of it
/// exists at a time.
std::vector<Contour> extract_bands_above(const GrayView& image, std::uint8_t level);

/// The switches of `retain_most_relevant_contours`. The defaults are what ROI detection passes:
/// every rule on.
struct RetainOptions {
    float factor = 1.5f;  // widest acceptable contour, as a multiple of the reference width
    bool remove_contained = true;
    bool merge_clusters = true;
    bool drop_too_wide = true;

    bool operator==(const RetainOptions&) const = default;
};

/// Drops holes, too-wide contours, duplicates and contained contours, then (with
/// `merge_clusters`) follows the reference's row to one contour per lane
/// (`models::follow_row`). `contours` must be sorted by least x, ascending.
std::vector<Contour> retain_most_relevant_contours(const models::Region& reference,
                                                   std::vector<Contour> contours,
                                                   const RetainOptions& options);

}  // namespace dnq_common::image_processing
