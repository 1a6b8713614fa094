/*
 * Keeps one table row of message text, kind and fill for each alert code, checks at compile time
 * that the rows line up, and turns codes into Alert values. add_alert logs each alert at a level
 * chosen by its kind, then pushes it onto a process-wide queue. try_lock_alerts gives that queue's
 * lock to a reader as PendingAlerts, so producers and the reader share ALERTS only through its
 * lock. A lookup goes from code to row by a linear search, and a code that is not listed reads row
 * 0.
 */
#include "dnq_common/models/alert.hpp"

#include <cstddef>
#include <utility>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::models {

namespace {

// Logger name for every message that add_alert writes.
constexpr std::string_view kTarget = "dnq_common::models::alert";

// The three allowed fills; fills_follow_kinds ties each one to a kind.
constexpr Rgba kErrorFill{255, 128, 128, 255};
constexpr Rgba kWarningFill{255, 255, 224, 255};
constexpr Rgba kEmptyFill{0, 0, 0, 0};

// Row count comes from kAlertCodes, so every other table must match it or the static_assert below
// stops the build.
constexpr std::size_t kRows = kAlertCodes.size();

// Parallel arrays, one entry per row of kAlertCodes.
constexpr std::array<std::string_view, kRows> kTexts = {
    "An unknown error occurred.",
    "App state file not found.",
    "App state file read error.",
    "Failed to load app state.",
    "No current experiment to open.",
    "Current experiment not found.",
    "Workspace does not exist.",
    "Failed to process all data files in new workspace. Some data may be missing.",
    "",
    "Data export failed.",
    "No band detection model found and downloading the latest version failed.\n"
    "Please check your network connection, restart the app, and contact support if the issue "
    "persists.\n"
    "You may continue but expect significantly degraded performance.",
    "Failed to load the band detection model.\n"
    "Restart the app and contact support if the issue persists.\n"
    "You may continue but expect significantly degraded performance.",
    "Invalid image path format, check for special characters. Image will not be loaded.",
    "Failed to load image content. Please check the file path and format.",
    "Image not found. Please check the file path.",
    "Failed to open the latest experiment. Please open manually.",
    "Failed to save the experiment. Your changes are kept and saving is retried.",
    "This workspace is open in another window of the app. Changes made here will not be saved.",
    "The experiment file is read-only. Changes will not be saved.",
    "Failed to save the experiment before closing. Close the window again to quit without "
    "saving.",
    "A loading control no longer applies and is left out of the normalized values.",
    "This workspace cannot be locked. If it is open in another window of the app, each window "
    "saves over the other's changes.",
    "The experiment file is a folder or a special file, not a file. The experiment cannot be "
    "opened.",
    "Failed to save the experiment before closing it. Choose File > Close again to close it "
    "without saving.",
    "Failed to save the experiment before opening another. Choose File > Open again to open "
    "another without saving.",
    "This workspace holds several experiment files. Changes are saved to the one opened.",
    "The experiment file is a link to a file outside this workspace that is missing or open in "
    "another window of the app. Changes made here are not saved there.",
};

// Kind for each row; add_alert picks the log level from it. Row 8 is a Success whose text is
// empty.
constexpr std::array<AlertKind, kRows> kKinds = {
    AlertKind::Error,   AlertKind::Error,   AlertKind::Error,   AlertKind::Error,
    AlertKind::Error,   AlertKind::Error,   AlertKind::Error,   AlertKind::Warning,
    AlertKind::Success, AlertKind::Error,   AlertKind::Warning, AlertKind::Warning,
    AlertKind::Error,   AlertKind::Error,   AlertKind::Error,   AlertKind::Warning,
    AlertKind::Error,   AlertKind::Error,   AlertKind::Error,   AlertKind::Error,
    AlertKind::Warning, AlertKind::Warning, AlertKind::Error,   AlertKind::Error,
    AlertKind::Error,   AlertKind::Warning, AlertKind::Error,
};

// Fill for each row, kept equal to what fills_follow_kinds derives from kKinds; for example row 8,
// a Success, gets kEmptyFill.
constexpr std::array<Rgba, kRows> kFills = {
    kErrorFill,   kErrorFill,   kErrorFill, kErrorFill,   kErrorFill,   kErrorFill, kErrorFill,
    kWarningFill, kEmptyFill,   kErrorFill, kWarningFill, kWarningFill, kErrorFill, kErrorFill,
    kErrorFill,   kWarningFill, kErrorFill, kErrorFill,   kErrorFill,   kErrorFill, kWarningFill,
    kWarningFill, kErrorFill,   kErrorFill, kErrorFill,   kWarningFill, kErrorFill,
};

static_assert(kTexts.size() == kAlertCodes.size() && kKinds.size() == kAlertCodes.size() &&
                  kFills.size() == kAlertCodes.size(),
              "every alert code needs a text, a kind and a fill");

// Strictly increasing codes also rule out duplicates, so row_of finds at most one matching row for
// any code.
constexpr bool codes_strictly_increasing() {
    for (std::size_t i = 1; i < kRows; ++i) {
        if (std::to_underlying(kAlertCodes[i - 1]) >= std::to_underlying(kAlertCodes[i])) {
            return false;
        }
    }
    return true;
}
static_assert(codes_strictly_increasing(), "alert codes must be listed once, in order");

// Error maps to kErrorFill, Warning to kWarningFill, and any other kind, such as Success or Info,
// to kEmptyFill; a row that breaks this stops the build.
constexpr bool fills_follow_kinds() {
    for (std::size_t i = 0; i < kRows; ++i) {
        const Rgba expected = kKinds[i] == AlertKind::Error     ? kErrorFill
                              : kKinds[i] == AlertKind::Warning ? kWarningFill
                                                                : kEmptyFill;
        if (!(kFills[i] == expected)) return false;
    }
    return true;
}
static_assert(fills_follow_kinds(), "an alert's fill follows its kind");

// A value cast in from outside the enumeration falls on row 0, the unknown error.
constexpr std::size_t row_of(AlertCode code) {
    // Linear scan that returns the first match; the ordering check above guarantees that no second
    // match exists.
    for (std::size_t i = 0; i < kRows; ++i) {
        if (kAlertCodes[i] == code) return i;
    }
    return 0;
}

// Created empty before first use (constant-initialised) and kept for the whole process.
constinit AlertQueue ALERTS;

}  // namespace

