// Scanning a workspace's folder tree for image files, and making an image for each new file.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <queue>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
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

constexpr std::string_view kDataTarget = "dnq_common::models::data";
constexpr std::string_view kImageDataTarget = "dnq_common::models::image_data";

// The workspace itself is depth 0, so folders down to depth 19 are scanned.
constexpr unsigned kMaxFolderDepth = 20;

using utils::os_error;

std::string debug_path(const fs::path& path) {
    return utils::debug_text(path.native());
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

/// The folder part of a relative path's text: everything before its last separator, or nothing.
std::string_view folder_text(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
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

FolderId folder_id(const struct stat& info) {
    return FolderId{info.st_dev, info.st_ino};
}

/// The scan behind `Data::get_files_from_dir`. One index serves the whole tree: the relative
/// paths a sub-scan appends all lie below its own folder, so no later entry of a parent can
/// equal one of them, and a shared index finds exactly what a fresh one per folder would.
///
/// Each folder is opened once and listed; an entry costs its listing, plus one metadata read of
/// its own name (relative to the open folder) only when it is a link. A folder (device and
/// inode) is entered once, and the name its images get does not depend on the order of the
/// listings: a folder the experiment already records images in keeps that name; otherwise the
/// path without links wins (the tree is walked first without following any link), then the
/// path that comes first in name order (links to folders are followed afterwards, in the order
/// of their paths). A link to the workspace's own folder or to a folder above it is not
/// followed: it would pull in everything below it.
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
        note_base_folder();
        auto first = scan_folder(AT_FDCWD, dir.c_str(), dir, depth);
        bool failed = !first.has_value();
        auto& log = logger(kDataTarget);
        while (!pending_links_.empty()) {
            const PendingLink link = pending_links_.top();
            pending_links_.pop();
            auto sub = scan_folder(AT_FDCWD, link.path.c_str(), link.path, link.depth);
            if (!sub) {
                log.warn("Failed to read directory {}: {}", link.path.string(),
                         utils::display(sub.error()));
                failed = true;
            }
        }
        if (!first) return first;
        if (failed) return std::unexpected(incomplete());
        return {};
    }

  private:
    /// A link to a folder, met during the walk and followed after it.
    struct PendingLink {
        std::string rel;  // its path relative to the workspace: the order they are followed in
        fs::path path;
        unsigned depth;
        bool operator>(const PendingLink& other) const { return rel > other.rel; }
    };

    static utils::Error incomplete() {
        return utils::Error{utils::ErrorKind::Other,
                            "Errors occurred while reading directory. Expect a some data to be "
                            "missing."};
    }

    /// The workspace folder and every folder above it, which no link may lead the scan into;
    /// and the folders the experiment records images in, by the names it records.
    void note_base_folder() {
        const int base_fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base_fd < 0) return;
        struct stat info {};
        int fd = base_fd;
        while (::fstat(fd, &info) == 0 && above_.insert(folder_id(info)).second) {
            const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd != base_fd) ::close(fd);
            if (parent < 0) {
                fd = -1;
                break;
            }
            fd = parent;  // the root is its own parent, which ends the walk
        }
        if (fd >= 0 && fd != base_fd) ::close(fd);

        std::string dir;
        std::string_view previous_folder;
        bool first = true;
        std::unordered_set<std::string> seen;
        for (const ImageData& image : data_.images) {
            // Images of one folder mostly follow each other: the text up to the last separator
            // tells them apart without building a path or hashing a key.
            const std::string_view folder = folder_text(image.rel_path.native());
            if (!first && folder == previous_folder) continue;
            first = false;
            previous_folder = folder;
            write_index_key(folder, dir);
            if (dir.empty() || dir.front() == '/' || !seen.insert(dir).second) continue;
            // The workspace and the folders above it are never entered by another name.
            if (::fstatat(base_fd, dir.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode) ||
                above_.contains(folder_id(info))) {
                continue;
            }
            recorded_names_[folder_id(info)].push_back(dir);
        }
        for (auto& [id, names] : recorded_names_) std::ranges::sort(names);
        ::close(base_fd);
    }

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
        const FolderId id = folder_id(info);
        if (!entered_.insert(id).second) {
            log.debug("Folder already scanned, not entered again: {}", dir.string());
            return {};
        }

        // Every entry of this folder has the relative path `rel_dir` + "/" + its name: the name
        // the experiment records for the folder, if any, else the path that led here.
        std::optional<fs::path> rel_dir = strip_prefix(dir, base_);
        const std::vector<std::string>* recorded = nullptr;
        if (auto found = recorded_names_.find(id); found != recorded_names_.end()) {
            recorded = &found->second;
            if (rel_dir && std::ranges::find(*recorded, rel_dir->native()) == recorded->end()) {
                rel_dir = fs::path(recorded->front());
            }
        }
        const Place place{dir, rel_dir, recorded, depth};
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
            if (!visit(folder.fd(), *entry, place, log)) failed = true;
        }
        if (failed) return std::unexpected(incomplete());
        return {};
    }

    /// Where the entries of the folder being listed belong.
    struct Place {
        const fs::path& dir;
        /// The folder's path relative to the workspace; none when it lies outside it.
        const std::optional<fs::path>& rel_dir;
        /// The names the experiment records for the folder, if any.
        const std::vector<std::string>* recorded;
        unsigned depth;
    };

    /// What an entry of a listing is.
    struct EntryKind {
        // The listing vouches that the entry exists, except for a link whose target may be gone.
        bool exists = true;
        bool is_folder = false;
        bool is_link = false;
        /// The metadata read for the entry, where one was read (links and unknown types).
        struct stat info {};
    };

    /// Handles one entry of the open folder `dir_fd`; false when the scan's error flag must be
    /// set.
    bool visit(int dir_fd, const dirent& entry, const Place& place, spdlog::logger& log) {
        const char* name = entry.d_name;
        const EntryKind kind = kind_of(dir_fd, entry);
        if (kind.is_folder) return enter_folder(dir_fd, name, kind, place, log);
        const std::string_view extension = extension_of(name);
        if (extension.empty() || !utils::is_valid_utf8(extension) ||
            !is_image_extension(extension)) {
            return true;
        }
        if (!place.rel_dir) {
            log.warn("Path is not relative to parent dir: {}", debug_path(place.dir / name));
            return false;
        }
        const std::string& rel = relative_path(*place.rel_dir, name);
        // The experiment file stores relative paths as UTF-8 text; an image it could not name
        // would make every later save fail.
        if (!utils::is_valid_utf8(rel)) {
            log.warn("Image path is not valid UTF-8: {}", debug_path(rel));
            add_alert_from_code(AlertCode::InvalidImagePath);
            return true;
        }
        find_or_add_image(rel, name, place, kind.exists, log);
        return true;
    }

    /// The entry's kind. The listing's own type answers for everything but links (and file
    /// systems that do not say), so a plain file costs no metadata read.
    static EntryKind kind_of(int dir_fd, const dirent& entry) {
        EntryKind kind;
        kind.is_folder = entry.d_type == DT_DIR;
        kind.is_link = entry.d_type == DT_LNK;
        if (entry.d_type == DT_UNKNOWN) {
            kind.exists = ::fstatat(dir_fd, entry.d_name, &kind.info, AT_SYMLINK_NOFOLLOW) == 0;
            kind.is_link = kind.exists && S_ISLNK(kind.info.st_mode);
            kind.is_folder = kind.exists && S_ISDIR(kind.info.st_mode);
        }
        if (kind.is_link) {
            kind.exists = ::fstatat(dir_fd, entry.d_name, &kind.info, 0) == 0;
            kind.is_folder = kind.exists && S_ISDIR(kind.info.st_mode);
        }
        return kind;
    }

    /// A folder entry: scanned at once, or, when it is a link, once the tree without links is
    /// done, so that a folder is named by its path without links when it has one. A link to
    /// the workspace or a folder above it is not followed.
    bool enter_folder(int dir_fd, const char* name, const EntryKind& kind, const Place& place,
                      spdlog::logger& log) {
        const fs::path path = place.dir / name;
        if (kind.is_link) {
            if (above_.contains(folder_id(kind.info))) {
                log.warn("Not following link {} to a folder that holds the workspace",
                         path.string());
                return true;
            }
            std::string rel = !place.rel_dir           ? path.native()
                              : place.rel_dir->empty() ? std::string(name)
                                                       : place.rel_dir->native() + "/" + name;
            pending_links_.push(PendingLink{std::move(rel), path, place.depth + 1});
            return true;
        }
        auto sub = scan_folder(dir_fd, name, path, place.depth + 1);
        if (!sub) {
            log.warn("Failed to read directory {}: {}", path.string(), utils::display(sub.error()));
            return false;
        }
        return true;
    }

    /// The relative path of the entry `name` of the folder at `rel_dir`, in a buffer reused for
    /// every entry so that naming one allocates nothing once it has grown.
    const std::string& relative_path(const fs::path& rel_dir, const char* name) {
        if (rel_dir.empty()) {
            rel_text_.assign(name);
        } else {
            rel_text_.assign(rel_dir.native()).append(1, '/').append(name);
        }
        return rel_text_;
    }

    /// Points the image recorded for `rel` (or for the same file under another recorded name
    /// of its folder) at this workspace; an image not recorded yet is made and appended.
    void find_or_add_image(const std::string& rel, const char* name, const Place& place,
                           bool exists, spdlog::logger& log) {
        // `rel` is already in key form (components joined by "/"), unless it starts at a root.
        std::string_view key = rel;
        if (rel.front() == '/') {
            write_index_key(rel, key_text_);
            key = key_text_;
        }
        const std::uint64_t key_hash = PathIndex::hash(key);
        bool known = false;
        if (auto position = index_.find(key, key_hash)) {
            data_.images[*position].base_path = base_;
            known = true;
        }
        // The same file recorded under another name of its folder (an experiment that holds
        // both, from before names were chosen this way) is found under that name too.
        if (place.recorded != nullptr && place.recorded->size() > 1) {
            for (const std::string& other : *place.recorded) {
                if (other == place.rel_dir->native()) continue;
                other_key_.assign(other).append(1, '/').append(name);
                if (auto position = index_.find(other_key_, PathIndex::hash(other_key_))) {
                    data_.images[*position].base_path = base_;
                    known = true;
                }
            }
        }
        if (known) return;
        // The file's metadata was read only where the listing cannot vouch for it: a read per
        // plain file would cost more than the whole listing.
        auto image = new_image(base_, fs::path(rel), exists);
        if (!image) {
            log.warn("Failed to create image from path {}: {}", debug_path(rel),
                     image_processing::display(image.error()));
            return;
        }
        data_.images.push_back(std::move(*image));
        index_.assign(key, key_hash, data_.images.size() - 1);
    }

    Data& data_;
    const fs::path& base_;
    PathIndex index_;
    // Reused for every entry, so naming an entry allocates nothing once they have grown.
    std::string rel_text_;
    std::string key_text_;
    std::string other_key_;
    std::unordered_set<FolderId, FolderIdHash> entered_;
    /// The workspace folder and the folders above it.
    std::unordered_set<FolderId, FolderIdHash> above_;
    /// The names (relative paths) under which the experiment records images in a folder, in
    /// name order.
    std::unordered_map<FolderId, std::vector<std::string>, FolderIdHash> recorded_names_;
    std::priority_queue<PendingLink, std::vector<PendingLink>, std::greater<>> pending_links_;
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

}  // namespace dnq_common::models
