// Every field an image record lists, changed one at a time, against the operations built from
// the list: equality, the undo history's equality, the fingerprint and the hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnq_common/models/fingerprint.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/undo_equality.hpp"
#include "dnq_common/utils/hasher.hpp"

namespace dnq_common::models {
namespace {

// One image with every optional field present and every list holding an element, so that the
// walk below reaches every field.
ImageData full_image() {
    Intensity intensity{.raw_summed = 120,
                        .background = 7,
                        .pixel_count = 30,
                        .loading_factor = 0.5,
                        .internal_factors = {1.0},
                        .loading_adjusted_internal_factors = {2.0}};
    Region roi;
    roi.x = 3;
    roi.y = 4;
    roi.width = 5;
    roi.height = 6;
    roi.intensity = intensity;
    Lane lane;
    lane.background_threshold = 9;
    lane.roi = roi;
    ImageData image;
    image.name = "blot.png";
    image.rel_path = "gels/blot.png";
    image.lanes = {lane};
    image.base_path = "/data";
    return image;
}

std::uint64_t hash_of(const ImageData& image) {
    utils::SipHasher13 hasher;
    image.hash(hasher);
    return hasher.finish();
}

struct Change {
    std::string label;
    std::function<void(ImageData&)> apply;
    // The least use along the way from the image to the field: a field inside a field the hash
    // leaves out is left out too.
    FieldUse use;
};

template <typename T>
std::string name_of() {
    if constexpr (std::is_same_v<T, ImageData>) return "ImageData";
    if constexpr (std::is_same_v<T, ImageSettings>) return "ImageSettings";
    if constexpr (std::is_same_v<T, Lane>) return "Lane";
    if constexpr (std::is_same_v<T, LaneSettings>) return "LaneSettings";
    if constexpr (std::is_same_v<T, Region>) return "Region";
    if constexpr (std::is_same_v<T, Intensity>) return "Intensity";
    return "value";
}

image_processing::ImageProcessor one_pixel() {
    return image_processing::ImageProcessor(
        image_processing::DecodedImage{image_processing::SampleLayout::Luma8, 1, 1,
                                       std::vector<std::uint8_t>(1, 7)},
        false);
}

// Adds the changes of the value that `get` reaches in an image: each field of a record in turn,
// an optional dropped and its value changed, a list grown and its first element changed.
template <typename T, typename Get>
void add_changes(std::vector<Change>& out, const std::string& label, Get get, FieldUse use) {
    const auto add = [&](std::string what, auto change) {
        out.push_back({label + what, [get, change](ImageData& image) { change(get(image)); }, use});
    };
    if constexpr (FieldRecord<T>) {
        std::size_t index = 0;
        for_each_field<T>([&](auto f) {
            using F = decltype(f);
            using Value = FieldType<T, F>;
            const std::string here =
                label + " > " + name_of<T>() + " field " + std::to_string(index++);
            if constexpr (is_chain_field<T, F>) {
                out.push_back({here + " (control copy added)",
                               [get](ImageData& image) {
                                   get(image).associated_control_image =
                                       std::make_unique<ImageData>(full_image());
                               },
                               use});
            } else {
                const auto member = [get](ImageData& image) -> Value& {
                    return get(image).*F::member;
                };
                add_changes<Value>(out, here, member, std::max(use, f.use));
            }
        });
    } else if constexpr (std::is_same_v<T, std::optional<image_processing::ImageProcessor>>) {
        add(" (pixels decoded)", [](T& v) { v = one_pixel(); });
    } else if constexpr (requires(T v) {
                             v.reset();
                             *v;
                         }) {
        add(" (dropped)", [](T& v) { v.reset(); });
        using Inner = std::remove_cvref_t<decltype(*std::declval<T&>())>;
        add_changes<Inner>(
            out, label + " value", [get](ImageData& image) -> Inner& { return *get(image); }, use);
    } else if constexpr (requires(T v) { v.push_back(v[0]); }) {
        using Element = typename T::value_type;
        add(" (element added)", [](T& v) { v.push_back(Element{}); });
        add_changes<Element>(
            out, label + "[0]", [get](ImageData& image) -> Element& { return get(image)[0]; }, use);
    } else if constexpr (std::is_same_v<T, bool>) {
        add("", [](T& v) { v = !v; });
    } else if constexpr (std::is_enum_v<T>) {
        add("", [](T& v) { v = static_cast<T>(static_cast<std::underlying_type_t<T>>(v) + 1); });
    } else if constexpr (std::is_arithmetic_v<T>) {
        add("", [](T& v) { v += 1; });
    } else if constexpr (std::is_same_v<T, Uuid>) {
        add("", [](T& v) { v.bytes[15] ^= 1; });
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        add("", [](T& v) { v /= "other"; });
    } else {
        add("", [](T& v) { v += "x"; });
    }
}

std::vector<Change> every_field_change() {
    std::vector<Change> changes;
    add_changes<ImageData>(
        changes, "image", [](ImageData& image) -> ImageData& { return image; }, FieldUse::All);
    return changes;
}

TEST(RecordFields, EachListedFieldCountsInEveryOperationItTakesPartIn) {
    const std::vector<Change> changes = every_field_change();
    std::vector<std::string> labels;
    for (const Change& c : changes) labels.push_back(c.label);
    // The walk reaches the deepest fields and the ones the hash leaves out.
    ASSERT_THAT(labels, ::testing::Contains(
                            ::testing::HasSubstr("Intensity field 5[0]")));  // the adjusted factors
    ASSERT_THAT(labels, ::testing::Contains(::testing::HasSubstr("ImageSettings field 1")));

    for (const Change& c : changes) {
        SCOPED_TRACE(c.label);
        for (const bool in_control_copy : {false, true}) {
            SCOPED_TRACE(in_control_copy ? "in the control copy" : "in the image");
            ImageData original = full_image();
            if (in_control_copy) {
                original.associated_control_image = std::make_unique<ImageData>(full_image());
            }
            ImageData changed = original;
            c.apply(in_control_copy ? *changed.associated_control_image : changed);

            EXPECT_FALSE(changed == original);
            const bool data = c.use != FieldUse::Decoded;
            EXPECT_EQ(!same_image(changed, original), data) << "undo history";
            EXPECT_EQ(image_print(changed) != image_print(original), data) << "fingerprint";
            EXPECT_EQ(hash_of(changed) != hash_of(original), c.use == FieldUse::All) << "hash";
            // The copy is built from the list too.
            EXPECT_TRUE(ImageData(changed) == changed);
        }
    }
}

}  // namespace
}  // namespace dnq_common::models
