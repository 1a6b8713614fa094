#pragma once
// The experiment's identity, name and workspace folder.
#include <filesystem>
#include <optional>
#include <string>

#include "dnq_common/models/uuid.hpp"
#include "dnq_common/utils/hasher.hpp"

namespace dnq_common::models {

struct ExperimentMetadata {
    Uuid uuid = Uuid::new_v4();
    std::string name = "New Experiment";
    std::string description;
    std::optional<std::filesystem::path> workspace;

    /// Equality with the workspace compared by path components.
    bool operator==(const ExperimentMetadata& other) const;

    void hash(utils::HashSink& hasher) const;
};

}  // namespace dnq_common::models
