#pragma once
// Blots drawn in a test and the ROIs detection proposes on them, on the threshold path or
// through a committed test model.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "dnq_common/image_processing/band_detection_model.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"

namespace dnq_test {

/// A ROI's or a band's place: column, row, width, height.
struct Box {
    std::uint32_t x, y, width, height;
    bool operator==(const Box&) const = default;
};

inline void PrintTo(const Box& box, std::ostream* out) {
    *out << "(" << box.x << ", " << box.y << ", " << box.width << ", " << box.height << ")";
}

inline dnq_common::models::Region roi(Box box) {
    dnq_common::models::Region region;
    region.x = box.x;
    region.y = box.y;
    region.width = box.width;
    region.height = box.height;
    return region;
}

inline std::vector<Box> boxes(const std::vector<dnq_common::models::Region>& regions) {
    std::vector<Box> out;
    for (const dnq_common::models::Region& region : regions)
        out.push_back({region.x, region.y, region.width, region.height});
    return out;
}

/// A proposal spans greatest minus least point on each axis: one less than the band's pixels.
inline Box proposal_for(Box band) {
    return {band.x, band.y, band.width - 1, band.height - 1};
}

/// A grey image drawn in the test: background 0, bands as filled rectangles.
struct Blot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t{width} * height, 0);

    Blot& band(Box box, std::uint8_t value = 255) {
        for (std::uint32_t y = box.y; y < box.y + box.height; ++y) {
            for (std::uint32_t x = box.x; x < box.x + box.width; ++x) {
                pixels[std::size_t{y} * width + x] = value;
            }
        }
        return *this;
    }

    dnq_common::models::ImageData image() const {
        dnq_common::models::ImageData image;
        image.processor.emplace(
            dnq_common::image_processing::DecodedImage{
                dnq_common::image_processing::SampleLayout::Luma8, width, height, pixels},
            false);
        image.load_state = dnq_common::models::ImageLoadState::Loaded;
        return image;
    }

    /// What detection proposes for `reference`, on the path the switch and model choose.
    std::vector<Box> detect(Box reference) const {
        return boxes(image().roi_detection(roi(reference)));
    }
};

/// The bytes of a committed test model, kept for the life of the process as the session needs.
inline std::span<const std::byte> model_bytes(const std::string& file) {
    static std::deque<std::vector<std::byte>> kept;
    std::ifstream in(std::string(DNQ_FIXTURES_DIR) + "/models/" + file, std::ios::binary);
    const std::vector<char> chars{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::byte>& bytes = kept.emplace_back(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

/// Runs `body` with `model_file` loaded as the process-wide session. A stored session stays for
/// the life of the process, so each model gets a process of its own (a death-test child that
/// exits 0 when `body` raised no failure).
inline void with_model_loaded(const std::string& model_file, const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto loaded =
                dnq_common::image_processing::try_load_from(model_bytes(model_file));
            EXPECT_TRUE(loaded.has_value()) << model_file;
            EXPECT_EQ(dnq_common::image_processing::try_model_load_state(),
                      dnq_common::image_processing::ModelLoadState::Loaded);
            dnq_common::models::set_feature_enabled(dnq_common::models::Feature::AiBandDetection,
                                                    true);
            body();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace dnq_test
