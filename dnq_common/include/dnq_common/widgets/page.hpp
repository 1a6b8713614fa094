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

/// The smallest window in which the whole interface works: the Settings window (600 x 400
/// points of content) with its frame, and the explorer beside the tool panel and a strip of
/// canvas. The status bar wraps its elements onto more lines in a narrow window.
inline constexpr int kMinWindowWidth = 640;
inline constexpr int kMinWindowHeight = 480;

/// The explorer's width range and the width it is shown at in a window `window_width` wide.
struct ExplorerWidth {
    float min = 0.0F;
    float max = 0.0F;
    float shown = 0.0F;

    /// From the stored width: the minimum is 96 points, or the stored width when that is
    /// smaller; the maximum leaves the central panel room for the tool panel and some canvas.
    static ExplorerWidth within(float stored, float window_width);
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
