/*
 * Tests how the app's data folder is chosen and how `JsonFileStore` keeps named texts in one
 * `app.json` file. `storage_dir_for` takes `XDG_DATA_HOME` when it is absolute, else `HOME` plus
 * `.local/share`, and gives nothing when neither is usable. A store is opened on a folder or on
 * none, changed with `set_string`, and written only by `save`, which reports failure through its
 * result. The checks cover what reaches the disk (modes, a rename over the old file, links
 * followed) and the warnings and errors logged for bad files and bad text.
 */
#include "dnq_common/platform/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dnq_common/platform/logging.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = dnq_common::platform::logging;
using dnq_common::platform::JsonFileStore;
using dnq_common::platform::storage_dir_for;
using dnq_test::names_in;
using dnq_test::read_file;
using dnq_test::write_file;
using TempDir = dnq_test::TempFolder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Masks with 07777 so setuid, setgid and sticky bits are compared too; a failed `stat` gives 0,
// which never equals 0700 or 0600, so a missing path fails the check.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Lines at warning level or above.
std::vector<std::string> warnings(const logging::CaptureLog& capture) {
    // Relies on each captured line starting with its level name, as in "WARN
    // [dnq_common::platform::store] ...", checked further down.
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
        if (line.starts_with("WARN") || line.starts_with("ERROR")) found.push_back(line);
    }
    return found;
}

// The expected folder name is "densitra" for the app name "Densitra", in both the `XDG_DATA_HOME`
// form and the `HOME` form.
TEST(StorageDirTest, FollowsXdgDataHomeThenHome) {
    struct Case {
        const char* label;
        const char* xdg_data_home;
        const char* home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME wins", "/data", "/home/u", fs::path("/data/densitra")},
        {"no XDG_DATA_HOME", nullptr, "/home/u", fs::path("/home/u/.local/share/densitra")},
        {"empty XDG_DATA_HOME", "", "/home/u", fs::path("/home/u/.local/share/densitra")},
        // Relative values are invalid for XDG and would depend on the working folder.
        {"relative XDG_DATA_HOME", "data", "/home/u", fs::path("/home/u/.local/share/densitra")},
        {"nothing usable", nullptr, nullptr, std::nullopt},
        {"relative HOME", nullptr, "home", std::nullopt},
    };
    // Null pointers stand for unset variables, and an empty `XDG_DATA_HOME` is treated like an
    // unset one.
    for (const auto& c : cases) {
        EXPECT_EQ(storage_dir_for("Densitra", c.xdg_data_home, c.home), c.expected) << c.label;
    }
}

TEST(JsonFileStoreTest, SavesPrivatelyAndReadsBack) {
    TempDir temp;
    const fs::path dir = temp.path() / "share" / "densitra";
    {
        logging::CaptureLog capture;
        // Opening a folder that does not exist yet must give no warning; after `save`, the folders
        // exist with the modes checked below.
        JsonFileStore store = JsonFileStore::open(dir);
        // A first start is no fault.
        EXPECT_THAT(warnings(capture), IsEmpty());
        EXPECT_EQ(store.get_string("app"), std::nullopt);
        store.set_string("app", "{\"stats\": 1}\nline \"two\"");
        store.set_string("ui", "x");
        // The second `set_string` for "ui" overwrites the first, and the non-ASCII value checks
        // that UTF-8 survives the round trip.
        store.set_string("ui", "ü");  // replaces
        ASSERT_TRUE(store.save().has_value());
    }
    // Created folders are private, and so is the file.
    EXPECT_EQ(mode_of(temp.path() / "share"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "app.json"), 0600u);
    // Exactly one name in the folder means the file written during the save was renamed into place
    // or removed.
    EXPECT_THAT(names_in(dir), ElementsAre("app.json"));  // no temporary file left behind
    // Independently of the store's reader: a JSON object of texts.
    const auto document = nlohmann::json::parse(read_file(dir / "app.json"));
    EXPECT_EQ(document, (nlohmann::json{{"app", "{\"stats\": 1}\nline \"two\""}, {"ui", "ü"}}));

    const JsonFileStore reopened = JsonFileStore::open(dir);
    EXPECT_EQ(reopened.get_string("app"), "{\"stats\": 1}\nline \"two\"");
    EXPECT_EQ(reopened.get_string("ui"), "ü");
    EXPECT_EQ(reopened.dir(), dir);
}

// The folder starts at 0755 and the file at 0644; `save` must narrow them to 0700 and 0600.
TEST(JsonFileStoreTest, ReplacesTheFileByRenameAndTightensModes) {
    TempDir temp;
    const fs::path dir = temp.path() / "densitra";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    write_file(dir / "app.json", R"({"app": "old"})");
    ::chmod((dir / "app.json").c_str(), 0644);
    // A second name for the old file: an in-place write would change what it shows too.
    fs::create_hard_link(dir / "app.json", temp.path() / "old.json");

    JsonFileStore store = JsonFileStore::open(dir);
    EXPECT_EQ(store.get_string("app"), "old");
    store.set_string("app", "new");
    ASSERT_TRUE(store.save().has_value());

    // `old.json` shares the old file's inode, so it keeps the old text only if `save` wrote a new
    // file and renamed it over `app.json`.
    EXPECT_EQ(read_file(temp.path() / "old.json"), R"({"app": "old"})");
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "app.json")), (nlohmann::json{{"app", "new"}}));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "app.json"), 0600u);
    EXPECT_THAT(names_in(dir), ElementsAre("app.json"));
}

