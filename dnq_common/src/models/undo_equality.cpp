#include "dnq_common/models/undo_equality.hpp"

#include <cmath>
#include <type_traits>
#include <vector>

#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

namespace {

// Floats for the undo history: a NaN equals a NaN; otherwise numeric equality (0.0 == -0.0),
// as the records' own equality has it.
bool same_f64(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b);
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b);

// One field's values as the history compares them: floats by `same_f64`, paths by components,
// records field by field (what the decoder made left out), the rest by their own equality.
template <typename T>
bool same(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) {
        return same_f64(a, b);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return utils::path_components_equal(a, b);
    } else if constexpr (FieldRecord<T>) {
        return every_field<T>([&](auto f) {
            if constexpr (f.use == FieldUse::Decoded || is_chain_field<T, decltype(f)>) {
                return true;
            } else {
                return same(a.*f.member, b.*f.member);
            }
        });
    } else {
        return a == b;
    }
}

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
}

// The experiment's data as the undo history sees it: which images hold decoded pixels (or
// failed to load) is not data, so loading, unloading and moving between images are no changes.
bool same_own_fields(const ImageData& a, const ImageData& b) {
    return same(a, b);
}

bool same_experiment(const Experiment& a, const Experiment& b) {
    if (!same_top(a, b)) return false;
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
