// The canvas: fitting the image, mapping screen rectangles to pixels, drawing the reference ROI
// (which runs band detection) and adding ROIs by clicks, driven headlessly.
#include "dnq_common/widgets/image_canvas.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/gui/frame_pacer.hpp"
#include "dnq_common/platform/logging.hpp"
#include "gui/harness.hpp"

namespace {

using dnq_common::models::ImageData;
using dnq_common::models::ImageLoadState;
using dnq_common::models::Region;
using dnq_common::platform::deliver_input_before_close;
using dnq_common::platform::logging::CaptureLog;
using dnq_common::widgets::image_canvas::AnnotateImage;
using dnq_common::widgets::image_canvas::CanvasFit;
using dnq_common::widgets::image_canvas::span_in;
using dnq_common::widgets::rect_transformer::RectTransformer;
using dnq_common::widgets::rect_transformer::ScreenRect;
using dnq_common::widgets::rect_transformer::to_u32_saturating;
using ::testing::ElementsAre;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// A loaded grey image of `w` x `h` pixels, all of `value`.
ImageData loaded_image(std::uint32_t w, std::uint32_t h, std::uint8_t value = 0) {
    using dnq_common::image_processing::DecodedImage;
    using dnq_common::image_processing::SampleLayout;
    ImageData image;
    image.name = "blot.png";
    image.rel_path = "blot.png";
    DecodedImage decoded{SampleLayout::Luma8, w, h,
                         std::vector<std::uint8_t>(std::size_t{w} * h, value)};
    image.processor.emplace(std::move(decoded), false);
    image.load_state = ImageLoadState::Loaded;
    return image;
}

std::vector<std::string> take_toasts() {
    std::vector<std::string> texts;
    auto pending = dnq_common::models::try_lock_toasts();
    EXPECT_TRUE(pending.has_value());
    if (!pending) return texts;
    for (const auto& toast : pending->toasts()) texts.push_back(toast.text);
    pending->toasts().clear();
    return texts;
}

// One undecorated window over the whole display with no padding, so the canvas box starts at
// the origin.
void in_window(const std::function<void()>& body) {
    ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
    ImGui::SetNextWindowSize(ImVec2(1024.0F, 768.0F));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0F, 0.0F));
    ImGui::Begin(
        "canvas_test", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    body();
    ImGui::End();
}

std::vector<Region> rois(const ImageData& image) {
    std::vector<Region> out;
    for (const auto& lane : image.lanes) {
        if (lane.roi) out.push_back(*lane.roi);
    }
    return out;
}

TEST(CanvasFitTest, ShowsAtNaturalSizeOrShrinksKeepingTheAspect) {
    struct Case {
        const char* label;
        std::uint32_t w, h;
        ImVec2 space;
        float expected;
    };
    const Case cases[] = {
        {"fits: natural size", 200, 100, ImVec2(400, 300), 1.0F},
        {"exact fit", 400, 300, ImVec2(400, 300), 1.0F},
        {"too wide", 800, 100, ImVec2(400, 300), 0.5F},
        {"too tall", 100, 600, ImVec2(400, 300), 0.5F},
        {"both, height binds", 800, 1200, ImVec2(400, 300), 0.25F},
        {"no pixels: not finite, so 1", 0, 0, ImVec2(400, 300), 1.0F},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(CanvasFit::factor(c.w, c.h, c.space), c.expected) << c.label;
    }
}

TEST(CanvasFitTest, BoxIsNeverEmptyAndImageIsCentred) {
    const ImVec2 negative = CanvasFit::box_size(ImVec2(-50.0F, 0.0F));
    EXPECT_EQ(negative.x, 1.0F);
    EXPECT_EQ(negative.y, 1.0F);
    const ImVec2 nan = CanvasFit::box_size(ImVec2(std::nanf(""), 20.0F));
    EXPECT_EQ(nan.x, 1.0F);
    EXPECT_EQ(nan.y, 20.0F);

    const ScreenRect centred =
        CanvasFit::centred(ScreenRect{ImVec2(0, 0), ImVec2(400, 300)}, ImVec2(200, 100));
    EXPECT_EQ(centred, (ScreenRect{ImVec2(100, 100), ImVec2(300, 200)}));
}

