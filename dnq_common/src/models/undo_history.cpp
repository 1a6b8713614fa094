/*
 * Keeps an undo stack and a redo stack of experiment states, each stored as a Kept: the fields
 * outside the images, one shared copy per image and a 64-bit print per image. The caller feeds the
 * current state repeatedly through feed_state. The first state is kept at once, and a later change
 * opens a pending copy. That copy becomes an undo once the state has held still for stable_time,
 * or once auto_save_interval has passed since the change began. An image whose print matches the
 * newest kept state at its position shares that state's copy, and undo and redo move kept states
 * between the stacks and rebuild full experiments with restore.
 */
#include "dnq_common/models/undo_history.hpp"

#include <utility>

#include "dnq_common/models/fingerprint.hpp"
#include "dnq_common/models/undo_equality.hpp"

namespace dnq_common::models {

namespace {

// A copy of one image for the history: control copies included, without decoded pixels and
// not yet tried, so a kept state holds the experiment's data and nothing the decoder made.
std::shared_ptr<const ImageData> kept_image(const ImageData& image) {
    auto copy = std::make_shared<ImageData>(image);
    for (ImageData* level = copy.get(); level != nullptr;
         level = level->associated_control_image.get()) {
        level->processor.reset();
        level->load_state = ImageLoadState::NotTried;
    }
    return copy;
}

// The experiment without its images.
UndoHistory::State top_of(const UndoHistory::State& state) {
    if (!state) return std::nullopt;
    Experiment top;
    // The tab is kept though never compared, so that undo can return the view to it.
    top.current_tab = state->current_tab;
    top.metadata = state->metadata;
    top.design = state->design;
    top.analysis = state->analysis;
    top.state_file = state->state_file;
    return top;
}

std::vector<std::uint64_t> prints_of(const UndoHistory::State& state) {
    std::vector<std::uint64_t> prints;
    if (!state) return prints;
    prints.reserve(state->data.images.size());
    for (const ImageData& image : state->data.images) prints.push_back(image_print(image));
    return prints;
}

}  // namespace

bool UndoHistory::same(const Kept& kept, const State& current,
                       std::span<const std::uint64_t> prints) {
    if (kept.top.has_value() != current.has_value()) return false;
    if (!current) return true;
    if (!same_top(*kept.top, *current)) return false;
    const std::vector<ImageData>& images = current->data.images;
    if (kept.images.size() != images.size()) return false;
    // Images are compared position by position, so the same images in another order count as a
    // change.
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Equal prints are the same data; different prints may still compare equal (a NaN
        // with another payload, -0.0 for 0.0, a path spelt otherwise).
        if (kept.prints[i] != prints[i] && !same_image(*kept.images[i], images[i])) return false;
    }
    return true;
}

bool UndoHistory::same(const Kept& a, const Kept& b) {
    if (a.top.has_value() != b.top.has_value()) return false;
    if (!a.top) return true;
    if (!same_top(*a.top, *b.top)) return false;
    if (a.images.size() != b.images.size()) return false;
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        // The same shared copy or an equal print settles a position without a full comparison.
        if (a.images[i] == b.images[i] || a.prints[i] == b.prints[i]) continue;
        if (!same_image(*a.images[i], *b.images[i])) return false;
    }
    return true;
}

UndoHistory::Kept UndoHistory::keep(const State& current, std::span<const std::uint64_t> prints,
                                    const Kept* base) {
    Kept kept{top_of(current), {}, {prints.begin(), prints.end()}};
    if (!current) return kept;
    const std::vector<ImageData>& images = current->data.images;
    kept.images.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Editing one image of five copies only that one; the other four reuse the base's
        // pointers.
        const bool shared =
            base != nullptr && i < base->images.size() && base->prints[i] == prints[i];
        kept.images.push_back(shared ? base->images[i] : kept_image(images[i]));
    }
    return kept;
}

