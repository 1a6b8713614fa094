// Opening a workspace, scanning its folders and loading an image, checked on folders made in
// the test. Log lines and alert texts are written out by hand from the product's tables.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/app_stats.hpp"
#include "dnq_common/models/data.hpp"
#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/platform/logging.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using dnq_common::models::AlertCode;
using dnq_common::models::AppStats;
using dnq_common::models::Data;
using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::ImageLoadState;
using dnq_common::models::TabCategory;
using dnq_common::platform::logging::CaptureLog;
using dnq_common::utils::ErrorKind;
using dnq_test::TempFolder;
using dnq_test::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Texts of the alert table.
const std::string kWorkspaceMissing = "Workspace does not exist.";
// Raised when the scan of a workspace fails. It is raised whether the experiment is new or already
// stored, and it is logged at WARN level rather than ERROR.
const std::string kFilesIncomplete =
    "Failed to process all data files in new workspace. Some data may be missing.";
// Expected both when the experiment file holds bytes that are not UTF-8 and when its JSON cannot
// be parsed.
const std::string kStateFileReadError = "App state file read error.";
// Expected when the path of the experiment file is a folder, which makes the read fail with "Is a
// directory".
const std::string kNotAFile =
    "The experiment file is a folder or a special file, not a file. The experiment cannot be "
    "opened.";
// The alert the test expects adds a second line naming the chosen file, e.g. this text +
// "\nOpened: \"a.dnq\".".
const std::string kSeveralFiles =
    "This workspace holds several experiment files. Changes are saved to the one opened.";
// Expected in two cases: an image whose name is not UTF-8, and a workspace path that is not UTF-8.
const std::string kInvalidImagePath =
    "Invalid image path format, check for special characters. Image will not be loaded.";
const std::string kContentLoadFailed =
    "Failed to load image content. Please check the file path and format.";
const std::string kImageNotFound = "Image not found. Please check the file path.";

// The error message of a scan that met a failing subfolder. Each ancestor folder up to the
// workspace also logs it, and it is what the top-level scan returns, even when the deepest failure
// has a different message.
const std::string kScanIncomplete =
    "Errors occurred while reading directory. Expect a some data to be missing.";

// Builds the exact log line that raising an ERROR alert writes. Captured lines are compared with
// it by equality, so the level tag and the target must match character for character.
std::string error_alert_line(const std::string& text) {
    return "ERROR [dnq_common::models::alert] " + text;
}
// The WARN counterpart, used for kFilesIncomplete, which is logged at WARN rather than ERROR.
std::string warn_alert_line(const std::string& text) {
    return "WARN [dnq_common::models::alert] " + text;
}

/// Writes an 8-bit grey PNG of `width` x `height` whose every pixel is `value`.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height,
               std::uint8_t value) {
    // Binary mode, because PNG data must not be altered by any text translation.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // On failure, ASSERT_NE returns from this void function at once, so no libpng call is made on
    // a null file.
    ASSERT_NE(file, nullptr) << path;
    // No custom error handlers are passed, so a libpng error longjmps back to the setjmp below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Every pixel has the same value, so one row of `width` bytes (8-bit grey is one byte per
    // pixel) is reused for every line.
    std::vector<std::uint8_t> row(width, value);
    // setjmp returns 0 on its first pass. A libpng error jumps back here with a non-zero value and
    // lands in the else branch.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // Writes `height` identical rows. For example, write_png(p, 4, 3, 200) writes 3 rows of
        // four bytes each with value 200.
        for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
        png_write_end(png, nullptr);
    } else {
        ADD_FAILURE() << "libpng failed writing " << path;
    }
    // Runs on both the success path and the error path, and before fclose, so the structures never
    // outlive the stream they write to.
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// A 2x3 grey image at value 40. Most tests only need a real image file to exist, not particular
// pixels.
void write_tiny_png(const fs::path& path) {
    write_png(path, 2, 3, 40);
}

// Keeps the order of data.images, so ElementsAre checks order while UnorderedElementsAreArray
// ignores it.
std::vector<std::string> rel_paths(const Data& data) {
    std::vector<std::string> out;
    for (const ImageData& image : data.images) out.push_back(image.rel_path.string());
    return out;
}

/// `count` nested folders "d1/d2/.../d<count>" as a relative path.
fs::path chain(unsigned count) {
    // chain(0) is an empty path, so ws / chain(0) / "a.png" is just ws/a.png. chain(3) is
    // d1/d2/d3.
    fs::path out;
    for (unsigned i = 1; i <= count; ++i) out /= "d" + std::to_string(i);
    return out;
}

// The alert queue lives for the whole process: every test starts and ends with an empty one.
class WorkspaceTest : public ::testing::Test {
  protected:
    // Checks that the temporary folder was made, then drains any alerts left in the process-wide
    // queue, so each test sees only the alerts it causes.
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        // The returned texts are discarded on purpose; only the emptying matters here.
        take_alert_texts();
    }
    // Draining again keeps alerts that a test did not take from reaching the next test.
    void TearDown() override { take_alert_texts(); }

    /// The texts of the pending alerts, oldest first; empties the queue.
    static std::vector<std::string> take_alert_texts() {
        std::vector<std::string> texts;
        // The lock is tried rather than waited for. A falsy result means the queue could not be
        // locked; the test then fails and gets an empty list instead of blocking.
        auto pending = dnq_common::models::try_lock_alerts();
        if (!pending) {
            ADD_FAILURE() << "alert queue busy";
            return texts;
        }
        for (const auto& alert : pending->alerts()) texts.push_back(alert.text);
        // Clears through the locked handle, so the shared queue is empty after the call, as the
        // doc comment promises.
        pending->alerts().clear();
        return texts;
    }

    // The per-test temporary folder. Tests build workspaces below it.
    const fs::path& root() const { return root_.path(); }

    // Each test fixture gets its own temporary folder and log capture. log_.lines() returns the
    // lines captured so far, and log_.clear() drops them.
    TempFolder root_;
    CaptureLog log_;
};

// ---- Opening: the failure table and the outcomes of a good opening ----

struct OpeningCase {
    // Shown through SCOPED_TRACE, so a failing expectation names its table row.
    const char* label;
    /// Prepares the folder tree under the test's root and returns the workspace to open.
    std::function<fs::path(const fs::path& root)> setup;
    /// Every line the opening logs, in order (alert lines included).
    std::function<std::vector<Matcher<std::string>>(const fs::path& workspace)> lines;
    // Alert texts expected in the queue after the opening, oldest first.
    std::vector<std::string> alerts;
    /// Error expected, or none for a successful opening with `images` images.
    std::optional<ErrorKind> error_kind;
    // None means the message is not compared, as for JSON parse errors whose text comes from the
    // parser.
    std::optional<std::string> error_message;
    // Only read for successful openings. It is checked both against data.images and against the
    // rise in new_image_count.
    std::size_t images = 0;
};

