// The store's channel, shared by the store (which sends on it) and the
// subscriptions (which read from it): a bounded ring of the last records,
// a count of change announcements, and the subscribers' read positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/notifier.hpp"
#include "server/stoa/stoa.hpp"

namespace zel::server::stoa_detail {

// A record on its way to the relay. Made under the store's lock, so that it
// holds the relay's lock before the next append can take the store's; run
// after the store's lock is released, so the next append's file work goes on
// while this one is handed on, and still the relay sees file order.
class Handoff {
public:
    Handoff() = default;
    Handoff(std::unique_lock<std::mutex> lock, const StoaRelay* relay,
            std::shared_ptr<const StoaPublished> item)
        : lock_(std::move(lock)), relay_(relay), item_(std::move(item)) {}
    // Calls the relay, if there was one, and lets the next record through.
    void run();

private:
    std::unique_lock<std::mutex> lock_;
    const StoaRelay* relay_ = nullptr;  // guarded by lock_
    std::shared_ptr<const StoaPublished> item_;
};

struct Channel {
    // A subscriber further behind than either bound loses the oldest records.
    static constexpr size_t capacity = 256;
    static constexpr size_t byte_capacity = size_t{16} << 20;

    // Puts a record in the ring and wakes every subscriber; the handoff
    // takes it on to the relay. Called under the store's lock.
    [[nodiscard]] Handoff send(std::shared_ptr<const StoaPublished> item);
    // Sets the relay (or, with an empty function, removes it).
    void set_relay(StoaRelay fn);
    // Tells the subscribers that asked that the file was changed by others.
    void announce_change();
    // Ends every subscriber's waits and the shared check.
    void close();

    // Registers a subscriber of `channel`; `with_changes` also gets
    // announcements.
    static std::shared_ptr<StoaSubscription::State> subscribe(const std::shared_ptr<Channel>& channel,
                                                              bool with_changes);
    // Marks the shared check as running when it is not (and the channel is
    // open); true when the caller must start it.
    bool claim_check();
    // Whether the shared check should go on (someone still wants changes);
    // when not, it is marked stopped under the same lock, so a subscriber
    // arriving later starts a new one.
    bool keep_checking();

    std::mutex mutex;
    std::deque<std::shared_ptr<const StoaPublished>> ring;  // guarded by the mutex
    size_t ring_bytes = 0;
    uint64_t next_seq = 0;  // the sequence number the next record gets
    uint64_t changes = 0;   // announcements made so far
    bool closed = false;
    bool checking = false;  // the shared check is running
    std::vector<std::weak_ptr<StoaSubscription::State>> subscribers;
    // The relay's lock is taken under the store's lock and held while the
    // relay runs outside it (see Handoff); the channel's mutex is never held
    // with it.
    std::mutex relay_mutex;
    StoaRelay relay;  // guarded by relay_mutex
    // Cuts the shared check's pause short at close.
    std::shared_ptr<Notifier> check_wake = Notifier::make();
};

}  // namespace zel::server::stoa_detail

namespace zel::server {

struct StoaSubscription::State {
    std::shared_ptr<stoa_detail::Channel> channel;
    std::shared_ptr<Notifier> notifier = Notifier::make();
    bool with_changes = false;
    // Guarded by the channel's mutex.
    uint64_t next = 0;          // the sequence number of the next record to take
    uint64_t changes_seen = 0;  // the announcements already reported
    bool cancelled = false;
};

}  // namespace zel::server
