// The audit table: every intermediate value of one image's quantification, one line per lane
// with a ROI.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnq_common/models/image_data.hpp"
#include "dnq_common/utils/float_text.hpp"
#include "dnq_common/utils/integer_text.hpp"
#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {

namespace {

using utils::append_unsigned;

// One column of the audit table: its header cell on the first line and its description cell on the
// second.
struct AuditColumn {
    std::string_view header;
    // Written between double quotes on the second line; none holds a double quote. Trailing
    // spaces and wording are part of the published table and kept as they are.
    std::string_view description;
};

// Columns 9 and 10 end with the same vendor note on normalisation for relative quantitation.
constexpr std::array<AuditColumn, 18> kColumns{{
    {"Lane ID", "Lane identifier"},
    {"Background Threshold",
     "Threshold intensity value used to separate foreground from background."},
    {"Total Background Subtracted",
     "Total background subtracted from the ROI. The threshold is subtracted from each pixel "
     "intensity and if the background is larger than the pixel intensity, only the difference is "
     "subtracted. This means ROIs of the same size can have different values. formula: "
     "value=SUM(MAX(pixel_intensity - background_threshold, 0)"},
    {"Pixel Count", "Total number of pixels contained in the ROI. "},
    {"Raw Sum Intensity",
     "Sum of pixel intensity values in the ROI without subtracting background. formula: "
     "value=Sum(pixel_intensity)"},
    {"Adjusted Sum Intensity",
     "Sum of pixel intensity values after the total background has been subtracted formula: "
     "value=Sum(pixel_intensity)-total_background"},
    {"Raw Mean Intensity",
     "Raw mean intensity value calculated by taking the raw summed intensity and dividing by pixel "
     "count. formula: value=raw_sum_intensity / pixel_count"},
    {"Adjusted Mean Intensity",
     "Adjusted mean intensity value calculated by taking the adjusted summed intensity and "
     "dividing by pixel count. formula: value=sum_intensity / pixel_count"},
    {"Loading Control Factor",
     "The loading control factor calculated as the INVERSE of what is documented here from the "
     "adjusted summed intensity: "
     "https://www.licor.com/bio/applications/quantitative_western_blots/normalization "},
    {"Loading Control Normalized Intensity",
     "The adjusted summed intensity MULTIPLIED (since we use the INVERSE previously) by the "
     "loading control factor as documented here: "
     "https://www.licor.com/bio/applications/quantitative_western_blots/normalization "},
    {"Internal Control Factors",
     "Internal control factors used to normalize the intensity values. This is a vector of factors "
     "for each internal control. formula: value=1/adjusted_summed_intensity "},
    {"Internal Control Combined Factor",
     "The combined internal control factors found by averaging the vector of factors provided in "
     "the previous column. formula: "
     "value=sum(internal_control_factors)/internal_control_factor_count "},
    {"Internal Control Normalized Intensity",
     "The adjusted summed intensity relative to the internal control lanes (lanes in same image) "
     "average summed intensity. This does NOT account for loading control. formula: "
     "value=adjusted_sum_intensity*combined_internal_control_factor "},
    {"Loading Control Adjusted Internal Control Factors",
     "The loading control adjusted internal control factors. formula: "
     "value=1/(internal_control_intensity*associated_loading_control_factor) "},
    {"Loading Control Adjusted Internal Control Combined Factor",
     "The combined loading control adjusted factors. formula: "
     "value=sum(adjusted_internal_control_factors)/internal_control_factor_count "},
    {"Normalized Intensity",
     "The final normalized intensity accounting for loading and internal controls found by "
     "dividing the loading_control_normalized value by the average internal control lane "
     "intensities after they are normalized to their loading control. formula: "
     "value=loading_control_normalized/sum(internal_control_loading_normalized)/"
     "internal_control_count"},
    {"ROI (x y width height)",
     "Region of interest on the image expressed as a rectangle with starting x,y position and the "
     "width and height."},
    {"Background Detection Method",
     "An identifier for the background detection method used to detect the background threshold "
     "for the lane."},
}};

// The values separated by one space; nothing for an empty list.
void append_list(std::string& out, const std::vector<double>& values) {
    // The whole list shares one CSV cell, which is why spaces rather than commas separate its
    // values.
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k > 0) out.push_back(' ');
        utils::append_csv_float(out, values[k]);
    }
}

// The cell text for each detection method, as written in the last column.
std::string_view method_cell(BackgroundDetectionMethod method) {
    switch (method) {
        case BackgroundDetectionMethod::None:
            return "none";
        case BackgroundDetectionMethod::AutoOtsuImage:
            return "auto_otsu";
        case BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom:
            return "median_ROI_top_bottom";
    }
    // A value outside the three named enumerators leaves the cell empty.
    return "";
}

// Builds the two leading lines: the 18 headers joined by commas, then the 18 descriptions, each
// wrapped in double quotes so commas inside a description stay in one cell. Both lines end with a
// newline.
std::string fixed_lines() {
    std::string out;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
        if (c > 0) out.push_back(',');
        out.append(kColumns[c].header);
    }
    out.push_back('\n');
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
        if (c > 0) out.push_back(',');
        out.push_back('"');
        out.append(kColumns[c].description);
        out.push_back('"');
    }
    out.push_back('\n');
    return out;
}

