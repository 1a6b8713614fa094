// TIFF through libtiff, reading the first page from memory. libtiff reports through handlers
// instead of jumping: errors are collected per handle and fail the decoding, warnings (unknown
// tags and the like) are dropped, and nothing reaches stderr.
#include <fmt/format.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "image_decoder_formats.hpp"

namespace dnq_common::image_processing::decoder_detail {

namespace {

constexpr ImageFormat kFormat = ImageFormat::Tiff;

// Cursor over the caller's bytes that libtiff hands back to every callback as the client handle;
// `position` may sit past `size` after a seek, and reads there return nothing.
struct MemorySource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
};

// Copies at most `count` bytes from the cursor and advances it, giving a short read at the end.
// For example, with size 100, position 90 and count 16, `n` is 10 and position becomes 100. A
// non-positive count, or a cursor at or past the end, returns 0.
tmsize_t read_proc(thandle_t handle, void* out, tmsize_t count) {
    auto* source = static_cast<MemorySource*>(handle);
    if (count <= 0 || source->position >= source->size) return 0;
    const std::size_t n =
        std::min(static_cast<std::size_t>(count), source->size - source->position);
    std::memcpy(out, source->data + source->position, n);
    source->position += n;
    return static_cast<tmsize_t>(n);
}

// Returning -1 fails every write attempt; the handle is opened with mode "r".
tmsize_t write_proc(thandle_t, void*, tmsize_t) {
    return -1;
}

// SEEK_SET keeps base 0, SEEK_CUR starts from the cursor and SEEK_END from the size. For example,
// at position 10 a SEEK_CUR of -4 arrives as 2^64-4, passes the check (4 <= 10) and wraps back to
// a target of 6. A SEEK_CUR of -20 fails because 20 > 10.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<MemorySource*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = source->position;
    if (whence == SEEK_END) base = source->size;
    // Offsets arrive unsigned; a negative relative seek wraps, so compare before adding.
    const auto signed_offset = static_cast<std::int64_t>(offset);
    if (signed_offset < 0 && static_cast<std::uint64_t>(-signed_offset) > base) {
        return static_cast<toff_t>(-1);
    }
    const std::uint64_t target = base + offset;
    // Seeking past the end is allowed; reads there return nothing.
    source->position = static_cast<std::size_t>(std::min<std::uint64_t>(target, SIZE_MAX));
    // The unclamped target is reported, while the stored position is capped to what `std::size_t`
    // can hold.
    return target;
}

// Nothing is released here: the bytes belong to the caller's span, and the `MemorySource` lives on
// `decode_tiff`'s stack.
int close_proc(thandle_t) {
    return 0;
}

// The whole span is the file size, so libtiff can check offsets against it.
toff_t size_proc(thandle_t handle) {
    return static_cast<MemorySource*>(handle)->size;
}

// Returning 1 offers the caller's buffer as a mapping, so libtiff can read from it directly
// instead of through `read_proc`.
int map_proc(thandle_t handle, void** base, toff_t* size) {
    auto* source = static_cast<MemorySource*>(handle);
    // Opened read-only: libtiff never writes through the mapping.
    *base = const_cast<std::uint8_t*>(source->data);
    *size = source->size;
    return 1;
}

// No-op: `map_proc` handed out the caller's buffer, so there is nothing to release.
void unmap_proc(thandle_t, void*, toff_t) {}

// Per-call record filled by `on_error`. `failed` is checked after the open and after every strip
// or tile read, and `first_error` keeps the text that `fail_from` reports.
struct TiffMessages {
    bool failed = false;
    char first_error[256] = {};
};

// Only the first error is kept; later ones are ignored because the earliest usually names the
// cause. The message is cut to 199 characters, then prefixed with the module and ": " when libtiff
// gives one, within `first_error`'s 256 bytes.
int on_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<TiffMessages*>(user_data);
    if (!messages->failed) {
        messages->failed = true;
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        std::snprintf(messages->first_error, sizeof messages->first_error, "%s%s%s",
                      module != nullptr ? module : "", module != nullptr ? ": " : "", text);
    }
    return 1;  // handled: the process-wide handler is not called
}

// Returning 1 drops the warning, so it is neither recorded nor passed to the process-wide handler.
int on_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

