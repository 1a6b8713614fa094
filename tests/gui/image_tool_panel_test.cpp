// The image tool panel and its lane editors: the logic structs directly, then the panel driven
// headlessly with synthetic mouse input, asserting on the image record.
#include "dnq_common/widgets/image_tool_panel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/models/toast.hpp"
#include "dnq_common/ui_state.hpp"
#include "dnq_common/widgets/lane_edit.hpp"
#include "harness.hpp"
#include "support/queues.hpp"

namespace {

using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::ImageProcessor;
using dnq_common::image_processing::SampleLayout;
using dnq_common::models::ImageData;
using dnq_common::models::Intensity;
using dnq_common::models::Lane;
using dnq_common::models::Region;
using namespace dnq_common::widgets::image_tool_panel;
using namespace dnq_common::widgets::lane_edit;

constexpr double kInf = std::numeric_limits<double>::infinity();

Region roi_at(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    Region region;
    region.x = x;
    region.y = y;
    region.width = w;
    region.height = h;
    return region;
}

Lane lane_with(std::optional<Region> roi, std::uint32_t marker = 0) {
    Lane lane;
    lane.roi = std::move(roi);
    // Marks the lane so that tests can follow it through removals.
    lane.background_threshold = marker;
    return lane;
}

// The texts of the queued toasts; empties the queue.
constexpr auto take_toasts = dnq_test::drain_toasts;

// ---- Intensity read-out -------------------------------------------------------------------

Intensity intensity(std::uint32_t raw, std::uint32_t background, std::optional<double> lf,
                    std::vector<double> internal, std::vector<double> loading_adjusted) {
    Intensity value;
    value.raw_summed = raw;
    value.background = background;
    value.pixel_count = 1;
    value.loading_factor = lf;
    value.internal_factors = std::move(internal);
    value.loading_adjusted_internal_factors = std::move(loading_adjusted);
    return value;
}

// The cells format the table's own value (the formula's cases are the models' tests): "N/A"
// where there is none, the adjusted sum stopping at 0, the normalised value as the tables
// write it.
TEST(IntensityCellsTest, ReadOutsOfTheTablesValues) {
    const auto lane_of = [](std::optional<Intensity> measured, bool control) {
        Lane lane = lane_with(roi_at(0, 0, 1, 1));
        lane.roi->intensity = std::move(measured);
        lane.is_control = control;
        return lane;
    };
    struct Case {
        const char* label;
        std::vector<Lane> lanes;
        std::size_t index;
        const char* sum;
        const char* norm;
    };
    const Case cases[] = {
        {"no intensity yet", {lane_of(std::nullopt, true)}, 0, "N/A", "N/A"},
        {"no ROI", {lane_with(std::nullopt)}, 0, "N/A", "N/A"},
        {"background above raw sum gives 0",
         {lane_of(intensity(100, 150, std::nullopt, {}, {}), false)},
         0,
         "0",
         "N/A"},
        {"loading factor alone",
         {lane_of(intensity(1000, 200, 1.5, {}, {}), false)},
         0,
         "800",
         "1200"},
        // 1 / 49 x 49 would be 0.9999999999999999.
        {"a control lane by itself",
         {lane_of(intensity(49, 0, std::nullopt, {}, {}), true)},
         0,
         "49",
         "1"},
        {"relative to the control lanes",
         {lane_of(intensity(300, 0, std::nullopt, {}, {}), true),
          lane_of(intensity(700, 0, std::nullopt, {}, {}), true),
          lane_of(intensity(100, 0, std::nullopt, {}, {}), false)},
         2,
         "100",
         "0.23809523809523808"},
        {"not-a-number loading factor",
         {lane_of(intensity(10, 0, std::nan(""), {}, {}), false)},
         0,
         "10",
         "NaN"},
        {"large value printed without exponent",
         {lane_of(intensity(1000, 0, 1e20, {}, {}), false)},
         0,
         "1000",
         "100000000000000000000000"},
    };
    for (const Case& c : cases) {
        const IntensityCells cells = IntensityCells::from(c.lanes, c.index);
        EXPECT_EQ(cells.sum, c.sum) << c.label;
        EXPECT_EQ(cells.norm, c.norm) << c.label;
    }
}

// ---- Small logic structs ------------------------------------------------------------------

TEST(PositionLimitsTest, RangesEndAtTheImageEdgeAndSaturateAtZero) {
    struct Case {
        const char* label;
        std::uint32_t roi_width, roi_height, x, y;
        std::uint32_t x_max, y_max, clamped_x, clamped_y;
    };
    // Image 100 x 80.
    const Case cases[] = {
        {"inside", 20, 10, 15, 25, 80, 70, 15, 25},
        {"past the right and bottom", 20, 10, 95, 79, 80, 70, 80, 70},
        {"exactly at the end", 20, 10, 80, 70, 80, 70, 80, 70},
        {"wider and taller than the image", 120, 90, 5, 5, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto limits =
            PositionLimits::for_roi({0, 100}, {0, 80}, roi_at(c.x, c.y, c.roi_width, c.roi_height));
        EXPECT_EQ(limits.x_max, c.x_max) << c.label;
        EXPECT_EQ(limits.y_max, c.y_max) << c.label;
        EXPECT_EQ(limits.clamp_x(c.x), c.clamped_x) << c.label;
        EXPECT_EQ(limits.clamp_y(c.y), c.clamped_y) << c.label;
    }
}

TEST(RoiSizeControlTest, StepsStopAtOneAndAtTheImageSize) {
    struct Case {
        const char* label;
        std::uint32_t size;
        std::optional<std::uint32_t> decreased, increased;
        std::uint32_t clamped;
    };
    const RoiSizeControl control{100};
    const Case cases[] = {
        {"one cannot shrink", 1, std::nullopt, 2, 1},
        {"zero is raised to one", 0, std::nullopt, 1, 1},
        {"middle", 50, 49, 51, 50},
        {"image size cannot grow", 100, 99, std::nullopt, 100},
        {"beyond the image", 150, 149, std::nullopt, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(control.decreased(c.size), c.decreased) << c.label;
        EXPECT_EQ(control.increased(c.size), c.increased) << c.label;
        EXPECT_EQ(control.clamp(c.size), c.clamped) << c.label;
    }
}

TEST(PendingLaneRemovalsTest, LastRequestedFirstAndStaleIndexesSkipped) {
    struct Case {
        const char* label;
        std::vector<std::size_t> requests;
        std::vector<std::uint32_t> remaining;  // markers of the lanes left
        std::size_t removed;
    };
    const Case cases[] = {
        {"nothing requested", {}, {10, 11, 12}, 0},
        {"the middle lane", {1}, {10, 12}, 1},
        {"first then last", {0, 2}, {11}, 2},
        // Applied from the last request: lane 1 goes first, then lane 0.
        {"first then second", {0, 1}, {12}, 2},
        // Lane 0 goes first; lane 1 then holds the old lane 2.
        {"second then first", {1, 0}, {11}, 2},
        {"index beyond the list", {5, 1}, {10, 12}, 1},
        {"same index twice, second now stale", {2, 2}, {10, 11}, 1},
    };
    for (const Case& c : cases) {
        std::vector<Lane> lanes = {lane_with(std::nullopt, 10), lane_with(std::nullopt, 11),
                                   lane_with(std::nullopt, 12)};
        PendingLaneRemovals pending;
        for (std::size_t index : c.requests) pending.request(index);
        EXPECT_EQ(pending.apply(lanes), c.removed) << c.label;
        std::vector<std::uint32_t> markers;
        for (const Lane& lane : lanes) markers.push_back(lane.background_threshold);
        EXPECT_EQ(markers, c.remaining) << c.label;
    }
}

ImageData image_named(const char* name, std::vector<std::optional<Region>> rois) {
    ImageData image;
    image.name = name;
    image.rel_path = std::string(name) + ".png";
    for (auto& roi : rois) image.lanes.push_back(lane_with(roi));
    return image;
}

TEST(LoadingControlChoicesTest, OffersOnlyImagesWithTheSameLaneAndRoiLayout) {
    const Region r = roi_at(1, 1, 2, 2);
    const ImageData shown = image_named("A", {r, std::nullopt});
    const std::vector<ImageData> others = {
        image_named("A", {r, std::nullopt}),                    // itself (same path)
        image_named("B", {r, std::nullopt}),                    // qualifies
        image_named("C", {r, r}),                               // ROI where A has none
        image_named("D", {r}),                                  // fewer lanes
        image_named("E", {std::nullopt, std::nullopt}),         // no ROI where A has one
        image_named("F", {roi_at(50, 9, 7, 3), std::nullopt}),  // other size still qualifies
    };
    const auto choices = LoadingControlChoices::build(shown, others);
    const std::vector<LoadingControlEntry> expected = {
        {"None (N/A)", std::nullopt, 0},
        {"B", std::filesystem::path("B.png"), 1},
        {"F", std::filesystem::path("F.png"), 5},
    };
    EXPECT_EQ(choices.entries, expected);
}

TEST(LoadingControlChoicesTest, CurrentChoiceAndApplying) {
    const Region r = roi_at(1, 1, 2, 2);
    const std::vector<ImageData> others = {image_named("B", {r}), image_named("C", {r, r}),
                                           image_named("F", {r})};
    struct Case {
        const char* label;
        std::optional<std::size_t> control;  // position in others of the stored control copy
        std::size_t current;
    };
    const Case cases[] = {
        {"no control copy", std::nullopt, 0},
        {"qualifying control", 2, 2},
        // Not offered: one past the entries, so that "None (N/A)" is a change.
        {"control that no longer qualifies", 1, 3},
    };
    for (const Case& c : cases) {
        ImageData shown = image_named("A", {r});
        if (c.control) shown.update_loading_control(&others[*c.control]);
        const auto choices = LoadingControlChoices::build(shown, others);
        EXPECT_EQ(choices.current(shown), c.current) << c.label;
    }
    {
        // The drop-down offers only what can apply; the box marks the control kept.
        ImageData shown = image_named("A", {r});
        shown.update_loading_control(&others[1]);
        const auto choices = LoadingControlChoices::build(shown, others);
        const std::vector<LoadingControlEntry> expected = {
            {"None (N/A)", std::nullopt, 0},
            {"B", std::filesystem::path("B.png"), 0},
            {"F", std::filesystem::path("F.png"), 2},
        };
        EXPECT_EQ(choices.entries, expected);
        EXPECT_EQ(choices.current(shown), 3U);
        EXPECT_EQ(choices.preview(1), "B");
    }

    ImageData shown = image_named("A", {r});
    const auto choices = LoadingControlChoices::build(shown, others);
    choices.apply(shown, others, 2);
    ASSERT_NE(shown.associated_control_image, nullptr);
    EXPECT_EQ(*shown.associated_control_image, others[2]);
    choices.apply(shown, others, 0);
    EXPECT_EQ(shown.associated_control_image, nullptr);
}

// The closed box reads the control copy alone: its name, marked whenever the numbers leave it
// out, whether its image still qualifies or not.
TEST(LoadingControlChoicesTest, ClosedBoxNamesTheControlCopyAndMarksOneThatDoesNotApply) {
    const Region r = roi_at(1, 1, 2, 2);
    const ImageData one_lane = image_named("B", {r});
    const ImageData two_lanes = image_named("C", {r, r});
    const ImageData missing_roi = image_named("D", {r, std::nullopt});
    struct Case {
        const char* label;
        std::vector<std::optional<Region>> shown_rois;
        const ImageData* control;
        const char* text;
    };
    const Case cases[] = {
        {"no control copy", {r}, nullptr, "None (N/A)"},
        {"control that applies", {r}, &one_lane, "B"},
        {"control with another lane count", {r}, &two_lanes, "(not applied) C"},
        {"control missing a ROI the shown image has", {r, r}, &missing_roi, "(not applied) D"},
    };
    for (const Case& c : cases) {
        ImageData shown = image_named("A", c.shown_rois);
        if (c.control != nullptr) shown.update_loading_control(c.control);
        EXPECT_EQ(LoadingControlChoices::shown(shown), c.text) << c.label;
    }
    // The shown image gains a lane after its control was picked: the copy stops applying.
    ImageData shown = image_named("A", {r});
    shown.update_loading_control(&one_lane);
    shown.lanes.push_back(lane_with(r));
    EXPECT_EQ(LoadingControlChoices::shown(shown), "(not applied) B");
}

// ---- The panel, driven headlessly ---------------------------------------------------------

constexpr std::uint32_t kImageWidth = 100;
constexpr std::uint32_t kImageHeight = 80;

ImageProcessor test_processor(bool invert) {
    DecodedImage decoded;
    decoded.layout = SampleLayout::Luma8;
    decoded.width = kImageWidth;
    decoded.height = kImageHeight;
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(kImageWidth) * kImageHeight);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint8_t>(i % 7 * 30);
    decoded.samples = std::move(samples);
    return ImageProcessor(std::move(decoded), invert);
}

class ImageToolPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        take_toasts();
        image.name = "shown";
        image.rel_path = "shown.png";
        image.processor = test_processor(true);
        image.load_state = dnq_common::models::ImageLoadState::Loaded;
        image.lanes = {lane_with(roi_at(10, 30, 20, 10), 10), lane_with(roi_at(40, 30, 20, 10), 11),
                       lane_with(roi_at(70, 30, 20, 10), 12)};
        // Widened as a user would, so that every row fits unclipped.
        set_stored_width(420.0F);
    }

