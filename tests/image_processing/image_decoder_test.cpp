/*
 * Tests the image decoder by writing PNG, TIFF and JPEG files with the test-file helpers, decoding
 * them from a path or from memory, and checking layout, size and every sample against what was
 * written. Shared sample tables feed one case list per format, and expect_image does the
 * comparison for all of them. Further tests feed misnamed, empty, cut, corrupt or oversized files
 * and require a decoding error whose format comes from the path, with the byte limit named for
 * oversized ones. The rest cover extension matching, file system failures reported as I/O errors,
 * and the display and debug texts of errors.
 */
#include "dnq_common/image_processing/image_decoder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "image_processing/image_decoder_test_files.hpp"

namespace dnq_common::image_processing {
namespace {

using dnq_test_files::Bytes;
using dnq_test_files::JpegSpec;
using dnq_test_files::PngSpec;
using dnq_test_files::RawTiffEntry;
using dnq_test_files::TempFolder;
using dnq_test_files::TiffSpec;

/// Expected samples as numbers; the layout says which sample type they must arrive in.
struct Expected {
    SampleLayout layout;
    std::uint32_t width;
    std::uint32_t height;
    // Pixels in row order with each pixel's channels side by side, width * height * channels
    // values. They are held as double so one vector serves 8-bit, 16-bit and float layouts alike.
    std::vector<double> samples;
};

// Copies whichever vector the variant holds into doubles, so one comparison loop serves every
// sample type. Because values alone would not show, for example, 8-bit data delivered as uint16,
// the sample type is checked separately against the layout. A tolerance of 0 demands exact
// equality, and the JPEG test passes 1. The ASSERTs here return only from this function, so the
// calling loop goes on to its next case.
void expect_image(const DecodedImage& image, const Expected& expected, double tolerance = 0) {
    ASSERT_EQ(image.layout, expected.layout);
    ASSERT_EQ(image.width, expected.width);
    ASSERT_EQ(image.height, expected.height);
    std::vector<double> got;
    // The generic lambda is instantiated once for each vector type in the variant. Every element
    // converts to double without loss, float included.
    std::visit([&](const auto& samples) { got.assign(samples.begin(), samples.end()); },
               image.samples);
    switch (expected.layout) {
        case SampleLayout::Luma8:
        case SampleLayout::LumaA8:
        case SampleLayout::Rgb8:
        case SampleLayout::Rgba8:
            EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(image.samples));
            break;
        case SampleLayout::Rgb32F:
        case SampleLayout::Rgba32F:
            EXPECT_TRUE(std::holds_alternative<std::vector<float>>(image.samples));
            break;
        // Every layout not listed above must arrive as uint16; in these tests those are the 16-bit
        // layouts Luma16, LumaA16, Rgb16 and Rgba16.
        default:
            EXPECT_TRUE(std::holds_alternative<std::vector<std::uint16_t>>(image.samples));
    }
    // The size check comes before the loop so that indexing expected.samples never goes out of
    // range.
    ASSERT_EQ(got.size(), expected.samples.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The index is streamed into the failure message so the first wrong sample can be located.
        EXPECT_NEAR(got[i], expected.samples[i], tolerance) << "sample " << i;
    }
}

// Narrows by range construction. The callers pass only whole numbers from 0 to 65535, so nothing
// is lost, and the PNG and TIFF writers take their values in this form.
std::vector<std::uint16_t> to_u16(const std::vector<double>& values) {
    return {values.begin(), values.end()};
}

// 3 x 2 pixels. The 16-bit values differ in both bytes, so a byte-order mistake shows.
const std::vector<double> kGrey8 = {0, 1, 127, 128, 254, 255};
// Pairs of grey and alpha, so alpha takes 0, 255 and in-between values.
const std::vector<double> kGreyA8 = {0, 255, 10, 0, 20, 128, 30, 1, 40, 254, 50, 77};
const std::vector<double> kRgb8 = {255, 0, 0, 0,   255, 0,   0, 0,  255,
                                   1,   2, 3, 250, 251, 252, 9, 99, 199};
const std::vector<double> kRgba8 = {255, 0, 0, 10, 0,   255, 0,   20,  0, 0,  255, 30,
                                    1,   2, 3, 0,  250, 251, 252, 255, 9, 99, 199, 128};
// 0x8001 and 0xFFFE set the top bit with a low byte different from the high one, so a swapped byte
// order or a sign mistake changes the value.
const std::vector<double> kGrey16 = {0, 1, 0x1234, 0x8001, 0xFFFE, 0xFFFF};
const std::vector<double> kGreyA16 = {0x0102, 0xFFFF, 0x0304, 0,      0xA0B0, 0x00FF,
                                      0xFF00, 0x1111, 0x7FFF, 0x8000, 1,      65534};
const std::vector<double> kRgb16 = {0xFFFF, 0,      0x0100, 0x1234, 0x5678, 0x9ABC, 1, 2,   3,
                                    0xFF00, 0x00FF, 0x8080, 40000,  50000,  60000,  7, 700, 7000};
const std::vector<double> kRgba16 = {0xFFFF, 0,     0x0100, 0x0001, 0x1234, 0x5678, 0x9ABC, 0xDEF0,
                                     1,      2,     3,      4,      0xFF00, 0x00FF, 0x8080, 0x0808,
                                     40000,  50000, 60000,  65535,  7,      700,    7000,   0};

// ---- PNG ----

struct PngCase {
    const char* label;
    PngSpec spec;
    Expected expected;
};

// Every case is 3 x 2 unless it overrides the size. The expected layout follows from the PNG
// colour type and depth, and each case is labelled for SCOPED_TRACE.
std::vector<PngCase> png_cases() {
    const auto spec = [](int colour, int depth, const std::vector<double>& values) {
        PngSpec s;
        s.width = 3;
        s.height = 2;
        s.color_type = colour;
        s.bit_depth = depth;
        s.values = to_u16(values);
        return s;
    };
    // For the low depths, 2-bit 3 gives 3 * 85 = 255 and 4-bit 7 gives 7 * 17 = 119, matching the
    // expected rows.
    std::vector<PngCase> cases = {
        {"grey 8", spec(PNG_COLOR_TYPE_GRAY, 8, kGrey8), {SampleLayout::Luma8, 3, 2, kGrey8}},
        {"grey+alpha 8",
         spec(PNG_COLOR_TYPE_GRAY_ALPHA, 8, kGreyA8),
         {SampleLayout::LumaA8, 3, 2, kGreyA8}},
        {"RGB 8", spec(PNG_COLOR_TYPE_RGB, 8, kRgb8), {SampleLayout::Rgb8, 3, 2, kRgb8}},
        {"RGBA 8", spec(PNG_COLOR_TYPE_RGBA, 8, kRgba8), {SampleLayout::Rgba8, 3, 2, kRgba8}},
        {"grey 16", spec(PNG_COLOR_TYPE_GRAY, 16, kGrey16), {SampleLayout::Luma16, 3, 2, kGrey16}},
        {"grey+alpha 16",
         spec(PNG_COLOR_TYPE_GRAY_ALPHA, 16, kGreyA16),
         {SampleLayout::LumaA16, 3, 2, kGreyA16}},
        {"RGB 16", spec(PNG_COLOR_TYPE_RGB, 16, kRgb16), {SampleLayout::Rgb16, 3, 2, kRgb16}},
        {"RGBA 16", spec(PNG_COLOR_TYPE_RGBA, 16, kRgba16), {SampleLayout::Rgba16, 3, 2, kRgba16}},
        // Low depths widen to 8 bits by scaling to the full range: 1 -> 255, 2-bit v -> 85 v,
        // 4-bit v -> 17 v.
        {"grey 1-bit",
         spec(PNG_COLOR_TYPE_GRAY, 1, {0, 1, 1, 0, 0, 1}),
         {SampleLayout::Luma8, 3, 2, {0, 255, 255, 0, 0, 255}}},
        {"grey 2-bit",
         spec(PNG_COLOR_TYPE_GRAY, 2, {0, 1, 2, 3, 2, 1}),
         {SampleLayout::Luma8, 3, 2, {0, 85, 170, 255, 170, 85}}},
        {"grey 4-bit",
         spec(PNG_COLOR_TYPE_GRAY, 4, {0, 1, 7, 8, 14, 15}),
         {SampleLayout::Luma8, 3, 2, {0, 17, 119, 136, 238, 255}}},
    };

    // The values are palette indices. The output is expanded to Rgb8, so index 2 becomes {1, 254,
    // 77} at pixels 2 and 3.
    PngSpec palette = spec(PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 2, 1, 0});
    palette.palette = {{10, 20, 30}, {200, 100, 0}, {1, 254, 77}};
    cases.push_back({"palette",
                     palette,
                     {SampleLayout::Rgb8,
                      3,
                      2,
                      {10, 20, 30, 200, 100, 0, 1, 254, 77, 1, 254, 77, 200, 100, 0, 10, 20, 30}}});
    // The same indices stored at 4 bits must decode exactly like the 8-bit palette. cases.back()
    // is the palette case pushed just above.
    PngSpec palette4 = palette;
    palette4.bit_depth = 4;
    cases.push_back({"palette 4-bit", palette4, cases.back().expected});
    // A palette transparency table shorter than the palette: entries past it are opaque.
    PngSpec palette_alpha = palette;
    // Index 0 gets alpha 0 and index 1 gets alpha 128. Index 2 has no entry, so pixels 2 and 3
    // come out with alpha 255.
    palette_alpha.palette_alpha = {0, 128};
    cases.push_back(
        {"palette with transparency",
         palette_alpha,
         {SampleLayout::Rgba8, 3, 2, {10, 20,  30, 0,   200, 100, 0, 128, 1,  254, 77, 255,
                                      1,  254, 77, 255, 200, 100, 0, 128, 10, 20,  30, 0}}});

