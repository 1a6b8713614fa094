#pragma once
// The steps of ROI detection (ImageData::roi_detection) that the evaluation of band detection
// also runs on their own.
#include <cstdint>
#include <optional>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/lane_split.hpp"
#include "dnq_common/models/lane_rules.hpp"
#include "dnq_common/models/region.hpp"

namespace dnq_common::models {

/// Where lane proposals may lie for a reference ROI: right of the reference (a ROI of the
/// reference's size fits on each, moved left to end on the image's edge where centring would
/// cross it), and near enough to the reference's row, however it tilts or smiles, for the
/// selection to follow the row to them.
class SearchWindow {
  public:
    SearchWindow(const Region& reference, std::uint32_t image_width);

    /// Whether a box starting at (x, y), `width` pixels beyond that (greatest minus least x, as
    /// a contour is measured), lies in the window.
    bool holds(std::uint32_t x, std::uint32_t y, std::uint32_t width) const;
    /// The same for a contour's extents; a contour without points never does.
    bool holds(const image_processing::Contour& contour) const;

  private:
    Region reference_;
    std::uint32_t image_width_;
    std::uint32_t x_low_;
    WindowRows rows_;
};

/// What one detection found: the band outlines, and which pixels it counted as band (the
/// model's mask, or the grey copy above `level`).
struct DetectedBands {
    std::vector<image_processing::Contour> contours;
    std::optional<image_processing::BandMask> mask;
    std::uint8_t level = 0;

    image_processing::BandPixels pixels(image_processing::GrayView gray) const;
};

/// The band outlines of the processor's grey copy and the pixels behind them: through the
/// model when it is switched on, loaded and free, otherwise through the Otsu threshold. A
/// model run that finds nothing (or fails) is final.
DetectedBands detect_bands(const image_processing::ImageProcessor& processor);

/// The band outlines of the processor's grey copy: through the model when it is switched on,
/// loaded and free, otherwise through the Otsu threshold. A model run that finds nothing (or
/// fails) is final.
std::vector<image_processing::Contour> detect_band_contours(
    const image_processing::ImageProcessor& processor);

}  // namespace dnq_common::models
