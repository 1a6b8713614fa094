#include "dnq_common/models/experiment.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/regular_file.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "dnq_common::models::experiment";

/// True when the entry's extension is "dnq", compared exactly: the name ends in ".dnq" after
/// something (".dnq" alone is a hidden name without extension).
bool has_experiment_extension(const fs::path& path) {
    const fs::path file_name = path.filename();
    const std::string& name = file_name.native();
    constexpr std::string_view kSuffix = ".dnq";
    return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

/// Reads the whole file; fails on I/O errors, on anything but a regular file (a named pipe or a
/// link to a device must neither hang nor fill memory), on a file too large to be an experiment,
/// and on content that is not UTF-8 text.
std::expected<std::string, utils::Error> read_text_file(const fs::path& path) {
    auto text = platform::read_regular_file(path, platform::kMaxReadFileBytes);
    if (!text) return text;
    if (!utils::is_valid_utf8(*text)) {
        return std::unexpected(
            utils::Error{utils::ErrorKind::InvalidData, "stream did not contain valid UTF-8"});
    }
    return text;
}

/// An entry of the workspace named as an experiment file.
struct ExperimentFileEntry {
    fs::path path;
    /// A regular file (through links); a folder, pipe, device or dangling link is not.
    bool is_file = false;
    /// When it was last written, in nanoseconds.
    std::int64_t written = 0;
};

ExperimentFileEntry examine(fs::path path) {
    ExperimentFileEntry entry{std::move(path)};
    struct stat info {};
    if (::stat(entry.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        entry.is_file = true;
        entry.written =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    return entry;
}

bool holds_experiment(const fs::path& path, const Uuid& uuid) {
    auto text = read_text_file(path);
    if (!text) return false;
    auto experiment = Experiment::deserialize(*text);
    return experiment && experiment->metadata.uuid == uuid;
}

/// Which of the workspace's experiment files is opened, whatever order the listing gives: a
/// file before anything else so named; of several files that of the experiment `last_open`,
/// then the most recently written, then the first by name. A backup copy beside the real file
/// must not be opened and saved into by the accident of the listing's order.
std::size_t choose_experiment_file(std::span<const ExperimentFileEntry> entries,
                                   const std::optional<Uuid>& last_open) {
    std::vector<bool> was_open(entries.size(), false);
    if (last_open && entries.size() > 1) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            was_open[i] = entries[i].is_file && holds_experiment(entries[i].path, *last_open);
        }
    }
    const auto rank = [&](std::size_t i) {
        return std::tuple(entries[i].is_file, was_open[i], entries[i].written);
    };
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (rank(i) > rank(chosen) ||
            (rank(i) == rank(chosen) &&
             entries[i].path.filename() < entries[chosen].path.filename())) {
            chosen = i;
        }
    }
    return chosen;
}

}  // namespace

bool Experiment::operator==(const Experiment& other) const {
    if (!(current_tab == other.current_tab)) return false;
    if (!(metadata == other.metadata)) return false;
    if (!(design == other.design) || !(data == other.data) || !(analysis == other.analysis))
        return false;
    if (state_file.has_value() != other.state_file.has_value()) return false;
    return !state_file || utils::path_components_equal(*state_file, *other.state_file);
}

