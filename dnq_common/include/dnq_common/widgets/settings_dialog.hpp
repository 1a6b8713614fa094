#pragma once
// The Settings window: a fixed window in the middle of the main window with the tabs
// Appearance (light or dark visuals) and Features (the model-based band-detection switch).
// Drawn only while its open flag is set; "Done" clears the flag. The active tab and the theme
// choice live in `SettingsDialogUiState` (declared with the other UI-state records).
#include <imgui.h>

#include <functional>

#include "dnq_common/ui_state.hpp"

namespace dnq_common::widgets::settings_dialog {

/// Fixed identifier of the dialog's `SettingsDialogUiState` in the UI memory.
inline constexpr ImGuiID kSettingsDialogStateId = 0x44534454U;

/// Whether `style`'s visuals are dark: its window background is darker than mid grey.
bool visuals_are_dark(const ImGuiStyle& style);

/// Installs the toolkit's standard dark (`dark` true) or light colours into `style`, keeping
/// its sizes.
void apply_visuals(ImGuiStyle& style, bool dark);

/// Puts the theme stored in the dialog's UI state into `ctx`'s style; run at start-up, so the
/// chosen visuals show from the first frame and not only once the dialog is opened.
void apply_stored_theme(ImGuiContext* ctx);

/// What the information glyph's popup does this frame.
struct InfoPopupStep {
    /// Whether the popup is recorded as open after this frame.
    bool open = false;
    /// Whether it is drawn in this frame.
    bool draw = false;

    bool operator==(const InfoPopupStep&) const = default;
};

/// The popup's rule: `was_open` at the start of the row; the glyph `hovered`, `focused` or
/// `clicked` in this frame.
InfoPopupStep info_popup_step(bool was_open, bool hovered, bool focused, bool clicked);

/// Applies a tab-list click and keeps the theme in force; the dialog's logic without a frame.
struct SettingsDialogLogic {
    ui_state::SettingsDialogUiState state;

    /// Applies the stored theme to `style` when its visuals differ; true when it changed them.
    bool sync_theme(ImGuiStyle& style) const;
    /// The "Features" switch changed to `enabled`: writes the setting and, when switched on,
    /// calls `load_model` (its outcome is reported by the loader).
    static void set_ai_band_detection(bool enabled, const std::function<void()>& load_model);
};

struct SettingsDialog {
    /// The Settings window's open flag (`show_settings` of the page's UI state).
    bool& open;
    float width = 600.0F;
    float height = 400.0F;
    /// Loads the band-detection model when the feature is switched on.
    std::function<void()> load_model;

    /// Draws the window while `open` is set; loads and stores the UI state around it.
    void show(ImGuiContext* ctx);
};

}  // namespace dnq_common::widgets::settings_dialog