// Used by rows whose opening must log nothing at all.
std::vector<Matcher<std::string>> no_lines(const fs::path&) {
    return {};
}

// Each row runs in its own TempFolder, so files made by one row are never seen by another.
const OpeningCase kOpeningCases[] = {
    {"workspace is a file",
     [](const fs::path& root) {
         // The workspace path is a regular file. It is refused with NotFound and the same alert as
         // a missing folder.
         write_file(root / "plain", "x");
         return root / "plain";
     },
     [](const fs::path&) -> std::vector<Matcher<std::string>> {
         // The alert line is the only log line expected in this case.
         return {Eq(error_alert_line(kWorkspaceMissing))};
     },
     {kWorkspaceMissing},
     ErrorKind::NotFound,
     "Workspace directory does not exist or is a file."},
    {"workspace is missing",
     [](const fs::path& root) { return root / "gone"; },
     [](const fs::path&) -> std::vector<Matcher<std::string>> {
         // A path that does not exist gives the same error kind, message and alert as the regular
         // file above.
         return {Eq(error_alert_line(kWorkspaceMissing))};
     },
     {kWorkspaceMissing},
     ErrorKind::NotFound,
     "Workspace directory does not exist or is a file."},
    {"workspace exists but cannot be listed (a named pipe)",
     [](const fs::path& root) {
         ::mkfifo((root / "pipe").c_str(), 0600);
         // A named pipe gives Other with no log line and no alert, unlike the regular-file row,
         // which gets NotFound with an alert.
         return root / "pipe";
     },
     no_lines,
     {},
     ErrorKind::Other,
     std::nullopt},
    {"experiment file unreadable (a folder named .dnq)",
     [](const fs::path& root) {
         // A folder named exp.dnq stands where the experiment file is expected, so reading it
         // fails with "Is a directory (os error 21)".
         fs::create_directories(root / "ws" / "exp.dnq");
         return root / "ws";
     },
     [](const fs::path& ws) -> std::vector<Matcher<std::string>> {
         // The read error is logged in a Debug-like form, "Error { kind: ..., message: \"...\" }",
         // followed by the alert line.
         return {Eq("ERROR [dnq_common::models::experiment] Failed to read experiment file " +
                    (ws / "exp.dnq").string() +
                    ": Error { kind: Other, message: \"Is a directory (os error 21)\" }"),
                 Eq(error_alert_line(kNotAFile))};
     },
     {kNotAFile},
     ErrorKind::Other,
     "Is a directory (os error 21)"},
    {"experiment file is not UTF-8 text",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         // The name value holds a byte the row label calls not UTF-8. The read fails with
         // InvalidData before any JSON is parsed.
         write_file(root / "ws" / "exp.dnq", "{\"metadata\":{\"name\":\"\xff\"}}");
         return root / "ws";
     },
     [](const fs::path& ws) -> std::vector<Matcher<std::string>> {
         return {Eq("ERROR [dnq_common::models::experiment] Failed to read experiment file " +
                    (ws / "exp.dnq").string() +
                    ": Error { kind: InvalidData, message: \"stream did not contain valid "
                    "UTF-8\" }"),
                 Eq(error_alert_line(kStateFileReadError))};
     },
     {kStateFileReadError},
     ErrorKind::InvalidData,
     "stream did not contain valid UTF-8"},
    {"experiment file ends early",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         // JSON cut off after a key. The expected kind is UnexpectedEof, and only the prefix of
         // the log line is matched because the rest is the parser's own text.
         write_file(root / "ws" / "exp.dnq", "{\"metadata\":");
         return root / "ws";
     },
     [](const fs::path& ws) -> std::vector<Matcher<std::string>> {
         return {StartsWith("ERROR [dnq_common::models::experiment] Failed to parse experiment "
                            "JSON from " +
                            (ws / "exp.dnq").string() + ": "),
                 Eq(error_alert_line(kStateFileReadError))};
     },
     {kStateFileReadError},
     ErrorKind::UnexpectedEof,
     std::nullopt},
    {"experiment file is not JSON",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         // Malformed JSON, as opposed to truncated JSON, gives InvalidData instead of
         // UnexpectedEof.
         write_file(root / "ws" / "exp.dnq", "{]");
         return root / "ws";
     },
     [](const fs::path& ws) -> std::vector<Matcher<std::string>> {
         return {StartsWith("ERROR [dnq_common::models::experiment] Failed to parse experiment "
                            "JSON from " +
                            (ws / "exp.dnq").string() + ": "),
                 Eq(error_alert_line(kStateFileReadError))};
     },
     {kStateFileReadError},
     ErrorKind::InvalidData,
     std::nullopt},
    {"image file vanished between listing and check (dangling link)",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         write_tiny_png(root / "ws" / "kept.png");
         // A link to a file that does not exist is listed under the name ghost.png but fails the
         // existence check. The opening still succeeds with the one real image.
         fs::create_symlink(root / "nowhere.png", root / "ws" / "ghost.png");
         return root / "ws";
     },
     [](const fs::path& ws) -> std::vector<Matcher<std::string>> {
         const std::string full = (ws / "ghost.png").string();
         // Three lines in this order: the image_data error, the alert it raises, then the
         // data-level warning that quotes the relative path and repeats the error.
         return {Eq("ERROR [dnq_common::models::image_data] Image path does not exist: " + full),
                 Eq(error_alert_line(kImageNotFound)),
                 Eq("WARN [dnq_common::models::data] Failed to create image from path "
                    "\"ghost.png\": Image path does not exist: " +
                    full)};
     },
     {kImageNotFound},
     std::nullopt,
     std::nullopt,
     1},
    {"new workspace without images",
     [](const fs::path& root) {
         // An empty folder and a file that is not an image. The opening succeeds with zero images
         // but still counts one new experiment.
         fs::create_directories(root / "ws" / "empty");
         write_file(root / "ws" / "notes.txt", "n");
         return root / "ws";
     },
     no_lines,
     {},
     std::nullopt,
     std::nullopt,
     0},
};

