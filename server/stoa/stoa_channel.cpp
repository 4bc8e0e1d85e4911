// The store's channel and its subscriptions.
#include "server/stoa/stoa_channel.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zel::server {

namespace asio = boost::asio;

namespace stoa_detail {
namespace {

using Item = StoaSubscription::Item;
using Kind = StoaSubscription::Kind;
using StatePtr = std::shared_ptr<StoaSubscription::State>;

// The next item for `s`, with the channel's mutex held.
std::optional<Item> take_locked(Channel& ch, StoaSubscription::State& s) {
    // Cancellation wins over everything: records still in the ring are not handed out once the
    // subscription is cancelled.
    if (s.cancelled) return Item{Kind::closed, nullptr, 0};
    // The ring holds sequence numbers [oldest, next_seq). With next_seq 300 and 256 records kept,
    // oldest is 44.
    uint64_t oldest = ch.next_seq - ch.ring.size();
    // A subscriber at 10 in that case gets lagged with missed 34 and moves to 44. Its next calls
    // return records from there.
    if (s.next < oldest) {
        Item lag{Kind::lagged, nullptr, oldest - s.next};
        s.next = oldest;
        return lag;
    }
    // The sequence number minus oldest is the record's index in the ring.
    if (s.next < ch.next_seq) return Item{Kind::record, ch.ring[s.next++ - oldest], 0};
    // Changes are reported only after every ready record is taken. Copying the whole count folds
    // any number of announcements into one item.
    if (s.with_changes && s.changes_seen != ch.changes) {
        s.changes_seen = ch.changes;
        return Item{Kind::changed, nullptr, 0};
    }
    // Closed comes last, so records and a pending change are still delivered after close.
    if (ch.closed) return Item{Kind::closed, nullptr, 0};
    return std::nullopt;
}

// Wakes the subscribers collected under the lock, after it was released (a
// notifier takes a lock of its own).
void wake_all(const std::vector<StatePtr>& states) {
    // Runs after the channel's mutex is released, so a notifier's own lock is never taken under
    // it.
    for (const auto& s : states) s->notifier->notify();
}

}  // namespace

void Handoff::run() {
    // relay_ points at the channel's relay, which lock_ guards, so close cannot swap it out
    // mid-call. An empty function is skipped.
    if (relay_ && *relay_) (*relay_)(item_);
    relay_ = nullptr;
    item_.reset();
    // Releasing the relay lock lets the next send's handoff take it. Relays therefore see records
    // one at a time in send order.
    if (lock_.owns_lock()) lock_.unlock();
}

Handoff Channel::send(std::shared_ptr<const StoaPublished> item) {
    std::vector<StatePtr> wake;
    {
        std::lock_guard lock(mutex);
        // The empty Handoff returned here owns no lock, so its run() does nothing.
        if (closed) return {};
        ring_bytes += item->line.size();
        ring.push_back(item);
        // The newest record always stays, whatever its size.
        while (ring.size() > capacity || (ring_bytes > byte_capacity && ring.size() > 1)) {
            ring_bytes -= ring.front()->line.size();
            ring.pop_front();
        }
        // next_seq counts every record ever sent, including evicted ones.
        ++next_seq;
        // Subscriptions that are gone are pruned here while the live ones are collected for
        // waking.
        std::erase_if(subscribers, [&](const std::weak_ptr<StoaSubscription::State>& weak) {
            auto s = weak.lock();
            if (!s) return true;
            wake.push_back(std::move(s));
            return false;
        });
    }
    wake_all(wake);
    // This lock is taken only after the channel's mutex is released. It blocks until the previous
    // record's handoff has run.
    std::unique_lock relay_lock(relay_mutex);
    if (!relay) return {};
    return Handoff(std::move(relay_lock), &relay, std::move(item));
}

void Channel::set_relay(StoaRelay fn) {
    // Set after close it is never called: send stops at a closed channel.
    std::lock_guard relay_lock(relay_mutex);
    relay = std::move(fn);
}

void Channel::announce_change() {
    std::vector<StatePtr> wake;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        // A counter, not a flag: each subscriber compares it with its own changes_seen.
        ++changes;
        for (const auto& weak : subscribers) {
            auto s = weak.lock();
            if (s && s->with_changes) wake.push_back(std::move(s));
        }
    }
    wake_all(wake);
}