    // Only an exact match with the key becomes transparent. Pixel 2 (127) gets alpha 0, while its
    // neighbour 128 stays at 255, and the output gains an alpha channel as LumaA8.
    PngSpec grey_key = spec(PNG_COLOR_TYPE_GRAY, 8, kGrey8);
    grey_key.transparent_colour = true;
    grey_key.transparent.gray = 127;
    cases.push_back(
        {"grey with transparent value",
         grey_key,
         {SampleLayout::LumaA8, 3, 2, {0, 255, 1, 255, 127, 0, 128, 255, 254, 255, 255, 255}}});

    // The key (1, 2, 3) equals samples 6 to 8 of kRgb16, which is pixel 2, so that pixel alone
    // gets alpha 0. The output is Rgba16, where opaque is 65535.
    PngSpec rgb16_key = spec(PNG_COLOR_TYPE_RGB, 16, kRgb16);
    rgb16_key.transparent_colour = true;
    rgb16_key.transparent.red = 1;
    rgb16_key.transparent.green = 2;
    rgb16_key.transparent.blue = 3;
    std::vector<double> rgba16_keyed;
    for (std::size_t p = 0; p < 6; ++p) {
        for (int c = 0; c < 3; ++c) rgba16_keyed.push_back(kRgb16[p * 3 + c]);
        rgba16_keyed.push_back(p == 2 ? 0 : 65535);
    }
    cases.push_back(
        {"RGB 16 with transparent colour", rgb16_key, {SampleLayout::Rgba16, 3, 2, rgba16_keyed}});

