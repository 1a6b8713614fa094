#pragma once
// The About window: product, maker and version, the folder of the shell's stored state and the
// application's log files. Opened from the Help menu; only its "Close" button closes it.
#include <filesystem>
#include <string>
#include <vector>

#include "dnq_common/models/log_file_info.hpp"

namespace dnq_common::widgets::about_window {

/// The full paths of the log files: the entries of `info->dir` whose file name is valid UTF-8
/// and begins with `info->name` (byte prefix, any kind of entry), in the order the folder lists
/// them. Every readable entry examined is logged; a folder that cannot be listed is logged and
/// yields nothing, as does no `info`.
std::vector<std::string> log_files(const models::LogFileInfo* info);

/// "State File: " and the folder, or "State File: N/A" for an empty path.
std::string state_file_text(const std::filesystem::path& storage_dir);

/// Draws the window for one frame; clears `open` when "Close" is clicked.
void show(bool& open, const models::LogFileInfo* info, const std::filesystem::path& storage_dir);

}  // namespace dnq_common::widgets::about_window