void Channel::close() {
    std::vector<StatePtr> wake;
    {
        std::lock_guard lock(mutex);
        // A second close does nothing.
        if (closed) return;
        closed = true;
        for (const auto& weak : subscribers) {
            if (auto s = weak.lock()) wake.push_back(std::move(s));
        }
        // Live states still see the close through their channel pointer in take_locked.
        subscribers.clear();
    }
    wake_all(wake);
    // This ends the shared check's pause, and keep_checking then returns false because the channel
    // is closed.
    check_wake->notify();
    // Waits for a record being relayed; later ones reach no relay.
    StoaRelay gone;
    {
        std::lock_guard relay_lock(relay_mutex);
        // The old relay is moved out and is destroyed only after relay_mutex is released.
        gone = std::move(relay);
        relay = nullptr;
    }
}

std::shared_ptr<StoaSubscription::State> Channel::subscribe(const std::shared_ptr<Channel>& channel,
                                                            bool with_changes) {
    auto state = std::make_shared<StoaSubscription::State>();
    state->channel = channel;
    state->with_changes = with_changes;
    std::lock_guard lock(channel->mutex);
    // A new subscriber starts at the current sequence and change count, so it gets nothing sent or
    // announced before it arrived.
    state->next = channel->next_seq;
    state->changes_seen = channel->changes;
    // A closed channel keeps no subscribers: take_locked reports it closed.
    if (!channel->closed) channel->subscribers.push_back(state);
    return state;
}

bool Channel::claim_check() {
    std::lock_guard lock(mutex);
    if (closed || checking) return false;
    checking = true;
    return true;
}

bool Channel::keep_checking() {
    std::lock_guard lock(mutex);
    bool wanted = false;
    if (!closed) {
        std::erase_if(subscribers, [&](const std::weak_ptr<StoaSubscription::State>& weak) {
            auto s = weak.lock();
            if (!s) return true;
            // Cancelled subscribers do not keep the check alive, even while their state lives on.
            wanted = wanted || (s->with_changes && !s->cancelled);
            return false;
        });
    }
    // Cleared under the same mutex claim_check uses, so a subscriber arriving now starts a new
    // check rather than relying on this one.
    if (!wanted) checking = false;
    return wanted;
}

}  // namespace stoa_detail

// --- Subscription ------------------------------------------------------------------

std::optional<StoaSubscription::Item> StoaSubscription::try_next() const {
    std::lock_guard lock(state_->channel->mutex);
    return stoa_detail::take_locked(*state_->channel, *state_);
}

asio::awaitable<StoaSubscription::Item> StoaSubscription::next() const {
    auto state = state_;
    for (;;) {
        {
            std::lock_guard lock(state->channel->mutex);
            if (auto item = stoa_detail::take_locked(*state->channel, *state)) co_return std::move(*item);
        }
        // A record sent between the look above and this wait left the
        // notifier set, so the wait returns at once.
        auto notifier = state->notifier;
        // An error from the wait, such as its cancellation, ends next() with closed.
        if (auto ec = co_await notifier->wait(); ec) co_return Item{Kind::closed, nullptr, 0};
    }
}

asio::awaitable<bool> StoaSubscription::wait() const {
    auto notifier = state_->notifier;
    auto ec = co_await notifier->wait();
    co_return !ec;
}

asio::awaitable<bool> StoaSubscription::wait_for(std::chrono::steady_clock::duration limit) const {
    auto state = state_;
    {
        std::lock_guard lock(state->channel->mutex);
        auto& ch = *state->channel;
        // These are the same conditions under which take_locked has an item, lagged included, so
        // the wait is skipped when one is ready.
        if (state->cancelled || ch.closed || state->next < ch.next_seq ||
            (state->with_changes && state->changes_seen != ch.changes))
            co_return true;
    }
    auto notifier = state->notifier;
    co_return co_await notifier->wait_for(limit);
}

void StoaSubscription::cancel() const {
    {
        std::lock_guard lock(state_->channel->mutex);
        // Set under the channel's mutex because take_locked reads it there.
        state_->cancelled = true;
    }
    state_->notifier->notify();
}

}  // namespace zel::server
