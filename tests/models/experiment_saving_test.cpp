// Saving an experiment against a hostile file system, through the real save task: files that
// are not regular files, links, read-only files, long names, leftovers of killed saves, saves
// that fail and must be retried and reported, and a second program instance on the same
// workspace. Cases that could hang or eat memory run in a child process under a time bound.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dnq_common/models/app.hpp"
#include "dnq_common/models/experiment.hpp"
#include "dnq_common/platform/atomic_file.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/regular_file.hpp"
#include "dnq_common/platform/workspace_lock.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/queues.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ExperimentLoadState;
using dnq_common::models::ExperimentMetadata;
using dnq_common::platform::logging::CaptureLog;
using dnq_test::drain_alerts;
using dnq_test::drain_toasts;
using dnq_test::names_in;
using dnq_test::read_file;
using dnq_test::run_in_child;
using dnq_test::TempFolder;
using dnq_test::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Texts of the alert table.
const std::string kReadError = "App state file read error.";
const std::string kSaveFailed =
    "Failed to save the experiment. Your changes are kept and saving is retried.";
const std::string kOpenElsewhere =
    "This workspace is open in another window of the app. Changes made here will not be saved.";
const std::string kReadOnly = "The experiment file is read-only. Changes will not be saved.";
const std::string kUnsavedAtExit =
    "Failed to save the experiment before closing. Close the window again to quit without saving.";
const std::string kUnsavedAtFileClose =
    "Failed to save the experiment before closing it. Choose File > Close again to close it "
    "without saving.";
const std::string kUnsavedAtFileOpen =
    "Failed to save the experiment before opening another. Choose File > Open again to open "
    "another without saving.";
const std::string kLinkRefused =
    "The experiment file is a link to a file outside this workspace that is missing or open in "
    "another window of the app. Changes made here are not saved there.";
const std::string kNotAFile =
    "The experiment file is a folder or a special file, not a file. The experiment cannot be "
    "opened.";

// Generous: a case that works takes milliseconds; one that hangs never ends.
constexpr auto kCaseBound = 20s;

std::string document(const std::string& name) {
    Experiment experiment;
    experiment.metadata.name = name;
    return experiment.serialize().value();
}

// The state that the program builds at start-up, reopening `workspace`.
AppState reopening(const fs::path& workspace) {
    AppState state;
    state.load_model = [] {};
    ExperimentMetadata metadata;
    metadata.workspace = workspace;
    state.current_experiment_metadata = metadata;
    return state;
}

// The experiment's name as stored at `path` (read through links, regular files only).
std::string stored_name(const fs::path& path) {
    auto text = dnq_common::platform::read_regular_file(path, 1 << 20);
    if (!text) return "<unreadable>";
    auto experiment = Experiment::deserialize(*text);
    return experiment ? experiment->metadata.name : "<not an experiment>";
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : " | ") + item;
    return out;
}

