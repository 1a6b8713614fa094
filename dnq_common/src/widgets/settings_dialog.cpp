/*
 * Draws the settings window: a resizable tab list on the left, the chosen tab's content beside it,
 * and a right-aligned Done button below. Its UI state, the active tab and the dark-theme flag, is
 * loaded from the ImGui context's memory under kSettingsDialogStateId at the start of each show
 * and saved back at the end. sync_theme makes the ImGui style follow the stored flag, both then
 * and at start-up through apply_stored_theme. The AI band detection switch writes the feature flag
 * in the settings model directly and may load the model. Its info glyph keeps its popup's open
 * flag in ImGui state storage, and info_popup_step advances that flag each frame.
 */
#include "dnq_common/widgets/settings_dialog.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/widgets/toggle_switch.hpp"

namespace dnq_common::widgets::settings_dialog {

namespace {

using ui_state::SettingsDialogUiState;

// Least height of the bottom strip that holds the separator and the Done button.
constexpr float kPanelMinHeight = 20.0F;
// The tab list child can be dragged narrower, but not below this width.
constexpr float kTabListMinWidth = 96.0F;
// The tab list stands in a narrow column with the tab content beside it.
constexpr float kTabListDefaultWidth = 150.0F;
constexpr float kInfoGlyphSize = 16.0F;
constexpr float kInfoPopupOffset = 5.0F;
constexpr float kInfoPopupSpace = 4.0F;
constexpr float kInfoPopupMaxWidth = 250.0F;
constexpr const char* kAiBandDetectionLabel = "AI Band Detection";
constexpr const char* kAiBandDetectionInfo =
    "Enable or disable support for AI band detection. When off, the traditional hueristic "
    "algorithm is used.";

void hover_text(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_ForTooltip)) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(text);
        ImGui::EndTooltip();
    }
}

ImU32 hyperlink_colour() {
    return visuals_are_dark(ImGui::GetStyle()) ? IM_COL32(90, 170, 255, 255)
                                               : IM_COL32(0, 155, 255, 255);
}

// The "ℹ" glyph and its popup, which stays open while the glyph is hovered.
void info_glyph(ImGuiID popup_id) {
    ImFont* font = ImGui::GetFont();
    const char* glyph = "ℹ";
    // Measured at the fixed 16-point size rather than the current font size, so the hit area
    // matches the glyph as drawn.
    const ImVec2 text_size = font->CalcTextSizeA(kInfoGlyphSize, FLT_MAX, 0.0F, glyph);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Held to at least 1 by 1 point so the invisible button always has an area, even if the glyph
    // measures as empty.
    const bool clicked = ImGui::InvisibleButton(
        "info_glyph", ImVec2(std::max(text_size.x, 1.0F), std::max(text_size.y, 1.0F)));
    const bool hovered = ImGui::IsItemHovered();
    const bool focused = ImGui::IsItemFocused();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Drawn at the button's start position, so the glyph sits over the button's hit area.
    ImGui::GetWindowDrawList()->AddText(font, kInfoGlyphSize, pos, hyperlink_colour(), glyph);

    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The open flag from the previous frame drives this frame's decision. It is stored before any
    // drawing, so the early return below still keeps it.
    const InfoPopupStep step =
        info_popup_step(storage->GetBool(popup_id, false), hovered, focused, clicked);
    storage->SetBool(popup_id, step.open);
    if (!step.draw) return;
    // Placed 5 points right of the glyph and 4 points below its top.
    ImGui::SetNextWindowPos(ImVec2(max.x + kInfoPopupOffset, pos.y + kInfoPopupSpace));
    constexpr ImGuiWindowFlags kFlags =
        ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
        ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    if (ImGui::Begin("##settings_info_popup", nullptr, kFlags)) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kInfoPopupMaxWidth);
        ImGui::TextUnformatted(kAiBandDetectionInfo);
        ImGui::PopTextWrapPos();
    }
    ImGui::End();
}

void appearance_row(SettingsDialogUiState& state) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Theme:");
    ImGui::SameLine();
    ImGui::TextUnformatted("Light");
    ImGui::SameLine();
    if (toggle_switch::toggle_switch("theme_switch", &state.theme_is_dark)) {
        // The style changes in the same frame as the click, rather than waiting for sync_theme on
        // the next show.
        apply_visuals(ImGui::GetStyle(), state.theme_is_dark);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted("Dark");
    hover_text("Toggle between light and dark themes.");
}

void features_row(const std::function<void()>& load_model) {
    ImGui::PushID("features_row");
    // Read afresh from the settings model each frame rather than kept in the dialog state, so the
    // switch always shows the model's value.
    bool enabled = models::feature_enabled(models::Feature::AiBandDetection);
    ImGui::AlignTextToFramePadding();
    if (toggle_switch::toggle_switch("ai_band_detection_switch", &enabled)) {
        SettingsDialogLogic::set_ai_band_detection(enabled, load_model);
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(kAiBandDetectionLabel);
    ImGui::SameLine(0.0F, 0.0F);
    ImGui::Dummy(ImVec2(kInfoPopupSpace, 0.0F));
    ImGui::SameLine(0.0F, 0.0F);
    // The popup's storage key hashes the label with the ID of "info_popup" inside the
    // "features_row" ID scope, so it stays the same from frame to frame.
    const ImGuiID popup_id = ImHashStr(kAiBandDetectionLabel, 0, ImGui::GetID("info_popup"));
    info_glyph(popup_id);
    ImGui::PopID();
}

void tab_list(SettingsDialogUiState& state) {
    using enum SettingsDialogTab;
    if (ImGui::Selectable("Appearance", state.active_tab == Appearance)) {
        state.active_tab = Appearance;
    }
    hover_text("Switch to Appearance settings");
    ImGui::Separator();
    // show draws the Appearance content for any tab other than Features.
    if (ImGui::Selectable("Features", state.active_tab == Features)) state.active_tab = Features;
    hover_text("Switch to Features settings");
}

}  // namespace

