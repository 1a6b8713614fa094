// The central panel and the experiment view: toasts retired, busy queues skipped, images
// unloaded when left, intensities recomputed only when the shown image changed.
#include "dnq_common/widgets/central_panel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/app_stats.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/workspace_lock.hpp"
#include "dnq_common/widgets/experiment_view.hpp"
#include "gui/harness.hpp"
#include "image_processing/image_decoder_test_files.hpp"
#include "support/temp_folder.hpp"

namespace {

using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::ImageLoadState;
using dnq_common::models::Lane;
using dnq_common::models::Region;
using dnq_common::models::TabCategory;
using dnq_common::models::Toast;
using dnq_common::widgets::central_panel::retire_toasts;
using dnq_common::widgets::central_panel::spinner_offset;
using dnq_common::widgets::experiment_view::ExperimentCentral;
using Clock = std::chrono::system_clock;

// The image is already decoded: w x h Luma8 samples of value 100 with a processor and the Loaded
// state, so the view draws it without reading a file. For example, 20 x 20 gives 400 samples.
ImageData loaded_image(const char* name, std::uint32_t w, std::uint32_t h) {
    using dnq_common::image_processing::DecodedImage;
    using dnq_common::image_processing::SampleLayout;
    ImageData image;
    image.name = name;
    image.rel_path = name;
    DecodedImage decoded{SampleLayout::Luma8, w, h,
                         std::vector<std::uint8_t>(std::size_t{w} * h, 100)};
    image.processor.emplace(std::move(decoded), false);
    image.load_state = ImageLoadState::Loaded;
    return image;
}

// Each lane is a 10 x 10 region at (x, 5). On the 40 x 30 images used below, lane_at(2) and
// lane_at(20) both lie inside the image.
Lane lane_at(std::uint32_t x) {
    Lane lane;
    Region region;
    region.x = x;
    region.y = 5;
    region.width = 10;
    region.height = 10;
    lane.roi = region;
    return lane;
}

Toast toast_made(const char* text, Clock::time_point created) {
    Toast toast;
    toast.text = text;
    toast.created = created;
    return toast;
}

// The alert and toast queues outlive any one test, so fixtures empty them before and after. A
// queue that is locked elsewhere is left as it is.
void clear_queues() {
    if (auto alerts = dnq_common::models::try_lock_alerts()) alerts->alerts().clear();
    if (auto toasts = dnq_common::models::try_lock_toasts()) toasts->toasts().clear();
}

TEST(RetireToastsTest, DropsExpiredThenOldestBeyondThree) {
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* label;
        std::vector<int> ages_ms;  // oldest first
        std::vector<std::string> expected;
    };
    // With five fresh toasts, only the three newest stay. A toast aged exactly 3000 ms is dropped
    // while one at 2999 ms is kept. In the last case, the expired one goes first, leaving four,
    // and then the oldest, t1, is dropped to get down to three.
    const Case cases[] = {
        {"five fresh: the three newest stay", {50, 40, 30, 20, 10}, {"t2", "t3", "t4"}},
        {"expired dropped at exactly 3 s", {3000, 2999, 10}, {"t1", "t2"}},
        {"expired first, then the count", {4000, 40, 30, 20, 10}, {"t2", "t3", "t4"}},
    };
    for (const Case& c : cases) {
        std::deque<Toast> toasts;
        for (std::size_t i = 0; i < c.ages_ms.size(); ++i) {
            const std::string text = "t" + std::to_string(i);
            toasts.push_back(
                toast_made(text.c_str(), now - std::chrono::milliseconds(c.ages_ms[i])));
        }
        retire_toasts(toasts, now);
        std::vector<std::string> left;
        for (const Toast& toast : toasts) left.push_back(toast.text);
        EXPECT_EQ(left, c.expected) << c.label;
    }
}

