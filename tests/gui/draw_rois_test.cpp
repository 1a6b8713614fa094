// The ROI overlays: removals collected during drawing and applied last requested first, the
// Delete key, the context menu and dragging, driven headlessly.
#include "dnq_common/widgets/draw_rois.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"
#include "gui/harness.hpp"

namespace {

using dnq_common::models::Lane;
using dnq_common::models::Region;
using dnq_common::models::ToastCode;
using dnq_common::platform::logging::CaptureLog;
using dnq_common::widgets::draw_rois::clamp_corner;
using dnq_common::widgets::draw_rois::DrawRois;
using dnq_common::widgets::draw_rois::PendingRemovals;
using dnq_common::widgets::rect_transformer::RectTransformer;
using dnq_common::widgets::rect_transformer::ScreenRect;
using ::testing::ElementsAre;

Lane lane_with_roi(std::uint32_t x, std::uint32_t y = 10, std::uint32_t w = 20,
                   std::uint32_t h = 10) {
    Lane lane;
    Region region;
    region.x = x;
    region.y = y;
    region.width = w;
    region.height = h;
    lane.roi = region;
    return lane;
}

// Each lane told apart by its ROI's x (or 0 without ROI).
std::vector<std::uint32_t> xs(const std::vector<Lane>& lanes) {
    std::vector<std::uint32_t> out;
    for (const Lane& lane : lanes) out.push_back(lane.roi ? lane.roi->x : 0);
    return out;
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

TEST(PendingRemovalsTest, AppliesLastRequestedFirstAndSkipsStaleIndexes) {
    struct Case {
        const char* label;
        std::vector<std::size_t> rois;
        std::vector<std::size_t> lanes;
        std::vector<std::uint32_t> expected_xs;
        std::vector<ToastCode> expected_toasts;
    };
    const Case cases[] = {
        {"ROI removed, lane stays", {1}, {}, {10, 0, 50}, {ToastCode::RoiRemoved}},
        {"lane removed, later lanes move down", {}, {0}, {30, 50}, {ToastCode::LaneRemoved}},
        // Last first: lane 1 goes, then lane 0; applied first-to-last it would take lanes 0, 2.
        {"two lanes, last requested first",
         {},
         {0, 1},
         {50},
         {ToastCode::LaneRemoved, ToastCode::LaneRemoved}},
        {"index beyond the list skipped", {7}, {3}, {10, 30, 50}, {}},
        {"ROI removals before lane deletions",
         {2},
         {2},
         {10, 30},
         {ToastCode::RoiRemoved, ToastCode::LaneRemoved}},
        // Deleting the last lane twice in one frame: the second index is gone by then.
        {"same lane deleted twice", {}, {2, 2}, {10, 30}, {ToastCode::LaneRemoved}},
    };
    for (const Case& c : cases) {
        std::vector<Lane> lanes = {lane_with_roi(10), lane_with_roi(30), lane_with_roi(50)};
        const PendingRemovals pending{c.rois, c.lanes};
        EXPECT_EQ(pending.apply(lanes), c.expected_toasts) << c.label;
        EXPECT_EQ(xs(lanes), c.expected_xs) << c.label;
    }
}

TEST(ClampCornerTest, KeepsTheRectangleInsideTheRegion) {
    const ScreenRect region{ImVec2(0, 0), ImVec2(400, 300)};
    struct Case {
        const char* label;
        ImVec2 corner, size, expected;
    };
    const Case cases[] = {
        {"inside", ImVec2(10, 20), ImVec2(20, 10), ImVec2(10, 20)},
        {"above-left", ImVec2(-5, -7), ImVec2(20, 10), ImVec2(0, 0)},
        {"below-right", ImVec2(395, 299), ImVec2(20, 10), ImVec2(380, 290)},
        // Wider than the region: the max wins, as the order of the clamps gives.
        {"wider than the region", ImVec2(10, 10), ImVec2(500, 10), ImVec2(-100, 10)},
    };
    for (const Case& c : cases) {
        const ImVec2 out = clamp_corner(c.corner, c.size, region);
        EXPECT_EQ(out.x, c.expected.x) << c.label;
        EXPECT_EQ(out.y, c.expected.y) << c.label;
    }
}

class OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        take_toasts();
        harness.frame(body());
    }
    void TearDown() override { take_toasts(); }

    // Image of 200 x 100 pixels shown at (100, 100) at `scale` points per pixel, inside a
    // canvas region of (0, 0) - (400, 300).
    std::function<void()> body() {
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
            ImGui::SetNextWindowSize(ImVec2(1024.0F, 768.0F));
            ImGui::Begin("overlay_test", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings);
            if (with_text_field) {
                ImGui::SetCursorScreenPos(ImVec2(500, 400));
                ImGui::InputText("##field", text, sizeof text);
            }
            region_2_id = ImGui::GetID("region_2");
            DrawRois{transformer, lanes}.ui(ScreenRect{ImVec2(0, 0), ImVec2(400, 300)});
            ImGui::End();
        };
    }

    dnq_test::Harness harness;
    RectTransformer transformer{ScreenRect{ImVec2(100, 100), ImVec2(300, 200)}, 1.0F};
    std::vector<Lane> lanes = {lane_with_roi(10), lane_with_roi(60), lane_with_roi(110)};
    bool with_text_field = false;
    char text[32] = "";
    ImGuiID region_2_id = 0;
};

