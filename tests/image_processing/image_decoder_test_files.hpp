#pragma once
// Small image files written by the real libpng, libtiff and libjpeg encoders, for the decoder's
// tests. Each writer takes sample values in the order the decoder gives them back.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace dnq_test_files {

using Bytes = std::vector<std::uint8_t>;

using dnq_test::read_bytes;
using dnq_test::TempFolder;
using dnq_test::write_file;

// ---- PNG ----

struct PngSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int color_type = PNG_COLOR_TYPE_GRAY;
    int bit_depth = 8;
    std::vector<std::uint16_t> values;  // one per stored sample (palette indexes for palettes)
    std::vector<png_color> palette;
    std::vector<std::uint8_t> palette_alpha;  // tRNS for palettes
    bool transparent_colour = false;          // tRNS for grey / RGB images
    png_color_16 transparent{};
    bool interlaced = false;
};

inline void png_collect(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

inline void png_flush(png_structp) {}

inline int png_stored_channels(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

/// Encodes `spec`; empty on an encoder error.
inline Bytes write_png(const PngSpec& spec) {
    Bytes out;
    const std::size_t row_samples = std::size_t{spec.width} * png_stored_channels(spec.color_type);
    const bool wide = spec.bit_depth == 16;
    // Rows as the encoder takes them: one byte per sample (packed by png_set_packing below for
    // depths under 8) or one native 16-bit word (swapped by png_set_swap).
    Bytes rows(row_samples * spec.height * (wide ? 2 : 1));
    for (std::size_t i = 0; i < spec.values.size() && i < row_samples * spec.height; ++i) {
        if (wide) {
            std::memcpy(&rows[i * 2], &spec.values[i], 2);
        } else {
            rows[i] = static_cast<std::uint8_t>(spec.values[i]);
        }
    }
    std::vector<png_bytep> row_pointers(spec.height);
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        row_pointers[y] = rows.data() + row_samples * (wide ? 2 : 1) * y;
    }

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_collect, png_flush);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty()) {
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    }
    if (!spec.palette_alpha.empty()) {
        png_set_tRNS(png, info, spec.palette_alpha.data(),
                     static_cast<int>(spec.palette_alpha.size()), nullptr);
    }
    if (spec.transparent_colour) {
        png_color_16 colour = spec.transparent;
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_write_info(png, info);
    if (spec.bit_depth < 8) png_set_packing(png);
    if (wide && std::endian::native == std::endian::little) png_set_swap(png);
    png_write_image(png, row_pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(value);
}

/// Rewrites the CRC of every chunk whose length stays inside the file, so a mutated PNG gets
/// past the checksum to the code behind it.
inline void fix_png_crcs(Bytes& bytes) {
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) |
                                     (std::uint32_t{bytes[at + 1]} << 16) |
                                     (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (length > bytes.size() - at - 12) return;
        put_be32(bytes, at + 8 + length, crc32(&bytes[at + 4], length + 4));
        at += 12 + length;
    }
}

