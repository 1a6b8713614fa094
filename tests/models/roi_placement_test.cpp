/*
 * Tests how ImageData places region-of-interest boxes into lanes, resizes them and keeps copies of
 * its loading-control image, and how Data refreshes those copies across its image list. The
 * helpers build a loaded all-zero Luma8 image, wrap a region in a lane, and flatten each lane's
 * ROI into a comparable Box, so most checks compare one vector of optional boxes. Placement and
 * resizing only act on an image that has a loaded processor, which is why most tests start from
 * loaded_image. Control-copy tests use unloaded images whose first lane's background_threshold
 * serves as a marker showing which copy an image holds. Each test builds its own objects, and
 * CaptureLog records the warnings logged while it is alive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/data.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/platform/logging.hpp"
#include "support/records.hpp"

namespace dnq_common::models {
namespace {

using dnq_test::roi;
using image_processing::DecodedImage;
using image_processing::ImageProcessor;
using image_processing::SampleLayout;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Prefix the logger puts before messages from the image_data code; tests prepend "WARN " to match
// the start of a whole log line.
const std::string kImageDataTarget = "[dnq_common::models::image_data] ";

// A loaded image of the given size, all pixels 0.
ImageData loaded_image(std::uint32_t width, std::uint32_t height, std::string name = "blot.png") {
    ImageData image;
    image.name = name;
    image.rel_path = name;
    // One byte per Luma8 sample, so the buffer holds width * height zeros; widening width to
    // size_t first keeps the product from overflowing 32 bits.
    DecodedImage decoded{SampleLayout::Luma8, width, height,
                         std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
    image.processor.emplace(std::move(decoded), false);
    // Together with the processor this marks the image as having dimensions; without them
    // add_region logs and drops every region, as WithoutLoadedImageDropsTheRegion shows.
    image.load_state = ImageLoadState::Loaded;
    return image;
}

// Puts the region straight into a default lane, bypassing add_region, so no reference sizing,
// bounds check or sorting touches it; the resize tests rely on that.
Lane lane_of(Region region) {
    Lane lane;
    lane.roi = region;
    return lane;
}

// Only the geometry of a ROI, so comparisons ignore the id and intensity a Region also carries.
struct Box {
    std::uint32_t x, y, width, height;
    bool operator==(const Box&) const = default;
};

// Found by googletest through argument lookup, so failing comparisons print boxes as tuples
// instead of raw bytes.
void PrintTo(const Box& box, std::ostream* out) {
    *out << "(" << box.x << ", " << box.y << ", " << box.width << ", " << box.height << ")";
}

// The ROI of every lane in order; lanes without one show as nothing.
std::vector<std::optional<Box>> boxes(const ImageData& image) {
    std::vector<std::optional<Box>> out;
    for (const Lane& lane : image.lanes) {
        if (lane.roi) {
            out.push_back(Box{lane.roi->x, lane.roi->y, lane.roi->width, lane.roi->height});
        } else {
            // Keeps one entry per lane, so an empty lane stays visible at its own position in the
            // comparison.
            out.push_back(std::nullopt);
        }
    }
    return out;
}

// Gives a braced list the same vector type as boxes() returns; a bare braced list cannot be passed
// to EXPECT_EQ, whose macro would split it at its commas.
std::vector<std::optional<Box>> expect_boxes(std::initializer_list<std::optional<Box>> list) {
    return list;
}

// --- Adding ROIs -------------------------------------------------------------------------

TEST(AddRegion, SizesLikeTheFirstRoiAndKeepsTheCentre) {
    struct Case {
        std::string label;
        Region added;
        Box expected;
    };
    // The first ROI is (40, 20, 20, 30) on a 100 x 80 image.
    const std::vector<Case> cases = {
        // Smaller: x - (20 - 10) / 2, y - (30 - 10) / 2.
        {"smaller", roi(70, 30, 10, 10), {65, 20, 20, 30}},
        // Larger: x + (26 - 20) / 2, y + (35 - 30) / 2 rounded down.
        {"larger", roi(70, 5, 26, 35), {73, 7, 20, 30}},
        // Odd differences round down: (21 - 20) / 2 = 0, (30 - 27) / 2 = 1.
        {"odd differences", roi(70, 10, 21, 27), {70, 9, 20, 30}},
        // The subtraction stops at 0 instead of wrapping.
        {"stops at 0", roi(2, 3, 4, 4), {0, 0, 20, 30}},
    };
    // A fresh image per case, so the first ROI is always the reference that sets the size of the
    // added one.
    for (const Case& c : cases) {
        ImageData image = loaded_image(100, 80);
        image.add_region(roi(40, 20, 20, 30));
        image.add_region(c.added);
        ASSERT_EQ(image.lanes.size(), 2u) << c.label;
        const Box first{40, 20, 20, 30};
        // Lanes are ordered by x, so the added box lands before the reference only when its new x
        // is below 40. In "stops at 0", 2 - (20 - 4) / 2 and 3 - (30 - 4) / 2 would go negative
        // and end at 0 instead.
        if (c.expected.x < 40) {
            EXPECT_EQ(boxes(image), expect_boxes({c.expected, first})) << c.label;
        } else {
            EXPECT_EQ(boxes(image), expect_boxes({first, c.expected})) << c.label;
        }
    }
}

TEST(AddRegion, FirstRoiKeepsItsDrawnSizeAndNewLanesAreDefault) {
    ImageData image = loaded_image(100, 80);
    // With no earlier ROI there is no reference size, so the drawn size stands.
    image.add_region(roi(10, 11, 12, 13));
    EXPECT_EQ(boxes(image), expect_boxes({Box{10, 11, 12, 13}}));
    const Lane& lane = image.lanes[0];
    EXPECT_FALSE(lane.is_control);
    EXPECT_TRUE(lane.settings.is_open);
    EXPECT_EQ(lane.settings.background_detection_method,
              BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom);
    EXPECT_EQ(lane.background_threshold, 0u);
}

TEST(AddRegion, AcceptsARoiEndingOnTheEdgeAndDropsOnePixelFurther) {
    platform::logging::CaptureLog log;
    ImageData image = loaded_image(100, 50);
    // Ending exactly on the right and bottom edges counts as inside, and nothing is logged.
    image.add_region(roi(80, 40, 20, 10));  // x + w = 100, y + h = 50
    EXPECT_EQ(boxes(image), expect_boxes({Box{80, 40, 20, 10}}));
    EXPECT_THAT(log.lines(), IsEmpty());

    // 81 + 20 = 101 passes the width of 100 and 41 + 10 = 51 passes the height of 50, so each is
    // dropped with one warning naming the ROI and the image size.
    image.add_region(roi(81, 0, 20, 10));
    image.add_region(roi(0, 41, 20, 10));
    EXPECT_EQ(boxes(image), expect_boxes({Box{80, 40, 20, 10}}));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_THAT(log.lines()[0],
                HasSubstr("WARN " + kImageDataTarget + "ROI is out of bounds. ROI: Region {"));
    EXPECT_THAT(log.lines()[0], HasSubstr("x: 81, y: 0, width: 20, height: 10"));
    EXPECT_THAT(log.lines()[0], HasSubstr(" Image Dimension: (100, 50)"));
    EXPECT_THAT(log.lines()[1], HasSubstr("x: 0, y: 41, width: 20, height: 10"));
}

TEST(AddRegion, CoordinatesNearTheTopOfTheRangeDoNotWrapIntoTheImage) {
    platform::logging::CaptureLog log;
    ImageData image = loaded_image(100, 50);
    // 4294967290 + 10 and 4294967295 + 1 both wrap to small values in 32 bits; the bounds check
    // must still reject them, so no lane is created.
    image.add_region(roi(4294967290u, 0, 10, 10));  // x + w wraps to 4 in 32 bits
    image.add_region(roi(0, 4294967295u, 10, 1));
    EXPECT_THAT(image.lanes, IsEmpty());
    EXPECT_EQ(log.lines().size(), 2u);

    // A later ROI far right of the first, grown to its size, saturates at the largest value.
    image.add_region(roi(0, 0, 40, 10));
    // The reference is 40 wide, so this 80-wide box shifts right by (80 - 40) / 2 = 20; 4294967290
    // + 20 stops at 4294967295, and that box is then out of bounds and logged with the reference
    // size.
    image.add_region(roi(4294967290u, 0, 80, 10));
    EXPECT_EQ(boxes(image), expect_boxes({Box{0, 0, 40, 10}}));
    EXPECT_THAT(log.lines().back(), HasSubstr("x: 4294967295, y: 0, width: 40, height: 10"));
}

TEST(AddRegion, WithoutLoadedImageDropsTheRegion) {
    platform::logging::CaptureLog log;
    // Default ImageData has no processor, so the two empty lanes must stay as they are and a
    // single warning is logged.
    ImageData image;
    image.lanes.resize(2);
    image.add_region(roi(1, 1, 5, 5));
    EXPECT_EQ(boxes(image), expect_boxes({std::nullopt, std::nullopt}));
    EXPECT_THAT(log.lines(), ElementsAre("WARN " + kImageDataTarget +
                                         "Image dimensions are not set. Dropping region."));
}

// A lane's own settings belong to its ROI: a ROI added left of the control lane must not take
// over its control flag, or every Norm would be relative to the new box.
TEST(AddRegion, NewRoiLeftOfOthersShiftsRoisWithTheirLaneSettings) {
    ImageData image = loaded_image(100, 50);
    image.add_region(roi(30, 0, 10, 10));
    image.add_region(roi(50, 0, 10, 10));
    image.add_region(roi(70, 0, 10, 10));
    image.lanes[0].is_control = true;
    image.lanes[0].settings.background_detection_method = BackgroundDetectionMethod::None;
    image.lanes[0].background_threshold = 17;
    image.lanes[0].roi->intensity.emplace().raw_summed = 123;
    const Uuid first_id = image.lanes[0].roi->id;

    // At x 10 the new ROI sorts before all three, so every existing ROI moves one lane right
    // together with its lane's settings.
    image.add_region(roi(10, 0, 10, 10));

    EXPECT_EQ(boxes(image), expect_boxes({Box{10, 0, 10, 10}, Box{30, 0, 10, 10},
                                          Box{50, 0, 10, 10}, Box{70, 0, 10, 10}}));
    // The new ROI gets its own id, and comparing lane 0 with a default lane holding that same ROI
    // checks that every other lane field is default.
    EXPECT_NE(image.lanes[0].roi->id, first_id);
    Lane default_lane;
    default_lane.roi = image.lanes[0].roi;
    EXPECT_EQ(image.lanes[0], default_lane);
    // The ROI carries its id, intensity and lane settings to its new lane.
    EXPECT_EQ(image.lanes[1].roi->id, first_id);
    ASSERT_TRUE(image.lanes[1].roi->intensity);
    EXPECT_EQ(image.lanes[1].roi->intensity->raw_summed, 123u);
    EXPECT_TRUE(image.lanes[1].is_control);
    EXPECT_EQ(image.lanes[1].settings.background_detection_method, BackgroundDetectionMethod::None);
    EXPECT_EQ(image.lanes[1].background_threshold, 17u);
    EXPECT_FALSE(image.lanes[2].is_control);
    EXPECT_FALSE(image.lanes[3].is_control);
}

// A lane left without a ROI (its ROI removed, or all cleared) keeps its settings for a ROI
// drawn again in its place, between its neighbours' ROIs; a ROI drawn anywhere else gets a
// default lane's settings, so a removed control lane's flag never moves to another band. Either
// way the ROI takes up that lane and the lane count stays.
TEST(AddRegion, NewRoiTakesTheSettingsOfTheLaneWhosePlaceItTakes) {
    struct Case {
        const char* label;
        std::vector<std::optional<std::uint32_t>> lane_xs;  // ROI x per lane, or none
        std::uint32_t added_x;
        // The control lane's ROI x afterwards, or none when it is still without a ROI.
        std::optional<std::uint32_t> control_x;
    };
    const std::optional<std::uint32_t> none;
    const Case cases[] = {
        {"between its neighbours", {10, none, 70}, 40, 40},
        {"on the left neighbour's x, so right of it", {10, none, 70}, 10, 10},
        {"right of every ROI", {10, none, 70}, 90, none},
        {"left of every ROI", {10, none, 70}, 5, none},
        {"on the right neighbour's x, so right of it", {10, none, 70}, 70, none},
        {"first lane, left of the first ROI", {none, 30, 70}, 5, 5},
        {"last lane, right of the last ROI", {10, 30, none}, 90, 90},
        {"every ROI cleared", {none, none, none}, 50, 50},
    };
    for (const Case& c : cases) {
        ImageData image = loaded_image(100, 50);
        // One-based index of the first lane without a ROI, with 0 meaning none was found, which
        // the assert below rules out for every case.
        std::size_t control = 0;
        for (std::size_t i = 0; i < c.lane_xs.size(); ++i) {
            Lane lane;
            if (c.lane_xs[i]) lane.roi = roi(*c.lane_xs[i], 0, 10, 10);
            if (!c.lane_xs[i] && control == 0) control = i + 1;
            image.lanes.push_back(lane);
        }
        ASSERT_NE(control, 0u) << c.label;
        // Non-default settings on the empty lane make any copy of them to another lane visible
        // below.
        image.lanes[control - 1].is_control = true;
        image.lanes[control - 1].settings.background_detection_method =
            BackgroundDetectionMethod::AutoOtsuImage;
        image.lanes[control - 1].background_threshold = 33;

        image.add_region(roi(c.added_x, 0, 10, 10));

        std::optional<std::uint32_t> control_x;
        int controls = 0;
        // Each control lane must keep exactly the settings set above; every other lane must have
        // default settings. In "right of every ROI" the boxes 10, 70 and 90 fill all three lanes,
        // so an empty control_x there means no lane is a control any more.
        for (const Lane& lane : image.lanes) {
            if (lane.is_control) {
                ++controls;
                if (lane.roi) control_x = lane.roi->x;
                EXPECT_EQ(lane.settings.background_detection_method,
                          BackgroundDetectionMethod::AutoOtsuImage)
                    << c.label;
                EXPECT_EQ(lane.background_threshold, 33u) << c.label;
            } else {
                EXPECT_EQ(lane.settings, LaneSettings{}) << c.label;
            }
        }
        EXPECT_LE(controls, 1) << c.label << ": the control lane's settings are never copied";
        EXPECT_EQ(image.lanes.size(), 3u) << c.label;
        EXPECT_EQ(control_x, c.control_x) << c.label;
    }
}

TEST(AddRegion, CompactsRoisIntoTheFirstLanes) {
    struct Case {
        std::string label;
        std::vector<std::optional<std::uint32_t>> lane_xs;  // ROI x per lane, or none
        std::uint32_t added_x;
        std::vector<std::optional<std::uint32_t>> expected_xs;
    };
    const std::vector<Case> cases = {
        {"gap in lane 2 of 5", {10, std::nullopt, 50, 70, 90}, 30, {10, 30, 50, 70, 90}},
        {"gap closed without the new ROI filling it",
         {10, std::nullopt, 50, 70, 90},
         95,
         {10, 50, 70, 90, 95}},
        {"lanes beyond the ROI count lose theirs",
         {std::nullopt, std::nullopt, 40},
         20,
         {20, 40, std::nullopt}},
        {"more ROIs than lanes appends a lane", {10, 20}, 15, {10, 15, 20}},
        {"equal x lands after the existing one", {10, 30}, 10, {10, 10, 30}},
    };
    for (const Case& c : cases) {
        // 200 wide keeps x 95 + 4 in bounds, and all boxes are 4 x 4 like the reference, so
        // resizing never moves an x.
        ImageData image = loaded_image(200, 50);
        for (const auto& x : c.lane_xs) {
            Lane lane;
            if (x) lane.roi = roi(*x, 0, 4, 4);
            image.lanes.push_back(lane);
        }
        // ROIs are sorted by x and packed into lanes from the front: in "lanes beyond the ROI
        // count lose theirs", 20 and 40 fill lanes 1 and 2, and lane 3 is left empty.
        image.add_region(roi(c.added_x, 0, 4, 4));
        std::vector<std::optional<std::uint32_t>> xs;
        for (const Lane& lane : image.lanes)
            xs.push_back(lane.roi ? std::optional(lane.roi->x) : std::nullopt);
        EXPECT_EQ(xs, c.expected_xs) << c.label;
    }
}

TEST(AddRegion, LaterRoiWithEqualXGoesRight) {
    ImageData image = loaded_image(100, 50);
    // Same x and size, differing only in y, so only the ids show which one ended up first.
    Region earlier = roi(20, 0, 5, 5);
    Region later = roi(20, 10, 5, 5);
    const Uuid earlier_id = earlier.id;
    const Uuid later_id = later.id;
    image.add_region(earlier);
    image.add_region(later);
    ASSERT_EQ(image.lanes.size(), 2u);
    EXPECT_EQ(image.lanes[0].roi->id, earlier_id);
    EXPECT_EQ(image.lanes[1].roi->id, later_id);
}

TEST(AddRegions, EveryProposalTakesTheReferenceSize) {
    // The first region is the 20 x 10 reference; the others are resized around their centres
    // before being sorted into lanes by x.
    ImageData image = loaded_image(200, 100);
    // The reference comes first, then proposals in the detector's order.
    image.add_regions(
        {roi(100, 40, 20, 10), roi(50, 38, 24, 14), roi(10, 41, 18, 8), roi(190, 0, 20, 10)});
    // (50, 38, 24, 14) -> (52, 40); (10, 41, 18, 8) -> (9, 40); the last would end at 210: dropped.
    EXPECT_EQ(boxes(image),
              expect_boxes({Box{9, 40, 20, 10}, Box{52, 40, 20, 10}, Box{100, 40, 20, 10}}));
}

// --- Sorting one ROI into place ----------------------------------------------------------

TEST(SortRoi, MovesOnlyTheElementAtIndex) {
    // sort_roi moves only the element at index, left past larger x values or right past smaller
    // ones, and returns the reordered vector.
    struct Case {
        std::string label;
        std::vector<std::uint32_t> xs;
        std::size_t index;
        std::vector<std::size_t> expected_order;  // original positions, in the result's order
    };
    const std::vector<Case> cases = {
        {"last to the front", {10, 20, 30, 5}, 3, {3, 0, 1, 2}},
        {"first to the back", {40, 10, 20, 30}, 0, {1, 2, 3, 0}},
        {"already in place", {10, 20, 30}, 1, {0, 1, 2}},
        {"single element", {7}, 0, {0}},
        {"moving left stops after an equal x", {10, 20, 30, 20}, 3, {0, 1, 3, 2}},
        {"moving right stops before an equal x", {20, 10, 20, 30}, 0, {1, 0, 2, 3}},
        {"the rest is not sorted", {30, 10, 20}, 1, {1, 0, 2}},
        {"left move wins; no right move after it", {30, 10, 5}, 1, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        std::vector<Region> rois;
        std::vector<Uuid> ids;
        // Several cases repeat an x, so each region's id records its original position.
        for (std::uint32_t x : c.xs) {
            rois.push_back(roi(x, 0, 1, 1));
            ids.push_back(rois.back().id);
        }
        const std::vector<Region> sorted = ImageData::sort_roi(rois, c.index);
        std::vector<Uuid> expected_ids;
        for (std::size_t position : c.expected_order) expected_ids.push_back(ids[position]);
        std::vector<Uuid> result_ids;
        for (const Region& region : sorted) result_ids.push_back(region.id);
        EXPECT_EQ(result_ids, expected_ids) << c.label;
    }
}

// --- Resizing ----------------------------------------------------------------------------

TEST(UpdateRoiWidth, WorkedExamplesOnAnImage100Wide) {
    struct Case {
        std::string label;
        std::uint32_t x, width;
        bool parity;
        std::uint32_t v;
        std::uint32_t expected_x, expected_width;
    };
    // Odd changes split with the flag: clear puts the smaller half on the left, set puts the
    // larger half there. Growing 20 to 25 splits 5 as 2 left and 3 right, so x goes from 10 to 8;
    // with the flag set, 3 left gives 7.
    const std::vector<Case> cases = {
        {"grows 2 left, 3 right", 10, 20, false, 25, 8, 25},
        {"flag set: grows 3 left, 2 right", 10, 20, true, 25, 7, 25},
        {"no room on the right", 90, 10, false, 20, 80, 20},
        {"some room on the right", 85, 10, false, 20, 80, 20},
        {"left share does not fit", 2, 20, false, 30, 0, 30},
        {"shrinks 2 left, 3 right", 10, 20, false, 15, 12, 15},
        {"flag set: shrinks 3 left, 2 right", 10, 20, true, 15, 13, 15},
        {"same width: nothing moves", 10, 20, false, 20, 10, 20},
        {"wider than the image: the whole width", 30, 20, false, 500, 0, 100},
        {"already past the edge: unlimited room", 95, 10, false, 14, 93, 14},
        {"shrink to 0", 10, 21, false, 0, 20, 0},
    };
    for (const Case& c : cases) {
        ImageData image = loaded_image(100, 40);
        image.lanes.push_back(lane_of(roi(c.x, 5, c.width, 10)));
        image.roi_width_parity = c.parity;
        image.update_roi_width(c.v);
        EXPECT_EQ(boxes(image), expect_boxes({Box{c.expected_x, 5, c.expected_width, 10}}))
            << c.label;
        // Every call flips the width flag, even the "same width" case, and the height flag is left
        // alone.
        EXPECT_EQ(image.roi_width_parity, !c.parity) << c.label;
        EXPECT_FALSE(image.roi_height_parity) << c.label;
    }
}

TEST(UpdateRoiHeight, UsesTheHeightAxisAndItsOwnFlag) {
    ImageData image = loaded_image(40, 100);
    image.lanes.push_back(lane_of(roi(3, 10, 8, 20)));
    // An empty lane is skipped and stays empty.
    image.lanes.push_back(Lane{});
    image.lanes.push_back(lane_of(roi(20, 90, 8, 10)));
    image.roi_width_parity = true;
    image.update_roi_height(25);
    // (10, 20) grows 2 up, 3 down; (90, 10) has no room below and grows 15 up.
    EXPECT_EQ(boxes(image), expect_boxes({Box{3, 8, 8, 25}, std::nullopt, Box{20, 75, 8, 25}}));
    EXPECT_TRUE(image.roi_height_parity);
    EXPECT_TRUE(image.roi_width_parity);
    // The next odd change puts the odd pixel on the other side.
    image.update_roi_height(20);
    // The flag is now set, so shrinking by 5 takes 3 from the top: 8 becomes 11 and 75 becomes 78.
    EXPECT_EQ(boxes(image), expect_boxes({Box{3, 11, 8, 20}, std::nullopt, Box{20, 78, 8, 20}}));
    EXPECT_FALSE(image.roi_height_parity);
}

TEST(UpdateRoiWidth, SuccessiveOddChangesAlternateSides) {
    // The width flag starts clear on a new image.
    ImageData image = loaded_image(100, 40);
    image.lanes.push_back(lane_of(roi(10, 0, 20, 10)));
    image.update_roi_width(21);  // clear: the pixel goes right
    EXPECT_EQ(boxes(image), expect_boxes({Box{10, 0, 21, 10}}));
    image.update_roi_width(22);  // set: the pixel goes left
    EXPECT_EQ(boxes(image), expect_boxes({Box{9, 0, 22, 10}}));
}

TEST(UpdateRoiWidth, WithoutLanesOrImageNothingChangesNotEvenTheFlag) {
    ImageData no_lanes = loaded_image(100, 40);
    // With no lanes neither call flips its flag.
    no_lanes.update_roi_width(10);
    no_lanes.update_roi_height(10);
    EXPECT_FALSE(no_lanes.roi_width_parity);
    EXPECT_FALSE(no_lanes.roi_height_parity);

    ImageData not_loaded;
    not_loaded.lanes.push_back(lane_of(roi(10, 0, 20, 10)));
    // Without a loaded image there are no dimensions, so the ROI and the flag stay unchanged.
    not_loaded.update_roi_width(30);
    EXPECT_EQ(boxes(not_loaded), expect_boxes({Box{10, 0, 20, 10}}));
    EXPECT_FALSE(not_loaded.roi_width_parity);
}

TEST(UpdateRoiWidth, HugeCoordinatesFromAFileDoNotWrap) {
    ImageData image = loaded_image(100, 40);
    image.lanes.push_back(lane_of(roi(4294967290u, 0, 4294967295u, 10)));
    // (4294967295 - 50) / 2 = 2147483622 added to x 4294967290 would overflow, so x stops at
    // 4294967295.
    image.update_roi_width(50);  // shrinking moves x right, stopping at the largest value
    EXPECT_EQ(boxes(image), expect_boxes({Box{4294967295u, 0, 50, 10}}));
}

// --- Control copies ----------------------------------------------------------------------

ImageData named(std::string rel_path, std::uint32_t marker) {
    ImageData image;
    image.name = rel_path;
    image.rel_path = rel_path;
    image.lanes.emplace_back().background_threshold = marker;
    return image;
}

std::uint32_t marker_of(const ImageData& image) {
    // Uses at(), so calling this on an image without lanes throws instead of reading out of range.
    return image.lanes.at(0).background_threshold;
}

TEST(UpdateLoadingControl, CopiesWithoutTheControlsOwnControlCopy) {
    ImageData control = named("control.png", 7);
    // An image may name itself as its control, and it still gets a copy.
    control.update_loading_control(&control);  // the control names itself
    ASSERT_TRUE(control.associated_control_image);

    ImageData image = named("sample.png", 1);
    image.update_loading_control(&control);
    ASSERT_TRUE(image.associated_control_image);
    EXPECT_EQ(image.associated_control_image->rel_path, "control.png");
    EXPECT_EQ(marker_of(*image.associated_control_image), 7u);
    // The copy of the control drops the control's own copy, so copies never nest.
    EXPECT_FALSE(image.associated_control_image->associated_control_image);
    // The copy shares nothing with its source.
    control.lanes[0].background_threshold = 8;
    EXPECT_EQ(marker_of(*image.associated_control_image), 7u);

    // A null pointer clears the copy.
    image.update_loading_control(nullptr);
    EXPECT_FALSE(image.associated_control_image);
}

TEST(UpdateLoadingControl, CopyOfALoadedControlHoldsNoPixels) {
    // Only the control's lanes are read from the copy; shared pixels would outlive the control
    // image's own unloading.
    ImageData control = loaded_image(8, 6, "control.png");
    control.lanes.emplace_back().background_threshold = 5;
    ImageData image = named("sample.png", 1);
    image.update_loading_control(&control);
    ASSERT_TRUE(image.associated_control_image);
    // The copy keeps the lanes but has no processor and the NotTried state, while the control
    // keeps its pixels.
    EXPECT_FALSE(image.associated_control_image->processor.has_value());
    EXPECT_EQ(image.associated_control_image->load_state, ImageLoadState::NotTried);
    EXPECT_EQ(marker_of(*image.associated_control_image), 5u);
    EXPECT_TRUE(control.processor.has_value());
}

TEST(UpdateLoadingControl, FromItsOwnControlCopyIsSafe) {
    ImageData image = named("sample.png", 1);
    image.update_loading_control(&image);
    // This passes a pointer into the copy that the call replaces; the result must still hold
    // sample.png's data.
    image.update_loading_control(image.associated_control_image.get());
    ASSERT_TRUE(image.associated_control_image);
    EXPECT_EQ(image.associated_control_image->rel_path, "sample.png");
}

TEST(DistributeCurrentImageState, RefreshesEveryCopyOfTheImage) {
    Data data;
    data.images = {named("a.png", 1), named("b.png", 2), named("c.png", 3), named("d.png", 4)};
    // b copies a, c copies b, and a copies itself; d names no control.
    data.images[1].update_loading_control(&data.images[0]);
    data.images[2].update_loading_control(&data.images[1]);
    data.images[0].update_loading_control(&data.images[0]);
    data.images[0].lanes[0].background_threshold = 10;  // a.png changes after the copies were made

    // Only copies of image 0, a.png, are refreshed: a's own copy and b's copy now show 10, while
    // c's copy of b keeps marker 2.
    data.distribute_current_image_state(0);

    EXPECT_EQ(marker_of(*data.images[0].associated_control_image), 10u);
    EXPECT_EQ(marker_of(*data.images[1].associated_control_image), 10u);
    EXPECT_EQ(data.images[2].associated_control_image->rel_path, "b.png");
    EXPECT_EQ(marker_of(*data.images[2].associated_control_image), 2u);
    EXPECT_FALSE(data.images[3].associated_control_image);
    for (const ImageData& image : data.images) {
        if (image.associated_control_image) {
            // Even after refreshing, no copy holds a copy of its own.
            EXPECT_FALSE(image.associated_control_image->associated_control_image) << image.name;
        }
    }
}

TEST(DistributeCurrentImageState, ImagesNamingEachOtherDoNotNest) {
    Data data;
    data.images = {named("a.png", 1), named("b.png", 2)};
    // The two images name each other, and repeated refreshes in both directions must never build a
    // nested copy.
    data.images[0].update_loading_control(&data.images[1]);
    data.images[1].update_loading_control(&data.images[0]);
    for (int round = 0; round < 4; ++round) {
        data.distribute_current_image_state(0);
        data.distribute_current_image_state(1);
        data.update_current_image_control(0);
        data.update_current_image_control(1);
    }
    for (const ImageData& image : data.images) {
        ASSERT_TRUE(image.associated_control_image);
        EXPECT_FALSE(image.associated_control_image->associated_control_image) << image.name;
    }
}

TEST(DistributeCurrentImageState, AnImageNobodyUsesChangesNothing) {
    Data data;
    data.images = {named("a.png", 1), named("b.png", 2)};
    // b uses itself, so nobody uses a.png, and refreshing from it must leave b identical to the
    // copy taken before.
    data.images[1].update_loading_control(&data.images[1]);
    const Data before = data;
    data.images[0].lanes[0].background_threshold = 9;
    data.distribute_current_image_state(0);
    EXPECT_EQ(marker_of(*data.images[1].associated_control_image), 2u);
    EXPECT_EQ(data.images[1], before.images[1]);
}

// An image that is not shown follows its control at once: its factors are recomputed from the
// stored sums, and when the control stops applying (it lost a lane) the caller learns which
// image, once, and the loading factor is gone from the numbers.
TEST(DistributeCurrentImageState, RecomputesTheFactorsOfTheImagesUsingIt) {
    const auto measured_lane = [](std::uint32_t raw) {
        Lane lane;
        lane.roi = roi(0, 0, 2, 2);
        lane.roi->intensity.emplace().raw_summed = raw;
        return lane;
    };
    Data data;
    data.images = {named("a.png", 0), named("b.png", 0), named("c.png", 0)};
    data.images[0].lanes = {measured_lane(100), measured_lane(300)};
    data.images[1].lanes = {measured_lane(400), measured_lane(200)};
    data.images[2].lanes = {measured_lane(100), measured_lane(300)};
    // a's factors come from b's sums, not its own; c has the same sums as a but no control and is
    // never normalized.
    data.images[0].update_loading_control(&data.images[1]);
    data.images[0].normalize_intensities();
    const auto loading_factors = [&](std::size_t i) {
        std::vector<std::optional<double>> factors;
        for (const Lane& lane : data.images[i].lanes) {
            factors.push_back(lane.roi->intensity->loading_factor);
        }
        return factors;
    };
    // With b's sums 400 and 200, a's factors are 1.0 and 2.0; lowering b's lane 0 to 100 swaps
    // them to 2.0 and 1.0.
    ASSERT_EQ(loading_factors(0), (std::vector<std::optional<double>>{1.0, 2.0}));

    data.images[1].lanes[0].roi->intensity->raw_summed = 100;
    EXPECT_THAT(data.distribute_current_image_state(1), IsEmpty());
    EXPECT_EQ(loading_factors(0), (std::vector<std::optional<double>>{2.0, 1.0}));

    // b now has one lane against a's two, so the control no longer applies: index 0 is reported,
    // and a's factors become empty.
    data.images[1].lanes.pop_back();
    EXPECT_THAT(data.distribute_current_image_state(1), ElementsAre(0u));
    EXPECT_EQ(loading_factors(0), (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(data.images[0].loading_control_mismatch(*data.images[0].associated_control_image),
              "b.png has 1 lane and a.png has 2");
    // Still not applying: not reported again.
    EXPECT_THAT(data.distribute_current_image_state(1), IsEmpty());
    // An image using another control is left alone.
    EXPECT_EQ(loading_factors(2), (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
}

TEST(LoadingControlMismatch, NamesTheLaneOrTheCounts) {
    const auto image_with = [](std::string name, std::vector<bool> rois) {
        ImageData image;
        image.name = std::move(name);
        for (const bool has_roi : rois) {
            Lane& lane = image.lanes.emplace_back();
            if (has_roi) lane.roi = roi(0, 0, 1, 1);
        }
        return image;
    };
    const ImageData a = image_with("A", {true, false, true});
    // Only ROI presence per lane is compared, and the lane count first. Lane numbers in the
    // messages count from 1, and the count message names the control first.
    EXPECT_EQ(a.loading_control_mismatch(image_with("B", {true, false, true})), std::nullopt);
    EXPECT_EQ(a.loading_control_mismatch(image_with("B", {true, true})),
              "B has 2 lanes and A has 3");
    EXPECT_EQ(a.loading_control_mismatch(image_with("B", {true, true, true})),
              "lane 2 has a ROI in B but not in A");
    EXPECT_EQ(a.loading_control_mismatch(image_with("B", {true, false, false})),
              "lane 3 has a ROI in A but not in B");
}

TEST(UpdateCurrentImageControl, RefreshesFromTheListOrClears) {
    Data data;
    // Two images share the rel_path b.png with different markers, so the marker shows which one is
    // found.
    data.images = {named("a.png", 1), named("b.png", 2), named("b.png", 3)};
    data.images[0].update_loading_control(&data.images[1]);
    data.images[1].lanes[0].background_threshold = 20;

    data.update_current_image_control(0);
    ASSERT_TRUE(data.images[0].associated_control_image);
    // Refreshing looks up the control by rel_path in the list and copies the first match, marker
    // 20, not the later one with 3.
    EXPECT_EQ(marker_of(*data.images[0].associated_control_image), 20u);  // the first match

    // Without any image named b.png left, refreshing clears the copy instead of keeping the stale
    // one.
    data.images.erase(data.images.begin() + 1, data.images.end());  // the control image is gone
    data.update_current_image_control(0);
    EXPECT_FALSE(data.images[0].associated_control_image);

    data.update_current_image_control(0);  // without a copy nothing changes
    EXPECT_FALSE(data.images[0].associated_control_image);
}

}  // namespace
}  // namespace dnq_common::models