TEST_F(OverlayTest, DeleteKeyRemovesTheLastLane) {
    CaptureLog capture;
    harness.press_key(ImGuiKey_Delete, ImGuiMod_None, body());
    EXPECT_THAT(xs(lanes), ElementsAre(10, 60));
    EXPECT_THAT(take_toasts(), ElementsAre("Lane Removed"));
    EXPECT_THAT(capture.lines(),
                ElementsAre("INFO [dnq_common::widgets::draw_rois] Deleting last lane"));
}

TEST_F(OverlayTest, DeleteKeyInATextFieldEditsTheTextOnly) {
    with_text_field = true;
    harness.click(ImVec2(510, 405), body());  // focus the field
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    harness.press_key(ImGuiKey_Delete, ImGuiMod_None, body());
    EXPECT_EQ(lanes.size(), 3U);
    EXPECT_TRUE(take_toasts().empty());
}

TEST_F(OverlayTest, LanesWithoutRoiKeepTheirIndex) {
    lanes[1].roi.reset();
    harness.frame(body());
    // Lane index 2 (shown as Lane 3) at pixel x 110: screen (210, 110) - (230, 120).
    harness.mouse_move(ImVec2(220, 115));
    harness.frames(2, body());
    EXPECT_EQ(ImGui::GetCurrentContext()->HoveredId, region_2_id);
}

class ContextMenuTest : public OverlayTest {
  protected:
    // Opens the ROI's context menu with a secondary click at `at` and clicks its `row`-th
    // button (0 "Delete ROI", 1 "Delete Lane").
    void choose(ImVec2 at, int row) {
        harness.mouse_move(at);
        harness.frame(body());
        harness.io().AddMouseButtonEvent(1, true);
        harness.frame(body());
        harness.io().AddMouseButtonEvent(1, false);
        harness.frames(2, body());
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        ASSERT_FALSE(g.OpenPopupStack.empty());
        const ImGuiWindow* popup = g.OpenPopupStack.back().Window;
        ASSERT_NE(popup, nullptr);
        const ImGuiStyle& style = ImGui::GetStyle();
        const float row_height = ImGui::GetFrameHeight() + style.ItemSpacing.y;
        harness.click(ImVec2(popup->Pos.x + style.WindowPadding.x + 8.0F,
                             popup->Pos.y + style.WindowPadding.y + 4.0F +
                                 row_height * static_cast<float>(row)),
                      body());
    }
};

TEST_F(ContextMenuTest, DeleteRoiKeepsTheLane) {
    CaptureLog capture;
    choose(ImVec2(165, 115), 0);  // lane index 1: pixel x 60, y 10, 20 x 10
    EXPECT_THAT(xs(lanes), ElementsAre(10, 0, 110));
    EXPECT_FALSE(lanes[1].roi.has_value());
    EXPECT_THAT(take_toasts(), ElementsAre("ROI Removed"));
    EXPECT_THAT(capture.lines(), ::testing::Contains("INFO [dnq_common::widgets::draw_rois] "
                                                     "Removing ROI: 1 60 10 20 10"));
}

TEST_F(ContextMenuTest, DeleteLaneRemovesIt) {
    CaptureLog capture;
    choose(ImVec2(115, 115), 1);  // lane index 0
    EXPECT_THAT(xs(lanes), ElementsAre(60, 110));
    EXPECT_THAT(take_toasts(), ElementsAre("Lane Removed"));
    EXPECT_THAT(capture.lines(),
                ::testing::Contains("INFO [dnq_common::widgets::draw_rois] Deleting lane: 0"));
}

TEST_F(OverlayTest, DragMovesTheRoiInWholePixels) {
    // Lane 0 at pixel (10, 10): screen (110, 110). A move of (25.5, 30.25) points is 25.5 and
    // 30.25 pixels at scale 1: truncated to 35 and 40.
    harness.drag(ImVec2(115, 115), ImVec2(140.5F, 145.25F), body());
    ASSERT_TRUE(lanes[0].roi.has_value());
    EXPECT_EQ(lanes[0].roi->x, 35U);
    EXPECT_EQ(lanes[0].roi->y, 40U);
    EXPECT_EQ(lanes[0].roi->width, 20U);
    EXPECT_EQ(lanes[0].roi->height, 10U);
}

TEST_F(OverlayTest, DragOverTheImageEdgeKeepsTheLastPositionInside) {
    // Dragged 300 points right: the corner stops at the region's edge (380), beyond the image,
    // so the region keeps its last fitting position (here its start: the one move is refused).
    harness.drag(ImVec2(115, 115), ImVec2(415, 115), body());
    EXPECT_EQ(lanes[0].roi->x, 10U);
    EXPECT_EQ(lanes[0].roi->y, 10U);
}

TEST_F(OverlayTest, ClickWithoutMovementLeavesTheRoiInPlace) {
    // At 0.1 points per pixel, x 3 is drawn at 100.3 points and would map back to 2.99 -> 2.
    transformer = RectTransformer{ScreenRect{ImVec2(412, 100), ImVec2(432, 110)}, 0.1F};
    lanes = {lane_with_roi(3, 3, 100, 50)};
    harness.frame(body());
    harness.click(ImVec2(415, 102), body());
    EXPECT_EQ(lanes[0].roi->x, 3U);
    EXPECT_EQ(lanes[0].roi->y, 3U);
}

}  // namespace
