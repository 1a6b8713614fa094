#pragma once
// Toasts: numbered short confirmations from a fixed table, queued process-wide until the toast
// list of the central panel retires them. Toasts are not logged.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dnq_common/utils/shared_queue.hpp"

namespace dnq_common::models {

/// The rows of the toast table; each enumerator's value is the row's number.
enum class ToastCode : std::uint8_t {
    Event = 0,
    ExperimentLoaded = 1,
    ExperimentSaved = 2,
    ExperimentClosed = 3,
    ExperimentCreated = 4,
    UndoPerformed = 5,
    RedoPerformed = 6,
    ExportSuccessful = 7,
    LaneRemoved = 11,
    LanesRemoved = 12,
    RoiRemoved = 13,
    RoisRemoved = 14,
    RoiMoved = 15,
    ReferenceRoiCreated = 16,
    RegionsDetected = 17,
};

/// Every code, in table order.
inline constexpr std::array kToastCodes = {
    ToastCode::Event,
    ToastCode::ExperimentLoaded,
    ToastCode::ExperimentSaved,
    ToastCode::ExperimentClosed,
    ToastCode::ExperimentCreated,
    ToastCode::UndoPerformed,
    ToastCode::RedoPerformed,
    ToastCode::ExportSuccessful,
    ToastCode::LaneRemoved,
    ToastCode::LanesRemoved,
    ToastCode::RoiRemoved,
    ToastCode::RoisRemoved,
    ToastCode::RoiMoved,
    ToastCode::ReferenceRoiCreated,
    ToastCode::RegionsDetected,
};

/// How long a toast stays before the toast list retires it.
inline constexpr std::chrono::seconds kToastLifetime{3};

/// One toast as the toast list shows it.
struct Toast {
    std::string text;
    /// UTC time at which the toast was made.
    std::chrono::system_clock::time_point created;
    std::chrono::nanoseconds lifetime = kToastLifetime;

    bool operator==(const Toast&) const = default;

    /// True once the lifetime has passed at `now`.
    bool is_expired(std::chrono::system_clock::time_point now) const {
        return now - created >= lifetime;
    }
};

/// The row's text, a view of the table.
std::string_view toast_msg(ToastCode code);

/// Queues a toast with the row's text made now, waiting for the queue's lock.
void add_toast_from_code(ToastCode code);

/// The queue of pending toasts: a deque, because the toast list retires the oldest first.
using ToastQueue = utils::SharedQueue<std::deque<Toast>>;

/// The pending toasts, held under the queue's lock for as long as this object lives.
class PendingToasts {
  public:
    /// Oldest at the front, new ones at the back; the toast list removes what it retires.
    std::deque<Toast>& toasts() { return locked_.items(); }

  private:
    friend std::optional<PendingToasts> try_lock_toasts();
    explicit PendingToasts(ToastQueue::Locked locked) : locked_(std::move(locked)) {}

    ToastQueue::Locked locked_;
};

/// The pending toasts if their lock is free right now; empty when it is busy (skip this frame).
std::optional<PendingToasts> try_lock_toasts();

}  // namespace dnq_common::models
