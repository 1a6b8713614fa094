#include "dnq_common/platform/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = dnq_common::platform::logging;
using dnq_test::names_in;
using dnq_test::read_file;
using dnq_test::TempFolder;
using dnq_test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A logger of its own over one file sink, at the program's level filter.
struct FileLog {
    explicit FileLog(const fs::path& dir, std::uint64_t limit = logging::kRotationLimitBytes) {
        auto made = logging::make_file_sink(dir, logging::kLogBaseName, limit);
        EXPECT_TRUE(made.has_value());
        sink = *made;
        log = std::make_shared<spdlog::logger>("app", sink);
        log->set_level(spdlog::level::info);
    }
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::shared_ptr<spdlog::logger> log;
};

TEST(LoggingFacade, LinesShowLevelTargetAndMessage) {
    struct Case {
        const char* label;
        spdlog::level::level_enum level;
        const char* target;
        const char* expected;
    };
    const Case cases[] = {
        {"error", spdlog::level::err, "dnq_common::models::experiment",
         "ERROR [dnq_common::models::experiment] Failed 7 times"},
        {"critical shows as error", spdlog::level::critical, "app", "ERROR [app] Failed 7 times"},
        {"warning", spdlog::level::warn, "dnq_common::models::toast",
         "WARN [dnq_common::models::toast] Failed 7 times"},
        {"info", spdlog::level::info, "app", "INFO [app] Failed 7 times"},
        {"no module path", spdlog::level::info, "", "INFO [<unnamed>] Failed 7 times"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logging::CaptureLog capture;
        logging::logger(c.target).log(c.level, "Failed {} times", 7);
        EXPECT_THAT(capture.lines(), ElementsAre(c.expected));
        EXPECT_EQ(capture.text(), std::string(c.expected) + "\n");
    }
}

TEST(LoggingFacade, DebugAndTraceAreDropped) {
    logging::CaptureLog capture;
    auto& log = logging::logger("dnq_common::models::data");
    log.trace("trace line");
    log.debug("debug line");
    log.info("info line");
    spdlog::debug("default debug line");
    spdlog::info("default info line");
    EXPECT_THAT(capture.lines(), ElementsAre("INFO [dnq_common::models::data] info line",
                                             "INFO [<unnamed>] default info line"));
}

TEST(LoggingFacade, SameTargetGivesSameLoggerAndCaptureEndsWithItsScope) {
    EXPECT_EQ(&logging::logger("dnq_common::a"), &logging::logger("dnq_common::a"));
    EXPECT_NE(&logging::logger("dnq_common::a"), &logging::logger("dnq_common::b"));

    logging::CaptureLog outer;
    {
        logging::CaptureLog inner;
        logging::logger("app").info("both");
        inner.clear();
        logging::logger("app").info("both again");
        EXPECT_THAT(inner.lines(), ElementsAre("INFO [app] both again"));
    }
    logging::logger("app").info("outer only");
    EXPECT_THAT(outer.lines(),
                ElementsAre("INFO [app] both", "INFO [app] both again", "INFO [app] outer only"));
}

TEST(LoggingFacade, LinesFromManyThreadsStayWholeAndInOrderPerThread) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 400;
    const std::string payload(200, 'x');
    logging::CaptureLog capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            auto& log = logging::logger(fmt::format("dnq_common::worker{}", t));
            for (int n = 0; n < kLinesPerThread; ++n) log.warn("line {} {}", n, payload);
        });
    }
    for (auto& thread : threads) thread.join();

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        int t = -1;
        for (int candidate = 0; candidate < kThreads; ++candidate) {
            if (line.starts_with(fmt::format("WARN [dnq_common::worker{}] ", candidate))) {
                t = candidate;
            }
        }
        ASSERT_GE(t, 0) << line;
        EXPECT_EQ(line, fmt::format("WARN [dnq_common::worker{}] line {} {}", t, next[t], payload));
        ++next[t];
    }
}

