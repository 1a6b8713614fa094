// Adding, sorting and resizing the ROIs of an image, and keeping loading-control copies fresh.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "dnq_common/models/data.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/lane_rules.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/hasher.hpp"
#include "dnq_common/utils/path_text.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {
namespace {

spdlog::logger& image_data_log() {
    return platform::logging::logger("dnq_common::models::image_data");
}

std::uint32_t clamp_to_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Moves a start coordinate by `delta` pixels (negative: towards 0), stopping at 0 and at the
// largest 32-bit value.
std::uint32_t shift(std::uint32_t start, std::int64_t delta) {
    if (delta < 0) return utils::sat_sub<std::uint64_t>(start, static_cast<std::uint64_t>(-delta));
    return clamp_to_u32(std::uint64_t{start} + static_cast<std::uint64_t>(delta));
}

// One ROI's span along the axis being resized. `parity` set: the odd pixel goes to the low side.
void resize_span(std::uint32_t& start, std::uint32_t& size, std::uint32_t target,
                 std::uint32_t image_size, bool parity) {
    const std::int64_t d = std::int64_t{target} - std::int64_t{size};
    const std::int64_t a = d / 2;  // truncated toward zero
    const std::int64_t r = d - 2 * a;
    const std::int64_t low = parity ? a + r : a;
    const std::int64_t high = parity ? a : a + r;

    if (d < 0) {
        start = shift(start, -low);  // low <= 0: the start moves right by the pixels lost
    } else {
        const std::uint64_t end = std::uint64_t{start} + size;
        // A ROI already reaching past the edge has unlimited room on the high side.
        const std::uint64_t room =
            end <= image_size ? image_size - end : std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t grow_low = static_cast<std::uint64_t>(high) <= room
                                           ? static_cast<std::uint64_t>(low)
                                           : static_cast<std::uint64_t>(d) - room;
        start = grow_low > start ? 0 : static_cast<std::uint32_t>(start - grow_low);
    }
    size = target;
}

}  // namespace

void ImageData::add_region(Region region) {
    if (!processor) {
        image_data_log().warn("Image dimensions are not set. Dropping region.");
        return;
    }
    const std::uint32_t image_width = processor->gray().width;
    const std::uint32_t image_height = processor->gray().height;

    const auto first_roi =
        std::find_if(lanes.begin(), lanes.end(), [](const Lane& lane) { return lane.roi; });
    if (first_roi != lanes.end()) {
        const std::uint32_t w = first_roi->roi->width;
        const std::uint32_t h = first_roi->roi->height;
        region.x = clamp_to_u32(centred_start(region.x, region.width, w));
        region.y = clamp_to_u32(centred_start(region.y, region.height, h));
        region.width = w;
        region.height = h;
    }

    if (std::uint64_t{region.x} + region.width > image_width ||
        std::uint64_t{region.y} + region.height > image_height) {
        image_data_log().warn("ROI is out of bounds. ROI: {} Image Dimension: ({}, {})",
                              debug_text(region), image_width, image_height);
        return;
    }

    // A lane's own settings (control flag, background method and threshold) belong to its
    // ROI: renumbering the lanes must not hand a control flag to a ROI drawn elsewhere. A new
    // ROI takes the settings of a lane without a ROI only where it takes that lane's place,
    // between the ROIs of that lane's neighbours (a removed ROI drawn again); anywhere else it
    // gets a default lane's.
    std::vector<Lane> with_roi;
    std::vector<Lane> without_roi;
    // For each lane without a ROI, how many ROIs come before it.
    std::vector<std::size_t> rois_before;
    with_roi.reserve(lanes.size() + 1);
    for (Lane& lane : lanes) {
        if (lane.roi) {
            with_roi.push_back(std::move(lane));
        } else {
            rois_before.push_back(with_roi.size());
            without_roi.push_back(std::move(lane));
        }
    }
    // Into its place by x as `sort_roi` puts the last element: past every ROI whose x is not
    // larger, so a ROI with the same x as an earlier one lands right of it.
    std::size_t to = with_roi.size();
    while (to > 0 && with_roi[to - 1].roi->x > region.x) --to;
    // The lane count stays as it was while a lane without a ROI is left: a ROI drawn elsewhere
    // takes the first such lane with a default lane's settings.
    Lane added;
    if (!without_roi.empty()) {
        const auto place = std::find(rois_before.begin(), rois_before.end(), to);
        const auto taken = place != rois_before.end()
                               ? without_roi.begin() + (place - rois_before.begin())
                               : without_roi.begin();
        if (place != rois_before.end()) added = std::move(*taken);
        without_roi.erase(taken);
    }
    added.roi = std::move(region);
    with_roi.insert(with_roi.begin() + static_cast<std::ptrdiff_t>(to), std::move(added));

    lanes = std::move(with_roi);
    for (Lane& lane : without_roi) lanes.push_back(std::move(lane));
}

void ImageData::add_regions(std::vector<Region> regions) {
    for (Region& region : regions) add_region(std::move(region));
}

