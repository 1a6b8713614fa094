/*
 * Tests the contour utilities: the convex hull, labelling of 8-connected same-valued pixels into
 * components with per-row extremes, and band extraction from binary or thresholded grey images.
 * Hand-drawn cases pin exact outputs and edge cases. Seeded random images are checked against
 * separate reference code in this file: a flood fill for labelling, gift wrapping for hulls, and
 * thresholding the whole image before labelling. Fixed seeds make every random round repeat
 * exactly, so a failing round number can be replayed.
 */
#include "dnq_common/image_processing/contour_utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace dnq_common::image_processing {
namespace {

// A grey image drawn as text: '.' is 0, '#' is 255, a digit d is the value d.
GrayImage draw(const std::vector<std::string>& rows) {
    // The width comes from the first row and pixels are appended row by row, so every row must be
    // as long as the first or the buffer no longer matches width times height.
    GrayImage image;
    image.height = static_cast<std::uint32_t>(rows.size());
    image.width = rows.empty() ? 0 : static_cast<std::uint32_t>(rows.front().size());
    for (const std::string& row : rows) {
        for (char c : row) {
            // A digit keeps its own value, so "1122" gives two touching regions of values 1 and 2
            // that labelling must keep apart.
            image.pixels.push_back(c == '.'   ? 0
                                   : c == '#' ? 255
                                              : static_cast<std::uint8_t>(c - '0'));
        }
    }
    return image;
}

// Builds a view from the image's width, height and pixel buffer, which every labelling and
// extraction call below takes.
GrayView view_of(const GrayImage& image) {
    return {image.width, image.height, image.pixels};
}

GrayImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    // The width is widened to size_t before multiplying, so the pixel count is computed in size_t
    // rather than 32-bit arithmetic.
    return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height, value)};
}

// Renders points as text such as "(3,4)(9,1)", so a failing hull comparison prints readable
// coordinates.
std::string text(const std::vector<Point>& points) {
    std::string out;
    for (const Point& p : points)
        out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
    return out;
}

// Expected hulls worked by hand: corners only, clockwise on screen (y downward) from the point
// of least x, least y among equals.
TEST(ConvexHull, HandWorkedPointSets) {
    // Each case also runs through pts_to_contour, which must give the same corner list, marked as
    // an outer border with no parent.
    struct Case {
        std::string label;
        std::vector<Point> points;
        std::vector<Point> expected;
    };
    const std::vector<Case> cases = {
        {"no point", {}, {}},
        {"one point", {{3, 4}}, {{3, 4}}},
        {"the same point three times", {{3, 4}, {3, 4}, {3, 4}}, {{3, 4}}},
        {"two points, given right to left", {{9, 1}, {2, 7}}, {{2, 7}, {9, 1}}},
        {"two distinct points, repeated", {{5, 5}, {1, 1}, {5, 5}, {1, 1}}, {{1, 1}, {5, 5}}},
        {"collinear middle of the bottom edge dropped",
         {{0, 0}, {2, 0}, {1, 0}, {1, 1}},
         {{0, 0}, {2, 0}, {1, 1}}},
        {"points on one horizontal line", {{4, 2}, {0, 2}, {2, 2}, {1, 2}}, {{0, 2}, {4, 2}}},
        {"points on one vertical line", {{5, 3}, {5, 0}, {5, 9}}, {{5, 0}, {5, 9}}},
        {"points on one diagonal", {{2, 2}, {0, 0}, {3, 3}, {1, 1}}, {{0, 0}, {3, 3}}},
        {"rectangle corners",
         {{10, 8}, {20, 5}, {10, 5}, {20, 8}},
         {{10, 5}, {20, 5}, {20, 8}, {10, 8}}},
        {"square with edge midpoints and an inner point",
         {{2, 2}, {0, 0}, {2, 0}, {4, 0}, {4, 2}, {4, 4}, {2, 4}, {0, 4}, {0, 2}},
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}}},
        {"diamond", {{2, 0}, {4, 2}, {2, 4}, {0, 2}}, {{0, 2}, {2, 0}, {4, 2}, {2, 4}}},
        {"extreme coordinates",
         {{0, 0}, {4294967295u, 0}, {4294967295u, 4294967295u}, {0, 4294967295u}, {7, 7}},
         {{0, 0}, {4294967295u, 0}, {4294967295u, 4294967295u}, {0, 4294967295u}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(convex_hull(c.points)), text(c.expected)) << c.label;
        const Contour contour = pts_to_contour(c.points);
        EXPECT_EQ(contour.points, c.expected) << c.label;
        EXPECT_EQ(contour.border_type, BorderType::Outer) << c.label;
        EXPECT_FALSE(contour.parent.has_value()) << c.label;
    }
}

