#pragma once
// Fingerprints of the experiment, cheap enough to take every frame: the frame hooks compare them
// to see whether anything changed, for the undo history and for saving.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/experiment_metadata.hpp"

namespace dnq_common::models {

/// A fingerprint of one image, its control copies included, over every field but the decoded
/// pixels and the load state. A change of any one field (of up to 8 bytes) always changes it;
/// wider changes collide with a chance of 2^-64. Cheap enough to take of every image every frame.
std::uint64_t image_print(const ImageData& image);

/// What the frame hooks see of an experiment from one frame to the next: its fields outside the
/// images as they are, and the images by fingerprint. Equal prints are the same state.
struct ExperimentPrint {
    bool present = false;
    TabState current_tab;
    ExperimentMetadata metadata;
    Design design;
    Analysis analysis;
    std::optional<std::filesystem::path> state_file;
    std::vector<std::uint64_t> images;

    static ExperimentPrint of(const std::optional<Experiment>& experiment);
    /// `state_file` by path components.
    bool operator==(const ExperimentPrint& other) const;
    /// One number for the whole print (never 0, the value of "nothing sent yet").
    std::uint64_t combined() const;
};

/// The 64-bit SipHash-1-3 (keys 0) of the experiment's hash feed.
std::uint64_t experiment_hash(const Experiment& experiment);

}  // namespace dnq_common::models