void set_age(const fs::path& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ---- The file cases, each opened, edited and saved in a child process ----

struct FileCase {
    const char* label;
    /// Makes the workspace `root/ws` (and whatever lies beside it); returns the name of the
    /// experiment file's entry in the workspace.
    std::function<std::string(const fs::path& root)> setup;
    bool opens;
    std::vector<std::string> alerts;
    /// The name stored at the experiment file's path after the edit and the save at exit.
    std::string stored_after;
    bool entry_is_link;
    /// The workspace's entries afterwards.
    std::vector<std::string> entries;
    /// The entries of the folder "synced" beside the workspace, where a link leads; none when
    /// the case has no such folder.
    std::vector<std::string> beside_target = {};
};

const std::string kLongName = std::string(251, 'n') + ".dnq";  // 255 bytes, the most allowed

const FileCase kFileCases[] = {
    {"named pipe",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         EXPECT_EQ(::mkfifo((root / "ws" / "exp.dnq").c_str(), 0644), 0);
         return std::string("exp.dnq");
     },
     false,
     {kNotAFile},
     "<unreadable>",
     false,
     {"exp.dnq"}},
    {"link to /dev/zero",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         fs::create_symlink("/dev/zero", root / "ws" / "exp.dnq");
         return std::string("exp.dnq");
     },
     false,
     {kNotAFile},
     "<unreadable>",
     true,
     {"exp.dnq"}},
    {"file larger than 1 GiB (sparse)",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         write_file(root / "ws" / "exp.dnq", document("original"));
         fs::resize_file(root / "ws" / "exp.dnq", (1ULL << 30) + 1);
         return std::string("exp.dnq");
     },
     false,
     {kReadError},
     "<unreadable>",
     false,
     {"exp.dnq"}},
    {"absolute link to a file in another folder",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         fs::create_directories(root / "synced");
         write_file(root / "synced" / "real.dnq", document("original"));
         fs::create_symlink(root / "synced" / "real.dnq", root / "ws" / "exp.dnq");
         return std::string("exp.dnq");
     },
     true,
     {},
     "edited",
     true,
     {"exp.dnq"},
     {"real.dnq"}},
    {"relative chain of two links",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         fs::create_directories(root / "synced");
         write_file(root / "synced" / "real.dnq", document("original"));
         fs::create_symlink("real.dnq", root / "synced" / "hop.dnq");
         fs::create_symlink("../synced/hop.dnq", root / "ws" / "exp.dnq");
         return std::string("exp.dnq");
     },
     true,
     {},
     "edited",
     true,
     {"exp.dnq"},
     {"hop.dnq", "real.dnq"}},
    {"read-only file (0444)",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         write_file(root / "ws" / "exp.dnq", document("original"));
         EXPECT_EQ(::chmod((root / "ws" / "exp.dnq").c_str(), 0444), 0);
         return std::string("exp.dnq");
     },
     true,
     {kReadOnly},
     "original",
     false,
     {"exp.dnq"}},
    {"name of 255 bytes",
     [](const fs::path& root) {
         fs::create_directories(root / "ws");
         write_file(root / "ws" / kLongName, document("original"));
         return kLongName;
     },
     true,
     {},
     "edited",
     false,
     {kLongName}},
    {"leftovers of killed saves",
     [](const fs::path& root) {
         const fs::path ws = root / "ws";
         fs::create_directories(ws);
         write_file(ws / "exp.dnq", document("original"));
         write_file(ws / ".densitra-Ab3dEf7hIj9k.tmp", "half a save");
         set_age(ws / ".densitra-Ab3dEf7hIj9k.tmp", 3600s);
         write_file(ws / "notes.tmp", "the user's");
         set_age(ws / "notes.tmp", 3600s);
         return std::string("exp.dnq");
     },
     true,
     {},
     "edited",
     false,
     {"exp.dnq", "notes.tmp"}},
};

// What a case shows, one line per observation, so a failure prints the whole picture.
std::string observe_case(const FileCase& c, const fs::path& root) {
    const fs::path ws = root / "ws";
    const std::string entry = c.setup(root);
    drain_alerts();
    bool opened = false;
    {
        AppState state = reopening(ws);
        state.on_load();
        opened = state.current_experiment.has_value();
        if (opened) {
            state.current_experiment->metadata.name = "edited";
            state.on_update_end(0.0, nullptr);
            state.on_close_requested();
        }
    }
    std::string seen;
    seen += "opens: " + std::to_string(opened) + "\n";
    seen += "alerts: " + joined(drain_alerts()) + "\n";
    seen += "stored: " + stored_name(ws / entry) + "\n";
    seen += "link: " + std::to_string(fs::is_symlink(ws / entry)) + "\n";
    seen += "entries: " + joined(names_in(ws)) + "\n";
    if (fs::exists(root / "synced")) {
        seen += "beside the target: " + joined(names_in(root / "synced")) + "\n";
    }
    return seen;
}

std::string expected_observation(const FileCase& c) {
    std::string seen;
    seen += "opens: " + std::to_string(c.opens) + "\n";
    seen += "alerts: " + joined(c.alerts) + "\n";
    seen += "stored: " + c.stored_after + "\n";
    seen += "link: " + std::to_string(c.entry_is_link) + "\n";
    seen += "entries: " + joined(c.entries) + "\n";
    if (!c.beside_target.empty()) seen += "beside the target: " + joined(c.beside_target) + "\n";
    return seen;
}