    // The width kept for the panel drawn in the window "host".
    static void set_stored_width(float width) {
        dnq_common::ui_state::ImageToolPanelUiState state;
        state.width = width;
        state.save_to_mem(ImHashStr("##image_tool_panel_area", 0, ImHashStr("host", 0, 0)));
    }

    void draw() {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
        ImGui::SetNextWindowSize(display);
        ImGui::Begin("host", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        // The toolkit's log of a window's text ends with the window.
        if (logged != nullptr) ImGui::LogToBuffer();
        std::optional<std::span<const ImageData>> offered;
        if (offer_others) offered = std::span<const ImageData>(others);
        response = ImageToolPanel{image, offered}.ui();
        stored_width = ImageToolPanel::stored_width();
        if (logged != nullptr) *logged = GImGui->LogBuffer.c_str();
        ImGui::End();
    }
    std::function<void()> body() {
        return [this] { draw(); };
    }

    ImGuiWindow* panel() {
        ImGuiWindow* window = dnq_test::find_child_window(kImageToolPanelId);
        EXPECT_NE(window, nullptr);
        return window;
    }
    ImGuiID panel_item(const char* label) { return ImHashStr(label, 0, panel()->ID); }
    ImGuiID lane_scope(int index) { return ImHashData(&index, sizeof(index), panel()->ID); }
    ImGuiID lane_item(int index, const char* label) {
        return ImHashStr(label, 0, lane_scope(index));
    }
    ImGuiID header_id(int index) {
        const std::string title = "Lane " + std::to_string(index + 1) + "###lane_header";
        return lane_item(index, title.c_str());
    }
    ImGuiID size_field(const char* row) {
        return ImHashStr("##size", 0, ImHashStr(row, 0, panel()->ID));
    }
    ImGuiID size_button(const char* row, const char* button) {
        return ImHashStr(button, 0, ImHashStr(row, 0, panel()->ID));
    }

    // The centre of the item `id` in the next frame; empty when not drawn.
    std::optional<ImVec2> locate(ImGuiID id) {
        const auto box = locate_box(id);
        if (!box) return std::nullopt;
        return box->GetCenter();
    }
    // The rectangle of the item `id` in the next frame, found through the toolkit's own item
    // locator (which outlines the item in the foreground draw list); empty when not drawn.
    std::optional<ImRect> locate_box(ImGuiID id) {
        ImGuiContext& g = *GImGui;
        h.mouse_move(ImVec2(-10000.0F, -10000.0F));
        // Past the double-click time, so that two presses in a row on one field stay two
        // single presses (a double click turns a drag field into a text field).
        h.frames(25, body());
        g.DebugLocateId = id;
        g.DebugLocateFrames = 2;
        h.frame(body());
        auto* viewport = static_cast<ImGuiViewportP*>(g.Viewports[0]);
        ImDrawList* list = viewport->BgFgDrawLists[1];
        if (list == nullptr || viewport->BgFgDrawListsLastFrame[1] != g.FrameCount)
            return std::nullopt;
        ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
        bool found = false;
        for (const ImDrawVert& vert : list->VtxBuffer) {
            // The locator also draws a line from the (far away) pointer to the outline.
            if (vert.col != IM_COL32(0, 255, 0, 255) || vert.pos.x < -5000.0F ||
                vert.pos.y < -5000.0F) {
                continue;
            }
            box.Add(vert.pos);
            found = true;
        }
        if (!found) return std::nullopt;
        // The outline runs 3 points outside the item (give or take a point of its stroke).
        box.Expand(-3.0F);
        return box;
    }
    void click(ImGuiID id) {
        const auto at = locate(id);
        ASSERT_TRUE(at.has_value());
        h.click(*at, body());
    }
    void right_click(ImGuiID id) {
        const auto at = locate(id);
        ASSERT_TRUE(at.has_value());
        h.mouse_move(*at);
        h.frame(body());
        h.io().AddMouseButtonEvent(1, true);
        h.frame(body());
        h.io().AddMouseButtonEvent(1, false);
        h.frame(body());
        h.frame(body());
    }
    void drag_by(ImGuiID id, ImVec2 delta) {
        const auto at = locate(id);
        ASSERT_TRUE(at.has_value());
        h.drag(*at, ImVec2(at->x + delta.x, at->y + delta.y), body());
    }
    std::vector<std::uint32_t> roi_field(std::uint32_t Region::*field) const {
        std::vector<std::uint32_t> values;
        for (const Lane& lane : image.lanes) {
            values.push_back(lane.roi ? (*lane.roi).*field : 9999U);
        }
        return values;
    }

    dnq_test::Harness h{ImVec2(1024.0F, 1400.0F)};
    ImageData image;
    std::vector<ImageData> others;
    bool offer_others = false;
    PanelResponse response;
    float stored_width = 0.0F;
    // Where a frame puts the text it draws, while set.
    std::string* logged = nullptr;
};

TEST_F(ImageToolPanelTest, InvertSwitchRebuildsTheGreyCopy) {
    h.frame(body());
    const auto inverted = image.processor->gray();
    click(panel_item("##invert"));
    EXPECT_FALSE(image.settings.invert);
    EXPECT_EQ(image.processor->gray(), test_processor(false).gray());
    EXPECT_NE(image.processor->gray(), inverted);
    click(panel_item("##invert"));
    EXPECT_TRUE(image.settings.invert);
    EXPECT_EQ(image.processor->gray(), inverted);
}

TEST_F(ImageToolPanelTest, ClearRoisKeepsLanesAndClearLanesRemovesThem) {
    h.frame(body());
    click(panel_item("Clear ROIs"));
    ASSERT_EQ(image.lanes.size(), 3U);
    for (const Lane& lane : image.lanes) EXPECT_FALSE(lane.roi.has_value());
    EXPECT_THAT(take_toasts(), testing::ElementsAre("ROIs Removed"));
    // Without ROIs the size rows are gone and each section shows only its control row.
    EXPECT_FALSE(locate(size_field("roi_width")).has_value());
    EXPECT_FALSE(locate(lane_item(0, "##roi_x")).has_value());
    EXPECT_TRUE(locate(lane_item(0, "##is_control")).has_value());

    click(panel_item("Clear Lanes"));
    EXPECT_TRUE(image.lanes.empty());
    EXPECT_THAT(take_toasts(), testing::ElementsAre("Lanes Removed"));
}

TEST_F(ImageToolPanelTest, OneLaneDisablesClearingAndHidesSizeRowsButCanBeRemoved) {
    image.lanes.resize(1);
    h.frame(body());
    click(panel_item("Clear ROIs"));
    click(panel_item("Clear Lanes"));
    ASSERT_EQ(image.lanes.size(), 1U);
    EXPECT_TRUE(image.lanes[0].roi.has_value());
    EXPECT_TRUE(take_toasts().empty());
    EXPECT_FALSE(locate(size_field("roi_width")).has_value());
    EXPECT_FALSE(locate(size_field("roi_height")).has_value());

    right_click(header_id(0));
    ImGuiWindow* menu = ImGui::FindWindowByName(
        ("##Popup_" +
         [&] {
             char text[16];
             ImFormatString(text, sizeof(text), "%08x",
                            ImHashStr("lane_context_menu", 0, lane_scope(0)));
             return std::string(text);
         }())
            .c_str());
    ASSERT_NE(menu, nullptr);
    click(ImHashStr("Remove Lane", 0, menu->ID));
    EXPECT_TRUE(image.lanes.empty());
    EXPECT_THAT(take_toasts(), testing::ElementsAre("Lanes Removed"));
}

TEST_F(ImageToolPanelTest, RemoveLaneAppliesAfterTheLoopAndRenumbers) {
    h.frame(body());
    right_click(header_id(1));
    char name[32];
    ImFormatString(name, sizeof(name), "##Popup_%08x",
                   ImHashStr("lane_context_menu", 0, lane_scope(1)));
    ImGuiWindow* menu = ImGui::FindWindowByName(name);
    ASSERT_NE(menu, nullptr);
    click(ImHashStr("Remove Lane", 0, menu->ID));
    ASSERT_EQ(image.lanes.size(), 2U);
    EXPECT_EQ(image.lanes[0].background_threshold, 10U);
    EXPECT_EQ(image.lanes[1].background_threshold, 12U);
    EXPECT_THAT(take_toasts(), testing::ElementsAre("Lanes Removed"));
    // The former third lane is drawn as "Lane 2" now; no "Lane 3" header is left.
    EXPECT_TRUE(locate(header_id(1)).has_value());
    EXPECT_FALSE(locate(header_id(2)).has_value());
}

TEST_F(ImageToolPanelTest, SizeButtonsResizeEveryRoiAndStopAtTheEnds) {
    h.frame(body());
    click(size_button("roi_width", "+"));
    // Growing 20 -> 21 with the parity flag clear puts the pixel on the right.
    EXPECT_EQ(roi_field(&Region::width), (std::vector<std::uint32_t>{21, 21, 21}));
    EXPECT_EQ(roi_field(&Region::x), (std::vector<std::uint32_t>{10, 40, 70}));
    click(size_button("roi_width", "-"));
    // The flag is now set: the left side gives up the pixel.
    EXPECT_EQ(roi_field(&Region::width), (std::vector<std::uint32_t>{20, 20, 20}));
    EXPECT_EQ(roi_field(&Region::x), (std::vector<std::uint32_t>{11, 41, 71}));

    click(size_button("roi_height", "-"));
    EXPECT_EQ(roi_field(&Region::height), (std::vector<std::uint32_t>{9, 9, 9}));

    for (Lane& lane : image.lanes) lane.roi->height = 1;
    const bool parity = image.roi_height_parity;
    click(size_button("roi_height", "-"));
    EXPECT_EQ(roi_field(&Region::height), (std::vector<std::uint32_t>{1, 1, 1}));
    EXPECT_EQ(image.roi_height_parity, parity);  // no update call at all

    image.lanes = {lane_with(roi_at(0, 0, 100, 5)), lane_with(roi_at(0, 10, 100, 5))};
    click(size_button("roi_width", "+"));
    EXPECT_EQ(roi_field(&Region::width), (std::vector<std::uint32_t>{100, 100}));
}

TEST_F(ImageToolPanelTest, SizeDragResizesEveryRoiWithinTheImage) {
    h.frame(body());
    drag_by(size_field("roi_width"), ImVec2(15.0F, 0.0F));
    // 20 -> 35: 7 pixels on the left, 8 on the right.
    EXPECT_EQ(roi_field(&Region::width), (std::vector<std::uint32_t>{35, 35, 35}));
    EXPECT_EQ(roi_field(&Region::x), (std::vector<std::uint32_t>{3, 33, 63}));

    drag_by(size_field("roi_height"), ImVec2(300.0F, 0.0F));
    EXPECT_EQ(roi_field(&Region::height), (std::vector<std::uint32_t>{80, 80, 80}));
    EXPECT_EQ(roi_field(&Region::y), (std::vector<std::uint32_t>{0, 0, 0}));

    drag_by(size_field("roi_height"), ImVec2(-300.0F, 0.0F));
    EXPECT_EQ(roi_field(&Region::height), (std::vector<std::uint32_t>{1, 1, 1}));
}

TEST_F(ImageToolPanelTest, PositionDragMovesOneRoiAndClampsAtTheEdge) {
    h.frame(body());
    drag_by(lane_item(1, "##roi_x"), ImVec2(12.0F, 0.0F));
    EXPECT_EQ(roi_field(&Region::x), (std::vector<std::uint32_t>{10, 52, 70}));
    drag_by(lane_item(2, "##roi_y"), ImVec2(500.0F, 0.0F));
    // y ends at image height 80 - ROI height 10.
    EXPECT_EQ(roi_field(&Region::y), (std::vector<std::uint32_t>{30, 30, 70}));
    drag_by(lane_item(0, "##roi_x"), ImVec2(-500.0F, 0.0F));
    EXPECT_EQ(roi_field(&Region::x), (std::vector<std::uint32_t>{0, 52, 70}));
}

TEST_F(ImageToolPanelTest, RoiWiderThanTheImageIsHeldAtZero) {
    image.lanes = {lane_with(roi_at(7, 3, 120, 10))};
    h.frame(body());
    // Shown once: the position is clamped into the saturated range 0..0.
    EXPECT_EQ(image.lanes[0].roi->x, 0U);
    drag_by(lane_item(0, "##roi_x"), ImVec2(40.0F, 0.0F));
    EXPECT_EQ(image.lanes[0].roi->x, 0U);
}

TEST_F(ImageToolPanelTest, ControlSwitchAndHeaderWriteTheLane) {
    h.frame(body());
    click(lane_item(1, "##is_control"));
    EXPECT_FALSE(image.lanes[0].is_control);
    EXPECT_TRUE(image.lanes[1].is_control);

    click(header_id(0));
    EXPECT_FALSE(image.lanes[0].settings.is_open);
    EXPECT_FALSE(locate(lane_item(0, "##is_control")).has_value());
    click(header_id(0));
    EXPECT_TRUE(image.lanes[0].settings.is_open);

    // A lane stored closed opens closed.
    image.lanes[2].settings.is_open = false;
    EXPECT_FALSE(locate(lane_item(2, "##is_control")).has_value());
}

TEST_F(ImageToolPanelTest, IntensityGridOnlyForLanesWithAnRoi) {
    image.lanes[1].roi.reset();
    h.frame(body());
    const auto table_id = [&](int index) {
        return ImHashStr(intensity_table_id(static_cast<std::size_t>(index)).c_str(), 0,
                         lane_scope(index));
    };
    EXPECT_EQ(intensity_table_id(0), "lane_0_intensity_table");
    EXPECT_NE(ImGui::TableFindByID(table_id(0)), nullptr);
    EXPECT_EQ(ImGui::TableFindByID(table_id(1)), nullptr);
    EXPECT_NE(ImGui::TableFindByID(table_id(2)), nullptr);
}

class LoadingControlRowTest : public ImageToolPanelTest {
  protected:
    void SetUp() override {
        ImageToolPanelTest::SetUp();
        others = {
            image_named("other-b", {roi_at(1, 1, 5, 5), roi_at(9, 1, 5, 5), roi_at(20, 1, 5, 5)}),
            image_named("other-c", {roi_at(1, 1, 5, 5)})};
        offer_others = true;
    }
    // Opens the drop-down and picks the entry at `index` of the list.
    void pick(int index) {
        click(panel_item("##loading_control"));
        ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(popup->Active);
        click(ImHashStr("##entry", 0, ImHashData(&index, sizeof(index), popup->ID)));
    }
    // The row's label and the closed box's text, as a frame draws them (the toolkit's text log
    // of the frame, one line per row).
    std::string box_line() {
        std::string text;
        logged = &text;
        h.frame(body());
        logged = nullptr;
        const std::size_t start = text.find("Loading Control:");
        if (start == std::string::npos) return text;
        return text.substr(start, text.find('\n', start) - start);
    }
};

TEST_F(LoadingControlRowTest, PickingAnEntrySetsOrClearsTheControlCopy) {
    h.frame(body());
    pick(1);
    ASSERT_NE(image.associated_control_image, nullptr);
    EXPECT_EQ(image.associated_control_image->rel_path, std::filesystem::path("other-b.png"));
    EXPECT_EQ(*image.associated_control_image, others[0]);
    pick(0);
    EXPECT_EQ(image.associated_control_image, nullptr);
}

// A control copy whose image no longer applies is left out of the numbers: the box marks it
// "(not applied)", the drop-down does not offer it, "None (N/A)" clears it and another entry
// replaces it.
TEST_F(LoadingControlRowTest, StoredControlThatNoLongerAppliesIsMarkedUntilReplaced) {
    const auto control_path = [&]() -> std::optional<std::filesystem::path> {
        if (!image.associated_control_image) return std::nullopt;
        return image.associated_control_image->rel_path;
    };
    image.update_loading_control(&others[1]);  // one lane only: cannot apply
    EXPECT_EQ(box_line(), "Loading Control: (not applied) other-c");
    const auto choices = LoadingControlChoices::build(image, others);
    EXPECT_EQ(choices.entries.size(), 2u);  // "None (N/A)" and other-b

    pick(0);
    EXPECT_EQ(control_path(), std::nullopt);
    EXPECT_EQ(box_line(), "Loading Control: None (N/A)");
    image.update_loading_control(&others[1]);
    pick(1);
    EXPECT_EQ(control_path(), std::filesystem::path("other-b.png"));
    EXPECT_EQ(box_line(), "Loading Control: other-b");
}

// The row's hover text is one line of some 900 points unwrapped; wrapped it fits a narrow
// window.
TEST_F(LoadingControlRowTest, HoverTextWraps) {
    h.frame(body());
    const auto box = locate_box(panel_item("##loading_control"));
    ASSERT_TRUE(box.has_value());
    h.mouse_move(box->GetCenter());
    h.frames(90, body());  // past the hover delay
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    ASSERT_TRUE(tooltip->Active);
    EXPECT_LT(tooltip->Size.x, 420.0F);
    EXPECT_GT(tooltip->Size.y, 2.0F * ImGui::GetFontSize());  // more than one line
}

TEST_F(LoadingControlRowTest, RowHiddenWithoutOthers) {
    offer_others = false;
    h.frame(body());
    EXPECT_FALSE(locate(panel_item("##loading_control")).has_value());
}

TEST_F(ImageToolPanelTest, PanelDocksRightTakesNoRoomAndStoresItsWidth) {
    set_stored_width(dnq_common::ui_state::ImageToolPanelUiState{}.width);
    h.frames(2, body());
    ImGuiWindow* window = panel();
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->Size.x, 150.0F);
    EXPECT_FLOAT_EQ(stored_width, 150.0F);
    const ImGuiWindow* host = ImGui::FindWindowByName("host");
    EXPECT_FLOAT_EQ(window->Pos.x + window->Size.x, host->WorkRect.Max.x);
    // Widening by the grip on the left edge.
    const ImVec2 grip(window->Pos.x - 1.0F, window->Pos.y + 40.0F);
    h.drag(grip, ImVec2(grip.x - 60.0F, grip.y), body());
    EXPECT_FLOAT_EQ(stored_width, 210.0F);
    EXPECT_FLOAT_EQ(panel()->Size.x, 210.0F);
    // Never narrower than 150 points.
    const ImVec2 grip2(panel()->Pos.x - 1.0F, grip.y);
    h.drag(grip2, ImVec2(grip2.x + 400.0F, grip2.y), body());
    EXPECT_FLOAT_EQ(stored_width, 150.0F);
}

}  // namespace

