/*
 * Uploads 8-bit grey images to OpenGL as textures the toolkit can draw, shrinking any image with a
 * side over the driver's limit. upload_gray checks the buffer and calls downsample_gray when
 * needed. It then creates a single-channel texture sampled as opaque grey and restores the texture
 * binding and unpack alignment it changed. GlTexture owns the texture name and deletes it when
 * destroyed, so it must go while the OpenGL context still exists. downsample_gray averages square
 * blocks of source pixels.
 */
#include "dnq_common/platform/gui/gl_textures.hpp"

#include <GL/gl.h>

#include <algorithm>
#include <cstdint>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::platform {

namespace {

constexpr std::string_view kTarget = "dnq_common::platform::gui::gl_textures";

class GlTexture final : public Texture {
  public:
    GlTexture(GLuint name, std::uint32_t width, std::uint32_t height)
        : name_(name), width_(width), height_(height) {}
    GlTexture(const GlTexture&) = delete;
    GlTexture& operator=(const GlTexture&) = delete;
    ~GlTexture() override { glDeleteTextures(1, &name_); }

    void* id() const override {
        // The texture name widened to a pointer, the form in which the toolkit carries texture
        // ids.
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(name_));
    }
    // The size passed to upload_gray, which stays the source size even when the texture itself was
    // shrunk.
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

  private:
    GLuint name_;
    std::uint32_t width_;
    std::uint32_t height_;
};

class GlTextureUploader final : public TextureUploader {
  public:
    std::unique_ptr<Texture> upload_gray(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> pixels) override {
        // Computed in 64 bits: 65536 × 65536 would wrap to 0 in 32.
        const std::uint64_t expected = std::uint64_t{width} * height;
        // Bytes past width × height are ignored; a zero side or a short buffer gives nullptr.
        if (width == 0 || height == 0 || pixels.size() < expected) {
            logging::logger(kTarget).error("Cannot upload a {}x{} image from {} bytes", width,
                                           height, pixels.size());
            return nullptr;
        }
        GLint max_size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
        // OpenGL 3.3 guarantees at least 1024.
        const std::uint32_t max_side = static_cast<std::uint32_t>(std::max<GLint>(max_size, 1024));
        GrayImage shrunk;
        const std::uint8_t* data = pixels.data();
        std::uint32_t texture_width = width;
        std::uint32_t texture_height = height;
        if (width > max_side || height > max_side) {
            shrunk = downsample_gray(width, height, pixels.first(expected), max_side);
            data = shrunk.pixels.data();
            texture_width = shrunk.width;
            texture_height = shrunk.height;
        }

        GLint previous = 0;
        // The binding in use before is put back afterwards, so the caller's texture state is left
        // as it was.
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // One byte per pixel on the GPU, shown as opaque grey.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_RED);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RED);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_ONE);
        GLint previous_alignment = 4;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous_alignment);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows are not padded to 4 bytes
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, static_cast<GLsizei>(texture_width),
                     static_cast<GLsizei>(texture_height), 0, GL_RED, GL_UNSIGNED_BYTE, data);
        glPixelStorei(GL_UNPACK_ALIGNMENT, previous_alignment);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        // On an error the new name is deleted and nullptr returned, so no half-made texture is
        // kept.
        if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
            logging::logger(kTarget).error("Failed to upload a {}x{} texture (OpenGL error {:#x})",
                                           texture_width, texture_height, error);
            glDeleteTextures(1, &name);
            return nullptr;
        }
        return std::make_unique<GlTexture>(name, width, height);
    }
};

}  // namespace

GrayImage downsample_gray(std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> pixels, std::uint32_t max_side) {
    // A limit of 0 is raised to 1 so the division below never divides by zero.
    max_side = std::max<std::uint32_t>(max_side, 1);
    const std::uint32_t longest = std::max(width, height);
    // Smallest f with ceil(longest / f) <= max_side.
    const std::uint32_t factor = std::max<std::uint32_t>(1, (longest + max_side - 1) / max_side);
    GrayImage out;
    // Sides round up so a last partial block still gets a pixel: 5000 × 3000 by factor 3 gives
    // 1667 × 1000.
    out.width = (width + factor - 1) / factor;
    out.height = (height + factor - 1) / factor;
    if (factor == 1) {
        // No shrink needed: the first width × height bytes are copied as they are, so pixels must
        // hold at least that many.
        out.pixels.assign(pixels.begin(), pixels.begin() + std::uint64_t{width} * height);
        return out;
    }
    out.pixels.resize(std::uint64_t{out.width} * out.height);
    // Column sums of one band of `factor` rows, reused for every band.
    std::vector<std::uint64_t> column_sums(width);
    for (std::uint32_t out_y = 0; out_y < out.height; ++out_y) {
        const std::uint32_t y0 = out_y * factor;
        // The last band may be shorter: with height 3001 and factor 3 the final band is row 3000
        // alone.
        const std::uint32_t y1 = std::min(height, y0 + factor);
        std::ranges::fill(column_sums, std::uint64_t{0});
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint8_t* row = pixels.data() + std::uint64_t{y} * width;
            for (std::uint32_t x = 0; x < width; ++x) column_sums[x] += row[x];
        }
        for (std::uint32_t out_x = 0; out_x < out.width; ++out_x) {
            const std::uint32_t x0 = out_x * factor;
            const std::uint32_t x1 = std::min(width, x0 + factor);
            std::uint64_t sum = 0;
            for (std::uint32_t x = x0; x < x1; ++x) sum += column_sums[x];
            // The number of pixels actually summed, so blocks cut off at the right or bottom edge
            // are averaged over fewer pixels.
            const std::uint64_t count = std::uint64_t{x1 - x0} * (y1 - y0);
            out.pixels[std::uint64_t{out_y} * out.width + out_x] =
                static_cast<std::uint8_t>((sum + count / 2) / count);
        }
    }
    return out;
}

std::unique_ptr<TextureUploader> make_gl_texture_uploader() {
    return std::make_unique<GlTextureUploader>();
}

}  // namespace dnq_common::platform