void silence_process_wide_handlers() {
    // Messages raised without a handle go to the process-wide handlers, which print to stderr.
    static std::once_flag once;
    // The handlers are process-wide, so they are cleared once under `call_once` no matter how many
    // threads decode at the same time.
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffCloser {
    // `TIFFClose` runs when the handle leaves scope on any return path of `decode_tiff`, including
    // every failure after the open.
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

std::unexpected<ImageError> fail(std::string message) {
    return std::unexpected(ImageError::decoding(kFormat, std::move(message)));
}

// Prefers libtiff's own first error over the generic `fallback` text.
std::unexpected<ImageError> fail_from(const TiffMessages& messages, const char* fallback) {
    return fail(messages.failed ? messages.first_error : fallback);
}

/// The sample layout of the first page and how its stored samples map onto it.
struct PageLayout {
    // The output layout. For float grey it is an RGB layout, even though the file holds only one
    // or two channels.
    SampleLayout layout = SampleLayout::Luma8;
    unsigned stored_channels = 1;  // samples per pixel in the file
    unsigned sample_bytes = 1;
    bool min_is_white = false;
    bool grey_to_rgb = false;  // float grey, given out as RGB with equal channels
};

// Accepts grey (min-is-black or min-is-white) and RGB pages, with one extra sample treated as
// alpha, in 8- or 16-bit unsigned or 32-bit float samples. Missing sample tags take libtiff's
// defaults, but the photometric tag must be present. For example, RGB with 4 samples of 16 bits
// gives `Rgba16` with `sample_bytes` 2.
std::expected<PageLayout, ImageError> page_layout(TIFF* tiff) {
    std::uint16_t samples_per_pixel = 1;
    std::uint16_t bits_per_sample = 1;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits_per_sample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sample_format);
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
        return fail("the image has no photometric interpretation");
    }

    PageLayout page;
    page.stored_channels = samples_per_pixel;
    page.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || page.min_is_white;
    if (!grey && photometric != PHOTOMETRIC_RGB) {
        return fail(fmt::format(
            "photometric interpretation {} is not supported (only grey and RGB)", photometric));
    }
    const unsigned colour_channels = grey ? 1 : 3;
    // Grey allows 1 or 2 samples per pixel and RGB allows 3 or 4; anything else is rejected.
    if (samples_per_pixel != colour_channels && samples_per_pixel != colour_channels + 1) {
        return fail(fmt::format("{} samples per pixel are not supported for {} images",
                                samples_per_pixel, grey ? "grey" : "RGB"));
    }
    const bool alpha = samples_per_pixel == colour_channels + 1;

    if (sample_format == SAMPLEFORMAT_UINT && (bits_per_sample == 8 || bits_per_sample == 16)) {
        const bool wide = bits_per_sample == 16;
        page.sample_bytes = wide ? 2 : 1;
        if (grey) {
            page.layout = alpha ? (wide ? SampleLayout::LumaA16 : SampleLayout::LumaA8)
                                : (wide ? SampleLayout::Luma16 : SampleLayout::Luma8);
        } else {
            page.layout = alpha ? (wide ? SampleLayout::Rgba16 : SampleLayout::Rgba8)
                                : (wide ? SampleLayout::Rgb16 : SampleLayout::Rgb8);
        }
        return page;
    }
    // Float grey takes the RGB layouts while `stored_channels` stays 1 or 2, so reading uses the
    // file's own pixel size and `grey_to_rgb` spreads the samples later.
    if (sample_format == SAMPLEFORMAT_IEEEFP && bits_per_sample == 32) {
        // Inverting needs a white level, which 8- and 16-bit samples have (their maximum value)
        // and floats do not.
        if (page.min_is_white) {
            return fail(
                "white-is-zero float images are not supported (their white level is unknown)");
        }
        page.sample_bytes = 4;
        page.layout = alpha ? SampleLayout::Rgba32F : SampleLayout::Rgb32F;
        page.grey_to_rgb = grey;
        return page;
    }
    // Every other combination fails, such as 1- or 12-bit samples or signed integers.
    return fail(fmt::format("{}-bit samples of sample format {} are not supported", bits_per_sample,
                            sample_format));
}

