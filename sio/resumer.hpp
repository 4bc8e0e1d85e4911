// Internal: how the WebSocket writers are woken. base/notifier.hpp is the
// general wait/wake primitive; the writers need two things it does not do,
// because a broadcast wakes one per client: resuming a writer right away when
// the waker runs on the writer's own thread, and taking writers' continuations
// to wake each thread once for many of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zel::sio::detail {

namespace asio = boost::asio;

// A parked coroutine's continuation and the executor it must run on, which
// counts it as outstanding work until it has run.
struct Continuation {
    asio::any_io_executor ex;
    asio::executor_work_guard<asio::any_io_executor> work;
    std::move_only_function<void()> resume;
};

// Whether the calling thread is running `ex` now (an io_context's executor or
// a strand; other kinds count as elsewhere).
inline bool runs_here(const asio::any_io_executor& ex) {
    if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->running_in_this_thread();
    return false;
}

// Parks one coroutine until it is woken, from any thread, without a timer:
// the wake runs the parked coroutine's continuation on its own executor. For
// the WebSocket writers, woken once per message sent to an idle client, where
// a timer would add a hop and a timer-queue update to every wake-up.
class Resumer {
public:
    // Returns when woken; at once when a wake came since the last wait.
    asio::awaitable<void> wait() {
        {
            std::lock_guard lock(mutex_);
            if (woken_) {
                woken_ = false;
                co_return;
            }
        }
        auto park = [this](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto work = asio::make_work_guard(ex);
            Continuation c{std::move(ex), std::move(work), [h = std::move(handler)]() mutable { std::move(h)(); }};
            std::unique_lock lock(mutex_);
            if (woken_) {
                woken_ = false;
                lock.unlock();
                asio::post(c.ex, std::move(c.resume));
                return;
            }
            parked_.emplace(std::move(c));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
    }

    // Resumes the parked coroutine: right here when the caller runs on its
    // executor (up to the coroutine's next wait, a write started), else by a
    // post to it. Without one parked, the next wait returns at once. Call
    // without holding locks the coroutine takes.
    void wake() {
        if (auto c = take()) {
            if (runs_here(c->ex))
                c->resume();
            else
                asio::post(c->ex, std::move(c->resume));
        }
    }

    // The same, for a caller that runs the continuation itself, on its
    // executor.
    std::optional<Continuation> take() {
        std::lock_guard lock(mutex_);
        if (!parked_) {
            woken_ = true;
            return std::nullopt;
        }
        std::optional<Continuation> c = std::move(parked_);
        parked_.reset();
        return c;
    }

private:
    std::mutex mutex_;
    bool woken_ = false;
    std::optional<Continuation> parked_;
};

// Wake-ups gathered while one message is queued for many clients. Waking a
// thread that sleeps in the kernel is the dear part of a delivery, so:
// - each executor is woken once, however many of its clients it serves;
// - the clients of the calling thread, which need no wake-up, are served
//   first, right here;
// - the other executors are woken as a binary tree: the caller wakes two,
//   and each woken executor wakes up to two more before serving its own
//   clients, so no thread pays for more than two wake-ups.
class WakeBatch {
public:
    WakeBatch() = default;
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;
    ~WakeBatch() { flush(); }

    void add(Continuation c) {
        for (auto& group : groups_) {
            if (group.ex == c.ex) {
                group.resumes.push_back(std::move(c));
                return;
            }
        }
        Group group{c.ex, {}};
        group.resumes.push_back(std::move(c));
        groups_.push_back(std::move(group));
    }

    // Call without holding locks the woken coroutines take.
    void flush() {
        std::vector<Group> groups = std::move(groups_);
        groups_.clear();
        auto here = std::ranges::find_if(groups, [](const Group& g) { return runs_here(g.ex); });
        if (here != groups.end()) {
            std::vector<Continuation> local = std::move(here->resumes);
            groups.erase(here);
            for (auto& c : local) c.resume();
        }
        wake_halves(std::move(groups));
    }

private:
    struct Group {
        asio::any_io_executor ex;
        std::vector<Continuation> resumes;
    };

    static void wake_halves(std::vector<Group> groups) {
        const auto mid = groups.begin() + static_cast<std::ptrdiff_t>(groups.size() / 2);
        wake(std::vector<Group>(std::make_move_iterator(groups.begin()), std::make_move_iterator(mid)));
        wake(std::vector<Group>(std::make_move_iterator(mid), std::make_move_iterator(groups.end())));
    }

    // Wakes the first group's executor, which wakes the rest, then runs its
    // continuations in order.
    static void wake(std::vector<Group> groups) {
        if (groups.empty()) return;
        auto ex = groups.front().ex;
        auto run = [groups = std::move(groups)]() mutable {
            std::vector<Continuation> mine = std::move(groups.front().resumes);
            groups.erase(groups.begin());
            wake_halves(std::move(groups));
            for (auto& c : mine) c.resume();
        };
        asio::post(ex, std::move(run));
    }

    std::vector<Group> groups_;
};

}  // namespace zel::sio::detail
