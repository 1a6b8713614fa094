// Files built to cost time or memory: length fields that claim far more than the file holds.
// Each is decoded in a child process whose address space is capped a little above what the
// test had already mapped (outside the sanitizers), so an attempt at a large allocation fails
// the test (as a crash or as the wrong error) instead of passing quietly, and a decoding that
// takes seconds is killed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_decoder.hpp"
#include "image_processing/image_decoder_test_files.hpp"
#include "support/child_process.hpp"

namespace dnq_common::image_processing {
namespace {

using dnq_test_files::Bytes;
using dnq_test_files::TempFolder;

// Room for the decoder's own needs on a file of a few hundred bytes, and far below the 2 GiB
// that one such file used to cost.
constexpr rlim_t kAddressSpaceHeadroom = rlim_t{128} << 20;
constexpr auto kTimeBound = std::chrono::milliseconds(5000);

/// The address space a child may use: what this process has mapped (VmSize) plus the headroom,
/// or the helper's generous default when that cannot be read.
rlim_t address_space_cap() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) {
            return (std::strtoull(line.c_str() + 7, nullptr, 10) << 10) + kAddressSpaceHeadroom;
        }
    }
    return rlim_t{4} << 30;
}

/// Decodes `path` in a child process under the address-space cap and the time bound: "decoded
/// W x H" or "refused: <display text>".
dnq_test::ChildOutcome decode_in_bounded_child(const std::filesystem::path& path) {
    return dnq_test::run_in_child(
        [&path] {
            const auto decoded = decode_image_file(path);
            return decoded ? "decoded " + std::to_string(decoded->width) + " x " +
                                 std::to_string(decoded->height)
                           : "refused: " + display(decoded.error());
        },
        kTimeBound, address_space_cap());
}

struct HostileCase {
    const char* label;
    const char* name;  // the extension picks the decoder
    Bytes bytes;
    // Every one of these must appear in the outcome's text.
    std::vector<std::string> expected;
};

void expect_bounded(const std::vector<HostileCase>& cases) {
    TempFolder folder;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.bytes.empty());
        const auto path = folder.path() / c.name;
        dnq_test_files::write_file(path, c.bytes);
        const dnq_test::ChildOutcome outcome = decode_in_bounded_child(path);
        EXPECT_TRUE(outcome.finished) << "still decoding after " << kTimeBound.count()
                                      << " ms, or crashed, or out of its address space";
        for (const std::string& part : c.expected) {
            EXPECT_NE(outcome.output.find(part), std::string::npos)
                << "expected \"" << part << "\" in \"" << outcome.output << "\"";
        }
    }
}

