/*
 * Tests the background save task: start_save_task, given a FileWriter or none, returns a SaveTask
 * holding a snapshot sender save_tx, a result receiver save_result_rx and a worker thread.
 * RecordingWriter stands in for the writer and can hold its first call on a latch, so a test can
 * queue snapshots while a save is known to be running and then see them collapse into one write of
 * the newest. Each write yields one result, a system_clock time or an Error with a kind and a
 * message. The task ends when save_tx is dropped, when it is joined, or in its destructor, and
 * write_file_atomically is checked on a real temporary folder.
 */
#include "dnq_common/utils/experiment_saver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dnq_common/platform/logging.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using dnq_common::models::Experiment;
using dnq_common::utils::Error;
using dnq_common::utils::ErrorKind;
using dnq_common::utils::TryRecvError;
using dnq_common::utils::experiment_saver::FileWriter;
using dnq_common::utils::experiment_saver::SaveResult;
using dnq_common::utils::experiment_saver::SaveTask;
using dnq_common::utils::experiment_saver::start_save_task;
using dnq_test::names_in;
using dnq_test::read_file;
using dnq_test::TempFolder;
using ::testing::ElementsAre;

// Only the name and the target state_file are set; nullopt stands for a save with no target.
Experiment snapshot(const std::string& name, std::optional<fs::path> state_file) {
    Experiment experiment;
    experiment.metadata.name = name;
    experiment.state_file = std::move(state_file);
    return experiment;
}

// A writer that records each call and, when gated, holds its first call until released, so
// a test can queue snapshots while a save is known to be running.
struct RecordingWriter {
    // Guards targets and texts, which the worker thread appends to while the test thread reads
    // them.
    std::mutex mutex;
    std::vector<fs::path> targets;
    std::vector<std::string> texts;
    bool gated = false;
    // Both latches count from one, so the gate can hold a single call: entered opens when the
    // first call is recorded, and released is opened by the test.
    std::latch entered{1};
    std::latch released{1};

    static std::shared_ptr<RecordingWriter> make(bool gated) {
        auto writer = std::make_shared<RecordingWriter>();
        writer->gated = gated;
        return writer;
    }

    // The returned lambda holds its own shared_ptr, keeping the recorder alive for as long as the
    // task keeps the function.
    FileWriter function(const std::shared_ptr<RecordingWriter>& self) {
        return [self](const fs::path& target, std::string_view text) -> std::expected<void, Error> {
            bool first = false;
            {
                std::lock_guard lock(self->mutex);
                // The first call is decided under the lock, so only one call ever waits on the
                // gate.
                first = self->targets.empty();
                self->targets.push_back(target);
                self->texts.emplace_back(text);
            }
            // The target is recorded before the wait, so written() already lists it while the call
            // is held.
            if (self->gated && first) {
                self->entered.count_down();
                self->released.wait();
            }
            return {};
        };
    }

    // Returns a copy taken under the lock, so the test never reads the vector while the worker
    // appends to it.
    std::vector<fs::path> written() {
        std::lock_guard lock(mutex);
        return targets;
    }
};

// Every result until the task has ended and the channel closed.
std::vector<SaveResult> results_until_closed(SaveTask& task) {
    // recv blocks until the worker has ended and closed the result channel, which needs save_tx
    // dropped or the task joined first.
    std::vector<SaveResult> results;
    while (auto result = task.save_result_rx.recv()) results.push_back(std::move(*result));
    return results;
}

