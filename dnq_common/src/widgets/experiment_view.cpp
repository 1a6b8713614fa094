/*
 * Draws an experiment's central area by tab: the metadata form, or the selected data image with
 * its tool panel and annotation canvas. ExperimentCentral::ui releases the image left behind by a
 * switch, then hashes the shown image before and after its widgets run. On a change it asks the
 * experiment's data to refresh and raises an alert for each image whose loading control stopped
 * applying. Text fields edit std::string in place through a resize callback, and the spinner and
 * status text are painted straight onto the window's draw list.
 */
#include "dnq_common/widgets/experiment_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/hasher.hpp"
#include "dnq_common/widgets/image_canvas.hpp"
#include "dnq_common/widgets/image_tool_panel.hpp"

namespace dnq_common::widgets::experiment_view {

namespace {

constexpr float kLoadingSpinnerSize = 48.0F;
/// How far below the area's centre the status text starts, in points.
constexpr float kStatusTextOffset = 36.0F;
constexpr ImU32 kErrorColor = IM_COL32(255, 0, 0, 255);
constexpr float kHeadingScale = 1.4F;
constexpr float kFormSpace = 10.0F;
constexpr int kDescriptionRows = 4;

// ImGui's resize callback: when the text outgrows the buffer, the string is resized to the new
// length and its new buffer handed back. This lets one std::string serve as ImGui's buffer with no
// fixed size limit.
int resize_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* text = static_cast<std::string*>(data->UserData);
        text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = text->data();
    }
    return 0;
}

// Our fields keep no text undo of their own: undo goes through the experiment's history.
constexpr ImGuiInputTextFlags kFieldFlags =
    ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_NoUndoRedo;

// capacity() + 1 counts the terminating null that std::string keeps after its characters.
bool text_field(const char* id, std::string& text) {
    return ImGui::InputText(id, text.data(), text.capacity() + 1, kFieldFlags, &resize_string,
                            &text);
}

bool text_area(const char* id, std::string& text, int rows) {
    // The height fits rows lines plus the top and bottom frame padding: 4 rows of 16-point lines
    // with 3-point padding give 70. A width of 0 takes the default item width.
    const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) +
                         ImGui::GetStyle().FramePadding.y * 2.0F;
    return ImGui::InputTextMultiline(id, text.data(), text.capacity() + 1, ImVec2(0.0F, height),
                                     kFieldFlags, &resize_string, &text);
}

// `text` drawn with its top edge centred at `top_centre`.
void paint_text_below(ImDrawList& draw_list, ImVec2 top_centre, const char* text, ImU32 color,
                      float font_size) {
    ImFont* font = ImGui::GetFont();
    const ImVec2 size = font->CalcTextSizeA(font_size, FLT_MAX, 0.0F, text);
    // Shifted left by half the measured width so the text is centred.
    draw_list.AddText(font, font_size, ImVec2(top_centre.x - size.x * 0.5F, top_centre.y), color,
                      text);
}

// Copied out so it can be compared after the image's widgets have run.
std::optional<std::filesystem::path> control_path(const models::ImageData& image) {
    if (!image.associated_control_image) return std::nullopt;
    return image.associated_control_image->rel_path;
}

}  // namespace

// Does nothing when the image has no control or loading_control_mismatch gives no reason;
// otherwise the reason is appended to the stock alert text.
void tell_loading_control_not_applied(const models::ImageData& image) {
    if (!image.associated_control_image) return;
    const models::ImageData& control = *image.associated_control_image;
    const auto why = image.loading_control_mismatch(control);
    if (!why) return;
    models::Alert alert = models::alert_from_code(models::AlertCode::LoadingControlNotApplied);
    alert.text += fmt::format("\n{} no longer uses {} as its loading control: {}.", image.name,
                              control.name, *why);
    models::add_alert(std::move(alert));
}

void paint_spinner(ImDrawList& draw_list, ImVec2 centre, float size, ImU32 color) {
    // The radius is half the size minus 2, at least 1, so size 48 gives radius 22 and a 4-point
    // stroke.
    const float radius = std::max(size * 0.5F - 2.0F, 1.0F);
    // The arc turns at six radians per second of app time and spans three quarters of a circle in
    // 24 segments.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0F;
    constexpr float kSweep = std::numbers::pi_v<float> * 1.5F;
    draw_list.PathArcTo(centre, radius, start, start + kSweep, 24);
    draw_list.PathStroke(color, 0, std::max(size / 12.0F, 1.0F));
}

std::uint64_t image_hash(const models::ImageData& image) {
    // Every call uses the same fixed keys, so the before and after hashes of one image are
    // comparable.
    utils::SipHasher13 hasher(0, 0);
    image.hash(hasher);
    return hasher.finish();
}

void unload_previous_image(models::Experiment& experiment) {
    const models::TabState& tab = experiment.current_tab;
    std::vector<models::ImageData>& images = experiment.data.images;
    // Something is released only on a switch away from another data image, and only while its
    // index is still in range.
    if (tab.last_category != models::TabCategory::Data) return;
    if (tab.last_ind >= images.size() || tab.last_ind == tab.ind) return;
    models::ImageData& previous = images[tab.last_ind];
    // Dropping the processor and marking the image NotTried leave it as if it had never been
    // loaded.
    previous.processor.reset();
    previous.load_state = models::ImageLoadState::NotTried;
}