TEST(ExperimentFileCases, EachOpensOrFailsWithItsAlertWithinTheBound) {
    for (const FileCase& c : kFileCases) {
        SCOPED_TRACE(c.label);
        TempFolder root;
        const auto outcome = run_in_child([&] { return observe_case(c, root.path()); }, kCaseBound);
        if (!outcome.finished) {
            ADD_FAILURE() << "the case did not end within the bound";
            continue;
        }
        EXPECT_EQ(outcome.output, expected_observation(c));
    }
}

// ---- Failed saves: logged, told once per episode, retried, and tried again at exit ----

// Runs frames (without the interface) until `done` holds or 10 s pass.
bool frames_until(AppState& state, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
        state.on_update_start();
    }
    return true;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
    return n;
}

// A folder standing where the experiment file was makes every save fail, for the superuser
// too: nothing replaces a folder that holds something.
class BrokenExperimentFile {
  public:
    explicit BrokenExperimentFile(fs::path file) : file_(std::move(file)) {}
    void brk() {
        fs::remove(file_);
        fs::create_directories(file_ / "in the way");
    }
    void repair() { fs::remove_all(file_); }

  private:
    fs::path file_;
};

// Makes `edit` the experiment's name a second after its first save, with the file broken so
// that the edit's save fails; true once the failure is back.
bool edit_while_saves_fail(AppState& state, BrokenExperimentFile& broken, const std::string& edit) {
    broken.brk();
    state.current_experiment->metadata.name = edit;
    // A second after the first save, so that the edit is sent at the end of its frame.
    state.on_update_end(1.0, nullptr);
    return frames_until(state, [&] { return state.save_failing; });
}

TEST(FailedSaves, AreLoggedToldOnceRetriedAndTriedAgainAtExit) {
    TempFolder root;
    const fs::path ws = root.path() / "ws";
    fs::create_directories(ws);
    drain_alerts();
    CaptureLog log;

    auto now = std::chrono::system_clock::now();
    AppState state = reopening(ws);
    state.clock = [&now] { return now; };
    state.on_load();
    ASSERT_TRUE(state.current_experiment.has_value());
    const fs::path file = *state.current_experiment->state_file;
    state.on_update_end(0.0, nullptr);
    ASSERT_TRUE(frames_until(state, [&] { return fs::exists(file); }));
    const std::string failure_line =
        "ERROR [dnq_common::utils::experiment_saver] Failed to save experiment to " +
        file.string() + ": Is a directory (os error 21)";

    // Edits a second apart, so that each is sent at the end of its frame.
    BrokenExperimentFile workspace(file);
    workspace.brk();
    state.current_experiment->metadata.name = "first edit";
    state.on_update_end(1.0, nullptr);
    ASSERT_TRUE(frames_until(state, [&] { return state.save_failing; }));
    EXPECT_THAT(log.lines(), Contains(failure_line));
    EXPECT_THAT(drain_alerts(), ElementsAre(kSaveFailed));

    state.current_experiment->metadata.name = "second edit";
    state.on_update_end(2.0, nullptr);
    ASSERT_TRUE(
        frames_until(state, [&] { return count_starting(log.lines(), failure_line) == 2; }));
    state.on_update_start();
    EXPECT_THAT(drain_alerts(), IsEmpty()) << "one alert per failure episode";

    // Space is back: without any change, the newest state is written at the next retry.
    workspace.repair();
    now += dnq_common::models::kSaveRetryInterval;
    state.on_update_end(3.0, nullptr);
    drain_toasts();
    ASSERT_TRUE(frames_until(state, [&] { return !state.save_failing; }));
    EXPECT_EQ(stored_name(file), "second edit");
    EXPECT_THAT(drain_toasts(), ElementsAre("Experiment Saved")) << "the user learns it is over";

    // At exit: the first close is refused with an alert, the second logs the path and closes.
    workspace.brk();
    state.current_experiment->metadata.name = "at exit";
    state.on_update_end(4.0, nullptr);
    EXPECT_FALSE(state.on_close_requested());
    EXPECT_THAT(drain_alerts(), ElementsAre(kUnsavedAtExit));
    EXPECT_TRUE(state.on_close_requested());
    EXPECT_THAT(log.lines(),
                Contains("ERROR [dnq_common::models::app] Closing without saving the experiment "
                         "to " +
                         file.string() + ": the last save failed"));
    // Repaired before the close: the close request itself writes the newest state.
    workspace.repair();
    EXPECT_TRUE(state.on_close_requested());
    EXPECT_EQ(stored_name(file), "at exit");
}