    // Interlaced: 9 x 9 so every Adam7 pass holds pixels.
    std::vector<double> ramp;
    // Multiplying by 37, which shares no factor with 256, gives neighbouring samples different
    // values. A pixel placed by the wrong Adam7 pass therefore shows up as a mismatch.
    for (int i = 0; i < 9 * 9 * 3; ++i) ramp.push_back((i * 37) % 256);
    PngSpec interlaced = spec(PNG_COLOR_TYPE_RGB, 8, ramp);
    interlaced.width = 9;
    interlaced.height = 9;
    interlaced.interlaced = true;
    cases.push_back({"interlaced RGB 8", interlaced, {SampleLayout::Rgb8, 9, 9, ramp}});
    std::vector<double> ramp16;
    // Each step adds 4096 + 3, so both the high and the low byte change from pixel to pixel. The
    // 16-bit interlaced path would catch a byte swap as well as a misplaced pixel.
    for (int i = 0; i < 9 * 9; ++i) ramp16.push_back((i * 4099) % 65536);
    PngSpec interlaced16 = spec(PNG_COLOR_TYPE_GRAY, 16, ramp16);
    interlaced16.width = 9;
    interlaced16.height = 9;
    interlaced16.interlaced = true;
    cases.push_back({"interlaced grey 16", interlaced16, {SampleLayout::Luma16, 9, 9, ramp16}});
    return cases;
}

// Every case overwrites the same image.png in the temporary folder. An ASSERT inside the loop ends
// the whole test at the first failing case, and SCOPED_TRACE names that case.
TEST(ImageDecoderPng, DecodesEveryLayoutToTheWrittenSamples) {
    TempFolder folder;
    for (const PngCase& c : png_cases()) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = dnq_test_files::write_png(c.spec);
        // An empty result means the writer itself failed, so decoding it would test nothing.
        ASSERT_FALSE(bytes.empty());
        const auto path = folder.path() / "image.png";
        dnq_test_files::write_file(path, bytes);
        const auto decoded = decode_image_file(path);
        // On failure, debug() prints the error kind and its message.
        ASSERT_TRUE(decoded.has_value()) << debug(decoded.error());
        expect_image(*decoded, c.expected);
    }
}

// ---- TIFF ----

struct TiffCase {
    const char* label;
    TiffSpec spec;
    Expected expected;
};

