// What the adapter reports: three capped logs that keep the latest events of
// each kind, and lossless subscribers that get every event published after
// they subscribed, in publication order.
//
// A lossless subscriber's queue is bounded (`AdapterLosslessLimits`). Its
// events are never dropped silently; a subscriber that cannot keep up is
// held back first and overrun only when it does not recover:
//
//  - Back-pressure. A queue is full from the moment it reaches its limit
//    until it is down to three quarters of it. While some queue is full, the
//    readers of the child's output take no more events (`wait_for_room`):
//    they stop reading, the child's pipe fills and the child waits. A
//    persister that is merely slower than the adapter sets the pace this way
//    and loses nothing.
//  - Overrun. Back-pressure alone can deadlock: a subscriber that awaits an
//    adapter reply before it takes its next event waits for the very reader
//    that waits for it; and a subscriber that stopped receiving would hold
//    every request up for good. So a queue that stays full while it holds a
//    reader up for the stall limit is overrun, and so is a queue that grows
//    to twice its limit through pushes that do not wait. An overrun
//    subscriber still gets every event queued before it, then one `Overrun`
//    event, and then its queue is closed; the overrun is logged as an error.
//    Its owner recovers by subscribing again and reading what was persisted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel::server {

using AdapterJson = nlohmann::json;

// A notification of the adapter other than a live or transcript event, or
// one of the host's own status events ("adapter.stdout.closed", ...).
struct AdapterOtherEvent {
    std::string method;
    AdapterJson params;

    bool operator==(const AdapterOtherEvent&) const = default;
};

// One event as lossless subscribers receive it.
struct AdapterCapturedEvent {
    // Overrun: the last event of an overrun subscriber; its params hold the
    // queue's size then, {"events": n, "bytes": n}. Nothing follows it.
    enum class Kind { Live, Transcript, Other, Overrun };
    Kind kind = Kind::Other;
    // The notification's method; set for Other events only.
    std::string method;
    AdapterJson params;

    bool operator==(const AdapterCapturedEvent&) const = default;
};

// Copies of the three capped logs, oldest first.
struct AdapterEventSnapshot {
    std::vector<AdapterJson> live;
    std::vector<AdapterJson> transcript;
    std::vector<AdapterOtherEvent> other;
};

// {"live": [...], "transcript": [...], "other": [{"method", "params"}...]}.
AdapterJson to_json(const AdapterEventSnapshot& snapshot);

// The bound of each lossless subscriber's queue and how long producers wait
// for it to come down (see the top of this file).
struct AdapterLosslessLimits {
    // Queued events, and their approximate size in memory.
    std::size_t events = 65536;
    std::size_t bytes = std::size_t{64} << 20;
    // How long a full queue may hold the readers up before it is overrun.
    std::chrono::milliseconds stall{10000};
};

// The receiving end of a lossless subscription.
class AdapterEventReceiver {
public:
    AdapterEventReceiver(AdapterEventReceiver&&) noexcept;
    AdapterEventReceiver& operator=(AdapterEventReceiver&&) noexcept;
    ~AdapterEventReceiver();

    // The next event; waits while there is none. Nothing once the queue is
    // closed (the sink is gone, or after the Overrun event) and drained, or
    // when the wait is cancelled.
    boost::asio::awaitable<std::optional<AdapterCapturedEvent>> receive();
    // The next event if one is queued.
    std::optional<AdapterCapturedEvent> try_receive();

    struct Queue;

private:
    friend class AdapterEventSink;
    explicit AdapterEventReceiver(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue_;
};

// The adapter's events: three logs capped at 512 entries each (live events,
// transcript records, everything else) and the lossless subscribers. Copies
// share one sink. Pushes never wait and never fail; one lock orders each
// push's log entry and its delivery, so every subscriber sees the events in
// the order the logs hold them.
class AdapterEventSink {
public:
    static constexpr std::size_t log_cap = 512;

    AdapterEventSink();
    explicit AdapterEventSink(AdapterLosslessLimits limits);

    void push_live(AdapterJson params) const;
    void push_transcript(AdapterJson params) const;
    void push_other(std::string method, AdapterJson params) const;

    // A new subscriber; events published earlier are not replayed.
    AdapterEventReceiver subscribe_lossless() const;
    AdapterEventSnapshot snapshot() const;

    // For producers that can pause (the readers of the child's output), before
    // each event: completes at once while no lossless queue is full;
    // otherwise when none is, overrunning those that stay full for the stall
    // limit meanwhile.
    boost::asio::awaitable<void> wait_for_room() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
