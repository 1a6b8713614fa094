// The band-detection model embedded in the program: it loads, has the declared input and
// output, and proposes the lanes of a blot drawn here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"

namespace dnq_common::models {
namespace {

using image_processing::BandDetectionSession;
using image_processing::DecodedImage;
using image_processing::kModelSide;
using image_processing::SampleLayout;

TEST(EmbeddedModel, HasTheDeclaredInputAndOutput) {
    auto session = BandDetectionSession::create(image_processing::embedded_model_bytes());
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ(session->input_names(), std::vector<std::string>{"input"});
    EXPECT_EQ(session->output_names(), std::vector<std::string>{"output"});

    std::vector<float> input(std::size_t{kModelSide} * kModelSide, 0.0F);
    for (std::size_t i = 0; i < input.size(); i += 7) input[i] = 0.5F;
    const auto output = session->run(input);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->shape, (std::vector<std::int64_t>{1, 2, kModelSide, kModelSide}));
    ASSERT_EQ(output->values.size(), 2 * input.size());
    // Channel 1 is a probability and channel 0 its complement.
    const std::size_t plane = input.size();
    for (std::size_t i = 0; i < plane; i += 4099) {
        const float band = output->values[plane + i];
        EXPECT_GE(band, 0.0F);
        EXPECT_LE(band, 1.0F);
        EXPECT_NEAR(output->values[i] + band, 1.0F, 1e-5F);
    }
}

struct Band {
    std::uint32_t x, y, width, height;
};

// A 1200 x 500 blot: six dark bands with soft edges on a light, slightly uneven membrane, with
// seeded grain, as a camera gives it. Bands are 80 x 30, lanes 110 apart: the gaps between
// lanes are narrower than the bands, as on real gels and in the model's training blots.
ImageData synthetic_blot(const std::vector<Band>& bands) {
    constexpr std::uint32_t kWidth = 1200;
    constexpr std::uint32_t kHeight = 500;
    std::mt19937 random(1217);
    std::normal_distribution<double> grain(0.0, 4.0);
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            double value = 215.0 + 15.0 * x / kWidth;  // a gentle gradient
            for (const Band& band : bands) {
                // Darkness falls off smoothly over 4 pixels outside the band's box.
                const double dx =
                    std::max({0.0, double(band.x) - x, x - double(band.x + band.width - 1)});
                const double dy =
                    std::max({0.0, double(band.y) - y, y - double(band.y + band.height - 1)});
                const double fall = std::exp(-(dx * dx + dy * dy) / 8.0);
                value -= 150.0 * fall;
            }
            value += grain(random);
            pixels[std::size_t{y} * kWidth + x] =
                static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
        }
    }
    DecodedImage decoded;
    decoded.layout = SampleLayout::Luma8;
    decoded.width = kWidth;
    decoded.height = kHeight;
    decoded.samples = std::move(pixels);
    ImageData image;
    image.name = "synthetic";
    image.processor.emplace(std::move(decoded), image.settings.invert);
    image.load_state = ImageLoadState::Loaded;
    return image;
}

double iou(const Region& region, const Band& band) {
    const double x0 = std::max<double>(region.x, band.x);
    const double y0 = std::max<double>(region.y, band.y);
    const double x1 =
        std::min<double>(double(region.x) + region.width, double(band.x) + band.width);
    const double y1 =
        std::min<double>(double(region.y) + region.height, double(band.y) + band.height);
    const double inter = std::max(0.0, x1 - x0) * std::max(0.0, y1 - y0);
    const double uni =
        double(region.width) * region.height + double(band.width) * band.height - inter;
    return uni > 0.0 ? inter / uni : 0.0;
}