// Mirrors the PNG cases for TIFF and adds float samples, white-is-zero and storage variants. In
// the storage variants the same samples are stored in different ways and must always decode
// identically.
std::vector<TiffCase> tiff_cases() {
    const auto spec = [](std::uint16_t photometric, std::uint16_t spp, std::uint16_t bits,
                         const std::vector<double>& values) {
        TiffSpec s;
        s.width = 3;
        s.height = 2;
        s.photometric = photometric;
        s.samples_per_pixel = spp;
        s.bits_per_sample = bits;
        // With 2 or 4 samples per pixel the last one is marked as alpha, which the expected LumaA
        // and Rgba layouts rely on.
        s.alpha_extra_sample = spp == 2 || spp == 4;
        s.values = values;
        return s;
    };
    // Negative values, -0.0, values above 1 and 3.5e8 check that floats pass through without
    // clamping or scaling. 1e-7f and 0.1f are float literals, so they survive 32-bit storage
    // exactly under a tolerance of 0, which the double 0.1 would not.
    const std::vector<double> rgb_float = {0.0, 1.0, 0.5, -2.25, 1e-7f, 3.5e8, 0.25, 0.125, 65535,
                                           1.5, 2.5, 3.5, -0.0,  0.75,  0.1f,  100,  200,   300};
    const std::vector<double> rgba_float = {0.0,  1.0,   0.5,   0.5,  -2.25, 1e-7f, 3.5e8, 1,
                                            0.25, 0.125, 65535, 0,    1.5,   2.5,   3.5,   0.25,
                                            -0.0, 0.75,  0.1f,  0.75, 100,   200,   300,   1};
    const std::vector<double> grey_float = {0.0, 0.5, 1.0, -1.5, 1e-3f, 1e6};
    const std::vector<double> grey_alpha_float = {0.0,  1, 0.5,   0, 1.0, 0.5,
                                                  -1.5, 1, 1e-3f, 0, 1e6, 1};
    // Each grey value is repeated into three equal channels, as the grey-float-as-RGB case
    // expects.
    std::vector<double> grey_as_rgb;
    for (double v : grey_float) grey_as_rgb.insert(grey_as_rgb.end(), {v, v, v});
    std::vector<double> grey_alpha_as_rgba;
    // Pixel p's grey value fills R, G and B, and its alpha follows unchanged.
    for (std::size_t p = 0; p < 6; ++p) {
        const double v = grey_alpha_float[p * 2];
        grey_alpha_as_rgba.insert(grey_alpha_as_rgba.end(), {v, v, v, grey_alpha_float[p * 2 + 1]});
    }
    // The other cases leave sample_format at the TiffSpec default.
    const auto as_float = [](TiffSpec s) {
        s.sample_format = SAMPLEFORMAT_IEEEFP;
        return s;
    };
    // Replaces every channels-th value starting from index 0, which is the first channel of each
    // pixel, with white minus that value. Alpha is left as it is, so the pair (10, 0) of kGreyA8
    // becomes (245, 0).
    const auto invert = [](std::vector<double> values, unsigned channels, double white) {
        for (std::size_t i = 0; i < values.size(); i += channels) values[i] = white - values[i];
        return values;
    };

    // In the 16-bit white-is-zero case, 0x1234 becomes 65535 - 0x1234 = 0xEDCB, and 0x8001 becomes
    // 0x7FFE.
    std::vector<TiffCase> cases = {
        {"grey 8", spec(PHOTOMETRIC_MINISBLACK, 1, 8, kGrey8), {SampleLayout::Luma8, 3, 2, kGrey8}},
        {"grey+alpha 8",
         spec(PHOTOMETRIC_MINISBLACK, 2, 8, kGreyA8),
         {SampleLayout::LumaA8, 3, 2, kGreyA8}},
        {"RGB 8", spec(PHOTOMETRIC_RGB, 3, 8, kRgb8), {SampleLayout::Rgb8, 3, 2, kRgb8}},
        {"RGBA 8", spec(PHOTOMETRIC_RGB, 4, 8, kRgba8), {SampleLayout::Rgba8, 3, 2, kRgba8}},
        {"grey 16",
         spec(PHOTOMETRIC_MINISBLACK, 1, 16, kGrey16),
         {SampleLayout::Luma16, 3, 2, kGrey16}},
        {"grey+alpha 16",
         spec(PHOTOMETRIC_MINISBLACK, 2, 16, kGreyA16),
         {SampleLayout::LumaA16, 3, 2, kGreyA16}},
        {"RGB 16", spec(PHOTOMETRIC_RGB, 3, 16, kRgb16), {SampleLayout::Rgb16, 3, 2, kRgb16}},
        {"RGBA 16", spec(PHOTOMETRIC_RGB, 4, 16, kRgba16), {SampleLayout::Rgba16, 3, 2, kRgba16}},
        {"RGB float",
         as_float(spec(PHOTOMETRIC_RGB, 3, 32, rgb_float)),
         {SampleLayout::Rgb32F, 3, 2, rgb_float}},
        {"RGBA float",
         as_float(spec(PHOTOMETRIC_RGB, 4, 32, rgba_float)),
         {SampleLayout::Rgba32F, 3, 2, rgba_float}},
        // No float grey layout exists: grey is given out as RGB with three equal channels.
        {"grey float as RGB",
         as_float(spec(PHOTOMETRIC_MINISBLACK, 1, 32, grey_float)),
         {SampleLayout::Rgb32F, 3, 2, grey_as_rgb}},
        {"grey+alpha float as RGBA",
         as_float(spec(PHOTOMETRIC_MINISBLACK, 2, 32, grey_alpha_float)),
         {SampleLayout::Rgba32F, 3, 2, grey_alpha_as_rgba}},
        // Zero is white: stored v reads as max - v; alpha is not a brightness and stays.
        {"white-is-zero grey 8",
         spec(PHOTOMETRIC_MINISWHITE, 1, 8, kGrey8),
         {SampleLayout::Luma8, 3, 2, {255, 254, 128, 127, 1, 0}}},
        {"white-is-zero grey 16",
         spec(PHOTOMETRIC_MINISWHITE, 1, 16, kGrey16),
         {SampleLayout::Luma16, 3, 2, {65535, 65534, 0xEDCB, 0x7FFE, 1, 0}}},
        {"white-is-zero grey+alpha 8",
         spec(PHOTOMETRIC_MINISWHITE, 2, 8, kGreyA8),
         {SampleLayout::LumaA8, 3, 2, invert(kGreyA8, 2, 255)}},
        {"white-is-zero grey+alpha 16",
         spec(PHOTOMETRIC_MINISWHITE, 2, 16, kGreyA16),
         {SampleLayout::LumaA16, 3, 2, invert(kGreyA16, 2, 65535)}},
    };

    // Storage variants of the same samples.
    std::vector<double> big;  // 37 x 23 RGB 16-bit: several strips and partial tiles
    // The multiplier 7919 spreads the values so that a misplaced strip, tile or plane shows up in
    // the samples.
    for (int i = 0; i < 37 * 23 * 3; ++i) big.push_back((i * 7919) % 65536);
    // Returns a fresh spec on each call, so each variant below starts from the same plain strip
    // layout.
    const auto big_rgb16 = [&] {
        TiffSpec s = spec(PHOTOMETRIC_RGB, 3, 16, big);
        s.width = 37;
        s.height = 23;
        return s;
    };
    // Shared by all the storage variants, because none of them may change a single sample.
    const Expected big_expected{SampleLayout::Rgb16, 37, 23, big};
    TiffSpec strips = big_rgb16();
    // 23 rows in strips of 5 give four full strips and a last strip of only 3 rows.
    strips.rows_per_strip = 5;
    cases.push_back({"RGB 16 in strips of 5 rows", strips, big_expected});
    TiffSpec separate = big_rgb16();
    // With separate planes each channel has its own strips. At 4 rows per strip that is 6 strips
    // per plane (the last holding 3 rows) and 18 in all.
    separate.planar = PLANARCONFIG_SEPARATE;
    separate.rows_per_strip = 4;
    cases.push_back({"RGB 16 planes stored separately", separate, big_expected});
    TiffSpec tiles = big_rgb16();
    // 37 x 23 needs 3 x 2 tiles of 16 x 16. The right column holds only 5 valid columns and the
    // bottom row only 7 valid rows, so the decoder must crop the padding.
    tiles.tile_width = 16;
    tiles.tile_height = 16;
    cases.push_back({"RGB 16 in 16 x 16 tiles", tiles, big_expected});
    // Keeps the tile grid but stores each of the three planes in its own set of 6 tiles.
    TiffSpec separate_tiles = tiles;
    separate_tiles.planar = PLANARCONFIG_SEPARATE;
    cases.push_back({"RGB 16 separate planes in tiles", separate_tiles, big_expected});
    TiffSpec big_endian = strips;
    big_endian.big_endian = true;
    cases.push_back({"RGB 16 big-endian file", big_endian, big_expected});
    // The horizontal predictor stores differences between neighbouring samples, so the decoder
    // must undo it on 16-bit values after LZW.
    TiffSpec lzw = strips;
    lzw.compression = COMPRESSION_LZW;
    lzw.predictor = PREDICTOR_HORIZONTAL;
    cases.push_back({"RGB 16 LZW with predictor", lzw, big_expected});
    // Combines tiles, deflate and big-endian byte order in one file.
    TiffSpec deflate = tiles;
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    deflate.big_endian = true;
    cases.push_back({"RGB 16 deflate tiles big-endian", deflate, big_expected});
    // (libtiff's encoder writes wrong bytes for the floating-point predictor in big-endian
    // files, so the predictor is tried in a little-endian file only.)
    TiffSpec float_big_endian = as_float(spec(PHOTOMETRIC_RGB, 3, 32, rgb_float));
    // The float samples are tried in a big-endian deflate file without a predictor.
    float_big_endian.big_endian = true;
    float_big_endian.compression = COMPRESSION_ADOBE_DEFLATE;
    cases.push_back({"RGB float big-endian deflate",
                     float_big_endian,
                     {SampleLayout::Rgb32F, 3, 2, rgb_float}});
    TiffSpec float_predictor = as_float(spec(PHOTOMETRIC_RGB, 3, 32, rgb_float));
    float_predictor.compression = COMPRESSION_ADOBE_DEFLATE;
    float_predictor.predictor = PREDICTOR_FLOATINGPOINT;
    cases.push_back({"RGB float deflate with float predictor",
                     float_predictor,
                     {SampleLayout::Rgb32F, 3, 2, rgb_float}});
    // The 8-bit path for separate planes, including an alpha plane.
    TiffSpec separate8 = spec(PHOTOMETRIC_RGB, 4, 8, kRgba8);
    separate8.planar = PLANARCONFIG_SEPARATE;
    cases.push_back({"RGBA 8 separate planes", separate8, {SampleLayout::Rgba8, 3, 2, kRgba8}});
    // The file gets a second page, but only the first page's samples may come back.
    TiffSpec two_pages = spec(PHOTOMETRIC_MINISBLACK, 1, 8, kGrey8);
    two_pages.second_page = true;
    cases.push_back({"first of two pages", two_pages, {SampleLayout::Luma8, 3, 2, kGrey8}});
    return cases;
}

