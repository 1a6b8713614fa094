// The intensity tables: layout, every cell rule, and one small experiment measured end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/data.hpp"
#include "dnq_common/utils/float_text.hpp"

namespace dnq_common::models {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Intensity sums(std::uint32_t raw, std::uint32_t background, std::uint32_t pixel_count = 100) {
    Intensity intensity;
    intensity.raw_summed = raw;
    intensity.background = background;
    intensity.pixel_count = pixel_count;
    return intensity;
}

Intensity with_factors(Intensity intensity, std::optional<double> loading_factor,
                       std::vector<double> internal, std::vector<double> loading_adjusted) {
    intensity.loading_factor = loading_factor;
    intensity.internal_factors = std::move(internal);
    intensity.loading_adjusted_internal_factors = std::move(loading_adjusted);
    return intensity;
}

Lane lane_with_roi(std::optional<Intensity> intensity) {
    Lane lane;
    Region roi;
    roi.width = 10;
    roi.height = 10;
    roi.intensity = std::move(intensity);
    lane.roi = std::move(roi);
    return lane;
}

Lane lane_without_roi() {
    return Lane{};
}

// An image that is not loaded: the export keeps its stored intensities.
ImageData image(std::string name, std::vector<Lane> lanes) {
    ImageData result;
    result.name = std::move(name);
    result.lanes = std::move(lanes);
    return result;
}

// One lane per adjusted sum, each ROI measured with background 0.
ImageData image_with_sums(std::string name, std::vector<std::uint32_t> adjusted) {
    std::vector<Lane> lanes;
    for (const auto value : adjusted) lanes.push_back(lane_with_roi(sums(value, 0)));
    return image(std::move(name), std::move(lanes));
}

template <typename... Images>
Data data_of(Images&&... images) {
    Data data;
    (data.images.push_back(std::forward<Images>(images)), ...);
    return data;
}

struct LayoutCase {
    const char* label;
    Data (*make)();
    std::string expected;  // SumWoBackground
};

TEST(IntensityTable, LayoutOfHeaderRowsAndEmptyCells) {
    const LayoutCase cases[] = {
        {"no images", [] { return Data{}; }, ""},
        {"images without lanes: header alone, no line feed",
         [] { return data_of(image("a", {}), image("b", {})); }, "a,b"},
        {"two images one lane each",
         [] { return data_of(image_with_sums("a", {10}), image_with_sums("b", {20})); },
         "a,b\n10,20"},
        {"3 and 5 lanes: the shorter image's cells in lines 4 and 5 are empty",
         [] {
             return data_of(image_with_sums("a", {1, 2, 3}), image_with_sums("b", {4, 5, 6, 7, 8}));
         },
         "a,b\n1,4\n2,5\n3,6\n,7\n,8"},
        {"lane without ROI in a middle image",
         [] {
             return data_of(image_with_sums("a", {10}), image("b", {lane_without_roi()}),
                            image_with_sums("c", {30}));
         },
         "a,b,c\n10,,30"},
        {"ROI without intensity",
         [] {
             return data_of(image("a", {lane_with_roi(std::nullopt), lane_with_roi(sums(5, 1))}));
         },
         "a\n\n4"},
        {"names with a comma, a quote, a line feed or a carriage return are quoted",
         [] {
             return data_of(image_with_sums("a,b", {1}), image_with_sums("say \"hi\"", {2}),
                            image_with_sums("two\nlines", {3}), image_with_sums("cr\rhere", {4}));
         },
         "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\rhere\"\n1,2,3,4"},
        {"other names stay as they are",
         [] {
             return data_of(image_with_sums("blot 1 (ü);x.tif", {1}), image_with_sums("'b'", {2}));
         },
         "blot 1 (ü);x.tif,'b'\n1,2"},
    };
    for (const auto& c : cases) {
        Data data = c.make();
        EXPECT_EQ(data.export_intensities_to_csv(IntensityCalcMethod::SumWoBackground), c.expected)
            << c.label;
    }
}

struct CellCase {
    const char* label;
    IntensityCalcMethod method;
    Intensity intensity;
    std::string expected;
};

TEST(IntensityTable, EveryCellRule) {
    using enum IntensityCalcMethod;
    const CellCase cases[] = {
        // adj = raw - background, stopping at 0.
        {"sum 1000 - 250", SumWoBackground, sums(1000, 250), "750"},
        {"sum: background above raw stops at 0", SumWoBackground, sums(100, 150), "0"},
        {"sum: largest 32-bit value", SumWoBackground, sums(4294967295u, 0), "4294967295"},
        {"sum ignores factors", SumWoBackground, with_factors(sums(10, 0), 2.0, {kInf}, {1.0}),
         "10"},
        {"mean 750 / 100", AverageWoBackground, sums(1000, 250), "7.5"},
        {"mean 700 / 100", AverageWoBackground, sums(1000, 300), "7"},
        {"mean with zero pixel count is empty", AverageWoBackground, sums(1000, 250, 0), ""},
        {"mean 1 / 3, shortest round trip", AverageWoBackground, sums(1, 0, 3),
         "0.3333333333333333"},
        {"mean 1 / 10^7, no exponent", AverageWoBackground, sums(1, 0, 10000000), "0.0000001"},
        // The export takes the factors afresh from what is stored: factors stored in a lane
        // without control lanes or a loading control are not used.
        {"normalised: stored factors without controls give an empty cell", NormalizedWoBackground,
         with_factors(sums(500, 0), 2.0, {0.004}, {0.001, 0.003}), ""},
    };
    for (const auto& c : cases) {
        Data data = data_of(image("g", {lane_with_roi(c.intensity)}));
        EXPECT_EQ(data.export_intensities_to_csv(c.method), "g\n" + c.expected) << c.label;
    }
}

// A lane normalised by itself is exactly 1 (1 / 49 x 49 would be 0.9999999999999999), and the
// table's cell is the one formula's value.
TEST(IntensityTable, LoneControlLaneIsExactlyOne) {
    Lane control = lane_with_roi(sums(49, 0));
    control.is_control = true;
    Lane sample = lane_with_roi(sums(147, 0));
    Data data = data_of(image("g", {control, sample}));
    EXPECT_EQ(data.export_intensities_to_csv(IntensityCalcMethod::NormalizedWoBackground),
              "g\n1\n3");
}

struct NormLane {
    bool control = false;
    std::optional<std::uint32_t> adj;  // none: ROI without a measurement
    std::optional<double> loading_factor;
};

TEST(NormalizedIntensity, OneFormulaForEveryCase) {
    struct Case {
        const char* label;
        std::vector<NormLane> lanes;
        std::size_t index;
        std::string expected;  // "" for none
    };
    const Case cases[] = {
        {"lone control lane", {{true, 49, {}}}, 0, "1"},
        {"lone control lane with a loading factor", {{true, 49, 1.7}}, 0, "1"},
        {"mean of the quotients over the control lanes",
         {{true, 100, {}}, {true, 300, {}}, {false, 600, {}}},
         2,
         "4"},
        {"loading factors on both sides", {{true, 100, 2.0}, {false, 300, 1.0}}, 1, "1.5"},
        {"only control lanes with a loading factor count for the loading rule",
         {{true, 100, 2.0}, {true, 50, {}}, {false, 300, 1.0}},
         2,
         "1.5"},
        {"no control lane with a loading factor: internal quotients",
         {{true, 100, {}}, {false, 300, 3.0}},
         1,
         "3"},
        {"no loading factor on the lane: internal quotients",
         {{true, 100, 2.0}, {false, 300, {}}},
         1,
         "3"},
        {"control lanes without a measurement are left out",
         {{true, {}, {}}, {true, 100, {}}, {false, 300, {}}},
         2,
         "3"},
        {"loading factor alone", {{false, 500, 1.5}}, 0, "750"},
        {"neither control lanes nor a loading factor", {{false, 500, {}}}, 0, ""},
        {"lane without a measurement", {{true, 100, {}}, {false, {}, {}}}, 1, ""},
        {"lane beyond the list", {{true, 100, {}}}, 3, ""},
        {"control lane on background", {{true, 0, {}}, {false, 10, {}}}, 1, "inf"},
        {"zero over zero", {{true, 0, {}}}, 0, "NaN"},
        {"infinite loading factor alone", {{false, 500, kInf}},
         0, "inf"},
        // Added in lane order: 1e16 + 1 ties to 1e16 (even), + 1 again 1e16; 1e16 / 3 is
        // 3333333333333333.5 at a spacing of 0.5. Another order would give 3333333333333334.
        {"mean added in lane order",
         {{true, 1, 1.0}, {true, 1, 1e16}, {true, 1, 1e16}, {false, 1, 1e16}},
         3,
         "3333333333333333.5"},
        {"10^21 written out", {{false, 1, 1e21}}, 0, "1000000000000000000000"},
    };
    for (const Case& c : cases) {
        std::vector<Lane> lanes;
        for (const NormLane& n : c.lanes) {
            std::optional<Intensity> measured;
            if (n.adj) measured = with_factors(sums(*n.adj, 0), n.loading_factor, {}, {});
            Lane lane = lane_with_roi(measured);
            lane.is_control = n.control;
            lanes.push_back(lane);
        }
        const auto value = normalized_intensity(lanes, c.index);
        EXPECT_EQ(value ? utils::csv_float(*value) : "", c.expected) << c.label;
    }
}

// Image a uses image b as its loading control. Its copy of b is stale (b's ROIs were measured
// again since), and the table must not depend on that copy, nor on which image is loaded.
TEST(IntensityTable, NormalisedTableFollowsTheControlImageNotAStaleCopy) {
    const auto lane = [](std::uint32_t raw, bool control) {
        Lane result = lane_with_roi(sums(raw, 0));
        result.is_control = control;
        return result;
    };
    ImageData b = image("b", {lane(400, false), lane(200, false)});
    b.rel_path = "b.png";
    ImageData a = image("a", {lane(100, true), lane(300, false)});
    a.rel_path = "a.png";
    ImageData stale_b = b;
    stale_b.lanes[1].roi->intensity = sums(400, 0);
    a.update_loading_control(&stale_b);
    a.normalize_intensities();

    Data data = data_of(a, b);
    // Loading factors (1, 2); lane 2: (2 x 300) / (1 x 100) = 6.
    const std::string expected = "a,b\n1,\n6,";
    EXPECT_EQ(data.export_intensities_to_csv(IntensityCalcMethod::NormalizedWoBackground),
              expected);
    EXPECT_EQ(data.images[0].associated_control_image->lanes[1].roi->intensity->raw_summed, 200u);
    // The same table again, and with the lanes' stored factors as the panel reads them.
    EXPECT_EQ(data.export_intensities_to_csv(IntensityCalcMethod::NormalizedWoBackground),
              expected);
    EXPECT_EQ(normalized_intensity(data.images[0].lanes, 1), 6.0);
}

// Field `column` (from 0) of every line after the first `skip` lines of a CSV without quoted
// fields.
std::vector<std::string> csv_column(const std::string& csv, std::size_t skip, std::size_t column) {
    std::vector<std::string> cells;
    std::istringstream lines(csv);
    std::string line;
    for (std::size_t n = 0; std::getline(lines, line); ++n) {
        if (n < skip) continue;
        std::istringstream fields(line);
        std::string field;
        std::size_t c = 0;
        while (std::getline(fields, field, ',') && c < column) ++c;
        cells.push_back(c == column ? field : "");
    }
    return cells;
}

// The audit's last normalised column shows the table's values, to the last digit: a lone
// control lane reads exactly 1 (the loading factor times the mean of the inverse sums would
// give 0.9999999999999999), other lanes what the table exports with a loading control.
TEST(IntensityTable, AuditNormalizedColumnIsTheTables) {
    const auto lane = [](std::uint32_t raw, bool control) {
        Lane result = lane_with_roi(sums(raw, 0));
        result.is_control = control;
        return result;
    };
    ImageData a = image("a", {lane(49, true), lane(147, false), lane(333, false)});
    a.rel_path = "a.png";
    ImageData b = image("b", {lane(400, false), lane(70, false), lane(123, false)});
    b.rel_path = "b.png";
    a.update_loading_control(&b);
    Data data = data_of(a, b);

    const std::string table =
        data.export_intensities_to_csv(IntensityCalcMethod::NormalizedWoBackground);
    const std::vector<std::string> table_cells = csv_column(table, 1, 0);
    const std::vector<std::string> audit_cells = csv_column(data.images[0].to_audit_csv(), 2, 15);
    ASSERT_EQ(table_cells.size(), 3u);
    EXPECT_EQ(table_cells[0], "1");
    EXPECT_NE(table_cells[2], "");
    EXPECT_EQ(audit_cells, table_cells);
}

// A 6 x 7 grey image with two ROIs and a loading-control image, measured through the export.
class IntensityTableExperiment : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kWidth = 6;
    static constexpr std::uint32_t kHeight = 7;
    // clang-format off
    static constexpr std::uint8_t kPixels[kHeight][kWidth] = {
        { 10,  12, 50,  60,  70, 80},
        { 14,  16, 50,  60,  70, 80},
        {100, 120, 50, 200, 210, 30},
        {110, 130, 50, 220, 230, 30},
        { 90,  64, 50, 180, 190, 30},
        { 18,  20, 50,  60,  70, 80},
        { 22,  24, 50,  60,  70, 80},
    };
    // clang-format on