/// Copies one decoded chunk (a strip or a tile) into the packed samples. `chunk_width` and
/// `chunk_rows` are the chunk's stored size, `columns` and `rows` its part inside the image.
struct ChunkPlacement {
    const std::uint8_t* chunk;
    std::size_t chunk_row_bytes;
    // `x0` and `y0` are the chunk's top-left corner in the image, in pixels.
    std::uint32_t x0, y0, columns, rows;
    unsigned plane;  // sample index for separate planes, 0 for interleaved
    bool separate;
};

// `out` is the packed image with `stored_channels` samples per pixel. An interleaved chunk row is
// copied whole; a separate-plane chunk row holds one sample per pixel, and each sample goes to its
// own slot. For example, for 8-bit RGB on plane 2, sample `c` lands at `dst + 2 + 3*c`.
void place_chunk(const ChunkPlacement& p, std::uint8_t* out, std::uint32_t width,
                 const PageLayout& page) {
    const std::size_t pixel_bytes = std::size_t{page.stored_channels} * page.sample_bytes;
    const std::size_t out_row_bytes = std::size_t{width} * pixel_bytes;
    for (std::uint32_t r = 0; r < p.rows; ++r) {
        const std::uint8_t* src = p.chunk + p.chunk_row_bytes * r;
        std::uint8_t* dst = out + out_row_bytes * (std::size_t{p.y0} + r) + pixel_bytes * p.x0;
        if (!p.separate) {
            std::memcpy(dst, src, pixel_bytes * p.columns);
            continue;
        }
        dst += std::size_t{p.plane} * page.sample_bytes;
        for (std::uint32_t c = 0; c < p.columns; ++c) {
            std::memcpy(dst + pixel_bytes * c, src + std::size_t{page.sample_bytes} * c,
                        page.sample_bytes);
        }
    }
}

// Walks the tile grid row by row, and for separate planes once per plane. Each tile is decoded
// whole into `chunk`, and only its part inside the image is placed, since edge tiles are stored at
// full size.
std::expected<void, ImageError> read_tiles(TIFF* tiff, const TiffMessages& messages,
                                           std::uint8_t* out, std::uint32_t width,
                                           std::uint32_t height, const PageLayout& page,
                                           std::vector<std::uint8_t>& chunk, bool separate) {
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
    if (tile_width == 0 || tile_height == 0) return fail("the image has tiles of size zero");
    const unsigned chunk_channels = separate ? 1 : page.stored_channels;
    const std::size_t chunk_row_bytes =
        std::size_t{tile_width} * chunk_channels * page.sample_bytes;
    const unsigned planes = separate ? page.stored_channels : 1;
    for (unsigned plane = 0; plane < planes; ++plane) {
        // The step is clipped so the last tile ends the loop exactly at `height`, never adding
        // past it. For example, with height 300 and tile height 256, `y` goes 0, then 256, then
        // 256 + 44 = 300, and the loop stops.
        for (std::uint32_t y = 0; y < height; y += std::min(tile_height, height - y)) {
            for (std::uint32_t x = 0; x < width; x += std::min(tile_width, width - x)) {
                const tmsize_t got =
                    TIFFReadTile(tiff, chunk.data(), x, y, 0, static_cast<std::uint16_t>(plane));
                // A tile must decode to exactly `TIFFTileSize` bytes, and any error the handler
                // recorded during the read also fails the decode.
                if (got < 0 || static_cast<std::size_t>(got) != chunk.size() || messages.failed) {
                    return fail_from(messages, "a tile cannot be read");
                }
                place_chunk({chunk.data(), chunk_row_bytes, x, y, std::min(tile_width, width - x),
                             std::min(tile_height, height - y), plane, separate},
                            out, width, page);
            }
        }
    }
    return {};
}

