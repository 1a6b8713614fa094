// A loading control edited while another image is shown: the experiment view, the tool panel,
// the canvas and the File menu's export together, on two small blots kept on disk so the view
// loads and unloads them as it does for the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dnq_common/models/app.hpp"
#include "dnq_common/utils/float_text.hpp"
#include "dnq_common/widgets/experiment_view.hpp"
#include "dnq_common/widgets/file_menu.hpp"
#include "dnq_common/widgets/image_tool_panel.hpp"
#include "dnq_common/widgets/lane_edit.hpp"
#include "gui/harness.hpp"
#include "support/files.hpp"
#include "support/queues.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using dnq_common::models::AppState;
using dnq_common::models::BackgroundDetectionMethod;
using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::IntensityCalcMethod;
using dnq_common::models::Lane;
using dnq_common::models::TabCategory;
using dnq_common::widgets::experiment_view::ExperimentCentral;
using dnq_common::widgets::file_menu::FileMenu;
using dnq_common::widgets::image_tool_panel::kImageToolPanelId;
using dnq_common::widgets::image_tool_panel::LoadingControlChoices;
using dnq_common::widgets::lane_edit::IntensityCells;

constexpr std::uint32_t kWidth = 40;
constexpr std::uint32_t kHeight = 30;

// A grey PNG whose left half (lane 1) is `left` and right half (lane 2) is `right`.
void write_blot(const fs::path& path, std::uint8_t left, std::uint8_t right) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row(kWidth, right);
    std::fill(row.begin(), row.begin() + kWidth / 2, left);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < kHeight; ++y) png_write_row(png, row.data());
        png_write_end(png, nullptr);
    } else {
        ADD_FAILURE() << "libpng failed writing " << path;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Two 10 x 10 ROIs, one in each half, measured without background.
ImageData blot(const fs::path& base, const char* name, bool control_lane_1) {
    ImageData image;
    image.name = name;
    image.rel_path = name;
    image.base_path = base;
    image.settings.invert = false;
    for (const std::uint32_t x : {5U, 25U}) {
        Lane& lane = image.lanes.emplace_back();
        lane.settings.background_detection_method = BackgroundDetectionMethod::None;
        lane.roi.emplace();
        lane.roi->x = x;
        lane.roi->y = 5;
        lane.roi->width = 10;
        lane.roi->height = 10;
    }
    image.lanes[0].is_control = control_lane_1;
    return image;
}

// Image "a.png" (lane 1 its control lane, sums 5000 and 15000) uses "b.png" (sums 20000 and
// 10000) as its loading control.
class LoadingControlViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dnq_test::drain_alerts();
        dnq_test::drain_toasts();
        write_blot(folder.path() / "a.png", 50, 150);
        write_blot(folder.path() / "b.png", 200, 100);
        Experiment experiment;
        experiment.data.images = {blot(folder.path(), "a.png", true),
                                  blot(folder.path(), "b.png", false)};
        for (ImageData& image : experiment.data.images) {
            image.try_load_image();
            image.calc_intensities();
        }
        experiment.data.images[0].update_loading_control(&experiment.data.images[1]);
        experiment.data.images[0].calc_intensities();
        for (ImageData& image : experiment.data.images) {
            image.processor.reset();
            image.load_state = dnq_common::models::ImageLoadState::NotTried;
        }
        state.current_experiment = std::move(experiment);
    }
    void TearDown() override {
        dnq_test::drain_alerts();
        dnq_test::drain_toasts();
    }

    Experiment& experiment() { return *state.current_experiment; }
    ImageData& image(std::size_t i) { return experiment().data.images[i]; }

    void frame() {
        harness.frame([this] {
            ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
            ImGui::SetNextWindowSize(ImVec2(1024.0F, 768.0F));
            ImGui::Begin("view_test", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ExperimentCentral{experiment(), &harness.textures}.ui();
            ImGui::End();
        });
    }
    void show(std::size_t index) {
        auto& tab = experiment().current_tab;
        tab.last_category = tab.category;
        tab.last_ind = tab.ind;
        tab.category = TabCategory::Data;
        tab.ind = index;
        for (int i = 0; i < 3; ++i) frame();
    }
    // Clicks the shown image's Invert switch in the tool panel.
    void toggle_invert() {
        ImGuiWindow* panel = dnq_test::find_child_window(kImageToolPanelId);
        ASSERT_NE(panel, nullptr);
        ImGui::ActivateItemByID(ImHashStr("##invert", 0, panel->ID));
        for (int i = 0; i < 3; ++i) frame();
    }
    // The Delete key on the canvas: the shown image loses its last lane.
    void press_delete() {
        harness.key(ImGuiKey_Delete, true);
        frame();
        harness.key(ImGuiKey_Delete, false);
        frame();
    }
    // The normalised table as File > Export writes it.
    std::string export_normalised() {
        const fs::path out = folder.path() / "normalized_intensity.csv";
        fs::remove(out);
        harness.dialogs.save_answers.push_back(out);
        FileMenu{state, harness.dialogs}.export_intensities_to_csv(
            IntensityCalcMethod::NormalizedWoBackground);
        return dnq_test::read_file(out);
    }
    // The Norm cell the tool panel shows for lane `lane` of image `i`.
    std::string panel_norm(std::size_t i, std::size_t lane) {
        return IntensityCells::from(image(i).lanes, lane).norm;
    }

    dnq_test::TempFolder folder;
    dnq_test::Harness harness;
    AppState state;
};

