#include "dnq_common/models/image_data.hpp"

#include <fcntl.h>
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

    // The feed of each kind of leaf value (`encode_leaf`).
    void flag(bool v) { put_u8(v ? 1 : 0); }
    void half_word(std::uint32_t v) { put_u32(v); }
    void enumerator(std::uint64_t number) { put_u64(number); }
    void float_bits(std::uint64_t bits) { put_u64(bits); }
    void text(std::string_view v) {
        write_text(v);
        put_u8(0xFF);
    }
    void path(const std::filesystem::path& v) { utils::feed_path(*this, v); }
    void bytes(std::span<const std::uint8_t> v) { write(v); }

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

template <typename Record, typename F>
void feed_field(BufferedSink& hasher, const Record& record, F f);

// The hash feed of one field's value, integers little-endian: a flag as a byte, a 32-bit
// field as a half-word, an enumerator as a word holding its number, a float as the word of its
// 64-bit pattern; a text as its bytes and 0xFF; a record as its hashed fields; a list as its
// length and its elements; an optional value as its presence word and the value.
template <LeafValue T>
void feed(BufferedSink& hasher, const T& value) {
    encode_leaf(hasher, value);
}

template <FieldRecord T>
void feed(BufferedSink& hasher, const T& record) {
    for_each_field<T>([&](auto f) {
        if constexpr (f.use == FieldUse::All) feed_field(hasher, record, f);
    });
}

template <typename T>
void feed(BufferedSink& hasher, const std::vector<T>& list) {
    hasher.put_u64(list.size());
    for (const T& element : list) feed(hasher, element);
}

template <typename T>
void feed(BufferedSink& hasher, const std::optional<T>& value) {
    hasher.put_u64(value ? 1 : 0);
    if (value) feed(hasher, *value);
}

template <typename Record, typename F>
void feed_field(BufferedSink& hasher, const Record& record, F f) {
    const auto& value = record.*f.member;
    if constexpr (f.absent == AbsentFeed::NegativeInfinity) {
        static_assert(std::is_same_v<FieldType<Record, F>, std::optional<double>>);
        hasher.put_u64(value ? std::bit_cast<std::uint64_t>(*value) : kAbsentFactorPattern);
    } else {
        feed(hasher, value);
    }
}

}  // namespace

// Control copies form a chain (a copy may carry its own copy, as files from elsewhere can
// hold). Copy, equality, hash and destruction walk the chain in loops, so a chain thousands of
// levels deep never exhausts the stack.

namespace {

// Every field but the control copy.
void copy_own_fields(ImageData& to, const ImageData& from) {
    for_each_field<ImageData>([&](auto f) {
        if constexpr (!is_chain_field<ImageData, decltype(f)>) to.*f.member = from.*f.member;
    });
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
    return control_chains_equal(*this, other, own_fields_equal<ImageData>);
}

void ImageData::hash(utils::HashSink& target) const {
    // The feed nests: the fields before the control copy and its presence word on each level
    // down the chain, then the fields after it on each level back up.
    BufferedSink hasher(target);
    std::vector<const ImageData*> chain;
    for (const ImageData* image = this; image != nullptr;
         image = image->associated_control_image.get()) {
        chain.push_back(image);
        bool before_chain = true;
        for_each_field<ImageData>([&](auto f) {
            if constexpr (is_chain_field<ImageData, decltype(f)>) {
                before_chain = false;
                hasher.put_u64(image->associated_control_image ? 1 : 0);
            } else if constexpr (f.use == FieldUse::All) {
                if (before_chain) feed_field(hasher, *image, f);
            }
        });
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        bool after_chain = false;
        for_each_field<ImageData>([&](auto f) {
            if constexpr (is_chain_field<ImageData, decltype(f)>) {
                after_chain = true;
            } else if constexpr (f.use == FieldUse::All) {
                if (after_chain) feed_field(hasher, **it, f);
            }
        });
    }
    hasher.flush();
}

void ImageData::try_load_image(const platform::OpenFolder* workspace_folder) {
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
    // Messages name the file by its full path either way.
    const bool through_folder = workspace_folder != nullptr && rel_path.is_relative() &&
                                utils::path_components_equal(*base_path, workspace_folder->path());
    const int dir_fd = through_folder ? workspace_folder->fd() : AT_FDCWD;
    const std::filesystem::path& opened = through_folder ? rel_path : full;
    struct stat info {};
    if (::fstatat(dir_fd, opened.c_str(), &info, 0) != 0) {
        log.error("Image path does not exist: {}", full.string());
        add_alert_from_code(AlertCode::ImageNotFound);
        load_state = ImageLoadState::Failed;
        return;
    }

    try {
        auto decoded = image_processing::decode_image_file_at(dir_fd, opened);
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
