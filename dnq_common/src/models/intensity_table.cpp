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

// Appends the cell's text; appends nothing for an empty cell.
void append_cell(std::string& out, const Intensity& intensity, IntensityCalcMethod method) {
    const std::uint32_t adjusted = utils::sat_sub(intensity.raw_summed, intensity.background);
    const double adj = static_cast<double>(adjusted);
    switch (method) {
        case IntensityCalcMethod::AverageWoBackground:
            if (intensity.pixel_count != 0) {
                utils::append_csv_float(out, adj / static_cast<double>(intensity.pixel_count));
            }
            return;
        case IntensityCalcMethod::SumWoBackground:
            utils::append_unsigned(out, adjusted);
            return;
        case IntensityCalcMethod::NormalizedWoBackground:
            if (!intensity.loading_adjusted_internal_factors.empty() && intensity.loading_factor) {
                utils::append_csv_float(
                    out, *intensity.loading_factor *
                             (factor_mean(intensity.loading_adjusted_internal_factors) * adj));
            } else if (!intensity.internal_factors.empty()) {
                utils::append_csv_float(out, factor_mean(intensity.internal_factors) * adj);
            } else if (intensity.loading_factor) {
                utils::append_csv_float(out, *intensity.loading_factor * adj);
            }
            return;
    }
}

}  // namespace

std::string Data::export_intensities_to_csv(IntensityCalcMethod method) {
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
            ImageData& image = images[g];
            // Recomputed for every cell: an unloaded image keeps its stored intensities.
            image.calc_intensities();
            if (const Intensity* intensity = lane_intensity(image, i)) {
                append_cell(out, *intensity, method);
            }
        }
    }
    return out;
}

}  // namespace dnq_common::models
