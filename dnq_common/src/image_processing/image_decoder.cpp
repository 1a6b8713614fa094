/*
 * Opens an image file, picks its format from the extension, reads it whole under the decoding
 * memory limit and hands the bytes to the decoder that decode_image_memory picks for the format.
 * Failures come back as ImageError, holding either an I/O error or a decoding error with an
 * optional format, and display and debug turn that into text. The decoder_detail helpers serve the
 * per-format decoders: checked_sample_count sizes an image against the limit first, allocate_image
 * then makes its sample vector without throwing, and with Allocation::Reserved each row is added
 * in order through append_samples.
 */
#include "dnq_common/image_processing/image_decoder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "dnq_common/platform/regular_file.hpp"
#include "dnq_common/utils/path_text.hpp"
#include "image_decoder_formats.hpp"

namespace dnq_common::image_processing {

namespace {

using utils::os_error;

/// Closes the descriptor when the read is done, whichever way it ends.
class FileDescriptor {
  public:
    // Takes ownership of the descriptor; a negative value from a failed open is kept and never
    // closed.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    // Copying is deleted so that only one object closes a given descriptor.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// The read is bounded by max_decoding_bytes; a file past it becomes a decoding error for format,
// any other failure an I/O error.
std::expected<std::string, ImageError> read_whole_file(const FileDescriptor& file,
                                                       ImageFormat format) {
    // The encoded bytes count against the same limit as the decoding: a file larger than it
    // would not decode within it anyway, and is refused before it is read.
    auto bytes = platform::read_open_file(file.get(), max_decoding_bytes);
    if (bytes) return std::move(*bytes);
    // too_large is set only for a file past the limit, and its value is reported as a lower bound
    // of the file's size.
    if (const auto size = bytes.error().too_large) {
        return std::unexpected(ImageError::decoding(
            format, fmt::format("the file holds more than {} bytes ({} bytes or more)",
                                max_decoding_bytes, *size)));
    }
    return std::unexpected(ImageError::io(std::move(bytes.error().error)));
}

}  // namespace

// Names are spelled like the enumerators; a value outside the enum gives "Unknown".
const char* image_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "Png";
        case ImageFormat::Jpeg:
            return "Jpeg";
        case ImageFormat::Tiff:
            return "Tiff";
    }
    return "Unknown";
}

// Only the last extension counts, lowercased in ASCII: "scan.TIF" gives ".TIF", then "tif" and
// Tiff, while "a.png.gz" gives "gz" and no format.
std::optional<ImageFormat> image_format_from_path(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (extension.empty()) return std::nullopt;
    extension.erase(0, 1);  // the leading "."
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension == "png") return ImageFormat::Png;
    if (extension == "jpg" || extension == "jpeg") return ImageFormat::Jpeg;
    if (extension == "tif" || extension == "tiff") return ImageFormat::Tiff;
    return std::nullopt;
}

// An I/O error shows its message alone; a decoding error is prefixed with its format's name when
// it has one, as in "Format error decoding Png: out of memory".
std::string display(const ImageError& error) {
    if (const utils::Error* io = error.io_error()) return io->message;
    const DecodingError& decoding = *error.decoding_error();
    if (!decoding.format) return decoding.message;
    return fmt::format("Format error decoding {}: {}", image_format_name(*decoding.format),
                       decoding.message);
}

std::string debug(const ImageError& error) {
    if (const utils::Error* io = error.io_error()) {
        return fmt::format("IoError({})", utils::debug(*io));
    }
    const DecodingError& decoding = *error.decoding_error();
    // Doubled braces are literal braces in fmt; a missing format prints as None.
    return fmt::format("Decoding(DecodingError {{ format: {}, message: {} }})",
                       decoding.format ? image_format_name(*decoding.format) : "None",
                       utils::debug_text(decoding.message));
}

std::expected<DecodedImage, ImageError> decode_image_file(const std::filesystem::path& path) {
    // AT_FDCWD makes a relative path resolve against the current directory, as a plain open would.
    return decode_image_file_at(AT_FDCWD, path);
}

