// What the framework's peer says to the host's KLV server on the "/klv"
// namespace, as plain functions over values: the token and auth data it
// connects with, the socket URL, the shell object and the notifications it
// emits, and the replies to the server's shell input requests. Nothing here
// touches a socket or a thread, so every rule can be tested alone; the client
// thread (native_peer) and the relays (peer_relay) put it on the wire.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "brine_framework/channels.hpp"
#include "brine_framework/native_manager.hpp"
#include "brine_framework/shell_record.hpp"

namespace zel {
class Notifier;
}

namespace zel::brine {

// The label whose HMAC, keyed with the runtime secret, is the peer's API
// token. The host's KLV server computes the same HMAC over the same label to
// accept the peer, so this is the one place the value lives.
inline constexpr std::string_view kKlvTokenLabel = "klv";

// Hex (lower case) HMAC-SHA256 of `kKlvTokenLabel` keyed with `secret`.
std::string derive_api_token(std::string_view secret);

// The namespace CONNECT data: {"api_token", "pid", "role": "peer",
// "runtime_id"}; the pid is decimal text, never a number.
nlohmann::json klv_peer_auth(std::string_view api_token, std::string_view runtime_id, std::string_view pid);

// The Engine.IO endpoint under the base URL: trailing "/" removed, then
// "/klv_ws/socket.io" appended unless already there. A plain-text URL
// ("http://", "ws://") must name a loopback host: the token would otherwise
// cross the network in the clear.
Result<std::string> klv_socket_url(std::string_view base_url);

inline constexpr std::string_view kKlvNamespace = "/klv";
inline constexpr std::string_view kSubscriptionsEvent = "klv_peer_subscriptions";
inline constexpr std::string_view kRequestEvent = "klv_peer_request";
inline constexpr std::string_view kNotificationEvent = "klv_peer_notification";

struct KlvJsonRpcNotification {
    std::string method;
    nlohmann::json params;
    // {"jsonrpc": "2.0", "method", "params"}
    nlohmann::json to_json() const;
};

// The shell object of the notifications: 31 keys, written in ascending byte
// order like every object the peer builds. Overrides that hold secrets are
// redacted as in meta.json.
nlohmann::json shell_payload_value(const BrineNativeShellRecord& record);
// "klv.shell.spawned" / "klv.shell.updated" / "klv.shell.exited" with
// {"shell": shell object}.
KlvJsonRpcNotification lifecycle_notification(const BrineNativeLifecycleEvent& event);
// "klv.logs.chunk" with {"chunk", "dropped_before", "shell_id", "stream"};
// bytes that are not UTF-8 become U+FFFD.
KlvJsonRpcNotification output_chunk_notification(const BrineNativeOutputChunk& chunk);

// The first argument of an incoming event; nothing when there is none or the
// event carried binary data.
std::optional<nlohmann::json> first_payload_value(const nlohmann::json& args, bool binary);

// The ids of a subscription list ({"shell_ids": [...]} or [[...]]); nothing
// when the list does not read, which the caller treats as an empty list.
std::optional<std::set<std::string>> read_subscriptions(const std::optional<nlohmann::json>& payload);

// What the request handler needs of the manager (blocking calls).
struct PeerShellInputOps {
    std::function<Result<BrineShellInputResult>(const std::string& id, const std::string& data, bool newline)> write;
    std::function<Result<BrineShellInputResult>(const std::string& id)> eof;
    std::function<Result<std::optional<BrineNativeShellRecord>>(const std::string& id)> get_shell;
};

// Serves one "klv_peer_request" and gives its reply, {"data", "ok": true} or
// {"code", "error", "ok": false}. Blocks while the manager writes.
nlohmann::json handle_peer_request(const std::optional<nlohmann::json>& payload, const PeerShellInputOps& ops);

// Error replies' codes and texts.
inline constexpr std::string_view kInvalidRequest = "Invalid peer request";
inline constexpr std::string_view kUnsupportedRequest = "Unsupported peer request: ";
nlohmann::json peer_error_reply(std::string_view code, std::string_view error);

// ---- the client thread's command channel ----------------------------------

// How long one notification may wait for room on a stalled link before it
// counts as failed.
inline constexpr auto kEmitLimit = std::chrono::seconds(30);

struct PeerClientCommand {
    enum class Kind { Emit, Disconnect };
    Kind kind = Kind::Emit;
    KlvJsonRpcNotification notification;
    // Exactly one answer: success or the error.
    ChannelSender<Result<>> reply;
};

// The sending side of the client thread's commands; cloned into every thread
// that emits. Each sender waits for its own answer, so the queue holds at
// most one command per sending thread.
class PeerClientHandle {
public:
    PeerClientHandle() = default;
    PeerClientHandle(ChannelSender<PeerClientCommand> sender, std::shared_ptr<Notifier> wake)
        : sender_(std::move(sender)), wake_(std::move(wake)) {}

    // Sends `Disconnect` and waits for the client thread's answer.
    Result<> disconnect() const;
    // Sends `Emit` and waits until the notification went out or failed.
    Result<> emit(KlvJsonRpcNotification notification) const;

private:
    Result<> send(PeerClientCommand::Kind kind, KlvJsonRpcNotification notification, std::string_view what,
                  std::chrono::steady_clock::duration limit) const;
    mutable ChannelSender<PeerClientCommand> sender_;  // try_send locks the channel; safe to share
    std::shared_ptr<Notifier> wake_;  // the client thread's loop waits on it
};

inline Result<> emit_peer_notification(const PeerClientHandle& client, KlvJsonRpcNotification notification) {
    return client.emit(std::move(notification));
}

}  // namespace zel::brine
