// Background levels, ROI sums and the loading- and internal-control factors of an image.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/otsu.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/intensity.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/surrounding_pixels.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {
namespace {

using image_processing::GrayView;

constexpr std::uint64_t kFieldMax = std::numeric_limits<std::uint32_t>::max();

// The columns [begin, end) of row `row` that lie inside the image and its pixel buffer; empty
// for a row at or beyond the image height. All in 64 bits, so nothing wraps.
struct RowSpan {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

RowSpan row_span(const GrayView& image, std::uint64_t row, std::uint64_t first_column,
                 std::uint64_t column_count) {
    if (row >= image.height) return {};
    const std::uint64_t row_start = row * image.width;
    const std::uint64_t buffer = image.pixels.size();
    if (row_start >= buffer) return {};
    const std::uint64_t end =
        std::min({first_column + column_count, std::uint64_t{image.width}, buffer - row_start});
    return first_column < end ? RowSpan{first_column, end} : RowSpan{};
}

// Appends the pixels of `row` over the ROI's columns.
void append_row(const GrayView& image, std::uint64_t row, std::uint64_t x, std::uint64_t w,
                std::vector<std::uint8_t>& out) {
    const RowSpan span = row_span(image, row, x, w);
    if (span.begin == span.end) return;
    const std::uint8_t* row_pixels = image.pixels.data() + row * image.width;
    out.insert(out.end(), row_pixels + span.begin, row_pixels + span.end);
}

// Appends the pixels of `column` over the ROI's rows.
void append_column(const GrayView& image, std::uint64_t column, std::uint64_t y, std::uint64_t h,
                   std::vector<std::uint8_t>& out) {
    if (column >= image.width) return;
    const std::uint64_t row_end = std::min(y + h, std::uint64_t{image.height});
    for (std::uint64_t row = y; row < row_end; ++row) {
        const std::uint64_t index = row * image.width + column;
        if (index >= image.pixels.size()) break;
        out.push_back(image.pixels[index]);
    }
}

// A 64-bit total as its 32-bit field: saturated, with a warning naming what overflowed.
std::uint32_t to_field(std::uint64_t value, const char* field, const Region& region) {
    if (value <= kFieldMax) return static_cast<std::uint32_t>(value);
    platform::logging::logger("dnq_common::models::region")
        .warn("{} exceeds the 32-bit range and is saturated at {}. ROI: {}", field, kFieldMax,
              debug_text(region));
    return static_cast<std::uint32_t>(kFieldMax);
}

// raw_summed - background, stopping at 0, as a double.
double adjusted_sum(const Intensity& intensity) {
    return static_cast<double>(utils::sat_sub(intensity.raw_summed, intensity.background));
}

}  // namespace

Intensity Region::calc_intensity(const GrayView& image, std::uint8_t threshold) {
    std::uint64_t raw = 0;
    std::uint64_t background = 0;
    // Rows at or beyond the image height are skipped; a ROI wholly right of the image sums nothing.
    const std::uint64_t row_end =
        x < image.width ? std::min(std::uint64_t{y} + height, std::uint64_t{image.height}) : 0;
    for (std::uint64_t row = y; row < row_end; ++row) {
        const RowSpan span = row_span(image, row, x, width);
        if (span.begin == span.end) break;  // past the buffer's end, and so is every further row
        const std::uint8_t* row_pixels = image.pixels.data() + row * image.width;
        // 32-bit totals over blocks of at most 2^24 pixels (255 x 2^24 < 2^32) let the loop
        // vectorise.
        std::uint64_t row_raw = 0;
        std::uint64_t row_background = 0;
        std::uint64_t column = span.begin;
        while (column < span.end) {
            const std::uint64_t block_end = std::min(span.end, column + (std::uint64_t{1} << 24));
            std::uint32_t block_raw = 0;
            std::uint32_t block_background = 0;
            for (; column < block_end; ++column) {
                const std::uint8_t value = row_pixels[column];
                block_raw += value;
                block_background += std::min(value, threshold);
            }
            row_raw += block_raw;
            row_background += block_background;
        }
        raw += row_raw;
        background += row_background;
    }

    Intensity result;
    result.raw_summed = to_field(raw, "raw_summed", *this);
    result.background = to_field(background, "background", *this);
    result.pixel_count = to_field(std::uint64_t{width} * height, "pixel_count", *this);
    intensity = result;
    return result;
}

SurroundingPixels Region::get_surrounding_pixels(const GrayView& image, std::uint32_t n) const {
    SurroundingPixels pixels;
    const std::uint64_t image_width = image.width;
    const std::uint64_t image_height = image.height;
    const std::uint64_t bottom_edge = std::uint64_t{y} + height;  // first row below the ROI
    const std::uint64_t right_edge = std::uint64_t{x} + width;    // first column right of it

    // k runs over 1 .. n only where the row (column) exists: rows above need k <= y, rows below
    // y + h + k <= H, and a row index at or beyond H is skipped. Bounding k up front keeps a
    // huge n or a ROI far outside the image cheap.
    if (width > 0) {
        const std::uint64_t above_first =
            std::max<std::uint64_t>(1, utils::sat_sub(std::uint64_t{y} + 1, image_height));
        const std::uint64_t above_last = std::min<std::uint64_t>(n, y);
        for (std::uint64_t k = above_first; k <= above_last; ++k) {
            append_row(image, y - k, x, width, pixels.top);
        }
        const std::uint64_t below_last =
            std::min<std::uint64_t>(n, utils::sat_sub(image_height, bottom_edge));
        for (std::uint64_t k = 1; k <= below_last; ++k) {
            append_row(image, bottom_edge + k - 1, x, width, pixels.bottom);
        }
    }
    if (height > 0) {
        const std::uint64_t left_first =
            std::max<std::uint64_t>(1, utils::sat_sub(std::uint64_t{x} + 1, image_width));
        const std::uint64_t left_last = std::min<std::uint64_t>(n, x);
        for (std::uint64_t k = left_first; k <= left_last; ++k) {
            append_column(image, x - k, y, height, pixels.left);
        }
        const std::uint64_t right_last =
            std::min<std::uint64_t>(n, utils::sat_sub(image_width, right_edge));
        for (std::uint64_t k = 1; k <= right_last; ++k) {
            append_column(image, right_edge + k - 1, y, height, pixels.right);
        }
    }
    return pixels;
}

std::uint8_t SurroundingPixels::median_top_bottom() && {
    std::vector<std::uint8_t> values = std::move(top);
    values.insert(values.end(), bottom.begin(), bottom.end());
    if (values.empty()) return 0;
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                     values.end());
    const unsigned upper = values[middle];
    if (values.size() % 2 == 1) return static_cast<std::uint8_t>(upper);
    // The lower middle value is the largest of the elements before the middle one.
    const unsigned lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
    return static_cast<std::uint8_t>((lower + upper) / 2);
}