// Inverted, b's lanes sum 55 x 100 and 155 x 100: loading factors 15500 / 5500 and 1. Lane 2 of
// a: (1 x 15000) / ((15500 / 5500) x 5000); before the edit it was (2 x 15000) / (1 x 5000) = 6.
TEST_F(LoadingControlViewTest, TableIsTheSameWhicheverImageIsShownAfterTheControlChanged) {
    const std::string lane_2 =
        dnq_common::utils::csv_float((1.0 * 15000.0) / ((15500.0 / 5500.0) * 5000.0));
    const std::string expected = "a.png,b.png\n1,\n" + lane_2 + ",";

    show(1);
    toggle_invert();
    ASSERT_TRUE(image(1).settings.invert);
    EXPECT_EQ(export_normalised(), expected);
    EXPECT_EQ(panel_norm(0, 1), lane_2);

    show(0);
    EXPECT_EQ(panel_norm(0, 1), lane_2);
    EXPECT_EQ(export_normalised(), expected);
    EXPECT_THAT(dnq_test::drain_alerts(), ::testing::IsEmpty());
}

// b loses its lane 2 while it is shown: from that frame on a's box, a's Norm and the table
// leave the loading control out, and the user is told once which image and why.
TEST_F(LoadingControlViewTest, ControlThatLosesALaneIsReportedOnceAndLeftOutEverywhere) {
    show(1);
    press_delete();
    ASSERT_EQ(image(1).lanes.size(), 1U);
    EXPECT_THAT(dnq_test::drain_alerts(),
                ::testing::ElementsAre(
                    "A loading control no longer applies and is left out of the normalized "
                    "values.\na.png no longer uses b.png as its loading control: b.png has 1 "
                    "lane and a.png has 2."));

    // Relative to its control lane alone: 15000 / 5000.
    EXPECT_EQ(panel_norm(0, 1), "3");
    const std::vector<ImageData> others = {image(1)};
    const auto choices = LoadingControlChoices::build(image(0), others);
    EXPECT_EQ(LoadingControlChoices::shown(image(0)), "(not applied) b.png");
    EXPECT_EQ(choices.entries.size(), 1U);  // "None (N/A)" only
    EXPECT_EQ(export_normalised(), "a.png,b.png\n1,\n3,");

    press_delete();  // b has no lane left: still not applying, and not told again
    show(0);
    EXPECT_EQ(panel_norm(0, 1), "3");
    EXPECT_EQ(export_normalised(), "a.png,b.png\n1,\n3,");
    EXPECT_THAT(dnq_test::drain_alerts(), ::testing::IsEmpty());
}

