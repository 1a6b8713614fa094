#pragma once
// The Edit menu: undo and redo of the open experiment, enabled by the undo history's own tests.
#include "dnq_common/models/app.hpp"

namespace dnq_common::widgets::edit_menu {

/// Which Edit items are enabled for the state.
struct EditMenuItems {
    bool undo = false;
    bool redo = false;

    bool operator==(const EditMenuItems&) const = default;

    static EditMenuItems for_state(const models::AppState& app_state);
};

struct EditMenu {
    models::AppState& app_state;

    /// Draws the menu button "Edit" into the current menu bar and, while open, its items.
    /// True when the button was clicked.
    bool ui();
};

}  // namespace dnq_common::widgets::edit_menu
