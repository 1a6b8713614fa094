/*
 * Checks the alert and toast message tables against a hand-copied list, and checks that raising an
 * alert logs one line at a level set by its kind and appends the alert to a process-wide queue.
 * Both queues are reached through try_lock_alerts and try_lock_toasts, which return an empty
 * optional while another thread holds the lock; raising instead waits for the lock. Because the
 * queues outlive each test, the fixture empties them around every test, and CaptureLog records the
 * log lines written while it is alive, each in the form "LEVEL [module] text".
 */
#include "dnq_common/models/alert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"

namespace {

using dnq_common::models::Alert;
using dnq_common::models::AlertCode;
using dnq_common::models::AlertKind;
using dnq_common::models::Rgba;
using dnq_common::models::Toast;
using dnq_common::models::ToastCode;
using dnq_common::platform::logging::CaptureLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The queues live for the whole process: every test starts from empty ones.
class AlertQueueTest : public ::testing::Test {
  protected:
    // Clearing before the test discards what earlier tests queued, and clearing after keeps a
    // failed test's leftovers from reaching the next one.
    void SetUp() override { clear_queues(); }
    void TearDown() override { clear_queues(); }

    // An ASSERT inside this void helper returns only from the helper, so a busy lock records a
    // failure but still lets the test body run.
    static void clear_queues() {
        auto alerts = dnq_common::models::try_lock_alerts();
        ASSERT_TRUE(alerts.has_value());
        alerts->alerts().clear();
        auto toasts = dnq_common::models::try_lock_toasts();
        ASSERT_TRUE(toasts.has_value());
        toasts->toasts().clear();
    }

