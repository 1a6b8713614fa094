#include "dnq_common/widgets/explorer_panel.hpp"

#include <imgui.h>

#include <string>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::widgets::explorer_panel {

namespace {

spdlog::logger& log() {
    return platform::logging::logger("dnq_common::widgets::explorer_panel");
}

// A full-width selectable whose text is drawn as plain text, never as a label or format.
bool selectable_text(const std::string& text, bool selected) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::Selectable("##entry", selected);
    ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size());
    return clicked;
}

}  // namespace

void select_metadata(models::TabState& tab) {
    tab.last_category = tab.category;
    tab.category = models::TabCategory::Metadata;
    tab.last_ind = tab.ind;
    tab.ind = 0;
}

void select_image(models::TabState& tab, std::size_t index) {
    tab.last_category = tab.category;
    tab.category = models::TabCategory::Data;
    tab.last_ind = tab.ind;
    tab.ind = index;
}

void show(models::TabState& current_tab, const models::Data& data) {
    ImGui::PushID("metadata");
    if (selectable_text("Metadata", current_tab.category == models::TabCategory::Metadata)) {
        log().info("Opening metadata tab");
        select_metadata(current_tab);
    }
    ImGui::PopID();
    ImGui::Separator();
    if (ImGui::CollapsingHeader("Data", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::Indent();
        // Entries are one line each: only those in view are laid out, so a workspace of
        // thousands of images costs a frame what a screenful does.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(data.images.size()));
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const auto index = static_cast<std::size_t>(row);
                const models::ImageData& image = data.images[index];
                // Selection is read as each entry is drawn, so a click shows on the entries after
                // it in this frame and on all of them from the next.
                const bool selected =
                    current_tab.category == models::TabCategory::Data && current_tab.ind == index;
                ImGui::PushID(row);
                if (selectable_text(image.rel_path.string(), selected)) {
                    log().info("Opening image: {}", image.name);
                    select_image(current_tab, index);
                }
                ImGui::PopID();
            }
        }
        ImGui::Unindent();
    }
    ImGui::Separator();
}

}  // namespace dnq_common::widgets::explorer_panel