// Columns 3 to 16 of lane `index`, which has a ROI, each preceded by its comma. Columns 13
// and 16 are empty where their factor lists are (and 16 without a loading factor); where they
// have a value it is the intensity table's own mean of quotients, so the two never differ in
// the last digit and a lone control lane reads exactly 1.
void append_measurement_cells(std::string& out, std::span<const Lane> lanes, std::size_t index) {
    // The lane must have a ROI; to_audit_csv calls this only for such lanes.
    const std::optional<Intensity>& measured = lanes[index].roi->intensity;
    if (!measured) {
        // Never quantified: the two counts read 0, everything derived from them is empty.
        out.append(",0,0");
        // Two filled cells plus twelve empty ones make up the fourteen cells of columns 3 to 16.
        out.append(12, ',');
        return;
    }
    const Intensity& intensity = *measured;
    // Saturating subtraction: raw 100 with background 150 gives 0 instead of wrapping around, and
    // columns 6, 8 and 10 all use this clamped value.
    const std::uint32_t adjusted = utils::sat_sub(intensity.raw_summed, intensity.background);
    const double adj = static_cast<double>(adjusted);
    const double pixel_count = static_cast<double>(intensity.pixel_count);

    out.push_back(',');
    // Column 3 is the intensity record's own background total, not the lane threshold written in
    // column 2.
    append_unsigned(out, intensity.background);
    out.push_back(',');
    append_unsigned(out, intensity.pixel_count);
    out.push_back(',');
    append_unsigned(out, intensity.raw_summed);
    out.push_back(',');
    append_unsigned(out, adjusted);
    out.push_back(',');
    // A zero pixel count leaves both mean cells empty instead of dividing by zero; raw 300 over 4
    // pixels gives 75.
    if (intensity.pixel_count != 0) {
        utils::append_csv_float(out, static_cast<double>(intensity.raw_summed) / pixel_count);
    }
    out.push_back(',');
    if (intensity.pixel_count != 0) utils::append_csv_float(out, adj / pixel_count);
    out.push_back(',');
    // Columns 9 and 10 both need the loading factor; with factor 0.5 and adjusted sum 200, column
    // 10 reads 100.
    if (intensity.loading_factor) utils::append_csv_float(out, *intensity.loading_factor);
    out.push_back(',');
    if (intensity.loading_factor) utils::append_csv_float(out, *intensity.loading_factor * adj);

    const auto& internal = intensity.internal_factors;
    out.push_back(',');
    append_list(out, internal);
    out.push_back(',');
    // Column 12 is written whatever the list holds; for an empty list its text is whatever
    // factor_mean and append_csv_float give for it.
    utils::append_csv_float(out, factor_mean(internal));
    out.push_back(',');
    // Column 13 is filled only when the lane has internal factors and
    // internal_normalized_intensity yields a value.
    if (!internal.empty()) {
        if (const auto value = internal_normalized_intensity(lanes, index)) {
            utils::append_csv_float(out, *value);
        }
    }

    // Columns 14 to 16 follow the same pattern as 11 to 13, using the loading-adjusted factor
    // list.
    const auto& loading_adjusted = intensity.loading_adjusted_internal_factors;
    out.push_back(',');
    append_list(out, loading_adjusted);
    out.push_back(',');
    utils::append_csv_float(out, factor_mean(loading_adjusted));
    out.push_back(',');
    // Column 16 likewise needs both a loading factor and a non-empty loading-adjusted list before
    // it is computed.
    if (intensity.loading_factor && !loading_adjusted.empty()) {
        if (const auto value = loading_normalized_intensity(lanes, index)) {
            utils::append_csv_float(out, *value);
        }
    }
}

}  // namespace

// Builds the whole audit CSV for this image: the fixed header and description lines, then one row
// per lane with a ROI, in lane order. Lanes without a ROI produce no row.
std::string ImageData::to_audit_csv() const {
    std::string out = fixed_lines();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const Lane& lane = lanes[i];
        if (!lane.roi) continue;
        const Region& roi = *lane.roi;
        // The Lane ID is the lane's 1-based position among all lanes, skipped ones included, so
        // lanes 0 and 2 with ROIs give IDs 1 and 3.
        append_unsigned(out, i + 1);
        out.push_back(',');
        append_unsigned(out, lane.background_threshold);
        // append_measurement_cells starts each of its cells with its own comma, so no comma is
        // written between column 2 and its output.
        append_measurement_cells(out, lanes, i);
        out.push_back(',');
        // The ROI's four numbers share column 17, separated by spaces so the cell holds no comma.
        append_unsigned(out, roi.x);
        out.push_back(' ');
        append_unsigned(out, roi.y);
        out.push_back(' ');
        append_unsigned(out, roi.width);
        out.push_back(' ');
        append_unsigned(out, roi.height);
        out.push_back(',');
        out.append(method_cell(lane.settings.background_detection_method));
        // Every row, the last included, ends with a newline.
        out.push_back('\n');
    }
    return out;
}

}  // namespace dnq_common::models
