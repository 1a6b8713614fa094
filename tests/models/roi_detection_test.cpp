#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/image_processing/lane_split.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/platform/logging.hpp"
#include "support/detection.hpp"

namespace dnq_common::models {
namespace {

using dnq_test::Blot;
using dnq_test::Box;
using dnq_test::boxes;
using dnq_test::proposal_for;
using dnq_test::roi;
using dnq_test::with_model_loaded;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- Backfill ------------------------------------------------------------------------------

// `added`: the ROIs the backfill adds; the result is the input and these, sorted by x (equal x
// keeping their order).
struct BackfillCase {
    std::string label;
    std::vector<Box> input;
    std::vector<Box> added;
};

void expect_backfill(const std::vector<BackfillCase>& cases) {
    for (const BackfillCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Region> regions;
        for (const Box& box : c.input) regions.push_back(roi(box));
        Region::interpolate(regions);
        std::vector<Box> expected = c.input;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        std::ranges::stable_sort(expected, {}, &Box::x);
        EXPECT_THAT(boxes(regions), ElementsAreArray(expected));
    }
}

TEST(RegionInterpolate, FillsGapsWithEvenlySpacedSlots) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Expected values worked by hand from the slot rule: count = gap / w, spacing =
    // (gap mod w) / (count + 1), slot k from s + (k-1) step to that + step, x = slot centre - w
    // / 2.
    const std::vector<BackfillCase> cases = {
        {"worked example: three slots between the second and third region",
         {{100, 50, 40, 20}, {150, 52, 38, 18}, {330, 61, 42, 22}},
         {{195, 54, 40, 20}, {240, 57, 40, 20}, {285, 59, 40, 20}}},
        {"gap equal to the width: one slot starting at the previous end",
         {{100, 50, 40, 20}, {180, 55, 40, 20}},
         {{140, 53, 40, 20}}},
        {"gap one less than the width: nothing added", {{100, 50, 40, 20}, {179, 55, 40, 20}}, {}},
        {"y steps upward, the half rounds away from zero",
         // y_step = (50 - 61) / 2 = -5.5: 61 - 5.5 = 55.5 gives 56.
         {{0, 61, 10, 5}, {20, 50, 10, 5}},
         {{10, 56, 10, 5}}},
        {"three regions: the shorter centre distance is the pitch",
         // Centres 5, 40, 60: pitch 20, so 35 is two lane steps (1.75 rounds to 2) and 20 one.
         // The lane between centres 5 and 40 is centred on 22.5: x 17.5, the half toward the
         // gap's middle (here the middle itself: up).
         {{0, 0, 10, 5}, {35, 0, 10, 5}, {55, 30, 10, 5}},
         {{18, 0, 10, 5}}},
        {"overlapping neighbours: no gap", {{100, 50, 40, 20}, {120, 50, 40, 20}}, {}},
        {"unsorted input comes out sorted by x, equal x keeping their order",
         {{100, 1, 40, 20}, {90, 2, 40, 20}, {90, 3, 40, 20}},
         {}},
        {"a single region: nothing to do", {{100, 50, 40, 20}}, {}},
        {"reference width 0: no backfill, no division by zero",
         {{100, 50, 0, 20}, {200, 50, 40, 20}, {400, 50, 40, 20}},
         {}},
        {"reference height 0: no backfill", {{100, 50, 40, 0}, {200, 50, 40, 20}}, {}},
        {"previous region ending beyond the 32-bit range: no wrap-around",
         {{kMax - 10, 50, 40, 20}, {kMax, 50, 40, 20}},
         {}},
        {"slot next to the 32-bit end keeps its coordinates exact",
         {{kMax - 100, 0, 40, 20}, {kMax - 20, kMax, 40, 20}},
         {{kMax - 60, 2147483648u, 40, 20}}},
    };
    expect_backfill(cases);
}

TEST(RegionInterpolate, CountsAndCentresMissingLanesByThePitch) {
    // Expected values worked by hand: lane centres are x + width / 2; the pitch is the centre
    // distance that most distances are whole multiples of; a pair d apart misses
    // round(d / pitch) - 1 lanes, centred at equal steps between the pair's centres, each
    // ROI as wide and high as the first region.
    const std::vector<BackfillCase> cases = {
        {"one empty lane where bands are narrower than their lanes: one ROI, not two",
         // Centres 40, 100, 160, 280, 340: pitch 60; 160 .. 280 is two steps, the missing
         // centre 220. (The space 180 .. 260 would hold two reference widths.)
         {{20, 50, 40, 20},
          {80, 50, 40, 20},
          {140, 50, 40, 20},
          {260, 50, 40, 20},
          {320, 50, 40, 20}},
         {{200, 50, 40, 20}}},
        {"two adjacent empty lanes",
         // Centres 40, 100, 280, 340: 100 .. 280 is three steps: centres 160 and 220.
         {{20, 50, 40, 20}, {80, 50, 40, 20}, {260, 50, 40, 20}, {320, 50, 40, 20}},
         {{140, 50, 40, 20}, {200, 50, 40, 20}}},
        {"an empty lane on a gel of nearly touching lanes (pitch 45, bands 40)",
         // Centres 20, 65, 110, 200, 245: the missing centre is 155.
         {{0, 0, 40, 10}, {45, 0, 40, 10}, {90, 0, 40, 10}, {180, 0, 40, 10}, {225, 0, 40, 10}},
         {{135, 0, 40, 10}}},
        {"two empty lanes on a widely spaced gel (pitch 100, bands 40)",
         // Centres 20, 120, 220, 520, 620: 220 .. 520 is three steps: centres 320 and 420.
         // (The space 240 .. 500 would hold six reference widths.)
         {{0, 0, 40, 10}, {100, 0, 40, 10}, {200, 0, 40, 10}, {500, 0, 40, 10}, {600, 0, 40, 10}},
         {{300, 0, 40, 10}, {400, 0, 40, 10}}},
        {"slightly varying pitch across a wide gap",
         // Centres 20, 74, 134, 200, 260, 560, 620: one-lane distances 54, 60, 66, 60, 60
         // (median 60, where the shortest, 54, would count 300 as 5.6 steps); 260 .. 560 is
         // five steps: centres 320, 380, 440, 500.
         {{0, 0, 40, 10},
          {54, 0, 40, 10},
          {114, 0, 40, 10},
          {180, 0, 40, 10},
          {240, 0, 40, 10},
          {540, 0, 40, 10},
          {600, 0, 40, 10}},
         {{300, 0, 40, 10}, {360, 0, 40, 10}, {420, 0, 40, 10}, {480, 0, 40, 10}}},
        {"a smile: x by the pitch, y half way between the neighbours",
         // y = 47 + (52 - 47) / 2 = 49.5, rounded away from zero to 50.
         {{0, 40, 40, 20},
          {60, 44, 40, 20},
          {120, 47, 40, 20},
          {240, 52, 40, 20},
          {300, 53, 40, 20}},
         {{180, 50, 40, 20}}},
        {"a pair two lanes apart does not set the pitch, wherever it stands",
         // Centres 20, 140, 200: pitch 60 (120 is two steps, not the pitch).
         {{0, 0, 40, 10}, {120, 0, 40, 10}, {180, 0, 40, 10}},
         {{60, 0, 40, 10}}},
        {"a reference wider than the bands: the ROI centred on the empty lane",
         // Reference centre 30 around a band 10 .. 50; band centres 90, 150, 270: the missing
         // centre is 210, so the 60-wide ROI starts at 180.
         {{0, 0, 60, 10}, {70, 0, 40, 10}, {130, 0, 40, 10}, {250, 0, 40, 10}},
         {{180, 0, 60, 10}}},
        {"a stray beside a lane neither sets the pitch nor gets a lane",
         // A 4-wide speck at 102 just right of the band at 60: centres 20, 80, 104, 140, 200,
         // 260, 380. Its distances 24 (under 3/4 of the width) and 36 fit no pitch of 60; the
         // lanes outvote it, and only 260 .. 380 is two steps.
         {{0, 0, 40, 10},
          {60, 0, 40, 10},
          {102, 0, 4, 10},
          {120, 0, 40, 10},
          {180, 0, 40, 10},
          {240, 0, 40, 10},
          {360, 0, 40, 10}},
         {{300, 0, 40, 10}}},
        {"a speck in the middle of a gap: no half pitch, the empty lane still found",
         // Bands 30 wide every 60 and a 4-wide speck centred at 105, half way between the
         // centres 75 and 135 (distances of 30 would make a pitch of their own): it has no say,
         // and the lane at 180 is the one missing.
         {{0, 0, 30, 10},
          {60, 0, 30, 10},
          {103, 0, 4, 10},
          {120, 0, 30, 10},
          {240, 0, 30, 10},
          {300, 0, 30, 10}},
         {{180, 0, 30, 10}}},
        {"a speck beside an empty lane: the lane is filled between the bands around it",
         // Centres 15, 75, [135], 195, 255 and a speck centred at 102: the missing lane is
         // centred between 75 and 195, not between the speck and 195.
         {{0, 0, 30, 10}, {60, 0, 30, 10}, {100, 0, 4, 10}, {180, 0, 30, 10}, {240, 0, 30, 10}},
         {{120, 0, 30, 10}}},
        {"a band found only in part is its lane: nothing added beside it",
         // A 10-wide piece centred at 135, where lane 2's centre falls.
         {{0, 0, 30, 10}, {60, 0, 30, 10}, {130, 0, 10, 10}, {180, 0, 30, 10}, {240, 0, 30, 10}},
         {}},
        {"two regions show no pitch: as many reference widths as the space holds",
         // Space 60 .. 140 = 80: two slots of 40 from 60.
         {{20, 50, 40, 20}, {140, 50, 40, 20}},
         {{60, 50, 40, 20}, {100, 50, 40, 20}}},
    };
    expect_backfill(cases);
}

TEST(RegionInterpolate, StraysAndTheBoundsOfTheLaneGrid) {
    // Expected values worked by hand from the grid rules: witnesses are regions at least half
    // the first region wide and two thirds of the median width; the pitch is the one whose
    // grid leaves the fewest empty lanes and witnesses off it; a distance counts as one lane
    // step within a quarter step; regions off the grid take a missing lane within a quarter
    // pitch of its centre.
    const std::vector<BackfillCase> cases = {
        {"ten contiguous lanes and a 20-wide stray half way between two: no lane added",
         // Lanes 40 wide every 60, the stray centred at 290 between the centres 260 and 320:
         // it is no witness, so the pitch stays 60 and no gap is two steps.
         {{0, 0, 40, 10},
          {60, 0, 40, 10},
          {120, 0, 40, 10},
          {180, 0, 40, 10},
          {240, 0, 40, 10},
          {280, 0, 20, 10},
          {300, 0, 40, 10},
          {360, 0, 40, 10},
          {420, 0, 40, 10},
          {480, 0, 40, 10},
          {540, 0, 40, 10}},
         {}},
        {"bands exactly half the slot wide are lanes, not specks",
         // Slot 40, bands 20 wide centred at 80, 140, 260, 320 (and the reference at 20): the
         // pitch 60 puts the missing lane at 200. (As specks they would show no pitch, and the
         // 100 columns between 150 and 250 would take two slot widths.)
         {{0, 0, 40, 10}, {70, 0, 20, 10}, {130, 0, 20, 10}, {250, 0, 20, 10}, {310, 0, 20, 10}},
         {{180, 0, 40, 10}}},
        {"a distance 1.22 steps long is one lane step",
         // Centres 20, 120, 220, 320, 442, 642: one-lane distances 100 (four) and 122, median
         // 100; 442 .. 642 is two steps, the missing centre 542. (Were 122 not one step, the
         // lanes 320 .. 642 would be three steps and the missing ones centred at 427 and 535.)
         {{0, 0, 40, 10},
          {100, 0, 40, 10},
          {200, 0, 40, 10},
          {300, 0, 40, 10},
          {422, 0, 40, 10},
          {622, 0, 40, 10}},
         {{522, 0, 40, 10}}},
        {"the median of an even number of one-lane distances is the mean of the middle two",
         // Centres 20, 120, 230, 330, 440, 710: one-lane distances 100, 100, 110, 110, median
         // 105. 270 / 105 = 2.57 is three steps (270 / 110 = 2.45 would be two): two lanes of
         // step 90, centred at 530 and 620.
         {{0, 0, 40, 10},
          {100, 0, 40, 10},
          {210, 0, 40, 10},
          {310, 0, 40, 10},
          {420, 0, 40, 10},
          {690, 0, 40, 10}},
         {{510, 0, 40, 10}, {600, 0, 40, 10}}},
        {"centres closer than three quarters of a slot are no lane step",
         // Slot 40, bands 22 wide with centres 26 apart (46, 72, 98, 150): ROIs of the
         // reference's width there would overlap by more than a quarter, so no pitch is seen
         // and no space between the boxes holds a slot.
         {{0, 0, 40, 10}, {35, 0, 22, 10}, {61, 0, 22, 10}, {87, 0, 22, 10}, {139, 0, 22, 10}},
         {}},
        {"a speck three tenths of a pitch from a missing lane's centre does not take it",
         // Lanes 30 wide every 60 (centres 15, 75, 195, 255); the speck is centred at 153, 18
         // from the missing centre 135 (a quarter pitch is 15): the lane is still filled.
         {{0, 0, 30, 10}, {60, 0, 30, 10}, {148, 0, 10, 10}, {180, 0, 30, 10}, {240, 0, 30, 10}},
         {{120, 0, 30, 10}}},
    };
    expect_backfill(cases);
}

TEST(RegionInterpolate, AddedRegionsAreNewWithoutIntensity) {
    std::vector<Region> regions = {roi({0, 0, 10, 5}), roi({20, 0, 10, 5})};
    regions[0].intensity = Intensity{};
    const Region first = regions[0];
    const Region last = regions[1];
    Region::interpolate(regions);
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0], first);
    EXPECT_EQ(regions[2], last);
    EXPECT_FALSE(regions[1].intensity.has_value());
    EXPECT_NE(regions[1].id, first.id);
    EXPECT_NE(regions[1].id, last.id);
}

