#pragma once
// The root of the experiment file.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dnq_common/models/analysis.hpp"
#include "dnq_common/models/app_stats.hpp"
#include "dnq_common/models/data.hpp"
#include "dnq_common/models/design.hpp"
#include "dnq_common/models/experiment_metadata.hpp"
#include "dnq_common/models/tab.hpp"
#include "dnq_common/platform/workspace_lock.hpp"
#include "dnq_common/utils/error.hpp"
#include "dnq_common/utils/hasher.hpp"

namespace dnq_common::models {

/// Why an experiment document did not read: the reader's message and where it stopped
/// (line from 1, column as a byte count within the line).
struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    /// True when the text ended before the document did.
    bool unexpected_eof = false;

    bool operator==(const ReadError&) const = default;
};

/// Debug form of a read error: message, line and column.
std::string debug(const ReadError& error);

struct Experiment {
    TabState current_tab;
    ExperimentMetadata metadata;
    Design design;
    Data data;
    Analysis analysis;
    std::optional<std::filesystem::path> state_file;
    /// Run-time: the workspace folder, held open while the experiment is open; saves write the
    /// file through it. Not stored, compared or hashed.
    std::shared_ptr<const platform::OpenFolder> workspace_folder;

    Experiment clone() const { return *this; }

    /// Field-by-field equality; `state_file` by path components.
    bool operator==(const Experiment& other) const;
    /// Two absent experiments are equal; an absent one differs from a present one.
    static bool eq(const std::optional<Experiment>& a, const std::optional<Experiment>& b);

    /// Feeds metadata, tab, image count and images (not design, analysis, state_file).
    void hash(utils::HashSink& hasher) const;

    /// The compact JSON document; fails when a path is not valid UTF-8.
    std::expected<std::string, utils::Error> serialize() const;
    /// Reads a whole document strictly; run-time fields get their defaults.
    static std::expected<Experiment, ReadError> deserialize(std::string_view text);

    /// Opens the experiment file of `workspace` and rescans the images, or creates a new
    /// experiment and scans; counts it in `stats`. Of several experiment files the one chosen
    /// is that of the experiment `last_open` (the one this program last had open there), else
    /// the most recently saved; the user is told there are several.
    static std::expected<Experiment, utils::Error> load_or_create(
        const std::filesystem::path& workspace, AppStats& stats,
        const std::optional<Uuid>& last_open = std::nullopt);
};

}  // namespace dnq_common::models