// Runs every row of kOpeningCases against a fresh folder and fresh AppStats.
TEST_F(WorkspaceTest, OpeningFailureTable) {
    for (const OpeningCase& c : kOpeningCases) {
        SCOPED_TRACE(c.label);
        // A folder per row, separate from the fixture's root_.
        TempFolder case_root;
        const fs::path workspace = c.setup(case_root.path());
        // Cleared after setup, so only the lines written by the opening itself are compared.
        log_.clear();
        AppStats stats;
        // A copy taken before the call. The failure branch compares the whole AppStats against it
        // with ==.
        const AppStats before = stats;

        auto opened = Experiment::load_or_create(workspace, stats);

        // ElementsAreArray requires exactly these lines, in this order, with none extra.
        EXPECT_THAT(log_.lines(), ElementsAreArray(c.lines(workspace)));
        EXPECT_THAT(take_alert_texts(), ElementsAreArray(c.alerts));
        if (c.error_kind) {
            // ASSERT stops this row before error() is read on a value that holds no error.
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().kind, *c.error_kind);
            if (c.error_message) {
                EXPECT_EQ(opened.error().message, *c.error_message);
            }
            EXPECT_EQ(stats, before) << "a failed opening changes no counter";
        } else {
            // gtest streams the message only when the assertion fails, so error() is read only
            // when the opening failed.
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            EXPECT_EQ(opened->data.images.size(), c.images);
            // A successful opening with no experiment file counts one new experiment and adds
            // every image found to new_image_count.
            EXPECT_EQ(stats.new_experiment_count, before.new_experiment_count + 1);
            EXPECT_EQ(stats.new_image_count, before.new_image_count + c.images);
        }
    }
}

// Opens a folder with no experiment file and checks every default the new experiment gets.
TEST_F(WorkspaceTest, NewWorkspaceGetsAFreshExperimentNamedAfterItsUuid) {
    const fs::path ws = root() / "blots";
    fs::create_directories(ws / "day2");
    write_tiny_png(ws / "gel1.png");
    // The file holds PNG data under a .jpg name. The scan accepts it by extension alone.
    write_tiny_png(ws / "day2" / "gel2.jpg");  // not decoded by the scan
    AppStats stats;
    stats.new_experiment_count = 4;
    // One below the maximum. Adding two images would overflow, so the test can observe saturation.
    stats.new_image_count = std::numeric_limits<std::uint64_t>::max() - 1;

    auto opened = Experiment::load_or_create(ws, stats);

    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const Experiment& experiment = *opened;
    EXPECT_EQ(experiment.metadata.name, "New Experiment");
    EXPECT_EQ(experiment.metadata.description, "");
    EXPECT_EQ(experiment.metadata.workspace, ws);
    // The state file path is derived from the new UUID: <workspace>/<uuid>.dnq.
    EXPECT_EQ(experiment.state_file, ws / (experiment.metadata.uuid.to_string() + ".dnq"));
    EXPECT_EQ(experiment.current_tab.category, TabCategory::Metadata);
    EXPECT_EQ(experiment.current_tab.ind, 0U);
    EXPECT_THAT(rel_paths(experiment.data),
                UnorderedElementsAreArray({std::string("gel1.png"), std::string("day2/gel2.jpg")}));
    for (const ImageData& image : experiment.data.images) {
        EXPECT_EQ(image.base_path, ws);
        // The scan only records images; none of them is decoded while opening.
        EXPECT_EQ(image.load_state, ImageLoadState::NotTried);
        EXPECT_FALSE(image.processor.has_value());
        EXPECT_TRUE(image.settings.invert);
        EXPECT_TRUE(image.lanes.empty());
    }
    // The state file path is chosen but the file does not yet exist.
    EXPECT_FALSE(fs::exists(*experiment.state_file)) << "nothing is written when opening";
    EXPECT_EQ(stats.new_experiment_count, 5U);
    // max - 1 + 2 stops at the maximum instead of wrapping to 0.
    EXPECT_EQ(stats.new_image_count, std::numeric_limits<std::uint64_t>::max()) << "saturates";
    // A new experiment leaves the counter of opened experiments unchanged.
    EXPECT_EQ(stats.opened_experiment_count, 0U);
    EXPECT_THAT(log_.lines(), IsEmpty());
    EXPECT_THAT(take_alert_texts(), IsEmpty());
}

// Sets the file's modification time to `seconds` after the epoch.
void set_written(const fs::path& path, std::time_t seconds) {
    // Sets both the access time and the modification time to `seconds`, with zero nanoseconds.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // AT_FDCWD resolves a relative path against the working directory. The paths here are absolute
    // anyway.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each row names a file written earlier than another, or a file matching the remembered UUID, so
// the expected pick cannot come from the order of the directory listing.
TEST_F(WorkspaceTest, OfSeveralExperimentFilesTheChoiceNeverDependsOnTheListingOrder) {
    const std::string last_open = "6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
    // document("a") yields {"metadata":{"name":"a"}}. With a UUID it yields
    // {"metadata":{"uuid":"<uuid>","name":"a"}}.
    const auto document = [](const std::string& name, const std::string& uuid = "") {
        return R"({"metadata":{)" + (uuid.empty() ? "" : R"("uuid":")" + uuid + R"(",)") +
               R"("name":")" + name + R"("}})";
    };
    struct File {
        std::string name;
        // An empty content makes a folder at the name instead of a file; its time is still set.
        std::string content;  // empty: a folder stands at the name
        std::time_t written;
    };
    struct Case {
        const char* label;
        std::vector<File> files;
        // When true, the last_open UUID is passed to load_or_create as the remembered experiment.
        bool remembered;
        std::string opened;
        // Whether the several-files alert is expected. It is false when only one real file is
        // present.
        bool told;
    };
    // Rules shown by the rows: a file matching the remembered UUID wins even when older; among
    // several matching files, or when nothing is remembered, the newest wins; equal times fall
    // back to the first name; a folder named .dnq is not counted.
    const std::vector<Case> cases = {
        // Both orders of the same names, so one of them is against the listing.
        {"the newer of two, first by name",
         {{"a.dnq", document("a"), 2000}, {"b.dnq", document("b"), 1000}},
         false,
         "a.dnq",
         true},
        {"the newer of two, last by name",
         {{"a.dnq", document("a"), 1000}, {"b.dnq", document("b"), 2000}},
         false,
         "b.dnq",
         true},
        {"a backup copy, older than the real file",
         {{"backup.dnq", document("backup", last_open), 1000},
          {"real.dnq", document("real", last_open), 3000}},
         true,
         "real.dnq",
         true},
        {"the experiment last open here, though older",
         {{"mine.dnq", document("mine", last_open), 1000},
          {"theirs.dnq", document("theirs"), 3000}},
         true,
         "mine.dnq",
         true},
        {"written at the same moment: the first by name",
         {{"y.dnq", document("y"), 1000}, {"x.dnq", document("x"), 1000}},
         false,
         "x.dnq",
         true},
        {"a folder so named beside the file",
         {{"a.dnq", "", 5000}, {"b.dnq", document("b"), 1000}},
         false,
         "b.dnq",
         false},
    };
    // Each row gets its own workspace, so files from one row never compete in another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder case_root;
        const fs::path ws = case_root.path() / "ws";
        fs::create_directories(ws);
        for (const File& file : c.files) {
            if (file.content.empty()) {
                fs::create_directories(ws / file.name);
            } else {
                write_file(ws / file.name, file.content);
            }
            // The time is set after writing, because writing stamps the file with the current
            // time.
            set_written(ws / file.name, file.written);
        }
        AppStats stats;
        std::optional<dnq_common::models::Uuid> uuid;
        // value() fails the test if the fixed UUID text does not parse.
        if (c.remembered) uuid = dnq_common::models::Uuid::parse(last_open).value();
        // Guards the row data: a UUID is present exactly when the row says one is remembered.
        ASSERT_EQ(uuid.has_value(), c.remembered);

        auto opened = Experiment::load_or_create(ws, stats, uuid);

        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_EQ(opened->state_file, ws / c.opened);
        // Each document's name is its file's stem, so a match here shows the metadata came from
        // the chosen file. For example, "b.dnq" gives the name "b".
        EXPECT_EQ(opened->metadata.name, fs::path(c.opened).stem().string());
        if (c.told) {
            EXPECT_THAT(take_alert_texts(),
                        ElementsAre(kSeveralFiles + "\nOpened: \"" + c.opened + "\"."));
        } else {
            EXPECT_THAT(take_alert_texts(), IsEmpty());
        }
    }
}