TEST(RegionInterpolate, EmptyListStaysEmpty) {
    std::vector<Region> regions;
    Region::interpolate(regions);
    EXPECT_TRUE(regions.empty());
}

// --- ROI detection ------------------------------------------------------------------------

// The lanes of the gel below: 30 x 10 bands every 40 columns from x 20, rows 40 .. 49.
constexpr std::uint32_t kGelWidth = 320;
constexpr std::uint32_t kGelHeight = 100;
constexpr std::uint32_t kLaneCount = 7;
constexpr Box kLaneBand{20, 40, 30, 10};

Box lane_band(std::uint32_t lane, std::uint32_t y_shift = 0) {
    return {kLaneBand.x + 40 * lane, kLaneBand.y + y_shift, kLaneBand.width, kLaneBand.height};
}

Blot gel(std::vector<std::uint32_t> y_shifts = std::vector<std::uint32_t>(kLaneCount, 0)) {
    Blot blot{kGelWidth, kGelHeight};
    for (std::uint32_t lane = 0; lane < kLaneCount; ++lane)
        blot.band(lane_band(lane, y_shifts[lane]));
    return blot;
}

// Detection with the switch off, as the threshold path runs it.
class RoiDetection : public ::testing::Test {
  protected:
    void SetUp() override { set_feature_enabled(Feature::AiBandDetection, false); }
    void TearDown() override { set_feature_enabled(Feature::AiBandDetection, true); }