TEST(ImageDecoderTiff, DecodesEveryLayoutAndStorageToTheWrittenSamples) {
    TempFolder folder;
    for (const TiffCase& c : tiff_cases()) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = dnq_test_files::write_tiff(c.spec, folder.path());
        ASSERT_FALSE(bytes.empty());
        const auto path = folder.path() / "image.tiff";
        dnq_test_files::write_file(path, bytes);
        const auto decoded = decode_image_file(path);
        ASSERT_TRUE(decoded.has_value()) << debug(decoded.error());
        expect_image(*decoded, c.expected);
    }
}

// Each spec is valid TIFF that the decoder has no layout for. Each must be refused with a decoding
// error tagged Tiff, not with an I/O error.
TEST(ImageDecoderTiff, RefusesKindsItCannotRepresent) {
    TempFolder folder;
    // alpha_extra_sample is left unset here, so the five-sample RGB case has extra samples that
    // are not marked as alpha.
    const auto spec = [](std::uint16_t photometric, std::uint16_t spp, std::uint16_t bits,
                         std::uint16_t format) {
        TiffSpec s;
        s.width = 2;
        s.height = 2;
        s.photometric = photometric;
        s.samples_per_pixel = spp;
        s.bits_per_sample = bits;
        s.sample_format = format;
        return s;
    };
    const struct {
        const char* label;
        TiffSpec spec;
    } cases[] = {
        {"signed 16-bit", spec(PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_INT)},
        {"unsigned 32-bit", spec(PHOTOMETRIC_MINISBLACK, 1, 32, SAMPLEFORMAT_UINT)},
        {"RGB with two extra samples", spec(PHOTOMETRIC_RGB, 5, 8, SAMPLEFORMAT_UINT)},
        {"white-is-zero float", spec(PHOTOMETRIC_MINISWHITE, 1, 32, SAMPLEFORMAT_IEEEFP)},
        {"separated (CMYK)", spec(PHOTOMETRIC_SEPARATED, 4, 8, SAMPLEFORMAT_UINT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = dnq_test_files::write_tiff(c.spec, folder.path());
        ASSERT_FALSE(bytes.empty());
        // Decoding from memory with the format given explicitly, so no file or extension is
        // involved.
        const auto decoded = decode_image_memory(bytes, ImageFormat::Tiff);
        ASSERT_FALSE(decoded.has_value());
        ASSERT_NE(decoded.error().decoding_error(), nullptr);
        EXPECT_EQ(decoded.error().decoding_error()->format, ImageFormat::Tiff);
    }
}

// ---- JPEG ----

// 16 x 16 in four flat 8 x 8 blocks: the encoder keeps flat blocks nearly exactly, so every
// sample must come back within 1 of what was written.
JpegSpec flat_blocks_jpeg(int components) {
    // Row b holds block b's values for up to four components, and component c reads block[c]. Four
    // values serve the CMYK test as well.
    const std::uint8_t blocks[4][4] = {
        {200, 30, 40, 0}, {10, 220, 90, 60}, {128, 128, 128, 128}, {0, 0, 255, 255}};
    JpegSpec spec;
    spec.width = 16;
    spec.height = 16;
    spec.components = components;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The blocks are numbered 0 and 1 along the top row and 2 and 3 along the bottom, so
            // pixel x = 9, y = 3 takes block 1.
            const auto& block = blocks[(y / 8) * 2 + x / 8];
            for (int c = 0; c < components; ++c) spec.values.push_back(block[c]);
        }
    }
    return spec;
}