TEST(LogFile, NothingIsCreatedBeforeTheFirstLineThenOnlyTheCurrentFile) {
    TempFolder dir;
    FileLog file(dir.path());
    EXPECT_THAT(names_in(dir.path()), IsEmpty());

    file.log->info("Starting {}", "Densitra");
    file.log->debug("dropped");
    file.log->info("Version: {}", "0.5.0");
    EXPECT_THAT(names_in(dir.path()), ElementsAre("densitra_rCURRENT.log"));
    EXPECT_EQ(read_file(dir.path() / "densitra_rCURRENT.log"),
              "INFO [app] Starting Densitra\nINFO [app] Version: 0.5.0\n");

    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "densitra_rCURRENT.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LogFile, StartMovesTheOldCurrentFileOnAndKeepsTheThreeNewestRotated) {
    TempFolder dir;
    for (int n = 0; n <= 3; ++n) {
        write_file(dir.path() / fmt::format("densitra_r0000{}.log", n), fmt::format("run {}\n", n));
    }
    write_file(dir.path() / "densitra_rCURRENT.log", "run 4\n");
    write_file(dir.path() / "other_r00000.log", "not ours\n");

    FileLog file(dir.path());
    file.log->info("fresh");

    EXPECT_THAT(names_in(dir.path()),
                ElementsAre("densitra_r00002.log", "densitra_r00003.log", "densitra_r00004.log",
                            "densitra_rCURRENT.log", "other_r00000.log"));
    EXPECT_EQ(read_file(dir.path() / "densitra_r00002.log"), "run 2\n");
    EXPECT_EQ(read_file(dir.path() / "densitra_r00003.log"), "run 3\n");
    EXPECT_EQ(read_file(dir.path() / "densitra_r00004.log"), "run 4\n");
    EXPECT_EQ(read_file(dir.path() / "densitra_rCURRENT.log"), "INFO [app] fresh\n");
}

TEST(LogFile, RotatedNumberIsOneAboveTheHighestPresent) {
    TempFolder dir;
    write_file(dir.path() / "densitra_r00041.log", "old\n");
    write_file(dir.path() / "densitra_rCURRENT.log", "previous run\n");

    FileLog file(dir.path());
    file.log->info("fresh");

    EXPECT_THAT(names_in(dir.path()),
                ElementsAre("densitra_r00041.log", "densitra_r00042.log", "densitra_rCURRENT.log"));
    EXPECT_EQ(read_file(dir.path() / "densitra_r00042.log"), "previous run\n");
}

TEST(LogFile, RotatesBeforeTheLineAfterTheLimitIsPassedNeverAtIt) {
    TempFolder dir;
    // "INFO [app] line-N\n" is 11 + 6 + 1 = 18 bytes: two lines fill a 36-byte limit exactly.
    FileLog file(dir.path(), 36);
    file.log->info("line-1");
    file.log->info("line-2");  // the file now holds exactly 36 bytes: not more than the limit
    file.log->info("line-3");  // so this one still goes to the same file, which passes it
    EXPECT_THAT(names_in(dir.path()), ElementsAre("densitra_rCURRENT.log"));

    file.log->info("line-4");  // 54 > 36: the file is rotated before this line
    EXPECT_THAT(names_in(dir.path()), ElementsAre("densitra_r00000.log", "densitra_rCURRENT.log"));
    EXPECT_EQ(read_file(dir.path() / "densitra_r00000.log"),
              "INFO [app] line-1\nINFO [app] line-2\nINFO [app] line-3\n");
    EXPECT_EQ(read_file(dir.path() / "densitra_rCURRENT.log"), "INFO [app] line-4\n");

    // From here on every file passes the limit at its first line; the clean-up keeps the three
    // highest numbers.
    // Each long line is 11 + 100 + 1 = 112 bytes. The first joins line-4 (18 bytes, within
    // the limit); each later one finds the file past the limit and starts a new one.
    const std::string long_line = "INFO [app] " + std::string(100, 'z') + "\n";
    for (int n = 0; n < 4; ++n) file.log->info("{}", std::string(100, 'z'));
    EXPECT_THAT(names_in(dir.path()), ElementsAre("densitra_r00001.log", "densitra_r00002.log",
                                                  "densitra_r00003.log", "densitra_rCURRENT.log"));
    EXPECT_EQ(read_file(dir.path() / "densitra_r00001.log"), "INFO [app] line-4\n" + long_line);
    EXPECT_EQ(read_file(dir.path() / "densitra_r00003.log"), long_line);
    EXPECT_EQ(read_file(dir.path() / "densitra_rCURRENT.log"), long_line);
}

