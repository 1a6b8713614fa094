/*
 * Builds and draws the status bar. status_labels turns the stats, save times, pointer and model
 * state into an ordered list of coloured labels. show lays them out left to right, separated by
 * vertical lines and wrapped onto new lines by flow_layout. bar_height runs the same width
 * measurement and wrapping for a given width, so the caller can size the bar before drawing it;
 * both use label_widths and separator_gap, so their line breaks are computed the same way. The
 * colours follow the window background through visuals_are_dark.
 */
#include "dnq_common/widgets/status_bar.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <ctime>
#include <numeric>

#include "dnq_common/models/settings.hpp"
#include "dnq_common/widgets/flow_layout.hpp"
#include "dnq_common/widgets/settings_dialog.hpp"

namespace dnq_common::widgets::status_bar {

namespace {

using image_processing::ModelLoadState;

constexpr float kTrailingSpace = 10.0F;

ImVec4 to_vec4(Rgba c) {
    // Packs the four 8-bit channels and unpacks them into ImGui's 0 to 1 floats.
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
    // SameLine on both sides of the vertical line keeps it and the following label on the same
    // row.
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
}

// The room a separator takes between two elements: item spacing on each side of a 1-point line.
float separator_gap() {
    return ImGui::GetStyle().ItemSpacing.x * 2.0F + 1.0F;
}

// Each element's width; the last one carries the 10 points of space after it.
std::vector<float> label_widths(std::span<const StatusLabel> labels) {
    std::vector<float> widths;
    widths.reserve(labels.size());
    for (const StatusLabel& label : labels) {
        widths.push_back(
            ImGui::CalcTextSize(label.text.data(), label.text.data() + label.text.size()).x);
    }
    // Matches the dummy that show appends after the last label, so the wrapping leaves room for
    // it.
    if (!widths.empty()) widths.back() += kTrailingSpace;
    return widths;
}

std::optional<ModelLoadState> read_model_load_state() {
    // Only tries the lock. While another holder has it, no state is returned this frame and the
    // glyph shows "?".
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
    // A disabled feature takes precedence over any load state.
    if (!ai_band_detection_enabled) {
        return {"✖", colours.disabled_red, "AI band detection is disabled in settings"};
    }
    // A missing state counts as NotTried.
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
    // Fractions of a second are dropped. The offset is added before gmtime_r, so the fields come
    // out as local wall time: 12:00:00 UTC with an offset of 3600 s prints 13:00:00.
    const auto local = std::chrono::floor<std::chrono::seconds>(time) + utc_offset;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(local);
    std::tm fields{};
    // Empty text when the time cannot be broken into fields.
    if (gmtime_r(&seconds, &fields) == nullptr) return {};
    char text[64];
    // The formatted text is 19 characters, well within 64 bytes. strftime returns 0 when the text
    // does not fit, which gives empty text.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return std::string(text, length);
}

std::chrono::seconds local_utc_offset(TimePoint time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    // tm_gmtoff is the offset in effect at that instant, so a daylight-saving change is taken into
    // account. The offset is 0 when the conversion fails.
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
    // Uses the offset at last_saved rather than now, so the time shown is local to when the save
    // happened.
    coloured_label(label(local_utc_offset(last_saved)), colour(), hover_text());
    // Reports whether the label just drawn is hovered.
    return ImGui::IsItemHovered();
}

std::optional<ImVec2> pointer_in_window(const ImGuiIO& io) {
    const ImVec2 pos = io.MousePos;
    // Rejects the position ImGui marks as unknown when no pointer is available.
    if (!ImGui::IsMousePosValid(&pos)) return std::nullopt;
    // The window backend keeps reporting the pointer of a focused window after it has left it.
    if (pos.x < 0.0F || pos.y < 0.0F || pos.x >= io.DisplaySize.x || pos.y >= io.DisplaySize.y) {
        return std::nullopt;
    }
    return pos;
}

std::vector<StatusLabel> status_labels(const models::AppStats& stats, TimePoint last_save_request,
                                       TimePoint last_saved, TimePoint now) {
    // Chosen fresh on each call from the current style, so a theme switch recolours the bar on the
    // next frame.
    const StatusColours colours =
        StatusColours::for_visuals(settings_dialog::visuals_are_dark(ImGui::GetStyle()));
    const ModelGlyph glyph = model_glyph(models::feature_enabled(models::Feature::AiBandDetection),
                                         read_model_load_state(), colours);
    const SavedStateChip chip{.last_save_request = last_save_request,
                              .last_saved = last_saved,
                              .saved_colour = colours.statistics_blue,
                              .unsaved_colour = colours.state_red};
    std::vector<StatusLabel> labels;
    labels.push_back({std::string(glyph.glyph), glyph.colour, glyph.hover_text});
    labels.push_back(
        {runtime_text(stats, now), colours.statistics_blue,
         "Cumulative runtime of the application on this machine in hours for the year."});
    labels.push_back({fmt::format("Experiments Created: {}", stats.new_experiment_count),
                      colours.state_green,
                      "Cumulative number of experiments created by this application on this "
                      "machine for the year."});
    labels.push_back({fmt::format("Images Created: {}", stats.new_image_count),
                      colours.statistics_blue,
                      "Cumulative number of images loaded by this application on this machine "
                      "for the first time for the year."});
    // The pointer label has no hover text.
    labels.push_back(
        {pointer_position_text(pointer_in_window(ImGui::GetIO())), colours.state_green, {}});
    labels.push_back({mean_frame_time_text(stats.frame_times), colours.statistics_blue,
                      "Average time to render a frame in milliseconds. A reasonable 60 frames "
                      "per second would take ~16ms."});
    // Last in the list, so in label_widths it carries the trailing space.
    labels.push_back({chip.label(local_utc_offset(last_saved)), chip.colour(), chip.hover_text()});
    return labels;
}

float bar_height(std::span<const StatusLabel> labels, float width) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::vector<float> widths = label_widths(labels);
    // The width the labels can use once the window padding on both sides is removed.
    const float available = width - style.WindowPadding.x * 2.0F;
    const auto lines = static_cast<float>(
        std::max<std::size_t>(flow_layout::line_count(widths, separator_gap(), available), 1));
    // Example: 2 lines, frame height 19, item spacing 4 and padding 8 give 38 + 4 + 16 = 58
    // points.
    return lines * ImGui::GetFrameHeight() + (lines - 1.0F) * style.ItemSpacing.y +
           style.WindowPadding.y * 2.0F;
}

void show(std::span<const StatusLabel> labels) {
    const std::vector<float> widths = label_widths(labels);
    const std::vector<bool> starts =
        flow_layout::line_starts(widths, separator_gap(), ImGui::GetContentRegionAvail().x);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A label that starts a line gets no SameLine, so ImGui places it on a new row. Every
        // other label follows a separator on the same row.
        if (!starts[i]) separator();
        ImGui::AlignTextToFramePadding();
        coloured_label(labels[i].text, labels[i].colour, labels[i].hover_text);
    }
    ImGui::SameLine(0.0F, 0.0F);
    // Reserves the trailing 10 points that were counted into the last width.
    ImGui::Dummy(ImVec2(kTrailingSpace, 0.0F));
}

void show(const models::AppStats& stats, TimePoint last_save_request, TimePoint last_saved,
          TimePoint now) {
    // Rebuilds the labels on each call.
    show(status_labels(stats, last_save_request, last_saved, now));
}

}  // namespace dnq_common::widgets::status_bar
