// The threads that feed the KLV peer with notifications: the lifecycle relay
// and its forwarder (shell spawned / updated / exited), and the output relay
// coordinator with one stream relay per subscribed shell and stream
// ("klv.logs.chunk"). They reach the manager only through the values given
// here, so they can be driven without one.
//
// Every wait in these threads has a time limit or a cancel, and every thread
// started here is joined: the relay and forwarder by the peer, the stream
// relays by the coordinator as it ends.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "brine_framework/channels.hpp"
#include "brine_framework/native_manager.hpp"
#include "brine_framework/peer_protocol.hpp"

namespace zel::brine {

// Capacity of each output subscription a stream relay takes; a relay that
// falls this far behind is cut off by the manager and counted in
// "dropped_before".
inline constexpr size_t kRelaySubscriptionCapacity = 1024;
// Notifications waiting between the lifecycle relay and the forwarder. When
// the link stalls and this fills, the newest event is dropped (the server
// may then miss an update, as it may when the broadcast itself laps).
inline constexpr size_t kLifecycleForwardCapacity = 1024;
// How often a waiting relay looks at its stop conditions.
inline constexpr auto kRelayPoll = std::chrono::milliseconds(100);

// The shells whose output the server wants, written by the subscription
// handler and read by the coordinator.
struct PeerSubscriptions {
    std::mutex mutex;
    std::set<std::string> ids;
};

// A wake for the coordinator; one pending wake is as good as many.
struct OutputWake {};
inline constexpr size_t kOutputWakeCapacity = 1;

// The lifecycle relay and the forwarder.
struct LifecycleRelayThreads {
    std::thread relay;
    std::thread forwarder;
};

// Starts both threads. The relay ends on `shutdown` once it has passed on
// the events already waiting (so a shell's exit reaches the server before the
// peer disconnects), or when the broadcast closes; the forwarder ends when
// the relay has ended and everything queued was emitted.
LifecycleRelayThreads start_lifecycle_relay(BroadcastReceiver<BrineNativeLifecycleEvent> lifecycle,
                                            std::shared_ptr<std::atomic<bool>> shutdown, PeerClientHandle client);

using OutputSubscribeFn = std::function<Result<std::optional<BrineNativeOutputSubscription>>(
    const std::string& id, BrineNativeOutputStream stream, size_t capacity)>;

// What the coordinator reports of its table, for tests.
struct OutputRelayCounters {
    std::atomic<uint64_t> relays_started{0};
    std::atomic<uint64_t> relays_ended{0};
    std::atomic<uint64_t> relays_running{0};
};

// Starts the coordinator: on every wake it brings the running stream relays
// in line with the subscriptions (cancel the ones no longer wanted, subscribe
// and start the missing ones); it ends on a wake with `stop` set, or when the
// wake channel closes, cancelling and joining every stream relay.
std::thread start_output_relay(OutputSubscribeFn subscribe, ChannelReceiver<OutputWake> wake, PeerClientHandle client,
                               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PeerSubscriptions> subscriptions,
                               std::shared_ptr<OutputRelayCounters> counters = nullptr);

}  // namespace zel::brine
