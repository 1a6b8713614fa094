// Opening a workspace: finding or creating its experiment, scanning the folder tree for image
// files, and decoding one image on demand.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/data.hpp"
#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/regular_file.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {
namespace {

namespace fs = std::filesystem;
using platform::logging::logger;

constexpr std::string_view kExperimentTarget = "dnq_common::models::experiment";
constexpr std::string_view kDataTarget = "dnq_common::models::data";
constexpr std::string_view kImageDataTarget = "dnq_common::models::image_data";

// The workspace itself is depth 0, so folders down to depth 19 are scanned.
constexpr unsigned kMaxFolderDepth = 20;

utils::Error os_error(int code) {
    utils::ErrorKind kind = utils::ErrorKind::Other;
    if (code == ENOENT) kind = utils::ErrorKind::NotFound;
    if (code == EACCES || code == EPERM) kind = utils::ErrorKind::PermissionDenied;
    if (code == EINVAL) kind = utils::ErrorKind::InvalidInput;
    return {kind, fmt::format("{} (os error {})", std::system_category().message(code), code)};
}

utils::Error os_error(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return os_error(code.value());
    }
    return {utils::ErrorKind::Other, code.message()};
}

std::string debug_path(const fs::path& path) {
    return fmt::format("{:?}", path.native());
}

/// The file name's extension without its dot; empty when it has none (no dot, only a leading
/// dot as in ".hidden", or the name "..").
std::string_view extension_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool is_image_extension(std::string_view extension) {
    if (extension.size() > 4) return false;
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "tif" || lower == "tiff";
}

/// The path's components as the records compare them: a leading "/" as a root piece, no empty
/// pieces, and no "." except a leading one.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> pieces;
    if (!path.empty() && path.front() == '/') pieces.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && !(piece == "." && start != 0)) pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

/// The index key of a relative path: its components joined by "/", so that paths the records
/// hold as equal find the same image.
std::string index_key(const fs::path& path) {
    std::string key;
    for (std::string_view piece : components(path.native())) {
        if (!key.empty() && key != "/") key += '/';
        key += piece;
    }
    return key;
}

/// `path` without the leading components of `base`; none when `base` is not a prefix of it.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& base) {
    const std::vector<std::string_view> full = components(path.native());
    const std::vector<std::string_view> prefix = components(base.native());
    if (prefix.size() > full.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (full[i] != prefix[i]) return std::nullopt;
    }
    std::string rest;
    for (std::size_t i = prefix.size(); i < full.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += full[i];
    }
    return fs::path(std::move(rest));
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

/// The scan behind `Data::get_files_from_dir`. One index serves the whole tree: the relative
/// paths a sub-scan appends all lie below its own folder, so no later entry of a parent can
/// equal one of them, and a shared index finds exactly what a fresh one per folder would.
class FolderScan {
  public:
    FolderScan(Data& data, const fs::path& base) : data_(data), base_(base) {
        index_.reserve(data.images.size());
        for (std::size_t i = 0; i < data.images.size(); ++i) {
            index_[index_key(data.images[i].rel_path)] = i;
        }
    }

    std::expected<void, utils::Error> scan(const fs::path& dir, unsigned depth) {
        auto& log = logger(kDataTarget);
        if (depth >= kMaxFolderDepth) {
            log.warn("Maximum folder depth of {} exceeded while scanning directory: {}",
                     kMaxFolderDepth, dir.string());
            return std::unexpected(
                utils::Error{utils::ErrorKind::InvalidInput, "Maximum folder depth exceeded"});
        }

        std::error_code error;
        fs::directory_iterator entries(dir, error);
        if (error) return std::unexpected(os_error(error));

        bool failed = false;
        while (entries != fs::directory_iterator()) {
            if (!visit(*entries, depth, log)) failed = true;
            entries.increment(error);
            if (error) {
                // The listing cannot go on past an entry it failed to read.
                log.warn("Failed to read directory entry: {}", utils::debug(os_error(error)));
                failed = true;
                break;
            }
        }
        if (failed) {
            return std::unexpected(
                utils::Error{utils::ErrorKind::Other,
                             "Errors occurred while reading directory. Expect a some data to be "
                             "missing."});
        }
        return {};
    }

