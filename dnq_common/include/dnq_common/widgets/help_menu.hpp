#pragma once
// The Help menu: the outside help pages in the default browser, and the About window.
#include <imgui.h>

#include <filesystem>
#include <string_view>

#include "dnq_common/models/log_file_info.hpp"
#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::widgets::help_menu {

/// The outside help pages, settings of the application kept here in one place. The menu hands
/// them to the browser unchanged.
struct HelpAddresses {
    std::string_view documentation;
    std::string_view community_forum;
    std::string_view feedback_form;
};

inline constexpr HelpAddresses kHelpAddresses{
    .documentation = "https://densitra.harrowfen.com/docs",
    .community_forum = "https://community.harrowfen.com/c/densitra",
    .feedback_form = "https://densitra.harrowfen.com/feedback",
};

/// Opens `url` in the browser; a failure is logged at error level (the user is not told).
void open_address(platform::Browser* browser, std::string_view url);

/// Logs each launch the browser found failed after `open` had returned, as an open that failed.
void report_late_browser_failures(platform::Browser* browser);

struct HelpMenu {
    /// Absent when the program logs to no file.
    const models::LogFileInfo* log_file_info = nullptr;
    platform::Browser* browser = nullptr;
    /// The folder of the shell's stored state; empty when the shell cannot name one.
    std::filesystem::path storage_dir;
    HelpAddresses addresses = kHelpAddresses;

    /// Draws the menu button "Help" into the current menu bar, its items while open and the
    /// About window while it is open. True when the button was clicked.
    bool ui();
};

}  // namespace dnq_common::widgets::help_menu
