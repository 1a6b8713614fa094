// Opening a workspace: finding or creating its experiment, scanning the folder tree for image
// files, and decoding one image on demand.
#include <dirent.h>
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
#include <unordered_set>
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

/// Calls `visit` on each of the path's components as the records compare them: a leading "/"
/// as a root piece, no empty pieces, and no "." except a leading one.
template <typename Visit>
void for_each_component(std::string_view path, Visit visit) {
    if (!path.empty() && path.front() == '/') visit(std::string_view("/"));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && !(piece == "." && start != 0)) visit(piece);
        start = end + 1;
    }
}

/// The path's components (see `for_each_component`).
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> pieces;
    for_each_component(path, [&](std::string_view piece) { pieces.push_back(piece); });
    return pieces;
}

/// The index key of a relative path, written into `key`: its components joined by "/", so that
/// paths the records hold as equal find the same image.
void write_index_key(std::string_view path, std::string& key) {
    key.clear();
    for_each_component(path, [&](std::string_view piece) {
        if (!key.empty() && key != "/") key += '/';
        key += piece;
    });
}

/// Relative path (as its index key) to image position. Open addressing over the keys' 64-bit
/// hashes, confirmed against the key of the image's own path: a lookup touches one slot and, on
/// a hit, the record, and the index keeps no copy of the keys.
class PathIndex {
  public:
    explicit PathIndex(const std::vector<ImageData>& images) : images_(images) {
        std::size_t capacity = 16;
        while (capacity < images.size() * 2) capacity *= 2;
        slots_.assign(capacity, Slot{});
    }

    static std::uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    /// The position stored for `key`, if any.
    std::optional<std::size_t> find(std::string_view key, std::uint64_t key_hash) const {
        const Slot& slot = slots_[slot_for(key, key_hash)];
        if (slot.position == kEmpty) return std::nullopt;
        return slot.position;
    }

    /// Stores `position` for `key`, replacing what was stored for it.
    void assign(std::string_view key, std::uint64_t key_hash, std::size_t position) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot& slot = slots_[slot_for(key, key_hash)];
        if (slot.position == kEmpty) ++used_;
        slot = Slot{key_hash, position};
    }

  private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t position = kEmpty;
    };

    bool same_key(std::size_t position, std::string_view key) const {
        write_index_key(images_[position].rel_path.native(), scratch_);
        return scratch_ == key;
    }

    /// The slot holding `key`, or the empty slot where it would go.
    std::size_t slot_for(std::string_view key, std::uint64_t key_hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = key_hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == kEmpty) return i;
            if (slot.hash == key_hash && same_key(slot.position, key)) return i;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{});
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.position == kEmpty) continue;
            std::size_t i = slot.hash & mask;
            while (slots_[i].position != kEmpty) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    const std::vector<ImageData>& images_;
    std::vector<Slot> slots_;  // a power of two in size, at most half used
    std::size_t used_ = 0;
    mutable std::string scratch_;  // reused, so a comparison allocates nothing
};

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

