#pragma once
// Alerts: numbered failure messages from a fixed table, queued process-wide until the alert list
// of the central panel shows and removes them. Raising one also logs its text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dnq_common/utils/shared_queue.hpp"

namespace dnq_common::models {

/// What an alert reports; chooses its log level.
enum class AlertKind : std::uint8_t {
    Success = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

/// A colour as four 8-bit channels.
struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;

    bool operator==(const Rgba&) const = default;
};

/// The rows of the alert table; each enumerator's value is the row's number.
enum class AlertCode : std::uint8_t {
    UnknownError = 0,
    AppStateFileNotFound = 1,
    AppStateFileReadError = 2,
    AppStateLoadFailed = 3,
    NoCurrentExperiment = 4,
    CurrentExperimentNotFound = 5,
    WorkspaceDoesNotExist = 6,
    WorkspaceFilesIncomplete = 7,
    Empty = 8,
    DataExportFailed = 9,
    ModelMissingDownloadFailed = 52,
    ModelLoadFailed = 53,
    InvalidImagePath = 54,
    ImageContentLoadFailed = 55,
    ImageNotFound = 56,
    LatestExperimentOpenFailed = 59,
    // Rows of our own, for saving failures the program reports instead of dropping.
    ExperimentSaveFailed = 60,
    WorkspaceOpenElsewhere = 61,
    ExperimentFileReadOnly = 62,
    ExperimentUnsavedAtExit = 63,
    // A loading control that stopped applying; the caller adds which image and why.
    LoadingControlNotApplied = 64,
    WorkspaceNotLocked = 65,
    ExperimentFileNotAFile = 66,
    ExperimentUnsavedAtFileClose = 67,
    ExperimentUnsavedAtFileOpen = 68,
    // Which file was opened; the caller adds its name.
    SeveralExperimentFiles = 69,
    ExperimentLinkRefused = 70,
};

/// Every code, in table order.
inline constexpr std::array kAlertCodes = {
    AlertCode::UnknownError,
    AlertCode::AppStateFileNotFound,
    AlertCode::AppStateFileReadError,
    AlertCode::AppStateLoadFailed,
    AlertCode::NoCurrentExperiment,
    AlertCode::CurrentExperimentNotFound,
    AlertCode::WorkspaceDoesNotExist,
    AlertCode::WorkspaceFilesIncomplete,
    AlertCode::Empty,
    AlertCode::DataExportFailed,
    AlertCode::ModelMissingDownloadFailed,
    AlertCode::ModelLoadFailed,
    AlertCode::InvalidImagePath,
    AlertCode::ImageContentLoadFailed,
    AlertCode::ImageNotFound,
    AlertCode::LatestExperimentOpenFailed,
    AlertCode::ExperimentSaveFailed,
    AlertCode::WorkspaceOpenElsewhere,
    AlertCode::ExperimentFileReadOnly,
    AlertCode::ExperimentUnsavedAtExit,
    AlertCode::LoadingControlNotApplied,
    AlertCode::WorkspaceNotLocked,
    AlertCode::ExperimentFileNotAFile,
    AlertCode::ExperimentUnsavedAtFileClose,
    AlertCode::ExperimentUnsavedAtFileOpen,
    AlertCode::SeveralExperimentFiles,
    AlertCode::ExperimentLinkRefused,
};

/// Fill of the alert widget's default kind (Info), which no table row uses.
inline constexpr Rgba kInfoAlertFill{173, 216, 230, 255};

/// One alert as the alert list shows it.
struct Alert {
    std::string text;
    AlertKind kind = AlertKind::Info;
    Rgba fill = kInfoAlertFill;

    bool operator==(const Alert&) const = default;
};

/// The row's text, a view of the table.
std::string_view alert_msg(AlertCode code);
/// The row's kind.
AlertKind alert_kind(AlertCode code);
/// The row's fill colour.
Rgba alert_fill(AlertCode code);
/// A new alert with the row's text (copied), kind and fill colour.
Alert alert_from_code(AlertCode code);

/// Logs the alert's text at its kind's level and queues it, waiting for the queue's lock.
void add_alert(Alert alert);
/// `add_alert(alert_from_code(code))`.
void add_alert_from_code(AlertCode code);

/// The queue of pending alerts, in the order raised.
using AlertQueue = utils::SharedQueue<std::vector<Alert>>;

/// The pending alerts, held under the queue's lock for as long as this object lives.
class PendingAlerts {
  public:
    /// Oldest first; the alert list removes what it has dismissed.
    std::vector<Alert>& alerts() { return locked_.items(); }

  private:
    friend std::optional<PendingAlerts> try_lock_alerts();
    explicit PendingAlerts(AlertQueue::Locked locked) : locked_(std::move(locked)) {}

    AlertQueue::Locked locked_;
};

/// The pending alerts if their lock is free right now; empty when it is busy (skip this frame).
std::optional<PendingAlerts> try_lock_alerts();

}  // namespace dnq_common::models