// A folder dialog that answers with a fixed folder and counts how often it was shown.
class FixedFolderDialog : public dnq_common::platform::FileDialogs {
  public:
    explicit FixedFolderDialog(fs::path folder) : folder_(std::move(folder)) {}
    std::optional<fs::path> pick_folder(std::string_view) override {
        ++shown;
        return folder_;
    }
    std::optional<fs::path> save_file(std::string_view, std::string_view) override {
        return std::nullopt;
    }
    int shown = 0;

  private:
    fs::path folder_;
};

TEST(FailedSaves, FileCloseAndOpeningAnotherWorkspaceAreRefusedOnceLikeClosingTheWindow) {
    enum class Leave { FileClose, FileOpen };
    struct Case {
        Leave leave;
        const char* label;
        // Each refusal says how to go on from the action that was refused.
        const std::string& refusal;
    };
    for (const auto& [leave, label, refusal] :
         {Case{Leave::FileClose, "File > Close", kUnsavedAtFileClose},
          Case{Leave::FileOpen, "File > Open", kUnsavedAtFileOpen}}) {
        SCOPED_TRACE(label);
        TempFolder root;
        const fs::path ws = root.path() / "ws";
        const fs::path other = root.path() / "other";
        fs::create_directories(ws);
        fs::create_directories(other);
        drain_alerts();
        CaptureLog log;

        AppState state = reopening(ws);
        state.on_load();
        ASSERT_TRUE(state.current_experiment.has_value());
        const fs::path file = *state.current_experiment->state_file;
        state.on_update_end(0.0, nullptr);
        ASSERT_TRUE(frames_until(state, [&] { return fs::exists(file); }));

        BrokenExperimentFile broken(file);
        ASSERT_TRUE(edit_while_saves_fail(state, broken, "kept edit"));
        drain_alerts();

        FixedFolderDialog dialog(other);
        const auto leave_once = [&] {
            if (leave == Leave::FileClose) {
                (void)state.close_experiment();
            } else {
                state.load_or_create(dialog);
            }
        };
        leave_once();
        EXPECT_THAT(drain_alerts(), ElementsAre(refusal));
        ASSERT_TRUE(state.current_experiment.has_value()) << "the edit is still on screen";
        EXPECT_EQ(state.current_experiment->metadata.name, "kept edit");
        EXPECT_EQ(dialog.shown, 0);

        // The disk is back before the next try: the edit is written, and the experiment goes.
        broken.repair();
        leave_once();
        EXPECT_EQ(stored_name(file), "kept edit");
        if (leave == Leave::FileClose) {
            EXPECT_FALSE(state.current_experiment.has_value());
        } else {
            ASSERT_TRUE(state.current_experiment.has_value());
            EXPECT_EQ(state.current_experiment->metadata.workspace, std::optional<fs::path>(other));
        }
        EXPECT_THAT(
            log.lines(),
            ::testing::Not(Contains(::testing::HasSubstr("without saving the experiment"))));
    }
}

TEST(FailedSaves, ASecondFileCloseWhileSavesStillFailClosesAndLogsTheFile) {
    TempFolder root;
    const fs::path ws = root.path() / "ws";
    fs::create_directories(ws);
    drain_alerts();
    CaptureLog log;
    AppState state = reopening(ws);
    state.on_load();
    ASSERT_TRUE(state.current_experiment.has_value());
    const fs::path file = *state.current_experiment->state_file;
    state.on_update_end(0.0, nullptr);
    ASSERT_TRUE(frames_until(state, [&] { return fs::exists(file); }));
    BrokenExperimentFile broken(file);
    ASSERT_TRUE(edit_while_saves_fail(state, broken, "lost edit"));

    EXPECT_FALSE(state.close_experiment().has_value());
    EXPECT_TRUE(state.current_experiment.has_value());
    EXPECT_TRUE(state.close_experiment().has_value());
    EXPECT_FALSE(state.current_experiment.has_value());
    EXPECT_THAT(log.lines(),
                Contains("ERROR [dnq_common::models::app] Closing (File > Close) without saving "
                         "the experiment to " +
                         file.string() + ": the last save failed"));
}

