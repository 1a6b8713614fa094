#pragma once
// Emptying the process-wide alert and toast queues, so a test sees only what it raised.
#include <string>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/toast.hpp"

namespace dnq_test {

/// The texts of the queued toasts, in queue order; the queue is left empty.
inline std::vector<std::string> drain_toasts() {
    std::vector<std::string> out;
    if (auto toasts = dnq_common::models::try_lock_toasts()) {
        for (const auto& t : toasts->toasts()) out.push_back(t.text);
        toasts->toasts().clear();
    }
    return out;
}

/// The texts of the queued alerts, in queue order; the queue is left empty.
inline std::vector<std::string> drain_alerts() {
    std::vector<std::string> out;
    if (auto alerts = dnq_common::models::try_lock_alerts()) {
        for (const auto& a : alerts->alerts()) out.push_back(a.text);
        alerts->alerts().clear();
    }
    return out;
}

}  // namespace dnq_test
