#include "dnq_common/models/image_data.hpp"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <exception>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/page_memory.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {
namespace {

bool optional_paths_equal(const std::optional<std::filesystem::path>& a,
                          const std::optional<std::filesystem::path>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || utils::path_components_equal(*a, *b);
}

// Negative infinity's bit pattern stands for an absent loading factor.
constexpr std::uint64_t kAbsentFactorPattern = 0xFFF0000000000000ULL;

// Collects the many small integer writes of a feed and hands them to the caller's hasher in
// large pieces: the experiment is hashed every frame, and one virtual call per field would
// dominate the cost.
class BufferedSink final : public utils::HashSink {
  public:
    explicit BufferedSink(utils::HashSink& target) : target_(target) {}
    BufferedSink(const BufferedSink&) = delete;
    BufferedSink& operator=(const BufferedSink&) = delete;

    void write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > kCapacity - size_) {
            flush();
            if (bytes.size() >= kCapacity) {
                target_.write(bytes);
                return;
            }
        }
        std::memcpy(buffer_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }

    void put_u8(std::uint8_t v) { put_le(v, 1); }
    void put_u32(std::uint32_t v) { put_le(v, 4); }
    void put_u64(std::uint64_t v) { put_le(v, 8); }

    void flush() {
        if (size_ == 0) return;
        target_.write(std::span<const std::uint8_t>(buffer_, size_));
        size_ = 0;
    }

  private:
    static constexpr std::size_t kCapacity = 1024;

    void put_le(std::uint64_t v, std::size_t count) {
        if (count > kCapacity - size_) flush();
        for (std::size_t i = 0; i < count; ++i)
            buffer_[size_ + i] = static_cast<std::uint8_t>(v >> (8 * i));
        size_ += count;
    }

    utils::HashSink& target_;
    std::uint8_t buffer_[kCapacity];
    std::size_t size_ = 0;
};

void feed_factors(BufferedSink& hasher, const std::vector<double>& factors) {
    hasher.put_u64(factors.size());
    for (const double factor : factors) hasher.put_u64(std::bit_cast<std::uint64_t>(factor));
}

void feed_lane(BufferedSink& hasher, const Lane& lane) {
    hasher.put_u8(lane.is_control ? 1 : 0);
    hasher.put_u8(lane.settings.is_open ? 1 : 0);
    hasher.put_u64(static_cast<std::uint64_t>(lane.settings.background_detection_method));
    hasher.put_u32(lane.background_threshold);
    hasher.put_u64(lane.roi ? 1 : 0);
    if (!lane.roi) return;
    const Region& roi = *lane.roi;
    hasher.write(roi.id.bytes);
    hasher.put_u32(roi.x);
    hasher.put_u32(roi.y);
    hasher.put_u32(roi.width);
    hasher.put_u32(roi.height);
    hasher.put_u64(roi.intensity ? 1 : 0);
    if (!roi.intensity) return;
    const Intensity& intensity = *roi.intensity;
    hasher.put_u32(intensity.raw_summed);
    hasher.put_u32(intensity.background);
    hasher.put_u32(intensity.pixel_count);
    hasher.put_u64(intensity.loading_factor
                       ? std::bit_cast<std::uint64_t>(*intensity.loading_factor)
                       : kAbsentFactorPattern);
    feed_factors(hasher, intensity.internal_factors);
    feed_factors(hasher, intensity.loading_adjusted_internal_factors);
}

}  // namespace

// Control copies form a chain (a copy may carry its own copy, as files from elsewhere can
// hold). Copy, equality, hash and destruction walk the chain in loops, so a chain thousands of
// levels deep never exhausts the stack.

