// Channels between the framework's own operating-system threads (the reactor,
// the peer's relays and whoever reads or subscribes). They block the calling
// thread, so they are never used on the server's I/O threads.
//
// - `Channel<T>`: any number of senders, one receiver. A capacity of 0 means
//   "no fixed bound" and is used only where each item stands for a resource
//   that already exists (a spawned child, an opened log), so the number of
//   items is bounded by what made them. The receiver sees everything queued
//   and then the end once every sender is gone; a cancel (`Canceller`) ends
//   its waits at once.
// - `Broadcast<T>`: every receiver sees every value sent after it subscribed;
//   one that falls `capacity` values behind loses the oldest and is told how
//   many it missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zel::brine {

enum class ChannelSend { sent, full, closed };

namespace detail {

// Sender counting shared by both kinds of channel: the receivers learn that
// every sender is gone when the count reaches 0.
template <class State>
void add_sender(const std::shared_ptr<State>& state) {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    ++state->senders;
}

template <class State>
void release_sender(std::shared_ptr<State>& state) {
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        --state->senders;
    }
    state->ready.notify_all();
    state.reset();
}

template <class T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}
    const size_t capacity;  // 0: no fixed bound
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver_gone = false;
    bool cancelled = false;
};

}  // namespace detail

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
public:
    ChannelSender() = default;
    ChannelSender(const ChannelSender& o) : state_(o.state_) { add(); }
    ChannelSender(ChannelSender&& o) noexcept : state_(std::move(o.state_)) {}
    ChannelSender& operator=(ChannelSender o) noexcept {
        release();
        state_ = std::move(o.state_);
        return *this;
    }
    ~ChannelSender() { release(); }

    // Queues without waiting: `full` when the bound is reached, `closed`
    // when the receiver is gone (the item is dropped either way).
    ChannelSend try_send(T value) {
        if (!state_) return ChannelSend::closed;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return ChannelSend::closed;
            if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return ChannelSend::full;
            state_->items.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return ChannelSend::sent;
    }

    // As `try_send` for each value in order, under one lock and with one
    // wake-up: `sent` when all were queued, else what stopped the first one
    // that was not (it and the rest are dropped).
    ChannelSend try_send_all(std::vector<T>& values) {
        if (!state_) return ChannelSend::closed;
        ChannelSend outcome = ChannelSend::sent;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return ChannelSend::closed;
            for (auto& value : values) {
                if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
                    outcome = ChannelSend::full;
                    break;
                }
                state_->items.push_back(std::move(value));
            }
        }
        state_->ready.notify_one();
        return outcome;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(size_t capacity);
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add(); }
    void add() { detail::add_sender(state_); }
    void release() { detail::release_sender(state_); }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Ends the receiver's waits from another thread; copies share the one switch.
template <class T>
class ChannelCanceller {
public:
    void cancel() const {
        if (auto s = state_.lock()) {
            {
                std::lock_guard lock(s->mutex);
                s->cancelled = true;
            }
            s->ready.notify_all();
        }
    }

private:
    friend class ChannelReceiver<T>;
    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~ChannelReceiver() { close(); }

    // The next item; nothing once every sender is gone and the queue is
    // empty, or once cancelled.
    std::optional<T> recv() { return recv_until(std::nullopt); }
    // As `recv`, giving up (nothing, `timed_out()` true) after `limit`.
    std::optional<T> recv_for(std::chrono::steady_clock::duration limit) {
        return recv_until(std::chrono::steady_clock::now() + limit);
    }
    // Takes an item that is already waiting.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        return v;
    }
    // Every sender is gone (items may still be queued).
    bool disconnected() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }
    bool timed_out() const { return timed_out_; }

    ChannelCanceller<T> canceller() const {
        ChannelCanceller<T> c;
        c.state_ = state_;
        return c;
    }

    // Drops what is queued and refuses later sends.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(size_t capacity);
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::optional<T> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        timed_out_ = false;
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return state_->cancelled || !state_->items.empty() || state_->senders == 0; };
        if (deadline) {
            if (!state_->ready.wait_until(lock, *deadline, ready)) {
                timed_out_ = true;
                return std::nullopt;
            }
        } else {
            state_->ready.wait(lock, ready);
        }
        if (state_->cancelled || state_->items.empty()) return std::nullopt;
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        return v;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    bool timed_out_ = false;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

// ---------------------------------------------------------------------------

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> ring;       // the last `capacity` values
    uint64_t next_seq = 0;    // sequence number of the next value sent
    size_t senders = 0;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        add();
    }
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) { add(); }
    BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        release();
        state_ = std::move(o.state_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Never waits: a full ring drops its oldest value.
    void send(T value) {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->ring.push_back(std::move(value));
            if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
            ++state_->next_seq;
        }
        state_->ready.notify_all();
    }

    // A receiver of the values sent from now on.
    BroadcastReceiver<T> subscribe() const;

private:
    void add() { detail::add_sender(state_); }
    void release() { detail::release_sender(state_); }
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

// What a broadcast receiver gets: a value, the number of values it missed by
// falling behind, the end (every sender gone), or nothing within the limit.
struct BroadcastLagged {
    uint64_t missed = 0;
};
struct BroadcastClosed {};
struct BroadcastTimeout {};

template <class T>
class BroadcastReceiver {
public:
    using Received = std::variant<T, BroadcastLagged, BroadcastClosed, BroadcastTimeout>;

    BroadcastReceiver() = default;

    Received recv_for(std::chrono::steady_clock::duration limit) {
        if (!state_) return BroadcastClosed{};
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return state_->next_seq > seq_ || state_->senders == 0; };
        if (!state_->ready.wait_for(lock, limit, ready)) return BroadcastTimeout{};
        if (state_->next_seq <= seq_) return BroadcastClosed{};
        const uint64_t oldest = state_->next_seq - state_->ring.size();
        if (seq_ < oldest) {
            const uint64_t missed = oldest - seq_;
            seq_ = oldest;
            return BroadcastLagged{missed};
        }
        T v = state_->ring[static_cast<size_t>(seq_ - oldest)];
        ++seq_;
        return v;
    }

private:
    friend class BroadcastSender<T>;
    std::shared_ptr<detail::BroadcastState<T>> state_;
    uint64_t seq_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    BroadcastReceiver<T> r;
    if (!state_) return r;
    r.state_ = state_;
    std::lock_guard lock(state_->mutex);
    r.seq_ = state_->next_seq;
    return r;
}

}  // namespace zel::brine
