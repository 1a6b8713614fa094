#pragma once
// Decoding of the workspace's raster images (PNG, JPEG, TIFF) into a DecodedImage, the format
// taken from the file name's extension, never from the content.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/utils/error.hpp"

namespace dnq_common::image_processing {

/// The file formats the decoder reads.
enum class ImageFormat : std::uint8_t { Png, Jpeg, Tiff };

/// Most bytes one decoding may hold (decoded samples plus the decoder's working buffers).
inline constexpr std::uint64_t max_decoding_bytes = 536'870'912;

/// The format's name as error texts show it ("Png", "Jpeg", "Tiff").
const char* image_format_name(ImageFormat format);

/// The format named by the path's extension after ASCII lower-casing (jpg, jpeg, png, tif,
/// tiff); none for any other extension or none at all.
std::optional<ImageFormat> image_format_from_path(const std::filesystem::path& path);

/// A file that could not be decoded: not the format its name says, corrupt, truncated, of an
/// unsupported kind, or needing more than `max_decoding_bytes`.
struct DecodingError {
    std::optional<ImageFormat> format;  // none when the name names no format
    std::string message;

    bool operator==(const DecodingError&) const = default;
};

/// The decoder's error: the file could not be read (I/O), or its content not decoded.
struct ImageError {
    std::variant<utils::Error, DecodingError> value;

    static ImageError io(utils::Error error) { return {std::move(error)}; }
    static ImageError decoding(std::optional<ImageFormat> format, std::string message) {
        return {DecodingError{format, std::move(message)}};
    }

    /// The I/O error, or null for a decoding error.
    const utils::Error* io_error() const { return std::get_if<utils::Error>(&value); }
    /// The decoding error, or null for an I/O error.
    const DecodingError* decoding_error() const { return std::get_if<DecodingError>(&value); }

    bool operator==(const ImageError&) const = default;
};

/// Display form: the I/O error's message, or "Format error decoding Png: <message>".
std::string display(const ImageError& error);

/// Debug form, e.g. `IoError(Error { kind: NotFound, message: "..." })` or
/// `Decoding(DecodingError { format: Png, message: "..." })`.
std::string debug(const ImageError& error);

/// Reads the whole file and decodes it in the format its extension names.
std::expected<DecodedImage, ImageError> decode_image_file(const std::filesystem::path& path);
/// `decode_image_file` with a relative `path` taken from the open folder `dir_fd`.
std::expected<DecodedImage, ImageError> decode_image_file_at(int dir_fd,
                                                             const std::filesystem::path& path);

/// Decodes encoded bytes held in memory as `format`.
std::expected<DecodedImage, ImageError> decode_image_memory(std::span<const std::uint8_t> bytes,
                                                            ImageFormat format);

}  // namespace dnq_common::image_processing
