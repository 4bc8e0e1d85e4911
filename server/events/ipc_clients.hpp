// The authenticated sockets of "/ipc" and the owner of each open ask-user
// request, the per-user IPC secret that admits a socket, and the one way an
// event reaches the IPC clients. Copies of the store share one state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"

namespace zel::sio {
class AckSender;
class Server;
}

namespace zel::server::events {

// Who began an open ask-user request: that socket alone may acknowledge or
// cancel it.
struct IpcRequestOwner {
    std::string socket_id;
    std::string request_id;  // always the key it is stored under
    std::string requestor_id;

    bool operator==(const IpcRequestOwner&) const = default;
};

class IpcClientStore {
public:
    IpcClientStore();

    // --- the record (each call takes the store's lock for itself only) ---

    void insert(std::string socket_id) const;
    bool contains(std::string_view socket_id) const;
    // Removes and returns every entry of the same requestor under another
    // request id, whoever owns it; then stores the new owner under
    // `request_id`, replacing (not returning) an entry already there.
    std::vector<IpcRequestOwner> replace_request(std::string socket_id, std::string request_id,
                                                 std::string requestor_id) const;
    bool owns_request(std::string_view socket_id, std::string_view request_id) const;
    std::optional<IpcRequestOwner> remove_request(std::string_view request_id) const;
    std::optional<IpcRequestOwner> remove_request_if_owned(std::string_view socket_id,
                                                           std::string_view request_id) const;
    // Forgets the socket and returns the requests it owned.
    std::vector<IpcRequestOwner> remove_client(std::string_view socket_id) const;
    // Whether `request_id` is open and was begun for `requestor_id`, whichever
    // socket owns it.
    bool request_is_active(std::string_view request_id, std::string_view requestor_id) const;

    // --- the ask-user gate ---

    // Holding the gate serialises begin, cancel and disconnect handling of
    // every IPC socket across their awaits. Released when the hold is dropped.
    class GateHold {
    public:
        GateHold(GateHold&&) noexcept = default;
        GateHold& operator=(GateHold&&) noexcept = default;
        ~GateHold();

        struct State;
        explicit GateHold(std::shared_ptr<State> state) : state_(std::move(state)) {}

    private:
        std::shared_ptr<State> state_;
    };
    // Waits for the gate, first come first served; nothing when `limit`
    // passed before it was free.
    boost::asio::awaitable<std::optional<GateHold>> lock_ask_user_gate(std::chrono::steady_clock::duration limit) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// --- the IPC secret -----------------------------------------------------------

// `$HOME/.cache/app_server/ipc_secret`; "HOME is required for IPC secret path"
// when HOME is unset.
Result<std::filesystem::path> ipc_secret_path(const EnvLookup& env);
// The secret on disk, trimmed; a missing or blank file is replaced by a new
// random one, created private (0600, folders 0700). Blocking.
Result<std::string> load_or_create_ipc_secret(const EnvLookup& env);
// Whether two secrets are equal, in time that depends on their length only.
bool ipc_secrets_equal(std::string_view presented, std::string_view expected);
// Whether the connect packet's auth payload carries the current secret as
// `secret`. A payload without a usable secret never touches the file. Never
// fails: every failure reads as false. Blocking.
bool ipc_auth_ok(const nlohmann::json& auth, const EnvLookup& env = process_env);

// --- helpers of the event handlers ------------------------------------------

// The first of `request_id`, `requestId`, `id` that is a non-blank string,
// trimmed; nothing for other payloads.
std::optional<std::string> request_id_from_payload(const nlohmann::json& payload);
// Whether the store has `request_id` open for `requestor_id`.
bool ask_user_request_is_active(const IpcClientStore& clients, std::string_view request_id,
                                std::string_view requestor_id);
// Sends `event_name` with `payload` to every socket of "/ipc" whose secret
// was checked: a socket still being checked, or refused, never gets one.
// Failures are logged, never reported.
void emit_ipc_event(const sio::Server& io, const IpcClientStore& clients, std::string_view event_name,
                    const nlohmann::json& payload);
// Sends the acknowledgement when the client asked for one; a client that has
// gone meanwhile is no concern of the handler.
void acknowledge(const sio::AckSender& ack, const nlohmann::json& reply);

}  // namespace zel::server::events
