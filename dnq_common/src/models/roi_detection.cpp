// Proposing the ROIs of the other lanes from one reference ROI.
#include "dnq_common/models/roi_detection.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/band_box.hpp"
#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/lane_split.hpp"
#include "dnq_common/image_processing/otsu.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/lane_rules.hpp"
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

// How far the reference's row may drift from the reference's height and still be followed:
// a tilt of a few degrees (3 degrees is 0.052 pixels per pixel, with room to spare for the
// local slope of a smile) plus a smile of one and a half band heights.
constexpr double kRowDriftPerPixel = 0.1;
constexpr double kSmileReach = 1.5;
// How far past the row's middle, in reference heights, a band cut by the image's top or
// bottom edge must reach to be a band of the row.
constexpr double kAcrossRow = 0.25;

// A proposal whose ROI of the reference's size, centred on it, would cross the image's right
// edge: that ROI moved left to end on the last column (the window admits it only where it
// still covers the whole contour). The image keeps a ROI of the reference's size where it
// stands, and refuses one that crosses the edge.
Region fitted_to_right_edge(Region region, std::uint32_t reference_width,
                            std::uint32_t image_width) {
    if (reference_width > image_width ||
        centred_start(region.x, region.width, reference_width) + reference_width <= image_width) {
        return region;
    }
    region.x = image_width - reference_width;
    region.width = reference_width;
    return region;
}

// A band cut by the image's top or bottom edge is a band of another row, cropped, unless it
// reaches well across the reference's row: in a strip cut tightly about one row, the
// neighbouring rows show only their edges, and those lie nearer the row than whole bands do.
// A band of the row itself that the edge cuts still holds the row's middle and more.
bool cut_from_another_row(const Contour& contour, const Region& reference,
                          std::uint32_t image_height) {
    const Extent ys = image_processing::y_extent(contour);
    const double row = static_cast<double>(reference.y) + reference.height / 2.0;
    const double across = kAcrossRow * static_cast<double>(reference.height);
    // Where the reference itself reaches the edge, the edge cuts the row too.
    const bool from_above =
        ys.min == 0 && reference.y > 0 && static_cast<double>(ys.max) < row + across;
    const bool from_below = std::uint64_t{ys.max} + 1 >= image_height &&
                            std::uint64_t{reference.y} + reference.height + 1 < image_height &&
                            row - across < static_cast<double>(ys.min);
    return from_above || from_below;
}

// A contour without points has the extents of one, so its proposal is 5 x 5 at the origin.
Region proposal(const Contour& contour) {
    Region region;
    const Extent xs = image_processing::x_extent(contour);
    const Extent ys = image_processing::y_extent(contour);
    region.x = xs.min;
    region.y = ys.min;
    region.width = utils::sat_sub(xs.max, xs.min);
    region.height = utils::sat_sub(ys.max, ys.min);
    return region;
}

}  // namespace

SearchWindow::SearchWindow(const Region& reference, std::uint32_t image_width)
    : reference_(reference),
      image_width_(image_width),
      x_low_(std::min(utils::sat_sub(image_width, reference.width),
                      utils::sat_add(reference.x, reference.width))),
      rows_(WindowRows::about(reference)) {}

bool SearchWindow::holds(std::uint32_t x, std::uint32_t y, std::uint32_t width) const {
    // Right of the reference's right edge (strictly), and only where the contour starts.
    if (x <= x_low_) return false;
    // The last band of a tightly cropped image counts: a ROI of the reference's size fits on
    // it, centred, or moved left to end on the image's last column, where it still covers the
    // whole band (a contour wider than the reference never needs the move). A user drawing a
    // loose reference by the right edge would otherwise lose a band wholly inside the image.
    // Only a band is worth the move: a speck by the edge (less than half the reference wide)
    // is dust or noise far more often than a lane.
    if (reference_.width > image_width_) return false;
    if (centred_start(x, width, reference_.width) + reference_.width > image_width_ &&
        is_speck(width, reference_.width)) {
        return false;
    }
    // Within reach of the row: the window about the reference, widened by the drift a tilted
    // or smiling row may have come to this far right. The selection holds the row to its own
    // line within it.
    const double drift =
        kRowDriftPerPixel * (static_cast<double>(x) - static_cast<double>(x_low_)) +
        kSmileReach * static_cast<double>(reference_.height);
    return rows_.widened(drift).holds(static_cast<double>(y));
}

