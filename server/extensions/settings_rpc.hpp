// The "/rpc/settings" namespace: the app configuration, extension management
// and the extension requests forwarded to the adapter. This header is the
// namespace's contract with the app (the method table and the provider-info
// broadcast) and the helpers its method files share: reading ids from the
// params, the error values, and the one step that reaches the adapter for an
// extension.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/adapter/adapter_supervisor.hpp"
#include "server/config/config.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/extensions/extension_registry.hpp"
#include "server/rpc/rpc.hpp"
#include "server/rpc/rpc_errors.hpp"
#include "server/ui/ui_stores.hpp"
#include "sio/server.hpp"

namespace zel::server::settings {

using Json = nlohmann::json;
using rpc::Outcome;

// The handles the settings methods use; one shared copy serves every request.
struct SettingsServices {
    AdapterSupervisor adapter;
    ExtensionRegistry extensions;
    ServerConfig config;
    ConversationStore conversations;
    UiSelectionStore ui_selection;
};

// The 27 methods of "/rpc/settings" by name.
rpc::MethodTable settings_methods(std::shared_ptr<const SettingsServices> services);

// Broadcasts "rpc.notify" {"jsonrpc": "2.0", "method":
// "extension.providerInfo.updated", "params": params} to every socket of
// "/rpc/settings". Never fails: a missing namespace or a failed broadcast is
// logged.
void emit_provider_info_updated(const sio::Server& io, Json params);

// --- Shared by the method files ---------------------------------------------

// The trimmed text of a JSON string that is not blank; nothing for any other
// value.
std::optional<std::string> usable_text(const Json& value);
// The usable text under `key` of an object; nothing when absent or unusable.
std::optional<std::string> usable_member(const Json& object, std::string_view key);

// "extension_id" when that key is present, else "agent"; usable text only.
std::optional<std::string> extension_id_param(const Json& params);
// The same, or -32602 "extension_id is required".
std::expected<std::string, jsonrpc::RpcError> require_extension_id(const Json& params);
// A copy of the entry, or -32602 "Extension not found: {id}".
std::expected<ExtensionRegistryEntry, jsonrpc::RpcError> ensure_registered_extension(const SettingsServices& services,
                                                                                     const std::string& id);

// The error values shared with the other RPC namespaces.
using rpc::internal_rpc_error;
using rpc::invalid_params;
using rpc::rpc_error;
using rpc::with_rpc_transport;

// Every registry entry in its JSON form, in registry order.
Json entries_json(const std::vector<ExtensionRegistryEntry>& entries);

// The one way a settings request reaches the adapter for an extension:
// "extension.initialize" for `extension_id` (starting the adapter when none
// runs; nothing remembers an earlier call), then the running client. Errors
// are -32603 with the outermost message. `caller` is the requesting socket's
// session id (its client's share of the adapter's in-flight table); empty for
// none.
boost::asio::awaitable<std::expected<std::shared_ptr<AdapterClient>, jsonrpc::RpcError>> initialized_client(
    const AdapterSupervisor& adapter, std::string extension_id, std::string caller = {});
boost::asio::awaitable<std::expected<std::shared_ptr<AdapterClient>, jsonrpc::RpcError>> initialized_client(
    const SettingsServices& services, std::string extension_id, std::string caller = {});

// Initializes the extension named by params["extension_id"] (a string, else
// -32602 "extension_id is required"), then sends `method` with `params`;
// the adapter's result, or -32603. The request is given up when `caller`
// leaves before the adapter answers: the methods that use this only pass
// the reply on.
boost::asio::awaitable<Outcome> adapter_extension_request_with_params(const SettingsServices& services,
                                                                      std::string method, Json params,
                                                                      sio::Socket caller);

}  // namespace zel::server::settings