UndoHistory::State UndoHistory::restore(const Kept& kept) {
    State state = kept.top;
    if (!state) return state;
    state->data.images.reserve(kept.images.size());
    // Each image is copied out of its shared copy, so editing the restored state leaves the
    // history untouched.
    for (const auto& image : kept.images) state->data.images.push_back(*image);
    return state;
}

const UndoHistory::Kept* UndoHistory::newest_kept() const {
    if (pending_) return &pending_->latest_state;
    return undos_.empty() ? nullptr : &undos_.back();
}

void UndoHistory::add_undo(Kept kept) {
    // A state equal to the top undo is not pushed twice, and once max_undos is exceeded the oldest
    // undos go first.
    if (undos_.empty() || !same(undos_.back(), kept)) undos_.push_back(std::move(kept));
    while (undos_.size() > settings_.max_undos) undos_.erase(undos_.begin());
    pending_.reset();
}

void UndoHistory::feed_state(double now, const State& current) {
    const std::vector<std::uint64_t> prints = prints_of(current);
    feed_state(now, current, prints);
}

void UndoHistory::feed_state(double now, const State& current,
                             std::span<const std::uint64_t> prints) {
    // The first state fed becomes the baseline that later changes are undone back to.
    if (undos_.empty()) {
        add_undo(keep(current, prints, nullptr));
        return;
    }
    // Back at the top undo, as after typing a value and then typing the old one back: the pending
    // change is dropped and nothing is recorded.
    if (same(undos_.back(), current, prints)) {
        pending_.reset();
        return;
    }
    redos_.clear();
    if (!pending_) {
        pending_ = PendingChange{now, now, keep(current, prints, &undos_.back())};
    } else if (same(pending_->latest_state, current, prints)) {
        if (static_cast<float>(now - pending_->latest_change_time) >= settings_.stable_time) {
            // The pending copy is the same data, seen where the change was last made.
            add_undo(std::move(pending_->latest_state));
        }
    } else if (static_cast<float>(now - pending_->start_time) >= settings_.auto_save_interval) {
        add_undo(keep(current, prints, newest_kept()));
    } else {
        pending_->latest_change_time = now;
        pending_->latest_state = keep(current, prints, newest_kept());
    }
}

bool UndoHistory::has_undo(const State& current) const {
    // A single entry that differs from the current state can still be undone, since the unkept
    // change goes back to it.
    return undos_.size() >= 2 ||
           (undos_.size() == 1 && !same(undos_.back(), current, prints_of(current)));
}

bool UndoHistory::has_redo(const State& current) const {
    return !redos_.empty() && !undos_.empty() && same(undos_.back(), current, prints_of(current));
}

std::optional<UndoHistory::State> UndoHistory::undo(const State& current) {
    if (!has_undo(current)) return std::nullopt;
    const std::vector<std::uint64_t> prints = prints_of(current);
    pending_.reset();
    // When the top undo is the current state, it moves to the redos and the one below it is
    // restored; otherwise the unkept current state becomes the redo and the top undo is restored.
    if (same(undos_.back(), current, prints)) {
        redos_.push_back(std::move(undos_.back()));
        undos_.pop_back();
    } else {
        redos_.push_back(keep(current, prints, &undos_.back()));
    }
    if (undos_.empty()) return std::nullopt;
    State yielded = restore(undos_.back());
    // The view returns to where the undone change was made, so the user sees what went back.
    if (yielded && redos_.back().top) yielded->current_tab = redos_.back().top->current_tab;
    return yielded;
}

std::optional<UndoHistory::State> UndoHistory::redo(const State& current) {
    if (!undos_.empty() && !same(undos_.back(), current, prints_of(current))) {
        // A change since the last undo voids the redos.
        redos_.clear();
        return std::nullopt;
    }
    if (redos_.empty()) return std::nullopt;
    // The redo becomes the top undo again, and its state is restored.
    undos_.push_back(std::move(redos_.back()));
    redos_.pop_back();
    return restore(undos_.back());
}

}  // namespace dnq_common::models