// Returns a view into the static table, valid for the whole process; a code outside the
// enumeration gives the unknown-error text.
std::string_view alert_msg(AlertCode code) {
    return kTexts[row_of(code)];
}

AlertKind alert_kind(AlertCode code) {
    return kKinds[row_of(code)];
}

Rgba alert_fill(AlertCode code) {
    return kFills[row_of(code)];
}

// Copies the text into an owned string, so the Alert can be queued and moved apart from the table.
Alert alert_from_code(AlertCode code) {
    const std::size_t row = row_of(code);
    return Alert{std::string(kTexts[row]), kKinds[row], kFills[row]};
}

void add_alert(Alert alert) {
    // Logs before queuing, so an alert that cannot be queued is still recorded in the log.
    auto& log = platform::logging::logger(kTarget);
    // Success and Info log at info, Warning at warn, and Error or any other value at error.
    switch (alert.kind) {
        case AlertKind::Success:
        case AlertKind::Info:
            log.info("{}", alert.text);
            break;
        case AlertKind::Warning:
            log.warn("{}", alert.text);
            break;
        default:
            log.error("{}", alert.text);
            break;
    }

    // A false from push means the alert did not enter the queue; the reader never sees it, and
    // only the log line above keeps it.
    if (!ALERTS.push(std::move(alert))) log.warn("Failed to lock ALERTS mutex to add alert.");
}

void add_alert_from_code(AlertCode code) {
    add_alert(alert_from_code(code));
}

// Returns empty when the queue's lock is not obtained, so a caller must handle a missed round; on
// success the PendingAlerts wraps the locked queue that try_lock returned.
std::optional<PendingAlerts> try_lock_alerts() {
    auto locked = ALERTS.try_lock();
    if (!locked) return std::nullopt;
    return PendingAlerts(std::move(*locked));
}

}  // namespace dnq_common::models
