/*
 * Draws the image being annotated, scaled to fit its box and centred, and handles the two ways of
 * adding regions. While no lane has an ROI, a drag made with RectCreator gives a reference
 * rectangle; it is mapped into image coordinates and used to detect regions. Once any lane has an
 * ROI, a click adds a small square region at the pointer and the ROIs are drawn over the image.
 * Each frame's texture is held through hooks on the toolkit context until the next frame starts,
 * because drawing happens after ui returns.
 */
#include "dnq_common/widgets/image_canvas.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"

namespace dnq_common::widgets::image_canvas {

namespace {

constexpr std::string_view kTarget = "dnq_common::widgets::annotate_image";
/// Side of the rectangle a click in editing mode stands for, in points.
constexpr float kClickSize = 5.0F;

spdlog::logger& log() {
    return platform::logging::logger(kTarget);
}

// The textures of the frame being built. The toolkit draws them only after the frame's code
// has returned, so they are released when the next frame starts (or the context goes away).
constexpr ImGuiID kFrameTexturesOwner = 0x44465458U;

// One holder per context, on the heap, created on first use and reached through the hooks'
// UserData.
struct FrameTextures {
    std::vector<std::unique_ptr<platform::Texture>> held;
};

// NewFramePre hook: clears the previous frame's textures.
void release_frame_textures(ImGuiContext*, ImGuiContextHook* hook) {
    static_cast<FrameTextures*>(hook->UserData)->held.clear();
}

// Shutdown hook: frees the holder. Both hooks share the same pointer, so this is its only delete.
void delete_frame_textures(ImGuiContext*, ImGuiContextHook* hook) {
    delete static_cast<FrameTextures*>(hook->UserData);
}

void keep_until_drawn(std::unique_ptr<platform::Texture> texture) {
    ImGuiContext& g = *GImGui;
    FrameTextures* textures = nullptr;
    // The shutdown hook has the same owner, so the type check picks the release hook to find the
    // holder.
    for (const ImGuiContextHook& hook : g.Hooks) {
        if (hook.Owner == kFrameTexturesOwner && hook.Type == ImGuiContextHookType_NewFramePre) {
            textures = static_cast<FrameTextures*>(hook.UserData);
        }
    }
    // The first call on a context registers both hooks, and later calls reuse the holder found
    // above.
    if (textures == nullptr) {
        textures = new FrameTextures();
        ImGuiContextHook release;
        release.Type = ImGuiContextHookType_NewFramePre;
        release.Owner = kFrameTexturesOwner;
        release.Callback = &release_frame_textures;
        release.UserData = textures;
        ImGui::AddContextHook(&g, &release);
        ImGuiContextHook shutdown;
        shutdown.Type = ImGuiContextHookType_Shutdown;
        shutdown.Owner = kFrameTexturesOwner;
        shutdown.Callback = &delete_frame_textures;
        shutdown.UserData = textures;
        ImGui::AddContextHook(&g, &shutdown);
    }
    textures->held.push_back(std::move(texture));
}

// False when the toolkit has no pointer position. Presses, drags and clicks then produce no
// rectangle or region.
bool has_pointer() {
    return ImGui::IsMousePosValid(&ImGui::GetIO().MousePos);
}

// An interaction area over `rect` that lays nothing out; at least one point on each side.
ImRect area_of(const ScreenRect& rect) {
    // For example, min (10,10) and max (10,30) give max (11,30), so a zero-width bounds still
    // makes a usable item.
    return ImRect(rect.min, ImVec2(std::max(rect.max.x, rect.min.x + 1.0F),
                                   std::max(rect.max.y, rect.min.y + 1.0F)));
}

}  // namespace

// Shrinks to fit but never enlarges. For example, 800x600 in a 400x400 space gives min(0.5, 0.667)
// = 0.5, and 200x100 in the same space gives 1. A non-finite result, as when a zero width gives
// 0/0, falls back to 1.
float CanvasFit::factor(std::uint32_t w, std::uint32_t h, ImVec2 space) {
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    const float k = std::min(std::min(fw, space.x) / fw, std::min(fh, space.y) / fh);
    return std::isfinite(k) ? k : 1.0F;
}

// When size is larger than box, the rectangle overhangs box evenly on both sides.
ScreenRect CanvasFit::centred(const ScreenRect& box, ImVec2 size) {
    const ImVec2 centre((box.min.x + box.max.x) * 0.5F, (box.min.y + box.max.y) * 0.5F);
    const ImVec2 min(centre.x - size.x * 0.5F, centre.y - size.y * 0.5F);
    return ScreenRect{min, ImVec2(min.x + size.x, min.y + size.y)};
}

ImVec2 CanvasFit::box_size(ImVec2 space) {
    // NaN sides become 1 as well: max(NaN, 1) is NaN, so test the other way round.
    const auto at_least_one = [](float v) { return v >= 1.0F ? v : 1.0F; };
    return ImVec2(at_least_one(space.x), at_least_one(space.y));
}

ImVec2 clamp_point(ImVec2 point, const ScreenRect& bounds) {
    ImVec2 out = point;
    out.x = std::min(std::max(out.x, bounds.min.x), bounds.max.x);
    out.y = std::min(std::max(out.y, bounds.min.y), bounds.max.y);
    return out;
}

// The two corners may come in any order. Each is clamped into bounds first, so a drag past the
// image edge stops at the edge.
ScreenRect span_in(ImVec2 a, ImVec2 b, const ScreenRect& bounds) {
    const ImVec2 ca = clamp_point(a, bounds);
    const ImVec2 cb = clamp_point(b, bounds);
    return ScreenRect{ImVec2(std::min(ca.x, cb.x), std::min(ca.y, cb.y)),
                      ImVec2(std::max(ca.x, cb.x), std::max(ca.y, cb.y))};
}

// The drag start is kept in the window's state storage so that it lasts across frames. A press
// records the start, each held frame draws the outline, and the release returns the rectangle.
// Every other frame returns nullopt, as does a frame where the area is clipped.
std::optional<ScreenRect> RectCreator::show() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = window->GetID("##rect_creator");
    const ImRect area = area_of(bounds);
    if (!ImGui::ItemAdd(area, id)) return std::nullopt;
    bool hovered = false;
    bool held = false;
    ImGui::ButtonBehavior(area, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);

    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID held_key = window->GetID("rect_creator_start_held");
    const ImGuiID x_key = window->GetID("rect_creator_start_x");
    const ImGuiID y_key = window->GetID("rect_creator_start_y");
    std::optional<ImVec2> start;
    // A start exists only after a press at which the pointer was known. If the pointer was
    // unknown, the held flag stays off, and the later frames draw nothing and return nothing.
    if (storage.GetBool(held_key, false)) {
        start = ImVec2(storage.GetFloat(x_key), storage.GetFloat(y_key));
    }
    const ImVec2 pointer = ImGui::GetIO().MousePos;