TEST(JsonFileStoreTest, AStoreBehindALinkIsReadAndItsTargetReplacedLeavingTheLink) {
    TempDir temp;
    const fs::path dir = temp.path() / "densitra";
    const fs::path dotfiles = temp.path() / "dotfiles";
    fs::create_directory(dir);
    fs::create_directory(dotfiles);
    write_file(dotfiles / "app.json", R"({"app": "from the dotfiles"})");
    // The link target is relative to the link's folder, so it points at `dotfiles/app.json`.
    fs::create_symlink("../dotfiles/app.json", dir / "app.json");

    JsonFileStore store = JsonFileStore::open(dir);
    EXPECT_EQ(store.get_string("app"), "from the dotfiles");
    store.set_string("app", "new");
    ASSERT_TRUE(store.save().has_value());

    // After the save `app.json` is still a link, and the new content sits in the target's folder;
    // neither folder holds a leftover file.
    EXPECT_TRUE(fs::is_symlink(dir / "app.json"));
    EXPECT_EQ(nlohmann::json::parse(read_file(dotfiles / "app.json")),
              (nlohmann::json{{"app", "new"}}));
    EXPECT_THAT(names_in(dir), ElementsAre("app.json"));
    EXPECT_THAT(names_in(dotfiles), ElementsAre("app.json"));
}

TEST(JsonFileStoreTest, AnUnreadableFileStartsEmptyWithAWarningAndIsRewrittenCleanly) {
    struct Case {
        const char* label;
        std::string text;
        const char* warning;
    };
    // Each case must log exactly one warning: an empty file has its own message, and all the
    // others are reported as "not a JSON object".
    const Case cases[] = {
        {"empty", "", "is empty"},
        {"garbage", "\x01\xff not json at all", "not a JSON object"},
        {"truncated", R"({"app": "{\"stats\": )", "not a JSON object"},
        {"not an object", R"(["app", "x"])", "not a JSON object"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        write_file(temp.path() / "app.json", c.text);
        logging::CaptureLog capture;
        JsonFileStore store = JsonFileStore::open(temp.path());
        EXPECT_EQ(store.get_string("app"), std::nullopt) << c.label;
        EXPECT_THAT(warnings(capture), ElementsAre(HasSubstr(c.warning))) << c.label;
        EXPECT_THAT(warnings(capture), Contains(HasSubstr("WARN [dnq_common::platform::store]")))
            << c.label;

        store.set_string("app", "fresh");
        ASSERT_TRUE(store.save().has_value()) << c.label;
        // Parsing with exceptions off turns a broken file into a discarded value, which compares
        // unequal, so the case fails instead of throwing.
        EXPECT_EQ(nlohmann::json::parse(read_file(temp.path() / "app.json"), nullptr, false),
                  (nlohmann::json{{"app", "fresh"}}))
            << c.label;
    }
}

TEST(JsonFileStoreTest, ValuesThatAreNotTextAreDroppedAndTheRestKept) {
    TempDir temp;
    write_file(temp.path() / "app.json", R"({"count": 3, "app": "kept", "list": []})");
    logging::CaptureLog capture;
    const JsonFileStore store = JsonFileStore::open(temp.path());
    EXPECT_EQ(store.get_string("app"), "kept");
    EXPECT_EQ(store.get_string("count"), std::nullopt);
    // The two warnings are for the two values that are not text, `count` and `list`; the text
    // value under "app" is still read.
    EXPECT_EQ(warnings(capture).size(), 2u);
}

TEST(JsonFileStoreTest, WithoutAFolderItLivesInMemory) {
    logging::CaptureLog capture;
    // With no folder the store warns once that it lives in memory, `save` succeeds without
    // writing, and `dir()` stays empty.
    JsonFileStore store = JsonFileStore::open(std::nullopt);
    EXPECT_THAT(warnings(capture), ElementsAre(HasSubstr("in memory")));
    store.set_string("app", "state");
    EXPECT_EQ(store.get_string("app"), "state");
    EXPECT_TRUE(store.save().has_value());
    EXPECT_EQ(store.dir(), std::nullopt);
}

TEST(JsonFileStoreTest, AFolderThatCannotBeMadeFailsTheSaveAndKeepsTheValues) {
    TempDir temp;
    // A plain file stands where a parent folder must be created, so folder creation fails; the
    // error names the path, and the file is left as it was.
    write_file(temp.path() / "occupied", "a file where the folder should be");
    JsonFileStore store = JsonFileStore::open(temp.path() / "occupied" / "densitra");
    store.set_string("app", "state");
    const auto saved = store.save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().message, HasSubstr("occupied"));
    // A failed save still keeps the value in memory.
    EXPECT_EQ(store.get_string("app"), "state");
    EXPECT_EQ(read_file(temp.path() / "occupied"), "a file where the folder should be");
}

TEST(JsonFileStoreTest, TextThatIsNotUtf8IsRefusedAndThePreviousValueKept) {
    TempDir temp;
    JsonFileStore store = JsonFileStore::open(temp.path());
    store.set_string("app", "good");
    logging::CaptureLog capture;
    // Bytes 0xFF and 0xFE are not valid UTF-8: `set_string` logs one ERROR and keeps "good".
    store.set_string("app", std::string("bad \xff\xfe"));
    EXPECT_THAT(warnings(capture), ElementsAre(HasSubstr("ERROR [dnq_common::platform::store]")));
    EXPECT_EQ(store.get_string("app"), "good");
    // The refused text leaves the store able to save.
    EXPECT_TRUE(store.save().has_value());
}

}  // namespace