// ---- One writer per workspace ----

TEST(WorkspaceLock, ASecondInstanceIsToldAndDoesNotWriteUntilTheFirstIsGone) {
    TempFolder root;
    const fs::path ws = root.path() / "ws";
    fs::create_directories(ws);
    write_file(ws / "exp.dnq", document("original"));

    // The first instance: opens, saves its edit, then holds the workspace until killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::close(ready[0]);
        AppState state = reopening(ws);
        state.on_load();
        if (!state.current_experiment) ::_exit(3);
        state.current_experiment->metadata.name = "first instance";
        state.on_update_end(0.0, nullptr);
        if (!state.flush_saves(true) || ::write(ready[1], "r", 1) != 1) ::_exit(4);
        ::sleep(60);  // the bound in case the parent never kills
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the first instance did not open and save";
    ::close(ready[0]);
    ASSERT_EQ(stored_name(ws / "exp.dnq"), "first instance");

    drain_alerts();
    {
        AppState second = reopening(ws);
        second.on_load();
        ASSERT_TRUE(second.current_experiment.has_value()) << "the experiment still opens";
        EXPECT_THAT(drain_alerts(), ElementsAre(kOpenElsewhere));
        second.current_experiment->metadata.name = "second instance";
        second.on_update_end(0.0, nullptr);
        EXPECT_TRUE(second.on_close_requested());
    }
    EXPECT_EQ(stored_name(ws / "exp.dnq"), "first instance");

    // The system releases the lock of a killed process.
    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
    AppState third = reopening(ws);
    third.on_load();
    ASSERT_TRUE(third.current_experiment.has_value());
    EXPECT_THAT(drain_alerts(), IsEmpty());
    third.current_experiment->metadata.name = "third instance";
    third.on_update_end(0.0, nullptr);
    EXPECT_TRUE(third.on_close_requested());
    EXPECT_EQ(stored_name(ws / "exp.dnq"), "third instance");
}

// Window A has "ws" open; while it does, its experiment file becomes a link out of the
// workspace. Window X, this test's process, holds "other" as its workspace. A's next save must
// neither overwrite X's experiment nor make a file outside A's workspace, and A is told.
TEST(WorkspaceLock, ASaveThroughALinkOutOfTheWorkspaceNeverWritesAnotherWindowsFile) {
    struct Case {
        const char* label;
        // The link's target, relative to the workspace.
        const char* target;
        bool target_exists;
    };
    const Case cases[] = {
        {"into the workspace another window has open", "../other/exp.dnq", true},
        {"to a missing file in a folder outside", "../other/new.dnq", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder root;
        const fs::path ws = root.path() / "ws";
        const fs::path other = root.path() / "other";
        fs::create_directories(ws);
        fs::create_directories(other);
        write_file(ws / "exp.dnq", document("A's"));
        if (c.target_exists) write_file(other / "exp.dnq", document("X's"));
        auto window_x = dnq_common::platform::WorkspaceLock::try_acquire(other);
        ASSERT_TRUE(window_x.has_value());

        const auto window_a = [&] {
            drain_alerts();
            AppState state = reopening(ws);
            state.on_load();
            if (!state.current_experiment) return std::string("did not open");
            state.on_update_end(0.0, nullptr);
            if (!state.flush_saves(true)) return std::string("first save failed");
            fs::remove(ws / "exp.dnq");
            fs::create_symlink(c.target, ws / "exp.dnq");
            state.current_experiment->metadata.name = "A's edit";
            state.on_update_end(1.0, nullptr);
            if (!frames_until(state, [&] { return state.save_failing; })) {
                return std::string("the save went through");
            }
            return joined(drain_alerts());
        };
        const auto outcome = run_in_child(window_a, kCaseBound);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.output, kLinkRefused);
        if (c.target_exists) {
            EXPECT_THAT(names_in(other), ElementsAre("exp.dnq"));
            EXPECT_EQ(stored_name(other / "exp.dnq"), "X's");
        } else {
            EXPECT_THAT(names_in(other), IsEmpty());
        }
    }
}