  private:
    /// Handles one entry; false when the scan's error flag must be set.
    bool visit(const fs::directory_entry& entry, unsigned depth, spdlog::logger& log) {
        const fs::path& path = entry.path();
        std::error_code ignored;
        if (entry.is_directory(ignored)) {
            auto sub = scan(path, depth + 1);
            if (!sub) {
                log.warn("Failed to read directory {}: {}", path.string(),
                         utils::display(sub.error()));
                return false;
            }
            return true;
        }

        const std::string_view extension = extension_of(path.native());
        if (extension.empty() || !utils::is_valid_utf8(extension) ||
            !is_image_extension(extension)) {
            return true;
        }
        std::optional<fs::path> rel = strip_prefix(path, base_);
        if (!rel) {
            log.warn("Path is not relative to parent dir: {}", debug_path(path));
            return false;
        }
        // The experiment file stores relative paths as UTF-8 text; an image it could not name
        // would make every later save fail.
        if (!utils::is_valid_utf8(rel->native())) {
            log.warn("Image path is not valid UTF-8: {}", debug_path(*rel));
            add_alert_from_code(AlertCode::InvalidImagePath);
            return true;
        }

        std::string key = index_key(*rel);
        if (auto known = index_.find(key); known != index_.end()) {
            data_.images[known->second].base_path = base_;
            return true;
        }
        auto image = ImageData::create_from(base_, *rel);
        if (!image) {
            log.warn("Failed to create image from path {}: {}", debug_path(*rel),
                     image_processing::display(image.error()));
            return true;
        }
        index_.emplace(std::move(key), data_.images.size());
        data_.images.push_back(std::move(*image));
        return true;
    }

    Data& data_;
    const fs::path& base_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

std::expected<void, utils::Error> Data::update_from_dir(const fs::path& dir) {
    return get_files_from_dir(dir, dir, 0);
}

std::expected<void, utils::Error> Data::get_files_from_dir(const fs::path& base,
                                                           const fs::path& dir, unsigned depth) {
    FolderScan scan(*this, base);
    return scan.scan(dir, depth);
}

std::expected<ImageData, image_processing::ImageError> ImageData::create_from(const fs::path& base,
                                                                              const fs::path& rel) {
    ImageData image;
    const fs::path last = rel.filename();
    if (!last.empty() && utils::is_valid_utf8(last.native())) image.name = last.native();

    fs::path full = base / rel;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) {
        std::string message = fmt::format("Image path does not exist: {}", full.string());
        logger(kImageDataTarget).error("{}", message);
        add_alert_from_code(AlertCode::ImageNotFound);
        return std::unexpected(image_processing::ImageError::io(
            utils::Error{utils::ErrorKind::NotFound, std::move(message)}));
    }

    image.rel_path = rel;
    image.settings = ImageSettings{
        .invert = true, .quantification_method = QuantificationMethod::ReferenceROIExtrapolation};
    image.base_path = base;
    return image;
}

void ImageData::try_load_image() {
    if (load_state != ImageLoadState::NotTried) return;
    load_state = ImageLoadState::Loading;
    auto& log = logger(kImageDataTarget);

    if (!base_path) {
        log.error("Base path is not set for ImageData. Cannot load image.");
        add_alert_from_code(AlertCode::ImageNotFound);
        load_state = ImageLoadState::Failed;
        return;
    }
    const fs::path full = *base_path / rel_path;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) {
        log.error("Image path does not exist: {}", full.string());
        add_alert_from_code(AlertCode::ImageNotFound);
        load_state = ImageLoadState::Failed;
        return;
    }

    try {
        auto decoded = image_processing::decode_image_file(full);
        if (decoded) {
            image_processing::ImageProcessor loaded(std::move(*decoded), settings.invert);
            processor = std::move(loaded);
            load_state = ImageLoadState::Loaded;
            return;
        }
    } catch (const std::exception&) {
        // Building the grey copy can run out of memory; that is a failed load like any other.
    }
    log.error("Failed to load image from path: {}", full.string());
    add_alert_from_code(AlertCode::ImageContentLoadFailed);
    load_state = ImageLoadState::Failed;
}

std::expected<Experiment, utils::Error> Experiment::load_or_create(const fs::path& workspace,
                                                                   AppStats& stats) {
    auto& log = logger(kExperimentTarget);

    struct stat info {};
    if (::stat(workspace.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
        add_alert_from_code(AlertCode::WorkspaceDoesNotExist);
        return std::unexpected(utils::Error{utils::ErrorKind::NotFound,
                                            "Workspace directory does not exist or is a file."});
    }
    // The experiment file names its workspace and its own path as UTF-8 text: an experiment
    // opened here could never be saved.
    if (!utils::is_valid_utf8(workspace.native())) {
        log.error("Workspace path is not valid UTF-8: {}", debug_path(workspace));
        add_alert_from_code(AlertCode::InvalidImagePath);
        return std::unexpected(
            utils::Error{utils::ErrorKind::InvalidInput, "Workspace path is not valid UTF-8."});
    }

    std::error_code error;
    fs::directory_iterator entries(workspace, error);
    if (error) return std::unexpected(os_error(error));
    std::optional<fs::path> experiment_file;
    // An entry that fails to read ends the listing (the iterator cannot go on past it).
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (extension_of(entries->path().native()) == "dnq") {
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
