#include "server/ui_rpc/agent_diff_review_locks.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/notifier.hpp"

namespace zel::server::ui_rpc {

namespace {

// A task waiting for a lock. `granted` is set, under the map's mutex, when
// the lock is handed to it; the wake-up alone is not the word, since a wait
// may time out just as the lock is handed over.
struct Waiter {
    std::shared_ptr<Notifier> wake = Notifier::make();
    bool granted = false;
};

struct Entry {
    std::deque<std::shared_ptr<Waiter>> waiters;  // the holder is not among them
    size_t users = 0;                             // the holder and the waiters
};

}  // namespace

struct AgentDiffReviewLocks::State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;

    void release(const std::string& id) {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard guard(mutex);
            auto it = entries.find(id);
            if (it == entries.end()) return;
            Entry& entry = it->second;
            if (--entry.users == 0) {
                entries.erase(it);
                return;
            }
            // Users left means waiters left: the lock passes straight on.
            next = std::move(entry.waiters.front());
            entry.waiters.pop_front();
            next->granted = true;
        }
        next->wake->notify();
    }

    // Ends a wait: true when the lock was handed to the waiter, else the
    // waiter leaves the queue (someone still holds the lock, so the entry
    // stays).
    bool settle(const std::string& id, const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard guard(mutex);
        if (waiter->granted) return true;
        Entry& entry = entries[id];
        std::erase(entry.waiters, waiter);
        --entry.users;
        return false;
    }
};

namespace {

// A wait that did not finish (its task was destroyed while suspended) must
// not leave the lock to a waiter that is gone.
struct PendingWait {
    std::shared_ptr<AgentDiffReviewLocks::State> state;
    const std::string& id;
    std::shared_ptr<Waiter> waiter;
    bool settled = false;

    ~PendingWait() {
        if (!settled && state->settle(id, waiter)) state->release(id);
    }
};

}  // namespace

AgentDiffReviewLocks::Guard::Guard(std::shared_ptr<State> state, std::string id)
    : state_(std::move(state)), id_(std::move(id)) {}

AgentDiffReviewLocks::Guard::Guard(Guard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(std::move(other.id_)) {}

AgentDiffReviewLocks::Guard::~Guard() {
    if (state_) state_->release(id_);
}

AgentDiffReviewLocks::AgentDiffReviewLocks() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<std::optional<AgentDiffReviewLocks::Guard>> AgentDiffReviewLocks::lock(
    std::string_view conversation_id, std::chrono::steady_clock::duration limit) {
    std::string id(conversation_id);
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard guard(state_->mutex);
        Entry& entry = state_->entries[id];
        if (entry.users++ == 0) co_return Guard(state_, std::move(id));
        entry.waiters.push_back(waiter);
    }
    PendingWait pending{state_, id, waiter};
    co_await waiter->wake->wait_for(limit);
    pending.settled = true;
    if (!state_->settle(id, waiter)) co_return std::nullopt;
    co_return Guard(state_, id);
}

size_t AgentDiffReviewLocks::size() const {
    std::lock_guard guard(state_->mutex);
    return state_->entries.size();
}

}  // namespace zel::server::ui_rpc
