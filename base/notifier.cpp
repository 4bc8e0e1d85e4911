/*
 * Holds at most one pending handler and a one-shot ready_ flag under a mutex: notify() takes the
 * stored handler or sets the flag, and async_wait() either consumes the flag and completes at once
 * or stores its handler. Completions run after the lock is released, each posted by WaiterOf to
 * the handler's own executor.
 */
#include "base/notifier.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"

namespace zel {

namespace asio = boost::asio;
using boost::system::error_code;

// A waiting handler of any type, completed once, on its own executor.
struct Notifier::Waiter {
    virtual ~Waiter() = default;
    virtual void complete(error_code ec) = 0;
};

namespace {

// Wraps one concrete completion handler so the notifier can hold it behind a Waiter pointer.
template <class Handler>
struct WaiterOf final : Notifier::Waiter {
    explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
    void complete(error_code ec) override {
        auto ex = asio::get_associated_executor(handler);
        // Posting keeps notify() from running waiter code on its own thread.
        asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
};

}  // namespace

Notifier::Notifier() = default;
Notifier::~Notifier() = default;

void Notifier::notify() {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (!waiter_) {
            ready_ = true;
            return;
        }
        // Moving it out under the lock means a racing cancellation finds waiter_ empty, so the
        // handler completes once.
        waiter = std::move(waiter_);
    }
    waiter->complete({});
}

template <class Token>
auto Notifier::async_wait(Token&& token) {
    // The strong capture keeps the notifier alive while initiation is pending; the cancellation
    // handler below holds only a weak_ptr.
    auto init = [self = shared_from_this()](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        std::unique_lock lock(self->mutex_);
        if (self->ready_) {
            // Clearing the flag makes the event auto-reset: two notify() calls before a wait
            // satisfy only that one wait.
            self->ready_ = false;
            lock.unlock();
            waiter->complete({});
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Notifier>(self)](asio::cancellation_type) {
                auto me = weak.lock();
                if (!me) return;
                std::unique_ptr<Waiter> waiter;
                {
                    std::lock_guard lock(me->mutex_);
                    waiter = std::move(me->waiter_);
                }
                if (waiter) waiter->complete(asio::error::operation_aborted);
            });
        }
        // A second concurrent waiter replaces the first, which is told it
        // was cancelled rather than left hanging.
        auto previous = std::move(self->waiter_);
        self->waiter_ = std::move(waiter);
        lock.unlock();
        if (previous) previous->complete(asio::error::operation_aborted);
    };
    return asio::async_initiate<Token, void(error_code)>(std::move(init), token);
}

asio::awaitable<error_code> Notifier::wait() {
    auto [ec] = co_await async_wait(use_tuple);
    co_return ec;
}

asio::awaitable<bool> Notifier::wait_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto which = co_await (async_wait(use_tuple) || timer.async_wait(use_tuple));
    // True only when the notifier branch, index 0, finished first with no error; a timer win gives
    // index 1 and so false.
    co_return which.index() == 0 && !std::get<0>(std::get<0>(which));
}

}  // namespace zel