// Each case must keep the component count's layout. Every sample must come back within 1 of the
// spec's values, in baseline and in progressive coding.
TEST(ImageDecoderJpeg, DecodesGreyAndRgbWithinOneStep) {
    const struct {
        const char* label;
        JpegSpec spec;
        SampleLayout layout;
    } cases[] = {
        {"grey", flat_blocks_jpeg(1), SampleLayout::Luma8},
        {"RGB", flat_blocks_jpeg(3), SampleLayout::Rgb8},
        {"progressive RGB",
         [] {
             JpegSpec s = flat_blocks_jpeg(3);
             s.progressive = true;
             return s;
         }(),
         SampleLayout::Rgb8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes bytes = dnq_test_files::write_jpeg(c.spec);
        ASSERT_FALSE(bytes.empty());
        const auto decoded = decode_image_memory(bytes, ImageFormat::Jpeg);
        ASSERT_TRUE(decoded.has_value()) << debug(decoded.error());
        // The expected samples are the spec's own bytes widened to double, and the tolerance is
        // 1.0.
        expect_image(
            *decoded,
            {c.layout, 16, 16, std::vector<double>(c.spec.values.begin(), c.spec.values.end())},
            1.0);
    }
}

TEST(ImageDecoderJpeg, RefusesCmyk) {
    // Four components make the writer produce a CMYK JPEG.
    const Bytes bytes = dnq_test_files::write_jpeg(flat_blocks_jpeg(4));
    ASSERT_FALSE(bytes.empty());
    const auto decoded = decode_image_memory(bytes, ImageFormat::Jpeg);
    ASSERT_FALSE(decoded.has_value());
    ASSERT_NE(decoded.error().decoding_error(), nullptr);
    // The message must contain "CMYK", so the refusal states its cause.
    EXPECT_NE(decoded.error().decoding_error()->message.find("CMYK"), std::string::npos);
}

// ---- Files that lie, are cut or are not what their name says ----

Bytes small_png() {
    // Colour type and bit depth keep the PngSpec defaults. The extension test expects this file to
    // decode as Luma8.
    PngSpec s;
    s.width = 3;
    s.height = 2;
    s.values = to_u16(kGrey8);
    return dnq_test_files::write_png(s);
}

Bytes small_jpeg() {
    // Several blocks of varied content so that the entropy-coded data is long enough to cut.
    JpegSpec s;
    s.width = 64;
    s.height = 64;
    s.components = 3;
    // Values run through i * 131 modulo 251, so neighbouring samples differ.
    for (int i = 0; i < 64 * 64 * 3; ++i)
        s.values.push_back(static_cast<std::uint8_t>(i * 131 % 251));
    return dnq_test_files::write_jpeg(s);
}

// 256 samples of 99 fill 16 x 16 at one sample per pixel. The extension test expects Luma8 from
// the default spec.
Bytes small_tiff(const std::filesystem::path& folder) {
    TiffSpec s;
    s.width = 16;
    s.height = 16;
    s.values.assign(256, 99);
    return dnq_test_files::write_tiff(s, folder);
}

// The half is rounded down for an odd size, and the result is always shorter than the original.
Bytes first_half(const Bytes& bytes) {
    return Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2);
}

/// A PNG whose header claims `width` x `height` RGBA 16-bit but holds one pixel of data.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
    // The eight-byte PNG signature.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Appends one chunk: a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is 12
    // bytes plus the data. The CRC covers the type and the data, hence the start at at + 4 and a
    // length of data.size() + 4.
    const auto chunk = [&](const char* type, const Bytes& data) {
        const std::size_t at = png.size();
        png.resize(at + 12 + data.size());
        dnq_test_files::put_be32(png, at, static_cast<std::uint32_t>(data.size()));
        std::memcpy(&png[at + 4], type, 4);
        std::copy(data.begin(), data.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        dnq_test_files::put_be32(png, at + 8 + data.size(),
                                 dnq_test_files::crc32(&png[at + 4], data.size() + 4));
    };
    // Bytes 10 to 12 stay zero, which selects the standard compression and filter method and no
    // interlacing.
    Bytes header(13);
    dnq_test_files::put_be32(header, 0, width);
    dnq_test_files::put_be32(header, 4, height);
    header[8] = 16;  // bit depth
    header[9] = 6;   // RGBA
    chunk("IHDR", header);
    // A zlib stream of one stored block of 9 zero bytes (the filter byte and one RGBA 16-bit
    // pixel) and its Adler-32, 0x00090001.
    chunk("IDAT", {0x78, 0x01, 0x01, 0x09, 0x00, 0xF6, 0xFF, 0,    0,    0,
                   0,    0,    0,    0,    0,    0,    0x00, 0x09, 0x00, 0x01});
    chunk("IEND", {});
    return png;
}

/// The JPEG with the frame header's height and width replaced.
Bytes jpeg_claiming(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    // Starts after the two-byte start marker and stops at the first baseline (C0) or progressive
    // (C2) frame marker. After the marker come a 2-byte length and a 1-byte precision, so the
    // big-endian height sits at i+5 and i+6 and the width at i+7 and i+8. The loop bound keeps i+8
    // inside the buffer, and without a match the JPEG is returned unchanged.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

/// A hand-made grey 8-bit TIFF of `width` x `height` whose single strip is `strip_bytes` long
/// at the end of the file (where `data` follows), with the given strip tag counts.
Bytes raw_grey_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t strip_count,
                    std::uint32_t strip_bytes, const Bytes& data) {
    // An 8-byte header, a 2-byte entry count, 9 entries of 12 bytes and a 4-byte next-IFD offset
    // come to 122, so the strip data starts right after the directory.
    const std::uint32_t data_offset = 8 + 2 + 12 * 9 + 4;
    // Each entry is tag, type, count, value. Rows per strip equals the height, so the image has a
    // single strip, and with a count of 1 the strip offset and byte count sit inside their
    // entries.
    return dnq_test_files::raw_tiff({{256, 4, 1, width},
                                     {257, 4, 1, height},
                                     {258, 3, 1, 8},
                                     {259, 3, 1, 1},
                                     {262, 3, 1, 1},
                                     {273, 4, strip_count, data_offset},
                                     {277, 3, 1, 1},
                                     {278, 4, 1, height},
                                     {279, 4, strip_count, strip_bytes}},
                                    data);
}

