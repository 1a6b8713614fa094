// Loading a large 16-bit grey TIFF as the image view does: decoding the file, then building the
// 8-bit grey copy. Reported separately and together; the whole load should stay within 150 ms.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_decoder.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace ip = dnq_common::image_processing;

// 4096 x 3072 is 12,582,912 pixels; at two bytes each the file holds 25,165,824 bytes (24 MiB) of
// samples.
constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 3072;

/// Writes a blot-like 16-bit grey TIFF (smooth bands plus seeded noise), uncompressed, in
/// libtiff's default strips of about 8 KiB, as many acquisition programs store them.
bool write_tiff(const std::filesystem::path& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Each row is 4096 x 2 = 8192 bytes, so strips of about 8 KiB hold roughly one row each, and
    // the decoder must walk thousands of small strips.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    // The fixed seed makes every run write the same file, so timings stay comparable between runs.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(0, 2000);
    std::vector<std::uint16_t> row(kWidth);
    bool ok = true;
    for (std::uint32_t y = 0; y < kHeight && ok; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            // Bands sit in odd 256-column stripes on rows where (y / 128) % 6 == 2; for example, x
            // = 300, y = 300 gives 1 and 2, so a band pixel of 40000 plus noise. Values stay
            // within 8000 to 42000, well inside 16 bits.
            const bool band = (x / 256) % 2 == 1 && (y / 128) % 6 == 2;
            row[x] = static_cast<std::uint16_t>((band ? 40000 : 8000) + noise(random));
        }
        // TIFFWriteScanline returns 1 on success; the first failure clears ok, which ends the row
        // loop. Rows go out in order, as uncompressed strips require.
        ok = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
    }
    // The handle is closed on failure too, and the result of the row writes decides whether main
    // runs anything.
    TIFFClose(tiff);
    return ok;
}

// Each iteration reads and decodes the whole file from disk, so file reading is part of the time;
// a failed decode stops the benchmark with the error text.
void decode(benchmark::State& state, const std::filesystem::path& path) {
    for (auto _ : state) {
        auto image = ip::decode_image_file(path);
        if (!image) {
            state.SkipWithError(ip::debug(image.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(image->width);
    }
}

void grey_copy(benchmark::State& state, const std::filesystem::path& path) {
    // Decoding happens once, outside the timed loop, so only the 8-bit grey conversion is
    // measured.
    const auto image = ip::decode_image_file(path);
    if (!image) {
        state.SkipWithError(ip::debug(image.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto gray = ip::to_gray(*image, false);
        benchmark::DoNotOptimize(gray.pixels.data());
    }
}

// Both steps run in each iteration, giving the full load time to check against the 150 ms target.
void decode_and_grey_copy(benchmark::State& state, const std::filesystem::path& path) {
    for (auto _ : state) {
        auto image = ip::decode_image_file(path);
        if (!image) {
            state.SkipWithError(ip::debug(image.error()).c_str());
            return;
        }
        auto gray = ip::to_gray(*image, false);
        benchmark::DoNotOptimize(gray.pixels.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const dnq_test::TempFolder folder("dnq-decoder-bench-");
    const std::filesystem::path path = folder.path() / "blot_4096x3072_16bit.tif";
    // Stays 1 unless the TIFF was written and every argument was recognized.
    int status = 1;
    if (write_tiff(path)) {
        benchmark::RegisterBenchmark("TiffGrey16_4096x3072/decode", decode, path)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("TiffGrey16_4096x3072/grey_copy", grey_copy, path)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("TiffGrey16_4096x3072/decode_and_grey_copy",
                                     decode_and_grey_copy, path)
            ->Unit(benchmark::kMillisecond);
        benchmark::Initialize(&argc, argv);
        // An unrecognized argument leaves status at 1 and runs nothing.
        if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            status = 0;
        }
    } else {
        // Without a written file no benchmark is registered, and the program exits with 1.
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
    return status;
}