// Copies the component's row range into a vector so it can be compared with EXPECT_EQ against the
// expected rows.
std::vector<RowExtremes> rows_of(const Components& components, std::size_t index) {
    const auto rows = components.rows_of(index);
    return {rows.begin(), rows.end()};
}

TEST(LabelComponents, HandDrawnImages) {
    // Each RowExtremes holds a row y and the least and greatest x of the component's pixels in
    // that row.
    struct Expected {
        std::uint64_t pixel_count;
        std::uint8_t value;
        std::vector<RowExtremes> rows;
    };
    struct Case {
        std::string label;
        std::vector<std::string> image;
        std::vector<Expected> expected;
    };
    // Components are numbered by their first pixel in row-major order and joined through any of
    // the eight neighbours. In "components numbered by first pixel" the first '#' met is at (3,0),
    // so the right column is component 0.
    const std::vector<Case> cases = {
        {"empty background", {"....", "...."}, {}},
        {"blobs touching only at a corner merge",
         {"##...", "##...", "..###", "..#.."},
         {{8, 255, {{0, 0, 1}, {1, 0, 1}, {2, 2, 4}, {3, 2, 2}}}}},
        {"anti-diagonal corner contact merges",
         {"..#", ".#.", "#.."},
         {{3, 255, {{0, 2, 2}, {1, 1, 1}, {2, 0, 0}}}}},
        {"one empty column apart stays apart",
         {"#.#", "#.#"},
         {{2, 255, {{0, 0, 0}, {1, 0, 0}}}, {2, 255, {{0, 2, 2}, {1, 2, 2}}}}},
        {"a U joins its arms at the bottom: one component, root of the left arm",
         {"#...#", "#...#", "#####"},
         {{9, 255, {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}}}}},
        {"a W joins three arms",
         {"#.#.#", "#.#.#", "#####"},
         {{11, 255, {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}}}}},
        {"gaps inside a row keep the row's extremes",
         {"#.#.#", ".###."},
         {{6, 255, {{0, 0, 4}, {1, 1, 3}}}}},
        {"touching pixels of different values stay apart",
         {"1122", "1122"},
         {{4, 1, {{0, 0, 1}, {1, 0, 1}}}, {4, 2, {{0, 2, 3}, {1, 2, 3}}}}},
        {"components numbered by first pixel",
         {"...#", "#..#", "#..."},
         {{2, 255, {{0, 3, 3}, {1, 3, 3}}}, {2, 255, {{1, 0, 0}, {2, 0, 0}}}}},
        {"a ring around a hole with an island",
         {"#####", "#...#", "#.#.#", "#...#", "#####"},
         {{16, 255, {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 0, 4}}},
          {1, 255, {{2, 2, 2}}}}},
    };
    for (const Case& c : cases) {
        const GrayImage image = draw(c.image);
        const Components components = label_components(view_of(image));
        ASSERT_EQ(components.components.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(components.components[i].pixel_count, c.expected[i].pixel_count) << c.label;
            EXPECT_EQ(components.components[i].value, c.expected[i].value) << c.label;
            EXPECT_EQ(rows_of(components, i), c.expected[i].rows) << c.label << " #" << i;
        }
    }
}

// Independent labelling: a flood fill from each unvisited pixel in row-major order.
struct FloodComponent {
    // The labelled pixel value, never 0, since 0 is background.
    std::uint8_t value;
    std::vector<Point> pixels;  // in discovery order
};

// Uses 64-bit coordinates so that neighbour offsets of -1 at the image border produce negative
// values that the bounds check rejects, instead of wrapping.
std::vector<FloodComponent> flood_fill(const GrayImage& image) {
    const std::int64_t w = image.width;
    const std::int64_t h = image.height;
    std::vector<bool> seen(image.pixels.size(), false);
    std::vector<FloodComponent> out;
    // Starting fills in row-major order makes the output order match the labelling's numbering by
    // first pixel, so components can be compared index by index.
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            const std::uint8_t value = image.pixels[y * w + x];
            if (value == 0 || seen[y * w + x]) continue;
            FloodComponent component{value, {}};
            std::vector<std::pair<std::int64_t, std::int64_t>> stack{{x, y}};
            // A pixel is marked seen when pushed, not when popped, so no pixel enters the stack
            // twice and the pixel count equals the component's size.
            seen[y * w + x] = true;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                component.pixels.push_back(
                    {static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py)});
                for (std::int64_t dy = -1; dy <= 1; ++dy) {
                    for (std::int64_t dx = -1; dx <= 1; ++dx) {
                        const std::int64_t nx = px + dx;
                        const std::int64_t ny = py + dy;
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        // Only neighbours with exactly the same value join, matching the rule that
                        // touching pixels of different values stay apart.
                        if (seen[ny * w + nx] || image.pixels[ny * w + nx] != value) continue;
                        seen[ny * w + nx] = true;
                        stack.push_back({nx, ny});
                    }
                }
            }
            out.push_back(std::move(component));
        }
    }
    return out;
}