namespace {

TEST(PanelWidthTest, HeldBetweenTheMinimumAndTheAreaLessSomeCanvas) {
    struct Case {
        const char* label;
        float width;
        float available;
        float expected;
    };
    const Case cases[] = {
        {"default", 150.0F, 1000.0F, 150.0F},
        {"widened", 400.0F, 1000.0F, 400.0F},
        {"below the minimum", 100.0F, 1000.0F, 150.0F},
        // 1000 - 48 points of canvas.
        {"wider than its area", 5000.0F, 1000.0F, 952.0F},
        {"area too small for both", 400.0F, 120.0F, 150.0F},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 1000.0F, 150.0F},
        {"infinite", std::numeric_limits<float>::infinity(), 1000.0F, 150.0F},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(PanelWidth::clamp(c.width, c.available), c.expected) << c.label;
    }
}

// The whole grip, on both sides of the panel's border, takes the drag.
TEST_F(ImageToolPanelTest, TheWholeGripTakesTheDrag) {
    for (const float offset : {-2.5F, -1.0F, 1.0F, 2.5F}) {
        SCOPED_TRACE(offset);
        set_stored_width(150.0F);
        h.frames(2, body());
        const float border = panel()->Pos.x;
        const ImVec2 grip(border + offset, panel()->Pos.y + 300.0F);
        h.drag(grip, ImVec2(grip.x - 30.0F, grip.y), body());
        EXPECT_FLOAT_EQ(stored_width, 180.0F);
        EXPECT_FLOAT_EQ(panel()->Size.x, 180.0F);
    }
}

