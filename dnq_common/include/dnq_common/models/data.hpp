#pragma once
// The images of an experiment.
#include <vector>

#include "dnq_common/models/image_data.hpp"

namespace dnq_common::models {

struct Data {
    std::vector<ImageData> images;

    bool operator==(const Data&) const = default;
};

}  // namespace dnq_common::models
