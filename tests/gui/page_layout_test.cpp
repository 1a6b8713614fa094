// The page at every window size: each panel within the window, the image view exactly as high
// as its area, the status bar wrapping rather than losing elements, and the stored theme in
// force from the first frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app.hpp"
#include "dnq_common/ui_state.hpp"
#include "dnq_common/utils/json_tree.hpp"
#include "dnq_common/widgets/flow_layout.hpp"
#include "dnq_common/widgets/image_tool_panel.hpp"
#include "dnq_common/widgets/page.hpp"
#include "dnq_common/widgets/settings_dialog.hpp"
#include "harness.hpp"
#include "support/records.hpp"

namespace {

using densitra::Densitra;
using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::ImageProcessor;
using dnq_common::image_processing::SampleLayout;
using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ExperimentLoadState;
using dnq_common::models::Lane;
using dnq_common::models::TabCategory;
using dnq_common::widgets::page::PageIds;
using dnq_test::Harness;

std::unique_ptr<Densitra> make_app(Harness& h) {
    auto app = densitra::make_densitra(h.shell(), nullptr,
                                       [](AppState& state) { state.load_model = [] {}; });
    return std::unique_ptr<Densitra>(static_cast<Densitra*>(app.release()));
}

// An experiment showing one loaded 4000 x 3000 image with eight lanes, as after a detection.
Experiment shown_image() {
    Experiment experiment = dnq_test::with_images(2);
    DecodedImage decoded;
    decoded.layout = SampleLayout::Luma8;
    decoded.width = 4000;
    decoded.height = 3000;
    decoded.samples = std::vector<std::uint8_t>(4000U * 3000U, 180);
    auto& image = experiment.data.images[0];
    image.processor = ImageProcessor(std::move(decoded), false);
    image.load_state = dnq_common::models::ImageLoadState::Loaded;
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
        Lane l;
        l.roi = dnq_test::roi(207 + lane * 471, 965, 289, 277);
        image.lanes.push_back(l);
    }
    experiment.current_tab.category = TabCategory::Data;
    experiment.current_tab.ind = 0;
    return experiment;
}

std::unique_ptr<Densitra> open_app(Harness& h, Experiment experiment) {
    auto app = make_app(h);
    app->state.current_experiment = std::move(experiment);
    app->state.load_state = ExperimentLoadState::Done;
    return app;
}

ImGuiWindow* page_window(const char* name) {
    return ImGui::FindWindowByName(name);
}

ImGuiWindow* central_window() {
    ImGuiWindow* body = page_window("##densitra_body");
    if (body == nullptr) return nullptr;
    return dnq_test::find_child_window(ImHashStr("##densitra_central", 0, body->ID));
}

ImGuiWindow* tool_panel_window() {
    return dnq_test::find_child_window(dnq_common::widgets::image_tool_panel::kImageToolPanelId);
}

const ImVec2 kDisplays[] = {
    {1600.0F, 1000.0F}, {1280.0F, 800.0F}, {800.0F, 600.0F}, {640.0F, 480.0F}};

// The canvas box takes the full height of the central area: no scrolling there at any size,
// and the mouse wheel over the image moves nothing.
TEST(PageLayout, ImageViewFitsItsAreaExactly) {
    for (const ImVec2 display : kDisplays) {
        SCOPED_TRACE(std::to_string(display.x) + " x " + std::to_string(display.y));
        Harness h(display);
        auto app = open_app(h, shown_image());
        const auto frame = [&] { app->update(h.shell()); };
        h.frames(3, frame);
        ImGuiWindow* central = central_window();
        ASSERT_NE(central, nullptr);
        EXPECT_FALSE(central->ScrollbarY);
        EXPECT_FLOAT_EQ(central->ScrollMax.y, 0.0F);
        EXPECT_LE(central->ContentSize.y, central->Size.y);

        h.mouse_move(ImVec2(central->Pos.x + 40.0F, central->Pos.y + central->Size.y * 0.5F));
        h.frame(frame);
        h.io().AddMouseWheelEvent(0.0F, -1.0F);
        h.frames(2, frame);
        EXPECT_FLOAT_EQ(central->Scroll.y, 0.0F);
    }
}