TEST(RectCreatorTest, DragRectangleIsClampedIntoBounds) {
    const ScreenRect bounds{ImVec2(100, 100), ImVec2(300, 200)};
    // Dragged up-left out of the image: corners stop at the bounds and are ordered.
    EXPECT_EQ(span_in(ImVec2(150, 150), ImVec2(50, 20), bounds),
              (ScreenRect{ImVec2(100, 100), ImVec2(150, 150)}));
    EXPECT_EQ(span_in(ImVec2(290, 190), ImVec2(900, 900), bounds),
              (ScreenRect{ImVec2(290, 190), ImVec2(300, 200)}));
}

TEST(RectTransformerTest, MapsScreenRectanglesToPixels) {
    // Worked by hand: x = (120.4 - 100) / 0.5 = 40.8 -> 40; y = (60 - 50) / 0.5 = 20;
    // width = (170 - 120.4) / 0.5 = 99.2 -> 99; height = (90.9 - 60) / 0.5 = 61.8 -> 61.
    const RectTransformer half{ScreenRect{ImVec2(100, 50), ImVec2(300, 150)}, 0.5F};
    struct Case {
        const char* label;
        ScreenRect rect;
        bool accepted;
        std::uint32_t x, y, width, height;
    };
    const Case cases[] = {
        {"worked example", {ImVec2(120.4F, 60.0F), ImVec2(170.0F, 90.9F)}, true, 40, 20, 99, 61},
        {"whole image, bounds included", {ImVec2(100, 50), ImVec2(300, 150)}, true, 0, 0, 400, 200},
        {"zero-size at the far corner", {ImVec2(300, 150), ImVec2(300, 150)}, true, 400, 200, 0, 0},
        {"left of the image", {ImVec2(99.9F, 60), ImVec2(120, 70)}, false, 0, 0, 0, 0},
        {"beyond the bottom", {ImVec2(120, 60), ImVec2(130, 150.1F)}, false, 0, 0, 0, 0},
        {"NaN corner", {ImVec2(std::nanf(""), 60), ImVec2(130, 70)}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::optional<Region> region = half.to_image_frame(c.rect);
        ASSERT_EQ(region.has_value(), c.accepted) << c.label;
        if (!region) continue;
        EXPECT_EQ(region->x, c.x) << c.label;
        EXPECT_EQ(region->y, c.y) << c.label;
        EXPECT_EQ(region->width, c.width) << c.label;
        EXPECT_EQ(region->height, c.height) << c.label;
        EXPECT_FALSE(region->intensity.has_value()) << c.label;
    }
    // Every accepted rectangle is a new ROI with its own id.
    const ScreenRect rect{ImVec2(120, 60), ImVec2(130, 70)};
    EXPECT_NE(half.to_image_frame(rect)->id, half.to_image_frame(rect)->id);
}

TEST(RectTransformerTest, RefusalIsLoggedWithBothRectangles) {
    CaptureLog capture;
    const RectTransformer transformer{ScreenRect{ImVec2(0, 0), ImVec2(10, 10)}, 1.0F};
    EXPECT_FALSE(transformer.to_image_frame({ImVec2(120.4F, 60.0F), ImVec2(170.0F, 90.9F)}));
    EXPECT_THAT(capture.lines(),
                ElementsAre("WARN [dnq_common::utils::rect_transformer] Rect [[120.4 60.0] - "
                            "[170.0 90.9]] is not contained in image_screen_rect [[0.0 0.0] - "
                            "[10.0 10.0]]. Dropping it."));
}

TEST(RectTransformerTest, ConversionTruncatesAndSaturates) {
    struct Case {
        const char* label;
        float value;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"truncates toward zero", 2.99F, 2},
        {"negative", -3.5F, 0},
        {"NaN", std::nanf(""), 0},
        {"largest float below 2^32", 4294967040.0F, 4294967040U},
        {"2^32", 4294967296.0F, kMax},
        {"infinity", std::numeric_limits<float>::infinity(), kMax},
    };
    for (const Case& c : cases) EXPECT_EQ(to_u32_saturating(c.value), c.expected) << c.label;
}