bool SearchWindow::holds(const Contour& contour) const {
    if (contour.points.empty()) return false;
    const Extent xs = image_processing::x_extent(contour);
    const Extent ys = image_processing::y_extent(contour);
    return holds(xs.min, ys.min, utils::sat_sub(xs.max, xs.min));
}

DetectedBands detect_bands(const image_processing::ImageProcessor& processor) {
    const image_processing::GrayView gray = processor.gray_view();
    DetectedBands found;
    if (feature_enabled(Feature::AiBandDetection)) {
        // Held for the whole model call, released when it goes out of scope.
        auto model = image_processing::try_lock_band_detection_model();
        if (model && model->session() != nullptr) {
            found.mask = image_processing::find_band_mask_ai(gray, *model->session());
            if (found.mask) {
                found.contours = image_processing::extract_bands_from_binary(found.mask->view());
            }
            return found;
        }
    }
    // Straight from the grey copy: a whole binary image per call would be fresh memory the
    // size of the image, whose first touch costs more than the labelling itself.
    found.level = image_processing::otsu_level(gray);
    found.contours = image_processing::extract_bands_above(gray, found.level);
    return found;
}

image_processing::BandPixels DetectedBands::pixels(image_processing::GrayView gray) const {
    image_processing::BandPixels pixels{gray, {}, level};
    if (mask) pixels.mask = mask->view();
    return pixels;
}

std::vector<Contour> detect_band_contours(const image_processing::ImageProcessor& processor) {
    return detect_bands(processor).contours;
}

std::vector<Region> ImageData::lane_proposals(const Region& reference) const {
    if (!processor) return {};
    const image_processing::GrayView gray = processor->gray_view();

    DetectedBands found = detect_bands(*processor);
    image_data_log().debug("Detected Contour Count: {}", found.contours.size());
    std::vector<Contour> contours = image_processing::split_joined_bands(
        std::move(found.contours), found.pixels(gray), reference);

    const SearchWindow window(reference, gray.width);
    std::erase_if(contours, [&](const Contour& contour) {
        return !window.holds(contour) || cut_from_another_row(contour, reference, gray.height);
    });
    image_data_log().debug("Local Count: {}", contours.size());

    std::stable_sort(contours.begin(), contours.end(), [](const Contour& a, const Contour& b) {
        return image_processing::x_extent(a).min < image_processing::x_extent(b).min;
    });

    const std::size_t local_count = contours.size();
    const std::vector<Contour> selected = image_processing::retain_most_relevant_contours(
        reference, std::move(contours), image_processing::RetainOptions{});
    image_data_log().debug("Relevant count: {}", utils::sat_sub(local_count, selected.size()));

    std::vector<Region> regions;
    regions.reserve(selected.size() + 1);
    regions.push_back(reference);
    for (const Contour& contour : selected) {
        // A lane where the grey copy shows no band is none: the model's mask can flicker on
        // plain membrane, by the image's edge and on a strip's empty end. (Judged on the
        // lanes the selection kept, not on every contour in the window, which costs.)
        const Region found = proposal(contour);
        if (!image_processing::shows_a_band(gray, found)) continue;
        regions.push_back(fitted_to_right_edge(found, reference.width, gray.width));
    }
    image_data_log().debug("Contours: {} Regions: {}", selected.size(), regions.size());
    return regions;
}

std::vector<Region> ImageData::roi_detection(const Region& reference) const {
    std::vector<Region> regions = lane_proposals(reference);
    if (regions.empty()) return regions;
    Region::drop_strays(regions);
    const std::size_t before_backfill = regions.size();
    std::vector<Uuid> detected;
    for (std::size_t i = 1; i < regions.size(); ++i) detected.push_back(regions[i].id);
    Region::interpolate(regions);
    image_data_log().debug("Interpolated count: {}", regions.size() - before_backfill);
    // The lanes are settled on the outlines as found; each found band's box then goes to the
    // band's own edges. The backfilled ROIs, where nothing was found, stay as placed.
    const image_processing::GrayView gray = processor->gray_view();
    for (Region& region : regions) {
        if (std::ranges::find(detected, region.id) != detected.end()) {
            region = fitted_to_right_edge(image_processing::fit_box_to_band(gray, region),
                                          reference.width, gray.width);
        }
    }
    return regions;
}

}  // namespace dnq_common::models
