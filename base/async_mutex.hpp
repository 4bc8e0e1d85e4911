// A mutex for tasks: `co_await mutex.lock()` suspends the task, never the
// thread, so it may be held across a `co_await` (a start that waits for a
// blocking-pool job, say) while other tasks on the same threads go on.
//
// Waiters are woken one at a time in the order they queued. A woken waiter
// takes the lock when it is free, or queues again behind the others. A wait
// is cancellable (it can be raced with `operator||`); a cancelled waiter that
// had been woken passes the wake on, so no other waiter is left asleep.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/notifier.hpp"

namespace zel {

class AsyncMutex {
public:
    // Holds the lock until it is destroyed or `unlock`ed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                mutex_ = std::exchange(o.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (auto* m = std::exchange(mutex_, nullptr)) m->release();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The lock, at once when it is free; nothing when the wait was cancelled.
    boost::asio::awaitable<std::optional<Guard>> lock() {
        // Leaves the queue however the wait ends: a cancellation may also
        // arrive as an exception that unwinds this frame.
        struct Leave {
            AsyncMutex* m;
            std::shared_ptr<Notifier> me;
            bool queued = false;
            ~Leave() {
                if (queued) m->abandon(me);
            }
        } leave{this, Notifier::make()};
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                leave.queued = false;
                if (!locked_) {
                    locked_ = true;
                    co_return std::optional<Guard>(Guard(this));
                }
                waiters_.push_back(leave.me);
                leave.queued = true;
            }
            if (co_await leave.me->wait()) co_return std::nullopt;
        }
    }

    // The lock if it is free now.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

private:
    void release() {
        std::shared_ptr<Notifier> next;
        {
            std::lock_guard lock(mutex_);
            locked_ = false;
            if (!waiters_.empty()) {
                next = std::move(waiters_.front());
                waiters_.pop_front();
            }
        }
        if (next) next->notify();
    }

    // A cancelled waiter leaves the queue; one that was already woken hands
    // the wake to the next waiter, as it will not take the lock itself.
    void abandon(const std::shared_ptr<Notifier>& me) {
        std::shared_ptr<Notifier> next;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(waiters_.begin(), waiters_.end(), me);
            if (it != waiters_.end()) {
                waiters_.erase(it);
                return;
            }
            if (!locked_ && !waiters_.empty()) {
                next = std::move(waiters_.front());
                waiters_.pop_front();
            }
        }
        if (next) next->notify();
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Notifier>> waiters_;
};

}  // namespace zel