    static Region roi(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                      std::optional<Intensity> intensity) {
        Region region;
        region.x = x;
        region.y = y;
        region.width = w;
        region.height = h;
        region.intensity = std::move(intensity);
        return region;
    }

    // The loading-control image as stored, never loaded: raw sums 400 and 200 in lanes 1 and 3.
    static ImageData control_image() {
        ImageData control;
        control.name = "control.png";
        control.rel_path = "control.png";
        Lane first;
        first.roi = roi(0, 2, 2, 3, sums(400, 100, 6));
        Lane third;
        third.roi = roi(3, 2, 2, 3, sums(200, 50, 6));
        control.lanes = {first, Lane{}, third};
        return control;
    }

    // Lane 1: control lane, median background; lane 2: no ROI; lane 3: no background. The
    // stored intensities and thresholds are stale and must be replaced by the export.
    static ImageData blot_image() {
        ImageData blot;
        blot.name = "blot.png";
        blot.rel_path = "blot.png";
        blot.settings.invert = false;
        Lane control_lane;
        control_lane.is_control = true;
        control_lane.background_threshold = 99;
        control_lane.roi = roi(0, 2, 2, 3, sums(1, 0, 1));
        Lane sample_lane;
        sample_lane.settings.background_detection_method = BackgroundDetectionMethod::None;
        sample_lane.background_threshold = 99;
        sample_lane.roi = roi(3, 2, 2, 3, sums(1, 0, 1));
        blot.lanes = {control_lane, Lane{}, sample_lane};

        image_processing::DecodedImage decoded;
        decoded.layout = image_processing::SampleLayout::Luma8;
        decoded.width = kWidth;
        decoded.height = kHeight;
        decoded.samples =
            std::vector<std::uint8_t>(&kPixels[0][0], &kPixels[0][0] + kWidth * kHeight);
        blot.processor.emplace(std::move(decoded), false);
        blot.load_state = ImageLoadState::Loaded;
        blot.associated_control_image = std::make_unique<ImageData>(control_image());
        return blot;
    }

