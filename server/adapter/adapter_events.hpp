// What the adapter reports: three capped logs that keep the latest events of
// each kind, and subscribers that get every event published after they
// subscribed, in publication order.
//
// A subscriber's queue is bounded (`AdapterLosslessLimits`). A queue is full
// from the moment it reaches its limit until it is down to three quarters of
// it. While some queue is full, the readers of the child's output take no
// more events (`wait_for_room`): they stop reading, the child's pipe fills
// and the child waits. How long they wait depends on the subscriber:
//
//  - Lossless (`subscribe_lossless`): for as long as it takes. Nothing is
//    ever dropped; the subscriber sets the adapter's pace. This is the one
//    for a subscriber that stores what it gets (the event fan-out: transcript
//    records, approval requests, import batches), which has nowhere to read
//    a lost event back from. Such a subscriber must never wait for an
//    adapter reply before taking its next event: the reply would sit behind
//    its own full queue. The readers still end their wait when the queue
//    empties, when its receiver goes and when the process stops.
//  - Reloadable (`subscribe_reloadable`): until the stall limit. A queue that
//    stays full while it holds a reader up that long is overrun, and so is
//    one that grows to twice its limit through pushes that do not wait. An
//    overrun subscriber still gets every event queued before it, then one
//    `Overrun` event, and then its queue is closed; the overrun is logged as
//    an error. Only a subscriber that can reload what it missed (from what
//    was persisted) may subscribe so: it recovers by subscribing again and
//    reloading.
//
// The only pushes that do not wait are the host's own status events (a
// start, an end of output, a read failure): a handful per adapter start, so
// a lossless queue takes them beyond its limit rather than losing them.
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

// One event as subscribers receive it.
struct AdapterCapturedEvent {
    // Overrun: the last event of an overrun reloadable subscriber; its params hold the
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

// The bound of each subscriber's queue and how long producers wait for a
// reloadable one to come down (see the top of this file).
struct AdapterLosslessLimits {
    // Queued events, and their approximate size in memory.
    std::size_t events = 65536;
    std::size_t bytes = std::size_t{64} << 20;
    // How long a full reloadable queue may hold the readers up before it is
    // overrun; a full lossless queue that holds them this long is logged.
    std::chrono::milliseconds stall{10000};
};

// The receiving end of a subscription.
class AdapterEventReceiver {
public:
    AdapterEventReceiver(AdapterEventReceiver&&) noexcept;
    AdapterEventReceiver& operator=(AdapterEventReceiver&&) noexcept;
    ~AdapterEventReceiver();

    // The next event; waits while there is none. Nothing once the queue is
    // closed (the sink is gone, or after an Overrun event) and drained, or
    // when the wait is cancelled.
    boost::asio::awaitable<std::optional<AdapterCapturedEvent>> receive();
    // The next event if one is queued.
    std::optional<AdapterCapturedEvent> try_receive();
    // The same, only when its approximate size (as the queue's bound counts
    // it) is within `budget`, which it is then taken from.
    std::optional<AdapterCapturedEvent> try_receive_within(std::size_t& budget);

    struct Queue;

private:
    friend class AdapterEventSink;
    explicit AdapterEventReceiver(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue_;
};

// The adapter's events: three logs capped at 512 entries each (live events,
// transcript records, everything else) and the subscribers. Copies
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

    // A new subscriber; events published earlier are not replayed. A
    // lossless one is never cut off; a reloadable one is overrun when it
    // stalls (see the top of this file).
    AdapterEventReceiver subscribe_lossless() const;
    AdapterEventReceiver subscribe_reloadable() const;
    AdapterEventSnapshot snapshot() const;

    // For producers that can pause (the readers of the child's output), before
    // each event: completes at once while no queue is full; otherwise when
    // none is, overrunning the reloadable ones that stay full for the stall
    // limit meanwhile. A full lossless queue is waited for without a limit.
    boost::asio::awaitable<void> wait_for_room() const;

    struct Inner;

private:
    AdapterEventReceiver subscribe(bool reloadable) const;

    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