bool MetadataManager::ui() {
    models::ExperimentMetadata& metadata = experiment.metadata;
    // True when either text field was edited this frame; the UUID is shown read-only.
    bool changed = false;
    ImGui::Dummy(ImVec2(0.0F, kFormSpace));
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(0.0F, kFormSpace));
    ImGui::TextUnformatted("Metadata");
    ImGui::TextUnformatted("UUID:");
    ImGui::SameLine();
    const std::string uuid = metadata.uuid.to_string();
    ImGui::TextUnformatted(uuid.c_str());
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Experiment Name:");
    ImGui::SameLine();
    changed |= text_field("##experiment_name", metadata.name);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Description:");
    ImGui::SameLine();
    changed |= text_area("##experiment_description", metadata.description, kDescriptionRows);
    ImGui::Dummy(ImVec2(0.0F, kFormSpace));
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0.0F, kFormSpace));
    return changed;
}

bool ImageManager::ui() {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Called every frame; the switch below follows whatever state it leaves.
    image.try_load_image();

    ImDrawList& draw_list = *ImGui::GetWindowDrawList();
    const ImVec2 centre(origin.x + available.x * 0.5F, origin.y + available.y * 0.5F);
    const float body_size = ImGui::GetFontSize();
    switch (image.load_state) {
        case models::ImageLoadState::NotTried:
        // Spinner and status text are painted without adding items, and false means nothing was
        // clicked or hovered.
        case models::ImageLoadState::Loading: {
            const ImU32 text_color = ImGui::GetColorU32(ImGuiCol_Text);
            paint_spinner(draw_list, centre, kLoadingSpinnerSize, text_color);
            paint_text_below(draw_list, ImVec2(centre.x, centre.y + kStatusTextOffset),
                             "Loading...", text_color, body_size);
            return false;
        }
        case models::ImageLoadState::Failed: {
            const float heading_size = body_size * kHeadingScale;
            const char* glyph = "\xF0\x9F\x98\xAC";  // grimacing face
            const ImVec2 glyph_size =
                ImGui::GetFont()->CalcTextSizeA(heading_size, FLT_MAX, 0.0F, glyph);
            draw_list.AddText(
                ImGui::GetFont(), heading_size,
                ImVec2(centre.x - glyph_size.x * 0.5F, centre.y - glyph_size.y * 0.5F), kErrorColor,
                glyph);
            paint_text_below(draw_list, ImVec2(centre.x, centre.y + kStatusTextOffset),
                             "Failed to load image!", kErrorColor, body_size);
            return false;
        }
        case models::ImageLoadState::Loaded:
            break;
    }

    // The tool panel docks at the right of the area and leaves the rest to the canvas.
    const image_tool_panel::PanelResponse panel =
        image_tool_panel::ImageToolPanel{image, others}.ui();
    // One row: the canvas starts where the panel's zero-size stand-in did, not a line below
    // it, so the canvas's box of the full height fits the area exactly.
    ImGui::SameLine(0.0F, 0.0F);
    // The canvas takes the width the panel leaves: an area 800 wide with a 200-wide panel leaves
    // 600.
    const float panel_width = image_tool_panel::ImageToolPanel::stored_width();
    image_canvas::AnnotateImage canvas{
        .image = image,
        .size = ImVec2(available.x - panel_width, available.y),
        .transformer = {},
        .textures = textures,
    };
    const bool clicked = canvas.ui();
    // Hovering the panel counts, but hovering the canvas does not.
    return clicked || panel.clicked || panel.hovered;
}

bool ExperimentCentral::ui() {
    models::TabState& tab = experiment.current_tab;
    // Design, Analysis and Settings draw nothing here.
    switch (tab.category) {
        case models::TabCategory::Metadata:
            return MetadataManager{experiment}.ui();
        case models::TabCategory::Data:
            break;
        case models::TabCategory::Design:
        case models::TabCategory::Analysis:
        case models::TabCategory::Settings:
            return false;
    }

    unload_previous_image(experiment);
    std::vector<models::ImageData>& images = experiment.data.images;
    // No image at the index means nothing is drawn.
    if (tab.ind >= images.size()) return false;
    // The choices of loading control read the experiment's own list: copying every other image
    // each frame would cost a large experiment more than the rest of the frame. The shown image
    // is among them but never qualifies as its own control.
    const std::span<const models::ImageData> others(images);

    const std::size_t index = static_cast<std::size_t>(tab.ind);
    // The hash, control state and control path are taken first because the widgets edit the image
    // in place.
    const std::uint64_t before = image_hash(images[index]);
    const bool applied_before = images[index].loading_control_applies();
    const std::optional<std::filesystem::path> control_before = control_path(images[index]);
    const bool response = ImageManager{images[index], others, textures}.ui();
    // Any edit, whichever widget made it, shows up as a changed hash.
    if (image_hash(images[index]) != before) {
        std::vector<std::size_t> stopped = experiment.data.refresh_after_change(index);
        // The shown image's own control stopped applying by this edit (not by choosing
        // another one, or none).
        if (applied_before && control_path(images[index]) == control_before &&
            !images[index].loading_control_applies()) {
            // Placed first so that this image's alert comes before the others.
            stopped.insert(stopped.begin(), index);
        }
        for (const std::size_t i : stopped) tell_loading_control_not_applied(images[i]);
    }
    return response;
}

}  // namespace dnq_common::widgets::experiment_view
