// What a hostile image file costs before it is refused, beside a valid file of the same kind:
// a 1 x 1 PNG whose text chunk claims 0x7ffffff0 bytes, and a flat 1024 x 1024 progressive JPEG
// whose last scan repeats 20000 times. Both are decoded from memory, as the image view's
// decoding does after reading the file.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "dnq_common/image_processing/image_decoder.hpp"
#include "image_processing/image_decoder_test_files.hpp"

namespace {

namespace ip = dnq_common::image_processing;
using dnq_test_files::Bytes;

/// Decodes `bytes` each iteration; `decodes` says which outcome the file must have.
void decode(benchmark::State& state, const Bytes& bytes, ip::ImageFormat format, bool decodes) {
    for (auto _ : state) {
        auto image = ip::decode_image_memory(bytes, format);
        if (image.has_value() != decodes) {
            state.SkipWithError(decodes ? ip::debug(image.error()).c_str()
                                        : "a hostile file was decoded");
            return;
        }
        benchmark::DoNotOptimize(image);
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const Bytes pixel = dnq_test_files::one_pixel_png(0x80);
    static const Bytes overlong_text = dnq_test_files::png_with_overlong_chunk("tEXt");
    dnq_test_files::JpegSpec spec;
    spec.width = 1024;
    spec.height = 1024;
    spec.components = 1;
    spec.progressive = true;
    spec.values.assign(std::size_t{1024} * 1024, 0x80);
    static const Bytes progressive = dnq_test_files::write_jpeg(spec);
    static const Bytes repeated_scans =
        dnq_test_files::jpeg_repeating_last_scan(progressive, 20000);

    benchmark::RegisterBenchmark("Png/1x1", decode, pixel, ip::ImageFormat::Png, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Png/1x1_text_chunk_claiming_0x7ffffff0", decode, overlong_text,
                                 ip::ImageFormat::Png, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Jpeg/progressive_1024x1024", decode, progressive,
                                 ip::ImageFormat::Jpeg, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Jpeg/progressive_1024x1024_scan_repeated_20000_times", decode,
                                 repeated_scans, ip::ImageFormat::Jpeg, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
