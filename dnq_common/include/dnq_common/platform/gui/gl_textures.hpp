#pragma once
// Texture upload through OpenGL, with images larger than the GPU allows shrunk for display.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::platform {

struct GrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  ///< row-major, width x height bytes

    bool operator==(const GrayImage&) const = default;
};

/// Shrinks a width x height grey image by the smallest whole factor f that brings both sides to
/// at most `max_side`: each output pixel is the rounded mean of its f x f block (fewer pixels at
/// the right and bottom edges). An image already within `max_side` comes back unchanged.
/// `pixels` must hold width x height bytes and `max_side` must be at least 1.
GrayImage downsample_gray(std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> pixels, std::uint32_t max_side);

/// Uploads into textures of the current OpenGL context, which must stay current while textures
/// are made and dropped. A texture's width and height are those of the image given, also when
/// it was shrunk beyond the GPU's maximum texture size. Nothing is made (null) when a side is 0
/// or the pixels do not fill the image.
std::unique_ptr<TextureUploader> make_gl_texture_uploader();

}  // namespace dnq_common::platform
