// The process-wide feature switches and their lock, which is only ever tried.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <utility>

#include "dnq_common/models/settings.hpp"

namespace {

using dnq_common::models::Feature;
using dnq_common::models::feature_enabled;
using dnq_common::models::GlobalAppSettings;
using dnq_common::models::set_feature_enabled;
using dnq_common::models::try_lock_global_app_settings;

// Puts the defaults back around each test: the settings are process-wide.
class FeatureSettings : public ::testing::Test {
  protected:
    // Both hooks reset the settings, because they are process-wide and would otherwise carry one
    // test's switches into the next test.
    void SetUp() override { replace_settings(GlobalAppSettings::defaults()); }
    void TearDown() override { replace_settings(GlobalAppSettings::defaults()); }

    // The settings are moved in while the tried lock is held. If the lock is busy, ASSERT_TRUE
    // returns from this void helper and leaves the settings unchanged.
    static void replace_settings(GlobalAppSettings settings) {
        auto locked = try_lock_global_app_settings();
        ASSERT_TRUE(locked.has_value());
        locked->settings() = std::move(settings);
    }
};

// Holds the settings' lock from another thread until destroyed (trying a std::mutex the
// same thread holds is undefined).
class HeldElsewhere {
  public:
    // The constructor blocks on locked_ until the thread has tried the lock, so held() is already
    // set when construction ends. The thread keeps its lock alive until release_ counts down.
    HeldElsewhere()
        : thread_([this] {
              auto locked = try_lock_global_app_settings();
              held_ = locked.has_value();
              locked_.count_down();
              release_.wait();
          }) {
        locked_.wait();
    }
    // Releasing the latch lets the thread's lock go out of scope. The join makes sure the lock is
    // free again before the object is gone.
    ~HeldElsewhere() {
        release_.count_down();
        thread_.join();
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    bool held() const { return held_; }

  private:
    std::latch locked_{1};
    std::latch release_{1};
    bool held_ = false;
    // Declared last, so the latches and held_ that the thread uses are already constructed when
    // the thread starts.
    std::thread thread_;
};

TEST(FeatureSettingsDeathTest, AFreshProcessHasTheModelFeatureOn) {
    // A child process of its own, so no other test has touched the settings yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit ends the child at once without exit handlers. The exit code carries the check's
    // result: 0 when the feature is on, 1 when it is off.
    EXPECT_EXIT(std::_Exit(feature_enabled(Feature::AiBandDetection) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(FeatureSettings, DefaultsHoldOneEntrySwitchedOn) {
    const GlobalAppSettings defaults = GlobalAppSettings::defaults();
    ASSERT_EQ(defaults.features.size(), 1U);
    EXPECT_TRUE(defaults.features.at(Feature::AiBandDetection));
    EXPECT_EQ(debug_text(defaults), "GlobalAppSettings { features: {AiBandDetection: true} }");
    EXPECT_EQ(enum_name(Feature::AiBandDetection), "AiBandDetection");
}

TEST_F(FeatureSettings, SwitchingChangesWhatIsRead) {
    set_feature_enabled(Feature::AiBandDetection, false);
    EXPECT_FALSE(feature_enabled(Feature::AiBandDetection));
    {
        auto locked = try_lock_global_app_settings();
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ(debug_text(locked->settings()),
                  "GlobalAppSettings { features: {AiBandDetection: false} }");
    }
    set_feature_enabled(Feature::AiBandDetection, true);
    EXPECT_TRUE(feature_enabled(Feature::AiBandDetection));
}

TEST_F(FeatureSettings, AMissingEntryReadsAsOffUntilSet) {
    // Empty settings have no entry for the feature. Setting it adds the entry, and the result then
    // equals the defaults.
    replace_settings(GlobalAppSettings{});
    EXPECT_FALSE(feature_enabled(Feature::AiBandDetection));
    set_feature_enabled(Feature::AiBandDetection, true);
    EXPECT_TRUE(feature_enabled(Feature::AiBandDetection));
    auto locked = try_lock_global_app_settings();
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(locked->settings(), GlobalAppSettings::defaults());
}

TEST_F(FeatureSettings, ABusyLockReadsAsOffAndSkipsChanges) {
    {
        HeldElsewhere holder;
        ASSERT_TRUE(holder.held());
        // With the lock busy, a read answers off instead of waiting.
        EXPECT_FALSE(feature_enabled(Feature::AiBandDetection));
        EXPECT_FALSE(try_lock_global_app_settings().has_value());
        // This would switch the feature off. The check after the block shows it was ignored.
        set_feature_enabled(Feature::AiBandDetection, false);
    }
    // The change made while the lock was busy was dropped.
    EXPECT_TRUE(feature_enabled(Feature::AiBandDetection));
}

}  // namespace