TEST(EmbeddedModel, ProposesTheLanesOfASyntheticBlot) {
    // The session is process-wide and stays once stored, so the model runs in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<Band> bands;
            for (std::uint32_t lane = 0; lane < 6; ++lane) {
                bands.push_back({120 + 110 * lane, 200 + (lane % 2) * 6, 80, 30});
            }
            const ImageData image = synthetic_blot(bands);
            const auto loaded = image_processing::try_load();
            EXPECT_TRUE(loaded.has_value());
            set_feature_enabled(Feature::AiBandDetection, true);

            Region reference;
            reference.x = bands[0].x;
            reference.y = bands[0].y;
            reference.width = bands[0].width;
            reference.height = bands[0].height;
            const std::vector<Region> proposals = image.roi_detection(reference);
            EXPECT_EQ(proposals.size(), bands.size());
            // Each lane's band is matched by one proposal at IoU >= 0.5.
            for (const Band& band : bands) {
                const bool matched =
                    std::any_of(proposals.begin(), proposals.end(),
                                [&](const Region& r) { return iou(r, band) >= 0.5; });
                EXPECT_TRUE(matched) << "band at x " << band.x;
            }
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A blot drawn as a test gel is drawn by hand: flat rectangles of one grey on a plain ground,
// no noise, hard edges; optionally 2 x 2 specks of the bands' grey.
ImageData drawn_gel(std::uint32_t width, std::uint32_t height, const std::vector<Band>& bands,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& specks) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height, 235);
    const auto paint = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
        for (std::uint32_t y = y0; y < y0 + h && y < height; ++y)
            for (std::uint32_t x = x0; x < x0 + w && x < width; ++x)
                pixels[std::size_t{y} * width + x] = 40;
    };
    for (const Band& band : bands) paint(band.x, band.y, band.width, band.height);
    for (const auto& [x, y] : specks) paint(x, y, 2, 2);
    DecodedImage decoded;
    decoded.layout = SampleLayout::Luma8;
    decoded.width = width;
    decoded.height = height;
    decoded.samples = std::move(pixels);
    ImageData image;
    image.name = "drawn";
    image.processor.emplace(std::move(decoded), image.settings.invert);
    image.load_state = ImageLoadState::Loaded;
    return image;
}

// Runs every case of the test below (in its child process).
void check_drawn_gels() {
    struct Case {
        const char* label;
        std::uint32_t band_width, gap, lanes;
        bool with_specks;
        bool bands_drawn;
    };
    // Expected: with bands, one ROI per lane right of the reference, the same lanes the
    // threshold finds; without bands, the reference alone (specks are no bands).
    const Case cases[] = {
        {"flat rectangles, gaps of half a band", 80, 40, 6, false, true},
        {"flat rectangles, 20-pixel gaps", 60, 20, 8, false, true},
        {"flat rectangles, gaps of half a band, 2 x 2 specks around", 50, 25, 10, true, true},
        {"plain membrane with 2 x 2 specks", 80, 40, 6, true, false},
    };
    EXPECT_TRUE(image_processing::try_load().has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Band> bands;
        for (std::uint32_t lane = 0; lane < c.lanes; ++lane)
            bands.push_back({60 + (c.band_width + c.gap) * lane, 150, c.band_width, 30});
        std::vector<std::pair<std::uint32_t, std::uint32_t>> specks;
        if (c.with_specks) {
            std::mt19937 random(77);
            std::uniform_int_distribution<std::uint32_t> across(0, 1100);
            std::uniform_int_distribution<std::uint32_t> down(0, 100);
            for (int i = 0; i < 60; ++i) {
                specks.emplace_back(across(random), down(random));            // above the row
                specks.emplace_back(across(random), 190 + down(random) / 2);  // just below it
            }
        }
        const ImageData image =
            drawn_gel(1200, 400, c.bands_drawn ? bands : std::vector<Band>{}, specks);
        Region reference;
        reference.x = bands[0].x;
        reference.y = bands[0].y;
        reference.width = bands[0].width;
        reference.height = bands[0].height;

        set_feature_enabled(Feature::AiBandDetection, false);
        const std::vector<Region> by_threshold = image.roi_detection(reference);
        set_feature_enabled(Feature::AiBandDetection, true);
        const std::vector<Region> by_model = image.roi_detection(reference);

        const std::size_t expected = c.bands_drawn ? c.lanes : 1;
        EXPECT_EQ(by_model.size(), expected);
        EXPECT_EQ(by_threshold.size(), expected);
        const std::size_t compared = c.bands_drawn ? std::min(by_model.size(), bands.size()) : 0;
        for (std::size_t i = 1; i < compared; ++i) {
            EXPECT_GE(iou(by_model[i], bands[i]), 0.8) << "lane " << i;
            if (i < by_threshold.size()) {
                const Region& t = by_threshold[i];
                EXPECT_GE(iou(by_model[i], Band{t.x, t.y, t.width, t.height}), 0.8)
                    << "lane " << i;
            }
        }
    }
}

// Sharp-edged bands with gaps of half a band or 20 pixels: the model proposes exactly the lanes
// the threshold does, nothing in the gaps; 2 x 2 specks are no bands, on bands' rows or on a
// plain membrane.
TEST(EmbeddedModel, ProposesTheLanesOfHandDrawnGelsAndNothingOnPlainMembrane) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            check_drawn_gels();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dnq_common::models
