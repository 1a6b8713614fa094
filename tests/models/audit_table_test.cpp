// The audit table of one image: the two fixed lines and every cell rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dnq_common/models/image_data.hpp"

namespace dnq_common::models {
namespace {

// Fed in as factors below; the expected lines print them as "inf" and "NaN".
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The published column descriptions, character for character (trailing spaces included).
const char* const kDescriptions[] = {
    "Lane identifier",
    "Threshold intensity value used to separate foreground from background.",
    "Total background subtracted from the ROI. The threshold is subtracted from each pixel "
    "intensity and if the background is larger than the pixel intensity, only the difference is "
    "subtracted. This means ROIs of the same size can have different values. formula: "
    "value=SUM(MAX(pixel_intensity - background_threshold, 0)",
    "Total number of pixels contained in the ROI. ",
    "Sum of pixel intensity values in the ROI without subtracting background. formula: "
    "value=Sum(pixel_intensity)",
    "Sum of pixel intensity values after the total background has been subtracted formula: "
    "value=Sum(pixel_intensity)-total_background",
    "Raw mean intensity value calculated by taking the raw summed intensity and dividing by pixel "
    "count. formula: value=raw_sum_intensity / pixel_count",
    "Adjusted mean intensity value calculated by taking the adjusted summed intensity and dividing "
    "by pixel count. formula: value=sum_intensity / pixel_count",
    "The loading control factor calculated as the INVERSE of what is documented here from the "
    "adjusted summed intensity: "
    "https://www.licor.com/bio/applications/quantitative_western_blots/normalization ",
    "The adjusted summed intensity MULTIPLIED (since we use the INVERSE previously) by the loading "
    "control factor as documented here: "
    "https://www.licor.com/bio/applications/quantitative_western_blots/normalization ",
    "Internal control factors used to normalize the intensity values. This is a vector of factors "
    "for each internal control. formula: value=1/adjusted_summed_intensity ",
    "The combined internal control factors found by averaging the vector of factors provided in "
    "the previous column. formula: "
    "value=sum(internal_control_factors)/internal_control_factor_count ",
    "The adjusted summed intensity relative to the internal control lanes (lanes in same image) "
    "average summed intensity. This does NOT account for loading control. formula: "
    "value=adjusted_sum_intensity*combined_internal_control_factor ",
    "The loading control adjusted internal control factors. formula: "
    "value=1/(internal_control_intensity*associated_loading_control_factor) ",
    "The combined loading control adjusted factors. formula: "
    "value=sum(adjusted_internal_control_factors)/internal_control_factor_count ",
    "The final normalized intensity accounting for loading and internal controls found by dividing "
    "the loading_control_normalized value by the average internal control lane intensities after "
    "they are normalized to their loading control. formula: "
    "value=loading_control_normalized/sum(internal_control_loading_normalized)/"
    "internal_control_count",
    "Region of interest on the image expressed as a rectangle with starting x,y position and the "
    "width and height.",
    "An identifier for the background detection method used to detect the background threshold for "
    "the lane.",
};
// Ties the description count to the 18 names in kHeader, so every column has one description.
static_assert(std::size(kDescriptions) == 18);

// The column names are not quoted, and the line ends in a newline, like every line of the table.
const std::string kHeader =
    "Lane ID,Background Threshold,Total Background Subtracted,Pixel Count,Raw Sum "
    "Intensity,Adjusted Sum Intensity,Raw Mean Intensity,Adjusted Mean Intensity,Loading Control "
    "Factor,Loading Control Normalized Intensity,Internal Control Factors,Internal Control "
    "Combined Factor,Internal Control Normalized Intensity,Loading Control Adjusted Internal "
    "Control Factors,Loading Control Adjusted Internal Control Combined Factor,Normalized "
    "Intensity,ROI (x y width height),Background Detection Method\n";

// Builds the two lines that every audit table starts with. Each description is wrapped in double
// quotes so the commas inside it, as in "x,y position", stay within one cell. No description
// contains a quote, so nothing needs escaping.
std::string fixed_lines() {
    std::string out = kHeader;
    for (std::size_t c = 0; c < std::size(kDescriptions); ++c) {
        if (c > 0) out += ',';
        out += '"';
        out += kDescriptions[c];
        out += '"';
    }
    return out + '\n';
}

// Sets only the stored inputs; derived values such as the adjusted sum are left to the code under
// test. With no loading factor and empty lists, those columns come out empty.
Intensity measured(std::uint32_t raw, std::uint32_t background, std::uint32_t pixel_count,
                   std::optional<double> loading_factor = std::nullopt,
                   std::vector<double> internal = {}, std::vector<double> loading_adjusted = {}) {
    Intensity intensity;
    intensity.raw_summed = raw;
    intensity.background = background;
    intensity.pixel_count = pixel_count;
    intensity.loading_factor = loading_factor;
    intensity.internal_factors = std::move(internal);
    intensity.loading_adjusted_internal_factors = std::move(loading_adjusted);
    return intensity;
}

// A lane whose ROI lies at x 12, y 40, 30 x 18.
Lane lane(BackgroundDetectionMethod method, std::uint32_t threshold,
          std::optional<Intensity> intensity) {
    // Every lane built here has the same ROI geometry, so its cell reads "12 40 30 18" unless a
    // test edits roi afterwards.
    Lane result;
    result.settings.background_detection_method = method;
    result.background_threshold = threshold;
    Region roi;
    roi.x = 12;
    roi.y = 40;
    roi.width = 30;
    roi.height = 18;
    // With no intensity, the line shows counts of 0 and twelve empty cells, as the first cell-rule
    // case checks.
    roi.intensity = std::move(intensity);
    result.roi = std::move(roi);
    return result;
}

ImageData image_with(std::vector<Lane> lanes) {
    ImageData image;
    image.lanes = std::move(lanes);
    return image;
}

// A default Lane has no ROI and produces no line, so an image of such lanes exports the same as an
// empty one.
TEST(AuditTable, WithoutROIsOnlyTheTwoFixedLines) {
    EXPECT_EQ(image_with({}).to_audit_csv(), fixed_lines());
    EXPECT_EQ(image_with({Lane{}, Lane{}}).to_audit_csv(), fixed_lines());
}

TEST(AuditTable, BothAddressColumnsEndWithTheSameAddressAndASpace) {
    const std::string factor = kDescriptions[8];
    const std::string normalized = kDescriptions[9];
    // Takes each description from the start of its reference address onward. Both must end
    // identically, including the trailing space that the expected header line has to keep.
    const std::string factor_address = factor.substr(factor.find("https://"));
    EXPECT_EQ(normalized.substr(normalized.find("https://")), factor_address);
    EXPECT_EQ(factor_address.back(), ' ');
}

struct LineCase {
    const char* label;
    Lane lane;
    // Holds only the lane's own line, since the header and description lines are prepended by
    // fixed_lines when compared.
    std::string expected;  // the line after the two fixed ones
};

TEST(AuditTable, EveryCellRule) {
    using enum BackgroundDetectionMethod;
    // Takes the lane by value and returns the copy with is_control set, so it can wrap a lane()
    // call in place.
    const auto control = [](Lane result) {
        result.is_control = true;
        return result;
    };
    const LineCase cases[] = {
        {"ROI without intensity: counts 0, twelve empty cells",
         lane(MedianPixelsAroundROITopAndBottom, 17, std::nullopt),
         "1,17,0,0," + std::string(12, ',') + "12 40 30 18,median_ROI_top_bottom\n"},
        // 1000 - 250 = 750; 1000 / 100 = 10; 750 / 100 = 7.5; empty lists have NaN means.
        {"10 x 10 ROI without controls or loading image", lane(None, 3, measured(1000, 250, 100)),
         "1,3,250,100,1000,750,10,7.5,,,,NaN,,,NaN,,12 40 30 18,none\n"},
        // Loading factor 2: 2 x 500 = 1000. Loading-adjusted (0.001 0.003): the sum rounds to
        // the double of 0.004, halved exactly -> 0.002. Columns 13 and 16 are quotients of the
        // control lanes' sums, and this image has none (see the worked image below).
        {"stored loading factor and factor lists",
         lane(AutoOtsuImage, 0, measured(500, 0, 100, 2.0, {0.004}, {0.001, 0.003})),
         "1,0,0,100,500,500,5,5,2,1000,0.004,0.004,,0.001 0.003,0.002,,12 40 30 18,"
         "auto_otsu\n"},
        {"zero pixel count leaves both means empty",
         lane(MedianPixelsAroundROITopAndBottom, 0, measured(10, 4, 0)),
         "1,0,4,0,10,6,,,,,,NaN,,,NaN,,12 40 30 18,median_ROI_top_bottom\n"},
        {"background above raw: adj stops at 0", lane(None, 0, measured(100, 150, 10)),
         "1,0,150,10,100,0,10,0,,,,NaN,,,NaN,,12 40 30 18,none\n"},
        // A control lane wholly on background: adj 0; inf x 0 = NaN; the loading-adjusted
        // factor 1 / (inf x 0) is NaN, and so is everything made from it; its own quotients
        // 0 / 0 and (inf x 0) / (inf x 0) are NaN as well.
        {"infinite and not-a-number factors",
         control(lane(None, 3, measured(300, 300, 100, kInf, {kInf}, {kNaN}))),
         "1,3,300,100,300,0,3,0,inf,NaN,inf,inf,NaN,NaN,NaN,NaN,12 40 30 18,none\n"},
        // (10^-7 + 10^21) / 2: the small value is lost in the sum -> 5 x 10^20. Column 13 is
        // the lane's quotient with itself, 2 / 2.
        {"list values positional, separated by one space",
         control(lane(None, 0, measured(2, 0, 1, std::nullopt, {0.0000001, 1e21}))),
         "1,0,0,1,2,2,2,2,,,0.0000001 1000000000000000000000,500000000000000000000,1,,NaN,,"
         "12 40 30 18,none\n"},
    };
    // Each case is a one-lane image, so its lane id is always 1 and its line follows the fixed
    // ones directly.
    for (const auto& c : cases) {
        EXPECT_EQ(image_with({c.lane}).to_audit_csv(), fixed_lines() + c.expected) << c.label;
    }
}

// Whole images, their factors computed from the lanes and the loading-control copy. Column 13
// and, with a loading factor, column 16 are the intensity table's mean of quotients; both stay
// empty where their factor lists are.
TEST(AuditTable, NormalizedColumnsOfWholeImages) {
    // A lane at x 12, y 40, 30 x 18, 100 pixels, no background: adj is the raw sum.
    const auto sum_lane = [](std::uint32_t raw, bool control) {
        // Threshold 0 and background 0, so the adjusted sum and mean equal the raw ones: raw /
        // 100.
        Lane result = lane(BackgroundDetectionMethod::None, 0, measured(raw, 0, 100));
        result.is_control = control;
        return result;
    };
    struct Case {
        const char* label;
        std::vector<Lane> lanes;
        // Raw sums for a separate loading-control image, matched to the lanes by position; nullopt
        // means the image has none.
        std::optional<std::vector<std::uint32_t>> control_raw_sums;  // the loading control's
        std::string expected;
    };
    // Suffix shared by every line: the ROI and the "none" method, after the comma that ends column
    // 16.
    const std::string roi = ",12 40 30 18,none\n";
    // Spelled out because it appears in four columns of two cases; 1/49 is the internal factor of
    // the lone 49-sum control lane.
    const std::string f49 = "0.02040816326530612";  // 1 / 49
    // Lane 4 of the first case, traced: column 13 is (100/500 + 100/250) / 2 = (0.2 + 0.4) / 2,
    // which prints as 0.30000000000000004 in double precision. Column 16 is (100/1000 + 100/333.3)
    // / 2 = (0.1 + 0.3) / 2 = 0.2. The expected loading factors here equal the largest control sum
    // over each lane's own: 4/2, 4/3, 4/4, and 100/100, 100/50.
    const Case cases[] = {
        // Control raw sums 2, 2, 3, 4: loading factors 2, 2, 4/3, 1. Control lanes 2 and 3:
        // internal factors 1/500, 1/250; loading-adjusted 1/(2 x 500), 1/(4/3 x 250) = 0.001,
        // 0.003. Lane 1: 13 = (500/500 + 500/250) / 2 = 1.5; 16 = (1000/1000 + 1000/333.3) / 2.
        {"loading factor 2, loading-adjusted factors 0.001 0.003, adj 500",
         {sum_lane(500, false), sum_lane(500, true), sum_lane(250, true), sum_lane(100, false)},
         std::vector<std::uint32_t>{2, 2, 3, 4},
         "1,0,0,100,500,500,5,5,2,1000,0.002 0.004,0.003,1.5,0.001 0.003,0.002,2" + roi +
             "2,0,0,100,500,500,5,5,2,1000,0.002 0.004,0.003,1.5,0.001 0.003,0.002,2" + roi +
             "3,0,0,100,250,250,2.5,2.5,1.3333333333333333,333.3333333333333,0.002 0.004,0.003,"
             "0.75,0.001 0.003,0.002,0.6666666666666666" +
             roi +
             "4,0,0,100,100,100,1,1,1,100,0.002 0.004,0.003,0.30000000000000004,0.001 0.003,"
             "0.002,0.2" +
             roi},
        // 49 / 49 is exactly 1, where (1 / 49) x 49 would be 0.9999999999999999.
        {"lone control lane reads exactly 1",
         {sum_lane(49, true), sum_lane(98, false)},
         std::vector<std::uint32_t>{100, 50},
         "1,0,0,100,49,49,0.49,0.49,1,49," + f49 + "," + f49 + ",1," + f49 + "," + f49 + ",1" +
             roi + "2,0,0,100,98,98,0.98,0.98,2,196," + f49 + "," + f49 + ",2," + f49 + "," + f49 +
             ",4" + roi},
        {"no loading-control image: 9, 10, 14 and 16 empty, 15 NaN",
         {sum_lane(49, true), sum_lane(98, false)},
         std::nullopt,
         "1,0,0,100,49,49,0.49,0.49,,," + f49 + "," + f49 + ",1,,NaN," + roi +
             "2,0,0,100,98,98,0.98,0.98,,," + f49 + "," + f49 + ",2,,NaN," + roi},
        // The table exports the loading factor times adj here (49 and 196); the audit's final
        // column needs control lanes.
        {"no control lane: 11, 13, 14 and 16 empty, 12 and 15 NaN",
         {sum_lane(49, false), sum_lane(98, false)},
         std::vector<std::uint32_t>{100, 50},
         "1,0,0,100,49,49,0.49,0.49,1,49,,NaN,,,NaN," + roi +
             "2,0,0,100,98,98,0.98,0.98,2,196,,NaN,,,NaN," + roi},
    };
    for (const Case& c : cases) {
        ImageData image = image_with(c.lanes);
        // Without loading-control sums, associated_control_image stays unset, which is what the
        // no-loading-image case tests.
        if (c.control_raw_sums) {
            std::vector<Lane> control_lanes;
            for (const std::uint32_t raw : *c.control_raw_sums) {
                // The copy's lanes are plain, non-control lanes; only their raw sums feed the
                // loading factors.
                control_lanes.push_back(sum_lane(raw, false));
            }
            image.associated_control_image =
                std::make_unique<ImageData>(image_with(std::move(control_lanes)));
        }
        // The expected lines carry factors that no lane was given, so normalize_intensities must
        // run before the export to fill them in.
        image.normalize_intensities();
        EXPECT_EQ(image.to_audit_csv(), fixed_lines() + c.expected) << c.label;
    }
}

// The lanes without an ROI produce no line but still take an id, so the two lines are numbered 1
// and 3.
TEST(AuditTable, OneLinePerLaneWithROIAndIdsCountingEveryLane) {
    Lane first = lane(BackgroundDetectionMethod::None, 5, std::nullopt);
    // roi is optional and set by lane(), and x is changed to tell the two output lines apart.
    first.roi->x = 1;
    Lane third = lane(BackgroundDetectionMethod::AutoOtsuImage, 7, std::nullopt);
    third.roi->x = 50;
    // Twelve commas leave columns 5 to 16 empty for lanes with an ROI but no intensity.
    const std::string empties(12, ',');
    EXPECT_EQ(image_with({first, Lane{}, third, Lane{}}).to_audit_csv(),
              fixed_lines() + "1,5,0,0," + empties + "1 40 30 18,none\n" + "3,7,0,0," + empties +
                  "50 40 30 18,auto_otsu\n");
}

}  // namespace
}  // namespace dnq_common::models