std::expected<DecodedImage, ImageError> decode_image_file_at(int dir_fd,
                                                             const std::filesystem::path& path) {
    // Non-blocking, so that a pipe or device named like an image cannot stall the open; only
    // regular files are read (checked before the first read).
    const FileDescriptor file(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // errno is read straight after openat, before another call can change it.
    if (file.get() < 0) return std::unexpected(ImageError::io(os_error(errno)));

    // The file is opened before its extension is checked, so a missing or unreadable file is an
    // I/O error whatever its extension.
    const std::optional<ImageFormat> format = image_format_from_path(path);
    if (!format) {
        return std::unexpected(ImageError::decoding(
            std::nullopt, fmt::format("The file extension {} was not recognized as an image format",
                                      utils::debug_text(path.extension().native()))));
    }
    auto bytes = read_whole_file(file, *format);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The bytes live in this frame until the decoder returns, so the span stays valid for the
    // whole decoding.
    return decode_image_memory(
        {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, *format);
}

std::expected<DecodedImage, ImageError> decode_image_memory(std::span<const std::uint8_t> bytes,
                                                            ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return decoder_detail::decode_png(bytes);
        case ImageFormat::Jpeg:
            return decoder_detail::decode_jpeg(bytes);
        case ImageFormat::Tiff:
            return decoder_detail::decode_tiff(bytes);
    }
    return std::unexpected(ImageError::decoding(std::nullopt, "unknown image format"));
}

namespace decoder_detail {

// Float layouts take 4 bytes; a value outside the enum falls back to 1.
unsigned layout_sample_bytes(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Luma8:
        case SampleLayout::LumaA8:
        case SampleLayout::Rgb8:
        case SampleLayout::Rgba8:
            return 1;
        case SampleLayout::Luma16:
        case SampleLayout::LumaA16:
        case SampleLayout::Rgb16:
        case SampleLayout::Rgba16:
            return 2;
        case SampleLayout::Rgb32F:
        case SampleLayout::Rgba32F:
            return 4;
    }
    return 1;
}

std::expected<std::size_t, ImageError> checked_sample_count(ImageFormat format, SampleLayout layout,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint64_t working_bytes) {
    if (width == 0 || height == 0) {
        return std::unexpected(ImageError::decoding(
            format, fmt::format("the image has a zero dimension ({} x {})", width, height)));
    }
    // Both factors are below 2^32, so the pixel count fits; past the limit it is refused before
    // the multiplications below could overflow.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const std::uint64_t samples = pixels * channel_count(layout);
    // When the pixel count or the working bytes alone pass the limit, needed is set to one past it
    // so the sum is refused without being formed; otherwise, for example, 4000 x 3000 pixels of 3
    // two-byte channels need 4000 × 3000 × 3 × 2 = 72,000,000 bytes plus working_bytes.
    const std::uint64_t needed = pixels > max_decoding_bytes || working_bytes > max_decoding_bytes
                                     ? max_decoding_bytes + 1
                                     : samples * layout_sample_bytes(layout) + working_bytes;
    if (needed > max_decoding_bytes) {
        return std::unexpected(ImageError::decoding(
            format, fmt::format("decoding the {} x {} image needs more than the limit of {} bytes",
                                width, height, max_decoding_bytes)));
    }
    return static_cast<std::size_t>(samples);
}

std::expected<DecodedImage, ImageError> allocate_image(ImageFormat format, SampleLayout layout,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::size_t sample_count,
                                                       Allocation allocation) noexcept {
    try {
        DecodedImage image{layout, width, height, {}};
        // The variant's element type follows the sample width: 1 byte gives uint8_t, 2 gives
        // uint16_t and 4 gives float.
        switch (layout_sample_bytes(layout)) {
            case 1:
                image.samples = std::vector<std::uint8_t>();
                break;
            case 2:
                image.samples = std::vector<std::uint16_t>();
                break;
            default:
                image.samples = std::vector<float>();
                break;
        }
        std::visit(
            [&](auto& samples) {
                // Zeroed makes every sample present as zero; Reserved only reserves capacity,
                // leaving the vector empty for append_samples.
                if (allocation == Allocation::Zeroed) {
                    samples.resize(sample_count);
                } else {
                    samples.reserve(sample_count);
                }
            },
            image.samples);
        return image;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImageError::decoding(format, "out of memory"));
    }
}

// count is in samples, not bytes; start plus count must stay within the capacity reserved by
// allocate_image, and the new samples are zeros.
std::uint8_t* append_samples(DecodedImage& image, std::size_t count) noexcept {
    return std::visit(
        [count](auto& samples) {
            // Within the reserved capacity, so this neither reallocates nor throws.
            const std::size_t start = samples.size();
            samples.resize(start + count);
            return reinterpret_cast<std::uint8_t*>(samples.data() + start);
        },
        image.samples);
}

// Counts samples, not bytes, whichever element type the variant holds.
std::size_t samples_held(const DecodedImage& image) noexcept {
    return std::visit([](const auto& samples) { return samples.size(); }, image.samples);
}

std::uint8_t* sample_bytes(DecodedImage& image) {
    return std::visit([](auto& samples) { return reinterpret_cast<std::uint8_t*>(samples.data()); },
                      image.samples);
}

}  // namespace decoder_detail

}  // namespace dnq_common::image_processing
