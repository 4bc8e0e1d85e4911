// The connection of a native manager to the host's KLV server, made when this
// process runs as a child of the host's framework: a Socket.IO client on a
// thread of its own, through which the host subscribes to shells' output and
// writes to their input, and which tells the host about shells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "brine_framework/channels.hpp"
#include "brine_framework/native_manager.hpp"
#include "brine_framework/peer_protocol.hpp"
#include "brine_framework/peer_relay.hpp"

namespace zel::brine {

struct BrinePeerConnectOptions {
    std::string url;  // base URL of the KLV server
    // Our client knows no attempt limit; a limit given here is not applied.
    std::optional<uint8_t> max_reconnect_attempts;
    bool reconnect = true;
    bool reconnect_on_disconnect = true;
};

// The stderr line of a failed start (nothing else of the peer is printed).
inline constexpr std::string_view kPeerStartFailedPrefix = "[brine-framework] klv parent peer connect failed: ";

// The manager's calls behind the request handler.
PeerShellInputOps manager_shell_input_ops(const BrineNativeManager& manager);

class BrineNativePeer {
public:
    // Connects with the URL of the manager's environment (CAIRN_KLV_SOCKETIO_URL,
    // else RH_FRAMEWORK_URL), reconnecting without limit.
    static Result<std::unique_ptr<BrineNativePeer>> connect_from_manager_env(BrineNativeManager manager);
    // Returns once the server accepted the namespace connect (at most about
    // 5 s) and the relays run; one error otherwise, and nothing is retried.
    static Result<std::unique_ptr<BrineNativePeer>> connect(BrineNativeManager manager, BrinePeerConnectOptions options);

    // Stops the relays after they passed on what is pending, disconnects,
    // and joins every thread of the peer.
    ~BrineNativePeer();
    BrineNativePeer(const BrineNativePeer&) = delete;
    BrineNativePeer& operator=(const BrineNativePeer&) = delete;

    const PeerClientHandle& client() const { return client_; }

private:
    BrineNativePeer() = default;

    PeerClientHandle client_;
    std::shared_ptr<PeerSubscriptions> subscriptions_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<bool>> lifecycle_shutdown_;
    ChannelSender<OutputWake> output_wake_;
    std::thread lifecycle_relay_;
    std::thread forwarder_;
    std::thread coordinator_;
    std::thread client_thread_;
};

}  // namespace zel::brine