    if (ImGui::IsItemActivated()) {
        if (has_pointer()) {
            storage.SetBool(held_key, true);
            storage.SetFloat(x_key, pointer.x);
            storage.SetFloat(y_key, pointer.y);
        }
        return std::nullopt;
    }
    if (ImGui::IsItemActive()) {
        if (start && has_pointer()) {
            draw_rois::paint_outline(*window->DrawList, span_in(*start, pointer, bounds), stroke,
                                     corner_radius, stroke_kind);
        }
        return std::nullopt;
    }
    if (ImGui::IsItemDeactivated()) {
        if (start && has_pointer()) {
            const ScreenRect rect = span_in(*start, pointer, bounds);
            // A click without a drag gives zero width or height and is dropped.
            if (rect.width() > 0.0F && rect.height() > 0.0F) return rect;
        }
        storage.SetBool(held_key, false);
    }
    return std::nullopt;
}

// Returns whether the image box was clicked this frame, and false at once when the image has no
// processor.
bool AnnotateImage::ui() {
    if (!image.processor) return false;
    const image_processing::GrayImage& gray = image.processor->gray();
    const std::uint32_t w = gray.width;
    const std::uint32_t h = gray.height;

    std::unique_ptr<platform::Texture> texture;
    // A new texture is uploaded from the gray pixels on each frame. None is made without a texture
    // source or for an empty image, but the box is still laid out.
    if (textures != nullptr && w > 0 && h > 0) texture = textures->upload_gray(w, h, gray.pixels);

    // A given size overrides the available region, and box_size turns sides under 1, or NaN sides,
    // into 1.
    const ImVec2 box_size = CanvasFit::box_size(size.value_or(ImGui::GetContentRegionAvail()));
    const float k = CanvasFit::factor(w, h, box_size);
    const ImVec2 shown(static_cast<float>(w) * k, static_cast<float>(h) * k);

    // Later areas over the image (the drag area, the ROIs) take the pointer from it.
    ImGui::SetNextItemAllowOverlap();
    // The button covers the whole box, including the margins around the centred image, so clicks
    // in the margins also report clicked; to_image_frame decides whether they map to a region.
    const bool clicked =
        ImGui::InvisibleButton("##annotate_image", box_size, ImGuiButtonFlags_MouseButtonLeft);
    const ScreenRect box{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    const ScreenRect image_rect = CanvasFit::centred(box, shown);
    if (texture != nullptr) {
        ImGui::GetWindowDrawList()->AddImage(texture->id(), image_rect.min, image_rect.max);
        // Ownership passes to the per-frame holder, so the texture lives until the draw list has
        // been rendered.
        keep_until_drawn(std::move(texture));
    }

    transformer.image_screen_rect = image_rect;
    // shown.x / w gives back k up to rounding; for example, 800 wide at k 0.5 shows 400 and gives
    // 0.5. The w > 0 test avoids dividing by zero.
    transformer.scale = w > 0 ? shown.x / static_cast<float>(w) : k;

    const bool has_roi = std::any_of(image.lanes.begin(), image.lanes.end(),
                                     [](const models::Lane& lane) { return lane.roi.has_value(); });
    if (!has_roi) {
        const ImVec2 min = image_rect.min;
        // The bounds are the shown image rectangle, rebuilt from scale, so the drag is clamped to
        // the image itself and not to the box.
        RectCreator creator{
            .bounds = ScreenRect{min, ImVec2(min.x + static_cast<float>(w) * transformer.scale,
                                             min.y + static_cast<float>(h) * transformer.scale)},
            .stroke = Stroke{2.0F, IM_COL32(255, 0, 0, 255)},
            .corner_radius = 0.0F,
            .stroke_kind = StrokeKind::Outside,
        };
        const std::optional<ScreenRect> finished = creator.show();
        if (!finished) return clicked;
        // The toast comes as soon as the drag ends, before the mapping. If to_image_frame gives
        // nothing, no detection runs.
        models::add_toast_from_code(models::ToastCode::ReferenceRoiCreated);
        const std::optional<models::Region> reference = transformer.to_image_frame(*finished);
        if (!reference) return clicked;
        log().info("Reference ROI created: {}", models::debug_text(*reference));
        log().info("Performing ROI detection...");
        // Detection runs inside this frame's ui call, and all the regions it finds are added at
        // once.
        image.add_regions(image.roi_detection(*reference));
        models::add_toast_from_code(models::ToastCode::RegionsDetected);
        log().info("ROI detection complete");
        return clicked;
    }

    if (clicked) {
        if (!has_pointer()) {
            log().error("Failed to get pointer position when adding ROI");
        } else {
            const ImVec2 p = ImGui::GetIO().MousePos;
            // A click stands for a kClickSize square with its top-left corner at the pointer. For
            // example, pointer (100,50) gives (100,50) to (105,55) in screen points before the
            // mapping.
            const ScreenRect rect{p, ImVec2(p.x + kClickSize, p.y + kClickSize)};
            if (std::optional<models::Region> region = transformer.to_image_frame(rect)) {
                log().info("Added ROI");
                image.add_region(*region);
            }
        }
    }
    // Runs only once ROIs exist, and is drawn last so the ROIs sit over the image within the same
    // box.
    draw_rois::DrawRois{transformer, image.lanes}.ui(box);
    return clicked;
}

}  // namespace dnq_common::widgets::image_canvas
