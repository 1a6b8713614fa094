/*
 * Tests the per-year usage record, AppStats. The constructor stamps a moment, and on_load starts a
 * session: it keeps or zeroes the stored totals by comparing the stored year with the UTC year of
 * that moment. Runtime is read as the base plus the session so far, counters saturate, and the
 * frame-time list is bounded. The helper utc builds exact UTC points, and restored mimics a record
 * read back from storage. Each test builds a record, may call on_load, then inspects the public
 * fields.
 */
#include "dnq_common/models/app_stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

using dnq_common::models::AppStats;
using std::chrono::system_clock;
using ::testing::ElementsAre;

// A UTC moment from its calendar date and time of day.
system_clock::time_point utc(int year, unsigned month, unsigned day,
                             std::chrono::nanoseconds time_of_day = {}) {
    // Going through sys_days pins the point to midnight UTC with no local offset, so the
    // year-boundary cases land exactly where written.
    const std::chrono::sys_days date =
        std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
    // time_of_day is in nanoseconds and the clock's own tick may be coarser, so the cast truncates
    // before adding.
    return system_clock::time_point{date} +
           std::chrono::duration_cast<system_clock::duration>(time_of_day);
}

// A record as the stored state's reader leaves it: stored fields filled in.
AppStats restored(std::int32_t year, double runtime_hrs, system_clock::time_point made) {
    // The constructor first sets session_start to made and the year from it, then the stored
    // fields are overwritten. The four counters get distinct nonzero values so a reset to zero and
    // a kept value can be told apart.
    AppStats stats(made);
    stats.last_start_year = year;
    stats.runtime_hrs = runtime_hrs;
    stats.new_experiment_count = 3;
    stats.new_image_count = 30;
    stats.opened_experiment_count = 4;
    stats.opened_image_count = 40;
    return stats;
}

TEST(AppStatsTest, AFreshRecordTakesTheYearAndSessionStartOfNow) {
    const auto now = utc(2025, 7, 1, std::chrono::hours(12));
    const AppStats stats(now);
    EXPECT_EQ(stats.last_start_year, 2025);
    EXPECT_EQ(stats.runtime_hrs, 0.0);
    EXPECT_EQ(stats.new_experiment_count + stats.new_image_count + stats.opened_experiment_count +
                  stats.opened_image_count,
              0u);
    EXPECT_TRUE(stats.frame_times.empty());
    // The list starts empty, but room for max_frame_times entries is already reserved.
    EXPECT_GE(stats.frame_times.capacity(), 10u);
    EXPECT_EQ(stats.max_frame_times, 10u);
    EXPECT_EQ(stats.runtime_base_hrs, 0.0);
    EXPECT_EQ(stats.session_start, now);
}

// Only a stored year strictly below the current UTC year resets the totals, and a year ahead of
// the clock keeps them. In every case the year becomes the current one.
TEST(AppStatsTest, StartOfSessionRollsOverOnlyIntoALaterYear) {
    struct Case {
        const char* label;
        std::int32_t stored_year;
        bool reset;
    };
    const Case cases[] = {
        {"previous year resets", 2024, true},
        {"same year keeps", 2025, false},
        {"later year (clock set back) keeps", 2026, false},
        {"far past resets", -5, true},
    };
    const auto now = utc(2025, 3, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AppStats stats = restored(c.stored_year, 12.5, now);
        // Seeded so that each case shows on_load clearing the frame times, whether or not the year
        // rolled over.
        stats.frame_times = {1.0, 2.0};
        stats.on_load(now);
        EXPECT_EQ(stats.last_start_year, 2025);
        EXPECT_TRUE(stats.frame_times.empty());
        if (c.reset) {
            EXPECT_EQ(stats.runtime_hrs, 0.0);
            EXPECT_EQ(stats.runtime_base_hrs, 0.0);
            EXPECT_EQ(stats.new_experiment_count, 0u);
            EXPECT_EQ(stats.new_image_count, 0u);
            EXPECT_EQ(stats.opened_experiment_count, 0u);
            EXPECT_EQ(stats.opened_image_count, 0u);
        } else {
            EXPECT_EQ(stats.runtime_hrs, 12.5);
            // The stored runtime becomes the base that session time is added to.
            EXPECT_EQ(stats.runtime_base_hrs, 12.5);
            EXPECT_EQ(stats.new_experiment_count, 3u);
            EXPECT_EQ(stats.opened_image_count, 40u);
        }
        EXPECT_EQ(stats.session_start, now);
    }
}