std::vector<std::optional<double>> Intensity::calc_loading_control_factors(
    const std::vector<std::optional<std::uint32_t>>& values) {
    std::uint32_t largest = 0;
    for (const auto& value : values) {
        if (value) largest = std::max(largest, *value);
    }
    std::vector<std::optional<double>> factors(values.size());
    if (largest == 0) return factors;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A present 0 gives +infinity: division by zero is a value here, not an error.
        if (values[i]) factors[i] = static_cast<double>(largest) / static_cast<double>(*values[i]);
    }
    return factors;
}

void ImageData::calc_intensities() {
    if (measure_intensities()) normalize_intensities();
}

bool ImageData::measure_intensities() {
    platform::logging::logger("dnq_common::models::image_data").debug("Calculating intensities");
    if (!processor) return false;
    const GrayView gray = processor->gray_view();

    std::optional<std::uint8_t> otsu;  // computed on the first lane that needs it
    for (Lane& lane : lanes) {
        if (!lane.roi) continue;
        std::uint8_t threshold = 0;
        switch (lane.settings.background_detection_method) {
            case BackgroundDetectionMethod::None:
                break;
            case BackgroundDetectionMethod::AutoOtsuImage:
                if (!otsu) otsu = image_processing::otsu_level(gray);
                threshold = *otsu;
                break;
            case BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom:
                threshold = lane.roi->get_surrounding_pixels(gray, 3).median_top_bottom();
                break;
        }
        lane.background_threshold = threshold;
        lane.roi->calc_intensity(gray, threshold);
    }
    return true;
}