TEST(SpinnerOffsetTest, HalfTheHeightLess24OnTheGrid) {
    struct Case {
        float height;
        float expected;
    };
    // 100.05 / 2 - 24 = 26.025 points = 832.8 / 32 -> 833 / 32 = 26.03125.
    const Case cases[] = {{100.0F, 26.0F}, {100.05F, 26.03125F}, {40.0F, 0.0F}, {-10.0F, 0.0F}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(spinner_offset(c.height), c.expected) << c.height;
}

class CentralPanelTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_queues(); }
    void TearDown() override { clear_queues(); }

    // The panel is drawn in a fixed 1024 x 768 undecorated window at the origin. NoSavedSettings
    // keeps the window's layout out of saved settings, so each test starts the same.
    std::function<void()> panel() {
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
            ImGui::SetNextWindowSize(ImVec2(1024.0F, 768.0F));
            ImGui::Begin("central_test", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            dnq_common::widgets::central_panel::show(state, show_settings, harness.shell());
            ImGui::End();
        };
    }

    dnq_test::Harness harness;
    AppState state;
    bool show_settings = false;
};

TEST_F(CentralPanelTest, ExpiredToastsLeaveTheQueueAndBusyQueuesAreSkipped) {
    // One toast is 4 s old, past the 3 s expiry, and one is new.
    if (auto toasts = dnq_common::models::try_lock_toasts()) {
        toasts->toasts().push_back(toast_made("old", Clock::now() - std::chrono::seconds(4)));
        toasts->toasts().push_back(toast_made("new", Clock::now()));
    }
    dnq_common::models::add_alert_from_code(dnq_common::models::AlertCode::DataExportFailed);
    {
        // While the queues are held elsewhere the frame goes on without them.
        auto alerts = dnq_common::models::try_lock_alerts();
        auto toasts = dnq_common::models::try_lock_toasts();
        ASSERT_TRUE(alerts && toasts);
        // Both locks are held by the test during this frame, so nothing is retired and both toasts
        // are still there.
        harness.frame(panel());
        EXPECT_EQ(toasts->toasts().size(), 2U);
    }
    // Once the locks are released, the next frame drops the expired toast.
    harness.frame(panel());
    auto toasts = dnq_common::models::try_lock_toasts();
    ASSERT_TRUE(toasts);
    ASSERT_EQ(toasts->toasts().size(), 1U);
    EXPECT_EQ(toasts->toasts().front().text, "new");
    auto alerts = dnq_common::models::try_lock_alerts();
    ASSERT_TRUE(alerts);
    EXPECT_EQ(alerts->alerts().size(), 1U);  // shown until closed
}

TEST_F(CentralPanelTest, ImageBeyondTheListShowsNothing) {
    Experiment experiment;
    experiment.current_tab.category = TabCategory::Data;
    // Index 3 points past the single image, so the frame uploads no texture and raises no alert.
    experiment.current_tab.ind = 3;
    experiment.data.images.push_back(loaded_image("a.png", 20, 20));
    state.current_experiment = std::move(experiment);
    harness.frames(2, panel());
    EXPECT_EQ(harness.textures.uploads, 0);
    auto alerts = dnq_common::models::try_lock_alerts();
    ASSERT_TRUE(alerts);
    EXPECT_TRUE(alerts->alerts().empty());
}

class ExperimentViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_queues();
        experiment.current_tab.category = TabCategory::Data;
        // All three images start decoded, so loaded() tells which ones a tab switch has freed.
        experiment.data.images.push_back(loaded_image("a.png", 40, 30));
        experiment.data.images.push_back(loaded_image("b.png", 40, 30));
        experiment.data.images.push_back(loaded_image("c.png", 40, 30));
    }
    void TearDown() override { clear_queues(); }

    void show() {
        harness.frame([this] {
            ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
            ImGui::SetNextWindowSize(ImVec2(1024.0F, 768.0F));
            ImGui::Begin("view_test", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ExperimentCentral{experiment, &harness.textures}.ui();
            ImGui::End();
        });
    }
    // This mirrors a tab switch: the current tab moves into last_* before the new one is set.
    void open(TabCategory category, std::uint64_t ind) {
        auto& tab = experiment.current_tab;
        tab.last_category = tab.category;
        tab.last_ind = tab.ind;
        tab.category = category;
        tab.ind = ind;
    }
    // An image counts as loaded only when it has both a processor and the Loaded state.
    bool loaded(std::size_t i) const {
        const ImageData& image = experiment.data.images[i];
        return image.processor.has_value() && image.load_state == ImageLoadState::Loaded;
    }

    dnq_test::Harness harness;
    Experiment experiment;
};

