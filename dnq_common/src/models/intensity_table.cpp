// The intensity tables: one column per image, one row per lane index.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dnq_common/models/data.hpp"
#include "dnq_common/utils/csv.hpp"
#include "dnq_common/utils/float_text.hpp"
#include "dnq_common/utils/integer_text.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {

namespace {

// The intensity behind a cell, or null when the image has no such lane, the lane no ROI or the
// ROI no measurement.
const Intensity* lane_intensity(const ImageData& image, std::size_t lane_index) {
    if (lane_index >= image.lanes.size()) return nullptr;
    const auto& roi = image.lanes[lane_index].roi;
    if (!roi || !roi->intensity) return nullptr;
    return &*roi->intensity;
}

// Appends the text of the cell of lane `lane_index` of `image`; nothing for an empty cell.
void append_cell(std::string& out, const ImageData& image, std::size_t lane_index,
                 IntensityCalcMethod method) {
    const Intensity* intensity = lane_intensity(image, lane_index);
    if (intensity == nullptr) return;
    const std::uint32_t adjusted = utils::sat_sub(intensity->raw_summed, intensity->background);
    switch (method) {
        case IntensityCalcMethod::AverageWoBackground:
            if (intensity->pixel_count != 0) {
                utils::append_csv_float(out, static_cast<double>(adjusted) /
                                                 static_cast<double>(intensity->pixel_count));
            }
            return;
        case IntensityCalcMethod::SumWoBackground:
            utils::append_unsigned(out, adjusted);
            return;
        case IntensityCalcMethod::NormalizedWoBackground:
            if (const auto value = normalized_intensity(image.lanes, lane_index)) {
                utils::append_csv_float(out, *value);
            }
            return;
    }
}

}  // namespace

std::string Data::export_intensities_to_csv(IntensityCalcMethod method) {
    for (std::size_t g = 0; g < images.size(); ++g) (void)refresh_after_change(g);

    std::size_t rows = 0;
    for (const auto& image : images) rows = std::max(rows, image.lanes.size());

    std::string out;
    for (std::size_t g = 0; g < images.size(); ++g) {
        if (g > 0) out.push_back(',');
        utils::append_csv_cell(out, images[g].name);
    }
    for (std::size_t i = 0; i < rows; ++i) {
        out.push_back('\n');
        for (std::size_t g = 0; g < images.size(); ++g) {
            if (g > 0) out.push_back(',');
            append_cell(out, images[g], i, method);
        }
    }
    return out;
}

}  // namespace dnq_common::models