TEST(WorkspaceLock, IsReleasedWhenTheExperimentCloses) {
    TempFolder root;
    AppState state = reopening(root.path());
    state.on_load();
    ASSERT_TRUE(state.current_experiment.has_value());
    EXPECT_FALSE(dnq_common::platform::WorkspaceLock::try_acquire(root.path()).has_value());
    ASSERT_TRUE(state.close_experiment().has_value());
    EXPECT_TRUE(dnq_common::platform::WorkspaceLock::try_acquire(root.path()).has_value());
}

}  // namespace

// ---- Two windows on one workspace, as two processes ----

namespace {

// Another window of the program, in a child process: opens `ws`, saves "A: first", says so;
// at each later byte from the parent saves the next edit ("A: second", ...) and says so; ends
// when the parent closes its end (its last save written) or after 60 s.
class OtherWindow {
  public:
    explicit OtherWindow(const fs::path& ws) {
        int to_child[2];
        int to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            ::alarm(60);
            AppState state = reopening(ws);
            state.on_load();
            if (!state.current_experiment) ::_exit(3);
            const char* names[] = {"A: first", "A: second", "A: third"};
            for (const char* name : names) {
                state.current_experiment->metadata.name = name;
                state.on_update_end(0.0, nullptr);
                if (!state.flush_saves(true) || ::write(to_parent[1], "s", 1) != 1) ::_exit(4);
                char byte = 0;
                if (::read(to_child[0], &byte, 1) != 1) break;
            }
            ::_exit(state.close_experiment() ? 0 : 5);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        to_child_ = to_child[1];
        from_child_ = to_parent[0];
    }
    ~OtherWindow() { close(); }