/// A chunk as it stands in a file: length, type, data, CRC.
inline Bytes png_chunk(const char* type, const Bytes& data) {
    Bytes chunk(12 + data.size());
    put_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
    std::memcpy(&chunk[4], type, 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    put_be32(chunk, 8 + data.size(), crc32(&chunk[4], data.size() + 4));
    return chunk;
}

/// Only the start of a chunk: a length field claiming `claimed` bytes, the type and `data`.
inline Bytes png_chunk_start(const char* type, std::uint32_t claimed, const Bytes& data) {
    Bytes chunk(8 + data.size());
    put_be32(chunk, 0, claimed);
    std::memcpy(&chunk[4], type, 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    return chunk;
}

/// `png` with `inserted` placed right after the header chunk (signature 8 + IHDR 25 bytes).
inline Bytes png_after_header(Bytes png, const Bytes& inserted) {
    png.insert(png.begin() + 33, inserted.begin(), inserted.end());
    return png;
}

/// A 1 x 1 grey PNG of one sample `value`, written by libpng.
inline Bytes one_pixel_png(std::uint16_t value) {
    PngSpec spec;
    spec.width = 1;
    spec.height = 1;
    spec.values = {value};
    return write_png(spec);
}

/// The text chunks' first bytes as a writer would start them (a keyword and its separator).
inline Bytes png_text_start(const char* type) {
    const std::string_view t(type, 4);
    if (t == "zTXt") return {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0, 0x78, 0x9C};
    if (t == "iTXt") return {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0, 0, 0, 0, 'h', 'i'};
    if (t == "sPLT") return {'p', 'a', 'l', 'e', 't', 't', 'e', 0, 8, 1, 2, 3, 4, 5};
    return {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'e', 'l', 'l', 'o'};
}

/// The kind of file: a valid 1 x 1 header, then a `type` chunk whose length field
/// claims 0x7ffffff0 bytes over a file of a few dozen.
inline Bytes png_with_overlong_chunk(const char* type) {
    return png_after_header(one_pixel_png(0x80),
                            png_chunk_start(type, 0x7FFFFFF0u, png_text_start(type)));
}

// ---- TIFF ----

struct TiffSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples_per_pixel = 1;
    std::uint16_t bits_per_sample = 8;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t predictor = 0;       // 0: no tag
    std::uint32_t rows_per_strip = 0;  // 0: the whole image in one strip
    std::uint32_t tile_width = 0;      // non-zero: tiled
    std::uint32_t tile_height = 0;
    bool big_endian = false;
    bool alpha_extra_sample = false;  // ExtraSamples = unassociated alpha
    bool second_page = false;         // append a page of different content
    std::vector<double> values;       // interleaved samples, pixel by pixel
};

inline void put_sample(std::uint8_t* out, const TiffSpec& spec, double value) {
    if (spec.sample_format == SAMPLEFORMAT_IEEEFP) {
        const float v = static_cast<float>(value);
        std::memcpy(out, &v, 4);
    } else if (spec.bits_per_sample == 16) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(out, &v, 2);
    } else {
        *out = static_cast<std::uint8_t>(value);
    }
}

inline bool write_tiff_page(TIFF* tiff, const TiffSpec& spec) {
    const unsigned sample_bytes = spec.bits_per_sample / 8u;
    const bool separate = spec.planar == PLANARCONFIG_SEPARATE;
    const unsigned spp = spec.samples_per_pixel;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples_per_pixel);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits_per_sample);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, spec.sample_format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, spec.planar);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
    if (spec.predictor != 0) TIFFSetField(tiff, TIFFTAG_PREDICTOR, spec.predictor);
    if (spec.alpha_extra_sample) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Sample s of pixel (x, y), or 0 outside the image (tile padding).
    const auto sample = [&](std::uint32_t x, std::uint32_t y, unsigned s) {
        if (x >= spec.width || y >= spec.height) return 0.0;
        const std::size_t i = (std::size_t{y} * spec.width + x) * spp + s;
        return i < spec.values.size() ? spec.values[i] : 0.0;
    };
    const unsigned planes = separate ? spp : 1;
    const unsigned chunk_spp = separate ? 1 : spp;
    if (spec.tile_width != 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, spec.tile_width);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, spec.tile_height);
        Bytes tile(std::size_t{spec.tile_width} * spec.tile_height * chunk_spp * sample_bytes);
        for (unsigned plane = 0; plane < planes; ++plane) {
            for (std::uint32_t ty = 0; ty < spec.height; ty += spec.tile_height) {
                for (std::uint32_t tx = 0; tx < spec.width; tx += spec.tile_width) {
                    std::size_t at = 0;
                    for (std::uint32_t y = 0; y < spec.tile_height; ++y) {
                        for (std::uint32_t x = 0; x < spec.tile_width; ++x) {
                            for (unsigned s = 0; s < chunk_spp; ++s, at += sample_bytes) {
                                put_sample(&tile[at], spec,
                                           sample(tx + x, ty + y, separate ? plane : s));
                            }
                        }
                    }
                    const std::uint32_t index = TIFFComputeTile(tiff, tx, ty, 0, plane);
                    if (TIFFWriteEncodedTile(tiff, index, tile.data(),
                                             static_cast<tmsize_t>(tile.size())) < 0) {
                        return false;
                    }
                }
            }
        }
    } else {
        const std::uint32_t rows_per_strip =
            spec.rows_per_strip != 0 ? spec.rows_per_strip : spec.height;
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        const std::uint32_t strips = (spec.height + rows_per_strip - 1) / rows_per_strip;
        for (unsigned plane = 0; plane < planes; ++plane) {
            for (std::uint32_t strip = 0; strip < strips; ++strip) {
                const std::uint32_t y0 = strip * rows_per_strip;
                const std::uint32_t rows = std::min(rows_per_strip, spec.height - y0);
                Bytes data(std::size_t{rows} * spec.width * chunk_spp * sample_bytes);
                std::size_t at = 0;
                for (std::uint32_t y = y0; y < y0 + rows; ++y) {
                    for (std::uint32_t x = 0; x < spec.width; ++x) {
                        for (unsigned s = 0; s < chunk_spp; ++s, at += sample_bytes) {
                            put_sample(&data[at], spec, sample(x, y, separate ? plane : s));
                        }
                    }
                }
                if (TIFFWriteEncodedStrip(tiff, strip + plane * strips, data.data(),
                                          static_cast<tmsize_t>(data.size())) < 0) {
                    return false;
                }
            }
        }
    }
    return TIFFWriteDirectory(tiff) == 1;
}

