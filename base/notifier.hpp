// The one wait/wake primitive: an auto-reset event for one waiter at a time.
//
// notify() may be called from any thread; the waiter is resumed on its own
// executor, never on the notifier's. A notification sent while nobody waits is
// kept (once) for the next wait, so a wake between a waiter's check and its
// wait is never lost. A wait is cancellable per operation, so it can be raced
// with `operator||` of awaitable_operators.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace zel {

class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    // Shared ownership is required: a pending wait keeps the notifier alive.
    static std::shared_ptr<Notifier> make() { return std::make_shared<Notifier>(); }
    Notifier();
    ~Notifier();

    // Wakes the waiter, or marks the next wait to complete at once.
    void notify();

    // Completes with no error once notified (at once when a notification is
    // pending), or with operation_aborted when cancelled.
    boost::asio::awaitable<boost::system::error_code> wait();
    // True when notified, false when `limit` passed first.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

    struct Waiter;

private:
    template <class Token>
    auto async_wait(Token&& token);

    std::mutex mutex_;
    bool ready_ = false;
    std::unique_ptr<Waiter> waiter_;
};

}  // namespace zel