class CanvasTest : public ::testing::Test {
  protected:
    void SetUp() override {
        take_toasts();
        harness.frame(body());  // the window exists before the pointer reaches it
    }
    void TearDown() override { take_toasts(); }

    std::function<void()> body() {
        return [this] {
            in_window([this] {
                AnnotateImage canvas{image, ImVec2(400.0F, 300.0F), RectTransformer{},
                                     &harness.textures};
                canvas.ui();
                transformer = canvas.transformer;
            });
        };
    }

    dnq_test::Harness harness;
    // 200 x 100 pixels in a 400 x 300 box: shown at (100, 100) - (300, 200), one point per
    // pixel.
    ImageData image = loaded_image(200, 100);
    RectTransformer transformer;
};

TEST_F(CanvasTest, SmallImageIsShownCentredAtNaturalSize) {
    EXPECT_EQ(transformer.image_screen_rect, (ScreenRect{ImVec2(100, 100), ImVec2(300, 200)}));
    EXPECT_EQ(transformer.scale, 1.0F);
    EXPECT_GE(harness.textures.uploads, 1);
}

TEST_F(CanvasTest, LargeImageIsShrunk) {
    image = loaded_image(800, 400);
    harness.frame(body());
    // k = min(400 / 800, 300 / 400) = 0.5: shown 400 x 200, centred vertically.
    EXPECT_EQ(transformer.image_screen_rect, (ScreenRect{ImVec2(0, 50), ImVec2(400, 250)}));
    EXPECT_EQ(transformer.scale, 0.5F);
}

TEST_F(CanvasTest, DraggedRectangleBecomesTheReferenceRoi) {
    CaptureLog capture;
    harness.drag(ImVec2(120, 110), ImVec2(160, 140), body());

    // The image is uniform, so detection proposes nothing beyond the reference itself.
    const std::vector<Region> added = rois(image);
    ASSERT_EQ(added.size(), 1U);
    EXPECT_EQ(added[0].x, 20U);
    EXPECT_EQ(added[0].y, 10U);
    EXPECT_EQ(added[0].width, 40U);
    EXPECT_EQ(added[0].height, 30U);
    EXPECT_THAT(take_toasts(), ElementsAre("Reference ROI Created", "Regions Detected"));
    EXPECT_THAT(capture.lines(),
                ::testing::IsSupersetOf(
                    {"INFO [dnq_common::widgets::annotate_image] Performing ROI detection...",
                     "INFO [dnq_common::widgets::annotate_image] ROI detection complete"}));
}

TEST_F(CanvasTest, DragBeyondTheImageStopsAtItsEdge) {
    harness.drag(ImVec2(120, 110), ImVec2(700, 500), body());
    const std::vector<Region> added = rois(image);
    ASSERT_EQ(added.size(), 1U);
    EXPECT_EQ(added[0].x, 20U);
    EXPECT_EQ(added[0].y, 10U);
    EXPECT_EQ(added[0].width, 180U);
    EXPECT_EQ(added[0].height, 90U);
}

TEST_F(CanvasTest, DragWithoutAreaAddsNothing) {
    struct Case {
        const char* label;
        ImVec2 from, to;
    };
    const Case cases[] = {
        {"press and release at one point", ImVec2(150, 150), ImVec2(150, 150)},
        {"along the top edge", ImVec2(120, 100), ImVec2(200, 40)},
    };
    for (const Case& c : cases) {
        harness.drag(c.from, c.to, body());
        EXPECT_TRUE(rois(image).empty()) << c.label;
        EXPECT_TRUE(take_toasts().empty()) << c.label;
    }
}

