// A bounded queue between tasks: any number of senders, one receiver.
//
// Senders either queue without waiting (try_send: sent, full or closed) or
// wait for room (send). The receiver takes items in the order they entered.
// The queue closes when its receiver is dropped or closed: items still queued
// are discarded, later sends are refused, and senders waiting for room are
// released at once. When every sender is gone, the receiver gets what is
// left and then nothing. Waits resume on the waiter's own executor (Notifier).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/notifier.hpp"

namespace zel {

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
struct AsyncQueueState {
    explicit AsyncQueueState(size_t cap) : capacity(cap) {}

    const size_t capacity;
    std::mutex mutex;
    std::deque<T> items;        // guarded by mutex
    size_t senders = 0;         // guarded by mutex
    bool closed = false;        // guarded by mutex; the receiver is gone or closed
    std::vector<std::shared_ptr<Notifier>> room_waiters;  // guarded by mutex
    const std::shared_ptr<Notifier> receiver_wake = Notifier::make();

    // Wakes every sender waiting for room; each checks again. A woken sender
    // that finds the queue full again waits anew, so one that stopped waiting
    // (its task was dropped) cannot keep the room from the others.
    static void wake(std::vector<std::shared_ptr<Notifier>> waiters) {
        for (auto& w : waiters) w->notify();
    }
};

}  // namespace detail

template <class T>
class AsyncReceiver;

// A sending handle; copies count as further senders.
template <class T>
class AsyncSender {
public:
    AsyncSender() = default;
    AsyncSender(const AsyncSender& o) : state_(o.state_) { add_sender(); }
    AsyncSender(AsyncSender&& o) noexcept : state_(std::move(o.state_)) {}
    AsyncSender& operator=(const AsyncSender& o) {
        if (this != &o) {
            AsyncSender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    AsyncSender& operator=(AsyncSender&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~AsyncSender() { reset(); }

    // Queues `value` without waiting; it is dropped unless sent.
    TrySend try_send(T value) const {
        if (!state_) return TrySend::closed;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return TrySend::closed;
            if (state_->items.size() >= state_->capacity) return TrySend::full;
            state_->items.push_back(std::move(value));
        }
        state_->receiver_wake->notify();
        return TrySend::sent;
    }

    // Queues `value`, waiting for room; false (the value dropped) when the
    // queue is or becomes closed.
    boost::asio::awaitable<bool> send(T value) const {
        auto state = state_;
        if (!state) co_return false;
        for (;;) {
            auto room = Notifier::make();
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(value));
                    break;
                }
                state->room_waiters.push_back(room);
            }
            if (co_await room->wait()) co_return false;  // the wait was cancelled
        }
        state->receiver_wake->notify();
        co_return true;
    }

    // Whether the receiver is gone (or this handle is empty).
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Drops this handle; the receiver learns when the last one goes.
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->receiver_wake->notify();
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_queue(size_t capacity);
    explicit AsyncSender(std::shared_ptr<detail::AsyncQueueState<T>> state) : state_(std::move(state)) {
        add_sender();
    }
    void add_sender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    std::shared_ptr<detail::AsyncQueueState<T>> state_;
};

// The receiving handle: one per queue, used by one task at a time.
template <class T>
class AsyncReceiver {
public:
    AsyncReceiver() = default;
    AsyncReceiver(AsyncReceiver&& o) noexcept : state_(std::move(o.state_)) {}
    AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    AsyncReceiver(const AsyncReceiver&) = delete;
    AsyncReceiver& operator=(const AsyncReceiver&) = delete;
    ~AsyncReceiver() { close(); }

    // The next item if one is queued.
    std::optional<T> try_receive() {
        bool unused = false;
        return take(unused);
    }

    // The next item, waiting while there is none; nothing once every sender
    // is gone and the queue is empty, after close(), or when the wait is
    // cancelled.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            bool finished = false;
            if (auto item = take(finished)) co_return item;
            if (finished) co_return std::nullopt;
            if (co_await state->receiver_wake->wait()) co_return std::nullopt;
        }
    }

    // Closes the queue: queued items are discarded, senders waiting for room
    // are released, later sends are refused.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        std::vector<std::shared_ptr<Notifier>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            dropped.swap(state_->items);
            waiters.swap(state_->room_waiters);
        }
        detail::AsyncQueueState<T>::wake(std::move(waiters));
        state_.reset();
    }

    // How many items wait (for tests and reports).
    size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <class U>
    friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_queue(size_t capacity);
    explicit AsyncReceiver(std::shared_ptr<detail::AsyncQueueState<T>> state) : state_(std::move(state)) {}

    // Pops the front item; `finished` tells that none will come.
    std::optional<T> take(bool& finished) {
        if (!state_) {
            finished = true;
            return std::nullopt;
        }
        std::optional<T> item;
        std::vector<std::shared_ptr<Notifier>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) {
                finished = state_->senders == 0 || state_->closed;
                return std::nullopt;
            }
            item.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            waiters.swap(state_->room_waiters);
        }
        detail::AsyncQueueState<T>::wake(std::move(waiters));
        return item;
    }

    std::shared_ptr<detail::AsyncQueueState<T>> state_;
};

// A new queue holding at most `capacity` items, its first sender and its
// receiver.
template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_queue(size_t capacity) {
    auto state = std::make_shared<detail::AsyncQueueState<T>>(capacity);
    return {AsyncSender<T>(state), AsyncReceiver<T>(state)};
}

}  // namespace zel