    static std::vector<Alert> pending_alerts() {
        auto alerts = dnq_common::models::try_lock_alerts();
        // Returns a copy taken under the lock; if the lock is busy it returns an empty vector, so
        // callers use it only once no raiser is running.
        return alerts ? alerts->alerts() : std::vector<Alert>{};
    }
};

constexpr Rgba kError{255, 128, 128, 255};
constexpr Rgba kWarning{255, 255, 224, 255};
constexpr Rgba kNone{0, 0, 0, 0};

// The table test pairs each row with kAlertCodes by index, so rows must stay in the same order as
// that array.
struct AlertRow {
    int code;
    AlertKind kind;
    Rgba fill;
    const char* text;
};

// Copied by hand from the product's message table.
const AlertRow kAlertRows[] = {
    {0, AlertKind::Error, kError, "An unknown error occurred."},
    {1, AlertKind::Error, kError, "App state file not found."},
    {2, AlertKind::Error, kError, "App state file read error."},
    {3, AlertKind::Error, kError, "Failed to load app state."},
    {4, AlertKind::Error, kError, "No current experiment to open."},
    {5, AlertKind::Error, kError, "Current experiment not found."},
    {6, AlertKind::Error, kError, "Workspace does not exist."},
    {7, AlertKind::Warning, kWarning,
     "Failed to process all data files in new workspace. Some data may be missing."},
    {8, AlertKind::Success, kNone, ""},
    {9, AlertKind::Error, kError, "Data export failed."},
    {52, AlertKind::Warning, kWarning,
     "No band detection model found and downloading the latest version failed.\nPlease check "
     "your network connection, restart the app, and contact support if the issue persists.\nYou "
     "may continue but expect significantly degraded performance."},
    {53, AlertKind::Warning, kWarning,
     "Failed to load the band detection model.\nRestart the app and contact support if the issue "
     "persists.\nYou may continue but expect significantly degraded performance."},
    {54, AlertKind::Error, kError,
     "Invalid image path format, check for special characters. Image will not be loaded."},
    {55, AlertKind::Error, kError,
     "Failed to load image content. Please check the file path and format."},
    {56, AlertKind::Error, kError, "Image not found. Please check the file path."},
    {59, AlertKind::Warning, kWarning,
     "Failed to open the latest experiment. Please open manually."},
    {60, AlertKind::Error, kError,
     "Failed to save the experiment. Your changes are kept and saving is retried."},
    {61, AlertKind::Error, kError,
     "This workspace is open in another window of the app. Changes made here will not be saved."},
    {62, AlertKind::Error, kError, "The experiment file is read-only. Changes will not be saved."},
    {63, AlertKind::Error, kError,
     "Failed to save the experiment before closing. Close the window again to quit without "
     "saving."},
    {64, AlertKind::Warning, kWarning,
     "A loading control no longer applies and is left out of the normalized values."},
    {65, AlertKind::Warning, kWarning,
     "This workspace cannot be locked. If it is open in another window of the app, each window "
     "saves over the other's changes."},
    {66, AlertKind::Error, kError,
     "The experiment file is a folder or a special file, not a file. The experiment cannot be "
     "opened."},
    {67, AlertKind::Error, kError,
     "Failed to save the experiment before closing it. Choose File > Close again to close it "
     "without saving."},
    {68, AlertKind::Error, kError,
     "Failed to save the experiment before opening another. Choose File > Open again to open "
     "another without saving."},
    {69, AlertKind::Warning, kWarning,
     "This workspace holds several experiment files. Changes are saved to the one opened."},
    {70, AlertKind::Error, kError,
     "The experiment file is a link to a file outside this workspace that is missing or open in "
     "another window of the app. Changes made here are not saved there."},
};

TEST(AlertTableTest, EveryCodeHasItsTextKindAndFill) {
    // Checking the sizes first keeps kAlertCodes[i] in bounds. The ASSERT on each code value then
    // stops at the first row whose position differs from the product's order.
    ASSERT_EQ(std::size(kAlertRows), dnq_common::models::kAlertCodes.size());
    for (std::size_t i = 0; i < std::size(kAlertRows); ++i) {
        const AlertRow& row = kAlertRows[i];
        SCOPED_TRACE(row.code);
        const AlertCode code = dnq_common::models::kAlertCodes[i];
        ASSERT_EQ(static_cast<int>(code), row.code);
        EXPECT_EQ(dnq_common::models::alert_msg(code), row.text);
        EXPECT_EQ(dnq_common::models::alert_kind(code), row.kind);
        EXPECT_EQ(dnq_common::models::alert_fill(code), row.fill);
        // alert_from_code must combine exactly the text, kind and fill that the three separate
        // lookups return.
        EXPECT_EQ(dnq_common::models::alert_from_code(code), (Alert{row.text, row.kind, row.fill}));
    }
}

TEST(AlertTableTest, AlertMessageIsAViewOfTheTable) {
    const auto first = dnq_common::models::alert_msg(AlertCode::WorkspaceDoesNotExist);
    const auto second = dnq_common::models::alert_msg(AlertCode::WorkspaceDoesNotExist);
    // Equal data pointers show that alert_msg returns a view into one stored string each time, not
    // a new copy.
    EXPECT_EQ(first.data(), second.data());
}

TEST(AlertTableTest, AnAlertMadeByHandHasTheWidgetDefaults) {
    // No table row uses AlertKind::Info, so these defaults apply only to alerts built directly,
    // such as those passed to add_alert.
    const Alert alert;
    EXPECT_EQ(alert.kind, AlertKind::Info);
    EXPECT_EQ(alert.fill, (Rgba{173, 216, 230, 255}));
}

struct ToastRow {
    int code;
    const char* text;
};

// Toast codes jump from 7 to 11; since rows are paired with kToastCodes by index, the gap needs no
// placeholder rows.
const ToastRow kToastRows[] = {
    {0, "A event occurred."}, {1, "Experiment Loaded"},      {2, "Experiment Saved"},
    {3, "Experiment Closed"}, {4, "Experiment Created"},     {5, "Undo Performed"},
    {6, "Redo Performed"},    {7, "Export Successful"},      {11, "Lane Removed"},
    {12, "Lanes Removed"},    {13, "ROI Removed"},           {14, "ROIs Removed"},
    {15, "ROI Moved"},        {16, "Reference ROI Created"}, {17, "Regions Detected"},
};

TEST(ToastTableTest, EveryCodeHasItsText) {
    ASSERT_EQ(std::size(kToastRows), dnq_common::models::kToastCodes.size());
    for (std::size_t i = 0; i < std::size(kToastRows); ++i) {
        SCOPED_TRACE(kToastRows[i].code);
        const ToastCode code = dnq_common::models::kToastCodes[i];
        ASSERT_EQ(static_cast<int>(code), kToastRows[i].code);
        EXPECT_EQ(dnq_common::models::toast_msg(code), kToastRows[i].text);
    }
}

TEST(ToastTableTest, ExpiresOnceItsThreeSecondsHavePassed) {
    // A fixed instant one hour after the clock's epoch keeps the check independent of the current
    // time.
    const auto made = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
    const Toast toast{"x", made};
    // Still live at 2999 ms and expired at exactly 3 s, so the expiry test includes the
    // three-second mark itself.
    EXPECT_FALSE(toast.is_expired(made + std::chrono::milliseconds(2999)));
    EXPECT_TRUE(toast.is_expired(made + std::chrono::seconds(3)));
}

TEST_F(AlertQueueTest, RaisingLogsAtTheKindsLevelAndQueues) {
    struct Case {
        const char* label;
        AlertCode code;
        std::string line;
    };
    const Case cases[] = {
        {"warning", AlertCode::WorkspaceFilesIncomplete,
         "WARN [dnq_common::models::alert] Failed to process all data files in new workspace. "
         "Some data may be missing."},
        {"error", AlertCode::WorkspaceDoesNotExist,
         "ERROR [dnq_common::models::alert] Workspace does not exist."},
        {"empty success", AlertCode::Empty, "INFO [dnq_common::models::alert] "},
        {"three lines as one message", AlertCode::ModelLoadFailed,
         "WARN [dnq_common::models::alert] Failed to load the band detection model.\nRestart the "
         "app and contact support if the issue persists.\nYou may continue but expect "
         "significantly degraded performance."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty queue and its own CaptureLog, so the expectations cover
        // only this case's alert and line.
        clear_queues();
        CaptureLog capture;
        dnq_common::models::add_alert_from_code(c.code);
        // A message that spans three lines is logged as one entry with its newlines kept inside
        // it, followed by a single final newline.
        EXPECT_EQ(capture.text(), c.line + "\n");
        EXPECT_THAT(pending_alerts(), ElementsAre(dnq_common::models::alert_from_code(c.code)));
    }
}

TEST_F(AlertQueueTest, AnInfoKindLogsAtInfoAndAnUnknownKindAtError) {
    CaptureLog capture;
    dnq_common::models::add_alert(Alert{"note", AlertKind::Info, {}});
    // Kind 7 is none of the named enumerators, and it logs at ERROR.
    dnq_common::models::add_alert(Alert{"odd", static_cast<AlertKind>(7), {}});
    EXPECT_THAT(capture.lines(), ElementsAre("INFO [dnq_common::models::alert] note",
                                             "ERROR [dnq_common::models::alert] odd"));
}

// Raising the same code twice queues two equal alerts; nothing is merged, and the queue keeps the
// order in which alerts were raised.
TEST_F(AlertQueueTest, TheSameAlertTwiceQueuesTwoInOrder) {
    dnq_common::models::add_alert_from_code(AlertCode::ImageNotFound);
    dnq_common::models::add_alert_from_code(AlertCode::DataExportFailed);
    dnq_common::models::add_alert_from_code(AlertCode::ImageNotFound);
    const auto pending = pending_alerts();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].text, "Image not found. Please check the file path.");
    EXPECT_EQ(pending[1].text, "Data export failed.");
    EXPECT_EQ(pending[2], pending[0]);
}

