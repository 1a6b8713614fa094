/*
 * Renders a Region as one line of debug text: its id, position, size and, when measured, its
 * intensity.
 */
#include "dnq_common/models/region.hpp"

namespace dnq_common::models {

std::string debug_text(const Region& region) {
    std::string text = "Region { id: " + region.id.to_string();
    text += ", x: " + std::to_string(region.x);
    text += ", y: " + std::to_string(region.y);
    text += ", width: " + std::to_string(region.width);
    text += ", height: " + std::to_string(region.height);
    text += ", intensity: ";
    // An unmeasured region shows None; a measured one nests the intensity's debug text in
    // Some(...).
    text += region.intensity ? "Some(" + debug_text(*region.intensity) + ")" : "None";
    text += " }";
    return text;
}

}  // namespace dnq_common::models