TEST_F(CanvasTest, ClicksInEditingModeAddOneRoiEach) {
    harness.drag(ImVec2(120, 110), ImVec2(140, 120), body());  // reference 20 x 10 at (20, 10)
    take_toasts();
    ASSERT_EQ(rois(image).size(), 1U);

    // A click at (200, 150) stands for the 5 x 5 ROI at pixel (100, 50); it takes the first
    // ROI's size about its own centre: x = 100 - (20 - 5) / 2 = 93, y = 50 - (10 - 5) / 2 = 48.
    harness.click(ImVec2(200, 150), body());
    const std::vector<Region> after = rois(image);
    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[1].x, 93U);
    EXPECT_EQ(after[1].y, 48U);
    EXPECT_EQ(after[1].width, 20U);
    EXPECT_EQ(after[1].height, 10U);
    EXPECT_TRUE(take_toasts().empty());
}

// Clicking the membrane left of the control lane adds a ROI that becomes lane 1; the control
// flag and the background settings stay with the control lane's ROI, now lane 2.
TEST_F(CanvasTest, RoiClickedLeftOfTheControlLaneLeavesItsSettingsWithItsRoi) {
    harness.drag(ImVec2(160, 110), ImVec2(180, 130), body());  // reference 20 x 20 at (60, 10)
    take_toasts();
    ASSERT_EQ(image.lanes.size(), 1U);
    image.lanes[0].is_control = true;
    image.lanes[0].settings.background_detection_method =
        dnq_common::models::BackgroundDetectionMethod::None;

    harness.click(ImVec2(120, 120), body());  // the 5 x 5 ROI at pixel (20, 20)

    ASSERT_EQ(image.lanes.size(), 2U);
    ASSERT_TRUE(image.lanes[0].roi && image.lanes[1].roi);
    EXPECT_EQ(image.lanes[0].roi->x, 13U);  // 20 - (20 - 5) / 2, about the click
    EXPECT_FALSE(image.lanes[0].is_control);
    EXPECT_EQ(image.lanes[0].settings, dnq_common::models::LaneSettings{});
    EXPECT_EQ(image.lanes[1].roi->x, 60U);
    EXPECT_TRUE(image.lanes[1].is_control);
    EXPECT_EQ(image.lanes[1].settings.background_detection_method,
              dnq_common::models::BackgroundDetectionMethod::None);
}

// "Delete ROI" on the control lane, then a click: the control flag and its background method
// come back only with a ROI drawn in that lane's place; a ROI drawn anywhere else is a default
// lane, and the other lanes' Norm stays relative to no control.
TEST_F(CanvasTest, DeletedControlRoisSettingsGoOnlyToARoiInItsPlace) {
    struct Case {
        const char* label;
        ImVec2 click;
        bool new_roi_is_control;
    };
    const Case cases[] = {
        {"empty membrane at the far right", ImVec2(285, 120), false},
        {"empty membrane at the far left", ImVec2(102, 120), false},
        {"where the control lane was", ImVec2(170, 120), true},
    };
    for (const Case& c : cases) {
        image = loaded_image(200, 100, 40);
        for (const std::uint32_t x : {20U, 60U, 100U}) {
            dnq_common::models::Lane lane;
            lane.roi = Region{};
            lane.roi->x = x;
            lane.roi->y = 10;
            lane.roi->width = 20;
            lane.roi->height = 20;
            image.lanes.push_back(lane);
        }
        image.lanes[1].is_control = true;
        image.lanes[1].settings.background_detection_method =
            dnq_common::models::BackgroundDetectionMethod::AutoOtsuImage;
        image.lanes[1].roi.reset();  // "Delete ROI"
        harness.frame(body());

        harness.click(c.click, body());

        const auto added = std::find_if(
            image.lanes.begin(), image.lanes.end(), [&](const dnq_common::models::Lane& lane) {
                return lane.roi && lane.roi->x != 20 && lane.roi->x != 100;
            });
        ASSERT_NE(added, image.lanes.end()) << c.label;
        EXPECT_EQ(added->is_control, c.new_roi_is_control) << c.label;
        EXPECT_EQ(added->settings.background_detection_method,
                  c.new_roi_is_control
                      ? dnq_common::models::BackgroundDetectionMethod::AutoOtsuImage
                      : dnq_common::models::LaneSettings{}.background_detection_method)
            << c.label;
        image.calc_intensities();
        for (std::size_t i = 0; i < image.lanes.size(); ++i) {
            if (!image.lanes[i].roi || c.new_roi_is_control) continue;
            EXPECT_EQ(dnq_common::models::normalized_intensity(image.lanes, i), std::nullopt)
                << c.label << ", lane " << i + 1;
        }
        image.lanes.clear();
        harness.frame(body());
    }
}

