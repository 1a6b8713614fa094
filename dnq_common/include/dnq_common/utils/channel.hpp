#pragma once
// An unbounded first-in-first-out channel between threads: any number of senders, one receiver.
// Sending never waits. The channel is closed for the receiver once every sender is gone (or a
// closer closed it) and what was queued has been taken; it is closed for the senders once the
// receiver is gone (or a closer closed it).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dnq_common::utils {

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;

    /// No further value can arrive (callers hold `mutex`).
    bool sending_ended() const { return senders == 0 || closed; }
};

}  // namespace channel_detail

/// A send that found the channel closed; the value comes back to the caller.
template <class T>
struct SendError {
    T value;
};

/// Why `try_recv` returned nothing.
enum class TryRecvError {
    /// Nothing queued, but a value may still come.
    Empty,
    /// Nothing queued and nothing can come any more.
    Closed,
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class ChannelCloser;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

/// A sending end. Copies are further senders of the same channel.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    /// Queues `value` without waiting; fails, handing the value back, when the channel is
    /// closed for senders.
    std::expected<void, SendError<T>> send(T value) {
        if (!state_) return std::unexpected(SendError<T>{std::move(value)});
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->closed) {
                return std::unexpected(SendError<T>{std::move(value)});
            }
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return {};
    }

    /// True once a send would fail.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive || state_->closed;
    }

    /// A handle that can close the channel without counting as a sender.
    ChannelCloser<T> closer() const { return ChannelCloser<T>(state_); }

  private:
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

/// The receiving end; move-only. Dropping it closes the channel and drops what is queued.
template <class T>
class Receiver {
  public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    /// Waits for the next value; empty once the channel is closed and drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->sending_ended(); });
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    /// The next value if one is queued, without waiting.
    std::expected<T, TryRecvError> try_recv() {
        if (!state_) return std::unexpected(TryRecvError::Closed);
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::unexpected(state_->sending_ended() ? TryRecvError::Closed
                                                           : TryRecvError::Empty);
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

  private:
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        // `dropped` is destroyed here, outside the lock: a value's destructor may be slow.
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

/// Closes a channel on behalf of its owner: sends fail from then on, the receiver still takes
/// what was queued and then sees the channel closed. Does not keep the channel open.
template <class T>
class ChannelCloser {
  public:
    ChannelCloser() = default;

    void close() {
        auto state = state_.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
        }
        state->ready.notify_all();
    }

  private:
    friend class Sender<T>;
    explicit ChannelCloser(const std::shared_ptr<channel_detail::State<T>>& state)
        : state_(state) {}

    std::weak_ptr<channel_detail::State<T>> state_;
};

/// A new open channel: one sender (copy it for more) and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace dnq_common::utils
