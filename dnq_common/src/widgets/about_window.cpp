/*
 * Draws the About window, with a heading, credit and version lines, the state file's path and the
 * log files found in the log directory. The directory is read again on every frame while the
 * window is shown.
 */
#include "dnq_common/widgets/about_window.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <system_error>

#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::widgets::about_window {

namespace {

constexpr float kHeadingScale = 1.5F;

spdlog::logger& log() {
    return platform::logging::logger("dnq_common::widgets::help_menu");
}

void text(const std::string& line) {
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
}

}  // namespace

// Lists the entries of info->dir whose file name is valid UTF-8 and starts with info->name, in
// directory order. A null info or an unreadable directory gives an empty list, which show draws as
// N/A.
std::vector<std::string> log_files(const models::LogFileInfo* info) {
    std::vector<std::string> files;
    if (info == nullptr) return files;
    std::error_code error;
    std::filesystem::directory_iterator entries(info->dir, error);
    if (error) {
        log().error("Failed to read log directory: {}", error.message());
        return files;
    }
    // An entry that cannot be read ends the listing here; nothing is reported for it.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const std::filesystem::path& path = entries->path();
        // Every entry is logged, matching or not, escaped so that any bytes in the name stay
        // readable.
        log().info("Log file: {}", utils::debug_text(path.native()));
        const std::string file_name = path.filename().string();
        if (utils::is_valid_utf8(file_name) && file_name.starts_with(info->name)) {
            files.push_back(path.string());
        }
    }
    return files;
}

// An empty path reads N/A rather than leaving a bare label.
std::string state_file_text(const std::filesystem::path& storage_dir) {
    if (storage_dir.empty()) return "State File: N/A";
    return "State File: " + storage_dir.string();
}

void show(bool& open, const models::LogFileInfo* info, const std::filesystem::path& storage_dir) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Pivot 0.5 with ImGuiCond_Always recentres the window on the main viewport every frame.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5F, 0.5F));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_AlwaysAutoResize;
    // The text after "###" sets the ID. A null open flag gives no title-bar close button, so only
    // the Close button clears open.
    if (ImGui::Begin("About###about_window", nullptr, kFlags)) {
        ImGui::SetWindowFontScale(kHeadingScale);
        ImGui::TextUnformatted("Densitra");
        ImGui::SetWindowFontScale(1.0F);
        ImGui::TextUnformatted("Developed by: Harrowfen");
        ImGui::TextUnformatted("Version: 0.5.0");
        text(state_file_text(storage_dir));
        ImGui::TextUnformatted("Log Files:");
        const std::vector<std::string> files = log_files(info);
        if (files.empty()) {
            ImGui::TextUnformatted("N/A");
        } else {
            for (const std::string& file : files) text("- " + file);
        }
        if (ImGui::Button("Close")) open = false;
    }
    // End must follow Begin even when Begin returns false.
    ImGui::End();
}

}  // namespace dnq_common::widgets::about_window