    static std::vector<Box> detect(const Blot& blot, Box reference) {
        return blot.detect(reference);
    }
};

TEST_F(RoiDetection, ProposesOneRoiPerLaneOnAThresholdedGel) {
    // Window for the reference on lane 0: x in (50, 290), y in (25, 65).
    std::vector<Box> expected = {kLaneBand};
    for (std::uint32_t lane = 1; lane < kLaneCount; ++lane) {
        expected.push_back(proposal_for(lane_band(lane)));
    }

    Blot split = gel();
    // Lane 2 broken in two by an empty row: both pieces lie in one column and are merged.
    split.band({lane_band(2).x, 45, 30, 1}, 0);

    Blot with_strays = gel();
    with_strays
        .band({60, 5, 30, 10})    // above the window: least y 5 <= 25
        .band({100, 70, 30, 10})  // below it: least y 70 >= 65
        .band({295, 40, 20, 10})  // right of it: least x 295 >= 290
        .band({2, 42, 10, 6});    // left of it: least x 2 <= 50

    const struct {
        std::string label;
        Blot blot;
    } cases[] = {
        {"evenly spaced lanes", gel()},
        {"a lane split in two pieces", split},
        {"bands outside the window", with_strays},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(detect(c.blot, kLaneBand), ElementsAreArray(expected));
    }
}

TEST_F(RoiDetection, BackfillsAMissingLane) {
    Blot blot = gel();
    blot.band(lane_band(3), 0);
    // Proposals are 29 wide (greatest minus least x): centres 60 + 14.5 = 74.5 and on every
    // 40 columns. Lane 2's centre 114.5 and lane 4's 194.5 are two steps apart: the missing
    // centre is 154.5, so the 30-wide ROI starts at 139.5, the half going up: 140, the band.
    EXPECT_THAT(detect(blot, kLaneBand),
                ElementsAreArray(std::vector<Box>{kLaneBand,
                                                  proposal_for(lane_band(1)),
                                                  proposal_for(lane_band(2)),
                                                  {140, 40, 30, 10},
                                                  proposal_for(lane_band(4)),
                                                  proposal_for(lane_band(5)),
                                                  proposal_for(lane_band(6))}));
}