TEST(ExperimentSaverTest, SnapshotsQueuedDuringASaveCostOneMoreWriteOfTheNewest) {
    auto recorder = RecordingWriter::make(/*gated=*/true);
    SaveTask task = start_save_task(recorder->function(recorder));
    const auto before = std::chrono::system_clock::now();

    ASSERT_TRUE(task.save_tx.send(snapshot("first", "/w/first.dnq")).has_value());
    // The worker is now inside its first write, so the next three snapshots all queue behind it.
    recorder->entered.wait();
    ASSERT_TRUE(task.save_tx.send(snapshot("second", "/w/second.dnq")).has_value());
    ASSERT_TRUE(task.save_tx.send(snapshot("third", "/w/third.dnq")).has_value());
    const Experiment newest = snapshot("fourth", "/w/fourth.dnq");
    ASSERT_TRUE(task.save_tx.send(newest).has_value());
    recorder->released.count_down();

    { auto gone = std::move(task.save_tx); }
    const auto results = results_until_closed(task);
    const auto after = std::chrono::system_clock::now();

    // Second and third never reach the writer: after the held write, only the newest queued
    // snapshot is saved, giving two writes in all.
    EXPECT_THAT(recorder->written(), ElementsAre("/w/first.dnq", "/w/fourth.dnq"));
    EXPECT_EQ(recorder->texts.back(), newest.serialize().value());
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].has_value());
    ASSERT_TRUE(results[1].has_value());
    // Each result is the time of a finished save, so both must fall between before and after and
    // appear in order.
    EXPECT_GE(*results[0], before);
    EXPECT_LE(*results[0], *results[1]);
    EXPECT_LE(*results[1], after);
}

TEST(ExperimentSaverTest, FailuresAreResultsAndTheTaskGoesOn) {
    auto recorder = RecordingWriter::make(/*gated=*/false);
    // Wraps the recorder so that a target named throws.dnq throws before anything is recorded,
    // while any other target is passed on.
    SaveTask task = start_save_task([recorder, inner = recorder->function(recorder)](
                                        const fs::path& target, std::string_view text) {
        if (target.filename() == "throws.dnq") throw std::runtime_error("disk on fire");
        return inner(target, text);
    });

    Experiment bad_path = snapshot("bad path", "/w/bad.dnq");
    // The workspace path holds bytes that are not UTF-8, which the test expects to fail as
    // InvalidData before any write.
    bad_path.metadata.workspace = fs::path("/w/\xff\xfe");

    struct Case {
        const char* label;
        Experiment snapshot;
        ErrorKind kind;
        // Empty: the message is the serializer's own and not checked here.
        std::string message;
    };
    const Case cases[] = {
        {"no target", snapshot("no target", std::nullopt), ErrorKind::NotFound,
         "Unable to save experiment state. Target location has not been provided."},
        {"path not UTF-8", bad_path, ErrorKind::InvalidData, ""},
        {"writer did not complete", snapshot("throws", "/w/throws.dnq"), ErrorKind::Other,
         "background task failed"},
    };
    // Each case is sent and its result received before the next, so results pair one to one with
    // snapshots.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(task.save_tx.send(c.snapshot).has_value());
        const auto result = task.save_result_rx.recv();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(result->error().message, c.message);
        }
    }
    // No case reached the recorder: two fail before writing, and the throwing case throws before
    // calling inner.
    EXPECT_TRUE(recorder->written().empty());

    // After three failures the same task still saves normally.
    ASSERT_TRUE(task.save_tx.send(snapshot("fine", "/w/fine.dnq")).has_value());
    const auto result = task.save_result_rx.recv();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_THAT(recorder->written(), ElementsAre("/w/fine.dnq"));
}

TEST(ExperimentSaverTest, ARemovedWorkspaceIsNotFoundAndTheNextSaveWorks) {
    TempFolder folder;
    // With no writer given, the task writes real files, as the read at the end of the test shows.
    SaveTask task = start_save_task();

    // The parent folder "gone" does not exist, which gives NotFound rather than creating it.
    ASSERT_TRUE(task.save_tx.send(snapshot("lost", folder.path() / "gone" / "a.dnq")).has_value());
    auto result = task.save_result_rx.recv();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, ErrorKind::NotFound);

    const Experiment kept = snapshot("kept", folder.path() / "a.dnq");
    ASSERT_TRUE(task.save_tx.send(kept).has_value());
    result = task.save_result_rx.recv();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message;
    EXPECT_EQ(read_file(folder.path() / "a.dnq"), kept.serialize().value());
    // Only a.dnq is present: the failed save created neither "gone" nor a leftover temporary file.
    EXPECT_THAT(names_in(folder.path()), ElementsAre("a.dnq"));
}

