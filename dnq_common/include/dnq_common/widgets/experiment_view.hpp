#pragma once
// The view of the open experiment, rebuilt every frame from its tab state: the metadata form,
// or the shown image with its tool panel and canvas. Around the image view it frees the image
// shown before and, when the shown image changed during the frame, recomputes its intensities
// and passes the change on to the images that use it as loading control.
#include <imgui.h>

#include <cstdint>
#include <span>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::widgets::experiment_view {

/// Paints an animated spinner of `size` points centred on `centre`.
void paint_spinner(ImDrawList& draw_list, ImVec2 centre, float size, ImU32 color);

/// The shown image's hash (SipHash-1-3, both keys 0, over its stored fields).
std::uint64_t image_hash(const models::ImageData& image);

/// Tells the user, with an alert naming the image, its loading control and why, that the
/// image's loading control no longer applies; nothing when it does.
void tell_loading_control_not_applied(const models::ImageData& image);

/// Frees the image shown in the previous Data view when the user has moved to another one.
void unload_previous_image(models::Experiment& experiment);

/// The name and description form of the experiment.
struct MetadataManager {
    models::Experiment& experiment;

    /// True when a field changed this frame.
    bool ui();
};

/// The shown image: loaded on demand, then its tool panel beside its canvas.
struct ImageManager {
    models::ImageData& image;
    /// The experiment's images in experiment order; the shown image may be among them (it
    /// never qualifies as its own loading control).
    std::span<const models::ImageData> others;
    platform::TextureUploader* textures = nullptr;
    /// The open workspace's folder, which the image is read through; none reads by path.
    const platform::OpenFolder* workspace_folder = nullptr;

    /// True when the canvas was clicked or the tool panel reported an interaction.
    bool ui();
};

/// Chooses the view from the experiment's tab state.
struct ExperimentCentral {
    models::Experiment& experiment;
    platform::TextureUploader* textures = nullptr;

    /// True when the shown view reported a change or an interaction.
    bool ui();
};

}  // namespace dnq_common::widgets::experiment_view
