#pragma once
// Equality as the undo history sees the experiment: its data, compared as the records' own
// equality does, except that a not-a-number compares equal to itself and that what only shows
// or caches (the tab shown, decoded pixels, load state) is not compared.
#include <filesystem>
#include <optional>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/image_data.hpp"

namespace dnq_common::models {

/// Equality of optional experiments for the undo history: the experiment's data as
/// `Experiment::eq` compares it, except that a not-a-number compares equal to itself (else an
/// experiment holding a NaN factor never equals its own copy), and that the tab shown and which
/// images hold decoded pixels are not compared: browsing is no change.
bool same_experiment_state(const std::optional<Experiment>& a, const std::optional<Experiment>& b);

/// One image with its control copies, as the undo history compares it.
bool same_image(const ImageData& a, const ImageData& b);

/// The experiment's fields outside the images, as the undo history compares them.
bool same_top(const Experiment& a, const Experiment& b);

/// Paths by components, so that one spelt otherwise is the same path.
bool same_optional_path(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b);

}  // namespace dnq_common::models
