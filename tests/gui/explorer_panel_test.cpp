// The explorer's image entries: natural name order, and the whole name on hover where the panel
// cuts it off.
#include "dnq_common/widgets/explorer_panel.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <vector>

#include "gui/harness.hpp"

namespace {

using dnq_common::models::Data;
using dnq_common::models::ImageData;
using dnq_common::models::TabState;
using namespace dnq_common::widgets::explorer_panel;

// Each case says whether natural_less should order a before b: digit runs compare by numeric
// value, even runs of 23 digits that fit no built-in integer, and names otherwise equal fall back
// to byte order.
TEST(ExplorerOrder, NaturalNameOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"image 2.png", "image 10.png", true},
        {"image 10.png", "image 2.png", false},
        {"blot_01.tif", "blot_2.tif", true},
        // Case does not separate names: in byte order every capital comes before "b".
        {"blot 3.png", "Blot 4.png", true},
        {"Blot 4.png", "blot 3.png", false},
        {"Blot.png", "blot.png", true},  // equal but for case: the plain byte order decides
        {"a.png", "a.png", false},
        {"a", "a1", true},
        {"gel 2/x.png", "gel 10/a.png", true},
        {"99999999999999999999999.png", "100000000000000000000000.png", true},
        {"07.png", "7.png", true},  // equal numbers: the plain byte order decides
    };
    for (const Case& c : cases) {
        EXPECT_EQ(natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    }

    // listing_order returns indices into data.images in listed order, and only rel_path is set
    // here. Traced: 1.png (4), 02.png (2), 10.png (0), day2/b.png (1), day10/a.png (3), with
    // folder numbers compared as numbers too.
    Data data;
    for (const char* path : {"10.png", "day2/b.png", "02.png", "day10/a.png", "1.png"}) {
        ImageData& image = data.images.emplace_back();
        image.rel_path = path;
    }
    EXPECT_EQ(listing_order(data), (std::vector<std::size_t>{4, 2, 0, 1, 3}));
}

// Draws the explorer alone in a fixed window and finds its entries by the ids the panel gives
// them, so tests can measure, hover and click them.
class ExplorerFrameTest : public ::testing::Test {
  protected:
    std::function<void()> body() {
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
            ImGui::SetNextWindowSize(ImVec2(width, 400.0F));
            ImGui::Begin("explorer", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            show(tab, data);
            ImGui::End();
        };
    }
    // Rebuilds an entry's id: "##entry" hashed with a seed from the index pushed on the explorer
    // window's id stack, so the index is the image's place in data.images. The window must exist,
    // so a frame is drawn first.
    ImGuiID entry(int index) {
        ImGuiWindow* window = ImGui::FindWindowByName("explorer");
        return ImHashStr("##entry", 0, ImHashData(&index, sizeof(index), window->ID));
    }
    // The rectangle of the item `id`, through the toolkit's item locator (an outline drawn 3
    // points outside the item in the foreground draw list).
    std::optional<ImRect> locate(ImGuiID id) {
        ImGuiContext& g = *GImGui;
        // The pointer goes far off-screen so no entry is hovered while it is measured.
        h.mouse_move(ImVec2(-10000.0F, -10000.0F));
        h.frame(body());
        // The locator is asked for two frames and read after the next; the foreground list must
        // have been drawn this frame, or an outline left from an earlier frame could be read.
        g.DebugLocateId = id;
        g.DebugLocateFrames = 2;
        h.frame(body());
        auto* viewport = static_cast<ImGuiViewportP*>(g.Viewports[0]);
        ImDrawList* list = viewport->BgFgDrawLists[1];
        if (list == nullptr || viewport->BgFgDrawListsLastFrame[1] != g.FrameCount) return {};
        ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
        bool found = false;
        for (const ImDrawVert& vert : list->VtxBuffer) {
            if (vert.col != IM_COL32(0, 255, 0, 255) || vert.pos.x < -5000.0F ||
                vert.pos.y < -5000.0F) {
                continue;
            }
            box.Add(vert.pos);
            found = true;
        }
        if (!found) return {};
        box.Expand(-3.0F);
        return box;
    }
    bool tooltip_shown() {
        ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip != nullptr && tooltip->Active;
    }
    void add(const char* path) {
        ImageData& image = data.images.emplace_back();
        image.rel_path = path;
        image.name = path;
    }

    dnq_test::Harness h;
    float width = 300.0F;
    TabState tab;
    Data data;
};

TEST_F(ExplorerFrameTest, ImagesListedInNaturalOrderAndClickedByTheirOwnPosition) {
    add("image 10.png");
    add("image 2.png");
    add("image 1.png");
    h.frame(body());
    // top gives an entry's upper edge; the entries for image 1, 2 and 10 (indices 2, 1, 0) must
    // run down the panel in that order.
    const auto top = [&](int index) {
        const auto box = locate(entry(index));
        EXPECT_TRUE(box.has_value()) << index;
        return box ? box->Min.y : 0.0F;
    };
    EXPECT_LT(top(2), top(1));
    EXPECT_LT(top(1), top(0));

    const auto box = locate(entry(1));
    ASSERT_TRUE(box.has_value());
    h.click(box->GetCenter(), body());
    EXPECT_EQ(tab.ind, 1U);  // "image 2.png", listed second
}

TEST_F(ExplorerFrameTest, NameCutOffAtThePanelEdgeShowsWholeOnHover) {
    // At 120 points wide only the long path is cut off, so hovering index 0 shows no tooltip and
    // index 1 does; 60 frames at the harness's 1/60 s step are one second.
    width = 120.0F;
    add("a.png");
    add("a rather long folder name/blot with a long name.png");
    h.frame(body());
    for (const int index : {0, 1}) {
        const auto box = locate(entry(index));
        ASSERT_TRUE(box.has_value());
        h.mouse_move(box->GetCenter());
        h.frames(60, body());  // past the hover delay
        EXPECT_EQ(tooltip_shown(), index == 1) << index;
    }
}

}  // namespace
