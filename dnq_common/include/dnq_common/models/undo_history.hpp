#pragma once
// The undo history: states of the open experiment kept as undo and redo points.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dnq_common/models/experiment.hpp"

namespace dnq_common::models {

/// The undo history over optional experiments. Times are the toolkit's input time in seconds;
/// differences are taken in single precision. Every state it keeps (points, redos, the pending
/// copy) is held without decoded pixels, with each image not yet tried. A state it yields shows
/// the tab where the change it undoes or redoes was made.
///
/// Kept states share the images they have in common (immutable copies), and an image is compared
/// in full only when its fingerprint differs, so feeding a frame costs what changed in it, not
/// the size of the experiment.
class UndoHistory {
  public:
    using State = std::optional<Experiment>;

    struct Settings {
        std::size_t max_undos = 100;
        /// An edit becomes an undo point once the state stayed unchanged this long.
        float stable_time = 1.0F;
        /// ... or once it kept changing this long.
        float auto_save_interval = 30.0F;
    };

    UndoHistory() = default;
    explicit UndoHistory(Settings settings) : settings_(settings) {}

    const Settings& settings() const { return settings_; }

    /// Once per frame with an open experiment.
    void feed_state(double now, const State& current);
    /// `feed_state` with the fingerprints of the current images taken already
    /// (`image_print` of each, in order).
    void feed_state(double now, const State& current, std::span<const std::uint64_t> prints);
    bool has_undo(const State& current) const;
    bool has_redo(const State& current) const;
    /// The state to show after an undo, if any.
    std::optional<State> undo(const State& current);
    /// The state to show after a redo, if any.
    std::optional<State> redo(const State& current);

    std::size_t undo_count() const { return undos_.size(); }
    std::size_t redo_count() const { return redos_.size(); }
    bool has_pending_change() const { return pending_.has_value(); }

  private:
    /// One state as the history keeps it: the experiment without its images, and the images as
    /// shared immutable copies with their fingerprints.
    struct Kept {
        State top;
        std::vector<std::shared_ptr<const ImageData>> images;
        std::vector<std::uint64_t> prints;
    };
    struct PendingChange {
        double start_time = 0.0;
        double latest_change_time = 0.0;
        Kept latest_state;
    };

    static bool same(const Kept& kept, const State& current, std::span<const std::uint64_t> prints);
    static bool same(const Kept& a, const Kept& b);
    /// A kept copy of `current`, sharing the images it has in common with `base`.
    static Kept keep(const State& current, std::span<const std::uint64_t> prints, const Kept* base);
    static State restore(const Kept& kept);
    const Kept* newest_kept() const;

    void add_undo(Kept kept);

    Settings settings_;
    std::vector<Kept> undos_;  // oldest first
    std::vector<Kept> redos_;
    std::optional<PendingChange> pending_;
};

}  // namespace dnq_common::models