TEST(ImageDecoderHostile, PngChunksClaimingMoreThanTheFileAreRefusedAtOnce) {
    using dnq_test_files::png_after_header;
    using dnq_test_files::png_chunk_start;
    const Bytes pixel = dnq_test_files::one_pixel_png(0x80);
    ASSERT_TRUE(decode_image_memory(pixel, ImageFormat::Png)) << "the base file must decode";
    const std::string refused = "refused: Format error decoding Png: the chunk ";
    const std::string too_long = "bytes, more than the file holds";
    // A text chunk claiming 2 GiB behind the image data, where libpng reads no further.
    Bytes after_data = pixel;
    const Bytes tail = png_chunk_start("tEXt", 0x7FFFFFF0u, {'C', 'o', 'm', 'm', 'e', 'n', 't'});
    after_data.insert(after_data.end() - 12, tail.begin(), tail.end());
    // Text and colour metadata the program never reads, 1 MiB of each, all inside the file.
    Bytes metadata;
    for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "iCCP", "vpAg"}) {
        Bytes data = dnq_test_files::png_text_start(type);
        data.resize(std::size_t{1} << 20, 'x');
        const Bytes chunk = dnq_test_files::png_chunk(type, data);
        metadata.insert(metadata.end(), chunk.begin(), chunk.end());
    }

    // A text chunk whose data reaches exactly to the end of the file, leaving no room for the
    // 4 bytes of its check value.
    Bytes no_room_for_crc =
        png_after_header(pixel, png_chunk_start("tEXt", 0, {'C', 'o', 'm', 'm', 'e', 'n', 't'}));
    const std::uint32_t rest = static_cast<std::uint32_t>(no_room_for_crc.size() - 33 - 8);
    dnq_test_files::put_be32(no_room_for_crc, 33, rest);
    const std::string rest_text = std::to_string(rest);

    expect_bounded({
        {"text chunk whose check value lies past the end",
         "nocrc.png",
         no_room_for_crc,
         {refused + "\"tEXt\" at byte 33 claims " + rest_text + " " + too_long + " (" + rest_text +
          " left)"}},
        {"tEXt claiming 0x7ffffff0 bytes",
         "text.png",
         dnq_test_files::png_with_overlong_chunk("tEXt"),
         {refused + "\"tEXt\" at byte 33 claims 2147483632 " + too_long}},
        {"iTXt claiming 0x7ffffff0 bytes",
         "itxt.png",
         dnq_test_files::png_with_overlong_chunk("iTXt"),
         {refused + "\"iTXt\" at byte 33 claims 2147483632 " + too_long}},
        {"zTXt claiming 0x7ffffff0 bytes",
         "ztxt.png",
         dnq_test_files::png_with_overlong_chunk("zTXt"),
         {refused + "\"zTXt\" at byte 33 claims 2147483632 " + too_long}},
        {"sPLT claiming 0x7ffffff0 bytes",
         "splt.png",
         dnq_test_files::png_with_overlong_chunk("sPLT"),
         {refused + "\"sPLT\" at byte 33 claims 2147483632 " + too_long}},
        {"iCCP claiming 0x7ffffff0 bytes",
         "iccp.png",
         dnq_test_files::png_with_overlong_chunk("iCCP"),
         {refused + "\"iCCP\" at byte 33 claims 2147483632 " + too_long}},
        {"unknown ancillary chunk claiming 0x7ffffff0 bytes",
         "vpag.png",
         dnq_test_files::png_with_overlong_chunk("vpAg"),
         {refused + "\"vpAg\" at byte 33 claims 2147483632 " + too_long}},
        {"text chunk with the largest length field",
         "max.png",
         png_after_header(pixel, png_chunk_start("tEXt", 0xFFFFFFFFu, {'a'})),
         {refused + "\"tEXt\" at byte 33 claims 4294967295 " + too_long}},
        // Chunk names are bytes from the file: the message shows them escaped, the bytes
        // after a broken sequence as they are.
        {"chunk name ending inside a UTF-8 sequence",
         "cut.png",
         png_after_header(pixel, png_chunk_start("tE\xE2\x82", 0x7FFFFFF0u, {'a'})),
         {refused + R"("tE\xe2\x82" at byte 33 claims 2147483632 )" + too_long}},
        {"chunk name with a Latin-1 byte",
         "latin.png",
         png_after_header(pixel, png_chunk_start("a\xE9Xt", 0x7FFFFFF0u, {'a'})),
         {refused + R"("a\xe9Xt" at byte 33 claims 2147483632 )" + too_long}},
        {"image data claiming 0x7ffffff0 bytes",
         "idat.png",
         png_after_header(pixel, png_chunk_start("IDAT", 0x7FFFFFF0u, {0x78, 0x01})),
         {refused + "\"IDAT\" at byte 33 claims 2147483632 " + too_long}},
        {"text chunk claiming 0x7ffffff0 bytes after the image data",
         "after.png",
         after_data,
         {"decoded 1 x 1"}},
        {"metadata chunks that fit the file",
         "metadata.png",
         png_after_header(pixel, metadata),
         {"decoded 1 x 1"}},
    });
}

/// The JPEG with the length field of its first `marker` segment set to `length`.
Bytes jpeg_with_length(Bytes jpeg, std::uint8_t marker, std::uint16_t length) {
    for (std::size_t i = 2; i + 3 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) {
            jpeg[i + 2] = static_cast<std::uint8_t>(length >> 8);
            jpeg[i + 3] = static_cast<std::uint8_t>(length);
            return jpeg;
        }
    }
    return {};
}

/// The JPEG with a `marker` segment right after its start marker: a length field of
/// `length` and then `data`.
Bytes jpeg_with_segment(Bytes jpeg, std::uint8_t marker, std::uint16_t length, const Bytes& data) {
    Bytes segment(4 + data.size());
    segment[0] = 0xFF;
    segment[1] = marker;
    segment[2] = static_cast<std::uint8_t>(length >> 8);
    segment[3] = static_cast<std::uint8_t>(length);
    std::copy(data.begin(), data.end(), segment.begin() + 4);
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

/// The byte at which the first `marker` segment starts, as the refusal names it.
std::string at_byte_of(const Bytes& jpeg, std::uint8_t marker) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return " at byte " + std::to_string(i);
    }
    return " (marker not found)";
}