// A stored explorer width wider than the window leaves the central panel room for the tool
// panel and some canvas, and the width shown replaces the stored one.
TEST(PageLayout, PanelsStayWithinTheWindow) {
    using dnq_common::ui_state::ExplorerPanelUiState;
    struct Case {
        const char* label;
        ImVec2 display;
        float stored_explorer;
        float explorer;  // width shown
    };
    const Case cases[] = {
        {"default", {1280.0F, 800.0F}, 150.0F, 150.0F},
        // 1280 - (150 + 48) points for the central panel.
        {"wider than the window", {1280.0F, 800.0F}, 5000.0F, 1082.0F},
        {"widened on a large screen, reopened on a small one", {640.0F, 480.0F}, 900.0F, 442.0F},
        {"fits", {640.0F, 480.0F}, 300.0F, 300.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h(c.display);
        ExplorerPanelUiState stored;
        stored.width = c.stored_explorer;
        stored.save_to_mem_ctx(h.context(), PageIds::kExplorerWidth);
        auto app = open_app(h, shown_image());
        h.frames(3, [&] { app->update(h.shell()); });

        ImGuiWindow* explorer = dnq_test::find_child_window(PageIds::kExplorerPanel);
        ImGuiWindow* panel = tool_panel_window();
        ASSERT_NE(explorer, nullptr);
        ASSERT_NE(panel, nullptr);
        EXPECT_FLOAT_EQ(explorer->Size.x, c.explorer);
        EXPECT_FLOAT_EQ(
            ExplorerPanelUiState::load_from_mem_ctx(h.context(), PageIds::kExplorerWidth).width,
            c.explorer);
        EXPECT_FLOAT_EQ(panel->Size.x, 150.0F);
        EXPECT_LE(explorer->Pos.x + explorer->Size.x, panel->Pos.x) << "panel under the explorer";
        EXPECT_FLOAT_EQ(panel->Pos.x + panel->Size.x, c.display.x);
    }
}

// Every element of the status bar, "Last Saved" last, stays inside the bar and the bar inside
// the window; a narrow window wraps it onto more lines.
TEST(PageLayout, StatusBarWrapsInsteadOfLosingElements) {
    float one_line = 0.0F;
    for (const float width : {1600.0F, 1280.0F, 800.0F, 640.0F, 400.0F}) {
        SCOPED_TRACE(width);
        Harness h(ImVec2(width, 600.0F));
        auto app = open_app(h, shown_image());
        h.frames(3, [&] { app->update(h.shell()); });
        ImGuiWindow* bar = page_window("##densitra_status_bar");
        ASSERT_NE(bar, nullptr);
        const ImVec2 padding = bar->WindowPadding;
        EXPECT_LE(bar->ContentSize.x, bar->Size.x - 2.0F * padding.x + 0.5F);
        EXPECT_LE(bar->ContentSize.y, bar->Size.y - 2.0F * padding.y + 0.5F);
        EXPECT_FLOAT_EQ(bar->Pos.y + bar->Size.y, 600.0F);
        EXPECT_FALSE(bar->ScrollbarY);
        if (width == 1600.0F) one_line = bar->Size.y;
        if (width <= 800.0F) {
            EXPECT_GT(bar->Size.y, one_line) << "not wrapped";
        }
        ImGuiWindow* body = page_window("##densitra_body");
        ASSERT_NE(body, nullptr);
        EXPECT_FLOAT_EQ(body->Pos.y + body->Size.y, bar->Pos.y);
    }
}

TEST(FlowLayout, ItemsWrapWhenTheNextNoLongerFits) {
    struct Case {
        const char* label;
        std::vector<float> widths;
        float available;
        std::vector<bool> starts;
    };
    const Case cases[] = {
        {"nothing", {}, 100.0F, {}},
        {"all on one line", {10.0F, 20.0F, 30.0F}, 100.0F, {true, false, false}},
        // 10 + 5 + 20 = 35 fits in 40; 35 + 5 + 30 does not.
        {"third wraps", {10.0F, 20.0F, 30.0F}, 40.0F, {true, false, true}},
        {"exactly full", {10.0F, 20.0F}, 35.0F, {true, false}},
        {"each wider than the line", {50.0F, 60.0F}, 40.0F, {true, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dnq_common::widgets::flow_layout::line_starts(c.widths, 5.0F, c.available),
                  c.starts)
            << c.label;
        EXPECT_EQ(dnq_common::widgets::flow_layout::line_count(c.widths, 5.0F, c.available),
                  static_cast<std::size_t>(std::count(c.starts.begin(), c.starts.end(), true)))
            << c.label;
    }
}

// The theme chosen in Settings is in force from the first frame after a restart, without
// opening Settings.
TEST(PageLayout, StoredThemeAppliesAtStart) {
    using dnq_common::widgets::settings_dialog::kSettingsDialogStateId;
    using dnq_common::widgets::settings_dialog::visuals_are_dark;
    struct Case {
        const char* label;
        const char* stored;  // the SettingsDialogUiState text; null: none stored
        bool started_dark;
        bool dark;
    };
    const Case cases[] = {
        {"light chosen", R"({"theme_is_dark":false})", true, false},
        {"dark chosen, toolkit started light",
         R"({"active_tab":"Appearance","theme_is_dark":true})", false, true},
        {"nothing stored", nullptr, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        if (c.started_dark) {
            ImGui::StyleColorsDark();
        } else {
            ImGui::StyleColorsLight();
        }
        if (c.stored != nullptr) {
            h.store.values[std::string(dnq_common::ui_state::kUiMemoryStoreKey)] =
                R"({"entries":[{"id":)" + std::to_string(kSettingsDialogStateId) +
                R"(,"type":"SettingsDialogUiState","value":)" +
                dnq_common::utils::json_quote(c.stored) + "}]}";
        }
        auto app = make_app(h);
        h.frame([&] { app->update(h.shell()); });
        EXPECT_EQ(visuals_are_dark(ImGui::GetStyle()), c.dark);
    }
}

}  // namespace
