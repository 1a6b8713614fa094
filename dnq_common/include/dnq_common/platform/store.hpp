#pragma once
// The shell's key-value store kept as one JSON file, `app.json`, in the per-user storage folder
// (`$XDG_DATA_HOME/densitra/`, by default `~/.local/share/densitra/`). The file is replaced
// atomically (temporary file in the same folder, fsync, rename); the folder is private (0700),
// the file 0600. With no folder to name, the store lives in memory for the run.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dnq_common/platform/gui/shell.hpp"
#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform {

/// The name of the store's file inside the storage folder.
inline constexpr std::string_view kStoreFileName = "app.json";

/// The storage folder for `app_name` given the values of XDG_DATA_HOME and HOME (null when
/// unset): `<XDG_DATA_HOME>/<app name in lower case>` when XDG_DATA_HOME is an absolute path,
/// else `<HOME>/.local/share/<app name in lower case>` when HOME is; otherwise nothing.
std::optional<std::filesystem::path> storage_dir_for(std::string_view app_name,
                                                     const char* xdg_data_home, const char* home);

/// The storage folder for `app_name` from this process's environment (HOME falling back to the
/// user database), or nothing when no folder can be named.
std::optional<std::filesystem::path> storage_dir(std::string_view app_name);

class JsonFileStore final : public Store {
  public:
    /// Loads the store kept in `dir`. A missing file starts an empty store; an unreadable, empty
    /// or malformed one starts an empty store with a warning, and is replaced at the next save.
    /// Without a folder the store lives in memory only, with a warning.
    static JsonFileStore open(std::optional<std::filesystem::path> dir);

    std::optional<std::string> get_string(std::string_view key) const override;
    /// Text that is not valid UTF-8 cannot be written to the file: it is refused with an error
    /// line and the key keeps its previous value.
    void set_string(std::string_view key, std::string value) override;

    /// Writes every value to the file, replacing it atomically; an in-memory store succeeds
    /// without writing. On failure the file on disk is left as it was.
    std::expected<void, utils::Error> save() const;

    /// The folder the store lives in; nothing for an in-memory store.
    const std::optional<std::filesystem::path>& dir() const { return dir_; }

  private:
    explicit JsonFileStore(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

    std::optional<std::filesystem::path> dir_;
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace dnq_common::platform