// Reads `ceil(height / rows_per_strip)` strips per plane, and separate planes are stored one after
// another. For example, height 100 with 32 rows per strip gives 4 strips, the last holding 4 rows;
// plane 1's first strip then has index 4.
std::expected<void, ImageError> read_strips(TIFF* tiff, const TiffMessages& messages,
                                            DecodedImage& image, std::uint32_t width,
                                            std::uint32_t height, const PageLayout& page,
                                            std::uint32_t rows_per_strip,
                                            std::vector<std::uint8_t>& chunk, bool separate) {
    const std::uint32_t strips_per_plane = (height - 1) / rows_per_strip + 1;
    const unsigned planes = separate ? page.stored_channels : 1;
    // The strip count is checked before anything is read, so a later strip index never lies
    // outside the file's strip table.
    if (TIFFNumberOfStrips(tiff) < std::uint64_t{strips_per_plane} * planes) {
        return fail(fmt::format("the image has {} strips, fewer than its {} rows need",
                                TIFFNumberOfStrips(tiff), height));
    }
    const unsigned chunk_channels = separate ? 1 : page.stored_channels;
    const std::size_t row_bytes = std::size_t{width} * chunk_channels * page.sample_bytes;
    for (unsigned plane = 0; plane < planes; ++plane) {
        for (std::uint32_t strip = 0; strip < strips_per_plane; ++strip) {
            const std::uint32_t y = strip * rows_per_strip;
            // Only the last strip can be shorter than `rows_per_strip`.
            const std::uint32_t rows = std::min(rows_per_strip, height - y);
            const std::size_t wanted = row_bytes * rows;
            // Interleaved strips are laid out exactly as the samples: decode in place, adding
            // the strip's rows to the image as they come.
            std::uint8_t* target =
                separate ? chunk.data() : append_samples(image, wanted / page.sample_bytes);
            const tmsize_t got = TIFFReadEncodedStrip(tiff, strip + plane * strips_per_plane,
                                                      target, static_cast<tmsize_t>(wanted));
            // A strip that decodes short, or that raised an error, fails the whole image rather
            // than leaving rows unset.
            if (got < 0 || static_cast<std::size_t>(got) != wanted || messages.failed) {
                return fail_from(messages, "a strip cannot be read");
            }
            if (separate) {
                // A separate-plane strip holds `width` samples of one channel per row, and those
                // samples are scattered into the plane's slot of rows `y` onward.
                place_chunk({chunk.data(), row_bytes, 0, y, width, rows, plane, true},
                            sample_bytes(image), width, page);
            }
        }
    }
    return {};
}

template <typename T>
void invert_colour(std::vector<T>& samples, unsigned channels, T white) {
    // Only the grey sample of each pixel; an alpha sample keeps its meaning.
    for (std::size_t i = 0; i < samples.size(); i += channels) samples[i] = white - samples[i];
}

/// Spreads packed grey (+ alpha) floats at the front of `samples` into RGB (+ alpha), walking
/// backwards so no sample is overwritten before it is read.
void grey_to_rgb(std::vector<float>& samples, std::size_t pixels, bool alpha) {
    const std::size_t in_channels = alpha ? 2 : 1;
    const std::size_t out_channels = alpha ? 4 : 3;
    for (std::size_t i = pixels; i-- > 0;) {
        // `v` and `a` are read before `dst` is written, because for pixel 0 the two overlap.
        const float v = samples[i * in_channels];
        const float a = alpha ? samples[i * in_channels + 1] : 0.0f;
        float* dst = &samples[i * out_channels];
        dst[0] = v;
        dst[1] = v;
        dst[2] = v;
        if (alpha) dst[3] = a;
    }
}

}  // namespace

