#include "dnq_common/widgets/edit_menu.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace dnq_common::widgets::edit_menu {

EditMenuItems EditMenuItems::for_state(const models::AppState& app_state) {
    return {.undo = app_state.undoer.has_undo(app_state.current_experiment),
            .redo = app_state.undoer.has_redo(app_state.current_experiment)};
}

bool EditMenu::ui() {
    const bool menu_open = ImGui::BeginMenu("Edit");
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    if (!menu_open) return clicked;
    const EditMenuItems items = EditMenuItems::for_state(app_state);
    // Both items are drawn before either acts.
    const bool undo = ImGui::MenuItem("⟲ Undo", nullptr, false, items.undo);
    const bool redo = ImGui::MenuItem("⟳ Redo", nullptr, false, items.redo);
    if (undo || redo) {
        // A text field being edited would otherwise write its stale text back over the
        // restored value.
        if (ImGui::GetActiveID() != 0) ImGui::ClearActiveID();
    }
    if (undo) app_state.undo();
    if (redo) app_state.redo();
    ImGui::EndMenu();
    return clicked;
}

}  // namespace dnq_common::widgets::edit_menu