    Data data = data_of(blot_image(), control_image());
};

// Worked by hand from the pixels above.
//
// Lane 1, ROI x 0, y 2, 2 x 3 (rows 2-4, columns 0-1), median of the rows around it:
//   above: row 1 -> 14 16, row 0 -> 10 12 (no third row above y = 2);
//   below: row 5 -> 18 20, row 6 -> 22 24 (row 7 is outside the 7 rows);
//   sorted 10 12 14 16 18 20 22 24, middle pair 16 18 -> threshold 17.
//   raw = 100 + 120 + 110 + 130 + 90 + 64 = 614; every pixel is above 17, so background =
//   6 x 17 = 102; adj = 512; pixel count 6.
// Lane 3, ROI x 3, y 2, 2 x 3, no background: raw = adj = 200 + 210 + 220 + 230 + 180 + 190
//   = 1230; threshold 0, background 0, pixel count 6.
// Loading control: raw sums (400, none, 200) -> largest 400 -> factors (1, none, 2).
// Loading-adjusted factors: control lane 1 -> 1 / (1 x 512) = 0.001953125 (exact, 2^-9).
// Internal factors: control lane 1 -> 1 / 512 = 0.001953125.
//
// Means: 512 / 6 = 256 / 3; the double lies 4.7e-15 below it at a spacing of 1.4e-14, so the
//   shortest text is 85.33333333333333 (15 digits: 85.3333333333333 is 2.9e-14 away, too far);
//   1230 / 6 = 205. Control image (stored): (400 - 100) / 6 = 50, (200 - 50) / 6 = 25.
// Normalised: lane 1: 1 x (2^-9 x 512) = 1; lane 3: 2 x (2^-9 x 1230) = 2 x 2.40234375
//   = 4.8046875. The control image has no factors: empty cells.
TEST_F(IntensityTableExperiment, ThreeTablesOfAMeasuredImageAndItsControl) {
    EXPECT_EQ(data.export_intensities_to_csv(IntensityCalcMethod::AverageWoBackground),
              "blot.png,control.png\n85.33333333333333,50\n,\n205,25");
    EXPECT_EQ(data.export_intensities_to_csv(IntensityCalcMethod::SumWoBackground),
              "blot.png,control.png\n512,300\n,\n1230,150");
    EXPECT_EQ(data.export_intensities_to_csv(IntensityCalcMethod::NormalizedWoBackground),
              "blot.png,control.png\n1,\n,\n4.8046875,");
}

