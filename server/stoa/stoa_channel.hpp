// The store's channel, shared by the store (which sends on it) and the
// subscriptions (which read from it): a bounded ring of the last records,
// a count of change announcements, and the subscribers' read positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/notifier.hpp"
#include "server/stoa/stoa.hpp"

namespace zel::server::stoa_detail {

struct Channel {
    // A subscriber further behind than either bound loses the oldest records.
    static constexpr size_t capacity = 256;
    static constexpr size_t byte_capacity = size_t{16} << 20;

    // Puts a record in the ring and wakes every subscriber.
    void send(std::shared_ptr<const StoaPublished> item);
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