TEST(ExperimentSaverTest, DroppingTheSenderWhileIdleEndsTheTask) {
    SaveTask task = start_save_task(
        [](const fs::path&, std::string_view) -> std::expected<void, Error> { return {}; });
    { auto gone = std::move(task.save_tx); }
    // With no snapshot ever sent, the worker ends without producing a result.
    EXPECT_FALSE(task.save_result_rx.recv().has_value());
    EXPECT_EQ(task.save_result_rx.try_recv().error(), TryRecvError::Closed);
    task.worker.join();
    EXPECT_FALSE(task.worker.joinable());
}

TEST(ExperimentSaverTest, AResultWithNoReceiverIsLoggedAndTheFileStillWritten) {
    // Collects log lines so the final check can see the error the worker logs.
    dnq_common::platform::logging::CaptureLog capture;
    auto recorder = RecordingWriter::make(/*gated=*/true);
    SaveTask task = start_save_task(recorder->function(recorder));
    ASSERT_TRUE(task.save_tx.send(snapshot("orphan", "/w/orphan.dnq")).has_value());
    recorder->entered.wait();
    { auto gone = std::move(task.save_result_rx); }
    recorder->released.count_down();
    task.worker.join();

    // The undeliverable result is only logged; the file was still written.
    EXPECT_THAT(recorder->written(), ElementsAre("/w/orphan.dnq"));
    EXPECT_THAT(capture.lines(),
                ElementsAre("ERROR [dnq_common::utils::experiment_saver] Failed to send save "
                            "result, receiver dropped"));
}

TEST(ExperimentSaverTest, JoiningWritesTheNewestQueuedSnapshotThenEnds) {
    auto recorder = RecordingWriter::make(/*gated=*/true);
    SaveTask task = start_save_task(recorder->function(recorder));
    ASSERT_TRUE(task.save_tx.send(snapshot("a", "/w/a.dnq")).has_value());
    recorder->entered.wait();
    ASSERT_TRUE(task.save_tx.send(snapshot("b", "/w/b.dnq")).has_value());
    ASSERT_TRUE(task.save_tx.send(snapshot("c", "/w/c.dnq")).has_value());
    recorder->released.count_down();

    // The sender is still held: joining itself closes the snapshot channel.
    task.worker.join();
    // The same coalescing happens on join: b is skipped and c, the newest, is written.
    EXPECT_THAT(recorder->written(), ElementsAre("/w/a.dnq", "/w/c.dnq"));
    // The test still holds save_tx, yet after join it reports closed and refuses sends.
    EXPECT_TRUE(task.save_tx.is_closed());
    EXPECT_FALSE(task.save_tx.send(snapshot("late", "/w/late.dnq")).has_value());
    // The results of both writes stay readable after the join.
    EXPECT_EQ(results_until_closed(task).size(), 2u);
}

TEST(ExperimentSaverTest, TheOwnersDestructorJoinsAfterTheLastSave) {
    TempFolder folder;
    const Experiment last = snapshot("last", folder.path() / "e.dnq");
    {
        SaveTask task = start_save_task();
        for (int i = 0; i < 5; ++i) {
            // All six snapshots share one target; how many are written depends on timing, so only
            // the final content is checked.
            ASSERT_TRUE(
                task.save_tx.send(snapshot(std::to_string(i), last.state_file)).has_value());
        }
        ASSERT_TRUE(task.save_tx.send(last).has_value());
    }
    // The task's destructor has run by here, so the file already holds the last snapshot.
    EXPECT_EQ(read_file(folder.path() / "e.dnq"), last.serialize().value());
}

TEST(AtomicWriteTest, CreatesReplacesKeepsPermissionsAndLeavesNoTemporaryFile) {
    TempFolder folder;
    const fs::path target = folder.path() / "x.dnq";
    using dnq_common::utils::experiment_saver::write_file_atomically;

    ASSERT_TRUE(write_file_atomically(target, "first").has_value());
    EXPECT_EQ(read_file(target), "first");
    // A mode set between the writes lets the second write be checked for keeping it.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

    ASSERT_TRUE(write_file_atomically(target, "second, longer text").has_value());
    EXPECT_EQ(read_file(target), "second, longer text");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // Only x.dnq remains, so the replacing write left no temporary sibling behind.
    EXPECT_THAT(names_in(folder.path()), ElementsAre("x.dnq"));

    const auto missing = write_file_atomically(folder.path() / "no" / "y.dnq", "z");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    // The message is the system's error text followed by the OS code in parentheses.
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