// A loading-control image with a loading control of its own: an edit of the image at the end of
// the chain (or of either of two images that are each other's control) reaches every image
// that depends on it, so the export finds nothing to change and the first undo undoes the edit.
TEST(LoadingControlChainTest, ExportAfterAnEditChangesNothingAndAddsNoUndoStep) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::size_t, std::size_t>> uses;  // (image, its loading control)
        std::size_t edited;
    };
    const Case cases[] = {
        {"a <- b <- d, d edited", {{0, 1}, {1, 2}}, 2},
        {"a <- b <- d, b edited", {{0, 1}, {1, 2}}, 1},
        {"a and b each other's control, a edited", {{0, 1}, {1, 0}}, 0},
    };
    for (const Case& c : cases) {
        dnq_test::drain_alerts();
        dnq_test::drain_toasts();
        dnq_test::TempFolder folder;
        dnq_test::Harness harness;
        write_blot(folder.path() / "a.png", 50, 150);
        write_blot(folder.path() / "b.png", 200, 100);
        write_blot(folder.path() / "d.png", 120, 30);
        Experiment experiment;
        experiment.data.images = {blot(folder.path(), "a.png", true),
                                  blot(folder.path(), "b.png", true),
                                  blot(folder.path(), "d.png", false)};
        std::vector<ImageData>& images = experiment.data.images;
        for (ImageData& image : images) {
            image.try_load_image();
            image.calc_intensities();
        }
        // Copies, factors, copies again: every copy then holds its control's final factors.
        for (int round = 0; round < 2; ++round) {
            for (const auto& [user, control] : c.uses) {
                images[user].update_loading_control(&images[control]);
                images[user].normalize_intensities();
            }
        }
        for (ImageData& image : images) {
            image.processor.reset();
            image.load_state = dnq_common::models::ImageLoadState::NotTried;
        }
        experiment.current_tab.category = TabCategory::Data;
        experiment.current_tab.ind = c.edited;
        AppState state;
        state.current_experiment = std::move(experiment);

        double now = 0.0;
        const auto frames = [&](int count) {
            for (int i = 0; i < count; ++i) {
                harness.frame([&] {
                    ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
                    ImGui::SetNextWindowSize(ImVec2(1024.0F, 768.0F));
                    ImGui::Begin("chain_test", nullptr,
                                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
                    ExperimentCentral{*state.current_experiment, &harness.textures}.ui();
                    ImGui::End();
                });
                now += 0.1;
                state.on_update_end(now, nullptr);
            }
        };
        const auto settle = [&] {
            now += 2.0;
            state.on_update_end(now, nullptr);
        };
        frames(3);
        settle();

        ImGuiWindow* panel = dnq_test::find_child_window(kImageToolPanelId);
        ASSERT_NE(panel, nullptr) << c.label;
        ImGui::ActivateItemByID(ImHashStr("##invert", 0, panel->ID));
        frames(3);
        ASSERT_TRUE(state.current_experiment->data.images[c.edited].settings.invert) << c.label;
        settle();

        const std::uint64_t before = dnq_common::models::experiment_hash(*state.current_experiment);
        const fs::path out = folder.path() / "normalized_intensity.csv";
        harness.dialogs.save_answers.push_back(out);
        FileMenu{state, harness.dialogs}.export_intensities_to_csv(
            IntensityCalcMethod::NormalizedWoBackground);
        ASSERT_TRUE(fs::exists(out)) << c.label;
        EXPECT_EQ(dnq_common::models::experiment_hash(*state.current_experiment), before)
            << c.label;
        frames(1);
        settle();

        state.undo();
        EXPECT_FALSE(state.current_experiment->data.images[c.edited].settings.invert)
            << c.label << ": the first undo undoes the edit";
        dnq_test::drain_alerts();
        dnq_test::drain_toasts();
    }
}

}  // namespace