TEST_F(IntensityTableExperiment, ExportRecomputesLoadedImagesAndKeepsStoredOnes) {
    (void)data.export_intensities_to_csv(IntensityCalcMethod::SumWoBackground);

    const ImageData& blot = data.images[0];
    EXPECT_EQ(blot.lanes[0].background_threshold, 17u);
    EXPECT_EQ(blot.lanes[2].background_threshold, 0u);
    Intensity lane1 = with_factors(sums(614, 102, 6), 1.0, {0.001953125}, {0.001953125});
    Intensity lane3 = with_factors(sums(1230, 0, 6), 2.0, {0.001953125}, {0.001953125});
    EXPECT_EQ(blot.lanes[0].roi->intensity, lane1);
    EXPECT_EQ(blot.lanes[2].roi->intensity, lane3);
    EXPECT_FALSE(blot.lanes[1].roi.has_value());

    // The control image is not loaded: its stored values stay, and so does the blot's copy.
    EXPECT_EQ(data.images[1].lanes[0].roi->intensity, sums(400, 100, 6));
    EXPECT_EQ(blot.associated_control_image->lanes[2].roi->intensity, sums(200, 50, 6));
}

TEST_F(IntensityTableExperiment, AuditLinesAfterTheExport) {
    (void)data.export_intensities_to_csv(IntensityCalcMethod::NormalizedWoBackground);
    const std::string audit = data.images[0].to_audit_csv();
    // Lane 1: raw mean 614 / 6 = 307 / 3, 4.7e-15 below at a spacing of 1.4e-14 ->
    //   102.33333333333333 (1.4e-15 away; 102.3333333333333 is 3.3e-14 away); loading factor 1,
    //   1 x 512 = 512; internal 2^-9, its mean 2^-9, 2^-9 x 512 = 1; loading-adjusted 2^-9,
    //   mean 2^-9; normalised 1 x (2^-9 x 512) = 1.
    // Lane 3: means 1230 / 6 = 205; loading factor 2, 2 x 1230 = 2460; 2^-9 x 1230 = 2.40234375;
    //   normalised 2 x 2.40234375 = 4.8046875.
    const std::string lines =
        "1,17,102,6,614,512,102.33333333333333,85.33333333333333,1,512,0.001953125,0.001953125,1,"
        "0.001953125,0.001953125,1,0 2 2 3,median_ROI_top_bottom\n"
        "3,0,0,6,1230,1230,205,205,2,2460,0.001953125,0.001953125,2.40234375,0.001953125,"
        "0.001953125,4.8046875,3 2 2 3,none\n";
    ASSERT_GE(audit.size(), lines.size());
    EXPECT_EQ(audit.substr(audit.size() - lines.size()), lines);
    // Header and description lines come first, then exactly these two lines.
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 4);
}

}  // namespace
}  // namespace dnq_common::models
