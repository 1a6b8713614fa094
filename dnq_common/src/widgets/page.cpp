#include "dnq_common/widgets/page.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dnq_common/ui_state.hpp"
#include "dnq_common/widgets/central_panel.hpp"
#include "dnq_common/widgets/edit_menu.hpp"
#include "dnq_common/widgets/explorer_panel.hpp"
#include "dnq_common/widgets/file_menu.hpp"
#include "dnq_common/widgets/help_menu.hpp"
#include "dnq_common/widgets/image_tool_panel.hpp"
#include "dnq_common/widgets/status_bar.hpp"

namespace dnq_common::widgets::page {

namespace {

using ui_state::ExplorerPanelUiState;
using ui_state::PageUiState;

constexpr float kPanelMinHeight = 20.0F;
constexpr float kExplorerMinWidth = 96.0F;
/// What the explorer leaves to the central panel: the tool panel beside a strip of canvas.
constexpr float kCentralMinWidth =
    image_tool_panel::kMinPanelWidth + image_tool_panel::kMinCanvasWidth;
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;

// A fixed, undecorated window covering one region of the display.
bool begin_region(const char* name, ImVec2 pos, ImVec2 size, ImGuiWindowFlags extra = 0) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x, 1.0F), std::max(size.y, 1.0F)));
    // Exactly the size given: the toolkit's 32-point minimum would push a bar past the window's
    // edge.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0F, 1.0F));
    const bool shown = ImGui::Begin(name, nullptr, kPanelFlags | extra);
    ImGui::PopStyleVar();
    return shown;
}

float panel_height() {
    const ImGuiStyle& style = ImGui::GetStyle();
    return std::max(kPanelMinHeight, ImGui::GetFrameHeight() + 2.0F * style.WindowPadding.y);
}

// File, Edit, the Settings button and Help, left to right in the top panel's menu bar.
void menu_bar(PageUiState& page_state, models::AppState& app_state,
              const models::LogFileInfo* log_file_info, platform::ShellContext& shell) {
    if (!ImGui::BeginMenuBar()) return;
    if (shell.dialogs != nullptr) {
        file_menu::FrameTimedDialogs dialogs{*shell.dialogs, app_state};
        file_menu::FileMenu{app_state, dialogs}.ui();
    } else {
        // The shell always offers dialogs; without them the File menu has nothing to act on.
        (void)ImGui::BeginMenu("File", false);
    }
    edit_menu::EditMenu{app_state}.ui();
    // Framed like the menus beside it: a filled button in the bar reads as held down.
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.0F, 0.0F, 0.0F, 0.0F));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::GetStyleColorVec4(ImGuiCol_HeaderHovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::GetStyleColorVec4(ImGuiCol_HeaderActive));
    const bool settings_clicked = ImGui::Button("Settings");
    ImGui::PopStyleColor(3);
    if (settings_clicked) page_state.show_settings = true;
    ImGui::SetItemTooltip("Open settings dialog");
    help_menu::HelpMenu{log_file_info, shell.browser, shell.storage_dir}.ui();
    ImGui::EndMenuBar();
}

// The stored width, made safe to hand to the toolkit.
float explorer_default_width(ImGuiContext* ctx) {
    const float stored =
        ExplorerPanelUiState::load_from_mem_ctx(ctx, PageIds::kExplorerWidth).width;
    if (!std::isfinite(stored)) return ExplorerPanelUiState{}.width;
    return std::max(stored, 1.0F);
}

void explorer(models::Experiment& experiment, ImGuiContext* ctx, float window_width) {
    const float stored = explorer_default_width(ctx);
    const ExplorerWidth width = ExplorerWidth::within(stored, window_width);
    const float w = width.shown;
    ImGui::SetNextWindowSizeConstraints(ImVec2(width.min, 0.0F), ImVec2(width.max, FLT_MAX));
    // The toolkit takes `w` only while it remembers no width of its own for this panel.
    if (ImGui::BeginChild(PageIds::kExplorerPanel, ImVec2(w, 0.0F),
                          ImGuiChildFlags_Border | ImGuiChildFlags_ResizeX)) {
        explorer_panel::show(experiment.current_tab, experiment.data);
    }
    const float measured = ImGui::GetWindowWidth();
    ImGui::EndChild();
    // Measured against the stored width, so a width the window no longer holds is replaced by
    // the one shown rather than stored again.
    if (std::fabs(measured - stored) > 1.0F) {
        ExplorerPanelUiState state;
        state.width = measured;
        state.save_to_mem_ctx(ctx, PageIds::kExplorerWidth);
    }
}

}  // namespace

