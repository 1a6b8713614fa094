// The model path of band detection on the image processor's grey copy.
#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/image_processor.hpp"

namespace dnq_common::image_processing {

std::vector<Contour> ImageProcessor::find_bands_ai(BandDetectionSession& session) const {
    const auto mask = find_band_mask_ai(gray_view(), session);
    if (!mask) return {};
    return extract_bands_from_binary(mask->view());
}

}  // namespace dnq_common::image_processing