std::vector<Region> ImageData::sort_roi(std::vector<Region> rois, std::size_t index) {
    const std::uint32_t x0 = rois[index].x;
    std::size_t i = index;
    while (i > 0 && rois[i - 1].x > x0) {
        std::swap(rois[i - 1], rois[i]);
        --i;
    }
    if (i == index) {
        while (i + 1 < rois.size() && rois[i + 1].x < x0) {
            std::swap(rois[i], rois[i + 1]);
            ++i;
        }
    }
    return rois;
}

void ImageData::update_roi_width(std::uint32_t v) {
    image_data_log().debug("Updating ROI width to {}", v);
    if (lanes.empty() || !processor) return;
    const std::uint32_t image_width = processor->gray().width;
    const std::uint32_t target = std::min(v, image_width);
    for (Lane& lane : lanes) {
        if (lane.roi)
            resize_span(lane.roi->x, lane.roi->width, target, image_width, roi_width_parity);
    }
    roi_width_parity = !roi_width_parity;
}

void ImageData::update_roi_height(std::uint32_t v) {
    image_data_log().debug("Updating ROI height to {}", v);
    if (lanes.empty() || !processor) return;
    const std::uint32_t image_height = processor->gray().height;
    const std::uint32_t target = std::min(v, image_height);
    for (Lane& lane : lanes) {
        if (lane.roi) {
            resize_span(lane.roi->y, lane.roi->height, target, image_height, roi_height_parity);
        }
    }
    roi_height_parity = !roi_height_parity;
}

void ImageData::update_loading_control(const ImageData* control) {
    if (!control) {
        associated_control_image.reset();
        return;
    }
    // The copy is made before the old one is dropped: `control` may live inside it.
    auto copy = std::make_unique<ImageData>(control->clone());
    // A control copy carries no control copy of its own, so that two images naming each other
    // do not nest one level deeper on every refresh.
    copy->associated_control_image.reset();
    // Only the lanes are read from the copy; sharing the control's decoded pixels would keep
    // them alive after the control image is unloaded.
    copy->processor.reset();
    copy->load_state = ImageLoadState::NotTried;
    associated_control_image = std::move(copy);
}

namespace {

std::uint64_t image_fingerprint(const ImageData& image) {
    utils::SipHasher13 hasher(0, 0);
    image.hash(hasher);
    return hasher.finish();
}

// Gives every image that uses images[source] as loading control a fresh copy of it and
// recomputes its factors. Appends to `stopped_applying` the images whose control stopped
// applying and to `changed` those whose record changed.
void refresh_users_of(std::vector<ImageData>& images, std::size_t source,
                      std::vector<std::size_t>& stopped_applying,
                      std::vector<std::size_t>& changed) {
    const ImageData current = images[source].clone();
    for (std::size_t i = 0; i < images.size(); ++i) {
        ImageData& image = images[i];
        if (!image.associated_control_image ||
            !utils::path_components_equal(image.associated_control_image->rel_path,
                                          current.rel_path)) {
            continue;
        }
        const std::uint64_t before = image_fingerprint(image);
        const bool applied = image.loading_control_applies();
        image.update_loading_control(&current);
        // Its factors follow now, even while it is not shown and has no pixels to measure.
        image.normalize_intensities();
        if (applied && !image.loading_control_applies() &&
            std::find(stopped_applying.begin(), stopped_applying.end(), i) ==
                stopped_applying.end()) {
            stopped_applying.push_back(i);
        }
        if (image_fingerprint(image) != before) changed.push_back(i);
    }
}

}  // namespace

std::vector<std::size_t> Data::distribute_current_image_state(std::size_t index) {
    std::vector<std::size_t> stopped_applying;
    std::vector<std::size_t> changed;
    if (index < images.size()) refresh_users_of(images, index, stopped_applying, changed);
    return stopped_applying;
}

std::vector<std::size_t> Data::refresh_after_change(std::size_t index) {
    std::vector<std::size_t> stopped_applying;
    if (index >= images.size()) return stopped_applying;
    // The control copy first, so the factors are taken from the control as it is now.
    update_current_image_control(index);
    (void)images[index].measure_intensities();
    images[index].normalize_intensities();
    // A changed image changes the copies held by its users and, through their factors, the
    // copies held by their users in turn (A <- B <- D, or two images each other's control).
    // This ends: the factors depend only on raw sums, which no refresh changes, so every
    // record settles after its copy has taken its control's final factors.
    std::vector<std::size_t> changed{index};
    while (!changed.empty()) {
        const std::size_t source = changed.back();
        changed.pop_back();
        refresh_users_of(images, source, stopped_applying, changed);
    }
    return stopped_applying;
}

void Data::update_current_image_control(std::size_t index) {
    if (index >= images.size()) return;
    ImageData& image = images[index];
    if (!image.associated_control_image) return;
    const auto found = std::find_if(images.begin(), images.end(), [&](const ImageData& candidate) {
        return utils::path_components_equal(candidate.rel_path,
                                            image.associated_control_image->rel_path);
    });
    image.update_loading_control(found != images.end() ? &*found : nullptr);
}

}  // namespace dnq_common::models