TEST_F(ExperimentViewTest, MovingToAnotherImageFreesThePreviousOne) {
    show();
    open(TabCategory::Data, 1);
    show();
    // Leaving image 0 directly for image 1 drops its processor and resets it to NotTried.
    EXPECT_FALSE(loaded(0));
    EXPECT_EQ(experiment.data.images[0].load_state, ImageLoadState::NotTried);
    EXPECT_TRUE(loaded(1));

    // Choosing the shown image again keeps it.
    open(TabCategory::Data, 1);
    show();
    EXPECT_TRUE(loaded(1));
}

TEST_F(ExperimentViewTest, DetourThroughMetadataKeepsTheImage) {
    show();
    open(TabCategory::Metadata, 0);
    show();
    open(TabCategory::Data, 2);
    show();
    // The tab before Data 2 was Metadata, not Data 0, so image 0 is not freed.
    EXPECT_TRUE(loaded(0));
    EXPECT_TRUE(loaded(2));
}

TEST_F(ExperimentViewTest, IntensitiesAreRecomputedOnlyWhenTheImageChanged) {
    ImageData& shown = experiment.data.images[0];
    shown.lanes = {lane_at(2), lane_at(20)};
    show();
    // Nothing changed: no recomputation.
    EXPECT_FALSE(shown.lanes[0].roi->intensity.has_value());

    // The Delete key removes the last lane: the image changed, so the rest is measured.
    harness.key(ImGuiKey_Delete, true);
    show();
    harness.key(ImGuiKey_Delete, false);
    show();
    ASSERT_EQ(shown.lanes.size(), 1U);
    ASSERT_TRUE(shown.lanes[0].roi->intensity.has_value());
    // 10 x 10 pixels of 100.
    EXPECT_EQ(shown.lanes[0].roi->intensity->pixel_count, 100U);
}

// A workspace moved aside and replaced while open: its experiment saves into the folder that
// was opened, and its images must be read from there too, or the new folder's pixels would be
// measured under the old ROIs and saved into the old experiment.
TEST_F(ExperimentViewTest, ImagesAreReadFromTheWorkspaceFolderThatWasOpened) {
    namespace fs = std::filesystem;
    // The workspace is loaded while its image holds the value 10, and a handle to that folder is
    // kept. The folder is then renamed, and a new one at the same path gets an image holding 200.
    dnq_test::TempFolder root;
    const fs::path ws = root.path() / "ws";
    fs::create_directories(ws);
    dnq_test::write_file(ws / "blot.png", dnq_test_files::one_pixel_png(10));
    dnq_common::models::AppStats stats;
    auto opened = Experiment::load_or_create(ws, stats);
    ASSERT_TRUE(opened.has_value());
    experiment = std::move(*opened);
    experiment.workspace_folder = dnq_common::platform::OpenFolder::open(ws).value();
    experiment.current_tab.category = TabCategory::Data;

    fs::rename(ws, root.path() / "moved aside");
    fs::create_directories(ws);
    dnq_test::write_file(ws / "blot.png", dnq_test_files::one_pixel_png(200));

    show();
    const ImageData& image = experiment.data.images.at(0);
    ASSERT_EQ(image.load_state, ImageLoadState::Loaded);
    // The samples are a variant, so the 8-bit vector is taken with get_if. The image is 1 x 1, so
    // the vector has one value, and 10 shows it was read from the folder that was opened.
    const auto* samples = std::get_if<std::vector<std::uint8_t>>(&image.processor->image().samples);
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(*samples, (std::vector<std::uint8_t>{10}));
}

}  // namespace
