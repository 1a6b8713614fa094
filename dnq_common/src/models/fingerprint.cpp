#include "dnq_common/models/fingerprint.hpp"

#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dnq_common/models/undo_equality.hpp"
#include "dnq_common/utils/hasher.hpp"

namespace dnq_common::models {

namespace {

// A fast 64-bit fingerprint of a byte feed. Each step maps the running value one to one for a
// given word, so two feeds that differ in a single word always end apart.
class PrintSink final : public utils::HashSink {
  public:
    void write(std::span<const std::uint8_t> bytes) override {
        const std::uint8_t* p = bytes.data();
        std::size_t n = bytes.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            mix(word);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        mix(tail ^ (std::uint64_t{n} << 56));
    }
    void mix(std::uint64_t word) {
        value_ = std::rotl((value_ ^ word) * 0x9E3779B97F4A7C15ULL, 29);
    }
    std::uint64_t value() const { return value_; }

  private:
    std::uint64_t value_ = 0x243F6A8885A308D3ULL;
};

// Packs small fields into words, each field in bits of its own, so that a change of one field
// changes one word. Flags and enumerators fill one word and 32-bit fields another, so that
// neither leaves the other's word half empty; anything wider is mixed in at once. Where each
// field goes depends only on the kinds of the fields before it, the same for every state of
// the same shape.
class PrintFeed {
  public:
    // Each kind of leaf value (`encode_leaf`).
    void flag(bool v) { flags_.put(sink_, v ? 1 : 0, 1); }
    void half_word(std::uint32_t v) { halves_.put(sink_, v, 32); }
    void enumerator(std::uint64_t number) { flags_.put(sink_, number, 8); }
    void float_bits(std::uint64_t bits) { word(bits); }
    void path(const std::filesystem::path& v) { text(v.native()); }
    void word(std::uint64_t value) { sink_.mix(value); }
    void bytes(std::span<const std::uint8_t> data) { sink_.write(data); }
    void text(std::string_view text) { sink_.write_text(text); }

    std::uint64_t value() {
        flags_.flush(sink_);
        halves_.flush(sink_);
        return sink_.value();
    }

  private:
    struct Packer {
        std::uint64_t word = 0;
        unsigned used = 0;

        void put(PrintSink& sink, std::uint64_t value, unsigned width) {
            if (used + width > 64) flush(sink);
            word |= value << used;
            used += width;
        }
        void flush(PrintSink& sink) {
            if (used == 0) return;
            sink.mix(word);
            word = 0;
            used = 0;
        }
    };

    PrintSink sink_;
    Packer flags_;
    Packer halves_;
};

// One field's value in the print: flags, enumerators and 32-bit fields packed, floats by their
// bits, texts and paths by their bytes, records field by field (what the decoder made left out).
template <LeafValue T>
void print(PrintFeed& feed, const T& value) {
    if constexpr (std::is_enum_v<T>) static_assert(sizeof(T) == 1, "enumerators take 8 bits");
    encode_leaf(feed, value);
}

template <FieldRecord T>
void print(PrintFeed& feed, const T& record) {
    for_each_field<T>([&](auto f) {
        if constexpr (is_chain_field<T, decltype(f)>) {
            feed.flag(record.*f.member != nullptr);
        } else if constexpr (f.use != FieldUse::Decoded) {
            print(feed, record.*f.member);
        }
    });
}

// Records in a list are printed each on their own, so that their work overlaps.
template <typename T>
void print(PrintFeed& feed, const std::vector<T>& list) {
    feed.word(list.size());
    for (const T& element : list) {
        if constexpr (FieldRecord<T>) {
            PrintFeed own;
            print(own, element);
            feed.word(own.value());
        } else {
            print(feed, element);
        }
    }
}

template <typename T>
void print(PrintFeed& feed, const std::optional<T>& value) {
    feed.flag(value.has_value());
    if (value) print(feed, *value);
}

}  // namespace

std::uint64_t experiment_hash(const Experiment& experiment) {
    utils::SipHasher13 hasher(0, 0);
    experiment.hash(hasher);
    return hasher.finish();
}

std::uint64_t image_print(const ImageData& image) {
    PrintFeed feed;
    // Level by level down the control-copy chain, in a loop.
    for (const ImageData* level = &image; level != nullptr;
         level = level->associated_control_image.get()) {
        print(feed, *level);
    }
    return feed.value();
}

ExperimentPrint ExperimentPrint::of(const std::optional<Experiment>& experiment) {
    ExperimentPrint print;
    if (!experiment) return print;
    print.present = true;
    print.current_tab = experiment->current_tab;
    print.metadata = experiment->metadata;
    print.design = experiment->design;
    print.analysis = experiment->analysis;
    print.state_file = experiment->state_file;
    print.images.reserve(experiment->data.images.size());
    for (const ImageData& image : experiment->data.images) {
        print.images.push_back(image_print(image));
    }
    return print;
}

bool ExperimentPrint::operator==(const ExperimentPrint& other) const {
    return present == other.present && current_tab == other.current_tab &&
           metadata == other.metadata && design == other.design && analysis == other.analysis &&
           same_optional_path(state_file, other.state_file) && images == other.images;
}

std::uint64_t ExperimentPrint::combined() const {
    PrintSink sink;
    if (present) {
        metadata.hash(sink);
        sink.mix(current_tab.ind);
        sink.mix(static_cast<std::uint64_t>(current_tab.category));
        sink.mix(current_tab.last_ind);
        sink.mix(static_cast<std::uint64_t>(current_tab.last_category));
        if (state_file) sink.write_text(state_file->native());
        for (const std::uint64_t image : images) sink.mix(image);
    }
    return sink.value() == 0 ? 1 : sink.value();
}

}  // namespace dnq_common::models