// Both rules are checked in one workspace: which files count as images and which as the experiment
// file.
TEST_F(WorkspaceTest, ExtensionRules) {
    // The experiment file's extension is compared exactly; image extensions after lower-casing.
    const fs::path ws = root() / "ws";
    fs::create_directories(ws);
    // Upper-case .DNQ is not taken as the experiment file, so its content, which is not JSON, is
    // never parsed and the experiment is new.
    write_file(ws / "exp.DNQ", "not an experiment");
    struct Entry {
        const char* name;
        bool image;
    };
    // Upper-case and mixed-case image extensions are accepted. ".png" alone, a trailing ".bak", a
    // bare dot, a non-UTF-8 extension and an extension with a space inside are expected to be
    // skipped.
    const Entry entries[] = {
        {"GEL.TIF", true},    {"a.jpg", true},      {"b.JPEG", true},  {"c.Png", true},
        {"d.tiff", true},     {"notes.txt", false}, {"README", false}, {".png", false},
        {"e.png.bak", false}, {"f.", false},        {"g.\xff", false}, {"h.jp g", false},
    };
    std::vector<std::string> expected_images;
    for (const Entry& entry : entries) {
        // The same text goes into every entry, since the scan never reads the pixels.
        write_file(ws / entry.name, "pixels are not read by the scan");
        if (entry.image) expected_images.emplace_back(entry.name);
    }
    AppStats stats;

    auto opened = Experiment::load_or_create(ws, stats);

    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_NE(opened->state_file, ws / "exp.DNQ") << "exp.DNQ is no experiment file";
    EXPECT_EQ(opened->metadata.name, "New Experiment");
    EXPECT_THAT(rel_paths(opened->data), UnorderedElementsAreArray(expected_images));
    for (const ImageData& image : opened->data.images)
        EXPECT_EQ(image.name, image.rel_path.string());
    // Skipped entries produce no warning and no alert.
    EXPECT_THAT(log_.lines(), IsEmpty()) << "skipped entries are skipped silently";
    EXPECT_THAT(take_alert_texts(), IsEmpty());
}

// ---- The depth limit ----

TEST_F(WorkspaceTest, FolderAtDepthNineteenIsScannedAndTwentyFails) {
    // The workspace itself is depth 0, so d1..d19 are depths 1 to 19.
    const fs::path ws = root() / "ws";
    fs::create_directories(ws / chain(19));
    std::vector<std::string> expected;
    // Twenty images, one per depth from 0 to 19, with the one at depth 0 directly in the
    // workspace.
    for (unsigned depth = 0; depth <= 19; ++depth) {
        write_tiny_png(ws / chain(depth) / "a.png");
        expected.push_back((chain(depth) / "a.png").string());
    }
    Data data;
    // Depth 19 is the deepest level the scan enters without error.
    ASSERT_TRUE(data.update_from_dir(ws).has_value());
    EXPECT_THAT(rel_paths(data), UnorderedElementsAreArray(expected)) << "one image per level";
    EXPECT_THAT(log_.lines(), IsEmpty());

    // An empty folder one level deeper fails the scan; every image found stays.
    fs::create_directories(ws / chain(20));
    // A fresh Data, so the images counted are only those of this second scan.
    Data deeper;
    auto scanned = deeper.update_from_dir(ws);
    // The scan reports failure but keeps every image it found, including those in folders that
    // failed.
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error().kind, ErrorKind::Other);
    // The top-level message is kScanIncomplete, not the depth message logged for the deepest
    // folder.
    EXPECT_EQ(scanned.error().message, kScanIncomplete);
    EXPECT_THAT(rel_paths(deeper), UnorderedElementsAreArray(expected));

    // Two warnings for d20 itself, then one per ancestor from d19 up to d1, each quoting
    // kScanIncomplete. That is 21 lines; the workspace folder adds none and returns the error
    // instead.
    std::vector<std::string> lines = {
        "WARN [dnq_common::models::data] Maximum folder depth of 20 exceeded while scanning "
        "directory: " +
            (ws / chain(20)).string(),
        "WARN [dnq_common::models::data] Failed to read directory " + (ws / chain(20)).string() +
            ": Maximum folder depth exceeded"};
    // The unsigned counter stops after depth 1, because --depth gives 0 and 0 >= 1 is false, so it
    // never wraps.
    for (unsigned depth = 19; depth >= 1; --depth) {
        lines.push_back("WARN [dnq_common::models::data] Failed to read directory " +
                        (ws / chain(depth)).string() + ": " + kScanIncomplete);
    }
    EXPECT_THAT(log_.lines(), ElementsAreArray(lines));
    EXPECT_THAT(take_alert_texts(), IsEmpty()) << "the scan itself raises no alert";
}

// Calls the per-folder scan directly with an explicit depth argument.
TEST_F(WorkspaceTest, DepthArgumentAtTheLimit) {
    fs::create_directories(root() / "x");
    write_tiny_png(root() / "x" / "a.png");
    Data data;
    // Depth 19 is accepted. Relative paths are taken against the first argument, so the image is
    // recorded as x/a.png.
    EXPECT_TRUE(data.get_files_from_dir(root(), root() / "x", 19).has_value());
    EXPECT_THAT(rel_paths(data), ElementsAre("x/a.png"));
    // Depth 20, depth 21 and the largest unsigned value are all refused at once with InvalidInput.
    // The maximum does not wrap round to a small depth.
    for (unsigned depth : {20U, 21U, std::numeric_limits<unsigned>::max()}) {
        SCOPED_TRACE(depth);
        auto result = data.get_files_from_dir(root(), root() / "x", depth);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(result.error().message, "Maximum folder depth exceeded");
    }
    // Only the image from the depth-19 call remains; the refused calls added nothing.
    EXPECT_EQ(data.images.size(), 1U);
}

