#include "dnq_common/models/experiment.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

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
    return fmt::format("Error({:?}, line: {}, column: {})", error.message, error.line, error.column);
}

std::expected<Experiment, utils::Error> Experiment::load_or_create(const fs::path& workspace,
                                                                   AppStats& stats) {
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
        log.error("Workspace path is not valid UTF-8: {}", fmt::format("{:?}", workspace.native()));
        add_alert_from_code(AlertCode::InvalidImagePath);
        return std::unexpected(
            utils::Error{utils::ErrorKind::InvalidInput, "Workspace path is not valid UTF-8."});
    }

    std::error_code error;
    fs::directory_iterator entries(workspace, error);
    if (error) return std::unexpected(utils::os_error(error));
    std::optional<fs::path> experiment_file;
    // An entry that fails to read ends the listing (the iterator cannot go on past it).
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (has_experiment_extension(entries->path())) {
            experiment_file = entries->path();
            break;
        }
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
        add_alert_from_code(AlertCode::AppStateFileReadError);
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
