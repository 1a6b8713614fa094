// A bounded, seeded mutation run over small valid files of each format: whatever the bytes, the
// decoder returns an image of consistent size or a decoding error, and never crashes (the
// sanitizer build catches out-of-bounds access and leaks on the error paths).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_decoder.hpp"
#include "image_processing/image_decoder_test_files.hpp"

namespace dnq_common::image_processing {
namespace {

using dnq_test_files::Bytes;

// One decoding case: the bytes and format handed to decode_image_memory, plus whether those bytes,
// before any mutation, must decode or must be refused.
struct Seed {
    const char* label;
    ImageFormat format;
    Bytes bytes;
    bool decodes = true;  // false for a seed that is itself a hostile file
};

// Deterministic filler values, (i * 97 + 13) mod modulus. With modulus 256 the first values are
// 13, 110, 207 and 48 (304 mod 256). The modulus is converted to an integer divisor, so it must be
// at least 1.
std::vector<double> pattern(std::size_t count, double modulus) {
    std::vector<double> values;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(static_cast<double>((i * 97 + 13) % static_cast<std::size_t>(modulus)));
    return values;
}

// Builds the unmutated seed files; folder is used only by write_tiff.
std::vector<Seed> seeds(const std::filesystem::path& folder) {
    std::vector<Seed> out;

    dnq_test_files::PngSpec grey;
    grey.width = 8;
    grey.height = 8;
    // 64 values fill the 8 x 8 single-channel image.
    for (double v : pattern(64, 256)) grey.values.push_back(static_cast<std::uint16_t>(v));
    out.push_back({"PNG grey 8", ImageFormat::Png, dnq_test_files::write_png(grey)});

    dnq_test_files::PngSpec rgba16;
    rgba16.width = 5;
    rgba16.height = 5;
    rgba16.color_type = PNG_COLOR_TYPE_RGBA;
    rgba16.bit_depth = 16;
    rgba16.interlaced = true;
    // 100 values cover 5 x 5 pixels of 4 channels; modulus 65536 spans the full 16-bit range.
    for (double v : pattern(100, 65536)) rgba16.values.push_back(static_cast<std::uint16_t>(v));
    out.push_back({"PNG RGBA 16 interlaced", ImageFormat::Png, dnq_test_files::write_png(rgba16)});

    dnq_test_files::PngSpec palette;
    palette.width = 6;
    palette.height = 6;
    palette.color_type = PNG_COLOR_TYPE_PALETTE;
    palette.bit_depth = 4;
    palette.palette = {{1, 2, 3}, {40, 50, 60}, {200, 100, 0}};
    palette.palette_alpha = {0, 128};
    // Modulus 3 keeps every value a valid index into the three palette entries: 13, 110 and 207
    // give 1, 2 and 0.
    for (double v : pattern(36, 3)) palette.values.push_back(static_cast<std::uint16_t>(v));
    out.push_back({"PNG palette 4-bit", ImageFormat::Png, dnq_test_files::write_png(palette)});

    // Metadata chunks around the image data, and a text chunk whose length field claims
    // 0x7ffffff0 bytes: mutations move that length onto every chunk and every size between.
    Bytes text = dnq_test_files::one_pixel_png(0x80);
    // Each pass feeds the previous result back into png_after_header, so the file ends up holding
    // all three text chunks.
    for (const char* type : {"zTXt", "iTXt", "tEXt"}) {
        text = dnq_test_files::png_after_header(
            text, dnq_test_files::png_chunk(type, dnq_test_files::png_text_start(type)));
    }
    out.push_back({"PNG with text chunks", ImageFormat::Png, text});
    // Marked false so the test requires this unmutated seed to be refused.
    out.push_back({"PNG with an over-long text chunk", ImageFormat::Png,
                   dnq_test_files::png_with_overlong_chunk("tEXt"), false});

    const auto jpeg = [](std::uint32_t width, std::uint32_t height, int components,
                         bool progressive) {
        dnq_test_files::JpegSpec spec;
        spec.width = width;
        spec.height = height;
        spec.components = components;
        spec.progressive = progressive;
        // The count is computed in size_t before multiplying, e.g. 24 * 16 * 3 = 1152 values for
        // the RGB seed.
        for (double v : pattern(std::size_t{width} * height * components, 256)) {
            spec.values.push_back(static_cast<std::uint8_t>(v));
        }
        return dnq_test_files::write_jpeg(spec);
    };
    out.push_back({"JPEG grey", ImageFormat::Jpeg, jpeg(16, 16, 1, false)});
    out.push_back({"JPEG RGB", ImageFormat::Jpeg, jpeg(24, 16, 3, false)});
    out.push_back({"JPEG RGB progressive", ImageFormat::Jpeg, jpeg(16, 16, 3, true)});

    const auto tiff = [&](std::uint16_t photometric, std::uint16_t spp, std::uint16_t bits,
                          auto&& adjust) {
        dnq_test_files::TiffSpec spec;
        spec.width = 20;
        spec.height = 18;
        spec.photometric = photometric;
        spec.samples_per_pixel = spp;
        spec.bits_per_sample = bits;
        // Two or four samples per pixel are grey plus alpha or RGB plus alpha, so the last sample
        // is marked as alpha.
        spec.alpha_extra_sample = spp == 2 || spp == 4;
        // One value per sample, e.g. 20 * 18 * 3 = 1080 for RGB. Only 16-bit seeds get the 65536
        // modulus; the 32-bit float seed also gets values below 256.
        spec.values = pattern(20 * 18 * spp, bits == 16 ? 65536 : 256);
        // Runs after the defaults are filled in, so each caller's lambda can override any of them.
        adjust(spec);
        return dnq_test_files::write_tiff(spec, folder);
    };
    out.push_back({"TIFF grey 8 strips", ImageFormat::Tiff,
                   tiff(PHOTOMETRIC_MINISWHITE, 1, 8, [](auto& s) { s.rows_per_strip = 3; })});
    out.push_back({"TIFF RGB 16 LZW", ImageFormat::Tiff, tiff(PHOTOMETRIC_RGB, 3, 16, [](auto& s) {
                       s.compression = COMPRESSION_LZW;
                       s.predictor = PREDICTOR_HORIZONTAL;
                       s.big_endian = true;
                   })});
    out.push_back({"TIFF RGBA 8 tiles", ImageFormat::Tiff, tiff(PHOTOMETRIC_RGB, 4, 8, [](auto& s) {
                       s.tile_width = 16;
                       s.tile_height = 16;
                   })});
    out.push_back(
        {"TIFF RGB 8 separate", ImageFormat::Tiff, tiff(PHOTOMETRIC_RGB, 3, 8, [](auto& s) {
             s.planar = PLANARCONFIG_SEPARATE;
             s.rows_per_strip = 7;
         })});
    out.push_back({"TIFF grey float deflate", ImageFormat::Tiff,
                   tiff(PHOTOMETRIC_MINISBLACK, 1, 32, [](auto& s) {
                       s.sample_format = SAMPLEFORMAT_IEEEFP;
                       s.compression = COMPRESSION_ADOBE_DEFLATE;
                   })});
    return out;
}

// Applies 1 to 3 random edits in place. The loop stops early once a truncation leaves no bytes,
// since every edit but insertion indexes into the buffer.
void mutate(Bytes& bytes, std::mt19937& random) {
    const auto below = [&](std::size_t n) {
        // Uniform in [0, n - 1]. For n == 0 it returns 0 instead of building a distribution with
        // an upper bound below its lower bound.
        return std::uniform_int_distribution<std::size_t>(0, n == 0 ? 0 : n - 1)(random);
    };
    // Boundary values for sizes, counts and offsets. Only the first five fit in a byte.
    const std::uint32_t interesting[] = {0,      1,          0x7F,       0x80,       0xFF,
                                         0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x00010000, 0x10000000};
    const int rounds = 1 + static_cast<int>(below(3));
    for (int round = 0; round < rounds && !bytes.empty(); ++round) {
        switch (below(5)) {
            case 0:  // flip bits
                for (std::size_t n = 1 + below(4); n > 0; --n) {
                    bytes[below(bytes.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                }
                break;
            case 1:  // set single bytes to boundary values
                for (std::size_t n = 1 + below(4); n > 0; --n) {
                    // below(5) draws only the first five entries, the ones a single byte can hold.
                    bytes[below(bytes.size())] = static_cast<std::uint8_t>(interesting[below(5)]);
                }
                break;
            case 2:  // overwrite a 32-bit field (sizes, offsets, counts) in either byte order
                if (bytes.size() >= 4) {
                    // at is at most size - 4, so all four written bytes lie inside the buffer; a
                    // 4-byte buffer always gets at = 0.
                    const std::size_t at = below(bytes.size() - 3);
                    const std::uint32_t value = interesting[below(std::size(interesting))];
                    const bool big = below(2) == 0;
                    for (int i = 0; i < 4; ++i) {
                        bytes[at + i] =
                            static_cast<std::uint8_t>(value >> (big ? 24 - 8 * i : 8 * i));
                    }
                }
                break;
            case 3:  // truncate
                // below(size) is always smaller than size, so truncation always shortens the file,
                // possibly to zero bytes.
                bytes.resize(below(bytes.size()));
                break;
            default: {  // insert random bytes
                // size + 1 choices let the inserted run go after the last byte as well.
                const std::size_t at = below(bytes.size() + 1);
                Bytes extra(1 + below(16));
                for (auto& b : extra) b = static_cast<std::uint8_t>(below(256));
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(),
                             extra.end());
                break;
            }
        }
    }
}

// Samples per pixel for each layout. Every layout not listed, the RGBA ones included, counts as 4.
unsigned expected_channels(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Luma8:
        case SampleLayout::Luma16:
            return 1;
        case SampleLayout::LumaA8:
        case SampleLayout::LumaA16:
            return 2;
        case SampleLayout::Rgb8:
        case SampleLayout::Rgb16:
        case SampleLayout::Rgb32F:
            return 3;
        default:
            return 4;
    }
}

// The variant index the samples must hold: 0 for the 8-bit layouts, 2 for the float layouts and 1
// for the rest.
std::size_t expected_variant(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Luma8:
        case SampleLayout::LumaA8:
        case SampleLayout::Rgb8:
        case SampleLayout::Rgba8:
            return 0;
        case SampleLayout::Rgb32F:
        case SampleLayout::Rgba32F:
            return 2;
        default:
            return 1;
    }
}

TEST(ImageDecoderFuzz, MutatedFilesDecodeConsistentlyOrFail) {
    dnq_test_files::TempFolder folder;
    constexpr int kIterationsPerSeed = 1000;
    // A fixed seed makes failures reproducible. One generator is shared across all seeds, so
    // adding or reordering a seed changes the mutations of every seed after it.
    std::mt19937 random(20240611u);
    for (const Seed& seed : seeds(folder.path())) {
        SCOPED_TRACE(seed.label);
        // An empty seed would make mutate do nothing, so every iteration would test the same
        // bytes.
        ASSERT_FALSE(seed.bytes.empty());
        ASSERT_EQ(decode_image_memory(seed.bytes, seed.format).has_value(), seed.decodes)
            << "the seed itself must decode, or be refused when it is hostile";
        int decoded_count = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int iteration = 0; iteration < kIterationsPerSeed; ++iteration) {
            // A fresh copy each iteration keeps mutations from piling up across iterations.
            Bytes bytes = seed.bytes;
            mutate(bytes, random);
            // Half the PNG mutations get valid checksums, to reach the code behind them.
            if (seed.format == ImageFormat::Png && iteration % 2 == 0) {
                dnq_test_files::fix_png_crcs(bytes);
            }
            const auto result = decode_image_memory(bytes, seed.format);
            if (!result) {
                // A failed decode must carry a decoding error, not some other kind of error.
                ASSERT_NE(result.error().decoding_error(), nullptr) << debug(result.error());
                continue;
            }
            ++decoded_count;
            const DecodedImage& image = *result;
            // The samples variant must match the layout the decoder reported, or readers of the
            // image would pick the wrong sample type.
            ASSERT_EQ(image.samples.index(), expected_variant(image.layout))
                << "iteration " << iteration;
            // Each alternative of the variant has size(), so one generic lambda reads the sample
            // count whatever the type.
            const std::size_t size =
                std::visit([](const auto& s) { return s.size(); }, image.samples);
            // A 24 x 16 RGB result, for example, must hold exactly 24 * 16 * 3 = 1152 samples.
            ASSERT_EQ(size,
                      std::size_t{image.width} * image.height * expected_channels(image.layout))
                << "iteration " << iteration;
        }
        // Timing and decode counts are printed only on request, so normal runs stay quiet.
        if (std::getenv("DNQ_FUZZ_VERBOSE") != nullptr) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            std::printf("%s: %d of %d mutations decoded in %lld ms\n", seed.label, decoded_count,
                        kIterationsPerSeed, static_cast<long long>(elapsed.count()));
        }
    }
}

}  // namespace
}  // namespace dnq_common::image_processing