// A new workspace whose scan fails is not opened at all.
TEST_F(WorkspaceTest, TooDeepFolderInNewWorkspaceOpensNothing) {
    const fs::path ws = root() / "ws";
    fs::create_directories(ws / chain(20));
    write_tiny_png(ws / "a.png");
    AppStats stats;
    const AppStats before = stats;

    auto opened = Experiment::load_or_create(ws, stats);

    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ErrorKind::Other);
    EXPECT_EQ(opened.error().message, kScanIncomplete);
    EXPECT_THAT(take_alert_texts(), ElementsAre(kFilesIncomplete));
    // The alert is raised at WARN level, and its line is the last one logged.
    EXPECT_THAT(log_.lines().back(), Eq(warn_alert_line(kFilesIncomplete)));
    // The failed opening leaves every counter unchanged.
    EXPECT_EQ(stats, before);
}

// With an existing experiment file, the same scan failure still opens the experiment with the
// images that were found.
TEST_F(WorkspaceTest, TooDeepFolderInExistingExperimentOpensWithWhatWasFound) {
    const fs::path ws = root() / "ws";
    fs::create_directories(ws / chain(20));
    write_tiny_png(ws / "a.png");
    // Depth 19 is still within the limit, so this image is found even though d20 below fails.
    write_tiny_png(ws / chain(19) / "deep.png");
    write_file(ws / "exp.dnq", R"({"metadata":{"name":"Blot"}})");
    AppStats stats;

    auto opened = Experiment::load_or_create(ws, stats);

    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->metadata.name, "Blot");
    EXPECT_THAT(
        rel_paths(opened->data),
        UnorderedElementsAreArray({std::string("a.png"), (chain(19) / "deep.png").string()}));
    EXPECT_THAT(take_alert_texts(), ElementsAre(kFilesIncomplete));
    const std::vector<std::string> lines = log_.lines();
    ASSERT_GE(lines.size(), 2U);
    // The WARN alert line comes first, then the experiment's own warning carrying the scan error
    // in its Debug-like form.
    EXPECT_EQ(lines[lines.size() - 2], warn_alert_line(kFilesIncomplete)) << "alert, then warning";
    EXPECT_EQ(lines.back(),
              "WARN [dnq_common::models::experiment] Some data files referenced in experiment "
              "couldn't be loaded: Error { kind: Other, message: \"" +
                  kScanIncomplete + "\" }");
    // Counted as one opened experiment with two images; no new experiment is counted.
    EXPECT_EQ(stats.opened_experiment_count, 1U);
    EXPECT_EQ(stats.opened_image_count, 2U);
    EXPECT_EQ(stats.new_experiment_count, 0U);
}

// ---- Links: followed folder by folder, but no folder is entered twice ----

/// What a scan found, as reported by the child process that ran it.
struct ChildScan {
    // True when the child's first report line was "ok".
    bool succeeded = false;
    // A set, so a path reported twice appears once here.
    std::set<std::string> rel_paths;
    // Counts every reported path, so a duplicate shows as image_count > rel_paths.size().
    std::size_t image_count = 0;
};

