// Internal: wakes one coroutine that waits on it from its own executor, from
// any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace zel::sio::detail {

namespace asio = boost::asio;

// A wake posted while the waiter is between its check and its wait still
// lands, because both run on the waiter's executor (one thread, or a strand)
// and the waiter does not yield in between. Waiters check their condition
// again after every wake-up.
class Waker {
public:
    explicit Waker(asio::any_io_executor ex) : timer_(std::make_shared<asio::steady_timer>(std::move(ex))) {}

    // Returns true when woken, false when `limit` passed.
    asio::awaitable<bool> wait(asio::steady_timer::duration limit) {
        timer_->expires_after(limit);
        auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
        co_return ec == asio::error::operation_aborted;
    }
    asio::awaitable<void> wait() {
        timer_->expires_at(asio::steady_timer::time_point::max());
        co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void wake() const {
        asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace zel::sio::detail