    /// Waits for the window's next save.
    bool saved() {
        char byte = 0;
        return ::read(from_child_, &byte, 1) == 1;
    }
    /// Asks for the next edit and save.
    void edit() { (void)!::write(to_child_, "e", 1); }
    /// Closes the window (after its last save) and waits for it to end; true when it ended well.
    bool close() {
        if (pid_ <= 0) return false;
        ::close(to_child_);
        ::close(from_child_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

}  // namespace

TEST(TwoWindows, AWindowThatClosesWhileTheOtherOpensKeepsItsLastEdit) {
    TempFolder root;
    const fs::path ws = root.path() / "ws";
    // Enough folders that the second window's scan takes a while.
    for (int i = 0; i < 3000; ++i) fs::create_directories(ws / "f" / std::to_string(i));
    write_file(ws / "exp.dnq", document("original"));

    OtherWindow a(ws);
    ASSERT_TRUE(a.saved());
    ASSERT_EQ(stored_name(ws / "exp.dnq"), "A: first");

    // B opens while A makes its last edit and closes: whichever comes first, B either finds
    // the workspace held, or reads A's last edit; it never writes back the state before it.
    std::thread closing([&] {
        a.edit();
        a.saved();
        a.close();
    });
    drain_alerts();
    AppState b = reopening(ws);
    b.on_load();
    closing.join();
    ASSERT_TRUE(b.current_experiment.has_value());
    b.on_update_end(0.0, nullptr);
    EXPECT_TRUE(b.on_close_requested());
    EXPECT_EQ(stored_name(ws / "exp.dnq"), "A: second");
}

TEST(TwoWindows, NothingDoneToFilesInTheWorkspaceLetsTheSecondWindowSave) {
    struct Attack {
        const char* label;
        std::function<void(const fs::path& ws)> apply;
    };
    const Attack attacks[] = {
        {"none", [](const fs::path&) {}},
        {"a dangling link at the old lock file's name",
         [](const fs::path& ws) { fs::create_symlink("nowhere", ws / ".densitra.lock"); }},
        {"a link to a file",
         [](const fs::path& ws) { fs::create_symlink("exp.dnq", ws / ".densitra.lock"); }},
        {"a folder", [](const fs::path& ws) { fs::create_directory(ws / ".densitra.lock"); }},
        {"a named pipe",
         [](const fs::path& ws) { ::mkfifo((ws / ".densitra.lock").c_str(), 0644); }},
        {"every file but the experiment removed",
         [](const fs::path& ws) {
             for (const auto& entry : fs::directory_iterator(ws)) {
                 if (entry.path().filename() != "exp.dnq") fs::remove_all(entry.path());
             }
         }},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.label);
        TempFolder root;
        const fs::path ws = root.path() / "ws";
        fs::create_directories(ws);
        write_file(ws / "exp.dnq", document("original"));
        OtherWindow a(ws);
        ASSERT_TRUE(a.saved());
        attack.apply(ws);

        drain_alerts();
        {
            AppState b = reopening(ws);
            b.on_load();
            ASSERT_TRUE(b.current_experiment.has_value());
            EXPECT_THAT(drain_alerts(), ElementsAre(kOpenElsewhere));
            b.current_experiment->metadata.name = "B";
            b.on_update_end(0.0, nullptr);
            EXPECT_TRUE(b.on_close_requested());
        }
        a.edit();
        ASSERT_TRUE(a.saved());
        EXPECT_EQ(stored_name(ws / "exp.dnq"), "A: second");
        EXPECT_TRUE(a.close());
        EXPECT_EQ(stored_name(ws / "exp.dnq"), "A: second") << "B wrote nothing";
    }
}

TEST(TwoWindows, AWorkspaceMovedAsideAndReplacedGetsEachWindowsEditsInItsOwnFolder) {
    TempFolder root;
    const fs::path ws = root.path() / "ws";
    const fs::path aside = root.path() / "aside";
    fs::create_directories(ws);
    write_file(ws / "exp.dnq", document("original"));
    OtherWindow a(ws);
    ASSERT_TRUE(a.saved());

    // A's folder moves; a copy of it takes its place and B opens that one.
    fs::rename(ws, aside);
    fs::create_directories(ws);
    fs::copy_file(aside / "exp.dnq", ws / "exp.dnq");
    drain_alerts();
    AppState b = reopening(ws);
    b.on_load();
    ASSERT_TRUE(b.current_experiment.has_value());
    EXPECT_THAT(drain_alerts(), IsEmpty()) << "a folder of its own";
    b.current_experiment->metadata.name = "B";
    b.on_update_end(0.0, nullptr);
    ASSERT_TRUE(b.flush_saves(true));

    a.edit();
    ASSERT_TRUE(a.saved());
    EXPECT_TRUE(a.close());
    EXPECT_EQ(stored_name(aside / "exp.dnq"), "A: second");
    EXPECT_EQ(stored_name(ws / "exp.dnq"), "B");
}

// ---- A workspace whose files' paths are longer than the system takes ----

TEST(LongPaths, AWorkspaceWhoseFilePathsPassThePathLimitIsSaved) {
    TempFolder root;
    // Folders down to a workspace whose own path is just below PATH_MAX, so that the path of
    // the experiment file in it ("/" and 40 bytes more) is past the limit.
    constexpr std::size_t kWorkspaceLength = PATH_MAX - 30;
    fs::path ws = root.path();
    int fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (ws.native().size() < kWorkspaceLength) {
        const std::string piece(
            std::min<std::size_t>(200, kWorkspaceLength - ws.native().size() - 1), 'p');
        ASSERT_EQ(::mkdirat(fd, piece.c_str(), 0755), 0);
        const int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
        ws /= piece;
    }
    ASSERT_EQ(ws.native().size(), kWorkspaceLength);

    drain_alerts();
    std::string file_name;
    {
        AppState state = reopening(ws);
        state.on_load();
        ASSERT_TRUE(state.current_experiment.has_value());
        file_name = state.current_experiment->state_file->filename();
        state.current_experiment->metadata.name = "saved";
        state.on_update_end(0.0, nullptr);
        EXPECT_TRUE(state.flush_saves(true));
    }
    EXPECT_THAT(drain_alerts(), IsEmpty());

    const int file = ::openat(fd, file_name.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0) << "no experiment file in the workspace";
    if (file >= 0) {
        auto text = dnq_common::platform::read_open_file(file, 1 << 20);
        ::close(file);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(Experiment::deserialize(*text)->metadata.name, "saved");
    }
    // What lies past the limit is out of reach of the test folder's own clean-up.
    ::unlinkat(fd, file_name.c_str(), 0);
    ::close(fd);
}
