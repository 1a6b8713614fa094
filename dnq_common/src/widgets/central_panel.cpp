/*
 * Draws the main panel each frame: pending alerts at the top, then the current experiment or an
 * opening spinner, the settings dialog, and a toast overlay at the window's bottom-right. Alerts
 * and toasts are reached only through try_lock_alerts and try_lock_toasts, and a frame that gets
 * nothing from one of them skips that list. retire_toasts and spinner_offset hold the arithmetic
 * and make no drawing calls.
 */
#include "dnq_common/widgets/central_panel.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dnq_common/widgets/experiment_view.hpp"
#include "dnq_common/widgets/settings_dialog.hpp"

namespace dnq_common::widgets::central_panel {

namespace {

constexpr float kSettingsWidth = 600.0F;
constexpr float kSettingsHeight = 400.0F;
constexpr float kToastMargin = 8.0F;

ImU32 to_color(const models::Rgba& rgba) {
    return IM_COL32(rgba.r, rgba.g, rgba.b, rgba.a);
}

// The spacer from spinner_offset comes first, then the cursor moves right by half the spare width.
// The spinner is painted over a square dummy item that reserves its space.
void opening_spinner() {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    ImGui::Dummy(ImVec2(0.0F, spinner_offset(available.y)));
    const float size = ImGui::GetFrameHeight();
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((available.x - size) * 0.5F, 0.0F));
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 min = ImGui::GetItemRectMin();
    experiment_view::paint_spinner(*ImGui::GetWindowDrawList(),
                                   ImVec2(min.x + size * 0.5F, min.y + size * 0.5F), size,
                                   ImGui::GetColorU32(ImGuiCol_Text));
}

}  // namespace

// Expired toasts go first, then the oldest from the front until at most max_shown remain.
// toast_list passes no max_shown, so its default applies there.
void retire_toasts(std::deque<models::Toast>& toasts, std::chrono::system_clock::time_point now,
                   std::size_t max_shown) {
    std::erase_if(toasts, [now](const models::Toast& toast) { return toast.is_expired(now); });
    while (toasts.size() > max_shown) toasts.pop_front();
}

float spinner_offset(float available_height) {
    const float offset = std::round((available_height * 0.5F - 24.0F) * 32.0F) / 32.0F;
    return offset > 0.0F ? offset : 0.0F;
}

void alert_list(std::vector<models::Alert>& alerts) {
    // Removal waits until after the loop so the indices stay valid while drawing; at most one
    // alert closes per frame.
    std::optional<std::size_t> closed;
    ImGui::PushID("main");
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        const models::Alert& alert = alerts[i];
        // Using the index as ID keeps apart the x buttons of alerts with equal text.
        ImGui::PushID(static_cast<int>(i));
        ImGui::PushStyleColor(ImGuiCol_ChildBg, to_color(alert.fill));
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 255));
        ImGui::BeginChild("##alert", ImVec2(0.0F, 0.0F),
                          ImGuiChildFlags_AutoResizeY | ImGuiChildFlags_AlwaysUseWindowPadding);
        if (ImGui::SmallButton("x")) closed = i;
        ImGui::SameLine();
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(alert.text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndChild();
        // Pops both colours pushed above.
        ImGui::PopStyleColor(2);
        ImGui::PopID();
    }
    ImGui::PopID();
    if (closed) alerts.erase(alerts.begin() + static_cast<std::ptrdiff_t>(*closed));
}

void toast_list(std::deque<models::Toast>& toasts, ImVec2 area_max) {
    retire_toasts(toasts, std::chrono::system_clock::now());
    if (toasts.empty()) return;
    // Pivot (1, 1) puts the window's bottom-right corner kToastMargin points inside area_max.
    ImGui::SetNextWindowPos(ImVec2(area_max.x - kToastMargin, area_max.y - kToastMargin),
                            ImGuiCond_Always, ImVec2(1.0F, 1.0F));
    // NoInputs lets clicks pass through to the panel beneath.
    constexpr ImGuiWindowFlags kFlags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
        ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoMove;
    if (ImGui::Begin("##toasts_main", nullptr, kFlags)) {
        for (const models::Toast& toast : toasts) ImGui::TextUnformatted(toast.text.c_str());
    }
    ImGui::End();
}

void show(models::AppState& app_state, bool& show_settings, platform::ShellContext& shell) {
    if (std::optional<models::PendingAlerts> pending = models::try_lock_alerts()) {
        alert_list(pending->alerts());
    }

    if (app_state.current_experiment) {
        experiment_view::ExperimentCentral{*app_state.current_experiment, shell.textures}.ui();
    } else if (app_state.load_state == models::ExperimentLoadState::Opening) {
        opening_spinner();
        // A zero delay asks for the next frame at once so the spinner keeps turning; shells
        // without a repaint callback skip this.
        if (shell.request_repaint) shell.request_repaint(std::chrono::milliseconds(0));
    }

    settings_dialog::SettingsDialog{show_settings, kSettingsWidth, kSettingsHeight,
                                    app_state.load_model}
        .show(ImGui::GetCurrentContext());

    // The toasts anchor to the bottom-right corner of the window being drawn.
    const ImVec2 window_pos = ImGui::GetWindowPos();
    const ImVec2 window_size = ImGui::GetWindowSize();
    if (std::optional<models::PendingToasts> pending = models::try_lock_toasts()) {
        toast_list(pending->toasts(),
                   ImVec2(window_pos.x + window_size.x, window_pos.y + window_size.y));
    }
}

}  // namespace dnq_common::widgets::central_panel