/// Scans `ws` in a child process that must end within `timeout`, so a scan that a link loop
/// sends round and round fails the test instead of hanging the run. None when it did not end.
std::optional<ChildScan> scan_in_child(const fs::path& ws, std::chrono::seconds timeout) {
    // The child writes its report into fds[1]; the parent reads it from fds[0].
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    // Forking lets the parent kill a scan that never ends. The child leaves through _exit, so no
    // exit handlers or test teardown run in it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Data data;
        // The scan runs only in the child; its outcome reaches the parent solely through the pipe.
        const bool ok = data.update_from_dir(ws).has_value();
        // The report format: the first line is "ok" or "error", followed by one relative path per
        // line.
        std::string report = ok ? "ok\n" : "error\n";
        for (const ImageData& image : data.images) report += image.rel_path.string() + "\n";
        // Loops because write may write only part of the buffer; it stops on any error or
        // zero-length write.
        for (std::size_t done = 0; done < report.size();) {
            const ssize_t wrote = ::write(fds[1], report.data() + done, report.size() - done);
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // A fork failure returns none; the write end is already closed and the read end is closed
    // here.
    if (pid < 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    // The deadline is measured on the steady clock, so changes to the wall clock do not move it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string report;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fds[0], POLLIN, 0};
        // A 50 ms poll lets the loop recheck the deadline. A timeout or a poll error simply loops
        // again.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        char buffer[65536];
        // Reads whatever is available, up to 64 KiB at a time, and appends it to the report.
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        // A return of 0 means end of file: the child has exited and the parent closed its own
        // write end earlier. An error is also taken as the end.
        if (got <= 0) {
            ended = true;
            break;
        }
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // The child is killed only when it is still running past the deadline.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // None tells the caller the scan did not finish within `timeout`.
    if (!ended) return std::nullopt;

    ChildScan scan;
    std::size_t start = 0;
    bool first = true;
    // Splits the report on newlines. Text after the last newline is ignored.
    for (std::size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = report.substr(start, end - start);
        if (first) {
            // The first line carries only the status; every later line is an image path.
            scan.succeeded = line == "ok";
            first = false;
            continue;
        }
        scan.rel_paths.insert(line);
        ++scan.image_count;
    }
    return scan;
}

// One row of the link table.
struct LinkCase {
    const char* label;
    /// Builds the tree under the test's root and returns the workspace.
    std::function<fs::path(const fs::path& root)> setup;
    /// The relative paths the scan may find; a case whose outcome depends on the listing order
    /// lists each accepted outcome.
    std::vector<std::set<std::string>> accepted;
};

// Every row is scanned in a child process with a 10 s limit, so a scan that loops fails the test
// instead of hanging it.
TEST_F(WorkspaceTest, LinkLoopsAreEnteredOnceAndAddNoPhantomImages) {
    const LinkCase cases[] = {
        {"two links to the workspace's own folder, one of them relative",
         [](const fs::path& root) {
             const fs::path ws = root / "ws";
             fs::create_directories(ws / "sub");
             write_tiny_png(ws / "a.png");
             write_tiny_png(ws / "sub" / "b.png");
             // An absolute link and a relative link ("..", seen from sub) both lead back to ws.
             // Each image must still be found only once.
             fs::create_directory_symlink(ws, ws / "loop");
             fs::create_directory_symlink("..", ws / "sub" / "up");
             return ws;
         },
         {{"a.png", "sub/b.png"}}},
        {"a link to an ancestor is not followed",
         [](const fs::path& root) {
             const fs::path ws = root / "outer" / "ws";
             fs::create_directories(ws);
             fs::create_directories(root / "outer" / "side");
             write_tiny_png(ws / "a.png");
             write_tiny_png(root / "outer" / "side" / "c.png");
             // A link to the workspace's parent. If it were followed, side/c.png would be reached
             // and side/back would lead into ws once more.
             fs::create_directory_symlink(root / "outer", ws / "up");
             // The ancestor's sibling links back into the workspace as well.
             fs::create_directory_symlink(ws, root / "outer" / "side" / "back");
             return ws;
         },
         {{"a.png"}}},
        {"a link to / is not followed",
         [](const fs::path& root) {
             const fs::path ws = root / "ws";
             fs::create_directories(ws);
             write_tiny_png(ws / "a.png");
             // A link to the filesystem root; nothing is found through it.
             fs::create_directory_symlink("/", ws / "everything");
             return ws;
         },
         {{"a.png"}}},
        {"two folders outside the workspace linking to each other",
         [](const fs::path& root) {
             const fs::path ws = root / "ws";
             fs::create_directories(ws);
             fs::create_directories(root / "e1");
             fs::create_directories(root / "e2");
             write_tiny_png(root / "e1" / "1.png");
             write_tiny_png(root / "e2" / "2.png");
             fs::create_directory_symlink(root / "e2", root / "e1" / "to_e2");
             fs::create_directory_symlink(root / "e1", root / "e2" / "to_e1");
             // e1 and e2 link to each other, and ws/out leads into e1. Both images are found once,
             // and to_e2/to_e1 is not re-entered because e1 was already scanned.
             fs::create_directory_symlink(root / "e1", ws / "out");
             return ws;
         },
         {{"out/1.png", "out/to_e2/2.png"}}},
        // The names below are chosen so that a walk in name order, or in the order of
        // creation, would meet a link first: the path without links must win regardless.
        {"a second name for a folder of the workspace: its images once, by the path without links",
         [](const fs::path& root) {
             const fs::path ws = root / "ws";
             fs::create_directories(ws / "data");
             write_tiny_png(ws / "data" / "g.png");
             // "alias" sorts before "data", yet the image is expected under data/, the path
             // without links.
             fs::create_directory_symlink(ws / "data", ws / "alias");
             return ws;
         },
         {{"data/g.png"}}},
        {"a link inside a folder met before the folder's own path",
         [](const fs::path& root) {
             const fs::path ws = root / "ws";
             fs::create_directories(ws / "b");
             // Both b/l and aaa lead to zzz/raw and are met before zzz in name order; the expected
             // path is still zzz/raw/g.png.
             fs::create_directory_symlink("../zzz/raw", ws / "b" / "l");
             fs::create_directory_symlink("zzz/raw", ws / "aaa");
             fs::create_directories(ws / "zzz" / "raw");
             write_tiny_png(ws / "zzz" / "raw" / "g.png");
             return ws;
         },
         {{"zzz/raw/g.png"}}},
        {"two links to one folder outside: the first in name order",
         [](const fs::path& root) {
             const fs::path ws = root / "ws";
             fs::create_directories(ws);
             fs::create_directories(root / "shared");
             write_tiny_png(root / "shared" / "o.png");
             // The links are created in the order b, a, c; the expected result follows name order,
             // so a_link wins.
             fs::create_directory_symlink(root / "shared", ws / "b_link");
             fs::create_directory_symlink(root / "shared", ws / "a_link");
             fs::create_directory_symlink(root / "shared", ws / "c_link");
             return ws;
         },
         {{"a_link/o.png"}}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row builds its tree in its own temporary folder.
        const TempFolder folder;
        const fs::path ws = c.setup(folder.path());

        const std::optional<ChildScan> scan = scan_in_child(ws, std::chrono::seconds(10));

        ASSERT_TRUE(scan.has_value()) << "the scan did not end within 10 s";
        EXPECT_TRUE(scan->succeeded) << "a folder already scanned is no error";
        // A mismatch here means the child reported the same path more than once.
        EXPECT_EQ(scan->image_count, scan->rel_paths.size()) << "an image found twice";
        // The scan's set of paths must equal one of the row's accepted outcomes.
        EXPECT_THAT(c.accepted, ::testing::Contains(scan->rel_paths));
    }
}

// ---- Rescanning an existing experiment ----

TEST_F(WorkspaceTest, AFolderWithTwoNamesKeepsTheNameTheExperimentRecords) {
    // recorded holds the relative paths the experiment already has before the rescan; after holds
    // the expected list, in order.
    struct Case {
        const char* label;
        std::vector<std::string> recorded;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"recorded under the link", {"latest/blot.png"}, {"latest/blot.png", "latest/new.png"}},
        {"recorded under the folder", {"raw/blot.png"}, {"raw/blot.png", "raw/new.png"}},
        {"recorded under both, as an earlier scan left it",
         {"latest/blot.png", "raw/blot.png"},
         {"latest/blot.png", "raw/blot.png", "raw/new.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TempFolder folder;
        const fs::path ws = folder.path() / "ws";
        fs::create_directories(ws / "raw");
        write_tiny_png(ws / "raw" / "blot.png");
        write_tiny_png(ws / "raw" / "new.png");
        // A relative link, so latest and raw are two names for one folder.
        fs::create_directory_symlink("raw", ws / "latest");

        Data data;
        for (const std::string& rel : c.recorded) {
            ImageData image;
            image.rel_path = rel;
            // Gives each recorded image one default lane before the rescan.
            image.lanes.emplace_back();
            data.images.push_back(std::move(image));
        }
        // The rescan merges the files on disk into the recorded images.
        ASSERT_TRUE(data.update_from_dir(ws).has_value());

        // Recorded images keep their place and names. raw/blot.png is not added again when it is
        // recorded only as latest/blot.png, and raw/new.png is appended under the folder's own
        // path.
        EXPECT_THAT(rel_paths(data), ElementsAreArray(c.after));
        for (const ImageData& image : data.images) {
            // Every image, recorded or new, gets the scanned workspace as its base path.
            EXPECT_EQ(image.base_path, std::optional<fs::path>(ws)) << image.rel_path;
        }
    }
}

TEST_F(WorkspaceTest, MovedWorkspaceIsRescannedAndImagesKeepTheirRois) {
    const fs::path old_place = root() / "old";
    fs::create_directories(old_place / "sub");
    write_tiny_png(old_place / "sub" / "b.png");
    write_tiny_png(old_place / "c.png");
    // The stored workspace and state file name the old place; the stored image has an ROI.
    write_file(old_place / "exp.dnq",
               R"({"metadata":{"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Blot",)"
               R"("workspace":"/somewhere/else"},"data":{"images":[{"name":"b.png",)"
               R"("rel_path":"sub/b.png","settings":{"invert":false},"lanes":[{"roi":)"
               R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","x":1,"y":2,"width":3,)"
               R"("height":4}}]}]},"state_file":"/somewhere/else/exp.dnq"})");
    const fs::path new_place = root() / "moved";
    // Moving the folder leaves the stored paths stale; the opening must use the folder it is
    // given.
    fs::rename(old_place, new_place);
    AppStats stats;

    auto opened = Experiment::load_or_create(new_place, stats);

    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const Experiment& experiment = *opened;
    EXPECT_EQ(experiment.metadata.workspace, new_place);
    EXPECT_EQ(experiment.state_file, new_place / "exp.dnq");
    EXPECT_EQ(experiment.metadata.name, "Blot");
    // The stored image stays first and the newly found c.png is appended after it.
    ASSERT_THAT(rel_paths(experiment.data), ElementsAre("sub/b.png", "c.png"))
        << "the known image keeps its place, the new one is appended";
    const ImageData& known = experiment.data.images[0];
    EXPECT_EQ(known.base_path, new_place);
    // Stored settings survive the rescan instead of being reset to defaults.
    EXPECT_FALSE(known.settings.invert);
    ASSERT_EQ(known.lanes.size(), 1U);
    ASSERT_TRUE(known.lanes[0].roi.has_value());
    EXPECT_EQ(known.lanes[0].roi->id.to_string(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(known.lanes[0].roi->x, 1U);
    EXPECT_EQ(known.lanes[0].roi->height, 4U);
    EXPECT_EQ(experiment.data.images[1].base_path, new_place);
    // The new image gets the default setting, invert true.
    EXPECT_TRUE(experiment.data.images[1].settings.invert);
    EXPECT_EQ(stats.opened_experiment_count, 1U);
    // Both images count as opened images, the stored one and the new one.
    EXPECT_EQ(stats.opened_image_count, 2U);
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(WorkspaceTest, RescanKeepsImagesWhoseFileIsGone) {
    const fs::path ws = root() / "ws";
    fs::create_directories(ws);
    // One stored image has no file on disk; the other is stored with a redundant "//./" in its
    // path.
    write_file(ws / "exp.dnq", R"({"data":{"images":[{"name":"gone.png","rel_path":"gone.png"},)"
                               R"({"name":"here.png","rel_path":"sub//./here.png"}]}})");
    fs::create_directories(ws / "sub");
    write_tiny_png(ws / "sub" / "here.png");
    AppStats stats;

    auto opened = Experiment::load_or_create(ws, stats);

    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // The two spellings of the path are matched as one image, so no second entry is added for
    // sub/here.png.
    ASSERT_EQ(opened->data.images.size(), 2U) << "sub//./here.png and sub/here.png are one image";
    ImageData& gone = opened->data.images[0];
    // The image whose file is gone is kept, but without a base path.
    EXPECT_FALSE(gone.base_path.has_value());
    EXPECT_EQ(opened->data.images[1].base_path, ws);
    // Cleared so that only the lines from the load attempt are compared.
    log_.clear();
    // Loading fails on the missing base path and raises the image-not-found alert.
    gone.try_load_image();
    EXPECT_EQ(gone.load_state, ImageLoadState::Failed);
    EXPECT_THAT(log_.lines(),
                ElementsAre("ERROR [dnq_common::models::image_data] Base path is not set for "
                            "ImageData. Cannot load image.",
                            error_alert_line(kImageNotFound)));
    EXPECT_THAT(take_alert_texts(), ElementsAre(kImageNotFound));
}

// ---- Paths that are not UTF-8 ----

TEST_F(WorkspaceTest, ImageNamesThatAreNotUtf8AreSkippedWithAnAlert) {
    const fs::path ws = root() / "ws";
    // One image has a name that is not UTF-8, and another sits in a folder whose name is not
    // UTF-8; both are expected to be skipped.
    fs::create_directories(ws / "ok" / "\xfe sub");
    write_tiny_png(ws / "\xff.png");
    write_tiny_png(ws / "ok" / "\xfe sub" / "a.png");
    write_tiny_png(ws / "ok" / "fine.png");
    AppStats stats;

    auto opened = Experiment::load_or_create(ws, stats);

    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_THAT(rel_paths(opened->data), ElementsAre("ok/fine.png"));
    // One alert for each of the two skipped images.
    EXPECT_THAT(take_alert_texts(), ElementsAre(kInvalidImagePath, kInvalidImagePath));
    // Only the readable image is counted as new.
    EXPECT_EQ(stats.new_image_count, 1U);
    // Each skipped image is named in a warning before its alert line.
    const std::vector<std::string> lines = log_.lines();
    // Two lines per skipped image: a warning, then the alert line. Only the first pair is checked
    // in detail.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_THAT(lines[0], StartsWith("WARN [dnq_common::models::data] Image path is not valid "
                                     "UTF-8: "));
    EXPECT_EQ(lines[1], error_alert_line(kInvalidImagePath));
}

TEST_F(WorkspaceTest, WorkspacePathThatIsNotUtf8IsRefused) {
    // The last byte of the folder name is the one the test treats as not UTF-8.
    const fs::path ws = root() / "gels \xff";
    fs::create_directories(ws);
    write_tiny_png(ws / "a.png");
    AppStats stats;
    const AppStats before = stats;

    auto opened = Experiment::load_or_create(ws, stats);

    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ErrorKind::InvalidInput);
    EXPECT_THAT(take_alert_texts(), ElementsAre(kInvalidImagePath));
    // The log escapes that last byte, so the expected line drops it from the path string and
    // appends its escaped form.
    EXPECT_THAT(log_.lines(),
                ElementsAre("ERROR [dnq_common::models::experiment] Workspace path is not valid "
                            "UTF-8: \"" +
                                ws.string().substr(0, ws.string().size() - 1) + "\\xff\"",
                            error_alert_line(kInvalidImagePath)));
    // The refused opening changes no counter.
    EXPECT_EQ(stats, before);
}

// ---- Making and loading images ----

TEST_F(WorkspaceTest, CreateFromFillsTheNewImage) {
    fs::create_directories(root() / "day 1");
    write_tiny_png(root() / "day 1" / "gel.png");

    // Builds an image from a base folder and a relative path, checking that the file exists.
    auto image = ImageData::create_from(root(), "day 1/gel.png");

    ASSERT_TRUE(image.has_value());
    // The name is the file name alone, without the folder part.
    EXPECT_EQ(image->name, "gel.png");
    EXPECT_EQ(image->rel_path, "day 1/gel.png");
    EXPECT_EQ(image->base_path, root());
    EXPECT_EQ(image->associated_control_image, nullptr);
    EXPECT_TRUE(image->settings.invert);
    EXPECT_EQ(image->load_state, ImageLoadState::NotTried);

    auto missing = ImageData::create_from(root(), "nope.png");
    ASSERT_FALSE(missing.has_value());
    // io_error() gives the underlying I/O error, if any; the test asserts it is not null before
    // reading it.
    const auto* io = missing.error().io_error();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, ErrorKind::NotFound);
    EXPECT_EQ(io->message, "Image path does not exist: " + (root() / "nope.png").string());
    // A missing file also raises the image-not-found alert.
    EXPECT_THAT(take_alert_texts(), ElementsAre(kImageNotFound));
}

struct LoadingCase {
    const char* label;
    /// Makes the image to load, with files under the test's root.
    std::function<ImageData(const fs::path& root)> setup;
    /// The one line logged before the alert's own line.
    std::function<std::string(const fs::path& root)> line;
    std::string alert;
};

// Builds the fields the way create_from would, but without an existence check and without raising
// an alert.
ImageData image_at(const fs::path& base, const fs::path& rel) {
    ImageData image;
    image.name = rel.filename().string();
    image.rel_path = rel;
    image.base_path = base;
    return image;
}

// Every row fails with exactly one log line followed by one alert line.
const LoadingCase kLoadingCases[] = {
    {"no base path",
     [](const fs::path&) {
         ImageData image;
         image.rel_path = "a.png";
         return image;
     },
     [](const fs::path&) {
         return std::string(
             "ERROR [dnq_common::models::image_data] Base path is not set for "
             "ImageData. Cannot load image.");
     },
     kImageNotFound},
    {"file missing", [](const fs::path& root) { return image_at(root, "missing.png"); },
     [](const fs::path& root) {
         return "ERROR [dnq_common::models::image_data] Image path does not exist: " +
                (root / "missing.png").string();
     },
     kImageNotFound},
    {"PNG content named .tif",
     [](const fs::path& root) {
         // The file exists, so the path check passes, but loading its content fails.
         write_tiny_png(root / "really_png.tif");
         return image_at(root, "really_png.tif");
     },
     [](const fs::path& root) {
         return "ERROR [dnq_common::models::image_data] Failed to load image from path: " +
                (root / "really_png.tif").string();
     },
     kContentLoadFailed},
    {"corrupt PNG",
     [](const fs::path& root) {
         // The start of the file looks like a PNG, but what follows is not valid image data.
         write_file(root / "broken.png", "\x89PNG\r\n\x1a\nnot really");
         return image_at(root, "broken.png");
     },
     [](const fs::path& root) {
         return "ERROR [dnq_common::models::image_data] Failed to load image from path: " +
                (root / "broken.png").string();
     },
     kContentLoadFailed},
    {"a folder named like an image",
     [](const fs::path& root) {
         // A folder named like an image passes the existence check but fails at the content step.
         fs::create_directories(root / "folder.png");
         return image_at(root, "folder.png");
     },
     [](const fs::path& root) {
         return "ERROR [dnq_common::models::image_data] Failed to load image from path: " +
                (root / "folder.png").string();
     },
     kContentLoadFailed},
};

TEST_F(WorkspaceTest, LoadingFailureTable) {
    for (const LoadingCase& c : kLoadingCases) {
        SCOPED_TRACE(c.label);
        TempFolder case_root;
        // Setup runs before the log is cleared, so files it writes do not add lines to the
        // comparison.
        ImageData image = c.setup(case_root.path());
        log_.clear();

        image.try_load_image();

        // Failure also leaves no processor behind.
        EXPECT_EQ(image.load_state, ImageLoadState::Failed);
        EXPECT_FALSE(image.processor.has_value());
        EXPECT_THAT(log_.lines(), ElementsAre(c.line(case_root.path()), error_alert_line(c.alert)));
        EXPECT_THAT(take_alert_texts(), ElementsAre(c.alert));

        // A failed image stays failed until it is unloaded: nothing is tried or raised again.
        log_.clear();
        // A second call on a Failed image returns without logging or raising anything.
        image.try_load_image();
        EXPECT_EQ(image.load_state, ImageLoadState::Failed);
        EXPECT_THAT(log_.lines(), IsEmpty());
        EXPECT_THAT(take_alert_texts(), IsEmpty());
    }
}

TEST_F(WorkspaceTest, LoadingDecodesOnceUntilUnloaded) {
    // A 4x3 grey image with every pixel at value 200.
    write_png(root() / "gel.png", 4, 3, 200);
    ImageData image = image_at(root(), "gel.png");

    image.try_load_image();

    ASSERT_EQ(image.load_state, ImageLoadState::Loaded);
    ASSERT_TRUE(image.processor.has_value());
    EXPECT_EQ(image.processor->image().width, 4U);
    EXPECT_EQ(image.processor->image().height, 3U);
    // Inverted grey copy (the default setting): 255 - 200.
    EXPECT_EQ(image.processor->gray().pixels, std::vector<std::uint8_t>(12, 55));
    EXPECT_THAT(log_.lines(), IsEmpty());
    EXPECT_THAT(take_alert_texts(), IsEmpty());

    // Loaded: a second call keeps the very same pixels even though the file changed meanwhile.
    write_png(root() / "gel.png", 1, 1, 0);
    // The address of the decoded image, used to show the second call keeps the same object.
    const auto* pixels_before = &image.processor->image();
    image.try_load_image();
    EXPECT_EQ(image.load_state, ImageLoadState::Loaded);
    // The same address means the second call did not decode the changed file.
    EXPECT_EQ(&image.processor->image(), pixels_before);
    EXPECT_THAT(log_.lines(), IsEmpty());

    // Unloading (as the image view does) lets the next call decode the file again.
    image.processor.reset();
    // Both the processor and the state must be reset; a Loaded or Failed state alone stops the
    // next call from decoding.
    image.load_state = ImageLoadState::NotTried;
    // With inversion off, the new 1x1 pixel at value 0 stays 0; inverted it would be 255.
    image.settings.invert = false;
    image.try_load_image();
    ASSERT_EQ(image.load_state, ImageLoadState::Loaded);
    EXPECT_EQ(image.processor->image().width, 1U);
    EXPECT_EQ(image.processor->gray().pixels, std::vector<std::uint8_t>{0});
}

}  // namespace