TEST(AppStatsTest, TheYearIsTheUtcYear) {
    // 23:30 UTC on 31 December is already the new year in a zone ahead of UTC; it still counts
    // as the old year here, and midnight UTC starts the new one.
    EXPECT_EQ(dnq_common::models::utc_year(utc(2024, 12, 31, std::chrono::minutes(23 * 60 + 30))),
              2024);
    EXPECT_EQ(dnq_common::models::utc_year(utc(2025, 1, 1)), 2025);
    EXPECT_EQ(dnq_common::models::utc_year(utc(1969, 12, 31, std::chrono::hours(23))), 1969);
}

// 5,430,700 ms is 5430.7 s, and whole seconds are kept.
TEST(AppStatsTest, RuntimeCountsWholeSecondsOfTheSessionOnTopOfTheBase) {
    const auto start = utc(2025, 5, 5);
    AppStats stats = restored(2025, 12.5, start);
    stats.on_load(start);
    const auto later = start + std::chrono::milliseconds(5'430'700);
    // 12.5 + 5430 / 3600, the 0.7 s dropped.
    EXPECT_DOUBLE_EQ(stats.year_runtime_hrs(later), 12.5 + 5430.0 / 3600.0);
    // Reading the year's runtime leaves the stored runtime_hrs untouched.
    EXPECT_EQ(stats.runtime_hrs, 12.5);
    // A clock that went back 1.5 s counts -1 s (toward zero).
    EXPECT_EQ(stats.session_runtime(start - std::chrono::milliseconds(1500)), -1.0 / 3600.0);
}

// The stored year 2025 is below 2026, so the base is zeroed and only the two session hours remain.
TEST(AppStatsTest, AfterARollOverTheRuntimeIsThisSessionsAlone) {
    const auto start = utc(2026, 1, 1, std::chrono::hours(1));
    AppStats stats = restored(2025, 400.0, start);
    stats.on_load(start);
    EXPECT_EQ(stats.year_runtime_hrs(start + std::chrono::hours(2)), 2.0);
}

// Each count call adds one experiment plus the given image count. An opened experiment with 0
// images still counts, which is why opened_experiment_count reaches 2.
TEST(AppStatsTest, CountersRiseAndSaturate) {
    AppStats stats(utc(2025, 1, 1));
    stats.count_new_experiment(7);
    stats.count_opened_experiment(0);
    stats.count_opened_experiment(5);
    EXPECT_EQ(stats.new_experiment_count, 1u);
    EXPECT_EQ(stats.new_image_count, 7u);
    EXPECT_EQ(stats.opened_experiment_count, 2u);
    EXPECT_EQ(stats.opened_image_count, 5u);

    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    stats.new_experiment_count = kMax;
    stats.new_image_count = kMax - 1;
    stats.opened_experiment_count = kMax;
    stats.opened_image_count = kMax;
    // kMax - 1 + 5 would wrap, and it stops at kMax instead; adds of 1 at kMax stay at kMax.
    stats.count_new_experiment(5);
    stats.count_opened_experiment(1);
    EXPECT_EQ(stats.new_experiment_count, kMax);
    EXPECT_EQ(stats.new_image_count, kMax);
    EXPECT_EQ(stats.opened_experiment_count, kMax);
    EXPECT_EQ(stats.opened_image_count, kMax);
}

TEST(AppStatsTest, FrameTimesKeepTheLastTenInMillisecondsOfWholeMicroseconds) {
    AppStats stats(utc(2025, 1, 1));
    // Fills the list to its limit of 10 with 1 through 10 ms.
    for (int i = 1; i <= 10; ++i) stats.add_frame_time(std::chrono::milliseconds(i));
    EXPECT_EQ(stats.frame_times.size(), 10u);
    // 16,667,999 ns is 16,667 whole microseconds: 16.667 ms.
    stats.add_frame_time(std::chrono::nanoseconds(16'667'999));
    EXPECT_THAT(stats.frame_times,
                ElementsAre(2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 16667 * 0.001));
}

}  // namespace
