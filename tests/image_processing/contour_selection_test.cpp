#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/image_processing/cluster_x.hpp"
#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/polygon.hpp"
#include "dnq_common/models/region.hpp"
#include "support/records.hpp"

namespace dnq_common::image_processing {
namespace {

using models::Region;

// The four corners of columns x0 .. x1 and rows y0 .. y1, clockwise on screen.
Contour rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    return Contour{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, BorderType::Outer, std::nullopt};
}

Contour outline(std::vector<Point> points) {
    return Contour{std::move(points), BorderType::Outer, std::nullopt};
}

// A case's reference ROI: x, y, width, height.
constexpr auto reference = dnq_test::roi;

// Even-odd rule with the crossing x truncated toward zero, worked by hand per edge.
TEST(PolygonContains, EvenOddRuleWithItsBorderConvention) {
    const Contour square = rect(0, 0, 10, 10);
    struct Case {
        std::string label;
        Contour outer;
        Contour inner;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"triangle well inside", square, outline({{2, 2}, {8, 3}, {4, 7}}), true},
        {"identical square: right and bottom edges are outside", square, square, false},
        {"points on the left edge count as inside", square, outline({{0, 2}, {0, 5}, {3, 4}}),
         true},
        {"a point on the right edge is outside", square, outline({{2, 2}, {10, 5}, {3, 4}}), false},
        {"points on the top edge count as inside", square, outline({{2, 0}, {8, 0}, {5, 5}}), true},
        {"points on the bottom edge are outside", square, outline({{2, 10}, {8, 10}, {5, 5}}),
         false},
        {"the top-left corner is inside", square, outline({{0, 0}, {3, 1}, {1, 3}}), true},
        {"the top-right corner is outside", square, outline({{10, 0}, {3, 1}, {1, 3}}), false},
        {"one point outside is enough", square, outline({{2, 2}, {8, 3}, {11, 7}}), false},
        {"two-point contour is never contained", square, outline({{2, 2}, {8, 8}}), false},
        {"two-point container contains nothing", outline({{0, 0}, {10, 10}}),
         outline({{2, 2}, {8, 3}, {4, 7}}), false},
        {"empty contours", Contour{}, Contour{}, false},
        // An L: the notch (6..10, 6..10) is outside the polygon.
        {"triangle in the notch of a concave L",
         outline({{0, 0}, {5, 0}, {5, 5}, {10, 5}, {10, 10}, {0, 10}}),
         outline({{6, 1}, {9, 1}, {8, 3}}), false},
        {"triangle in the foot of the L",
         outline({{0, 0}, {5, 0}, {5, 5}, {10, 5}, {10, 10}, {0, 10}}),
         outline({{1, 6}, {9, 6}, {2, 9}}), true},
        // On the hypotenuse from (4e9, 0) to (0, 4e9) the crossing's numerator reaches 1.2e19,
        // beyond signed 64 bits: at y 1e9 the crossing is x 3e9, at y 2e9 it is x 2e9.
        {"huge triangle contains a point left of its hypotenuse",
         outline({{0, 0}, {4000000000u, 0}, {0, 4000000000u}}),
         outline(
             {{1000000000u, 1000000000u}, {1000000001u, 1000000000u}, {1000000000u, 1000000001u}}),
         true},
        {"huge triangle does not contain a point right of its hypotenuse",
         outline({{0, 0}, {4000000000u, 0}, {0, 4000000000u}}),
         outline(
             {{2500000000u, 2000000000u}, {2500000001u, 2000000000u}, {2500000000u, 2000000001u}}),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Polygon(c.outer).contains(c.inner), c.expected) << c.label;
    }
}

TEST(ClusterXAdd, JoinsWhileTheContourStartsAtOrLeftOfTheRightEdge) {
    ClusterX column;
    EXPECT_EQ(column, (ClusterX{{}, 0, 0}));

    EXPECT_EQ(column.add(rect(10, 0, 50, 5)), std::nullopt);
    EXPECT_EQ(column.x_min, 10u);
    EXPECT_EQ(column.x_max, 50u);

    EXPECT_EQ(column.add(rect(50, 0, 60, 5)), std::nullopt) << "starts exactly at x_max";
    EXPECT_EQ(column.x_max, 60u);

    EXPECT_EQ(column.add(rect(5, 0, 8, 5)), std::nullopt) << "left of the column";
    EXPECT_EQ(column.x_min, 5u);
    EXPECT_EQ(column.x_max, 60u);

    const Contour right = rect(61, 3, 70, 9);
    EXPECT_EQ(column.add(right), right) << "starts right of x_max: handed back unchanged";
    EXPECT_EQ(column.contours.size(), 3u);
    EXPECT_EQ(column.x_max, 60u);

    ClusterX empty_points;
    EXPECT_EQ(empty_points.add(Contour{}), std::nullopt);
    EXPECT_EQ(empty_points.x_min, 0u) << "a contour without points spans 0 .. 5";
    EXPECT_EQ(empty_points.x_max, 5u);
    EXPECT_EQ(empty_points.add(rect(6, 0, 9, 1)), rect(6, 0, 9, 1));
}

