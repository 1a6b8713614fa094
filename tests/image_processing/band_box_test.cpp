#include "dnq_common/image_processing/band_box.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dnq_common::image_processing {
namespace {

constexpr std::uint32_t kWidth = 100;
constexpr std::uint32_t kHeight = 60;

struct Blot {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(kWidth * kHeight, 40);

    // Fills columns x0..x1 and rows y0..y1 (inclusive) with `value`.
    Blot& fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
               std::uint8_t value) {
        for (std::uint32_t y = y0; y <= y1; ++y)
            for (std::uint32_t x = x0; x <= x1; ++x) pixels[y * kWidth + x] = value;
        return *this;
    }
    // A band on membrane 40: columns 30..69 and rows 20..29 at `peak`, with a two-pixel rim at
    // 40 + 20 % of the rise, below the band's edge at 30 %.
    Blot& band(std::uint8_t peak) {
        const auto rim = static_cast<std::uint8_t>(40 + (peak - 40) / 5);
        fill(28, 18, 71, 31, rim);
        return fill(30, 20, 69, 29, peak);
    }
    // +-1 grey level in a fixed pattern, as a faint band's noise.
    Blot& speckled() {
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(pixels[i] + (i * 7919 % 3) - 1);
        return *this;
    }
    GrayView view() const { return {kWidth, kHeight, pixels}; }
};

models::Region box(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    models::Region region;
    region.x = x;
    region.y = y;
    region.width = width;
    region.height = height;
    return region;
}

// The band of Blot::band spans columns 30..69 and rows 20..29: x 30, width 39, y 20, height 9.
TEST(FitBoxToBand, MovesTheEdgesToWhereTheBandRisesAThirdOfItsHeight) {
    struct Case {
        std::string label;
        Blot blot;
        models::Region found;
        models::Region expected;
    };
    const std::vector<Case> cases = {
        {"a model's box blurred past the band shrinks to it", Blot{}.band(200), box(26, 15, 47, 19),
         box(30, 20, 39, 9)},
        {"a faint band in noise", Blot{}.band(56).speckled(), box(25, 14, 50, 22),
         box(30, 20, 39, 9)},
        {"a speck of dust on a faint band is not its peak",
         Blot{}.band(50).fill(48, 24, 50, 25, 250), box(26, 15, 47, 19), box(30, 20, 39, 9)},
        {"a band rising 3 grey levels keeps its box", Blot{}.band(43), box(26, 15, 47, 19),
         box(26, 15, 47, 19)},
        {"no membrane about the box: it stays", Blot{}.band(200),
         box(0, 0, kWidth - 1, kHeight - 1), box(0, 0, kWidth - 1, kHeight - 1)},
        // The core's 2 rows are a fifth of the box's 10: too few to be the band; the columns
        // are still fitted, over the core's rows.
        {"a saturated core alone is not the band",
         Blot{}.fill(30, 20, 69, 29, 80).fill(30, 24, 69, 25, 250), box(30, 20, 39, 9),
         box(30, 20, 39, 9)},
        {"a band broken by an empty row stays one band", Blot{}.band(200).fill(30, 24, 69, 24, 40),
         box(26, 15, 47, 19), box(30, 20, 39, 9)},
        // Where the selection took a band's slice out of a taller blob, or a threshold cut a
        // faint band short, that is what the lane holds.
        // Cut to the image's last column and row; the band's 10 rows are too few of the 45
        // left to fit the rows, and over those rows the columns' medians are membrane.
        {"a box reaching past the 32-bit range is read within the image", Blot{}.band(200),
         box(26, 15, UINT32_MAX, UINT32_MAX), box(26, 15, 73, 44)},
        {"the box never grows", Blot{}.fill(30, 10, 69, 49, 200), box(30, 24, 39, 3),
         box(30, 24, 39, 3)},
    };
    for (const Case& c : cases) {
        const models::Region fitted = fit_box_to_band(c.blot.view(), c.found);
        EXPECT_EQ(fitted.x, c.expected.x) << c.label;
        EXPECT_EQ(fitted.y, c.expected.y) << c.label;
        EXPECT_EQ(fitted.width, c.expected.width) << c.label;
        EXPECT_EQ(fitted.height, c.expected.height) << c.label;
        EXPECT_EQ(fitted.id, c.found.id) << c.label;
    }
}

TEST(BandHeight, TheRowsAboutTheBrightestWithoutABreak) {
    struct Case {
        std::string label;
        Blot blot;
        models::Region box;
        std::uint32_t expected;
    };
    // A partner (rows 32 .. 37) below a valley (rows 30 .. 31), the box reaching into it.
    const Blot doublet = Blot{}.band(200).fill(30, 30, 69, 31, 60).fill(30, 32, 69, 37, 200);
    const std::vector<Case> cases = {
        {"a loose box about a band", Blot{}.band(200), box(26, 15, 47, 19), 9},
        {"a partner the box reaches into is left out", doublet, box(27, 17, 45, 16), 9},
        {"a band rising 3 grey levels: the box's height", Blot{}.band(43), box(26, 15, 47, 19), 19},
    };
    for (const Case& c : cases) EXPECT_EQ(band_height(c.blot.view(), c.box), c.expected) << c.label;
}

TEST(ShowsABand, RisingFourGreyLevelsOverItsMembrane) {
    const struct {
        std::string label;
        Blot blot;
        models::Region box;
        bool expected;
    } cases[] = {
        {"a band", Blot{}.band(200), box(26, 15, 47, 19), true},
        {"a band rising 4 grey levels", Blot{}.band(44), box(26, 15, 47, 19), true},
        {"a band rising 3 grey levels", Blot{}.band(43), box(26, 15, 47, 19), false},
        {"plain membrane", Blot{}.band(200), box(10, 40, 30, 10), false},
        {"no membrane about the box: nothing to tell", Blot{}, box(0, 0, kWidth - 1, kHeight - 1),
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shows_a_band(c.blot.view(), c.box), c.expected) << c.label;
}

}  // namespace
}  // namespace dnq_common::image_processing
