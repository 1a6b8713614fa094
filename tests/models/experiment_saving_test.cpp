// Saving an experiment against a hostile file system, through the real save task: files that
// are not regular files, links, read-only files, long names, leftovers of killed saves, saves
// that fail and must be retried and reported, and a second program instance on the same
// workspace. Cases that could hang or eat memory run in a child process under a time bound.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

const std::string kLockFile(dnq_common::platform::kWorkspaceLockFileName);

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
     {kReadError},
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
     {kReadError},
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
     {kLockFile, "exp.dnq"},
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
     {kLockFile, "exp.dnq"},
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
     {kLockFile, "exp.dnq"}},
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
     {kLockFile, kLongName}},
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
     {kLockFile, "exp.dnq", "notes.tmp"}},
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

// A file standing where the workspace folder was makes every save fail, for the superuser too.
class BrokenWorkspace {
  public:
    explicit BrokenWorkspace(fs::path ws) : ws_(std::move(ws)), aside_(ws_.string() + ".aside") {}
    void brk() {
        fs::rename(ws_, aside_);
        write_file(ws_, "a file where the folder was");
    }
    void repair() {
        fs::remove(ws_);
        fs::rename(aside_, ws_);
    }

  private:
    fs::path ws_;
    fs::path aside_;
};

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
        file.string() + ": Not a directory (os error 20)";

    BrokenWorkspace workspace(ws);
    workspace.brk();
    state.current_experiment->metadata.name = "first edit";
    state.on_update_end(0.1, nullptr);
    ASSERT_TRUE(frames_until(state, [&] { return state.save_failing; }));
    EXPECT_THAT(log.lines(), Contains(failure_line));
    EXPECT_THAT(drain_alerts(), ElementsAre(kSaveFailed));

    state.current_experiment->metadata.name = "second edit";
    state.on_update_end(0.2, nullptr);
    ASSERT_TRUE(
        frames_until(state, [&] { return count_starting(log.lines(), failure_line) == 2; }));
    state.on_update_start();
    EXPECT_THAT(drain_alerts(), IsEmpty()) << "one alert per failure episode";

    // Space is back: without any change, the newest state is written at the next retry.
    workspace.repair();
    now += dnq_common::models::kSaveRetryInterval;
    state.on_update_end(0.3, nullptr);
    ASSERT_TRUE(frames_until(state, [&] { return !state.save_failing; }));
    EXPECT_EQ(stored_name(file), "second edit");

    // At exit: the first close is refused with an alert, the second logs the path and closes.
    workspace.brk();
    state.current_experiment->metadata.name = "at exit";
    state.on_update_end(0.4, nullptr);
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
