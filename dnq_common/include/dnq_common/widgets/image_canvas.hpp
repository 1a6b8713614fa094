#pragma once
// The image canvas: the image's grey working copy fitted into the space given, a drag that
// draws the reference ROI and runs band detection (while no lane has an ROI), and clicks that
// add one ROI each with the ROI overlays on top (once ROIs exist).
#include <imgui.h>

#include <optional>

#include "dnq_common/models/image_data.hpp"
#include "dnq_common/platform/gui/shell.hpp"
#include "dnq_common/widgets/draw_rois.hpp"
#include "dnq_common/widgets/rect_transformer.hpp"

namespace dnq_common::widgets::image_canvas {

using draw_rois::Stroke;
using draw_rois::StrokeKind;
using rect_transformer::RectTransformer;
using rect_transformer::ScreenRect;

/// How an image of w x h pixels is fitted into a box.
struct CanvasFit {
    /// Points per pixel: 1 when the image fits, less to shrink it into `space` keeping its
    /// aspect ratio; never more than 1. 1 when not finite.
    static float factor(std::uint32_t w, std::uint32_t h, ImVec2 space);
    /// The rectangle of `size` centred in `box`.
    static ScreenRect centred(const ScreenRect& box, ImVec2 size);
    /// The canvas box: `space` with each side at least 1 point.
    static ImVec2 box_size(ImVec2 space);
};

/// `point` moved into `bounds` coordinate by coordinate.
ImVec2 clamp_point(ImVec2 point, const ScreenRect& bounds);
/// The rectangle spanned by two points, each first clamped into `bounds`.
ScreenRect span_in(ImVec2 a, ImVec2 b, const ScreenRect& bounds);

/// Drag-to-rectangle area of the reference mode.
struct RectCreator {
    ScreenRect bounds;
    Stroke stroke;
    float corner_radius = 0.0F;
    StrokeKind stroke_kind = StrokeKind::Outside;

    /// Follows a drag over `bounds`; the finished rectangle (width and height above zero) in the
    /// frame the drag stops.
    std::optional<ScreenRect> show();
};

/// The canvas of one image for one frame; the image's pixels must be loaded.
struct AnnotateImage {
    models::ImageData& image;
    /// The space to fill; the space still available when absent.
    std::optional<ImVec2> size;
    RectTransformer transformer;
    /// Makes the frame's texture; without one the image is not drawn but still mapped.
    platform::TextureUploader* textures = nullptr;

    /// Draws the canvas and adds the ROIs the user draws. True when the image was clicked.
    bool ui();
};

}  // namespace dnq_common::widgets::image_canvas