TEST_F(AlertQueueTest, RaisingAToastQueuesItAtTheBackAndLogsNothing) {
    CaptureLog capture;
    // created must fall between the two clock reads, which shows it is stamped from system_clock
    // at the moment the toast is raised.
    const auto before = std::chrono::system_clock::now();
    dnq_common::models::add_toast_from_code(ToastCode::ExperimentLoaded);
    dnq_common::models::add_toast_from_code(ToastCode::RegionsDetected);
    const auto after = std::chrono::system_clock::now();
    // Toasts are queued without logging, unlike alerts.
    EXPECT_THAT(capture.lines(), IsEmpty());

    auto toasts = dnq_common::models::try_lock_toasts();
    ASSERT_TRUE(toasts.has_value());
    ASSERT_EQ(toasts->toasts().size(), 2u);
    const Toast& first = toasts->toasts().front();
    EXPECT_EQ(first.text, "Experiment Loaded");
    EXPECT_GE(first.created, before);
    EXPECT_LE(first.created, after);
    EXPECT_EQ(first.lifetime, std::chrono::seconds(3));
    EXPECT_EQ(toasts->toasts().back().text, "Regions Detected");
}

TEST_F(AlertQueueTest, TryingAHeldLockSkipsAndRaisingWaitsForIt) {
    std::thread raiser;
    {
        auto held = dnq_common::models::try_lock_alerts();
        ASSERT_TRUE(held.has_value());
        // A second try from another thread finds the lock busy (the panel skips a frame).
        bool busy = false;
        // The second try runs on another thread, as the panel's would, and must find the lock
        // taken rather than wait.
        std::thread([&] { busy = !dnq_common::models::try_lock_alerts().has_value(); }).join();
        EXPECT_TRUE(busy);
        // Raising waits instead of dropping: the alert arrives once the lock is released.
        raiser =
            std::thread([] { dnq_common::models::add_alert_from_code(AlertCode::UnknownError); });
        // While the guard is held, the raiser cannot append, so the queue is still empty whether
        // or not the raiser thread has started.
        EXPECT_THAT(held->alerts(), IsEmpty());
    }
    raiser.join();
    // Had raising dropped its alert on a busy lock, instead of waiting, this count would be 0.
    EXPECT_EQ(pending_alerts().size(), 1u);
}

TEST_F(AlertQueueTest, RaisingFromManyThreadsWhileThePanelDrainsLosesNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> raisers;
    for (int t = 0; t < kThreads; ++t) {
        raisers.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                dnq_common::models::add_alert_from_code(AlertCode::Empty);
                dnq_common::models::add_toast_from_code(ToastCode::RoiMoved);
            }
        });
    }
    // The panel's side: take what is there whenever the locks are free, never waiting.
    std::size_t alerts_seen = 0;
    std::size_t toasts_seen = 0;
    auto drain = [&] {
        if (auto alerts = dnq_common::models::try_lock_alerts()) {
            alerts_seen += alerts->alerts().size();
            alerts->alerts().clear();
        }
        if (auto toasts = dnq_common::models::try_lock_toasts()) {
            toasts_seen += toasts->toasts().size();
            toasts->toasts().clear();
        }
    };
    // 4 threads raising 200 each gives 800 alerts and 800 toasts.
    const std::size_t total = kThreads * kEach;
    while (alerts_seen < total || toasts_seen < total) drain();
    for (auto& raiser : raisers) raiser.join();
    // The final drain runs after every raiser has joined and must add nothing. Exact counts of 800
    // show that no alert or toast was lost or counted twice.
    drain();
    EXPECT_EQ(alerts_seen, total);
    EXPECT_EQ(toasts_seen, total);
}

}  // namespace