// The corners of a point set by gift wrapping, an algorithm independent of the monotone chain:
// from the point of least x (least y among equals), the next corner is the one with every other
// point on its clockwise-inner side, the farthest among collinear candidates.
std::vector<Point> gift_wrap(std::vector<Point> points) {
    // Sorting by x then y puts the start corner first and lets unique remove repeated points,
    // which would otherwise give zero-length candidate edges.
    std::sort(points.begin(), points.end(),
              [](Point a, Point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // Zero or one distinct point is its own hull, and the loop below needs at least two points to
    // pick a first candidate.
    if (points.size() <= 1) return points;
    // Coordinates are widened to signed 64 bits before subtracting, so differences of unsigned
    // coordinates can go negative. The sign of the cross product tells on which side of current to
    // next the point p lies.
    auto cross = [](Point a, Point b, Point p) {
        return (std::int64_t{b.x} - a.x) * (std::int64_t{p.y} - a.y) -
               (std::int64_t{b.y} - a.y) * (std::int64_t{p.x} - a.x);
    };
    auto distance = [](Point a, Point b) {
        const std::int64_t dx = std::int64_t{b.x} - a.x;
        const std::int64_t dy = std::int64_t{b.y} - a.y;
        return dx * dx + dy * dy;
    };
    std::vector<Point> hull;
    Point current = points.front();
    do {
        hull.push_back(current);
        // The first candidate only has to differ from current; the scan then replaces it with any
        // point that turns further or lies farther along the same line.
        Point next = points.front() == current ? points[1] : points.front();
        for (const Point& p : points) {
            if (p == current) continue;
            const std::int64_t turn = cross(current, next, p);
            // Preferring the farthest point on a tie skips collinear middle points. For points on
            // one diagonal, (0,0) goes straight to (3,3) and then back, giving just the two ends.
            if (turn < 0 || (turn == 0 && distance(current, p) > distance(current, next))) next = p;
        }
        current = next;
    } while (current != hull.front() && hull.size() <= points.size());
    return hull;
}

// Each pixel is on with probability density. With values 1 it is 255, which makes a binary image;
// otherwise it is a value from 1 to values.
GrayImage random_blobs(std::mt19937& random, std::uint32_t width, std::uint32_t height,
                       double density, std::uint8_t values) {
    GrayImage image = filled(width, height, 0);
    std::bernoulli_distribution on(density);
    std::uniform_int_distribution<int> value(1, values);
    for (std::uint8_t& pixel : image.pixels) {
        if (on(random)) pixel = values == 1 ? 255 : static_cast<std::uint8_t>(value(random));
    }
    return image;
}

TEST(LabelComponents, MatchesFloodFillOnSeededRandomImages) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 60; ++round) {
        // Sizes from 1 by 1 up to 70 by 40 include single-row and single-column images.
        const std::uint32_t width = 1 + random() % 70;
        const std::uint32_t height = 1 + random() % 40;
        // Density cycles through 0.2, 0.3 up to 0.8, from sparse specks to nearly solid regions.
        const double density = 0.2 + 0.1 * (round % 7);
        // Every third round uses three values, so neighbouring pixels of different values must
        // stay in separate components.
        const std::uint8_t values = round % 3 == 0 ? 3 : 1;
        const GrayImage image = random_blobs(random, width, height, density, values);
        const Components components = label_components(view_of(image));
        const std::vector<FloodComponent> expected = flood_fill(image);
        ASSERT_EQ(components.components.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(components.components[i].pixel_count, expected[i].pixels.size());
            EXPECT_EQ(components.components[i].value, expected[i].value);
            // Row extremes from the flood fill's pixels.
            std::vector<RowExtremes> rows;
            // Sorting the flood fill's pixels by row and then column makes the last pixel of each
            // row its x_max and the first its x_min.
            std::vector<Point> pixels = expected[i].pixels;
            std::sort(pixels.begin(), pixels.end(),
                      [](Point a, Point b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
            for (const Point& p : pixels) {
                if (!rows.empty() && rows.back().y == p.y) {
                    rows.back().x_max = p.x;
                } else {
                    rows.push_back({p.y, p.x, p.x});
                }
            }
            EXPECT_EQ(rows_of(components, i), rows) << "round " << round << " component " << i;
        }
    }
}

// Components under six pixels are skipped, matching the extraction's rule that five-pixel blobs
// are dropped. Every larger component's gift-wrapped hull must equal convex_hull over all its
// pixels, and the extraction must return those hulls in component order, though it works from row
// extremes alone.
TEST(ExtractBandsFromBinary, HullOfRowExtremesEqualsHullOfAllPixels) {
    std::mt19937 random(77031);
    for (int round = 0; round < 40; ++round) {
        const std::uint32_t width = 5 + random() % 60;
        const std::uint32_t height = 5 + random() % 40;
        const GrayImage image = random_blobs(random, width, height, 0.35 + 0.05 * (round % 6), 1);
        std::vector<std::vector<Point>> expected;
        for (const FloodComponent& component : flood_fill(image)) {
            if (component.pixels.size() < 6) continue;
            const std::vector<Point> hull = gift_wrap(component.pixels);
            ASSERT_EQ(convex_hull(component.pixels), hull) << "round " << round;
            expected.push_back(hull);
        }
        std::vector<std::vector<Point>> actual;
        for (const Contour& contour : extract_bands_from_binary(view_of(image))) {
            EXPECT_EQ(contour.border_type, BorderType::Outer);
            EXPECT_FALSE(contour.parent.has_value());
            actual.push_back(contour.points);
        }
        EXPECT_EQ(actual, expected) << "round " << round;
    }
}

// A component of collinear pixels yields just its two end points. Empty or zero-sized images yield
// no contour rather than failing.
TEST(ExtractBandsFromBinary, SmallAndDegenerateImages) {
    struct Case {
        std::string label;
        GrayImage image;
        std::vector<std::vector<Point>> expected;
    };
    const std::vector<Case> cases = {
        {"5 pixels are dropped", draw({"#####"}), {}},
        {"5 pixels in a cross are dropped", draw({".#.", "###", ".#."}), {}},
        {"6 pixels in a row give the two end points", draw({".######."}), {{{1, 0}, {6, 0}}}},
        {"6 pixels in a column give the two end points",
         draw({"#", "#", "#", "#", "#", "#"}),
         {{{0, 0}, {0, 5}}}},
        {"two 3-pixel blobs touching at a corner form one band",
         draw({"##..", ".#..", "..##", "...#"}),
         {{{0, 0}, {1, 0}, {3, 2}, {3, 3}}}},
        {"solid rectangle: its four corner pixels",
         [] {
             // Columns 10 to 20 and rows 5 to 8 make a 44-pixel block whose hull is just its four
             // corner pixels.
             GrayImage image = filled(25, 12, 0);
             for (std::uint32_t y = 5; y <= 8; ++y) {
                 for (std::uint32_t x = 10; x <= 20; ++x) image.pixels[y * 25 + x] = 255;
             }
             return image;
         }(),
         {{{10, 5}, {20, 5}, {20, 8}, {10, 8}}}},
        {"all foreground (Otsu level 0 on a flat image)",
         filled(7, 4, 255),
         {{{0, 0}, {6, 0}, {6, 3}, {0, 3}}}},
        {"1 x 1", filled(1, 1, 255), {}},
        {"5000 x 2 all foreground", filled(5000, 2, 255), {{{0, 0}, {4999, 0}, {4999, 1}, {0, 1}}}},
        {"5000 x 2 background", filled(5000, 2, 0), {}},
        {"0 x 0", GrayImage{}, {}},
        {"0 x 5", GrayImage{0, 5, {}}, {}},
        {"5 x 0", GrayImage{5, 0, {}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<Point>> actual;
        for (const Contour& contour : extract_bands_from_binary(view_of(c.image))) {
            actual.push_back(contour.points);
        }
        EXPECT_EQ(actual, c.expected) << c.label;
    }
}

TEST(ExtractBandsFromBinary, UnlabellableViewsGiveNoContours) {
    // 64 pixels cover an 8 by 8 view exactly. The last call shows the same buffer does give a
    // contour when the sizes match, so the empty results above come from the sizes alone.
    const std::vector<std::uint8_t> pixels(64, 255);
    // A buffer shorter than width x height is never read past its end.
    EXPECT_TRUE(extract_bands_from_binary(GrayView{8, 9, pixels}).empty());
    // 2^32 pixels are beyond the labelling's 32-bit run indexes.
    EXPECT_TRUE(extract_bands_from_binary(GrayView{65536, 65536, pixels}).empty());
    EXPECT_EQ(extract_bands_from_binary(GrayView{8, 8, pixels}).size(), 1u);
}

// The whole image thresholded at once, the plain way: a pixel above `level` becomes 255, every
// other pixel 0.
GrayImage threshold_whole_image(const GrayImage& image, std::uint8_t level) {
    // The copy keeps the image's width and height, so only the pixel values change.
    GrayImage binary = image;
    for (std::uint8_t& pixel : binary.pixels) pixel = pixel > level ? 255 : 0;
    return binary;
}

// The threshold path labels rows of the grey copy as it goes; its outlines must be exactly those
// of thresholding the whole image first and labelling the binary image.
TEST(ExtractBandsAbove, SameContoursAsThresholdingTheWholeImageFirst) {
    // Bright patches with noise of 0 to 63 around them give runs, corner contacts and holes at
    // many thresholds.
    std::mt19937 random(5150);
    std::uniform_int_distribution<int> any_value(0, 255);
    for (int round = 0; round < 40; ++round) {
        const std::uint32_t width = 1 + random() % 90;
        const std::uint32_t height = 1 + random() % 50;
        // Noise with bright rectangles laid over it: runs, touching corners and holes alike.
        GrayImage image = filled(width, height, 0);
        // Dividing by 4 keeps background noise in 0 to 63, so level 63 leaves no noise pixel above
        // it, while level 0 keeps every nonzero noise pixel.
        for (std::uint8_t& pixel : image.pixels)
            pixel = static_cast<std::uint8_t>(any_value(random) / 4);
        for (int patch = 0; patch < 6; ++patch) {
            const std::uint32_t x0 = random() % width;
            const std::uint32_t y0 = random() % height;
            // Patch ends are clamped to the image, so patches near the right or bottom edge are
            // cut short rather than written out of bounds.
            const std::uint32_t x1 = std::min<std::uint32_t>(width, x0 + 1 + random() % 20);
            const std::uint32_t y1 = std::min<std::uint32_t>(height, y0 + 1 + random() % 10);
            const int level = any_value(random);
            for (std::uint32_t y = y0; y < y1; ++y) {
                for (std::uint32_t x = x0; x < x1; ++x) {
                    image.pixels[std::size_t{y} * width + x] = static_cast<std::uint8_t>(
                        std::clamp(level + any_value(random) % 31 - 15, 0, 255));
                }
            }
        }
        // The levels include 0 and 255, both sides of the noise ceiling at 63 and 64, and values
        // in between. At 255 no pixel can be above the level.
        for (const int level : {0, 1, 40, 63, 64, 128, 200, 254, 255}) {
            const GrayImage binary = threshold_whole_image(image, static_cast<std::uint8_t>(level));
            const std::vector<Contour> expected = extract_bands_from_binary(view_of(binary));
            const std::vector<Contour> actual =
                extract_bands_above(view_of(image), static_cast<std::uint8_t>(level));
            // Contours must match in count and order, not only as a set, since the row-by-row path
            // must number components as the binary labelling does.
            ASSERT_EQ(actual.size(), expected.size()) << "round " << round << " level " << level;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(actual[i].points, expected[i].points)
                    << "round " << round << " level " << level << " contour " << i;
                EXPECT_EQ(actual[i].border_type, expected[i].border_type);
                EXPECT_EQ(actual[i].parent, expected[i].parent);
            }
        }
    }
}

TEST(ExtractBandsAbove, UnlabellableViewsGiveNoContours) {
    const std::vector<std::uint8_t> pixels(64, 200);
    // The same buffer-size and 2^32-pixel checks as the binary path must hold before any
    // thresholding is done.
    EXPECT_TRUE(extract_bands_above(GrayView{8, 9, pixels}, 100).empty()) << "short buffer";
    EXPECT_TRUE(extract_bands_above(GrayView{65536, 65536, pixels}, 100).empty()) << "2^32 pixels";
    EXPECT_TRUE(extract_bands_above(GrayView{0, 8, {}}, 100).empty()) << "no pixels";
    EXPECT_EQ(extract_bands_above(GrayView{8, 8, pixels}, 100).size(), 1u);
    // Every pixel equals 200 and only values strictly above the level count, so level 200 selects
    // nothing while level 100 selects the whole image as one band.
    EXPECT_TRUE(extract_bands_above(GrayView{8, 8, pixels}, 200).empty()) << "nothing above";
}

}  // namespace
}  // namespace dnq_common::image_processing