TEST_F(CanvasTest, ClicksOffTheImageAreRefused) {
    harness.drag(ImVec2(120, 110), ImVec2(140, 120), body());
    take_toasts();
    CaptureLog capture;
    harness.click(ImVec2(50, 150), body());   // in the box, left of the image
    harness.click(ImVec2(297, 150), body());  // within 5 points of the right edge
    EXPECT_EQ(rois(image).size(), 1U);
    int warnings = 0;
    for (const std::string& line : capture.lines()) {
        if (line.starts_with("WARN [dnq_common::utils::rect_transformer] Rect ")) ++warnings;
    }
    EXPECT_EQ(warnings, 2);
}

// The toolkit hands the last pointer movement and the release to one frame, and a window closed
// at that moment gets no further frame of its own: the ROI ends where it was let go all the same.
TEST(CanvasDragTest, DraggedRoiEndsWhereThePointerWasReleased) {
    struct Case {
        const char* label;
        float scale_box;  // canvas box side: 400 shows the image at 1 point per pixel
        bool window_closed;
        std::uint32_t expected_x;
    };
    const Case cases[] = {
        {"release in the frame of the last move", 400.0F, false, 60},
        {"window closed with the move and release", 400.0F, true, 60},
        // 400 x 200 pixels in a 200 x 150 box: half a point per pixel, so 40 points are 80 px.
        {"shrunk image", 200.0F, false, 100},
    };
    for (const Case& c : cases) {
        dnq_test::Harness h;
        ImageData shown = c.scale_box == 400.0F ? loaded_image(200, 100) : loaded_image(400, 200);
        dnq_common::models::Lane lane;
        lane.roi = Region{};
        lane.roi->x = 20;
        lane.roi->y = 10;
        lane.roi->width = 20;
        lane.roi->height = 10;
        shown.lanes.push_back(lane);
        RectTransformer shown_at;
        const auto frame_body = [&] {
            in_window([&] {
                AnnotateImage canvas{shown, ImVec2(c.scale_box, c.scale_box * 0.75F),
                                     RectTransformer{}, &h.textures};
                canvas.ui();
                shown_at = canvas.transformer;
            });
        };
        h.frame(frame_body);
        // A point inside the ROI, whatever the scale.
        const ImVec2 grab(shown_at.image_screen_rect.min.x + 25.0F * shown_at.scale,
                          shown_at.image_screen_rect.min.y + 15.0F * shown_at.scale);
        h.mouse_move(grab);
        h.frame(frame_body);
        h.mouse_button(true);
        h.frame(frame_body);
        h.mouse_move(ImVec2(grab.x + 15.0F, grab.y));
        h.frame(frame_body);
        h.mouse_move(ImVec2(grab.x + 40.0F, grab.y));
        h.mouse_button(false);
        if (c.window_closed) {
            deliver_input_before_close(true, *h.context(), [&] { h.frame(frame_body); });
        } else {
            h.frame(frame_body);
        }
        ASSERT_TRUE(shown.lanes[0].roi) << c.label;
        EXPECT_EQ(shown.lanes[0].roi->x, c.expected_x) << c.label;
        EXPECT_EQ(shown.lanes[0].roi->y, 10U) << c.label;
    }
}

}  // namespace
