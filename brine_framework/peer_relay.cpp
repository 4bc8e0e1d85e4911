// The peer's relay threads (see peer_relay.hpp).
#include "brine_framework/peer_relay.hpp"

#include <variant>
#include <vector>

namespace zel::brine {

namespace {

using OutputKey = std::pair<std::string, BrineNativeOutputStream>;

// The pairs whose relay is meant to run, each with the canceller of its
// subscription. The token tells a relay its own entry from a newer one for
// the same pair (removed and wanted again while the old relay was busy).
struct RelayEntry {
    // Tokens start at 1 and only grow, so each entry the coordinator writes has a token no earlier
    // relay for the same pair holds.
    uint64_t token = 0;
    // Cancels the relay's subscription from outside, which ends that relay's recv_for; the
    // coordinator uses it for pairs no longer wanted and at shutdown.
    ChannelCanceller<BrineNativeOutputChunk> cancel;
};

// Shared between the coordinator and every stream relay it starts; entries and next_token are only
// read or written under mutex.
struct RelayTable {
    std::mutex mutex;
    std::map<OutputKey, RelayEntry> entries;
    uint64_t next_token = 1;
};

// done is set by the thread body after run_stream_relay returns, so reap_finished can join the
// thread without waiting.
struct RunningRelay {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Never blocks on the link: it only moves events into the bounded queue, and the forwarder does
// the blocking emits. When this returns, the sender is destroyed, which is how the forwarder
// learns the relay has ended.
void run_lifecycle_relay(BroadcastReceiver<BrineNativeLifecycleEvent> lifecycle,
                         std::shared_ptr<std::atomic<bool>> shutdown,
                         ChannelSender<KlvJsonRpcNotification> notifications) {
    for (;;) {
        // Once told to stop, take only what is already waiting.
        const bool stopping = shutdown->load();
        // While stopping, the zero wait drains whatever is already queued without sleeping.
        auto got = lifecycle.recv_for(stopping ? std::chrono::milliseconds(0) : kRelayPoll);
        if (auto* event = std::get_if<BrineNativeLifecycleEvent>(&got)) {
            // Full: the forwarder is stuck on a stalled link; this one is dropped.
            (void)notifications.try_send(lifecycle_notification(*event));
            continue;
        }
        if (std::holds_alternative<BroadcastLagged>(got)) continue;  // skipped events are not reported
        if (std::holds_alternative<BroadcastClosed>(got)) return;
        // An empty poll while stopping means the backlog is drained; an empty poll otherwise just
        // polls again.
        if (stopping) return;
    }
}

// Emits queued notifications one at a time, in order. Each emit waits inside the handle up to
// kEmitLimit, and its result is ignored, so one failed notification does not end the thread.
void run_forwarder(ChannelReceiver<KlvJsonRpcNotification> notifications, PeerClientHandle client) {
    for (;;) {
        auto next = notifications.recv_for(kRelayPoll);
        if (next) {
            (void)emit_peer_notification(client, std::move(*next));
            continue;
        }
        // timed_out tells an empty poll from a closed channel; only a closed channel ends the
        // loop.
        if (notifications.timed_out()) continue;
        return;  // the relay has ended and the queue is empty
    }
}

// False once the coordinator has erased the pair, or has replaced it with a newer entry whose
// token differs.
bool still_mine(RelayTable& table, const OutputKey& key, uint64_t token) {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(key);
    return it != table.entries.end() && it->second.token == token;
}

void run_stream_relay(BrineNativeOutputSubscription subscription, OutputKey key, uint64_t token,
                      PeerClientHandle client, std::shared_ptr<RelayTable> table,
                      std::shared_ptr<std::atomic<bool>> stop) {
    // Both conditions are checked on every poll, so a stop or a removal takes effect within about
    // kRelayPoll even when no output arrives.
    while (!stop->load() && still_mine(*table, key, token)) {
        auto chunk = subscription.recv_for(kRelayPoll);
        if (!chunk) {
            if (subscription.timed_out()) continue;
            break;  // cancelled, or cut off by the manager for falling behind
        }
        (void)emit_peer_notification(client, output_chunk_notification(*chunk));
    }
    // The entry is erased only if it still carries this relay's token; a newer relay for the same
    // pair keeps its entry and subscription.
    std::lock_guard lock(table->mutex);
    auto it = table->entries.find(key);
    if (it != table->entries.end() && it->second.token == token) {
        // This covers a relay that ended by itself (cut off or closed) while still wanted. Erasing
        // the entry lets the next wake subscribe and start a fresh relay for the pair.
        it->second.cancel.cancel();
        table->entries.erase(it);
    }
}

// Each subscribed id yields both streams, so two ids give four keys. The set is copied under the
// subscriptions lock, so that lock is never held while the table is touched.
std::set<OutputKey> desired_output_streams(PeerSubscriptions& subscriptions) {
    std::set<OutputKey> out;
    std::lock_guard lock(subscriptions.mutex);
    for (const auto& id : subscriptions.ids) {
        out.emplace(id, BrineNativeOutputStream::Stdout);
        out.emplace(id, BrineNativeOutputStream::Stderr);
    }
    return out;
}

// Joins only threads that already set done, so this does not wait. Each joined thread moves one
// count from running to ended.
void reap_finished(std::vector<RunningRelay>& relays, OutputRelayCounters& counters) {
    for (auto it = relays.begin(); it != relays.end();) {
        if (it->done->load()) {
            it->thread.join();
            counters.relays_running.fetch_sub(1);
            counters.relays_ended.fetch_add(1);
            it = relays.erase(it);
        } else {
            ++it;
        }
    }
}

// The vector of threads is touched only by this thread; the table is shared with the relays.
void run_coordinator(OutputSubscribeFn subscribe, ChannelReceiver<OutputWake> wake, PeerClientHandle client,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PeerSubscriptions> subscriptions,
                     std::shared_ptr<OutputRelayCounters> counters) {
    auto table = std::make_shared<RelayTable>();
    std::vector<RunningRelay> relays;

    while (!stop->load()) {
        auto woken = wake.recv_for(kRelayPoll);
        // Runs on every poll, woken or not, so finished relays are joined within one poll
        // interval.
        reap_finished(relays, *counters);
        if (!woken) {
            if (wake.timed_out()) continue;
            break;  // the peer is gone
        }
        // A wake sent together with stop ends the loop without reconciling.
        if (stop->load()) break;

        const auto desired = desired_output_streams(*subscriptions);
        {
            std::lock_guard lock(table->mutex);
            // First pass: cancel and drop entries no longer desired. Their relays then fail
            // still_mine or see the cancelled subscription, and exit without touching the table.
            for (auto it = table->entries.begin(); it != table->entries.end();) {
                if (desired.contains(it->first)) {
                    ++it;
                    continue;
                }
                it->second.cancel.cancel();
                it = table->entries.erase(it);
            }
        }
        for (const auto& key : desired) {
            {
                std::lock_guard lock(table->mutex);
                // A pair that still has an entry already has a relay; only missing pairs are
                // subscribed.
                if (table->entries.contains(key)) continue;
            }
            // Refused or failed: tried again at the next wake.
            auto granted = subscribe(key.first, key.second, kRelaySubscriptionCapacity);
            if (!granted || !*granted) continue;
            uint64_t token;
            {
                std::lock_guard lock(table->mutex);
                token = table->next_token++;
                // The entry is written before the thread starts, so the relay's first still_mine
                // check already finds its own token.
                table->entries[key] = RelayEntry{token, (*granted)->cancel_sender()};
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The lambda takes ownership of the subscription. done is stored only after
            // run_stream_relay has cleaned up its entry.
            auto body = [sub = std::move(**granted), key, token, client, table, stop, done]() mutable {
                run_stream_relay(std::move(sub), key, token, std::move(client), table, stop);
                done->store(true);
            };
            relays.push_back(RunningRelay{std::thread(std::move(body)), done});
            counters->relays_started.fetch_add(1);
            counters->relays_running.fetch_add(1);
            // Stops starting relays once stop is seen; the outer loop then exits too.
            if (stop->load()) break;
        }
    }

    {
        std::lock_guard lock(table->mutex);
        // Cancelling every subscription unblocks each relay's recv_for, so the joins below finish
        // within about one poll.
        for (auto& [_, entry] : table->entries) entry.cancel.cancel();
        table->entries.clear();
    }
    for (auto& relay : relays) relay.thread.join();
    // Every thread still in the vector is joined here and counted as ended, and the running count
    // drops to zero.
    counters->relays_ended.fetch_add(relays.size());
    counters->relays_running.store(0);
}

}  // namespace

LifecycleRelayThreads start_lifecycle_relay(BroadcastReceiver<BrineNativeLifecycleEvent> lifecycle,
                                            std::shared_ptr<std::atomic<bool>> shutdown, PeerClientHandle client) {
    // The queue is the only thing the two threads share. The relay owns the sender and the
    // forwarder the receiver, so the forwarder ends only after the relay has.
    auto [sender, receiver] = make_channel<KlvJsonRpcNotification>(kLifecycleForwardCapacity);
    LifecycleRelayThreads threads;
    threads.relay = std::thread(run_lifecycle_relay, std::move(lifecycle), std::move(shutdown), std::move(sender));
    threads.forwarder = std::thread(run_forwarder, std::move(receiver), std::move(client));
    return threads;
}

std::thread start_output_relay(OutputSubscribeFn subscribe, ChannelReceiver<OutputWake> wake, PeerClientHandle client,
                               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PeerSubscriptions> subscriptions,
                               std::shared_ptr<OutputRelayCounters> counters) {
    // Callers may pass no counters; a private set gives the coordinator somewhere to write.
    if (!counters) counters = std::make_shared<OutputRelayCounters>();
    return std::thread(run_coordinator, std::move(subscribe), std::move(wake), std::move(client), std::move(stop),
                       std::move(subscriptions), std::move(counters));
}

}  // namespace zel::brine