// Decodes the first page in order: open with per-handle handlers and an allocation cap, check the
// size and codec, derive the layout, allocate, read strips or tiles, then finish float grey and
// min-is-white samples.
std::expected<DecodedImage, ImageError> decode_tiff(std::span<const std::uint8_t> bytes) {
    silence_process_wide_handlers();
    TiffMessages messages;
    // `messages` and `source` are declared before `tiff`, so they are destroyed after it and stay
    // valid for callbacks during `TIFFClose`.
    MemorySource source{bytes.data(), bytes.size(), 0};

    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return fail("cannot create the TIFF reader");
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
    // Caps any single allocation libtiff makes for this handle at the decoder's byte budget.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_decoding_bytes));
    const TiffHandle tiff(TIFFClientOpenExt("image", "r", &source, read_proc, write_proc, seek_proc,
                                            close_proc, size_proc, map_proc, unmap_proc, options));
    TIFFOpenOptionsFree(options);
    // Either a null handle or any recorded error rejects the input.
    if (!tiff || messages.failed) return fail_from(messages, "not a TIFF file");

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
        return fail("the image has no width or height");
    }
    const std::uint16_t compression = [&] {
        std::uint16_t value = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &value);
        return value;
    }();
    // Compressions without a codec in this libtiff build are refused before any data is read.
    if (TIFFIsCODECConfigured(compression) != 1) {
        return fail(fmt::format("compression {} is not supported", compression));
    }
    auto page = page_layout(tiff.get());
    if (!page) return std::unexpected(std::move(page.error()));

    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    // A single-sample page laid out as separate planes has the same bytes as an interleaved one,
    // so it takes the interleaved path.
    const bool separate = planar == PLANARCONFIG_SEPARATE && page->stored_channels > 1;
    const bool tiled = TIFFIsTiled(tiff.get()) != 0;
    std::uint32_t rows_per_strip = height;
    if (!tiled) {
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        // Zero becomes 1 and anything above `height`, such as the TIFF default of 2^32-1, becomes
        // `height`, so `read_strips` never divides by zero. `max(height, 1)` keeps the bounds
        // ordered when `height` is 0.
        rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, std::max(height, 1u));
    }

    // The buffer one strip or tile is decoded into before its samples are placed; interleaved
    // strips need none.
    std::uint64_t chunk_bytes = 0;
    if (tiled) {
        const tmsize_t tile_size = TIFFTileSize(tiff.get());
        if (tile_size <= 0) return fail_from(messages, "the tile size is invalid");
        chunk_bytes = static_cast<std::uint64_t>(tile_size);
    } else if (separate) {
        // One plane's strip holds one sample per pixel. For example, width 1000, 16 rows and
        // 2-byte samples need 32000 bytes.
        chunk_bytes = std::uint64_t{width} * rows_per_strip * page->sample_bytes;
    }
    // The chunk size goes through the shared check along with the layout and dimensions.
    auto sample_count = checked_sample_count(kFormat, page->layout, width, height, chunk_bytes);
    if (!sample_count) return std::unexpected(std::move(sample_count.error()));
    // Only interleaved strips arrive in sample order; tiles and planes are placed anywhere.
    const bool in_order = !tiled && !separate;
    // Interleaved strips are appended in order by `read_strips`. Tiles and planes are written at
    // arbitrary positions through `sample_bytes`, so those images are allocated zeroed to their
    // full size.
    auto image = allocate_image(kFormat, page->layout, width, height, *sample_count,
                                in_order ? Allocation::Reserved : Allocation::Zeroed);
    if (!image) return std::unexpected(std::move(image.error()));
    std::vector<std::uint8_t> chunk;
    try {
        // `chunk_bytes` passed the shared check, but the vector can still fail to allocate, and
        // that is reported as a decoding error instead of an exception.
        chunk.resize(static_cast<std::size_t>(chunk_bytes));
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }

    const auto read = tiled ? read_tiles(tiff.get(), messages, sample_bytes(*image), width, height,
                                         *page, chunk, separate)
                            : read_strips(tiff.get(), messages, *image, width, height, *page,
                                          rows_per_strip, chunk, separate);
    if (!read) return std::unexpected(read.error());
    // Float grey was read packed at the front; the room behind it is taken for the spread.
    if (samples_held(*image) < *sample_count) {
        append_samples(*image, *sample_count - samples_held(*image));
    }

    if (page->min_is_white) {
        if (auto* samples8 = std::get_if<std::vector<std::uint8_t>>(&image->samples)) {
            // Min-is-white exists only for grey pages, so the stride is 1, or 2 with alpha, and
            // sample 0 is the grey value.
            invert_colour<std::uint8_t>(*samples8, page->stored_channels, 0xFF);
        } else if (auto* samples16 = std::get_if<std::vector<std::uint16_t>>(&image->samples)) {
            invert_colour<std::uint16_t>(*samples16, page->stored_channels, 0xFFFF);
        }
    }
    if (page->grey_to_rgb) {
        // A float grey page has alpha exactly when the file stores 2 samples per pixel.
        grey_to_rgb(std::get<std::vector<float>>(image->samples), std::size_t{width} * height,
                    page->stored_channels == 2);
    }
    return std::move(*image);
}

}  // namespace dnq_common::image_processing::decoder_detail