// After a detection on a 4000 x 3000 image, at the panel's default (and minimum) width: every
// control lies within the panel's content area, every read-out cell within its column, and the
// rows' controls still work.
class ToolPanelAtMinimumWidthTest : public ImageToolPanelTest {
  protected:
    void SetUp() override {
        ImageToolPanelTest::SetUp();
        DecodedImage decoded;
        decoded.layout = SampleLayout::Luma8;
        decoded.width = 4000;
        decoded.height = 3000;
        decoded.samples = std::vector<std::uint8_t>(4000U * 3000U, 200);
        image.processor = ImageProcessor(std::move(decoded), false);
        image.lanes.clear();
        for (std::uint32_t lane = 0; lane < 8; ++lane) {
            Region roi = roi_at(207 + lane * 471, 2965, 289, 27);
            // The largest sum and a normalised value with every digit of a double.
            roi.intensity = intensity(4294967295U, 1234, 0.12345678901234568, {}, {});
            image.lanes.push_back(lane_with(roi));
        }
        others = {image_named("a control image with a rather long file name", {}),
                  image_named("other-b", {})};
        for (ImageData& other : others) other.lanes = image.lanes;
        offer_others = true;
        set_stored_width(dnq_common::ui_state::ImageToolPanelUiState{}.width);
        // Tall enough for every lane's section without scrolling.
        h.io().DisplaySize = ImVec2(1400.0F, 4000.0F);
    }
};

