// JPEG through libjpeg-turbo. Its errors leave by longjmp, so the frame holding the jump buffer
// and everything libjpeg calls back hold only plain data.
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <string>

#include "image_decoder_formats.hpp"

namespace dnq_common::image_processing::decoder_detail {

namespace {

constexpr ImageFormat kFormat = ImageFormat::Jpeg;

// Every scan of a progressive file passes over the whole image, so a small file repeating a
// tiny scan thousands of times holds the decoding for a minute. Encoders write about ten
// (libjpeg's own progression: 6 for grey, 10 for colour); far more is refused.
constexpr int kMaxScans = 100;

struct JpegReader {
    jpeg_error_mgr errors{};  // first member: libjpeg hands back a pointer to it
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool refused = false;
    DecodedImage* image = nullptr;
    ImageError* refusal = nullptr;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto* reader = reinterpret_cast<JpegReader*>(cinfo->err);
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
        // Raised when its whole-image buffers would pass the memory it was granted.
        std::snprintf(reader->message, sizeof reader->message,
                      "decoding the image needs more than the limit of %llu bytes",
                      static_cast<unsigned long long>(max_decoding_bytes));
    } else {
        (*cinfo->err->format_message)(cinfo, reader->message);
    }
    std::longjmp(reader->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
    // Level -1 is a warning about the data. On data that ends early libjpeg only warns and pads
    // the rest of the image with grey; a cut file must fail instead.
    if (level < 0) {
        const int code = cinfo->err->msg_code;
        if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) on_error(cinfo);
    }
}

/// Walks the marker segments in front of the first scan and names the first whose length field
/// claims more bytes than the file holds. Such a file is cut or forged and is refused before
/// libjpeg reads it. Whatever the walk cannot follow (no start marker, bytes between markers)
/// is left to libjpeg.
std::optional<std::string> overlong_marker(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    std::size_t at = 2;
    for (;;) {
        if (at >= bytes.size() || bytes[at] != 0xFF) return std::nullopt;
        const std::size_t marker_at = at;
        while (at < bytes.size() && bytes[at] == 0xFF) ++at;  // fill bytes
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t code = bytes[at++];
        // 0xFF 0x00 is no marker (libjpeg skips it as stray data); the end ends the walk.
        if (code == 0x00 || code == 0xD9) return std::nullopt;
        // Markers without a segment: start of image, restarts, TEM.
        if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
        if (bytes.size() - at < 2) return std::nullopt;
        // The length counts its own two bytes.
        const std::size_t length = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
        if (length < 2) return std::nullopt;  // libjpeg's own error
        if (length > bytes.size() - at) {
            return fmt::format(
                "the marker 0xFF{:02X} at byte {} claims {} bytes, more than the file holds ({} "
                "left)",
                code, marker_at, length, bytes.size() - at);
        }
        // Entropy-coded data follows a scan header; libjpeg reads it in bounded pieces.
        if (code == 0xDA) return std::nullopt;
        at += length;
    }
}

/// The number of samples of the image, within the limit; false (with `refusal` set) when
/// refused. Kept out of `run`, like the allocation below, so that no C++ object lives in the
/// frame that libjpeg's errors jump back to.
bool count_samples(JpegReader& reader, SampleLayout layout, std::uint32_t width,
                   std::uint32_t height, std::size_t& count) noexcept {
    auto counted = checked_sample_count(kFormat, layout, width, height, 0);
    if (!counted) {
        *reader.refusal = std::move(counted.error());
        return false;
    }
    count = *counted;
    return true;
}

// Called by libjpeg before each piece of input it takes while reading a multi-scan file.
void on_progress(j_common_ptr cinfo) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number <= kMaxScans) return;
    auto* reader = reinterpret_cast<JpegReader*>(cinfo->err);
    std::snprintf(reader->message, sizeof reader->message, "the image has more than %d scans",
                  kMaxScans);
    std::longjmp(reader->jump, 1);
}

/// Allocates the samples counted by `count`; false (with `refusal` set) when refused.
bool prepare_image(JpegReader& reader, SampleLayout layout, std::uint32_t width,
                   std::uint32_t height, std::size_t count) noexcept {
    auto image = allocate_image(kFormat, layout, width, height, count, Allocation::Reserved);
    if (image) {
        *reader.image = std::move(*image);
        return true;
    }
    *reader.refusal = std::move(image.error());
    return false;
}

bool run(JpegReader& reader, jpeg_decompress_struct& cinfo, const std::uint8_t* data,
         std::size_t size) {
    cinfo.err = jpeg_std_error(&reader.errors);
    reader.errors.error_exit = on_error;
    reader.errors.emit_message = on_message;
    reader.progress.progress_monitor = on_progress;
    if (setjmp(reader.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &reader.progress;
    // Saves no marker segments (libjpeg's default, kept) and bounds libjpeg's own buffers from
    // the first byte; narrowed below once the image size is known.
    cinfo.mem->max_memory_to_use = static_cast<long>(max_decoding_bytes);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);

    SampleLayout layout = SampleLayout::Rgb8;
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo.out_color_space = JCS_GRAYSCALE;
            layout = SampleLayout::Luma8;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            cinfo.out_color_space = JCS_RGB;
            break;
        default:
            std::strncpy(reader.message, "only grey and RGB JPEG images are supported (not CMYK)",
                         sizeof reader.message - 1);
            jpeg_destroy_decompress(&cinfo);
            return false;
    }
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_components != static_cast<int>(channel_count(layout))) {
        std::strncpy(reader.message, "unexpected number of colour components",
                     sizeof reader.message - 1);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    std::size_t count = 0;
    if (!count_samples(reader, layout, cinfo.output_width, cinfo.output_height, count)) {
        reader.refused = true;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // libjpeg's own buffers (whole-image coefficients of a progressive file) get what the
    // samples leave of the limit; beyond that it fails instead of allocating. They are set up
    // before the samples are taken, so a file refused for them costs no sample memory.
    const std::size_t row_bytes = std::size_t{cinfo.output_width} * channel_count(layout);
    const std::uint64_t sample_bytes_total = std::uint64_t{row_bytes} * cinfo.output_height;
    // (0 would mean no limit, so at least 1.)
    cinfo.mem->max_memory_to_use =
        static_cast<long>(std::max<std::uint64_t>(max_decoding_bytes - sample_bytes_total, 1));
    jpeg_start_decompress(&cinfo);

    if (!prepare_image(reader, layout, cinfo.output_width, cinfo.output_height, count)) {
        reader.refused = true;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = append_samples(*reader.image, row_bytes);
        // Reading from memory never suspends, so each call yields its row or jumps out.
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            std::strncpy(reader.message, "a scanline cannot be read", sizeof reader.message - 1);
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

std::expected<DecodedImage, ImageError> decode_jpeg(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(ImageError::decoding(kFormat, "empty file"));
    if (auto overlong = overlong_marker(bytes)) {
        return std::unexpected(ImageError::decoding(kFormat, std::move(*overlong)));
    }
    DecodedImage image;
    ImageError refusal;
    JpegReader reader;
    jpeg_decompress_struct cinfo{};
    reader.image = &image;
    reader.refusal = &refusal;
    if (!run(reader, cinfo, bytes.data(), bytes.size())) {
        if (reader.refused) return std::unexpected(std::move(refusal));
        return std::unexpected(ImageError::decoding(kFormat, reader.message));
    }
    return image;
}

}  // namespace dnq_common::image_processing::decoder_detail