namespace {

// Where `control` first fails to stand for the lanes of `image`: the lane counts differ, or
// lane `lane` has a ROI in only one of the two.
struct LaneMismatch {
    bool counts_differ = false;
    std::size_t lane = 0;
};

std::optional<LaneMismatch> first_lane_mismatch(const ImageData& image, const ImageData& control) {
    if (control.lanes.size() != image.lanes.size()) return LaneMismatch{.counts_differ = true};
    for (std::size_t i = 0; i < image.lanes.size(); ++i) {
        if (image.lanes[i].roi.has_value() != control.lanes[i].roi.has_value()) {
            return LaneMismatch{.lane = i};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ImageData::loading_control_mismatch(const ImageData& control) const {
    const std::optional<LaneMismatch> mismatch = first_lane_mismatch(*this, control);
    if (!mismatch) return std::nullopt;
    if (mismatch->counts_differ) {
        return fmt::format("{} has {} lane{} and {} has {}", control.name, control.lanes.size(),
                           control.lanes.size() == 1 ? "" : "s", name, lanes.size());
    }
    const bool here = lanes[mismatch->lane].roi.has_value();
    return fmt::format("lane {} has a ROI in {} but not in {}", mismatch->lane + 1,
                       here ? name : control.name, here ? control.name : name);
}

bool ImageData::loading_control_fits(const ImageData& control) const {
    return !first_lane_mismatch(*this, control);
}

bool ImageData::loading_control_applies() const {
    return associated_control_image && loading_control_fits(*associated_control_image);
}

void ImageData::normalize_intensities() {
    auto& log = platform::logging::logger("dnq_common::models::image_data");
    log.debug("Normalizing intensities for {}", name);

    const ImageData* control = associated_control_image.get();
    if (control && loading_control_fits(*control)) {
        // The control copy's stored raw sums, as they were when the copy was made.
        std::vector<std::optional<std::uint32_t>> values(control->lanes.size());
        for (std::size_t i = 0; i < control->lanes.size(); ++i) {
            const auto& roi = control->lanes[i].roi;
            if (roi && roi->intensity) values[i] = roi->intensity->raw_summed;
        }
        const auto factors = Intensity::calc_loading_control_factors(values);
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            if (lanes[i].roi && lanes[i].roi->intensity) {
                lanes[i].roi->intensity->loading_factor = factors[i];
            }
        }
    } else {
        if (control) log.warn("Loading control {} does not match {}", control->name, name);
        for (Lane& lane : lanes) {
            if (lane.roi && lane.roi->intensity) lane.roi->intensity->loading_factor.reset();
        }
    }

    std::vector<double> loading_adjusted;
    std::vector<double> internal;
    for (const Lane& lane : lanes) {
        if (!lane.is_control || !lane.roi || !lane.roi->intensity) continue;
        const Intensity& intensity = *lane.roi->intensity;
        // Division by zero gives inf or NaN, held as they are.
        if (intensity.loading_factor) {
            loading_adjusted.push_back(1.0 / (*intensity.loading_factor * adjusted_sum(intensity)));
        }
        internal.push_back(1.0 / adjusted_sum(intensity));
    }
    for (Lane& lane : lanes) {
        if (!lane.roi || !lane.roi->intensity) continue;
        lane.roi->intensity->loading_adjusted_internal_factors = loading_adjusted;
        lane.roi->intensity->internal_factors = internal;
    }
}

namespace {

// The measurement of `lanes[index]`, or null.
const Intensity* measured_lane(std::span<const Lane> lanes, std::size_t index) {
    if (index >= lanes.size() || !lanes[index].roi || !lanes[index].roi->intensity) return nullptr;
    return &*lanes[index].roi->intensity;
}

// The mean, over the control lanes with a measurement, of quotient(control's measurement);
// nothing when `quotient` gives nothing for every one of them. Summed in lane order from zero,
// then divided by the count.
template <typename Quotient>
std::optional<double> mean_over_control_lanes(std::span<const Lane> lanes, Quotient quotient) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const Lane& lane : lanes) {
        if (!lane.is_control || !lane.roi || !lane.roi->intensity) continue;
        if (const std::optional<double> q = quotient(*lane.roi->intensity)) {
            sum += *q;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

}  // namespace

std::optional<double> loading_normalized_intensity(std::span<const Lane> lanes, std::size_t index) {
    const Intensity* own = measured_lane(lanes, index);
    if (own == nullptr || !own->loading_factor) return std::nullopt;
    const double v = adjusted_sum(*own);
    return mean_over_control_lanes(lanes, [&](const Intensity& control) -> std::optional<double> {
        if (!control.loading_factor) return std::nullopt;
        return (*own->loading_factor * v) / (*control.loading_factor * adjusted_sum(control));
    });
}

std::optional<double> internal_normalized_intensity(std::span<const Lane> lanes,
                                                    std::size_t index) {
    const Intensity* own = measured_lane(lanes, index);
    if (own == nullptr) return std::nullopt;
    const double v = adjusted_sum(*own);
    return mean_over_control_lanes(lanes, [&](const Intensity& control) -> std::optional<double> {
        return v / adjusted_sum(control);
    });
}

std::optional<double> normalized_intensity(std::span<const Lane> lanes, std::size_t index) {
    if (auto value = loading_normalized_intensity(lanes, index)) return value;
    if (auto value = internal_normalized_intensity(lanes, index)) return value;
    const Intensity* own = measured_lane(lanes, index);
    if (own != nullptr && own->loading_factor) return *own->loading_factor * adjusted_sum(*own);
    return std::nullopt;
}

}  // namespace dnq_common::models