TEST(ImageDecoder, FailsCleanlyOnBrokenOrLyingFiles) {
    TempFolder folder;
    const Bytes png = small_png();
    const Bytes jpeg = small_jpeg();
    const Bytes tiff = small_tiff(folder.path());
    JpegSpec progressive_spec = flat_blocks_jpeg(3);
    progressive_spec.progressive = true;
    const Bytes progressive_jpeg = dnq_test_files::write_jpeg(progressive_spec);
    ASSERT_FALSE(progressive_jpeg.empty());
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(tiff.empty());
    // Both hand-made files must decode when honest, so the failures below come only from the
    // fields each case changes. Here 4 x 4 grey 8-bit needs exactly 16 bytes.
    ASSERT_TRUE(raw_grey_tiff(4, 4, 1, 16, Bytes(16, 50)).size() > 0);
    ASSERT_TRUE(decode_image_memory(raw_grey_tiff(4, 4, 1, 16, Bytes(16, 50)), ImageFormat::Tiff))
        << "the hand-made TIFF itself must be valid";
    ASSERT_TRUE(decode_image_memory(png_claiming(1, 1), ImageFormat::Png))
        << "the hand-made PNG itself must be valid at a size its data covers";

    Bytes corrupt_png = png;
    // IEND takes the last 12 bytes and the IDAT CRC the 4 before them, so the byte 20 from the end
    // lies 4 bytes before that CRC.
    corrupt_png[corrupt_png.size() - 20] ^= 0x55;  // inside IDAT: its CRC no longer matches
    Bytes jpeg_without_end = jpeg;
    jpeg_without_end.resize(jpeg.size() - 2);  // the EOI marker

    const struct {
        const char* label;
        const char* name;
        Bytes bytes;
        bool mentions_limit;
    } cases[] = {
        {"PNG named .tif", "image.tif", png, false},
        {"TIFF named .png", "image.png", tiff, false},
        {"JPEG named .png", "image.png", jpeg, false},
        {"PNG named .jpg", "image.jpg", png, false},
        {"empty PNG", "image.png", {}, false},
        {"empty JPEG", "image.jpg", {}, false},
        {"empty TIFF", "image.tif", {}, false},
        {"text named .png", "image.png", {'h', 'e', 'l', 'l', 'o'}, false},
        {"PNG cut in half", "image.png", first_half(png), false},
        {"PNG with a corrupt data chunk", "image.png", corrupt_png, false},
        {"JPEG cut in half", "image.jpg", first_half(jpeg), false},
        {"JPEG without its end marker", "image.jpg", jpeg_without_end, false},
        {"TIFF cut in half", "image.tif", first_half(tiff), false},
        {"TIFF header only", "image.tif", Bytes(tiff.begin(), tiff.begin() + 8), false},
        {"PNG claiming 100000 x 100000", "image.png", png_claiming(100000, 100000), true},
        {"PNG claiming one row over the limit", "image.png", png_claiming(8192, 8193), true},
        {"JPEG claiming 65500 x 65500", "image.jpg", jpeg_claiming(jpeg, 65500, 65500), true},
        // 300 MB of samples fit, but progressive decoding also holds 600 MB of coefficients.
        {"progressive JPEG claiming 10000 x 10000", "image.jpg",
         jpeg_claiming(progressive_jpeg, 10000, 10000), true},
        {"TIFF claiming 100000 x 100000", "image.tif",
         raw_grey_tiff(100000, 100000, 1, 16, Bytes(16, 1)), true},
        {"TIFF with zero strips", "image.tif", raw_grey_tiff(4, 4, 0, 0, Bytes(16, 1)), false},
        {"TIFF whose strip runs past the end", "image.tif", raw_grey_tiff(4, 4, 1, 16, Bytes(8, 1)),
         false},
        {"TIFF claiming a 1 GiB strip over 8 bytes", "image.tif",
         raw_grey_tiff(4, 4, 1, 0x40000000, Bytes(8, 1)), false},
        {"TIFF with zero width", "image.tif", raw_grey_tiff(0, 4, 1, 16, Bytes(16, 1)), false},
    };
    // Every case, even an empty file, must fail as a decoding error rather than an I/O error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = folder.path() / c.name;
        dnq_test_files::write_file(path, c.bytes);
        const auto decoded = decode_image_file(path);
        ASSERT_FALSE(decoded.has_value());
        const DecodingError* error = decoded.error().decoding_error();
        ASSERT_NE(error, nullptr) << debug(decoded.error());
        // The reported format comes from the path, not the content, so the PNG named .tif must
        // report Tiff.
        EXPECT_EQ(error->format, image_format_from_path(path));
        EXPECT_FALSE(error->message.empty());
        if (c.mentions_limit) {
            EXPECT_NE(error->message.find("536870912"), std::string::npos) << error->message;
        }
    }
}