/// The new image for the file `base`/`rel`, once the file's metadata was (`exists`) or was not
/// read: what `ImageData::create_from` makes of its check.
std::expected<ImageData, image_processing::ImageError> new_image(const fs::path& base,
                                                                 const fs::path& rel, bool exists) {
    ImageData image;
    const fs::path last = rel.filename();
    if (!last.empty() && utils::is_valid_utf8(last.native())) image.name = last.native();

    if (!exists) {
        std::string message = fmt::format("Image path does not exist: {}", (base / rel).string());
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

/// An open folder, closed when it goes.
class OpenFolder {
  public:
    explicit OpenFolder(int fd) : dir_(fd < 0 ? nullptr : ::fdopendir(fd)) {
        if (fd >= 0 && dir_ == nullptr) ::close(fd);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }
    int fd() const { return ::dirfd(dir_); }

  private:
    DIR* dir_;
};

/// The scan behind `Data::get_files_from_dir`. One index serves the whole tree: the relative
/// paths a sub-scan appends all lie below its own folder, so no later entry of a parent can
/// equal one of them, and a shared index finds exactly what a fresh one per folder would.
///
/// Each folder is opened once and listed; an entry costs its listing, plus one metadata read of
/// its own name (relative to the open folder) only when it is a link. Links to folders are
/// followed, but a folder (device and inode) this scan has already entered is not entered
/// again: links back into the tree add no images.
class FolderScan {
  public:
    FolderScan(Data& data, const fs::path& base) : data_(data), base_(base), index_(data.images) {
        std::string key;
        for (std::size_t i = 0; i < data.images.size(); ++i) {
            write_index_key(data.images[i].rel_path.native(), key);
            index_.assign(key, PathIndex::hash(key), i);
        }
    }

    std::expected<void, utils::Error> scan(const fs::path& dir, unsigned depth) {
        return scan_folder(AT_FDCWD, dir.c_str(), dir, depth);
    }

  private:
    /// Scans the folder `name` (relative to the open folder `parent_fd`) whose path is `dir`.
    std::expected<void, utils::Error> scan_folder(int parent_fd, const char* name,
                                                  const fs::path& dir, unsigned depth) {
        auto& log = logger(kDataTarget);
        if (depth >= kMaxFolderDepth) {
            log.warn("Maximum folder depth of {} exceeded while scanning directory: {}",
                     kMaxFolderDepth, dir.string());
            return std::unexpected(
                utils::Error{utils::ErrorKind::InvalidInput, "Maximum folder depth exceeded"});
        }

        const OpenFolder folder(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() == nullptr) return std::unexpected(os_error(errno));
        struct stat info {};
        if (::fstat(folder.fd(), &info) != 0) return std::unexpected(os_error(errno));
        if (!entered_.insert({info.st_dev, info.st_ino}).second) {
            log.debug("Folder already scanned, not entered again: {}", dir.string());
            return {};
        }

        // Every entry of this folder has the relative path `rel_dir` + "/" + its name.
        const std::optional<fs::path> rel_dir = strip_prefix(dir, base_);
        bool failed = false;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(folder.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    // The listing cannot go on past an entry it failed to read.
                    log.warn("Failed to read directory entry: {}", utils::debug(os_error(errno)));
                    failed = true;
                }
                break;
            }
            const std::string_view entry_name(entry->d_name);
            if (entry_name == "." || entry_name == "..") continue;
            if (!visit(folder.fd(), *entry, dir, rel_dir, depth, log)) failed = true;
        }
        if (failed) {
            return std::unexpected(
                utils::Error{utils::ErrorKind::Other,
                             "Errors occurred while reading directory. Expect a some data to be "
                             "missing."});
        }
        return {};
    }

    /// Handles one entry of the open folder `dir_fd`; false when the scan's error flag must be
    /// set.
    bool visit(int dir_fd, const dirent& entry, const fs::path& dir,
               const std::optional<fs::path>& rel_dir, unsigned depth, spdlog::logger& log) {
        const char* name = entry.d_name;
        // The folder test follows links; the listing's own type answers for everything else.
        struct stat info {};
        // The listing vouches that the entry exists, except for a link whose target may be gone.
        bool exists = true;
        bool is_folder = entry.d_type == DT_DIR;
        if (entry.d_type == DT_LNK || entry.d_type == DT_UNKNOWN) {
            exists = ::fstatat(dir_fd, name, &info, 0) == 0;
            is_folder = exists && S_ISDIR(info.st_mode);
        }
        if (is_folder) {
            const fs::path path = dir / name;
            auto sub = scan_folder(dir_fd, name, path, depth + 1);
            if (!sub) {
                log.warn("Failed to read directory {}: {}", path.string(),
                         utils::display(sub.error()));
                return false;
            }
            return true;
        }

        const std::string_view extension = extension_of(name);
        if (extension.empty() || !utils::is_valid_utf8(extension) ||
            !is_image_extension(extension)) {
            return true;
        }
        if (!rel_dir) {
            log.warn("Path is not relative to parent dir: {}", debug_path(dir / name));
            return false;
        }
        std::string& rel = rel_text_;
        if (rel_dir->empty()) {
            rel.assign(name);
        } else {
            rel.assign(rel_dir->native()).append(1, '/').append(name);
        }
        // The experiment file stores relative paths as UTF-8 text; an image it could not name
        // would make every later save fail.
        if (!utils::is_valid_utf8(rel)) {
            log.warn("Image path is not valid UTF-8: {}", debug_path(rel));
            add_alert_from_code(AlertCode::InvalidImagePath);
            return true;
        }

        // `rel` is already in key form (components joined by "/"), unless it starts at a root.
        std::string_view key = rel;
        if (rel.front() == '/') {
            write_index_key(rel, key_text_);
            key = key_text_;
        }
        const std::uint64_t key_hash = PathIndex::hash(key);
        if (auto known = index_.find(key, key_hash)) {
            data_.images[*known].base_path = base_;
            return true;
        }
        // The file's metadata was read above only where the listing cannot vouch for it: a
        // read per plain file would cost more than the whole listing.
        auto image = new_image(base_, fs::path(rel), exists);
        if (!image) {
            log.warn("Failed to create image from path {}: {}", debug_path(rel),
                     image_processing::display(image.error()));
            return true;
        }
        data_.images.push_back(std::move(*image));
        index_.assign(key, key_hash, data_.images.size() - 1);
        return true;
    }

    /// A folder's identity, whatever path led to it.
    struct FolderId {
        dev_t device;
        ino_t inode;
        bool operator==(const FolderId&) const = default;
    };
    struct FolderIdHash {
        std::size_t operator()(const FolderId& id) const {
            return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 31U +
                                              static_cast<std::uint64_t>(id.device));
        }
    };

    Data& data_;
    const fs::path& base_;
    PathIndex index_;
    // Reused for every entry, so naming an entry allocates nothing once they have grown.
    std::string rel_text_;
    std::string key_text_;
    std::unordered_set<FolderId, FolderIdHash> entered_;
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
    struct stat info {};
    return new_image(base, rel, ::stat((base / rel).c_str(), &info) == 0);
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
