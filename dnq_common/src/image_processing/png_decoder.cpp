// PNG through libpng. libpng reports errors by longjmp, so everything between setjmp and the
// library calls is plain data: no object with a destructor lives in a frame a longjmp skips.
#include <fmt/format.h>
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "dnq_common/utils/path_text.hpp"
#include "image_decoder_formats.hpp"

namespace dnq_common::image_processing::decoder_detail {

namespace {

constexpr ImageFormat kFormat = ImageFormat::Png;

struct PngReader {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    char message[256] = {};
    // Set when the failure is the memory limit or the allocation, not libpng's own error.
    bool refused = false;
    DecodedImage* image = nullptr;
    ImageError* refusal = nullptr;
};

void on_error(png_structp png, png_const_charp message) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::strncpy(reader->message, message != nullptr ? message : "unknown error",
                 sizeof reader->message - 1);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    if (count > reader->size - reader->position) png_error(png, "unexpected end of file");
    std::memcpy(out, reader->data + reader->position, count);
    reader->position += count;
}

SampleLayout layout_of(int color_type, int bit_depth) {
    const bool wide = bit_depth == 16;
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY:
            return wide ? SampleLayout::Luma16 : SampleLayout::Luma8;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return wide ? SampleLayout::LumaA16 : SampleLayout::LumaA8;
        case PNG_COLOR_TYPE_RGB:
            return wide ? SampleLayout::Rgb16 : SampleLayout::Rgb8;
        default:
            return wide ? SampleLayout::Rgba16 : SampleLayout::Rgba8;
    }
}

std::uint32_t read_be32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

/// Walks the chunks libpng will read, the header through the end of the image data, and
/// names the first that claims more bytes than the file holds after its header. Such a file is
/// cut or forged, and refusing it here costs nothing, whatever the length field says.
/// Anything else (a bad signature, a cut header) is left to libpng to report.
std::optional<std::string> overlong_chunk(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kSignatureBytes = 8;
    constexpr std::size_t kHeaderBytes = 8;  // length and type
    constexpr std::size_t kCrcBytes = 4;
    bool in_image_data = false;
    std::size_t at = kSignatureBytes;
    // `at` never passes the end: a chunk is stepped over only when it lies inside the file.
    while (bytes.size() >= at && bytes.size() - at >= kHeaderBytes) {
        const std::uint64_t length = read_be32(&bytes[at]);
        const std::string_view type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        // The image data ends the part libpng reads (only the header of the chunk after it).
        if (type == "IDAT") {
            in_image_data = true;
        } else if (in_image_data || type == "IEND") {
            break;
        }
        const std::uint64_t held = bytes.size() - at - kHeaderBytes;
        if (length + kCrcBytes > held) {
            return fmt::format(
                "the chunk {} at byte {} claims {} bytes, more than the file holds ({} left)",
                utils::debug_text(type), at, length, held);
        }
        at += kHeaderBytes + static_cast<std::size_t>(length) + kCrcBytes;
    }
    return std::nullopt;
}

/// Allocates the samples once the header is known; false (with `refusal` set) when refused.
/// Kept out of `run` so no C++ object is built in the frame holding the jump buffer.
bool prepare_image(PngReader& reader, SampleLayout layout, std::uint32_t width,
                   std::uint32_t height, Allocation allocation) noexcept {
    auto count = checked_sample_count(kFormat, layout, width, height, 0);
    if (count) {
        auto image = allocate_image(kFormat, layout, width, height, *count, allocation);
        if (image) {
            *reader.image = std::move(*image);
            return true;
        }
        *reader.refusal = std::move(image.error());
        return false;
    }
    *reader.refusal = std::move(count.error());
    return false;
}

/// Decodes into `reader.image`; false on failure, with the reason in `message` or `refusal`.
bool run(PngReader& reader) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
    if (png == nullptr) {
        std::strncpy(reader.message, "cannot create the PNG reader", sizeof reader.message - 1);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::strncpy(reader.message, "cannot create the PNG reader", sizeof reader.message - 1);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_bytes);
    // Only the chunks that shape the pixels are read (IHDR, PLTE, tRNS, IDAT); every other
    // chunk, text and colour metadata included, is skipped through a small fixed buffer
    // instead of being held whole, whatever length it claims.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);

    // Palettes and low bit depths widen to 8 bits, transparency chunks become alpha, 16-bit
    // samples are kept and put into the machine's order.
    png_set_expand(png);
    if (std::endian::native == std::endian::little) png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const std::uint32_t width = png_get_image_width(png, info);
    const std::uint32_t height = png_get_image_height(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    const int color_type = png_get_color_type(png, info);
    const SampleLayout layout = layout_of(color_type, bit_depth);
    if ((bit_depth != 8 && bit_depth != 16) ||
        png_get_channels(png, info) != channel_count(layout)) {
        png_error(png, "unexpected sample layout after expansion");
    }
    // Interlaced passes revisit every row, so they need all rows from the start.
    if (!prepare_image(reader, layout, width, height,
                       passes > 1 ? Allocation::Zeroed : Allocation::Reserved)) {
        reader.refused = true;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const std::size_t row_bytes =
        std::size_t{width} * channel_count(layout) * layout_sample_bytes(layout);
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected row size");

    if (passes > 1) {
        std::uint8_t* const out = sample_bytes(*reader.image);
        for (int pass = 0; pass < passes; ++pass) {
            for (std::uint32_t y = 0; y < height; ++y) {
                png_read_row(png, out + row_bytes * y, nullptr);
            }
        }
    } else {
        const std::size_t row_samples = std::size_t{width} * channel_count(layout);
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(png, append_samples(*reader.image, row_samples), nullptr);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

std::expected<DecodedImage, ImageError> decode_png(std::span<const std::uint8_t> bytes) {
    if (auto overlong = overlong_chunk(bytes)) {
        return std::unexpected(ImageError::decoding(kFormat, std::move(*overlong)));
    }
    DecodedImage image;
    ImageError refusal;
    PngReader reader;
    reader.data = bytes.data();
    reader.size = bytes.size();
    reader.image = &image;
    reader.refusal = &refusal;
    if (!run(reader)) {
        if (reader.refused) return std::unexpected(std::move(refusal));
        return std::unexpected(ImageError::decoding(kFormat, reader.message));
    }
    return image;
}

}  // namespace dnq_common::image_processing::decoder_detail
