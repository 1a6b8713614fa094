#pragma once
// The images of an experiment.
#include <cstddef>
#include <string>
#include <vector>

#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/settings.hpp"

namespace dnq_common::models {

struct Data {
    std::vector<ImageData> images;

    bool operator==(const Data&) const = default;

    /// Pushes the current state of images[index] into every image using it as loading control.
    void distribute_current_image_state(std::size_t index);
    /// Refreshes the control copy of images[index] from the list.
    void update_current_image_control(std::size_t index);

    /// One table over all images (recomputing the loaded ones first), as CSV text.
    std::string export_intensities_to_csv(IntensityCalcMethod method);
};

}  // namespace dnq_common::models
