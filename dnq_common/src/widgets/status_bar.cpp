#include "dnq_common/widgets/status_bar.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <ctime>
#include <numeric>

#include "dnq_common/models/settings.hpp"
#include "dnq_common/widgets/settings_dialog.hpp"

namespace dnq_common::widgets::status_bar {

namespace {

using image_processing::ModelLoadState;

constexpr float kTrailingSpace = 10.0F;

ImVec4 to_vec4(Rgba c) {
    return ImGui::ColorConvertU32ToFloat4(IM_COL32(c.r, c.g, c.b, c.a));
}

// One coloured text label; its hover text when `hover` is not empty.
void coloured_label(std::string_view text, Rgba colour, std::string_view hover = {}) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    if (!hover.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_ForTooltip)) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(hover.data(), hover.data() + hover.size());
        ImGui::EndTooltip();
    }
}

void separator() {
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
}

std::optional<ModelLoadState> read_model_load_state() {
    auto locked = image_processing::try_lock_model_load_state();
    if (!locked) return std::nullopt;
    return locked->state();
}

}  // namespace

StatusColours StatusColours::for_visuals(bool dark) {
    if (dark) {
        return {.state_red = {255, 128, 128, 255},
                .state_green = {144, 238, 144, 255},
                .statistics_blue = {173, 216, 230, 255},
                .loading_orange = {230, 120, 0, 255},
                .disabled_red = {255, 128, 128, 255}};
    }
    return {.state_red = {139, 0, 0, 255},
            .state_green = {0, 100, 0, 255},
            .statistics_blue = {0, 0, 139, 255},
            .loading_orange = {230, 120, 0, 255},
            .disabled_red = {255, 128, 128, 255}};
}

ModelGlyph model_glyph(bool ai_band_detection_enabled, std::optional<ModelLoadState> state,
                       const StatusColours& colours) {
    if (!ai_band_detection_enabled) {
        return {"✖", colours.disabled_red, "AI band detection is disabled in settings"};
    }
    switch (state.value_or(ModelLoadState::NotTried)) {
        case ModelLoadState::NotTried:
            return {"?", colours.state_red,
                    "Band detection model state unknown. Expect reduced functionality."};
        case ModelLoadState::Loading:
            return {"⧗", colours.loading_orange, "Band detection model loading"};
        case ModelLoadState::Loaded:
            return {"●", colours.state_green, "Band detection model loaded"};
        case ModelLoadState::Failed:
            break;
    }
    // Failed, or any value beyond the known states.
    return {"✖", colours.state_red,
            "Failed to load band detection model. Expect reduced functionality."};
}

std::string runtime_text(const models::AppStats& stats, TimePoint now) {
    return fmt::format("Runtime: {:.2f} hrs", stats.year_runtime_hrs(now));
}

std::string pointer_position_text(std::optional<ImVec2> pointer) {
    if (!pointer) return "Pointer Position: N/A";
    return fmt::format("Pointer Position: {:.1f}, {:.1f}", pointer->x, pointer->y);
}

std::string mean_frame_time_text(std::span<const double> frame_times_ms) {
    if (frame_times_ms.empty()) return "Mean CPU Usage: N/A ms / frame";
    const double sum = std::accumulate(frame_times_ms.begin(), frame_times_ms.end(), 0.0);
    return fmt::format("Mean CPU Usage: {:.2f} ms / frame",
                       sum / static_cast<double>(frame_times_ms.size()));
}

std::string format_local_time(TimePoint time, std::chrono::seconds utc_offset) {
    const auto local = std::chrono::floor<std::chrono::seconds>(time) + utc_offset;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(local);
    std::tm fields{};
    if (gmtime_r(&seconds, &fields) == nullptr) return {};
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return std::string(text, length);
}

std::chrono::seconds local_utc_offset(TimePoint time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds{0};
    return std::chrono::seconds{local.tm_gmtoff};
}

std::string SavedStateChip::label(std::chrono::seconds utc_offset) const {
    return "Last Saved: " + format_local_time(last_saved, utc_offset);
}

std::string_view SavedStateChip::hover_text() const {
    return all_saved() ? "All changes are saved." : "There are unsaved changes.";
}

bool SavedStateChip::ui() const {
    coloured_label(label(local_utc_offset(last_saved)), colour(), hover_text());
    return ImGui::IsItemHovered();
}

void show(const models::AppStats& stats, TimePoint last_save_request, TimePoint last_saved,
          TimePoint now) {
    const StatusColours colours =
        StatusColours::for_visuals(settings_dialog::visuals_are_dark(ImGui::GetStyle()));
    // Vertically centred in the bar: the labels are one frame high.
    const float offset =
        std::max(0.0F, (ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeight()) * 0.5F);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
    ImGui::AlignTextToFramePadding();

    const ModelGlyph glyph = model_glyph(models::feature_enabled(models::Feature::AiBandDetection),
                                         read_model_load_state(), colours);
    coloured_label(glyph.glyph, glyph.colour, glyph.hover_text);
    separator();
    coloured_label(runtime_text(stats, now), colours.statistics_blue,
                   "Cumulative runtime of the application on this machine in hours for the year.");
    separator();
    coloured_label(fmt::format("Experiments Created: {}", stats.new_experiment_count),
                   colours.state_green,
                   "Cumulative number of experiments created by this application on this machine "
                   "for the year.");
    separator();
    coloured_label(fmt::format("Images Created: {}", stats.new_image_count),
                   colours.statistics_blue,
                   "Cumulative number of images loaded by this application on this machine for "
                   "the first time for the year.");
    separator();
    std::optional<ImVec2> pointer;
    if (ImGui::IsMousePosValid()) pointer = ImGui::GetIO().MousePos;
    coloured_label(pointer_position_text(pointer), colours.state_green);
    separator();
    coloured_label(mean_frame_time_text(stats.frame_times), colours.statistics_blue,
                   "Average time to render a frame in milliseconds. A reasonable 60 frames per "
                   "second would take ~16ms.");
    separator();
    SavedStateChip chip{.last_save_request = last_save_request,
                        .last_saved = last_saved,
                        .saved_colour = colours.statistics_blue,
                        .unsaved_colour = colours.state_red};
    chip.ui();
    ImGui::SameLine(0.0F, 0.0F);
    ImGui::Dummy(ImVec2(kTrailingSpace, 0.0F));
}

}  // namespace dnq_common::widgets::status_bar
