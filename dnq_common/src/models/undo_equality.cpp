#include "dnq_common/models/undo_equality.hpp"

#include <cmath>
#include <vector>

#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

namespace {

// Floats for the undo history: a NaN equals a NaN; otherwise numeric equality (0.0 == -0.0),
// as the records' own equality has it.
bool same_f64(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same_f64_list(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_f64(a[i], b[i])) return false;
    }
    return true;
}

bool same_intensity(const Intensity& a, const Intensity& b) {
    if (a.loading_factor.has_value() != b.loading_factor.has_value()) return false;
    if (a.loading_factor && !same_f64(*a.loading_factor, *b.loading_factor)) return false;
    return a.raw_summed == b.raw_summed && a.background == b.background &&
           a.pixel_count == b.pixel_count &&
           same_f64_list(a.internal_factors, b.internal_factors) &&
           same_f64_list(a.loading_adjusted_internal_factors, b.loading_adjusted_internal_factors);
}

bool same_region(const Region& a, const Region& b) {
    if (!(a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height))
        return false;
    if (a.intensity.has_value() != b.intensity.has_value()) return false;
    return !a.intensity || same_intensity(*a.intensity, *b.intensity);
}

bool same_lane(const Lane& a, const Lane& b) {
    if (!(a.is_control == b.is_control && a.settings == b.settings &&
          a.background_threshold == b.background_threshold))
        return false;
    if (a.roi.has_value() != b.roi.has_value()) return false;
    return !a.roi || same_region(*a.roi, *b.roi);
}

// The experiment's data as the undo history sees it: which images hold decoded pixels (or
// failed to load) is not data, so loading, unloading and moving between images are no changes.
bool same_own_fields(const ImageData& a, const ImageData& b) {
    if (!(a.name == b.name && utils::path_components_equal(a.rel_path, b.rel_path) &&
          a.settings == b.settings && same_optional_path(a.base_path, b.base_path) &&
          a.roi_width_parity == b.roi_width_parity && a.roi_height_parity == b.roi_height_parity))
        return false;
    if (a.lanes.size() != b.lanes.size()) return false;
    for (std::size_t i = 0; i < a.lanes.size(); ++i) {
        if (!same_lane(a.lanes[i], b.lanes[i])) return false;
    }
    return true;
}

// The tab shown is navigation, not data.
bool same_experiment(const Experiment& a, const Experiment& b) {
    if (!(a.metadata == b.metadata && a.design == b.design && a.analysis == b.analysis &&
          same_optional_path(a.state_file, b.state_file)))
        return false;
    if (a.data.images.size() != b.data.images.size()) return false;
    for (std::size_t i = 0; i < a.data.images.size(); ++i) {
        if (!same_image(a.data.images[i], b.data.images[i])) return false;
    }
    return true;
}

}  // namespace

bool same_optional_path(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || utils::path_components_equal(*a, *b);
}

// Walks the control-copy chain in a loop, as the record's own equality does.
bool same_image(const ImageData& a, const ImageData& b) {
    return control_chains_equal(a, b, same_own_fields);
}

// The fields outside the images as the history compares them (the tab shown is navigation).
bool same_top(const Experiment& a, const Experiment& b) {
    return a.metadata == b.metadata && a.design == b.design && a.analysis == b.analysis &&
           same_optional_path(a.state_file, b.state_file);
}

bool same_experiment_state(const std::optional<Experiment>& a, const std::optional<Experiment>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_experiment(*a, *b);
}

}  // namespace dnq_common::models