TEST(LogFile, AnythingLeftAtTheCurrentNameIsMovedAsideNeverFollowed) {
    // Each of these once turned logging off for every later run. Now each is renamed to the
    // next numbered name as it is (a link stays a link to the same place, nothing is written
    // through it) and the run logs to a fresh file.
    enum class Left { File, Link, DanglingLink, Folder, Pipe, OtherUsersFile };
    struct Case {
        const char* label;
        Left left;
        fs::file_type moved_type;
    };
    const Case cases[] = {
        {"a stray file", Left::File, fs::file_type::regular},
        {"a link to another file", Left::Link, fs::file_type::symlink},
        {"a dangling link", Left::DanglingLink, fs::file_type::symlink},
        {"a folder with a file in it", Left::Folder, fs::file_type::directory},
        {"a named pipe", Left::Pipe, fs::file_type::fifo},
        {"another user's file", Left::OtherUsersFile, fs::file_type::regular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.left == Left::OtherUsersFile && ::geteuid() != 0) {
            continue;  // giving a file to another user needs root
        }
        TempFolder dir;
        const fs::path current = dir.path() / "densitra_rCURRENT.log";
        const fs::path victim = dir.path() / "victim.txt";
        const fs::path planted = dir.path() / "planted.txt";
        std::vector<std::string> expected_names = {"densitra_r00000.log", "densitra_rCURRENT.log"};
        switch (c.left) {
            case Left::File:
                write_file(current, "stray\n");
                break;
            case Left::OtherUsersFile:
                write_file(current, "stray\n");
                ASSERT_EQ(::chown(current.c_str(), 65534, 65534), 0);
                break;
            case Left::Link:
                write_file(victim, "precious\n");
                fs::create_symlink(victim, current);
                expected_names.push_back("victim.txt");
                break;
            case Left::DanglingLink:
                fs::create_symlink(planted, current);
                break;
            case Left::Folder:
                fs::create_directory(current);
                write_file(current / "inside.txt", "kept\n");
                break;
            case Left::Pipe:
                ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
                break;
        }

        FileLog file(dir.path());
        file.log->info("fresh");

        EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAreArray(expected_names));
        const fs::path moved = dir.path() / "densitra_r00000.log";
        EXPECT_EQ(fs::symlink_status(moved).type(), c.moved_type);
        EXPECT_EQ(fs::symlink_status(current).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(current), "INFO [app] fresh\n");
        struct stat info {};
        ASSERT_EQ(::lstat(current.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        switch (c.left) {
            case Left::File:
            case Left::OtherUsersFile:
                EXPECT_EQ(read_file(moved), "stray\n");
                break;
            case Left::Link:
                EXPECT_EQ(fs::read_symlink(moved), victim);
                EXPECT_EQ(read_file(victim), "precious\n");
                break;
            case Left::DanglingLink:
                EXPECT_EQ(fs::read_symlink(moved), planted);
                EXPECT_FALSE(fs::exists(planted));
                break;
            case Left::Folder:
                EXPECT_EQ(read_file(moved / "inside.txt"), "kept\n");
                break;
            case Left::Pipe:
                break;
        }
    }
}

TEST(LogFile, LeftoversMovedAsideJoinTheRotatedFilesAndTheirCleanUp) {
    // A link left at the name takes the next number like an earlier run's file, and later
    // runs' clean-up removes the link itself, never its target.
    TempFolder dir;
    const fs::path victim = dir.path() / "victim.txt";
    write_file(victim, "precious\n");
    for (int n = 0; n <= 2; ++n) {
        write_file(dir.path() / fmt::format("densitra_r0000{}.log", n), "old\n");
    }
    fs::create_symlink(victim, dir.path() / "densitra_rCURRENT.log");
    for (int run = 0; run < 4; ++run) {
        FileLog file(dir.path());
        file.log->info("run {}", run);
        if (run == 0) {
            EXPECT_TRUE(fs::is_symlink(dir.path() / "densitra_r00003.log"));
            EXPECT_THAT(names_in(dir.path()),
                        ElementsAre("densitra_r00001.log", "densitra_r00002.log",
                                    "densitra_r00003.log", "densitra_rCURRENT.log", "victim.txt"));
        }
    }
    // Runs 1 to 3 each moved the previous run's file on; the link, then the oldest, went.
    EXPECT_THAT(names_in(dir.path()),
                ElementsAre("densitra_r00004.log", "densitra_r00005.log", "densitra_r00006.log",
                            "densitra_rCURRENT.log", "victim.txt"));
    EXPECT_EQ(read_file(dir.path() / "densitra_r00004.log"), "INFO [app] run 0\n");
    EXPECT_EQ(read_file(dir.path() / "densitra_r00006.log"), "INFO [app] run 2\n");
    EXPECT_EQ(read_file(dir.path() / "densitra_rCURRENT.log"), "INFO [app] run 3\n");
    EXPECT_EQ(read_file(victim), "precious\n");
}

TEST(LogFile, CleanUpRemovesARotatedLinkButNotItsTarget) {
    TempFolder dir;
    const fs::path victim = dir.path() / "victim.txt";
    write_file(victim, "precious\n");
    fs::create_symlink(victim, dir.path() / "densitra_r00000.log");
    for (int n = 1; n <= 3; ++n) {
        write_file(dir.path() / fmt::format("densitra_r0000{}.log", n), "old\n");
    }
    write_file(dir.path() / "densitra_rCURRENT.log", "previous run\n");

    FileLog file(dir.path());
    file.log->info("fresh");

    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_THAT(names_in(dir.path()),
                ElementsAre("densitra_r00002.log", "densitra_r00003.log", "densitra_r00004.log",
                            "densitra_rCURRENT.log", "victim.txt"));
}

TEST(LogFileDeathTest, WhereTheFolderForbidsTheMoveTheProgramSaysItRunsWithoutALogFile) {
    // Another user's file in a sticky folder (the shared temporary folder) cannot be renamed
    // by this user, and the name cannot be created: lines are dropped and standard error says
    // why. As root the test becomes an ordinary user in the child, where root's rights would
    // let the rename pass; otherwise a folder without write permission forbids it alike.
    TempFolder dir;
    const fs::path current = dir.path() / "densitra_rCURRENT.log";
    write_file(current, "someone else's\n");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
        ASSERT_EQ(::chown(current.c_str(), 65533, 65533), 0);
    } else {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    }
    EXPECT_EXIT(
        {
            if (as_root && ::setuid(65534) != 0) std::_Exit(2);
            FileLog file(dir.path());
            file.log->info("dropped");
            file.log->info("dropped too");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^Densitra runs without a log file: .*densitra_rCURRENT\\.log cannot be created "
        "\\((Operation not permitted|Permission denied)\\)\\.\n$");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_THAT(names_in(dir.path()), ElementsAre("densitra_rCURRENT.log"));
    EXPECT_EQ(read_file(current), "someone else's\n");
}

TEST(LogFile, MissingFolderIsAnError) {
    TempFolder dir;
    EXPECT_FALSE(logging::make_file_sink(dir.path() / "absent").has_value());
    EXPECT_FALSE(logging::init_file_logger(dir.path() / "absent").has_value());
}

TEST(LogFile, LinesFromManyThreadsStayWholeAcrossRotations) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 150;
    TempFolder dir;
    // Lines of 11 + 6 + 50 + 1 = 68 bytes: a file passes 40,000 bytes at its 589th line, so the
    // 1,200 lines make two rotated files (589 lines each) and a current one (22), and every line
    // is still on disk in the files the clean-up keeps.
    FileLog file(dir.path(), 40'000);
    const std::string payload(50, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLinesPerThread; ++n) file.log->info("{} {:03} {}", t, n, payload);
        });
    }
    for (auto& thread : threads) thread.join();

    const auto names = names_in(dir.path());
    EXPECT_THAT(names,
                ElementsAre("densitra_r00000.log", "densitra_r00001.log", "densitra_rCURRENT.log"));
    std::set<std::string> seen;
    for (const auto& name : names) {
        const std::string text = read_file(dir.path() / name);
        ASSERT_TRUE(text.ends_with('\n')) << name;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.size(), std::string("INFO [app] 0 000 ").size() + payload.size())
                << line;
            EXPECT_TRUE(line.starts_with("INFO [app] ") && line.ends_with(" " + payload)) << line;
            EXPECT_TRUE(seen.insert(line).second) << "repeated: " << line;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

