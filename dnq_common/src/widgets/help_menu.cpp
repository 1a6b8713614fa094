/*
 * Draws the Help menu. Three items open the documentation, forum and feedback addresses in the
 * browser and leave the menu open, while About turns on the about window. Whether that window is
 * shown is kept in a UI state record that is loaded and saved each frame under an ID taken from
 * the current ID stack. Browser failures, whether reported at once or found later, go to the log
 * only.
 */
#include "dnq_common/widgets/help_menu.hpp"

#include <imgui_internal.h>

#include <string>

#include "dnq_common/platform/logging.hpp"
#include "dnq_common/ui_state.hpp"
#include "dnq_common/widgets/about_window.hpp"

namespace dnq_common::widgets::help_menu {

namespace {

spdlog::logger& log() {
    return platform::logging::logger("dnq_common::widgets::help_menu");
}

// A menu item that leaves the menu open when clicked.
bool item_keeping_menu_open(const char* label) {
    // The item flag stops the click from closing the popup. It is popped at once, so About and
    // later items still close the menu.
    ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true);
    const bool clicked = ImGui::MenuItem(label);
    ImGui::PopItemFlag();
    return clicked;
}

}  // namespace

// A null browser and a failed open are both only logged as errors, with nothing shown to the user.
void open_address(platform::Browser* browser, std::string_view url) {
    if (browser == nullptr) {
        log().error("Failed to open browser: {}", "no browser available");
        return;
    }
    if (auto opened = browser->open(url); !opened) {
        log().error("Failed to open browser: {}", utils::display(opened.error()));
    }
}

// Drains the failures the browser found after open had returned, so it must run every frame for
// them to be logged.
void report_late_browser_failures(platform::Browser* browser) {
    if (browser == nullptr) return;
    for (const utils::Error& error : browser->take_late_failures()) {
        log().error("Failed to open browser: {}", utils::display(error));
    }
}

bool HelpMenu::ui() {
    using ui_state::HelpMenuUiState;
    // A launch found failed after the click that started it is reported here, on the frame.
    report_late_browser_failures(browser);
    // The record's area: the menu bar's region, stable across frames and runs.
    const ImGuiID area_id = ImGui::GetID("help_menu");
    // The record is loaded before the menu is drawn, so an About click and the window's own
    // changes land in the same copy.
    HelpMenuUiState state = HelpMenuUiState::load_from_mem(area_id);

    const bool menu_open = ImGui::BeginMenu("Help");
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    if (menu_open) {
        if (item_keeping_menu_open("Documentation")) open_address(browser, addresses.documentation);
        if (item_keeping_menu_open("Community Forum")) {
            open_address(browser, addresses.community_forum);
        }
        if (item_keeping_menu_open("Submit Feedback")) {
            open_address(browser, addresses.feedback_form);
        }
        if (ImGui::MenuItem("About")) state.show_about = true;
        ImGui::EndMenu();
    }
    if (state.show_about) about_window::show(state.show_about, log_file_info, storage_dir);
    // Saved on every frame, after the About click and the window have had their say, so this
    // frame's change carries into the next.
    state.save_to_mem(area_id);
    return clicked;
}

}  // namespace dnq_common::widgets::help_menu
