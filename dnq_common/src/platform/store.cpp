/*
 * Finds a per-user storage folder for an application and keeps a flat map of text values that is
 * loaded from, and saved to, a JSON file inside it. storage_dir picks the folder from
 * XDG_DATA_HOME, then HOME, then the user database. JsonFileStore::open reads the file and starts
 * empty whenever it is missing, unreadable or malformed, logging why. set_string changes only the
 * map in memory. save then recreates the folder as private and replaces the whole file at once.
 * Without a folder the store lives in memory only, and save succeeds without writing anything.
 */
#include "dnq_common/platform/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "dnq_common/platform/atomic_file.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/regular_file.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::platform {

namespace {

// Name under which every message from this file is logged.
constexpr std::string_view kTarget = "dnq_common::platform::store";

// An operating-system error with what was being done: "creating /x: Permission denied (os error 13)".
utils::Error os_error(int code, std::string_view what) {
    utils::Error error = utils::os_error(code);
    // The operating system's message stays whole; only the action is put before it.
    error.message = fmt::format("{}: {}", what, error.message);
    return error;
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Only ASCII letters change and other bytes pass through, so "MyApp" becomes the folder
        // "myapp".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool names_absolute_path(const char* value) {
    // A null or relative value counts as unset, so a relative HOME never places the store under
    // the working folder.
    return value != nullptr && value[0] == '/';
}

// The home folder from the user database, for a process started without HOME.
std::optional<std::string> home_from_user_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, hence the fixed fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || !names_absolute_path(found->pw_dir)) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

// Creates `dir` and its missing parents with mode 0700; an existing `dir` of this user is made
// private. Fails when `dir` is not a folder of this user.
std::expected<void, utils::Error> make_private_dir(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    // Walks the path one component at a time, for example "/", then "/home", then "/home/u".
    // Parents that already exist count as success and keep their modes; only newly made ones get
    // 0700.
    for (const auto& component : dir) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(os_error(errno, fmt::format("creating {}", partial.string())));
        }
    }
    struct stat info {};
    // stat follows links, so a link that leads to a folder of this user is accepted.
    if (::stat(dir.c_str(), &info) != 0) {
        return std::unexpected(os_error(errno, fmt::format("examining {}", dir.string())));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(utils::Error{utils::ErrorKind::InvalidInput,
                                            fmt::format("{} is not a folder", dir.string())});
    }
    if (info.st_uid != ::getuid()) {
        return std::unexpected(
            utils::Error{utils::ErrorKind::PermissionDenied,
                         fmt::format("{} belongs to another user", dir.string())});
    }
    // The mask takes in the setuid, setgid and sticky bits, so a folder at 0755 or 1700 is set
    // back to 0700. chmod is skipped when the mode already matches.
    if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(os_error(errno, fmt::format("making {} private", dir.string())));
    }
    return {};
}

enum class ReadOutcome { Read, Missing, Failed };

// Reads the whole file, through a link (a store kept among dotfiles) but only when it leads to
// a regular file of sane size.
ReadOutcome read_file(const std::filesystem::path& path, std::string& text, std::string& error) {
    auto read = read_regular_file(path, kMaxReadFileBytes);
    if (!read) {
        // An absent file is told apart from an unreadable one, so open can log it as information
        // rather than as a warning.
        if (read.error().kind == utils::ErrorKind::NotFound) return ReadOutcome::Missing;
        error = "reading: " + read.error().message;
        return ReadOutcome::Failed;
    }
    text = std::move(*read);
    return ReadOutcome::Read;
}

}  // namespace

std::optional<std::filesystem::path> storage_dir_for(std::string_view app_name,
                                                     const char* xdg_data_home, const char* home) {
    const std::string folder = lower_ascii(app_name);
    // With XDG_DATA_HOME=/data and app "MyApp" this gives /data/myapp; otherwise HOME=/home/u
    // gives /home/u/.local/share/myapp.
    if (names_absolute_path(xdg_data_home)) return std::filesystem::path(xdg_data_home) / folder;
    if (names_absolute_path(home)) {
        return std::filesystem::path(home) / ".local" / "share" / folder;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> storage_dir(std::string_view app_name) {
    const char* home = std::getenv("HOME");
    std::optional<std::string> home_from_database;
    if (!names_absolute_path(home)) {
        home_from_database = home_from_user_database();
        // home points into home_from_database, which lives until the function returns, so the
        // pointer stays valid for the call below.
        home = home_from_database ? home_from_database->c_str() : nullptr;
    }
    return storage_dir_for(app_name, std::getenv("XDG_DATA_HOME"), home);
}

JsonFileStore JsonFileStore::open(std::optional<std::filesystem::path> dir) {
    auto& log = logging::logger(kTarget);
    // The store is built first so that every early return below hands back a usable, empty store.
    JsonFileStore store(std::move(dir));
    if (!store.dir_) {
        log.warn(
            "No storage folder can be named; the stored state lives in memory and is lost at exit");
        return store;
    }
    const std::filesystem::path path = *store.dir_ / kStoreFileName;
    std::string text;
    std::string error;
    switch (read_file(path, text, error)) {
        case ReadOutcome::Missing:
            log.info("No store file at {}; starting with an empty store", path.string());
            return store;
        case ReadOutcome::Failed:
            log.warn("Failed to read the store file {}: {}; starting with an empty store",
                     path.string(), error);
            return store;
        case ReadOutcome::Read:
            break;
    }
    // Without exceptions, invalid JSON and empty text both come back as a discarded value instead
    // of throwing.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        log.warn("The store file {} is {}; starting with an empty store", path.string(),
                 text.empty() ? "empty" : "not a JSON object");
        return store;
    }
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) {
            log.warn(
                "The store file {} holds a value that is not text under the key \"{}\"; it is "
                "dropped",
                path.string(), key);
            continue;
        }
        // A non-text value is skipped alone, while the other keys are still loaded.
        store.values_.insert_or_assign(key, value.get<std::string>());
    }
    return store;
}

std::optional<std::string> JsonFileStore::get_string(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void JsonFileStore::set_string(std::string_view key, std::string value) {
    // Rejecting invalid UTF-8 here keeps dump in save from throwing.
    if (!utils::is_valid_utf8(key) || !utils::is_valid_utf8(value)) {
        logging::logger(kTarget).error(
            "Failed to store a value: it is not valid UTF-8; the previous value is kept");
        return;
    }
    values_.insert_or_assign(std::string(key), std::move(value));
}

std::expected<void, utils::Error> JsonFileStore::save() const {
    // A memory-only store reports success.
    if (!dir_) return {};
    // The folder is checked again on every save, since it may have been removed or had its mode
    // changed since open.
    if (auto made = make_private_dir(*dir_); !made) return made;
    nlohmann::json document = nlohmann::json::object();
    // The nlohmann object orders its keys, so the file is written in sorted key order with
    // two-space indents.
    for (const auto& [key, value] : values_) document[key] = value;
    std::string text;
    try {
        text = document.dump(2);
    } catch (const nlohmann::json::exception& error) {
        // Unreachable while set_string keeps out invalid UTF-8; kept so nothing throws out.
        return std::unexpected(utils::Error{utils::ErrorKind::InvalidData, error.what()});
    }
    text += '\n';
    // Mode 0600: the store is private to its user.
    return write_file_atomically(*dir_ / kStoreFileName, text, 0600);
}

}  // namespace dnq_common::platform