TEST(ImageDecoderHostile, JpegMarkersClaimingMoreThanTheFileAndEndlessScansAreRefusedAtOnce) {
    dnq_test_files::JpegSpec spec;
    spec.width = 8;
    spec.height = 8;
    spec.components = 1;
    spec.values.assign(64, 0x80);
    const Bytes jpeg = dnq_test_files::write_jpeg(spec);
    ASSERT_TRUE(decode_image_memory(jpeg, ImageFormat::Jpeg)) << "the base file must decode";
    ASSERT_LT(jpeg.size(), 1000u) << "every length below must pass the end of the file";
    spec.progressive = true;
    spec.width = 64;
    spec.height = 64;
    spec.values.assign(64 * 64, 0x80);
    Bytes progressive = dnq_test_files::write_jpeg(spec);
    // 16000 x 16000 grey: 256 MB of samples fit the limit, but with the 512 MB of coefficients
    // a progressive image holds while it is read they do not.
    for (std::size_t i = 2; i + 9 < progressive.size(); ++i) {
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC2) {
            for (int b : {5, 7}) {
                progressive[i + b] = 16000 >> 8;
                progressive[i + b + 1] = 16000 & 0xFF;
            }
            break;
        }
    }

    // A flat 1024 x 1024 progressive image whose last scan, 16 bytes long, repeats 20000
    // times: each repeat passes over every block, about 20 s in all, for a 320 kB file.
    spec.width = 1024;
    spec.height = 1024;
    spec.values.assign(1024 * 1024, 0x80);
    const Bytes flat_progressive = dnq_test_files::write_jpeg(spec);
    ASSERT_TRUE(decode_image_memory(flat_progressive, ImageFormat::Jpeg));
    // Every scan starts with its own marker: entropy-coded data never holds 0xFF 0xDA.
    std::size_t scans = 0;
    for (std::size_t i = 0; i + 1 < flat_progressive.size(); ++i) {
        scans += flat_progressive[i] == 0xFF && flat_progressive[i + 1] == 0xDA ? 1 : 0;
    }
    ASSERT_GT(scans, 1u);
    const int repeats_to_limit = 100 - static_cast<int>(scans);

    const std::string refused = "refused: Format error decoding Jpeg: the marker ";
    const std::string too_long = " claims 65535 bytes, more than the file holds";
    const Bytes comment(20, 'c');
    expect_bounded({
        {"comment segment claiming 65535 bytes",
         "com.jpg",
         jpeg_with_segment(jpeg, 0xFE, 0xFFFF, comment),
         {refused + "0xFFFE at byte 2" + too_long}},
        {"Exif segment claiming 65535 bytes",
         "app1.jpg",
         jpeg_with_segment(jpeg, 0xE1, 0xFFFF, {'E', 'x', 'i', 'f', 0, 0}),
         {refused + "0xFFE1 at byte 2" + too_long}},
        {"JFIF segment claiming 65535 bytes",
         "app0.jpg",
         jpeg_with_length(jpeg, 0xE0, 0xFFFF),
         {refused + "0xFFE0" + at_byte_of(jpeg, 0xE0) + too_long}},
        {"quantisation tables claiming 65535 bytes",
         "dqt.jpg",
         jpeg_with_length(jpeg, 0xDB, 0xFFFF),
         {refused + "0xFFDB" + at_byte_of(jpeg, 0xDB) + too_long}},
        {"Huffman tables claiming 65535 bytes",
         "dht.jpg",
         jpeg_with_length(jpeg, 0xC4, 0xFFFF),
         {refused + "0xFFC4" + at_byte_of(jpeg, 0xC4) + too_long}},
        {"frame header claiming 65535 bytes",
         "sof.jpg",
         jpeg_with_length(jpeg, 0xC0, 0xFFFF),
         {refused + "0xFFC0" + at_byte_of(jpeg, 0xC0) + too_long}},
        {"scan header claiming 65535 bytes",
         "sos.jpg",
         jpeg_with_length(jpeg, 0xDA, 0xFFFF),
         {refused + "0xFFDA" + at_byte_of(jpeg, 0xDA) + too_long}},
        {"progressive image whose coefficients pass the limit",
         "coefficients.jpg",
         progressive,
         {"refused: Format error decoding Jpeg: ", "536870912"}},
        {"progressive image of 100 scans, the most taken",
         "scans100.jpg",
         dnq_test_files::jpeg_repeating_last_scan(flat_progressive, repeats_to_limit),
         {"decoded 1024 x 1024"}},
        {"progressive image of 101 scans",
         "scans101.jpg",
         dnq_test_files::jpeg_repeating_last_scan(flat_progressive, repeats_to_limit + 1),
         {"refused: Format error decoding Jpeg: the image has more than 100 scans"}},
        {"progressive image repeating a scan 20000 times",
         "scans.jpg",
         dnq_test_files::jpeg_repeating_last_scan(flat_progressive, 20000),
         {"refused: Format error decoding Jpeg: the image has more than 100 scans"}},
    });
}