TEST(LogFileDeathTest, InitFileLoggerSendsEveryLoggerToTheLastFolderGiven) {
    TempFolder first;
    TempFolder second;
    EXPECT_EXIT(
        {
            // In a child process, so the file log installed here does not outlive the test.
            if (!logging::init_file_logger(first.path()) ||
                !logging::init_file_logger(second.path())) {
                std::_Exit(1);
            }
            logging::logger("app").info("Starting {}", "Densitra");
            logging::logger("dnq_common::models::toast").warn("Failed to lock TOASTS mutex");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_THAT(names_in(first.path()), IsEmpty());
    EXPECT_EQ(read_file(second.path() / "densitra_rCURRENT.log"),
              "INFO [app] Starting Densitra\nWARN [dnq_common::models::toast] Failed to lock "
              "TOASTS mutex\n");
}

}  // namespace

namespace {

TEST(LogFileDeathTest, ASecondUserOfTheSharedFolderLogsInTheirOwnFolder) {
    // The shared temporary folder holds the first user's current file; the second user cannot
    // move it (a sticky folder) and gets a log in their own folder. As root the test becomes
    // an ordinary user in the child; otherwise a folder without write permission stands in.
    TempFolder shared;
    TempFolder own;
    const fs::path taken = shared.path() / "densitra_rCURRENT.log";
    write_file(taken, "the first user's\n");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
        ASSERT_EQ(::chown(taken.c_str(), 65533, 65533), 0);
        ASSERT_EQ(::chown(own.path().c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(::chmod(shared.path().c_str(), 0500), 0);
    }
    const auto second_user_starts = [&] {
        if (as_root && ::setuid(65534) != 0) std::_Exit(2);
        const fs::path dirs[] = {shared.path(), own.path()};
        const auto chosen = logging::init_file_logger_in(dirs);
        if (!chosen || *chosen != own.path()) std::_Exit(3);
        logging::logger("app").info("Starting {}", "Densitra");
        std::_Exit(0);
    };
    EXPECT_EXIT(second_user_starts(), ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(::chmod(shared.path().c_str(), 0700), 0);
    EXPECT_EQ(read_file(taken), "the first user's\n");
    EXPECT_EQ(read_file(own.path() / "densitra_rCURRENT.log"), "INFO [app] Starting Densitra\n");
}

TEST(LogFile, LaterStartsNeverRemoveTheFileOfAWindowStillRunning) {
    TempFolder dir;
    FileLog running(dir.path(), 200);
    running.log->info("first window starts");
    // Five more starts, each a window that logs and ends.
    for (int start = 0; start < 5; ++start) {
        FileLog later(dir.path(), 200);
        later.log->info("start {}", start);
    }
    running.log->info("first window still logging");
    const auto all_text = [&] {
        std::string text;
        for (const auto& name : names_in(dir.path())) text += read_file(dir.path() / name);
        return text;
    };
    std::string everything = all_text();
    for (const char* line : {"first window starts", "first window still logging", "start 4"}) {
        EXPECT_NE(everything.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(everything.find("start 0"), std::string::npos) << "older files are cleaned up";

    // Past its own rotation limit, now that a later start holds the current name.
    running.log->info("{}", std::string(200, 'x'));
    running.log->info("after its rotation");
    everything = all_text();
    EXPECT_NE(everything.find("after its rotation"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() / "densitra_rCURRENT.log"), "INFO [app] start 4\n")
        << "the last start's file is not taken over";
}

// Instances started at the same moment, each a process: every line each writes, before and
// after the others started, is in one of the files afterwards. Two instances picking the same
// rotated number must not make one rename replace the file another writes, and no instance may
// lose its log to the others taking the names it tries.
TEST(LogFile, SimultaneousStartsKeepEveryInstancesFile) {
    constexpr int kInstances = 6;
    constexpr int kTrials = 20;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TempFolder dir;
        // A file of an earlier run at the current name, as on every start but the first.
        write_file(dir.path() / "densitra_rCURRENT.log", "INFO [app] earlier run\n");
        int go[2];
        int started[2];
        int finish[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(started), 0);
        ASSERT_EQ(::pipe(finish), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kInstances; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                ::close(started[0]);
                ::close(finish[1]);
                char byte = 0;
                (void)::read(go[0], &byte, 1);  // all begin once the parent closes its end
                FileLog log(dir.path());
                log.log->info("instance {} starts", i);
                (void)::write(started[1], "s", 1);
                (void)::read(finish[0], &byte, 1);
                log.log->info("instance {} still running", i);
                std::_Exit(0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(started[1]);
        ::close(finish[0]);
        ::close(go[1]);
        char byte = 0;
        int running = 0;
        while (running < kInstances && ::read(started[0], &byte, 1) == 1) ++running;
        ::close(finish[1]);
        for (const pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ::close(started[0]);
        EXPECT_EQ(running, kInstances);

        std::string everything;
        for (const auto& name : names_in(dir.path())) everything += read_file(dir.path() / name);
        for (int i = 0; i < kInstances; ++i) {
            for (const std::string& line : {"instance " + std::to_string(i) + " starts\n",
                                           "instance " + std::to_string(i) + " still running\n"}) {
                EXPECT_NE(everything.find(line), std::string::npos) << line << everything;
            }
        }
    }
}

}  // namespace