bool Experiment::eq(const std::optional<Experiment>& a, const std::optional<Experiment>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

void Experiment::hash(utils::HashSink& hasher) const {
    metadata.hash(hasher);
    hasher.write_u64(current_tab.ind);
    hasher.write_u64(static_cast<std::uint64_t>(current_tab.category));
    hasher.write_u64(current_tab.last_ind);
    hasher.write_u64(static_cast<std::uint64_t>(current_tab.last_category));
    hasher.write_u64(data.images.size());
    for (const ImageData& image : data.images) image.hash(hasher);
}

std::string debug(const ReadError& error) {
    return fmt::format("Error({}, line: {}, column: {})", utils::debug_text(error.message),
                       error.line, error.column);
}

std::expected<Experiment, utils::Error> Experiment::load_or_create(
    const fs::path& workspace, AppStats& stats, const std::optional<Uuid>& last_open) {
    auto& log = platform::logging::logger(kTarget);

    struct stat info {};
    if (::stat(workspace.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
        add_alert_from_code(AlertCode::WorkspaceDoesNotExist);
        return std::unexpected(utils::Error{utils::ErrorKind::NotFound,
                                            "Workspace directory does not exist or is a file."});
    }
    // The experiment file names its workspace and its own path as UTF-8 text: an experiment
    // opened here could never be saved.
    if (!utils::is_valid_utf8(workspace.native())) {
        log.error("Workspace path is not valid UTF-8: {}", utils::debug_text(workspace.native()));
        add_alert_from_code(AlertCode::InvalidImagePath);
        return std::unexpected(
            utils::Error{utils::ErrorKind::InvalidInput, "Workspace path is not valid UTF-8."});
    }

    std::error_code error;
    fs::directory_iterator entries(workspace, error);
    if (error) return std::unexpected(utils::os_error(error));
    std::vector<ExperimentFileEntry> found;
    // An entry that fails to read ends the listing (the iterator cannot go on past it).
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (has_experiment_extension(entries->path())) found.push_back(examine(entries->path()));
    }
    std::optional<fs::path> experiment_file;
    // A folder, pipe or device at the name: its read fails, and the alert says why.
    bool not_a_file = false;
    if (!found.empty()) {
        const std::size_t chosen = choose_experiment_file(found, last_open);
        experiment_file = found[chosen].path;
        if (std::ranges::count_if(found, &ExperimentFileEntry::is_file) > 1) {
            const std::string name = utils::debug_text(experiment_file->filename().native());
            log.warn("Workspace {} holds several experiment files; opened {}", workspace.string(),
                     name);
            Alert alert = alert_from_code(AlertCode::SeveralExperimentFiles);
            alert.text += fmt::format("\nOpened: {}.", name);
            add_alert(std::move(alert));
        }
        struct stat info {};
        not_a_file = !found[chosen].is_file && ::stat(experiment_file->c_str(), &info) == 0;
    }

    if (!experiment_file) {
        Experiment experiment;
        experiment.metadata = ExperimentMetadata{};
        experiment.metadata.workspace = workspace;
        experiment.current_tab = TabState{};
        experiment.state_file = workspace / (experiment.metadata.uuid.to_string() + ".dnq");
        if (auto scanned = experiment.data.get_files_from_dir(workspace, workspace, 0); !scanned) {
            add_alert_from_code(AlertCode::WorkspaceFilesIncomplete);
            return std::unexpected(std::move(scanned.error()));
        }
        stats.count_new_experiment(experiment.data.images.size());
        return experiment;
    }

    auto text = read_text_file(*experiment_file);
    if (!text) {
        log.error("Failed to read experiment file {}: {}", experiment_file->string(),
                  utils::debug(text.error()));
        add_alert_from_code(not_a_file ? AlertCode::ExperimentFileNotAFile
                                       : AlertCode::AppStateFileReadError);
        return std::unexpected(std::move(text.error()));
    }
    auto parsed = Experiment::deserialize(*text);
    if (!parsed) {
        const ReadError& read_error = parsed.error();
        log.error("Failed to parse experiment JSON from {}: {}", experiment_file->string(),
                  debug(read_error));
        add_alert_from_code(AlertCode::AppStateFileReadError);
        return std::unexpected(
            utils::Error{read_error.unexpected_eof ? utils::ErrorKind::UnexpectedEof
                                                   : utils::ErrorKind::InvalidData,
                         fmt::format("{} at line {} column {}", read_error.message, read_error.line,
                                     read_error.column)});
    }

    Experiment experiment = std::move(*parsed);
    experiment.metadata.workspace = workspace;
    experiment.state_file = *experiment_file;
    if (auto scanned = experiment.data.update_from_dir(workspace); !scanned) {
        add_alert_from_code(AlertCode::WorkspaceFilesIncomplete);
        log.warn("Some data files referenced in experiment couldn't be loaded: {}",
                 utils::debug(scanned.error()));
    }
    stats.count_opened_experiment(experiment.data.images.size());
    return experiment;
}

}  // namespace dnq_common::models