// One row more, 8192 x 8193 x 8 = 536,936,448 bytes, fails the size check in the test above, so
// the limit is inclusive.
TEST(ImageDecoder, AcceptsAnImageOfExactlyTheLimit) {
    // 8192 x 8192 RGBA 16-bit is exactly 536,870,912 bytes: allowed, so this file fails only
    // later, for lack of data, and not for its size.
    const auto decoded = decode_image_memory(png_claiming(8192, 8192), ImageFormat::Png);
    ASSERT_FALSE(decoded.has_value());
    ASSERT_NE(decoded.error().decoding_error(), nullptr);
    EXPECT_EQ(decoded.error().decoding_error()->message.find("536870912"), std::string::npos)
        << decoded.error().decoding_error()->message;
}

// ---- Names, I/O errors and texts ----

TEST(ImageDecoder, ChoosesTheFormatByExtensionIgnoringCase) {
    // Matching ignores case and uses only the last extension, as "two.dots.tif" shows. Each name
    // is a separate file, and the layout confirms the right decoder ran.
    TempFolder folder;
    const Bytes png = small_png();
    const Bytes jpeg = small_jpeg();
    const Bytes tiff = small_tiff(folder.path());
    const struct {
        const char* name;
        const Bytes* bytes;
        SampleLayout layout;
    } cases[] = {
        {"a.png", &png, SampleLayout::Luma8},    {"b.PNG", &png, SampleLayout::Luma8},
        {"c.Png", &png, SampleLayout::Luma8},    {"d.jpg", &jpeg, SampleLayout::Rgb8},
        {"e.JPG", &jpeg, SampleLayout::Rgb8},    {"f.jpeg", &jpeg, SampleLayout::Rgb8},
        {"g.JpEg", &jpeg, SampleLayout::Rgb8},   {"h.tif", &tiff, SampleLayout::Luma8},
        {"GEL.TIF", &tiff, SampleLayout::Luma8}, {"j.tiff", &tiff, SampleLayout::Luma8},
        {"k.TIFF", &tiff, SampleLayout::Luma8},  {"two.dots.tif", &tiff, SampleLayout::Luma8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.path() / c.name;
        dnq_test_files::write_file(path, *c.bytes);
        const auto decoded = decode_image_file(path);
        ASSERT_TRUE(decoded.has_value()) << debug(decoded.error());
        EXPECT_EQ(decoded->layout, c.layout);
    }
}

TEST(ImageDecoder, RefusesNamesWithoutAnImageExtension) {
    TempFolder folder;
    const Bytes png = small_png();
    // The file holds a valid PNG, yet every name is refused. ".png" must count as having no
    // extension, and "image.png.bak" is judged by its last extension.
    for (const char* name : {"image.txt", "image", "image.png.bak", "image.gif", ".png"}) {
        SCOPED_TRACE(name);
        const auto path = folder.path() / name;
        dnq_test_files::write_file(path, png);
        const auto decoded = decode_image_file(path);
        ASSERT_FALSE(decoded.has_value());
        ASSERT_NE(decoded.error().decoding_error(), nullptr) << debug(decoded.error());
        // With no format chosen, the error carries nullopt instead of a guessed format.
        EXPECT_EQ(decoded.error().decoding_error()->format, std::nullopt);
    }
}

TEST(ImageDecoder, ReportsFileSystemFailuresAsIoErrors) {
    TempFolder folder;
    // The directory's name ends in .png, so the name alone does not reject it and the file system
    // failure must surface.
    std::filesystem::create_directory(folder.path() / "folder.png");
    // A pipe with no writer: opening it for reading in the ordinary way would never return.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.tif").c_str(), 0600), 0);
    const struct {
        const char* label;
        std::filesystem::path path;
        utils::ErrorKind kind;
    } cases[] = {
        {"missing file", folder.path() / "missing.png", utils::ErrorKind::NotFound},
        {"missing folder", folder.path() / "nowhere" / "a.tif", utils::ErrorKind::NotFound},
        {"missing file without extension", folder.path() / "missing", utils::ErrorKind::NotFound},
        {"folder named like an image", folder.path() / "folder.png", utils::ErrorKind::Other},
        {"pipe named like an image", folder.path() / "pipe.tif", utils::ErrorKind::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The missing file without an extension must report NotFound, not the extension refusal of
        // the test above, so the failure to open it takes precedence.
        const auto decoded = decode_image_file(c.path);
        ASSERT_FALSE(decoded.has_value());
        const utils::Error* io = decoded.error().io_error();
        ASSERT_NE(io, nullptr) << debug(decoded.error());
        EXPECT_EQ(io->kind, c.kind);
        EXPECT_FALSE(io->message.empty());
    }
}

TEST(ImageDecoder, ErrorTextsNameTheKindAndTheCause) {
    // display() gives the bare message for an I/O error, and debug() adds the kind and quotes the
    // message.
    const ImageError io = ImageError::io({utils::ErrorKind::NotFound, "Image not found."});
    EXPECT_EQ(display(io), "Image not found.");
    EXPECT_EQ(debug(io), R"(IoError(Error { kind: NotFound, message: "Image not found." }))");

    // display() prefixes the format name, and debug() escapes the quotes inside the message.
    const ImageError decoding = ImageError::decoding(ImageFormat::Png, "bad \"chunk\"");
    EXPECT_EQ(display(decoding), "Format error decoding Png: bad \"chunk\"");
    EXPECT_EQ(debug(decoding),
              R"(Decoding(DecodingError { format: Png, message: "bad \"chunk\"" }))");

    // Without a format, display() gives the message alone and debug() shows the format as None.
    const ImageError unnamed = ImageError::decoding(std::nullopt, "not an image extension");
    EXPECT_EQ(display(unnamed), "not an image extension");
    EXPECT_EQ(debug(unnamed),
              R"(Decoding(DecodingError { format: None, message: "not an image extension" }))");
}

}  // namespace
}  // namespace dnq_common::image_processing
