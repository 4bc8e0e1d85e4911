/*
 * Sends agent-edit RPCs to the host over the sidebar link. The client comes from `ensure_client`,
 * which may connect, or from `host.sidebar.current()`, which only reads the stored link.
 * `call_logged` makes one call and turns a transport failure or a flagged result into a warning
 * and `false`. Publish and clear warnings carry the namespace, socket path, method and a payload
 * preview through `RequestLog`.
 */
#include "server/host/agent_edit_publication.hpp"

#include <utility>

#include "base/log.hpp"
#include "server/host/sidebar_ipc.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kFileEdit = "sidebar.file.edit";
constexpr std::string_view kPublish = "sidebar.agentEdits.publish";
constexpr std::string_view kClear = "sidebar.agentEdits.clear";

// The fields every publish and clear event carries: where the request went
// and what it held (cut to a preview: a document state holds file lines).
struct RequestLog {
    std::string_view method;
    // Held by reference, so a `RequestLog` must not outlive the payload; each use here is a local
    // or a temporary.
    const Json& payload;

    void warn(std::string_view message) const {
        log::warn(kSidebarLog, message, {{"namespace", std::string(kSidebarNamespace)},
                                         {"socket_path", std::string(kSidebarSocketPath)},
                                         {"event", std::string(kSidebarRpcEvent)},
                                         {"method", std::string(method)},
                                         {"payload", log_preview(payload)}});
    }
    // The same fields, plus one extra key such as "error" or "value".
    void warn(std::string_view message, std::string_view key, std::string value) const {
        log::warn(kSidebarLog, message, {{"namespace", std::string(kSidebarNamespace)},
                                         {"socket_path", std::string(kSidebarSocketPath)},
                                         {"event", std::string(kSidebarRpcEvent)},
                                         {"method", std::string(method)},
                                         {"payload", log_preview(payload)},
                                         {key, std::move(value)}});
    }
};

// One request on `client`: whether the host took it; a failure or a refusal
// is logged in the method's words.
asio::awaitable<bool> call_logged(const sio::Client& client, std::string_view method, const Json& params) {
    const RequestLog request{method, params};
    // `params` is const and is still read by `request` for the failure log, so a copy is what gets
    // moved into the call.
    Json copy = params;
    auto result = co_await sidebar_rpc_call(client, std::string(method), std::move(copy));
    if (!result) {
        request.warn(std::string(method) + " RPC failed", "error", result.error().message());
        co_return false;
    }
    // Only a result that `rpc_result_explicitly_not_ok` flags counts as a refusal; any other reply
    // counts as accepted.
    if (rpc_result_explicitly_not_ok(*result)) {
        request.warn(std::string(method) + " RPC returned an unsuccessful result", "value", log_preview(*result));
        co_return false;
    }
    co_return true;
}

std::string unavailable_message(std::string_view method) {
    return "cannot send " + std::string(method) + " RPC because sidebar IPC client is unavailable";
}

}  // namespace

asio::awaitable<void> emit_agent_edit(Handles host, Json notice) {
    // Without a host there is nobody to tell; the failed connection was
    // logged where it failed.
    auto client = co_await ensure_client(host);
    if (!client) co_return;
    // Unlike the publish and clear calls, these warnings carry only the error or the result
    // preview, not the method fields or the notice.
    auto result = co_await sidebar_rpc_call(*client, std::string(kFileEdit), std::move(notice));
    if (!result)
        log::warn(kSidebarLog, "sidebar.file.edit RPC failed", {{"error", result.error().message()}});
    else if (rpc_result_explicitly_not_ok(*result))
        log::warn(kSidebarLog, "sidebar.file.edit RPC returned an unsuccessful result",
                  {{"value", log_preview(*result)}});
}

asio::awaitable<void> publish_agent_edits(Handles host, Json document_state) {
    auto client = co_await ensure_client(host);
    if (!client) {
        RequestLog{kPublish, document_state}.warn(unavailable_message(kPublish));
        co_return;
    }
    // The accepted-or-not result is discarded; a failure has already been logged.
    co_await publish_agent_edits_with_client(*client, std::move(document_state));
}

asio::awaitable<bool> publish_agent_edits_with_client(const sio::Client& client, Json document_state) {
    co_return co_await call_logged(client, kPublish, document_state);
}

// Returns `false` both when no link is stored and when the call fails or is refused.
asio::awaitable<bool> publish_agent_edits_with_current_client(const HostHandles& host, Json document_state) {
    auto client = host.sidebar.current();
    if (!client) {
        RequestLog{kPublish, document_state}.warn(unavailable_message(kPublish));
        co_return false;
    }
    co_return co_await call_logged(*client, kPublish, document_state);
}

asio::awaitable<void> clear_agent_edits(const HostHandles& host, Json clear_request) {
    auto client = host.sidebar.current();
    if (!client) {
        RequestLog{kClear, clear_request}.warn(unavailable_message(kClear));
        co_return;
    }
    // The outcome is discarded, with failures logged by `call_logged`.
    co_await call_logged(*client, kClear, clear_request);
}

}  // namespace zel::server::host