TEST_F(RoiDetection, SpecksOffTheLaneGridAreNoLanes) {
    // A 3 x 3 speck (proposal 2 x 2) in the space between lanes 0 and 1: centre 54, 19 from
    // the reference's centre 35 and 20.5 from lane 1's 74.5, where the pitch is 40.
    constexpr Box kBetweenLanes{53, 44, 3, 3};
    // The same speck on lane 3's centre (154.5) with lane 3's band gone: a band found in part.
    constexpr Box kOnLane3{153, 44, 3, 3};
    std::vector<Box> all_lanes = {kLaneBand};
    for (std::uint32_t lane = 1; lane < kLaneCount; ++lane)
        all_lanes.push_back(proposal_for(lane_band(lane)));
    std::vector<Box> lane3_in_part = all_lanes;
    lane3_in_part[3] = proposal_for(kOnLane3);

    Blot two_lanes{kGelWidth, kGelHeight};
    two_lanes.band(lane_band(0)).band(lane_band(1)).band(kBetweenLanes);

    const struct {
        std::string label;
        Blot blot;
        std::vector<Box> expected;
    } cases[] = {
        {"a speck between two lanes is dropped", gel().band(kBetweenLanes), all_lanes},
        {"a speck where a missing lane's centre falls is that lane",
         gel().band(lane_band(3), 0).band(kOnLane3), lane3_in_part},
        // One distance between lanes shows no pitch: nothing to judge the speck by.
        {"no pitch seen: the speck stays",
         two_lanes,
         {kLaneBand, proposal_for(kBetweenLanes), proposal_for(lane_band(1))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(detect(c.blot, kLaneBand), ElementsAreArray(c.expected));
    }
}

TEST_F(RoiDetection, FollowsASmilingGel) {
    // Lanes sink toward the middle; lane 2 is missing and backfilled half way between its
    // neighbours: y = 43 + (48 - 43) / 2 = 45.5, rounded to 46; x as in the missing-lane case,
    // centred between lane 1's centre 74.5 and lane 3's 154.5: x = 114.5 - 15, up to 100.
    const std::vector<std::uint32_t> shifts = {0, 3, 6, 8, 6, 3, 0};
    Blot blot = gel(shifts);
    blot.band(lane_band(2, shifts[2]), 0);
    EXPECT_THAT(detect(blot, kLaneBand),
                ElementsAreArray(std::vector<Box>{kLaneBand,
                                                  proposal_for(lane_band(1, 3)),
                                                  {100, 46, 30, 10},
                                                  proposal_for(lane_band(3, 8)),
                                                  proposal_for(lane_band(4, 6)),
                                                  proposal_for(lane_band(5, 3)),
                                                  proposal_for(lane_band(6, 0))}));
}

// A row of 12 lanes every 80 columns from x 40, bands 40 x 12, whose band tops lie at
// `tops[lane]`; `empty` lanes have no band. Another row (another protein) follows it at
// `other_offset` rows, band for band, in every lane.
struct RowOfLanes {
    std::vector<std::uint32_t> tops;
    std::vector<std::uint32_t> empty;
    std::int32_t other_offset = 0;

    static constexpr std::uint32_t kPitch = 80;
    static constexpr std::uint32_t kLanes = 12;

    static Box band(std::uint32_t lane, std::uint32_t top) {
        return {40 + kPitch * lane, top, 40, 12};
    }
    bool is_empty(std::uint32_t lane) const {
        return std::ranges::find(empty, lane) != empty.end();
    }
    Blot blot() const {
        Blot blot{1100, 320};
        for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
            if (!is_empty(lane)) blot.band(band(lane, tops[lane]));
            if (other_offset != 0) {
                blot.band(band(lane, static_cast<std::uint32_t>(
                                         static_cast<std::int32_t>(tops[lane]) + other_offset)));
            }
        }
        return blot;
    }
};

// Band tops of a row starting at `first` and sinking `per_lane` rows per lane (negative: rising),
// rounded to whole rows.
std::vector<std::uint32_t> tilted(std::uint32_t first, double per_lane) {
    std::vector<std::uint32_t> tops;
    for (std::uint32_t lane = 0; lane < RowOfLanes::kLanes; ++lane) {
        tops.push_back(static_cast<std::uint32_t>(std::lround(first + per_lane * lane)));
    }
    return tops;
}

// A row sagging by `sag` rows in its middle (a smile), level at its ends.
std::vector<std::uint32_t> smiling(std::uint32_t first, double sag) {
    std::vector<std::uint32_t> tops;
    const double middle = (RowOfLanes::kLanes - 1) / 2.0;
    for (std::uint32_t lane = 0; lane < RowOfLanes::kLanes; ++lane) {
        const double t = (lane - middle) / middle;
        tops.push_back(static_cast<std::uint32_t>(std::lround(first + sag * (1 - t * t))));
    }
    return tops;
}

TEST_F(RoiDetection, FollowsTheReferencesRowAndNoOther) {
    // 3 degrees over a pitch of 80 is 4.19 rows per lane, 46 rows (nearly 4 band heights)
    // across the row; a gap of one band height (12 rows) or one and a half (18) to the next
    // row. Each lane must get one ROI, on its own band where it has one; an empty lane a ROI
    // centred on where its band would be, never the other row's band.
    const struct {
        std::string label;
        RowOfLanes row;
    } cases[] = {
        {"level, the next row one band height below, two lanes empty",
         {std::vector<std::uint32_t>(RowOfLanes::kLanes, 100), {3, 7}, 24}},
        {"level, the row above one band height away, a lane empty",
         {std::vector<std::uint32_t>(RowOfLanes::kLanes, 100), {5}, -24}},
        {"tilted 3 degrees down, the next row 1.5 band heights below, two lanes empty",
         {tilted(60, 4.19), {5, 6}, 30}},
        {"tilted 3 degrees up, the row above 1.5 band heights away, the second lane empty",
         {tilted(200, -4.19), {1}, -30}},
        {"tilted 1.7 degrees down, no other row", {tilted(60, 2.37), {}, 0}},
        {"smiling by 1.5 band heights, the next row 1.5 band heights below, a lane empty",
         {smiling(60, 18), {4}, 30}},
        {"smiling by 1.5 band heights, the row above 1.5 band heights away",
         {smiling(100, 18), {8}, -30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const RowOfLanes& row = c.row;
        const Box reference = RowOfLanes::band(0, row.tops[0]);
        const std::vector<Box> found = detect(row.blot(), reference);
        ASSERT_EQ(found.size(), RowOfLanes::kLanes);
        EXPECT_EQ(found[0], reference);
        for (std::uint32_t lane = 1; lane < RowOfLanes::kLanes; ++lane) {
            SCOPED_TRACE("lane " + std::to_string(lane));
            const Box band = RowOfLanes::band(lane, row.tops[lane]);
            if (!row.is_empty(lane)) {
                EXPECT_EQ(found[lane], proposal_for(band));
                continue;
            }
            // Backfilled at the reference's size: centred on the lane to a pixel, and on the
            // row's height to a quarter band.
            const Box& roi = found[lane];
            EXPECT_EQ(roi.width, reference.width);
            EXPECT_NEAR(2.0 * roi.x + roi.width, 2.0 * band.x + band.width, 2.0);
            EXPECT_NEAR(2.0 * roi.y + roi.height, 2.0 * band.y + band.height, 6.0);
        }
    }
}

// 8 lanes every 100 columns from x 30, bands 40 x 12 at row 100 of a 1024 x 256 image (the
// model sees it at its own size), the reference drawn on the first band; each case adds one
// thing that is no lane of its own. `expected`: the reference and one proposal per lane.
struct LaneCountCase {
    std::string label;
    Blot blot;
    std::vector<Box> expected;
};

std::vector<LaneCountCase> lane_count_cases() {
    const struct {
        std::string label;
        std::vector<Box> extra;
    } extras[] = {
        {"a 24 x 8 blob half way between lanes 3 and 4", {{388, 102, 24, 8}}},
        {"a 24 x 8 blob a third of the way from lane 3 to lane 4", {{371, 102, 24, 8}}},
        // Where the grid puts a lane past the last one, a blob is taken for a faint band found
        // in part; between those places it is no lane.
        {"a 24 x 8 blob one and a half pitches beyond the last lane", {{888, 102, 24, 8}}},
        {"a 24 x 8 blob a third of a pitch beyond the last lane", {{771, 102, 24, 8}}},
        {"a hair two pitches beyond the last lane", {{948, 90, 3, 30}}},
        // Lane 5's band (530 .. 569) found as two pieces side by side: 530 .. 551 and
        // 554 .. 569.
        {"a band in two pieces side by side", {}},
    };
    std::vector<LaneCountCase> cases;
    for (const auto& extra : extras) {
        LaneCountCase c{extra.label, Blot{1024, 256}, {}};
        for (std::uint32_t lane = 0; lane < 8; ++lane) {
            const Box band{30 + 100 * lane, 100, 40, 12};
            c.blot.band(band);
            c.expected.push_back(lane == 0 ? band : proposal_for(band));
        }
        for (const Box& box : extra.extra) c.blot.band(box);
        if (extra.extra.empty()) c.blot.band({552, 100, 2, 12}, 0);
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST_F(RoiDetection, ABlobOrAPieceNeverChangesTheLaneCount) {
    for (const LaneCountCase& c : lane_count_cases()) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(detect(c.blot, c.expected.front()), ElementsAreArray(c.expected));
    }
}

TEST_F(RoiDetection, ReferenceCopyComesFirstUnchanged) {
    Region reference = roi(kLaneBand);
    reference.intensity = Intensity{};
    reference.intensity->raw_summed = 7;
    const std::vector<Region> regions = gel().image().roi_detection(reference);
    ASSERT_EQ(regions.size(), kLaneCount);
    EXPECT_EQ(regions[0], reference);
    for (std::size_t i = 1; i < regions.size(); ++i) {
        EXPECT_FALSE(regions[i].intensity.has_value());
        EXPECT_NE(regions[i].id, reference.id);
    }
}

TEST_F(RoiDetection, SearchWindowAndRowReachBounds) {
    // One blob per case (its proposal one pixel smaller each way, at its corner); it is
    // proposed only when it lies in the window and in the reference's row.
    // Reference height 10 (centre 45): margin 15, least x in (50, ..), least y above 25; the
    // row takes vertical centres within 10 of 45.
    // Reference height 5 (centre 42): margin round(7.5) = 8, least y above 32, centres within
    // 5 of 42.
    // Right bound: a 30-wide ROI centred on a 10-wide blob (proposal width 9) starts 10 left
    // of it and must end by column 320, so the blob may start at 300 at most.
    const Box tall = kLaneBand;
    const Box flat{20, 40, 30, 5};
    // Near the top: y 10 - 15 would be -5, so the window reaches the image's first row.
    const Box near_top{20, 10, 30, 10};
    // y 15 - 15 is exactly 0: the bound is a real one and stays strict.
    const Box margin_from_top{20, 15, 30, 10};
    const struct {
        std::string label;
        Box reference;
        Box blob;
        bool proposed;
        std::optional<Box> as = std::nullopt;  // the proposal where it is not the blob's own
    } cases[] = {
        {"least x on x_low", tall, {50, 40, 10, 5}, false},
        {"least x just right of x_low", tall, {51, 40, 10, 5}, true},
        {"the last blob whose centred ROI fits the image", tall, {300, 40, 10, 5}, true},
        {"one column further a speck's ROI would cross the edge", tall, {301, 40, 10, 5}, false},
        // A band half the reference wide or more (proposal width 15 of 30): its ROI is moved
        // left to end on column 320, at x 290, where it still covers the band.
        {"a band whose centred ROI would cross the edge is moved in",
         tall,
         {298, 40, 16, 5},
         true,
         Box{290, 40, 30, 4}},
        {"a band on the image's last column", tall, {304, 40, 16, 5}, true, Box{290, 40, 30, 4}},
        {"a speck (proposal width 14) on the last column stays out", tall, {305, 40, 15, 5}, false},
        // Rows 33 .. 37, centre 35; rows 32 .. 36, centre 34.
        {"centre one reference height above the row's", tall, {100, 33, 10, 5}, true},
        {"centre further above: another row", tall, {100, 32, 10, 5}, false},
        {"centre one reference height below the row's", tall, {100, 53, 10, 5}, true},
        {"centre further below: another row", tall, {100, 54, 10, 5}, false},
        {"flat reference: centre 5 above", flat, {100, 35, 10, 5}, true},
        {"flat reference: centre 6 above", flat, {100, 34, 10, 5}, false},
        // Blobs twice the reference's height, as far above the row's centre as it reaches, up
        // to the window's top bound.
        {"least y on y_low", tall, {100, 25, 10, 21}, false},
        {"least y just below y_low", tall, {100, 26, 10, 21}, true},
        // Rows 30 .. 51 (centre 40.5, off the row's 45): this row's band run together with
        // something above it; the lane is the reference's height about the row's line.
        {"more than twice the reference height: the slice on the row's line",
         tall,
         {100, 30, 10, 22},
         true,
         Box{100, 40, 9, 10}},
        {"half margin rounds up: least y on y_low", flat, {100, 32, 10, 11}, false},
        {"half margin rounds up: least y just below y_low", flat, {100, 33, 10, 11}, true},
        {"window cut by the image's top: a band on row 0", near_top, {100, 0, 10, 21}, true},
        {"window ending exactly at row 0: least y on y_low",
         margin_from_top,
         {100, 0, 10, 21},
         false},
        {"window ending exactly at row 0: least y just below y_low",
         margin_from_top,
         {100, 1, 10, 21},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Blot blot{kGelWidth, kGelHeight};
        blot.band(c.blob);
        const std::vector<Box> found = detect(blot, c.reference);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front(), c.reference);
        if (c.proposed) {
            EXPECT_THAT(found, Contains(c.as.value_or(proposal_for(c.blob))));
        } else {
            EXPECT_THAT(found, ElementsAreArray({c.reference}));
        }
    }
}

TEST_F(RoiDetection, BadInputGivesASoundResult) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::vector<Box> all_lanes;
    for (std::uint32_t lane = 1; lane < kLaneCount; ++lane) {
        all_lanes.push_back(proposal_for(lane_band(lane)));
    }
    Blot far_apart{kGelWidth, kGelHeight};
    far_apart.band(lane_band(0)).band(lane_band(5));
    Blot all_foreground{kGelWidth, kGelHeight};
    all_foreground.pixels.assign(all_foreground.pixels.size(), 200);  // Otsu level 0
    Blot long_strip{5000, 2};
    long_strip.pixels.assign(long_strip.pixels.size(), 255);
    Blot striped_strip{5000, 2};
    std::vector<Box> stripes;
    for (std::uint32_t x = 100; x + 10 <= 5000; x += 50) {
        striped_strip.band({x, 0, 10, 2});
        stripes.push_back({x, 0, 9, 1});
    }

    // `proposals`: what follows the reference's copy.
    const struct {
        std::string label;
        Blot blot;
        Box reference;
        std::vector<Box> proposals;
    } cases[] = {
        {"reference on the last lane: the window is empty", gel(), lane_band(kLaneCount - 1), {}},
        {"reference at the right edge", gel(), {290, 40, 30, 10}, {}},
        {"reference past the right edge", gel(), {400, 40, 30, 10}, {}},
        {"reference at the bottom edge", gel(), {20, 90, 30, 10}, {}},
        // The window opens at x 20; the lone contour in it has nothing to be compared with.
        {"reference of width 0: proposals but no backfill",
         far_apart,
         {20, 40, 0, 10},
         {proposal_for(lane_band(5))}},
        {"reference of height 0: the window is empty", gel(), {20, 40, 30, 0}, {}},
        {"reference at the end of the 32-bit range", gel(), {kMax, kMax, kMax, kMax}, {}},
        // The margin saturates, so the window spans the whole image height.
        {"reference of the largest height", gel(), {20, 0, 30, kMax}, all_lanes},
        {"no bands at all", Blot{kGelWidth, kGelHeight}, kLaneBand, {}},
        {"all foreground: one contour starting at 0", all_foreground, kLaneBand, {}},
        {"image of 1 x 1", Blot{1, 1}.band({0, 0, 1, 1}), {0, 0, 1, 1}, {}},
        {"image of 5000 x 2 all foreground", long_strip, {0, 0, 10, 1}, {}},
        // Margin round(1.5) = 2 reaches past the top, so row 0 is inside the window: every
        // blob (one lane pitch apart, the first one pitch right of the reference) is proposed.
        {"image of 5000 x 2 with blobs on both rows", striped_strip, {50, 0, 10, 1}, stripes},
        {"image of 0 pixels", Blot{0, 0}, {0, 0, 10, 10}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Box> expected = {c.reference};
        expected.insert(expected.end(), c.proposals.begin(), c.proposals.end());
        EXPECT_THAT(detect(c.blot, c.reference), ElementsAreArray(expected));
    }
}

TEST_F(RoiDetection, ImageWithoutPixelsGivesNothing) {
    ImageData image;
    EXPECT_THAT(image.roi_detection(roi(kLaneBand)), IsEmpty());
}

TEST_F(RoiDetection, LogsEachStepAtDebugLevel) {
    platform::logging::CaptureLog capture;
    spdlog::logger& image_data_log = platform::logging::logger("dnq_common::models::image_data");
    spdlog::logger& region_log = platform::logging::logger("dnq_common::models::region");
    image_data_log.set_level(spdlog::level::debug);
    region_log.set_level(spdlog::level::debug);

    // Missing lane 3 plus a speck-free stray above the window in lane 1's column, and lane 2
    // split in two: 8 contours, 6 in the window, merged to 5 columns, one lane backfilled.
    Blot blot = gel();
    blot.band(lane_band(3), 0).band({60, 5, 30, 10}).band({lane_band(2).x, 45, 30, 1}, 0);
    const std::vector<Region> regions = blot.image().roi_detection(roi(kLaneBand));

    image_data_log.set_level(spdlog::level::info);
    region_log.set_level(spdlog::level::info);
    EXPECT_EQ(regions.size(), 7u);
    EXPECT_THAT(capture.lines(),
                ElementsAre("DEBUG [dnq_common::models::image_data] Detected Contour Count: 8",
                            "DEBUG [dnq_common::models::image_data] Local Count: 6",
                            "DEBUG [dnq_common::models::image_data] Relevant count: 1",
                            "DEBUG [dnq_common::models::image_data] Contours: 5 Regions: 6",
                            "DEBUG [dnq_common::models::region] Backfilling missing ROIs",
                            "DEBUG [dnq_common::models::image_data] Interpolated count: 1"));
}

// --- ROI detection through the model ---------------------------------------------------------

// Holds a lock on another thread while `body` runs (a lock held by the calling thread itself
// cannot be tried from it).
template <typename TryLock>
void while_held_elsewhere(TryLock try_lock, const std::function<void()>& body) {
    std::promise<bool> held;
    std::promise<void> release;
    std::thread holder([&] {
        auto lock = try_lock();
        held.set_value(lock.has_value());
        release.get_future().wait();
    });
    EXPECT_TRUE(held.get_future().get());
    body();
    release.set_value();
    holder.join();
}

// A 1024 x 256 gel: the model sees it at its own size, so no resampling blurs the bands.
Blot model_gel(std::uint8_t value) {
    Blot blot{1024, 256};
    for (std::uint32_t lane = 0; lane < kLaneCount; ++lane) blot.band(lane_band(lane), value);
    return blot;
}

std::vector<Box> all_lane_proposals() {
    std::vector<Box> expected = {kLaneBand};
    for (std::uint32_t lane = 1; lane < kLaneCount; ++lane) {
        expected.push_back(proposal_for(lane_band(lane)));
    }
    return expected;
}

std::vector<Box> detect_all(const Blot& blot) {
    return blot.detect(kLaneBand);
}

TEST(RoiDetectionModel, ScoreEqualToInputFindsTheBrightLanesOnly) {
    with_model_loaded("complement_1024.onnx", [] {
        // Bright bands score 1.0 and pass the mask's cut at 128.
        EXPECT_THAT(detect_all(model_gel(255)), ElementsAreArray(all_lane_proposals()));
        // Bands of 100 score 100 / 255, below the cut: the model finds nothing and the
        // threshold (Otsu level 0 here, so it would find every band) is not tried.
        const Blot dim = model_gel(100);
        EXPECT_THAT(detect_all(dim), ElementsAreArray({kLaneBand}));

        // Any of these choose the threshold path instead.
        set_feature_enabled(Feature::AiBandDetection, false);
        EXPECT_THAT(detect_all(dim), ElementsAreArray(all_lane_proposals())) << "switch off";
        set_feature_enabled(Feature::AiBandDetection, true);
        while_held_elsewhere(try_lock_global_app_settings, [&] {
            EXPECT_THAT(detect_all(dim), ElementsAreArray(all_lane_proposals()))
                << "settings lock busy";
        });
        while_held_elsewhere(image_processing::try_lock_band_detection_model, [&] {
            EXPECT_THAT(detect_all(dim), ElementsAreArray(all_lane_proposals()))
                << "model lock busy";
        });
        // And the model path again once both locks are free.
        EXPECT_THAT(detect_all(dim), ElementsAreArray({kLaneBand}));
    });
}

TEST(RoiDetectionModel, FoundBoxesAreDrawnInToTheirBands) {
    with_model_loaded("complement_1024.onnx", [] {
        // Bands of 255 on a membrane of 100, each in a 3-pixel rim of 130: the rim passes the
        // mask's cut at 128, but rises less than 30 % of the band over the membrane. The lanes
        // are settled on the rimmed outlines; each box then holds its band alone.
        Blot blot{1024, 256};
        blot.band({0, 0, 1024, 256}, 100);
        for (std::uint32_t lane = 0; lane < kLaneCount; ++lane) {
            const Box band = lane_band(lane);
            blot.band({band.x - 3, band.y - 3, band.width + 6, band.height + 6}, 130);
            blot.band(band, 255);
        }
        EXPECT_THAT(detect_all(blot), ElementsAreArray(all_lane_proposals()));
    });
}

TEST(RoiDetectionModel, AContourWhereTheGreyCopyShowsNoBandIsNone) {
    with_model_loaded("complement_1024.onnx", [] {
        // On a membrane of 126, a patch of 129 where the grid puts an eighth lane: it passes
        // the mask's cut at 128, but rises 3 grey levels, which nobody sees.
        Blot blot{1024, 256};
        blot.band({0, 0, 1024, 256}, 126);
        for (std::uint32_t lane = 0; lane < kLaneCount; ++lane) blot.band(lane_band(lane), 255);
        blot.band(lane_band(kLaneCount), 129);
        EXPECT_THAT(detect_all(blot), ElementsAreArray(all_lane_proposals()));
    });
}

TEST(RoiDetectionModel, ModelThatFindsNothingOrFailsGivesTheReferenceAlone) {
    // Each model would leave the threshold path seven bright lanes to find.
    const struct {
        std::string label;
        std::string model_file;
        std::string detected;  // the contour count the model path reports
    } cases[] = {
        {"constant 0.5: mask 127, below the cut", "constant_0_5_1024.onnx", "0"},
        {"constant 0.51: mask 130, the whole image one contour starting at 0",
         "constant_0_51_1024.onnx", "1"},
        {"one output channel: no band channel", "one_channel_1024.onnx", "0"},
        {"a model for 512 x 512 inputs: the run fails", "complement_512.onnx", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        with_model_loaded(c.model_file, [&] {
            platform::logging::CaptureLog capture;
            spdlog::logger& log = platform::logging::logger("dnq_common::models::image_data");
            log.set_level(spdlog::level::debug);
            EXPECT_THAT(detect_all(model_gel(255)), ElementsAreArray({kLaneBand}));
            log.set_level(spdlog::level::info);
            EXPECT_THAT(capture.lines(),
                        Contains("DEBUG [dnq_common::models::image_data] Detected Contour Count: " +
                                 c.detected));
        });
    }
}

TEST(RoiDetectionModel, ABlobOrAPieceNeverChangesTheLaneCount) {
    with_model_loaded("complement_1024.onnx", [] {
        for (const LaneCountCase& c : lane_count_cases()) {
            SCOPED_TRACE(c.label);
            EXPECT_THAT(c.blot.detect(c.expected.front()), ElementsAreArray(c.expected));
        }
    });
}

void detect_after_failed_load() {
    static const std::byte garbage[] = {std::byte{1}, std::byte{2}, std::byte{3}};
    EXPECT_FALSE(image_processing::try_load_from(garbage).has_value());
    EXPECT_EQ(image_processing::try_model_load_state(), image_processing::ModelLoadState::Failed);
    set_feature_enabled(Feature::AiBandDetection, true);
    EXPECT_THAT(detect_all(model_gel(100)), ElementsAreArray(all_lane_proposals()));
}

TEST(RoiDetectionModel, ModelThatFailedToLoadLeavesTheThresholdPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            detect_after_failed_load();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- Bands that touch, and bands that are no lane of the row ---------------------------------

// A row of 10 lanes on a 1024 x 256 image (the model sees it at its own size): bands 40 x 12
// at row 100 every 46 columns from x 30, gaps of 6 columns, the reference drawn on the first
// band. Each case joins bands as a narrow gap, a burnt-out band or a doublet does.
constexpr std::uint32_t kNarrowPitch = 46;

Box narrow_band(std::uint32_t lane, std::uint32_t top = 100, std::uint32_t height = 12) {
    return {30 + kNarrowPitch * lane, top, 40, height};
}

struct LaneCase {
    std::string label;
    Blot blot;
    Box reference;
    std::vector<Box> expected;
};

std::vector<LaneCase> joined_band_cases() {
    std::vector<Box> every_lane = {narrow_band(0)};
    for (std::uint32_t lane = 1; lane < 10; ++lane)
        every_lane.push_back(proposal_for(narrow_band(lane)));
    const auto row = [] {
        Blot blot{1024, 256};
        for (std::uint32_t lane = 0; lane < 10; ++lane) blot.band(narrow_band(lane));
        return blot;
    };
    const auto gap = [](std::uint32_t lane, std::uint32_t top, std::uint32_t height) {
        return Box{30 + kNarrowPitch * lane + 40, top, kNarrowPitch - 40, height};
    };

    Blot bridged = row();
    for (std::uint32_t lane = 0; lane < 9; ++lane) bridged.band(gap(lane, 105, 1));

    // Lanes 3 to 5 spread into each other: their gaps as bright as a burnt-out band's halo,
    // but darker than the bands.
    Blot burnt = row();
    for (std::uint32_t lane = 3; lane < 5; ++lane) burnt.band(gap(lane, 100, 12), 160);

    // Lanes 4 to 6 run together without a valley: cut where the pitch of the others puts the
    // lanes, 132 columns (x 214 .. 345) in three equal parts, the columns cut at (258 and 302)
    // in neither.
    Blot solid = row();
    for (std::uint32_t lane = 4; lane < 6; ++lane) solid.band(gap(lane, 100, 12));
    std::vector<Box> by_pitch = every_lane;
    by_pitch[4] = {214, 100, 43, 11};
    by_pitch[5] = {259, 100, 42, 11};
    by_pitch[6] = {303, 100, 42, 11};

    // Every lane a doublet: an 8-row band 2 rows below the row's band, joined to it by a
    // bridge down the lane's middle.
    Blot doublets = row();
    for (std::uint32_t lane = 0; lane < 10; ++lane) {
        doublets.band(narrow_band(lane, 114, 8)).band({narrow_band(lane).x + 19, 112, 2, 2});
    }

    const Box loose_first{28, 98, 44, 16};
    std::vector<Box> loose_lanes = every_lane;
    loose_lanes.front() = loose_first;

    return {
        {"bridged across every gap, the reference's band too", bridged, narrow_band(0), every_lane},
        {"burnt-out bands spread into their neighbours", burnt, narrow_band(0), every_lane},
        {"three lanes run together without a valley", solid, narrow_band(0), by_pitch},
        {"each band joined with its doublet partner below", doublets, narrow_band(0), every_lane},
        // The same under a reference drawn 2 pixels loose all round (16 rows about a 12-row
        // band): a band and its partner together are 1.5 times the band's height but not the
        // reference's, and are cut all the same.
        {"doublets under a loose reference", doublets, loose_first, loose_lanes},
    };
}

// A row of 8 lanes every 100 columns from x 30 on a 1024 x 256 image, bands 40 x 12 at row
// 100, but for what each case changes.
std::vector<LaneCase> lane_grid_cases() {
    const auto band = [](std::uint32_t lane) { return Box{30 + 100 * lane, 100, 40, 12}; };

    // The end of a dilution series: lane 6 empty, lane 7 found only 22 columns wide, less
    // than two thirds of the row's bands.
    Blot faint_end{1024, 256};
    for (std::uint32_t lane = 0; lane < 6; ++lane) faint_end.band(band(lane));
    faint_end.band({739, 100, 22, 12});
    std::vector<Box> faint_lanes = {band(0)};
    for (std::uint32_t lane = 1; lane < 6; ++lane) faint_lanes.push_back(proposal_for(band(lane)));
    faint_lanes.push_back({630, 100, 40, 12});
    faint_lanes.push_back({739, 100, 21, 11});

    // The reference on a narrow first band (30 wide), every other band 56 wide: each is its
    // lane, kept to the 45 columns (1.5 reference widths) about its middle.
    Blot wide_bands{1024, 256};
    const Box narrow_reference{35, 100, 30, 12};
    wide_bands.band(narrow_reference);
    std::vector<Box> wide_lanes = {narrow_reference};
    for (std::uint32_t lane = 1; lane < 8; ++lane) {
        wide_bands.band({22 + 100 * lane, 100, 56, 12});
        wide_lanes.push_back({27 + 100 * lane, 100, 44, 11});
    }

    return {
        {"a faint band found narrow at the end of the row", faint_end, band(0), faint_lanes},
        {"bands much wider than the reference", wide_bands, narrow_reference, wide_lanes},
    };
}

// Strips cut tightly about one row (1024 x 40, bands 40 x 12 every 100 columns), lane 4's
// band missing.
std::vector<LaneCase> strip_cases() {
    const auto strip = [](std::uint32_t top, Box reference, Box in_lane_4) {
        Blot blot{1024, 40};
        std::vector<Box> expected = {reference};
        for (std::uint32_t lane = 0; lane < 8; ++lane) {
            const Box band{30 + 100 * lane, top, 40, 12};
            if (lane != 4) blot.band(band);
            if (lane != 0 && lane != 4) expected.push_back(proposal_for(band));
        }
        blot.band(in_lane_4);
        // Lane 4 backfilled between its neighbours, at the reference's size.
        expected.insert(expected.begin() + 4, Box{430, top, reference.width, reference.height});
        return std::pair{blot, expected};
    };
    // The reference drawn loose around the first band (rows 12 .. 23): the row's middle is 18.
    const Box loose{30, 8, 40, 20};
    auto [bottom_of_band_above, expected_above] = strip(12, loose, {430, 0, 40, 5});
    auto [blob_at_edge, expected_blob] = strip(12, loose, {440, 0, 20, 21});
    // The row itself cut by the top edge: its bands show rows 0 .. 7, the reference around
    // the first.
    Blot row_at_edge{1024, 40};
    std::vector<Box> expected_at_edge = {{30, 0, 40, 8}};
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
        row_at_edge.band({30 + 100 * lane, 0, 40, 8});
        if (lane != 0) expected_at_edge.push_back({30 + 100 * lane, 0, 39, 7});
    }
    return {
        {"a strip: the band of the row above cut by the top edge", bottom_of_band_above, loose,
         expected_above},
        {"a strip: a blob on the top edge short of the row's middle", blob_at_edge, loose,
         expected_blob},
        {"a strip: the row's own bands cut by the top edge", row_at_edge, expected_at_edge.front(),
         expected_at_edge},
    };
}

std::vector<LaneCase> lane_cases() {
    std::vector<LaneCase> cases = joined_band_cases();
    for (LaneCase& c : lane_grid_cases()) cases.push_back(std::move(c));
    for (LaneCase& c : strip_cases()) cases.push_back(std::move(c));
    return cases;
}

void expect_lanes(const std::vector<LaneCase>& cases) {
    for (const LaneCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(boxes(c.blot.image().roi_detection(roi(c.reference))),
                    ElementsAreArray(c.expected));
    }
}

TEST_F(RoiDetection, EveryLaneOnceWhateverJoinsOrCutsItsBand) {
    expect_lanes(lane_cases());
}

TEST(RoiDetectionModel, EveryLaneOnceWhateverJoinsOrCutsItsBand) {
    with_model_loaded("complement_1024.onnx", [] { expect_lanes(lane_cases()); });
}

TEST(ValleyCuts, CutsOnlyWhereBothSidesRiseClearly) {
    const struct {
        std::string label;
        std::vector<double> profile;
        std::uint32_t shortest;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"two plateaus and a gap", {9, 9, 9, 1, 9, 9, 9}, 2, {3}},
        {"three plateaus", {9, 9, 9, 1, 8, 8, 8, 0, 9, 9, 9}, 2, {3, 7}},
        {"a dip of a tenth is no valley", {10, 10, 10, 9, 10, 10, 10}, 2, {}},
        {"a gap nearer the end than the shortest piece", {9, 1, 9, 9, 9, 9, 9}, 2, {}},
        {"a slope down is no valley", {9, 8, 7, 6, 5, 4, 3}, 2, {}},
        {"nothing", {}, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(image_processing::valley_cuts(c.profile, c.shortest, 0.2),
                    ElementsAreArray(c.expected));
    }
}

}  // namespace
}  // namespace dnq_common::models