TEST(ContourExtent, ContourWithoutPointsSpansZeroToFive) {
    EXPECT_EQ(x_extent(Contour{}), (Extent{0, 5}));
    EXPECT_EQ(y_extent(Contour{}), (Extent{0, 5}));
    const Contour c = outline({{7, 30}, {2, 40}, {9, 35}});
    EXPECT_EQ(x_extent(c), (Extent{2, 9}));
    EXPECT_EQ(y_extent(c), (Extent{30, 40}));
}

RetainOptions filter_only() {
    return RetainOptions{1.5f, true, false, true};
}

// Expected lists worked by hand from the marking and column rules.
TEST(RetainMostRelevantContours, SelectionCases) {
    struct Case {
        std::string label;
        Region reference;
        std::vector<Contour> contours;
        RetainOptions options;
        std::vector<Contour> expected;
    };
    const Contour hole{{{0, 100}, {5, 100}, {5, 105}}, BorderType::Hole, std::nullopt};
    const std::vector<Case> cases = {
        {"empty list", reference(0, 100, 40, 40), {}, RetainOptions{}, {}},
        {"one contour gives its hull again",
         reference(0, 100, 40, 40),
         {outline({{0, 100}, {5, 100}, {10, 100}, {10, 110}, {0, 110}})},
         RetainOptions{},
         {rect(0, 100, 10, 110)}},
        {"one contour too wide stays: it is never compared",
         reference(0, 100, 40, 40),
         {rect(0, 100, 200, 110)},
         filter_only(),
         {rect(0, 100, 200, 110)}},
        // Width 40 x 1.5 = 60.
        {"61 wide is dropped at width 40",
         reference(0, 100, 40, 40),
         {rect(0, 100, 10, 110), rect(5, 200, 66, 210)},
         filter_only(),
         {rect(0, 100, 10, 110)}},
        {"60 wide stays at width 40",
         reference(0, 100, 40, 40),
         {rect(0, 100, 10, 110), rect(5, 200, 65, 210)},
         filter_only(),
         {rect(0, 100, 10, 110), rect(5, 200, 65, 210)}},
        // Width 41 x 1.5 = 61.5, truncated to 61.
        {"61 wide stays at width 41",
         reference(0, 100, 41, 40),
         {rect(0, 100, 10, 110), rect(5, 200, 66, 210)},
         filter_only(),
         {rect(0, 100, 10, 110), rect(5, 200, 66, 210)}},
        {"62 wide is dropped at width 41",
         reference(0, 100, 41, 40),
         {rect(0, 100, 10, 110), rect(5, 200, 67, 210)},
         filter_only(),
         {rect(0, 100, 10, 110)}},
        {"a too-wide contour first in the list is dropped by a later one",
         reference(0, 100, 40, 40),
         {rect(0, 300, 100, 310), rect(5, 100, 15, 110)},
         filter_only(),
         {rect(5, 100, 15, 110)}},
        {"too-wide rule off keeps it",
         reference(0, 100, 40, 40),
         {rect(0, 100, 10, 110), rect(5, 200, 66, 210)},
         RetainOptions{1.5f, true, false, false},
         {rect(0, 100, 10, 110), rect(5, 200, 66, 210)}},
        {"a triangle inside a square is dropped; a two-point contour inside stays",
         reference(0, 100, 40, 40),
         {rect(0, 100, 30, 130), outline({{5, 105}, {20, 105}, {10, 120}}),
          outline({{5, 110}, {20, 110}})},
         filter_only(),
         {rect(0, 100, 30, 130), outline({{5, 110}, {20, 110}})}},
        {"contained triangle stays without remove_contained",
         reference(0, 100, 40, 40),
         {rect(0, 100, 30, 130), outline({{5, 105}, {20, 105}, {10, 120}})},
         RetainOptions{1.5f, false, false, true},
         {rect(0, 100, 30, 130), outline({{5, 105}, {20, 105}, {10, 120}})}},
        {"duplicates keep the first",
         reference(0, 100, 40, 40),
         {rect(0, 100, 10, 110), rect(0, 100, 10, 110)},
         filter_only(),
         {rect(0, 100, 10, 110)}},
        {"holes are dropped",
         reference(0, 100, 40, 40),
         {hole, rect(0, 100, 10, 110)},
         filter_only(),
         {rect(0, 100, 10, 110)}},
        {"several contours per lane without merge_clusters",
         reference(0, 100, 40, 40),
         {rect(10, 110, 20, 115), rect(12, 118, 22, 125)},
         filter_only(),
         {rect(10, 110, 20, 115), rect(12, 118, 22, 125)}},
        // Reference y 100, height 40: centre 120.
        {"one column merges into the hull of its contours",
         reference(0, 100, 40, 40),
         {rect(10, 110, 20, 115), rect(12, 118, 22, 125)},
         RetainOptions{},
         {outline({{10, 110}, {20, 110}, {22, 118}, {22, 125}, {12, 125}, {10, 115}})}},
        {"a contour starting at the column's right edge joins it",
         reference(0, 100, 40, 40),
         {rect(10, 110, 50, 130), rect(50, 112, 60, 128)},
         RetainOptions{},
         {outline({{10, 110}, {50, 110}, {60, 112}, {60, 128}, {50, 130}, {10, 130}})}},
        {"a contour starting one past the right edge opens a column",
         reference(0, 100, 40, 40),
         {rect(10, 110, 50, 130), rect(51, 112, 60, 128)},
         RetainOptions{},
         {rect(10, 110, 50, 130), rect(51, 112, 60, 128)}},
        {"span 20 merges, span 45 stays out",
         reference(0, 100, 40, 40),
         {rect(10, 125, 20, 140), rect(12, 150, 22, 165)},
         RetainOptions{},
         {rect(10, 125, 20, 140)}},
        {"the nearest contour alone too tall: its hull",
         reference(0, 100, 40, 40),
         {rect(10, 90, 20, 170), rect(12, 160, 22, 165)},
         RetainOptions{},
         {rect(10, 90, 20, 170)}},
        // Both within the row's reach (centres 85 and 120); taken in list order the far one
        // (with the centre, 80 .. 120) would leave the near one out (80 .. 125 spans 45).
        {"nearest first: the far contour listed first stays out",
         reference(0, 100, 40, 40),
         {rect(10, 80, 30, 90), rect(12, 115, 32, 125)},
         RetainOptions{},
         {rect(12, 115, 32, 125)}},
        // Spanning rows 0 .. 5, it lies in the row of a reference centred on row 20.
        {"a contour without points in a column of its own",
         reference(0, 0, 40, 40),
         {Contour{}},
         RetainOptions{},
         {Contour{}}},
        // The row's line runs through the vertical centres of the reference and the lanes
        // accepted so far; a contour centred more than a reference height off it is another
        // row's.
        {"a column holding only another row's band gives nothing",
         reference(0, 100, 40, 40),
         {rect(60, 170, 90, 180)},
         RetainOptions{},
         {}},
        // Lane k centred on (60k + 20, 120 + 4k): the line sinks 4 rows a lane, so lane 7 lies
        // 28 rows below the reference's centre, beyond the window about the reference, and the
        // contour at the reference's height in its column is 28 rows off the line.
        {"the row is followed down, past another row's band at the reference's height",
         reference(0, 115, 40, 10),
         {rect(60, 119, 100, 129), rect(120, 123, 160, 133), rect(180, 127, 220, 137),
          rect(240, 131, 280, 141), rect(300, 135, 340, 145), rect(360, 139, 400, 149),
          rect(420, 143, 460, 153), rect(421, 110, 459, 120)},
         RetainOptions{},
         {rect(60, 119, 100, 129), rect(120, 123, 160, 133), rect(180, 127, 220, 137),
          rect(240, 131, 280, 141), rect(300, 135, 340, 145), rect(360, 139, 400, 149),
          rect(420, 143, 460, 153)}},
        // The lane at x 60 .. 100 is 18 rows tall, centred on 130 (a band run together with
        // something below it): it is a lane, but had it steered the line (at the steepest
        // slope, 0.07) to 131 at x 140, the next row's band (centre 135) would be merged there
        // instead of the row's own (120).
        {"a lane much taller than a band does not steer the row's line",
         reference(0, 115, 40, 10),
         {rect(60, 121, 100, 139), rect(120, 115, 160, 125), rect(121, 130, 159, 140)},
         RetainOptions{},
         {rect(60, 121, 100, 139), rect(120, 115, 160, 125)}},
        // Reference rows 115 .. 125, line at 120. Alone in its column, a contour more than
        // twice the reference height is this row's band only where it blooms evenly about the
        // line; run together with another row's band or a smear, the lane is the slice of it
        // one reference height about the line, not its middle between the rows.
        {"a saturated band bloomed evenly about the row's line: its hull",
         reference(0, 115, 40, 10),
         {rect(60, 107, 100, 132)},
         RetainOptions{},
         {rect(60, 107, 100, 132)}},
        {"the row's band run together with the next row's: the slice on the line",
         reference(0, 115, 40, 10),
         {rect(60, 114, 100, 141)},
         RetainOptions{},
         {rect(60, 115, 100, 125)}},
        {"a bloom centred on the line but beyond three reference heights: the slice",
         reference(0, 115, 40, 10),
         {rect(60, 104, 100, 136)},
         RetainOptions{},
         {rect(60, 115, 100, 125)}},
        {"a slice never reaches past the contour's own rows",
         reference(0, 115, 40, 10),
         {rect(60, 117, 100, 140)},
         RetainOptions{},
         {rect(60, 117, 100, 127)}},
        {"pieces side by side no wider than the reference make one lane",
         reference(0, 100, 40, 40),
         {rect(60, 110, 75, 125), rect(78, 112, 95, 128)},
         RetainOptions{},
         {outline({{60, 110}, {75, 110}, {95, 112}, {95, 128}, {78, 128}, {60, 125}})}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retain_most_relevant_contours(c.reference, c.contours, c.options), c.expected)
            << c.label;
    }
}

}  // namespace
}  // namespace dnq_common::image_processing