/// A hand-made grey 8-bit 4 x 4 TIFF holding its 16 samples in one strip, with `changes`
/// replacing the directory entries of the same tag or added to them. The strip offsets always
/// point at the samples.
Bytes grey_tiff_with(const std::vector<dnq_test_files::RawTiffEntry>& changes) {
    std::vector<dnq_test_files::RawTiffEntry> entries = {
        {256, 4, 1, 4}, {257, 4, 1, 4}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
        {273, 4, 1, 0}, {277, 3, 1, 1}, {278, 4, 1, 4}, {279, 4, 1, 16}};
    for (const auto& change : changes) {
        const auto same =
            std::ranges::find(entries, change.tag, &dnq_test_files::RawTiffEntry::tag);
        if (same != entries.end()) {
            *same = change;
        } else {
            entries.push_back(change);
        }
    }
    std::ranges::sort(entries, {}, &dnq_test_files::RawTiffEntry::tag);
    const auto data_offset = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    for (auto& entry : entries) {
        if (entry.tag == 273) entry.value = data_offset;
    }
    return dnq_test_files::raw_tiff(entries, Bytes(16, 50));
}

TEST(ImageDecoderHostile, TiffTagsAndStripsClaimingMoreThanTheFileCostNothing) {
    ASSERT_TRUE(decode_image_memory(grey_tiff_with({}), ImageFormat::Tiff))
        << "the base file must decode";
    constexpr std::uint32_t kBeyond = 1000;  // an offset past the end of every file here
    // A directory at byte 8 that claims 65535 entries (786 kB) in a file of 30 bytes.
    Bytes long_directory = {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
    long_directory.resize(30, 0);
    Bytes directory_beyond = {'I', 'I', 42, 0, 0x00, 0x00, 0x00, 0x40};  // at 1 GiB
    directory_beyond.resize(64, 0);

    expect_bounded({
        // Tags the decoder does not need are dropped by libtiff when their values lie
        // outside the file, and the image decodes as before.
        {"description claiming 400 MB",
         "description.tif",
         grey_tiff_with({{270, 2, 400'000'000u, kBeyond}}),
         {"decoded 4 x 4"}},
        {"private tag claiming 100 million 32-bit values",
         "private.tif",
         grey_tiff_with({{50000, 4, 100'000'000u, kBeyond}}),
         {"decoded 4 x 4"}},
        {"colour map claiming 120 MB",
         "colormap.tif",
         grey_tiff_with({{320, 3, 60'000'000u, kBeyond}}),
         {"decoded 4 x 4"}},
        // Tags it needs fail the decoding.
        {"strip tags claiming 60 million strips",
         "strips.tif",
         grey_tiff_with({{257, 4, 1, 60'000'000u},
                         {273, 4, 60'000'000u, 0},
                         {278, 4, 1, 1},
                         {279, 4, 60'000'000u, kBeyond}}),
         {"refused: Format error decoding Tiff: ", "StripOffsets"}},
        {"60 million rows in strips of one, one strip given",
         "rows.tif",
         grey_tiff_with({{257, 4, 1, 60'000'000u}, {278, 4, 1, 1}}),
         {"refused: Format error decoding Tiff: ", "StripOffsets"}},
        // Uncompressed, only the bytes the rows need are read: the lying count costs nothing.
        {"uncompressed strip claiming 1 GiB",
         "strip.tif",
         grey_tiff_with({{279, 4, 1, 0x40000000u}}),
         {"decoded 4 x 4"}},
        {"LZW strip claiming 1 GiB",
         "lzw.tif",
         grey_tiff_with({{259, 3, 1, 5}, {279, 4, 1, 0x40000000u}}),
         {"refused: Format error decoding Tiff: ", "strip byte count 1073741824"}},
        {"tiles of 65536 x 65536",
         "tiles.tif",
         grey_tiff_with(
             {{322, 4, 1, 65536}, {323, 4, 1, 65536}, {324, 4, 1, kBeyond}, {325, 4, 1, 16}}),
         {"refused: Format error decoding Tiff: ", "536870912"}},
        {"directory claiming 65535 entries",
         "directory.tif",
         long_directory,
         {"refused: Format error decoding Tiff: ", "directory count"}},
        {"directory beyond the end",
         "beyond.tif",
         directory_beyond,
         {"refused: Format error decoding Tiff: ", "directory count"}},
    });
}

}  // namespace
}  // namespace dnq_common::image_processing
