// Proposing the ROIs of the other lanes from one reference ROI, and backfilling missing lanes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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
        y_high = std::min(image_height, sat_add(sat_add(reference.y, reference.height), margin));
    }

    // Only where the contour starts counts, not its whole extent.
    bool holds(const Contour& contour) const {
        if (contour.points.empty()) return false;
        const Extent xs = image_processing::x_extent(contour);
        const Extent ys = image_processing::y_extent(contour);
        return x_low < xs.min && xs.min < x_high && y_low < ys.min && ys.min < y_high;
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
    for (std::size_t j = 1; j < n; ++j) {
        // Copies: appending below may move the list.
        const Region prev = regions[j - 1];
        const Region cur = regions[j];
        const std::uint64_t prev_end = std::uint64_t{prev.x} + prev.width;
        const std::uint64_t gap = utils::sat_sub(std::uint64_t{cur.x}, prev_end);
        if (gap < slot_width) continue;

        const std::uint64_t count = gap / slot_width;
        const std::uint64_t spacing = (gap % slot_width) / (count + 1);
        const std::uint64_t step = slot_width + spacing;
        const std::uint64_t start = prev_end + spacing;
        const double y_step = (static_cast<double>(cur.y) - static_cast<double>(prev.y)) /
                              static_cast<double>(count + 1);
        for (std::uint64_t k = 1; k <= count; ++k) {
            const std::uint64_t a = start + (k - 1) * step;
            const std::uint64_t b = a + step;
            Region added;
            added.x = clamp_to_u32(utils::sat_sub((a + b) / 2, std::uint64_t{slot_width / 2}));
            added.y = round_to_u32(static_cast<double>(prev.y) + y_step * static_cast<double>(k));
            added.width = slot_width;
            added.height = slot_height;
            regions.push_back(added);
        }
    }
    sort_by_x(regions);
}

}  // namespace dnq_common::models