TEST_F(ToolPanelAtMinimumWidthTest, EveryControlAndCellLiesInsideThePanel) {
    h.frames(3, body());
    ImGuiWindow* window = panel();
    ASSERT_NE(window, nullptr);
    ASSERT_FLOAT_EQ(window->Size.x, 150.0F);
    const float left = window->WorkRect.Min.x;
    const float right = window->WorkRect.Max.x;

    std::vector<std::pair<std::string, ImGuiID>> controls = {
        {"Clear ROIs", panel_item("Clear ROIs")},
        {"Clear Lanes", panel_item("Clear Lanes")},
        {"Invert", panel_item("##invert")},
        {"Loading Control", panel_item("##loading_control")},
    };
    for (const char* row : {"roi_width", "roi_height"}) {
        controls.emplace_back(std::string(row) + " -", size_button(row, "-"));
        controls.emplace_back(std::string(row) + " field", size_field(row));
        controls.emplace_back(std::string(row) + " +", size_button(row, "+"));
    }
    for (int lane = 0; lane < 8; ++lane) {
        const std::string name = "lane " + std::to_string(lane + 1);
        controls.emplace_back(name + " header", header_id(lane));
        controls.emplace_back(name + " control", lane_item(lane, "##is_control"));
        controls.emplace_back(name + " x", lane_item(lane, "##roi_x"));
        controls.emplace_back(name + " y", lane_item(lane, "##roi_y"));
    }
    for (const auto& [name, id] : controls) {
        SCOPED_TRACE(name);
        const auto box = locate_box(id);
        ASSERT_TRUE(box.has_value()) << "not drawn";
        EXPECT_GE(box->GetWidth(), ImGui::GetFontSize()) << "too narrow to use";
        // A collapsing header spans the whole window by design, its title at the left.
        if (name.ends_with("header")) continue;
        EXPECT_GE(box->Min.x, left - 2.0F);
        EXPECT_LE(box->Max.x, right + 2.0F);
    }
    for (int lane = 0; lane < 8; ++lane) {
        SCOPED_TRACE(lane);
        ImGuiTable* table = ImGui::TableFindByID(ImHashStr(
            intensity_table_id(static_cast<std::size_t>(lane)).c_str(), 0, lane_scope(lane)));
        ASSERT_NE(table, nullptr);
        EXPECT_LE(table->OuterRect.Max.x, right + 1.0F);
        for (int column = 0; column < table->ColumnsCount; ++column) {
            const ImGuiTableColumn& cells = table->Columns[column];
            EXPECT_LE(cells.ContentMaxXUnfrozen, cells.ClipRect.Max.x + 0.5F)
                << "cells of column " << column << " are cut off";
        }
    }

    // The controls that were out of sight work.
    click(size_button("roi_width", "+"));
    EXPECT_EQ(image.lanes[0].roi->width, 290U);
    drag_by(lane_item(7, "##roi_y"), ImVec2(-5.0F, 0.0F));
    EXPECT_EQ(image.lanes[7].roi->y, 2960U);
    click(panel_item("Clear Lanes"));
    EXPECT_TRUE(image.lanes.empty());
}

}  // namespace
