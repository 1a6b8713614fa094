#pragma once
// The central panel's content, every frame: the pending alerts, the open experiment's view (or a
// spinner while one is being opened), the Settings window and the pending toasts.
#include <imgui.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/app.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::widgets::central_panel {

/// How many toasts are shown at once.
inline constexpr std::size_t kMaxShownToasts = 3;

/// Drops the toasts expired at `now` and then, while more than `max_shown` remain, the oldest.
void retire_toasts(std::deque<models::Toast>& toasts, std::chrono::system_clock::time_point now,
                   std::size_t max_shown = kMaxShownToasts);

/// The space above the opening spinner: half the available height less 24 points, on the
/// toolkit's 1/32-point grid and never negative.
float spinner_offset(float available_height);

/// The alert list "main": each alert in its fill colour with a close button; a closed alert
/// leaves `alerts`.
void alert_list(std::vector<models::Alert>& alerts);

/// The toast list "toasts_main" at the bottom right of `area`: retires toasts (see
/// `retire_toasts`) and shows the rest.
void toast_list(std::deque<models::Toast>& toasts, ImVec2 area_max);

/// Draws the central panel's content into the current window. `show_settings` is the Settings
/// window's open flag.
void show(models::AppState& app_state, bool& show_settings, platform::ShellContext& shell);

}  // namespace dnq_common::widgets::central_panel
