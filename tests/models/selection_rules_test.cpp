// One case per rule of the lane selection: the row following, the lane grid and the whole
// detection on both paths. Each case is laid out so that the rule it names decides it: with the
// rule broken, the case's answer changes. Expected values are worked by hand from the rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"
#include "support/detection.hpp"

namespace dnq_common::models {
namespace {

using dnq_test::Blot;
using dnq_test::Box;
using dnq_test::proposal_for;
using image_processing::BorderType;
using image_processing::Contour;
using ::testing::ElementsAreArray;

// The four corners of columns x0 .. x1 and rows y0 .. y1, clockwise on screen.
Contour rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    return Contour{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, BorderType::Outer, std::nullopt};
}

// --- Row following --------------------------------------------------------------------------

// Contours are measured by their extents: rect(x0, y0, x1, y1) is centred on row (y0 + y1) / 2.
// `contours` are sorted by least x, as detection hands them over.
struct RowCase {
    std::string label;
    Box reference;
    std::vector<Contour> contours;
    std::vector<Contour> expected;
};

// Lane k of a row every 60 columns, bands 40 wide and 10 tall sinking `sink` rows per lane
// from rows 100 .. 110 (centre 105, the reference's).
Contour sinking_lane(std::uint32_t k, std::uint32_t sink) {
    return rect(60 * k, 100 + sink * k, 60 * k + 39, 110 + sink * k);
}

std::vector<Contour> sinking_lanes(std::vector<std::uint32_t> lanes, std::uint32_t sink) {
    std::vector<Contour> contours;
    for (const std::uint32_t k : lanes) contours.push_back(sinking_lane(k, sink));
    return contours;
}

std::vector<Contour> with(std::vector<Contour> contours, const Contour& extra, std::size_t at) {
    contours.insert(contours.begin() + static_cast<std::ptrdiff_t>(at), extra);
    return contours;
}

TEST(RowFollowingRules, EachRuleDecidesItsCase) {
    const Box reference{0, 100, 40, 10};       // centre 105, reach 10, window margin 15
    const Box tall_reference{0, 100, 40, 40};  // centre 120, reach 40, window margin 60
    const std::vector<RowCase> cases = {
        // Band rows 106 .. 115 with the line's centre 105 span 10; the speck (rows 104 .. 106,
        // 3 wide) lies nearer the line, but taken first it would leave the band out (104 .. 115
        // spans 11) and stand for the lane itself.
        {"in a column, a speck comes after a band nearer or not",
         reference,
         {rect(60, 106, 89, 115), rect(70, 104, 73, 106)},
         {rect(60, 106, 89, 115)}},
        // A speck found alone in lane 1, 8 rows above the row: had it steered the line (at the
        // steepest slope, 0.07), the line would reach row 90.4 at lane 3, where the next row up
        // (centre 85) is nearer to it than this row's band (centre 105).
        {"a speck has no say in where the row runs",
         reference,
         {rect(75, 96, 78, 98), rect(180, 100, 219, 110), rect(181, 80, 218, 90)},
         {rect(75, 96, 78, 98), rect(180, 100, 219, 110)}},
        // Sinking 2 rows a lane, lane 8 empty: there the line is at 121 and the last lane at
        // 119, so the next row up (centre 107) lies 12 rows off the row. Measured from the
        // reference's height (105) instead of the last lane's, it would lie within the row.
        {"the row reaches from the line to the last lane, not to the reference", reference,
         with(sinking_lanes({1, 2, 3, 4, 5, 6, 7, 9}, 2), rect(481, 102, 518, 112), 7),
         sinking_lanes({1, 2, 3, 4, 5, 6, 7, 9}, 2)},
        // Sinking 4 rows a lane, lanes 5 and 6 empty: lane 7 lies 12 rows below lane 4, beyond
        // the reach of a level line through the last lane, on the line through the last three.
        {"after empty lanes the line through the last three lanes finds the row again", reference,
         sinking_lanes({1, 2, 3, 4, 7, 8}, 4), sinking_lanes({1, 2, 3, 4, 7, 8}, 4)},
        // Lane 2 found 30 rows above the row (centre 90): the line through the reference,
        // lane 1 and lane 2 falls 0.25 rows a column, bounded to 0.07: 101.6 at lane 3, where
        // this row's band (centre 120) is nearer than the row above's (centre 60). Unbounded
        // the line would reach 79.9, nearer the row above.
        {"a rising line is bounded",
         tall_reference,
         {rect(60, 100, 99, 140), rect(120, 70, 159, 110), rect(180, 100, 219, 140),
          rect(181, 40, 218, 80)},
         {rect(60, 100, 99, 140), rect(120, 70, 159, 110), rect(180, 100, 219, 140)}},
        {"a falling line is bounded",
         tall_reference,
         {rect(60, 100, 99, 140), rect(120, 130, 159, 170), rect(180, 100, 219, 140),
          rect(181, 160, 218, 200)},
         {rect(60, 100, 99, 140), rect(120, 130, 159, 170), rect(180, 100, 219, 140)}},
    };
    for (const RowCase& c : cases) {
        EXPECT_EQ(image_processing::retain_most_relevant_contours(dnq_test::roi(c.reference),
                                                                  c.contours, {}),
                  c.expected)
            << c.label;
    }
}

// --- The lane grid --------------------------------------------------------------------------

// Regions 40 wide and 10 tall at `columns`, on row 0; the first one is the reference.
std::vector<Box> at_columns(const std::vector<std::uint32_t>& columns) {
    std::vector<Box> out;
    for (const std::uint32_t x : columns) out.push_back({x, 0, 40, 10});
    return out;
}

// Lanes every 60 columns: the regions of the lanes `lanes`.
std::vector<Box> lanes_every_60(const std::vector<std::uint32_t>& lanes) {
    std::vector<std::uint32_t> columns;
    for (const std::uint32_t k : lanes) columns.push_back(60 * k);
    return at_columns(columns);
}

TEST(LaneGridRules, EachRuleDecidesItsCase) {
    // What detection does with its proposals: strays dropped, then missing lanes backfilled.
    const struct {
        std::string label;
        std::vector<Box> input;
        std::vector<Box> expected;
    } cases[] = {
        // Centres 20, 100, 160, 220, 280: the pitch is 60 and the reference lies 1.33 steps
        // from lane 1, off the grid the others make. It is the user's own ROI all the same.
        {"the reference off the grid stays first", at_columns({0, 80, 140, 200, 260}),
         at_columns({0, 80, 140, 200, 260})},
        // Pitch 60 leaves four gaps with an empty lane (cost 4); pitch 120 explains every gap
        // but leaves lane 1 off the grid, which weighs 4 gaps, and so loses on the tie.
        {"a band off the grid weighs more than a gap: the pitch of two lanes loses",
         lanes_every_60({0, 1, 2, 4, 6, 8, 10}),
         lanes_every_60({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
        // Pitch 60 leaves two runs of empty lanes (cost 2), however long; pitch 120 leaves
        // lane 1 off the grid and one run (cost 5). Counted lane by lane the runs would cost
        // 8 against 7, and half the lanes would go.
        {"a run of empty lanes counts once", lanes_every_60({0, 1, 2, 10, 12}),
         lanes_every_60({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        // Three regions, but the 22-wide blob (centre 111) is narrower than two thirds of the
        // median width: no witness. The two witnesses give one distance, which cannot tell one
        // lane step from several: no grid, nothing dropped, and the free spaces take as many
        // reference widths as they hold (60 columns: one at 55; 118 columns: two, 52 apart).
        {"one distance between witnesses shows no pitch",
         {{0, 0, 40, 10}, {100, 0, 22, 10}, {240, 0, 40, 10}},
         {{0, 0, 40, 10},
          {55, 0, 40, 10},
          {100, 0, 22, 10},
          {140, 0, 40, 10},
          {192, 0, 40, 10},
          {240, 0, 40, 10}}},
        // Bands 22 wide (centres 80 and 140) under a reference 40 wide, and an 18-wide speck
        // between them (centre 110): wider than two thirds of the bands' median, but a speck
        // has no say. As a witness it would halve the pitch and add a lane at 30.
        {"a speck is no witness of the pitch",
         {{0, 0, 40, 10}, {69, 0, 22, 10}, {101, 0, 18, 10}, {129, 0, 22, 10}},
         {{0, 0, 40, 10}, {69, 0, 22, 10}, {129, 0, 22, 10}}},
        // Bands 24 wide every 36 columns (centres 56 .. 164) under a reference 40 wide, and one
        // more band 28 columns past the last: within a quarter of the pitch of one lane step,
        // but closer than three quarters of the reference's width, so their ROIs would overlap
        // by more than a quarter. It is off the grid, beyond the lanes, and dropped.
        {"a band closer than three quarters of a slot to a lane is off the grid",
         {{0, 0, 40, 10},
          {44, 0, 24, 10},
          {80, 0, 24, 10},
          {116, 0, 24, 10},
          {152, 0, 24, 10},
          {180, 0, 24, 10}},
         {{0, 0, 40, 10}, {44, 0, 24, 10}, {80, 0, 24, 10}, {116, 0, 24, 10}, {152, 0, 24, 10}}},
        // Bands 30 wide every 60 columns (centres 90 .. 270) under a reference 60 wide drawn
        // around the row's strongest band; one step past the last, a faint band found 26 wide
        // (centre 330), and a step further a 12-wide speck (centre 390). Dust is judged
        // against the row's own bands (median 30): the band stays, the speck goes. Judged
        // against the reference, the band would be dust too.
        {"past the last lane, dust is judged against the row's bands",
         {{0, 0, 60, 10},
          {75, 0, 30, 10},
          {135, 0, 30, 10},
          {195, 0, 30, 10},
          {255, 0, 30, 10},
          {317, 0, 26, 10},
          {384, 0, 12, 10}},
         {{0, 0, 60, 10},
          {75, 0, 30, 10},
          {135, 0, 30, 10},
          {195, 0, 30, 10},
          {255, 0, 30, 10},
          {317, 0, 26, 10}}},
        // Lane steps narrowing from 110 to 70 (centres 20 .. 470), as on a frowning gel, then
        // a band 62 past the last lane: 0.69 of the row's pitch (90), but 0.89 of its last
        // step, where the row's lanes are now.
        {"past the last lane, the step is the row's own there",
         at_columns({0, 110, 210, 300, 380, 450, 512}),
         at_columns({0, 110, 210, 300, 380, 450, 512})},
        // The same row, the band two of those steps past the last lane (132: 1.47 of the
        // row's pitch, 1.89 of its last step): the lane between them is empty, counted and
        // placed by the step that took the band, at centre 536.
        {"past the last lane, an empty lane counted by the row's own step",
         at_columns({0, 110, 210, 300, 380, 450, 582}),
         at_columns({0, 110, 210, 300, 380, 450, 516, 582})},
        // Lane steps of 149 to 170 (median 162), then a blob 225 past the last lane. The
        // candidate pitch 197.5 (the median of 170 and 225) would take every step as one
        // lane, the blob's too; the median of its own grid's single steps is 162, whose grid
        // leaves the blob 1.39 steps past the last lane, off the grid.
        {"the pitch is the median of its own grid's single steps",
         at_columns({0, 162, 332, 481, 635, 797, 964, 1189}),
         at_columns({0, 162, 332, 481, 635, 797, 964})},
        // Centres 20, 70 and 140: neither distance is one step of the other's pitch, and each
        // pitch leaves one region off its grid (cost 4, no misfit). The shorter wins the tie:
        // its grid is the first two, and the third, off it, is dropped.
        {"on a tie the shorter pitch wins", at_columns({0, 50, 120}), at_columns({0, 50})},
        // One-lane distances 100, 100, 120 and 120 (centres 20 .. 460), then a gap of 1000: the
        // pitch is their median, 110, and the gap 9.09 steps, so 8 lanes are missing, 111.1
        // apart: x 440 + 111.1 k rounded. (Pitch 100, the distance whose grid fits best, would
        // make it 10 steps.)
        {"the pitch is the median of the one-lane distances",
         at_columns({0, 100, 200, 320, 440, 1440}),
         at_columns({0, 100, 200, 320, 440, 551, 662, 773, 884, 996, 1107, 1218, 1329, 1440})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Region> regions;
        for (const Box& box : c.input) regions.push_back(dnq_test::roi(box));
        Region::drop_strays(regions);
        Region::interpolate(regions);
        EXPECT_THAT(dnq_test::boxes(regions), ElementsAreArray(c.expected));
    }
}

// --- The whole detection, on both paths -------------------------------------------------------

// A row of lanes every 80 columns from x 40 on a 1024 x 256 blot (the model sees it at its own
// size), bands 40 x 10 from row 100, sinking `sink` rows per lane; the reference is lane 0's
// band. A proposal spans one pixel less than its band each way; a backfilled ROI is the
// reference's size.
struct Row {
    std::uint32_t sink = 0;

    Box band(std::uint32_t lane) const { return {40 + 80 * lane, 100 + sink * lane, 40, 10}; }
    Box proposal(std::uint32_t lane) const { return proposal_for(band(lane)); }
    Box backfilled(std::uint32_t x, std::uint32_t y) const { return {x, y, 40, 10}; }
    Blot blot(const std::vector<std::uint32_t>& lanes) const {
        Blot blot{1024, 256};
        for (const std::uint32_t lane : lanes) blot.band(band(lane));
        return blot;
    }
};

struct DetectionCase {
    std::string label;
    Blot blot;
    Box reference;
    std::vector<Box> expected;  // the reference first
};

std::vector<DetectionCase> detection_cases() {
    const Row level;
    const Row sinking_2{2};
    const Row sinking_4{4};

    // Lane 3's band 7 rows low (rows 107 .. 116) and a speck (4 x 2) on the row's line above it.
    Blot speck_above = level.blot({0, 1, 2, 4, 5, 6, 7});
    speck_above.band({280, 107, 40, 10}).band({295, 103, 4, 2});

    // Lane 8 empty, the next row up's band there at rows 102 .. 111 (centre 106.5): 12 rows
    // above lane 7's centre 118.5, within the window moved along the line (rows above 100.5).
    Blot other_row_in_empty_lane = sinking_2.blot({0, 1, 2, 3, 4, 5, 6, 7, 9});
    other_row_in_empty_lane.band({680, 102, 40, 10});

    // The reference's lane set apart: lanes 1 .. 7 every 80 from x 150, 110 from the reference.
    Blot set_apart{1024, 256};
    std::vector<Box> set_apart_expected = {level.band(0)};
    set_apart.band(level.band(0));
    for (std::uint32_t lane = 1; lane <= 7; ++lane) {
        const Box band{150 + 80 * (lane - 1), 100, 40, 10};
        set_apart.band(band);
        set_apart_expected.push_back(proposal_for(band));
    }

    // Bands 40 x 40 every 80 columns from x 40, rows 100 .. 139, but for lane 2, found 30 rows
    // above or below the row; in lane 3 also the band of the next row up (rows 40 .. 79, centre
    // 59.5) or down (rows 171 .. 210, centre 190.5). Bounded, the line through lanes 0 .. 2
    // runs to 98.5 (or 140.9) at lane 3, where the other row's band lies beyond the row's own
    // (or beyond reach); unbounded it would run to 79.1 (or 159.3), and the other row's band
    // would be nearer than the row's own.
    const Box tall_reference{40, 100, 40, 40};
    const auto steep_row = [&](std::uint32_t lane_2_top, Box other_row) {
        Blot blot{1024, 256};
        blot.band(tall_reference)
            .band({120, 100, 40, 40})
            .band({200, lane_2_top, 40, 40})
            .band({280, 100, 40, 40})
            .band(other_row);
        return blot;
    };
    const auto steep_row_expected = [&](std::uint32_t lane_2_top) {
        return std::vector<Box>{tall_reference, proposal_for({120, 100, 40, 40}),
                                proposal_for({200, lane_2_top, 40, 40}),
                                proposal_for({280, 100, 40, 40})};
    };

    // In lane 1's column the next row up's band (rows 78 .. 87, centre 82.5) lies within reach
    // of the row (centre 120) and comes first by x; taken first, with the row's centre it would
    // span 42 rows and stand for the lane alone. The row's own band (rows 115 .. 124) is nearer.
    Blot far_first{1024, 256};
    far_first.band(tall_reference)
        .band({120, 78, 40, 10})
        .band({121, 115, 38, 10})
        .band({200, 100, 40, 40})
        .band({280, 100, 40, 40});

    // A speck alone in lane 1 (rows 96 .. 98), lane 2 empty, and in lane 3 the next row up's
    // band (rows 80 .. 89) beside the row's own. Had the speck steered the line (at the steepest
    // slope), the line would run to 86.9 at lane 3, nearer the row above. The speck stays for
    // lane 1, where a missing lane's centre falls; lane 2 is backfilled at x 199.7, up to 200.
    Blot speck_in_lane_1 = level.blot({0, 3, 4, 5, 6});
    speck_in_lane_1.band({135, 96, 4, 3}).band({281, 80, 38, 10});

    // Lanes rising 10 rows a lane (0.125 rows a column, the steep end of a smile), lanes 0 .. 7,
    // the reference drawn a row above lane 0's band (centre 104, lane 1's 94.5): the row's line
    // follows them, and the window reaches them only with the smile's reach (without it, lane k
    // would have to start below row 88 - 8k, which lanes 6 and 7 do not).
    const Box steep_reference{40, 99, 40, 10};
    Blot steep_smile{1024, 256};
    std::vector<Box> steep_smile_expected = {steep_reference};
    for (std::uint32_t lane = 0; lane <= 7; ++lane) {
        const Box band{40 + 80 * lane, 100 - 10 * lane, 40, 10};
        steep_smile.band(band);
        if (lane > 0) steep_smile_expected.push_back(proposal_for(band));
    }

    return {
        {"the window reaches the steep end of a smile", steep_smile, steep_reference,
         steep_smile_expected},
        {"a rising line is bounded", steep_row(70, {281, 40, 38, 40}), tall_reference,
         steep_row_expected(70)},
        {"a falling line is bounded", steep_row(130, {281, 171, 38, 40}), tall_reference,
         steep_row_expected(130)},
        {"nearest first: another row's band listed first stays out",
         far_first,
         tall_reference,
         {tall_reference, proposal_for({121, 115, 38, 10}), proposal_for({200, 100, 40, 40}),
          proposal_for({280, 100, 40, 40})}},
        {"a speck has no say in where the row runs",
         speck_in_lane_1,
         level.band(0),
         {level.band(0), proposal_for({135, 96, 4, 3}), level.backfilled(200, 100),
          level.proposal(3), level.proposal(4), level.proposal(5), level.proposal(6)}},
        // Taken first, the speck would be lane 3 (lanes 3 would then be 3 wide).
        {"a speck on the line comes after the band in its column",
         speck_above,
         level.band(0),
         {level.band(0), level.proposal(1), level.proposal(2), proposal_for({280, 107, 40, 10}),
          level.proposal(4), level.proposal(5), level.proposal(6), level.proposal(7)}},
        // Lane 8 backfilled between lanes 7 and 9 (doubled centres 1239 and 1559): x 679.5,
        // the half up to 680; y half way between 114 and 118.
        {"no band of the next row for an empty lane far along a sinking row",
         other_row_in_empty_lane,
         sinking_2.band(0),
         {sinking_2.band(0), sinking_2.proposal(1), sinking_2.proposal(2), sinking_2.proposal(3),
          sinking_2.proposal(4), sinking_2.proposal(5), sinking_2.proposal(6),
          sinking_2.proposal(7), sinking_2.backfilled(680, 116), sinking_2.proposal(9)}},
        // Lanes 5 and 6 backfilled between lanes 4 and 7 (doubled centres 759 and 1239, three
        // steps): x 439.5 up to 440 and 519.5 down to 519 (halves toward the middle), y 120
        // and 124.
        {"lanes after empty ones on a sinking row",
         sinking_4.blot({0, 1, 2, 3, 4, 7, 8, 9}),
         sinking_4.band(0),
         {sinking_4.band(0), sinking_4.proposal(1), sinking_4.proposal(2), sinking_4.proposal(3),
          sinking_4.proposal(4), sinking_4.backfilled(440, 120), sinking_4.backfilled(519, 124),
          sinking_4.proposal(7), sinking_4.proposal(8), sinking_4.proposal(9)}},
        {"the reference's lane set apart from the others stays first", set_apart, level.band(0),
         set_apart_expected},
        // Lanes 3, 5, 7 and 9 backfilled: doubled centres half way between their neighbours',
        // x 279.5, 439.5, 599.5 and 759.5, each half up.
        {"one lane and every other lane after it: the pitch is one lane",
         level.blot({0, 1, 2, 4, 6, 8, 10}),
         level.band(0),
         {level.band(0), level.proposal(1), level.proposal(2), level.backfilled(280, 100),
          level.proposal(4), level.backfilled(440, 100), level.proposal(6),
          level.backfilled(600, 100), level.proposal(8), level.backfilled(760, 100),
          level.proposal(10)}},
    };
}

void expect_detection_cases() {
    for (const DetectionCase& c : detection_cases()) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(c.blot.detect(c.reference), ElementsAreArray(c.expected));
    }
}

TEST(SelectionRulesOnBothPaths, ThresholdPath) {
    set_feature_enabled(Feature::AiBandDetection, false);
    expect_detection_cases();
    set_feature_enabled(Feature::AiBandDetection, true);
}

TEST(SelectionRulesOnBothPaths, ModelPath) {
    // The test model scores each pixel as its grey value: the bands are its mask exactly.
    dnq_test::with_model_loaded("complement_1024.onnx", expect_detection_cases);
}

}  // namespace
}  // namespace dnq_common::models