/// Encodes `spec` through a file in `folder`; empty on an encoder error.
inline Bytes write_tiff(const TiffSpec& spec, const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "written.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), spec.big_endian ? "wb" : "wl");
    if (tiff == nullptr) return {};
    bool ok = write_tiff_page(tiff, spec);
    if (ok && spec.second_page) {
        TiffSpec second = spec;
        for (double& v : second.values) v = 7;
        ok = write_tiff_page(tiff, second);
    }
    TIFFClose(tiff);
    Bytes bytes = ok ? read_bytes(path) : Bytes{};
    std::filesystem::remove(path);
    return bytes;
}

/// One IFD entry of a hand-made little-endian TIFF: a single SHORT or LONG, or (count 0) none.
struct RawTiffEntry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG
    std::uint32_t count;
    std::uint32_t value;
};

/// A little-endian TIFF with one IFD of `entries` (in tag order) at offset 8, then `payload`.
/// The payload starts at 10 + 12 * entries + 4.
inline Bytes raw_tiff(const std::vector<RawTiffEntry>& entries, const Bytes& payload) {
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v));
        put16(static_cast<std::uint16_t>(v >> 16));
    };
    put16(static_cast<std::uint16_t>(entries.size()));
    for (const RawTiffEntry& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        if (e.type == 3) {
            put16(static_cast<std::uint16_t>(e.value));
            put16(0);
        } else {
            put32(e.value);
        }
    }
    put32(0);  // no next IFD
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// ---- JPEG ----

struct JpegSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 3;  // 1 grey, 3 RGB, 4 CMYK
    bool progressive = false;
    std::vector<std::uint8_t> values;  // interleaved samples
};

struct JpegWriteErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] inline void jpeg_write_failed(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegWriteErrors*>(cinfo->err)->jump, 1);
}

/// Encodes `spec` at quality 100 without chroma subsampling; empty on an encoder error.
inline Bytes write_jpeg(const JpegSpec& spec) {
    jpeg_compress_struct cinfo{};
    JpegWriteErrors errors{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_write_failed;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = spec.width;
    cinfo.image_height = spec.height;
    cinfo.input_components = spec.components;
    cinfo.in_color_space =
        spec.components == 1 ? JCS_GRAYSCALE : (spec.components == 4 ? JCS_CMYK : JCS_RGB);
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (spec.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t row_bytes = std::size_t{spec.width} * spec.components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(spec.values.data() + row_bytes * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

/// The JPEG with its last scan (header and coded data) repeated `times` more times before its
/// end marker. libjpeg only warns about a scan that adds nothing, and decodes it all the same.
inline Bytes jpeg_repeating_last_scan(const Bytes& jpeg, int times) {
    std::size_t scan = 0;
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i;
    }
    // The coded data runs to the next marker: 0xFF followed by neither a stuffed 0 nor a
    // restart number.
    std::size_t end = scan + 2 + ((std::size_t{jpeg[scan + 2]} << 8) | jpeg[scan + 3]);
    while (end + 1 < jpeg.size() &&
           !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] & 0xF8) != 0xD0)) {
        ++end;
    }
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    for (int n = 0; n < times; ++n) {
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
    return out;
}

}  // namespace dnq_test_files
