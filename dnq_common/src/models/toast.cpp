/*
 * Gives each toast code its text and keeps the process's one toast queue. A code's text sits in
 * the row of kTexts that matches the code's row in kToastCodes. Compile-time checks keep the two
 * tables the same length and the codes ascending. add_toast_from_code stamps a toast with the
 * current time and kToastLifetime, and try_lock_toasts hands out the pending toasts only while the
 * queue's lock is held.
 */
#include "dnq_common/models/toast.hpp"

#include <cstddef>
#include <utility>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::models {

namespace {

constexpr std::string_view kTarget = "dnq_common::models::toast";

constexpr std::size_t kRows = kToastCodes.size();

// One text per row of kToastCodes.
constexpr std::array<std::string_view, kRows> kTexts = {
    "A event occurred.",  "Experiment Loaded",     "Experiment Saved", "Experiment Closed",
    "Experiment Created", "Undo Performed",        "Redo Performed",   "Export Successful",
    "Lane Removed",       "Lanes Removed",         "ROI Removed",      "ROIs Removed",
    "ROI Moved",          "Reference ROI Created", "Regions Detected",
};
static_assert(kTexts.size() == kToastCodes.size(), "every toast code needs a text");

// Strict increase also forbids duplicates, so each code has exactly one row.
constexpr bool codes_strictly_increasing() {
    for (std::size_t i = 1; i < kRows; ++i) {
        if (std::to_underlying(kToastCodes[i - 1]) >= std::to_underlying(kToastCodes[i])) {
            return false;
        }
    }
    return true;
}
static_assert(codes_strictly_increasing(), "toast codes must be listed once, in order");

// A value cast in from outside the enumeration falls on row 0.
constexpr std::size_t row_of(ToastCode code) {
    for (std::size_t i = 0; i < kRows; ++i) {
        if (kToastCodes[i] == code) return i;
    }
    return 0;
}

// Created empty before main and kept for the whole process.
ToastQueue TOASTS;

}  // namespace

std::string_view toast_msg(ToastCode code) {
    return kTexts[row_of(code)];
}

void add_toast_from_code(ToastCode code) {
    Toast toast{std::string(toast_msg(code)), std::chrono::system_clock::now(), kToastLifetime};
    // A toast that could not be queued is logged and dropped, not retried.
    if (!TOASTS.push(std::move(toast))) {
        platform::logging::logger(kTarget).warn("Failed to lock TOASTS mutex to add toast.");
    }
}

std::optional<PendingToasts> try_lock_toasts() {
    auto locked = TOASTS.try_lock();
    // None when try_lock yields nothing; the caller then gets no toasts this time.
    if (!locked) return std::nullopt;
    return PendingToasts(std::move(*locked));
}

}  // namespace dnq_common::models
