#pragma once
// The images of an experiment.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/utils/error.hpp"

namespace dnq_common::models {

struct Data {
    std::vector<ImageData> images;

    bool operator==(const Data&) const = default;

    /// Pushes the current state of images[index] into every image using it as loading control
    /// and recomputes their factors (no pixels needed), so what they show and export follows
    /// their control at once. Returns the positions of the images whose loading control
    /// stopped applying by this change.
    std::vector<std::size_t> distribute_current_image_state(std::size_t index);
    /// Refreshes the control copy of images[index] from the list.
    void update_current_image_control(std::size_t index);
    /// After images[index] changed: its control copy is taken afresh, it is measured again when
    /// it has pixels and its factors recomputed, and every image that depends on it, however
    /// deep, gets a fresh copy and factors, so nothing is left for a later refresh to change.
    /// Returns the positions of the other images whose loading control stopped applying.
    std::vector<std::size_t> refresh_after_change(std::size_t index);

    /// One table over all images, as CSV text: every image is refreshed as after a change (the
    /// loaded ones measured again), so the table depends only on what is stored, not on which
    /// image is shown; after an edit's refresh this changes nothing.
    std::string export_intensities_to_csv(IntensityCalcMethod method);

    /// Scans the workspace `dir` for images: `get_files_from_dir(dir, dir, 0)`.
    std::expected<void, utils::Error> update_from_dir(const std::filesystem::path& dir);
    /// Appends the new images under `dir` (at `depth` below `base`) and points the known ones at
    /// `base`. Images found stay appended even when it fails.
    std::expected<void, utils::Error> get_files_from_dir(const std::filesystem::path& base,
                                                         const std::filesystem::path& dir,
                                                         unsigned depth);
};

}  // namespace dnq_common::models
