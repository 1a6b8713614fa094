#pragma once
// The whole window, rebuilt every frame from the application state: the undo keys, the menu
// bar, the status bar, the explorer panel while an experiment is open, and the central panel.
#include <imgui.h>

#include "dnq_common/models/app.hpp"
#include "dnq_common/models/log_file_info.hpp"
#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::widgets::page {

/// The page's fixed identifiers in the toolkit's identifier space (stable across runs).
struct PageIds {
    /// `PageUiState` memory.
    static constexpr ImGuiID kPage = 0x44504147U;
    static constexpr ImGuiID kTopPanel = 0x4454504EU;
    static constexpr ImGuiID kStatusBar = 0x44535442U;
    /// The explorer side panel itself.
    static constexpr ImGuiID kExplorerPanel = 0x4445504EU;
    /// `ExplorerPanelUiState` memory.
    static constexpr ImGuiID kExplorerWidth = 0x44455744U;
};

/// Whether the undo (redo) shortcut was pressed this frame: Z pressed (repeats count) with the
/// command modifier (Command on Apple, Control elsewhere) held, Shift not held (held).
struct UndoShortcuts {
    bool undo = false;
    bool redo = false;
};
UndoShortcuts read_undo_shortcuts(const ImGuiIO& io);

struct Page {
    /// Draws the whole window for one frame. `shell.imgui` must be the current context.
    static void show(models::AppState& app_state, const models::LogFileInfo* log_file_info,
                     platform::ShellContext& shell);
};

}  // namespace dnq_common::widgets::page
