#pragma once
// The strip at the bottom of the window: the band-detection model's state, the year's usage
// statistics, the pointer position, the mean frame time and whether every change of the open
// experiment is saved. One line where the window is wide enough; in a narrower one the
// elements wrap onto more lines rather than going out of sight. Recomputed from the state
// every frame; it keeps nothing.
#include <imgui.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/app_stats.hpp"

namespace dnq_common::widgets::status_bar {

using TimePoint = std::chrono::system_clock::time_point;
using models::Rgba;

/// The bar's colours for the current visuals.
struct StatusColours {
    Rgba state_red;
    Rgba state_green;
    Rgba statistics_blue;
    Rgba loading_orange;
    Rgba disabled_red;

    /// The colours for dark (`dark` true) or light visuals.
    static StatusColours for_visuals(bool dark);
};

/// What the model-state glyph shows.
struct ModelGlyph {
    std::string_view glyph;
    Rgba colour;
    std::string_view hover_text;

    bool operator==(const ModelGlyph&) const = default;
};

/// The glyph for the feature switch and the load state (nothing: the lock was busy, read as 0).
ModelGlyph model_glyph(bool ai_band_detection_enabled,
                       std::optional<image_processing::ModelLoadState> state,
                       const StatusColours& colours);

/// "Runtime: 12.50 hrs": the year's runtime at `now` (whole seconds of this session).
std::string runtime_text(const models::AppStats& stats, TimePoint now);
/// "Pointer Position: 412.5, 87.0", or "Pointer Position: N/A" without a position.
std::string pointer_position_text(std::optional<ImVec2> pointer);
/// "Mean CPU Usage: 16.67 ms / frame", or "Mean CPU Usage: N/A ms / frame" when empty.
std::string mean_frame_time_text(std::span<const double> frame_times_ms);

/// `time` in the local zone `utc_offset` ahead of UTC, as "%Y-%m-%d %H:%M:%S".
std::string format_local_time(TimePoint time, std::chrono::seconds utc_offset);
/// The local time zone's offset from UTC at `time`.
std::chrono::seconds local_utc_offset(TimePoint time);

/// The saved-state chip, built for one frame.
struct SavedStateChip {
    TimePoint last_save_request;
    TimePoint last_saved;
    Rgba saved_colour;
    Rgba unsaved_colour;

    /// The last completed save is not earlier than the last request.
    bool all_saved() const { return last_saved >= last_save_request; }
    /// "Last Saved: " and the completed save time in the zone `utc_offset` ahead of UTC.
    std::string label(std::chrono::seconds utc_offset) const;
    std::string_view hover_text() const;
    Rgba colour() const { return all_saved() ? saved_colour : unsaved_colour; }

    /// Draws the label with its colour and hover text; true when it was hovered.
    bool ui() const;
};

/// The pointer's position while it is over the window (a known position inside the display
/// area); none otherwise, also while a drag goes on outside the window.
std::optional<ImVec2> pointer_in_window(const ImGuiIO& io);

/// One element of the bar.
struct StatusLabel {
    std::string text;
    Rgba colour;
    /// Empty: no hover text.
    std::string_view hover_text;
};

/// The bar's elements, left to right, for the current style, the feature switch, the model's
/// load state and the pointer. `now` is the current UTC time.
std::vector<StatusLabel> status_labels(const models::AppStats& stats, TimePoint last_save_request,
                                       TimePoint last_saved, TimePoint now);

/// The height the bar needs in a window `width` points wide, its padding included: one line
/// per row of elements that fit side by side.
float bar_height(std::span<const StatusLabel> labels, float width);

/// Draws the elements into the current window, wrapping where the next one no longer fits.
void show(std::span<const StatusLabel> labels);

/// Draws the bar into the current window. `now` is the current UTC time.
void show(const models::AppStats& stats, TimePoint last_save_request, TimePoint last_saved,
          TimePoint now);

}  // namespace dnq_common::widgets::status_bar
