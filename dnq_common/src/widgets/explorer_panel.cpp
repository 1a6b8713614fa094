#include "dnq_common/widgets/explorer_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::widgets::explorer_panel {

namespace {

spdlog::logger& log() {
    return platform::logging::logger("dnq_common::widgets::explorer_panel");
}

// A full-width selectable whose text is drawn as plain text, never as a label or format. A
// text wider than the panel is cut off at its edge, so it shows whole on hover.
bool selectable_text(const std::string& text, bool selected) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float visible = ImGui::GetContentRegionAvail().x;
    const bool clicked = ImGui::Selectable("##entry", selected);
    ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size());
    if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x > visible &&
        ImGui::BeginItemTooltip()) {
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::EndTooltip();
    }
    return clicked;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// -1, 0 or 1 as a is before, level with or after b, by natural order alone.
int natural_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Compared as numbers of any length: without leading zeros, the longer run is the
            // larger number, and runs of equal length compare digit by digit.
            std::size_t a_end = i;
            while (a_end < a.size() && is_digit(a[a_end])) ++a_end;
            std::size_t b_end = j;
            while (b_end < b.size() && is_digit(b[b_end])) ++b_end;
            std::size_t a_start = i;
            while (a_start + 1 < a_end && a[a_start] == '0') ++a_start;
            std::size_t b_start = j;
            while (b_start + 1 < b_end && b[b_start] == '0') ++b_start;
            const std::string_view a_number = a.substr(a_start, a_end - a_start);
            const std::string_view b_number = b.substr(b_start, b_end - b_start);
            if (a_number.size() != b_number.size()) {
                return a_number.size() < b_number.size() ? -1 : 1;
            }
            if (const int order = a_number.compare(b_number); order != 0) return order < 0 ? -1 : 1;
            i = a_end;
            j = b_end;
            continue;
        }
        const char x = lower(a[i]);
        const char y = lower(b[j]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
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

bool natural_less(std::string_view a, std::string_view b) {
    if (const int order = natural_compare(a, b); order != 0) return order < 0;
    return a < b;
}

std::vector<std::size_t> listing_order(const models::Data& data) {
    std::vector<std::size_t> order(data.images.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return natural_less(data.images[a].rel_path.generic_string(),
                            data.images[b].rel_path.generic_string());
    });
    return order;
}

namespace {

// `listing_order` of the last paths seen. Sorting thousands of paths every frame would cost more
// than the rest of the frame; comparing them with the last ones seen costs little.
const std::vector<std::size_t>& cached_listing_order(const models::Data& data) {
    static std::vector<std::string> paths;
    static std::vector<std::size_t> order;
    const bool same = paths.size() == data.images.size() &&
                      std::equal(paths.begin(), paths.end(), data.images.begin(),
                                 [](const std::string& path, const models::ImageData& image) {
                                     return path == image.rel_path.native();
                                 });
    if (!same) {
        paths.clear();
        paths.reserve(data.images.size());
        for (const models::ImageData& image : data.images) paths.push_back(image.rel_path.native());
        order = listing_order(data);
    }
    return order;
}

}  // namespace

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
        // The order is worked out again only when the paths change, and only the entries in
        // view are laid out (one line each), so a workspace of thousands of images costs a frame
        // what a screenful does.
        const std::vector<std::size_t>& order = cached_listing_order(data);
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(order.size()));
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const std::size_t index = order[static_cast<std::size_t>(row)];
                const models::ImageData& image = data.images[index];
                // Selection is read as each entry is drawn, so a click shows on the entries after
                // it in this frame and on all of them from the next.
                const bool selected =
                    current_tab.category == models::TabCategory::Data && current_tab.ind == index;
                ImGui::PushID(static_cast<int>(index));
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