ExplorerWidth ExplorerWidth::within(float stored, float window_width) {
    ExplorerWidth width;
    width.min = std::max(std::min(kExplorerMinWidth, stored), 1.0F);
    // The central panel keeps room for the tool panel and some canvas; the minimum wins in a
    // window too narrow for both.
    width.max = std::max(window_width - kCentralMinWidth, width.min);
    width.shown = std::min(std::max(stored, width.min), width.max);
    return width;
}

UndoShortcuts read_undo_shortcuts(const ImGuiIO& io) {
#ifdef __APPLE__
    const bool command = io.KeySuper;
#else
    const bool command = io.KeyCtrl;
#endif
    UndoShortcuts shortcuts;
    if (ImGui::IsKeyPressed(ImGuiKey_Z, true) && command) {
        shortcuts.undo = !io.KeyShift;
        shortcuts.redo = io.KeyShift;
    }
    return shortcuts;
}

void Page::show(models::AppState& app_state, const models::LogFileInfo* log_file_info,
                platform::ShellContext& shell) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    PageUiState page_state = PageUiState::load_from_mem_ctx(ctx, PageIds::kPage);

    const UndoShortcuts shortcuts = read_undo_shortcuts(ImGui::GetIO());
    if (shortcuts.undo || shortcuts.redo) {
        // A text field being edited would otherwise write its stale text back over the
        // restored value when it loses focus.
        if (ImGui::GetActiveID() != 0) ImGui::ClearActiveID();
    }
    if (shortcuts.undo) app_state.undo();
    if (shortcuts.redo) app_state.redo();

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0F, 4.0F));
    const float top_height = panel_height();

    ImGui::PushID(static_cast<int>(PageIds::kTopPanel));
    if (begin_region("##densitra_top_panel", ImVec2(0.0F, 0.0F), ImVec2(display.x, top_height),
                     ImGuiWindowFlags_MenuBar)) {
        menu_bar(page_state, app_state, log_file_info, shell);
    }
    ImGui::End();
    ImGui::PopID();

    // Laid out before the bar is placed, so the bottom panel is as high as its wrapped lines;
    // after the menus, so it shows what their actions changed.
    const std::vector<status_bar::StatusLabel> status = status_bar::status_labels(
        app_state.stats, app_state.last_save_request, app_state.last_saved, app_state.clock());
    const float bottom_height = std::max(
        std::max(kPanelMinHeight, status_bar::bar_height(status, display.x)), panel_height());

    if (begin_region("##densitra_status_bar", ImVec2(0.0F, display.y - bottom_height),
                     ImVec2(display.x, bottom_height))) {
        status_bar::show(status);
    }
    ImGui::End();

    const float body_height = std::max(display.y - top_height - bottom_height, 1.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0F, 0.0F));
    begin_region("##densitra_body", ImVec2(0.0F, top_height), ImVec2(display.x, body_height),
                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    if (app_state.current_experiment) {
        explorer(*app_state.current_experiment, ctx, display.x);
        ImGui::SameLine(0.0F, 0.0F);
    }
    // The central panel's content (alerts, the experiment view, the Settings window, toasts)
    // comes later; its region takes what the explorer leaves.
    const ImVec2 central = ImGui::GetContentRegionAvail();
    ImGui::BeginChild("##densitra_central",
                      ImVec2(std::max(central.x, 1.0F), std::max(central.y, 1.0F)));
    central_panel::show(app_state, page_state.show_settings, shell);
    ImGui::EndChild();
    ImGui::End();
    ImGui::PopStyleVar(2);

    (void)shell;
    page_state.save_to_mem_ctx(ctx, PageIds::kPage);
}

}  // namespace dnq_common::widgets::page
