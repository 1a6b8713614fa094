/*
 * Turns an experiment into a snapshot that can be compared cheaply, in which each image and its
 * chain of control images becomes one 64-bit word. PrintSink mixes fixed 64-bit words, lane_print
 * and image_print build the per-image words from them, and ExperimentPrint keeps metadata, design,
 * analysis and state file as they are beside one print per image. combined() folds part of a
 * snapshot into one number, while experiment_hash runs the experiment's own hash feed through
 * SipHasher13 instead.
 */
#include "dnq_common/models/fingerprint.hpp"

#include <bit>
#include <cstring>
#include <span>

#include "dnq_common/models/undo_equality.hpp"
#include "dnq_common/utils/hasher.hpp"

namespace dnq_common::models {

namespace {

// A fast 64-bit fingerprint of a byte feed. Each step maps the running value one to one for a
// given word, so two feeds that differ in a single word always end apart.
class PrintSink final : public utils::HashSink {
  public:
    // Whole 8-byte words are mixed as they are. The 0 to 7 leftover bytes form one last word with
    // their count XORed in at bit 56, so an empty write still mixes once, and 3 bytes end apart
    // from the same 3 bytes plus a zero.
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
    // XOR with the word, multiplying by an odd constant and rotating can each be undone, which is
    // what makes a step one to one.
    void mix(std::uint64_t word) {
        value_ = std::rotl((value_ ^ word) * 0x9E3779B97F4A7C15ULL, 29);
    }
    std::uint64_t value() const { return value_; }

  private:
    std::uint64_t value_ = 0x243F6A8885A308D3ULL;
};

// Raw bit pattern, so 0.0 and -0.0 print differently.
std::uint64_t bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

// The length goes first, so moving an entry from one list into the next, as [a],[] against [],[a],
// changes the print.
void print_factors(PrintSink& sink, const std::vector<double>& factors) {
    sink.mix(factors.size());
    for (const double factor : factors) sink.mix(bits(factor));
}

// Every field in a word of its own place, so that a change of one field changes one word.
std::uint64_t lane_print(const Lane& lane) {
    PrintSink sink;
    // A control lane that is open, has a region, detection method 3 and threshold 10 packs to
    // 1|2|4|0x300|10<<32 = 0xA00000307.
    sink.mix(std::uint64_t{lane.is_control} | std::uint64_t{lane.settings.is_open} << 1 |
             std::uint64_t{lane.roi.has_value()} << 2 |
             static_cast<std::uint64_t>(lane.settings.background_detection_method) << 8 |
             std::uint64_t{lane.background_threshold} << 32);
    // Nothing more is mixed without a region; bit 2 of the first word already tells the two cases
    // apart.
    if (!lane.roi) return sink.value();
    const Region& roi = *lane.roi;
    sink.write(roi.id.bytes);
    sink.mix(std::uint64_t{roi.x} | std::uint64_t{roi.y} << 32);
    sink.mix(std::uint64_t{roi.width} | std::uint64_t{roi.height} << 32);
    if (!roi.intensity) return sink.value();
    const Intensity& intensity = *roi.intensity;
    sink.mix(std::uint64_t{intensity.raw_summed} | std::uint64_t{intensity.background} << 32);
    // The loading factor's presence shares this word at bit 32, so absent and present factors
    // differ before any factor bits are mixed.
    sink.mix(std::uint64_t{intensity.pixel_count} |
             std::uint64_t{intensity.loading_factor.has_value()} << 32);
    if (intensity.loading_factor) sink.mix(bits(*intensity.loading_factor));
    print_factors(sink, intensity.internal_factors);
    print_factors(sink, intensity.loading_adjusted_internal_factors);
    return sink.value();
}

}  // namespace

// Feeds the whole experiment through Experiment::hash and returns the 64-bit SipHasher13 result.
std::uint64_t experiment_hash(const Experiment& experiment) {
    utils::SipHasher13 hasher(0, 0);
    experiment.hash(hasher);
    return hasher.finish();
}

std::uint64_t image_print(const ImageData& image) {
    PrintSink sink;
    // Follows the control chain in a loop rather than by recursion, mixing each level into the
    // same sink. Bit 19 of the packed word marks whether another level follows.
    for (const ImageData* level = &image; level != nullptr;
         level = level->associated_control_image.get()) {
        sink.write_text(level->name);
        sink.write_text(level->rel_path.native());
        sink.mix(std::uint64_t{level->settings.invert} |
                 static_cast<std::uint64_t>(level->settings.quantification_method) << 8 |
                 std::uint64_t{level->roi_width_parity} << 16 |
                 std::uint64_t{level->roi_height_parity} << 17 |
                 std::uint64_t{level->base_path.has_value()} << 18 |
                 std::uint64_t{level->associated_control_image != nullptr} << 19);
        if (level->base_path) sink.write_text(level->base_path->native());
        sink.mix(level->lanes.size());
        // Each lane's print is taken on its own, so the lanes' work overlaps.
        for (const Lane& lane : level->lanes) sink.mix(lane_print(lane));
    }
    return sink.value();
}

// An absent experiment gives a default print with present left false.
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

// Images count here only through their 64-bit prints, while metadata, design and analysis are
// compared in full.
bool ExperimentPrint::operator==(const ExperimentPrint& other) const {
    return present == other.present && current_tab == other.current_tab &&
           metadata == other.metadata && design == other.design && analysis == other.analysis &&
           same_optional_path(state_file, other.state_file) && images == other.images;
}

// Design and analysis never enter this value, and image prints are mixed in their list order. An
// absent snapshot mixes nothing, so all absent snapshots share one value.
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
    // A result of 0 is turned into 1, so combined() never returns 0.
    return sink.value() == 0 ? 1 : sink.value();
}

}  // namespace dnq_common::models