namespace {

// Every field but the control copy.
void copy_own_fields(ImageData& to, const ImageData& from) {
    to.name = from.name;
    to.rel_path = from.rel_path;
    to.settings = from.settings;
    to.lanes = from.lanes;
    to.base_path = from.base_path;
    to.processor = from.processor;
    to.load_state = from.load_state;
    to.roi_width_parity = from.roi_width_parity;
    to.roi_height_parity = from.roi_height_parity;
}

bool own_fields_equal(const ImageData& a, const ImageData& b) {
    return a.name == b.name && utils::path_components_equal(a.rel_path, b.rel_path) &&
           a.settings == b.settings && a.lanes == b.lanes &&
           optional_paths_equal(a.base_path, b.base_path) && a.processor == b.processor &&
           a.load_state == b.load_state && a.roi_width_parity == b.roi_width_parity &&
           a.roi_height_parity == b.roi_height_parity;
}

}  // namespace

ImageData::ImageData(const ImageData& other) {
    copy_own_fields(*this, other);
    ImageData* to = this;
    for (const ImageData* from = other.associated_control_image.get(); from != nullptr;
         from = from->associated_control_image.get()) {
        to->associated_control_image = std::make_unique<ImageData>();
        to = to->associated_control_image.get();
        copy_own_fields(*to, *from);
    }
}

ImageData& ImageData::operator=(const ImageData& other) {
    if (this != &other) {
        ImageData copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ImageData::~ImageData() {
    std::unique_ptr<ImageData> next = std::move(associated_control_image);
    while (next) {
        std::unique_ptr<ImageData> after = std::move(next->associated_control_image);
        next.reset();  // its own chain is detached already, so this does not recurse
        next = std::move(after);
    }
}

bool ImageData::operator==(const ImageData& other) const {
    // Every field of every level is compared; only the order of the early exits differs from a
    // recursive comparison, never the result.
    return control_chains_equal(*this, other, own_fields_equal);
}

void ImageData::hash(utils::HashSink& target) const {
    // The feed nests: name, path and presence word of each level down the chain, then settings
    // and lanes of each level back up.
    BufferedSink hasher(target);
    std::vector<const ImageData*> chain;
    for (const ImageData* image = this; image != nullptr;
         image = image->associated_control_image.get()) {
        chain.push_back(image);
        hasher.write_text(image->name);
        hasher.put_u8(0xFF);
        utils::feed_path(hasher, image->rel_path);
        hasher.put_u64(image->associated_control_image ? 1 : 0);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const ImageData& image = **it;
        hasher.put_u8(image.settings.invert ? 1 : 0);
        hasher.put_u64(image.lanes.size());
        for (const Lane& lane : image.lanes) feed_lane(hasher, lane);
    }
    hasher.flush();
}

void ImageData::try_load_image() {
    if (load_state != ImageLoadState::NotTried) return;
    load_state = ImageLoadState::Loading;
    // Another image is shown: the working memory the last detection kept for the next one goes
    // back, rather than staying on top of the pixels loaded now.
    platform::release_kept_pages();
    auto& log = platform::logging::logger("dnq_common::models::image_data");

    if (!base_path) {
        log.error("Base path is not set for ImageData. Cannot load image.");
        add_alert_from_code(AlertCode::ImageNotFound);
        load_state = ImageLoadState::Failed;
        return;
    }
    const std::filesystem::path full = *base_path / rel_path;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) {
        log.error("Image path does not exist: {}", full.string());
        add_alert_from_code(AlertCode::ImageNotFound);
        load_state = ImageLoadState::Failed;
        return;
    }

    try {
        auto decoded = image_processing::decode_image_file(full);
        if (decoded) {
            image_processing::ImageProcessor loaded(std::move(*decoded), settings.invert);
            processor = std::move(loaded);
            load_state = ImageLoadState::Loaded;
            return;
        }
    } catch (const std::exception&) {
        // Building the grey copy can run out of memory; that is a failed load like any other.
    }
    log.error("Failed to load image from path: {}", full.string());
    add_alert_from_code(AlertCode::ImageContentLoadFailed);
    load_state = ImageLoadState::Failed;
}

}  // namespace dnq_common::models
