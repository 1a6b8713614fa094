/*
 * Checks the quantification path of the models: the median of the rows above and below a ROI,
 * gathering those surrounding pixels, summing a ROI against a background threshold, deriving
 * loading-control factors, and recomputing every lane of an image through
 * ImageData::calc_intensities. Small builders make a loaded greyscale image, a lane with a chosen
 * background method, an intensity with preset factors and a control copy whose lanes carry given
 * raw sums. Most checks run a table of cases through one call and compare exact numbers worked by
 * hand in the comments. Warnings are read back through a log capture created before the call that
 * should emit them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/intensity.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/surrounding_pixels.hpp"
#include "dnq_common/platform/logging.hpp"
#include "support/records.hpp"

namespace dnq_common::models {
namespace {

using dnq_test::roi;
using image_processing::DecodedImage;
using image_processing::GrayView;
using image_processing::SampleLayout;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected wherever a factor divides by a zero sum, e.g. a largest control value of 10 over a zero
// control lane.
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^32 - 1: the ceiling that sums and counts saturate at, and a coordinate near the top of the
// 32-bit range.
constexpr std::uint32_t kMax32 = 4294967295u;

// A loaded image whose grey copy is exactly `pixels` (no inversion).
ImageData loaded_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
                       std::string name = "blot.png") {
    ImageData image;
    image.name = name;
    image.rel_path = name;
    // Inversion is cleared so the grey pixels are read exactly as given.
    image.settings.invert = false;
    // A Luma8 decode of width × height bytes, one byte per grey pixel.
    image.processor.emplace(DecodedImage{SampleLayout::Luma8, width, height, std::move(pixels)},
                            false);
    // The state is set by hand: a default ImageData, which is not marked Loaded, is left unchanged
    // by calc_intensities.
    image.load_state = ImageLoadState::Loaded;
    return image;
}

// 6 x 7 pixels, each 10 x row + column, so a value names its own position.
std::vector<std::uint8_t> numbered_pixels() {
    std::vector<std::uint8_t> pixels;
    // Byte counters suffice, since the largest value, 10 × 6 + 5 = 65, fits in 8 bits.
    for (std::uint8_t row = 0; row < 7; ++row) {
        for (std::uint8_t column = 0; column < 6; ++column)
            pixels.push_back(static_cast<std::uint8_t>(10 * row + column));
    }
    return pixels;
}

// Only the ROI, method and control flag are set; the threshold and intensity are left for
// calc_intensities to fill.
Lane lane_with(Region region, BackgroundDetectionMethod method, bool is_control = false) {
    Lane lane;
    lane.is_control = is_control;
    lane.settings.background_detection_method = method;
    lane.roi = region;
    return lane;
}

// Both factor lists get the same values, so a check can see whether a recomputation clears each of
// them.
Intensity with_factors(std::optional<double> loading_factor, std::vector<double> factors) {
    Intensity intensity;
    intensity.loading_factor = loading_factor;
    intensity.internal_factors = factors;
    intensity.loading_adjusted_internal_factors = std::move(factors);
    return intensity;
}

// at() and value() throw on a missing lane, ROI or intensity, so a lane that was never measured
// fails loudly instead of reading garbage.
const Intensity& intensity_of(const ImageData& image, std::size_t lane) {
    return image.lanes.at(lane).roi.value().intensity.value();
}

// --- Median of the rows above and below ----------------------------------------------------

TEST(MedianTopBottom, OddEvenAndEmpty) {
    struct Case {
        std::string label;
        std::vector<std::uint8_t> top, bottom;
        std::uint8_t expected;
    };
    // Worked: "even count" sorts to 10 20 30 41 and averages 20 and 30 to 25; "no 8-bit overflow"
    // needs the pair 200 + 255 = 455 summed wider than a byte to reach 227.
    const std::vector<Case> cases = {
        {"empty gives 0", {}, {}, 0},
        {"odd count: middle of the sorted join", {9, 1}, {5}, 5},
        {"even count rounds down", {10, 30}, {41, 20}, 25},
        {"no 8-bit overflow", {200}, {255}, 227},
        {"both at the top", {255}, {255}, 255},
        {"top only", {7, 3, 5, 1}, {}, 4},
        {"bottom only", {}, {0, 1}, 0},
        {"unsorted, repeated values", {50, 50, 50, 10, 10, 10}, {50, 50, 50, 10, 10, 10}, 30},
    };
    for (const Case& c : cases) {
        // The 99s would change results if read, e.g. {9, 1, 5} plus four 99s has the median 99
        // instead of 5.
        SurroundingPixels pixels{
            c.top, c.bottom, {99, 99, 99}, {99}};  // left and right are not read
        // The median is taken from an rvalue, so a fresh SurroundingPixels is built on each pass.
        EXPECT_EQ(std::move(pixels).median_top_bottom(), c.expected) << c.label;
    }
}

// --- Pixels around a ROI ---------------------------------------------------------------

TEST(GetSurroundingPixels, RowsAndColumnsInsideTheImageNearestFirst) {
    using Values = std::vector<std::uint8_t>;
    struct Case {
        std::string label;
        Region region;
        std::uint32_t n;
        Values top, bottom, left, right;
    };
    // Order rule: top and bottom list the nearest row first, each row left to right; left and
    // right list the nearest column first, each column top to bottom; only pixels inside the image
    // appear.
    const std::vector<Case> cases = {
        // One row below the top: 1 row above, 3 below; 1 column left, 2 right.
        {"inside",
         roi(1, 1, 3, 2),
         3,
         {1, 2, 3},
         {31, 32, 33, 41, 42, 43, 51, 52, 53},
         {10, 20},
         {14, 24, 15, 25}},
        {"partly right of the image",
         roi(4, 2, 4, 1),
         3,
         {14, 15, 4, 5},
         {34, 35, 44, 45, 54, 55},
         {23, 22, 21},
         {}},
        {"touching top and bottom",
         roi(2, 0, 2, 7),
         3,
         {},
         {},
         {1, 11, 21, 31, 41, 51, 61, 0, 10, 20, 30, 40, 50, 60},
         {4, 14, 24, 34, 44, 54, 64, 5, 15, 25, 35, 45, 55, 65}},
        {"partly below the image", roi(0, 5, 2, 4), 2, {40, 41, 30, 31}, {}, {}, {52, 62, 53, 63}},
        // Columns at or beyond the width would wrap into the next row: none is read.
        {"wholly right of the image", roi(9, 1, 2, 2), 3, {}, {}, {}, {}},
        {"right of the image, near columns read", roi(7, 1, 2, 2), 3, {}, {}, {15, 25, 14, 24}, {}},
        // Row 7 (the height) is skipped; rows 6 and 5 exist.
        {"below the image", roi(1, 8, 2, 2), 3, {61, 62, 51, 52}, {}, {}, {}},
        {"n = 0", roi(1, 1, 3, 2), 0, {}, {}, {}, {}},
        {"width 0: no rows, columns still", roi(2, 2, 0, 1), 1, {}, {}, {21}, {22}},
        {"height 0: rows, no columns", roi(2, 2, 1, 0), 1, {12}, {22}, {}, {}},
        {"huge n", roi(1, 1, 1, 1), kMax32, {1}, {21, 31, 41, 51, 61}, {10}, {12, 13, 14, 15}},
        {"far outside, huge n", roi(kMax32 - 1, kMax32 - 1, 1, 1), kMax32, {}, {}, {}, {}},
    };
    const std::vector<std::uint8_t> pixels = numbered_pixels();
    // A 6 × 7 view over the numbered pixels, so every expected value names its own row and column.
    const GrayView view{6, 7, pixels};
    for (const Case& c : cases) {
        // n only bounds how far to look: with n = 2^32 - 1 the ROI at (1, 1) still yields just the
        // 5 rows below and 4 columns right, and a ROI near the end of the range yields nothing
        // rather than wrapping.
        const SurroundingPixels found = c.region.get_surrounding_pixels(view, c.n);
        EXPECT_EQ(found.top, c.top) << c.label;
        EXPECT_EQ(found.bottom, c.bottom) << c.label;
        EXPECT_EQ(found.left, c.left) << c.label;
        EXPECT_EQ(found.right, c.right) << c.label;
    }
}

// --- Summing a ROI -----------------------------------------------------------------------

TEST(CalcIntensity, SumsOnlyThePixelsInsideTheImage) {
    struct Case {
        std::string label;
        Region region;
        std::uint8_t threshold;
        std::uint32_t raw, background, pixel_count;
    };
    // Background is the sum of each pixel capped at the threshold, so a threshold above every
    // value makes it equal raw; pixel_count is the ROI's full width × height, counting parts
    // outside the image.
    const std::vector<Case> cases = {
        // 11 12 13 / 21 22 23; capped at 15: 11 12 13 15 15 15.
        {"inside", roi(1, 1, 3, 2), 15, 102, 81, 6},
        {"threshold 0", roi(1, 1, 3, 2), 0, 102, 0, 6},
        {"threshold above every value", roi(1, 1, 3, 2), 255, 102, 102, 6},
        // Only 54 55 / 64 65 lie inside; the count is the full 4 x 4.
        {"partly outside right and below", roi(4, 5, 4, 4), 0, 238, 0, 16},
        {"partly outside right", roi(5, 0, 3, 2), 255, 20, 20, 6},
        {"wholly right", roi(10, 1, 2, 2), 9, 0, 0, 4},
        {"wholly below", roi(0, 7, 3, 3), 9, 0, 0, 9},
        // In 32 bits x + column would wrap to columns 0 .. 5.
        {"x near the top of the range", roi(kMax32 - 3, 0, 10, 1), 0, 0, 0, 10},
        {"y near the top of the range", roi(0, kMax32 - 1, 2, 5), 0, 0, 0, 10},
        {"empty ROI", roi(2, 2, 0, 3), 0, 0, 0, 0},
    };
    const std::vector<std::uint8_t> pixels = numbered_pixels();
    const GrayView view{6, 7, pixels};
    for (const Case& c : cases) {
        Region region = c.region;
        // Preset factors show that calc_intensity returns an intensity without loading or internal
        // factors.
        region.intensity = with_factors(2.0, {1.0});
        const Intensity result = region.calc_intensity(view, c.threshold);
        EXPECT_EQ(result.raw_summed, c.raw) << c.label;
        EXPECT_EQ(result.background, c.background) << c.label;
        EXPECT_EQ(result.pixel_count, c.pixel_count) << c.label;
        EXPECT_FALSE(result.loading_factor) << c.label;
        EXPECT_THAT(result.internal_factors, IsEmpty()) << c.label;
        // calc_intensity also stores its result in the region.
        EXPECT_EQ(region.intensity, result) << c.label;
    }
}

TEST(CalcIntensity, StopsAtTheEndOfTheBuffer) {
    const std::vector<std::uint8_t> pixels = numbered_pixels();
    // The view claims 6 × 7 = 42 pixels but the span holds only 20, which end at row 3, column 1.
    const GrayView truncated{6, 7, std::span(pixels).first(20)};
    Region region = roi(0, 2, 6, 2);
    // Row 2 (20 .. 25) whole, then 30 and 31 of row 3.
    EXPECT_EQ(region.calc_intensity(truncated, 0).raw_summed, 135u + 30 + 31);
}

TEST(CalcIntensity, SumsBeyond32BitsSaturateWithAWarning) {
    // 257 x 65537 = 16,843,009 pixels of 255 sum to exactly 4294967295; one column more overflows.
    const std::vector<std::uint8_t> pixels(std::size_t{258} * 65537, 255);
    const GrayView view{258, 65537, pixels};
    platform::logging::CaptureLog log;

    Region largest_exact = roi(0, 0, 257, 65537);
    // Threshold 255 makes background equal raw, so both land on the ceiling exactly.
    const Intensity exact = largest_exact.calc_intensity(view, 255);
    EXPECT_EQ(exact.raw_summed, kMax32);
    EXPECT_EQ(exact.background, kMax32);
    EXPECT_EQ(exact.pixel_count, 16843009u);
    // Reaching 4294967295 exactly is not an overflow, so nothing is logged.
    EXPECT_THAT(log.lines(), IsEmpty());

    Region too_large = roi(0, 0, 258, 65537);
    // Threshold 10 keeps the background in range, 258 × 65537 × 10 = 169,085,460, so only raw
    // saturates.
    const Intensity saturated = too_large.calc_intensity(view, 10);
    EXPECT_EQ(saturated.raw_summed, kMax32);
    EXPECT_EQ(saturated.background, 258u * 65537 * 10);
    // Exactly one warning, naming the field and the ROI.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(
        log.lines()[0],
        HasSubstr("WARN [dnq_common::models::region] raw_summed exceeds the 32-bit range and is "
                  "saturated at 4294967295. ROI: Region {"));
}

TEST(CalcIntensity, PixelCountBeyond32BitsSaturatesWithAWarning) {
    const std::vector<std::uint8_t> pixels = {1, 1, 1, 1};
    const GrayView view{2, 2, pixels};
    platform::logging::CaptureLog log;
    // The count comes from the area, 65536 × 65537 = 4,295,032,832, above the ceiling, while only
    // the 4 image pixels add to raw.
    Region region = roi(0, 0, 65536, 65537);
    const Intensity result = region.calc_intensity(view, 0);
    EXPECT_EQ(result.raw_summed, 4u);
    EXPECT_EQ(result.pixel_count, kMax32);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr("pixel_count exceeds the 32-bit range"));
}

// --- Loading-control factors -----------------------------------------------------------

TEST(CalcLoadingControlFactors, LargestOverEach) {
    using Values = std::vector<std::optional<std::uint32_t>>;
    using Factors = std::vector<std::optional<double>>;
    struct Case {
        std::string label;
        Values values;
        Factors expected;
    };
    // Each factor is the largest value over that value, e.g. 200 / 50 = 4; an absent value stays
    // absent, a largest value of 0 gives none at all, and a zero beside a non-zero value gives
    // infinity.
    const std::vector<Case> cases = {
        {"brightest gets 1", {100, 50, std::nullopt, 200}, {2.0, 4.0, std::nullopt, 1.0}},
        {"all zero", {0, 0}, {std::nullopt, std::nullopt}},
        {"all absent", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}},
        {"empty", {}, {}},
        {"zero beside a value", {0, 10}, {kInf, 1.0}},
        {"full range", {kMax32, 1}, {1.0, 4294967295.0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Intensity::calc_loading_control_factors(c.values), c.expected) << c.label;
    }
}

// --- Recomputing an image --------------------------------------------------------------

// 20 x 10 pixels of 20; bands of 200 in rows 3 .. 5 at columns 1-4, 6-9, 11-14, 16-19; above the
// first band (rows 0 .. 2) 40, below it (rows 6 .. 8) 60. Histogram: 128 x 20, 12 x 40,
// 12 x 60, 48 x 200, whose Otsu level is 60 (worked by a brute-force program).
ImageData banded_image() {
    // Background value 20 fills all 20 × 10 = 200 pixels before the bands and blocks are painted.
    std::vector<std::uint8_t> pixels(200, 20);
    // Row-major index: row y starts at y × 20.
    auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) { pixels[y * 20 + x] = v; };
    for (std::uint32_t y = 3; y <= 5; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            // Columns 0, 5, 10 and 15 keep 20, splitting the band into four 4-wide bands, one per
            // lane.
            if (x % 5 != 0) set(x, y, 200);
        }
    }
    // Only above and below the first band, so only lane 0's median sees the 40s and 60s.
    for (std::uint32_t x = 1; x <= 4; ++x) {
        for (std::uint32_t y = 0; y <= 2; ++y) set(x, y, 40);
        for (std::uint32_t y = 6; y <= 8; ++y) set(x, y, 60);
    }
    return loaded_image(20, 10, std::move(pixels));
}

TEST(CalcIntensities, ThresholdsOfTheThreeMethods) {
    ImageData image = banded_image();
    // Lanes 0 and 2 are controls, so they alone feed the internal factors; lane 4 has no ROI.
    image.lanes = {
        lane_with(roi(1, 3, 4, 3), BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom,
                  true),
        lane_with(roi(6, 3, 4, 3), BackgroundDetectionMethod::None),
        lane_with(roi(11, 3, 4, 3), BackgroundDetectionMethod::AutoOtsuImage, true),
        lane_with(roi(16, 3, 4, 3), BackgroundDetectionMethod::AutoOtsuImage),
        Lane{},
    };
    // The preset threshold on the lane without ROI shows that such a lane is skipped.
    image.lanes[4].background_threshold = 99;
    // A stale loading factor of 3.0 that must be cleared, as there is no control image.
    image.lanes[0].roi->intensity = with_factors(3.0, {1.0});

    image.calc_intensities();

    struct Expected {
        std::uint32_t threshold, raw, background;
    };
    // Median: 12 x 40 above and 12 x 60 below give (40 + 60) / 2 = 50.
    const std::vector<Expected> expected = {
        {50, 2400, 600}, {0, 2400, 0}, {60, 2400, 720}, {60, 2400, 720}};
    // Adjusted sum is raw minus background: lane 0 gives 2400 - 600 = 1800 and lane 2 gives 2400 -
    // 720 = 1680; the internal factors are one over each control lane's adjusted sum, in lane
    // order.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(image.lanes[i].background_threshold, expected[i].threshold) << "lane " << i;
        EXPECT_EQ(intensity_of(image, i).raw_summed, expected[i].raw) << "lane " << i;
        EXPECT_EQ(intensity_of(image, i).background, expected[i].background) << "lane " << i;
        EXPECT_EQ(intensity_of(image, i).pixel_count, 12u) << "lane " << i;
        // Internal factors from the adjusted sums of the control lanes 0 and 2, on every lane.
        EXPECT_THAT(intensity_of(image, i).internal_factors, ElementsAre(1.0 / 1800, 1.0 / 1680))
            << "lane " << i;
        EXPECT_FALSE(intensity_of(image, i).loading_factor) << "lane " << i;
        EXPECT_THAT(intensity_of(image, i).loading_adjusted_internal_factors, IsEmpty())
            << "lane " << i;
    }
    // The lane without ROI keeps its threshold and gains no ROI.
    EXPECT_EQ(image.lanes[4].background_threshold, 99u);
    EXPECT_FALSE(image.lanes[4].roi);
}

TEST(CalcIntensities, MedianRoiTouchingTopAndBottomHasNoBackground) {
    // A 4 × 3 image of 50s whose ROI spans all 3 rows, so nothing lies above or below it.
    ImageData image = loaded_image(4, 3, std::vector<std::uint8_t>(12, 50));
    image.lanes = {
        lane_with(roi(1, 0, 2, 3), BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom)};
    image.lanes[0].background_threshold = 7;
    image.calc_intensities();
    // The empty median gives 0 and replaces the preset 7, so the background is 6 × min(50, 0) = 0.
    EXPECT_EQ(image.lanes[0].background_threshold, 0u);
    EXPECT_EQ(intensity_of(image, 0).raw_summed, 300u);
    EXPECT_EQ(intensity_of(image, 0).background, 0u);
}

TEST(CalcIntensities, WithoutLoadedImageNothingChanges) {
    ImageData image;
    image.lanes = {lane_with(roi(0, 0, 2, 2), BackgroundDetectionMethod::None)};
    image.lanes[0].background_threshold = 5;
    image.lanes[0].roi->intensity = with_factors(2.0, {0.5});
    image.lanes[0].roi->intensity->raw_summed = 77;
    // A full copy, so the equality check covers every field of the image.
    const ImageData before = image;
    image.calc_intensities();
    EXPECT_EQ(image, before);
}

// 8 x 2 pixels: lane i covers columns 2i .. 2i+1 with value `values[i]`, method None, so each
// adjusted sum is 4 x value.
ImageData four_lane_image(std::array<std::uint8_t, 4> values, std::vector<bool> controls) {
    std::vector<std::uint8_t> pixels(16);
    // Pixel i lies in column i % 8; halving the column gives its lane.
    for (std::size_t i = 0; i < 16; ++i) pixels[i] = values[(i % 8) / 2];
    ImageData image = loaded_image(8, 2, std::move(pixels));
    for (std::uint32_t i = 0; i < 4; ++i) {
        // controls is indexed up to 3, so it must hold one flag for each of the four lanes.
        image.lanes.push_back(
            lane_with(roi(2 * i, 0, 2, 2), BackgroundDetectionMethod::None, controls[i]));
    }
    return image;
}

// A control copy whose lanes hold these raw sums (absent: a ROI without intensity).
std::unique_ptr<ImageData> control_copy(std::vector<std::optional<std::uint32_t>> raw_sums) {
    // No processor is set, so the control copy's lane sums stay as given.
    auto control = std::make_unique<ImageData>();
    control->name = "control.png";
    control->rel_path = "control.png";
    for (const auto& raw : raw_sums) {
        Lane lane;
        lane.roi = roi(0, 0, 1, 1);
        if (raw) {
            lane.roi->intensity.emplace().raw_summed = *raw;
            // A background of half the raw sum tells a factor taken from raw apart from one taken
            // from raw minus background: for raw 25 and largest 200 these give 8 and 100 / 13.
            lane.roi->intensity->background = *raw / 2;
        }
        control->lanes.push_back(lane);
    }
    return control;
}

TEST(CalcIntensities, LoadingFactorsFromTheControlsRawSums) {
    ImageData image = four_lane_image({10, 20, 30, 40}, {true, false, false, true});
    image.associated_control_image = control_copy({100, 50, std::nullopt, 200});
    platform::logging::CaptureLog log;

    image.calc_intensities();

    // 200 over each control raw sum: 2, 4, absent, 1.
    const std::vector<std::optional<double>> expected_factors = {2.0, 4.0, std::nullopt, 1.0};
    for (std::size_t i = 0; i < 4; ++i) {
        const Intensity& intensity = intensity_of(image, i);
        EXPECT_EQ(intensity.loading_factor, expected_factors[i]) << "lane " << i;
        // Control lanes 0 (factor 2, adjusted 40) and 3 (factor 1, adjusted 160).
        EXPECT_THAT(intensity.loading_adjusted_internal_factors, ElementsAre(1.0 / 80, 1.0 / 160))
            << "lane " << i;
        // The plain factors ignore loading: 1 / (4 × 10) for lane 0 and 1 / (4 × 40) for lane 3.
        EXPECT_THAT(intensity.internal_factors, ElementsAre(1.0 / 40, 1.0 / 160)) << "lane " << i;
    }
    EXPECT_THAT(log.lines(), IsEmpty());
    // The control copy's own intensities are not recomputed.
    EXPECT_EQ(image.associated_control_image->lanes[0].roi->intensity->raw_summed, 100u);
}

TEST(CalcIntensities, ControlLaneWithoutLoadingFactorIsLeftOutOfTheAdjustedList) {
    // Lanes 2 and 3 are controls, and lane 2's control sum is absent, so lane 2 has no loading
    // factor.
    ImageData image = four_lane_image({10, 20, 30, 40}, {false, false, true, true});
    image.associated_control_image = control_copy({100, 50, std::nullopt, 200});
    image.calc_intensities();
    // Only lane 3 remains: 1 × 160.
    EXPECT_THAT(intensity_of(image, 0).loading_adjusted_internal_factors, ElementsAre(1.0 / 160));
    // Lane 2's plain adjusted sum is 4 × 30 = 120.
    EXPECT_THAT(intensity_of(image, 0).internal_factors, ElementsAre(1.0 / 120, 1.0 / 160));
}

TEST(CalcIntensities, ZerosGiveInfinityAndNotANumber) {
    // Lane 0 sums to 0 and its control lane too.
    ImageData image = four_lane_image({0, 20, 30, 40}, {true, false, false, true});
    // The largest control sum is 10: lane 0 gets 10 / 0 = infinity, lane 2 gets 10 / 5 = 2.
    image.associated_control_image = control_copy({0, 10, 5, 10});
    image.calc_intensities();

    EXPECT_EQ(intensity_of(image, 0).loading_factor, kInf);
    EXPECT_EQ(intensity_of(image, 2).loading_factor, 2.0);
    const auto& adjusted = intensity_of(image, 1).loading_adjusted_internal_factors;
    ASSERT_EQ(adjusted.size(), 2u);
    EXPECT_TRUE(std::isnan(adjusted[0]));  // 1 / (inf x 0)
    EXPECT_EQ(adjusted[1], 1.0 / 160);
    // The plain factor for the zero lane is 1 / 0 = infinity.
    EXPECT_THAT(intensity_of(image, 1).internal_factors, ElementsAre(kInf, 1.0 / 160));
}

TEST(CalcIntensities, AllZeroControlGivesNoLoadingFactors) {
    ImageData image = four_lane_image({10, 20, 30, 40}, {true, false, false, false});
    // Every present value is 0, so no factor is derived.
    image.associated_control_image = control_copy({0, 0, 0, std::nullopt});
    image.calc_intensities();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(intensity_of(image, i).loading_factor) << "lane " << i;
        EXPECT_THAT(intensity_of(image, i).loading_adjusted_internal_factors, IsEmpty())
            << "lane " << i;
        // Only lane 0 is a control: 1 / (4 × 10).
        EXPECT_THAT(intensity_of(image, i).internal_factors, ElementsAre(1.0 / 40)) << "lane " << i;
    }
}

TEST(CalcIntensities, MismatchedControlRemovesLoadingFactorsWithAWarning) {
    struct Case {
        std::string label;
        // Applied to the control copy after a first, matched run.
        std::function<void(ImageData&)> break_control;
    };
    const std::vector<Case> cases = {
        {"one lane more", [](ImageData& control) { control.lanes.push_back(Lane{}); }},
        {"one lane fewer", [](ImageData& control) { control.lanes.pop_back(); }},
        {"a lane without ROI where the image has one",
         [](ImageData& control) { control.lanes[1].roi.reset(); }},
    };
    for (const Case& c : cases) {
        ImageData image = four_lane_image({10, 20, 30, 40}, {true, false, false, false});
        image.associated_control_image = control_copy({100, 50, 25, 200});
        image.calc_intensities();  // matched: factors present
        ASSERT_TRUE(intensity_of(image, 0).loading_factor) << c.label;

        // The log capture starts after the first run, so only the mismatched run's output is
        // checked.
        c.break_control(*image.associated_control_image);
        platform::logging::CaptureLog log;
        image.calc_intensities();
        for (std::size_t i = 0; i < 4; ++i) {
            // Factors from the earlier matched run are cleared, not kept.
            EXPECT_FALSE(intensity_of(image, i).loading_factor) << c.label;
            EXPECT_THAT(intensity_of(image, i).loading_adjusted_internal_factors, IsEmpty())
                << c.label;
            // The internal factors still come from the image alone.
            EXPECT_THAT(intensity_of(image, i).internal_factors, ElementsAre(1.0 / 40)) << c.label;
        }
        // One warning, naming the control and the image.
        EXPECT_THAT(log.lines(),
                    ElementsAre("WARN [dnq_common::models::image_data] Loading control control.png "
                                "does not match blot.png"))
            << c.label;
    }
}

TEST(CalcIntensities, LanesWithoutRoiOnBothSidesStillMatch) {
    ImageData image = four_lane_image({10, 20, 30, 40}, {false, false, false, false});
    // Lane 1 has no ROI on either side; intensity_of would throw on it, so only lane 2 is read.
    image.lanes[1].roi.reset();
    image.associated_control_image = control_copy({100, 50, 25, 200});
    image.associated_control_image->lanes[1].roi.reset();
    image.calc_intensities();
    // 200 / 25 = 8, from the control's raw sums.
    EXPECT_EQ(intensity_of(image, 2).loading_factor, 8.0);
    // No lane is a control, so both lists stay empty even with a loading factor present.
    EXPECT_THAT(intensity_of(image, 2).internal_factors, IsEmpty());
    EXPECT_THAT(intensity_of(image, 2).loading_adjusted_internal_factors, IsEmpty());
}

TEST(CalcIntensities, NoControlImageNoWarning) {
    ImageData image = four_lane_image({10, 20, 30, 40}, {false, false, false, false});
    platform::logging::CaptureLog log;
    image.calc_intensities();
    EXPECT_FALSE(intensity_of(image, 0).loading_factor);
    // Without a control image, no match is attempted and nothing is logged.
    EXPECT_THAT(log.lines(), IsEmpty());
}

// Bad geometry from a file: ROIs partly or wholly outside a smaller image.
TEST(CalcIntensities, RoisOutsideAReplacedImageMeasureOnlyWhatIsInside) {
    ImageData image = loaded_image(6, 7, numbered_pixels());
    // One ROI partly outside, one wholly outside, one at the top of the coordinate range.
    image.lanes = {
        lane_with(roi(4, 5, 4, 4), BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom),
        lane_with(roi(100, 100, 50, 50),
                  BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom),
        lane_with(roi(kMax32, kMax32, kMax32, kMax32), BackgroundDetectionMethod::AutoOtsuImage),
    };
    image.calc_intensities();
    // Rows 2 .. 4 above, columns 4 .. 5: 24 25 34 35 44 45 -> (34 + 35) / 2 = 34.
    EXPECT_EQ(image.lanes[0].background_threshold, 34u);
    // Only 54, 55, 64 and 65 lie inside: 238.
    EXPECT_EQ(intensity_of(image, 0).raw_summed, 238u);
    // Each of those four exceeds 34, so the capped background is 4 × 34 = 136.
    EXPECT_EQ(intensity_of(image, 0).background, 4u * 34);
    // Nothing lies around a ROI far outside, so its median is 0.
    EXPECT_EQ(image.lanes[1].background_threshold, 0u);
    EXPECT_EQ(intensity_of(image, 1).raw_summed, 0u);
    // The 50 × 50 area is counted although no pixel lies inside.
    EXPECT_EQ(intensity_of(image, 1).pixel_count, 2500u);
    EXPECT_EQ(intensity_of(image, 2).raw_summed, 0u);
    // An area of (2^32 - 1)² saturates, and no coordinate wraps back onto the image.
    EXPECT_EQ(intensity_of(image, 2).pixel_count, kMax32);
}

}  // namespace
}  // namespace dnq_common::models