bool visuals_are_dark(const ImGuiStyle& style) {
    const ImVec4& bg = style.Colors[ImGuiCol_WindowBg];
    // Relative luminance of the window background with the Rec. 709 weights. A grey of 0.06 per
    // channel scores 0.06 and reads as dark; one of 0.94 scores 0.94 and reads as light.
    return 0.2126F * bg.x + 0.7152F * bg.y + 0.0722F * bg.z < 0.5F;
}

void apply_visuals(ImGuiStyle& style, bool dark) {
    if (dark) {
        ImGui::StyleColorsDark(&style);
    } else {
        ImGui::StyleColorsLight(&style);
    }
}

void apply_stored_theme(ImGuiContext* ctx) {
    // A read-only copy of the stored state; nothing is saved back from here.
    const SettingsDialogLogic logic{
        SettingsDialogUiState::load_from_mem_ctx(ctx, kSettingsDialogStateId)};
    logic.sync_theme(ctx->Style);
}

InfoPopupStep info_popup_step(bool was_open, bool hovered, bool focused, bool clicked) {
    // A closed popup that gets hover, focus or a click is marked open, but is first drawn on the
    // next frame.
    if (!was_open) return {.open = hovered || focused || clicked, .draw = false};
    // While open, only hover or a click keeps it open. Otherwise it is drawn once more this frame
    // and then closed.
    if (hovered || clicked) return {.open = true, .draw = true};
    return {.open = false, .draw = true};
}

bool SettingsDialogLogic::sync_theme(ImGuiStyle& style) const {
    // Returns whether the style was changed. Nothing happens when the background already matches
    // the stored flag.
    if (visuals_are_dark(style) == state.theme_is_dark) return false;
    apply_visuals(style, state.theme_is_dark);
    return true;
}

void SettingsDialogLogic::set_ai_band_detection(bool enabled,
                                                const std::function<void()>& load_model) {
    models::set_feature_enabled(models::Feature::AiBandDetection, enabled);
    // Turning the feature off unloads nothing. Turning it on loads through the caller's callback
    // if one is given, else through try_load, whose result is ignored.
    if (!enabled) return;
    if (load_model) {
        load_model();
    } else {
        (void)image_processing::try_load();
    }
}

void SettingsDialog::show(ImGuiContext* ctx) {
    if (!open) return;
    SettingsDialogLogic logic{
        SettingsDialogUiState::load_from_mem_ctx(ctx, kSettingsDialogStateId)};
    SettingsDialogUiState& state = logic.state;
    // Applied before Begin, so the whole window and anything drawn after it this frame use the
    // stored theme.
    logic.sync_theme(ImGui::GetStyle());

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5F, 0.5F));
    // Both sides are kept at least 1 point so the child sizes derived below stay positive.
    const ImVec2 content(std::max(width, 1.0F), std::max(height, 1.0F));
    ImGui::SetNextWindowContentSize(content);
    constexpr ImGuiWindowFlags kFlags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    if (ImGui::Begin("Settings###settings_dialog", nullptr, kFlags)) {
        const ImGuiStyle& style = ImGui::GetStyle();
        // Room for the Done row: one frame height, item spacing above and below, and 1 point for
        // the separator line, with 20 points at least.
        const float bottom_height =
            std::max(kPanelMinHeight, ImGui::GetFrameHeight() + style.ItemSpacing.y * 2.0F + 1.0F);
        const float body_height = std::max(content.y - bottom_height, 1.0F);

        ImGui::SetNextWindowSizeConstraints(ImVec2(kTabListMinWidth, 0.0F),
                                            ImVec2(FLT_MAX, FLT_MAX));
        // The default width is capped at the content width so the tab list still fits in a narrow
        // dialog.
        if (ImGui::BeginChild("##settings_tabs",
                              ImVec2(std::min(kTabListDefaultWidth, content.x), body_height),
                              ImGuiChildFlags_Border | ImGuiChildFlags_ResizeX)) {
            tab_list(state);
        }
        ImGui::EndChild();
        ImGui::SameLine();
        // The cursor X is window-local and includes the left padding, so adding the padding back
        // gives the width to the content edge. Example: content width 500, padding 8, tab list 150
        // and spacing 8 put the cursor at 166, and 500 - 166 + 8 = 342 reaches x 508.
        const float rest =
            std::max(content.x - ImGui::GetCursorPosX() + style.WindowPadding.x, 1.0F);
        if (ImGui::BeginChild("##settings_content", ImVec2(rest, body_height),
                              ImGuiChildFlags_Border)) {
            if (state.active_tab == SettingsDialogTab::Features) {
                features_row(load_model);
            } else {
                appearance_row(state);
            }
        }
        ImGui::EndChild();

        ImGui::Separator();
        const float done_width = ImGui::CalcTextSize("Done").x + style.FramePadding.x * 2.0F;
        // Moves the button to the right edge. When the row is narrower than the button, it stays
        // at the left.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                             std::max(ImGui::GetContentRegionAvail().x - done_width, 0.0F));
        if (ImGui::Button("Done")) open = false;
    }
    ImGui::End();
    // Saved after End whether or not the window was visible, so the tab choice and the theme flag
    // persist.
    state.save_to_mem_ctx(ctx, kSettingsDialogStateId);
}

}  // namespace dnq_common::widgets::settings_dialog
