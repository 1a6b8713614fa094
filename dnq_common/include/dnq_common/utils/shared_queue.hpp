#pragma once
// A queue that any thread adds to, waiting for its lock, and that the interface empties once a
// frame without ever waiting: when the lock is held, the frame skips the queue. The program keeps
// two, one for alerts and one for toasts; the container decides how the reader may take items
// out (a deque where the oldest go first).
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace dnq_common::utils {

template <class Container>
class SharedQueue {
  public:
    using Item = typename Container::value_type;

    /// The queued items, held under the queue's lock for as long as this object lives.
    class Locked {
      public:
        /// Oldest first; the reader removes what it has dealt with.
        Container& items() { return *items_; }

      private:
        friend SharedQueue;
        Locked(std::unique_lock<std::mutex> lock, Container& items)
            : lock_(std::move(lock)), items_(&items) {}

        std::unique_lock<std::mutex> lock_;
        Container* items_;
    };

    /// Appends `item` at the back, waiting for the lock while it is held. False, with the item
    /// dropped, when the lock cannot be taken at all; the caller says so in its own words.
    bool push(Item item) {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        try {
            lock.lock();
        } catch (const std::system_error&) {
            return false;
        }
        items_.push_back(std::move(item));
        return true;
    }

    /// The items if the lock is free right now; empty when it is held.
    std::optional<Locked> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Locked(std::move(lock), items_);
    }

  private:
    std::mutex mutex_;
    Container items_;
};

}  // namespace dnq_common::utils
