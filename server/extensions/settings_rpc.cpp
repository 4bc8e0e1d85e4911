/*
 * Builds the "/rpc/settings" method table and broadcasts provider-info updates to that namespace,
 * and holds the helpers the method files share. Each table entry is a lambda that keeps a shared
 * pointer to the services and adapts an rpc::Call to one of a few handler shapes: params only,
 * params plus the method name, params plus the calling socket, or a fixed adapter method. Requests
 * for an extension read its id from the params, check it in the registry, and call
 * initialized_client, which initializes the extension in the adapter and then takes the running
 * client. Forwarded requests run that initialization and the request itself on the adapter
 * client's executor.
 */
#include "server/extensions/settings_rpc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "server/extensions/settings_methods.hpp"

namespace zel::server::settings {
namespace {

namespace asio = boost::asio;

// Log target for the warnings this file writes.
constexpr std::string_view kTarget = "zel_server::settings_rpc";

using Handler = asio::awaitable<Outcome> (*)(const SettingsServices&, Json);
using NamedHandler = asio::awaitable<Outcome> (*)(const SettingsServices&, std::string, Json);
// A method that forwards to the adapter is given the socket that asked.
using ForwardHandler = asio::awaitable<Outcome> (*)(const SettingsServices&, Json, sio::Socket);

}  // namespace

// Each lambda copies the shared pointer, so the services live as long as any table entry does.
rpc::MethodTable settings_methods(std::shared_ptr<const SettingsServices> services) {
    rpc::MethodTable table;
    auto add = [&](std::string name, Handler handler) {
        table.emplace(std::move(name),
                      [services, handler](rpc::Call& call) { return handler(*services, call.request.params); });
    };
    // Handlers that answer several names are told which one was called.
    auto add_named = [&](std::string name, NamedHandler handler) {
        // The name is copied here rather than moved because it is both the table key and a value
        // captured for the handler.
        table.emplace(name, [services, handler, name](rpc::Call& call) {
            return handler(*services, name, call.request.params);
        });
    };
    auto add_forward = [&](std::string name, ForwardHandler handler) {
        table.emplace(std::move(name), [services, handler](rpc::Call& call) {
            return handler(*services, call.request.params, call.socket);
        });
    };
    // Binds the adapter method and the reply key per entry, e.g. "extension.models.list" forwards
    // "extension.list_models" and lists under "models".
    auto add_list = [&](std::string name, std::string adapter_method, std::string key) {
        table.emplace(std::move(name), [services, adapter_method, key](rpc::Call& call) {
            return extension_list_forward(*services, adapter_method, key, call.request.params, call.socket);
        });
    };
    // live_session gets the called name, so a single handler serves both state.get and unload.
    auto add_live_session = [&](std::string name) {
        table.emplace(name, [services, name](rpc::Call& call) {
            return live_session(*services, name, call.request.params, call.socket);
        });
    };

    add("config.get", config_get);
    add("config.update", config_update);
    add("status.get", status_get);
    add("extensions.list", extensions_list);
    add("extensions.reload", extensions_reload);
    add("extension.enabled.set", extension_enabled_set);
    add("extension.install", extension_install);
    // These four names share package_request, which branches on the name it is given.
    add_named("extension.package.install", package_request);
    add_named("extension.package.update", package_request);
    add_named("extension.package.remove", package_request);
    add_named("extension.package.validate", package_request);
    add_forward("extension.plan.get", plan_get);
    add_forward("extension.providerInfo.get", provider_info_get);
    add_forward("extension.runtimeOptions.get", runtime_options_get);
    add_list("extension.models.list", "extension.list_models", "models");
    add_list("extension.sessions.list", "extension.list_sessions", "sessions");
    add_forward("extension.schemaInteraction.run", schema_interaction_run);
    add_live_session("extension.session.state.get");
    add_live_session("extension.session.unload");
    add_named("extension.session.bind", session_bind);
    add_forward("extension.debug.probe", debug_probe);
    add("extension.settingsSchema.get", settings_schema_get);
    add("extension.settingsSchema.fragment.get", schema_fragment_get);
    add_forward("extension.splashSchema.get", splash_schema_get);
    add("extension.splashAction.run", splash_action_run);
    add("extension.uiFeatures.get", ui_features_get);
    add("extension.requestCards.get", request_cards_get);
    return table;
}

void emit_provider_info_updated(const sio::Server& io, Json params) {
    // The notification is built once and serialized to ordered JSON for the broadcast.
    jsonrpc::Notification notification{std::string(jsonrpc::version), "extension.providerInfo.updated",
                                       std::move(params)};
    auto nsp = io.of("/rpc/settings");
    // No settings namespace means no subscribers to reach, so this only warns and returns.
    if (!nsp) {
        log::warn(kTarget, "settings RPC namespace is unavailable for provider-info fanout");
        return;
    }
    // A failed broadcast is logged, not returned: callers cannot act on it.
    if (auto sent = nsp->broadcast("rpc.notify", jsonrpc::to_ordered_json(notification)); !sent)
        log::warn(kTarget, "failed to emit provider-info update over settings RPC", {{"error", sent.error().message()}});
}

// --- Parameters ---------------------------------------------------------------

std::optional<std::string> usable_text(const Json& value) { return json::usable_text(value); }

std::optional<std::string> usable_member(const Json& object, std::string_view key) {
    return json::usable_text(object, key);
}

std::optional<std::string> extension_id_param(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    // "agent" is the older spelling: it counts only when "extension_id" is
    // not sent at all, so a cleared extension id never falls back to it.
    auto it = params.find("extension_id");
    if (it == params.end()) it = params.find("agent");
    if (it == params.end()) return std::nullopt;
    // A non-string or blank value gives nothing, so {"extension_id": "  ", "agent": "x"} yields no
    // id.
    return usable_text(*it);
}

// Absent and blank ids both end as -32602.
std::expected<std::string, jsonrpc::RpcError> require_extension_id(const Json& params) {
    if (auto id = extension_id_param(params)) return std::move(*id);
    return std::unexpected(rpc_error(jsonrpc::invalid_params_code, "extension_id is required"));
}

std::expected<ExtensionRegistryEntry, jsonrpc::RpcError> ensure_registered_extension(const SettingsServices& services,
                                                                                     const std::string& id) {
    // The caller receives its own copy of the entry.
    if (auto entry = services.extensions.get(id)) return std::move(*entry);
    return std::unexpected(rpc_error(jsonrpc::invalid_params_code, "Extension not found: " + id));
}

// --- Replies -------------------------------------------------------------------

Json entries_json(const std::vector<ExtensionRegistryEntry>& entries) {
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(entry.to_json());
    return out;
}

// --- The adapter ----------------------------------------------------------------

asio::awaitable<std::expected<std::shared_ptr<AdapterClient>, jsonrpc::RpcError>> initialized_client(
    const AdapterSupervisor& adapter, std::string extension_id, std::string caller) {
    // Every request initializes its extension again: the adapter may have been
    // restarted (or the extension reloaded) since the last one.
    auto initialized = co_await adapter.initialize_extension(std::move(extension_id), std::move(caller));
    // Initialization errors become -32603 internal errors carrying the adapter's message.
    if (!initialized) co_return std::unexpected(internal_rpc_error(initialized.error()));
    // The client is taken only after initialization, so it is the one that just initialized the
    // extension.
    auto client = co_await adapter.client();
    if (!client) co_return std::unexpected(internal_rpc_error(client.error()));
    co_return std::move(*client);
}

asio::awaitable<std::expected<std::shared_ptr<AdapterClient>, jsonrpc::RpcError>> initialized_client(
    const SettingsServices& services, std::string extension_id, std::string caller) {
    // Overload for callers that hold the whole services bundle.
    co_return co_await initialized_client(services.adapter, std::move(extension_id), std::move(caller));
}

namespace {

// Both round trips of a forwarded request, on the adapter client's thread.
asio::awaitable<Outcome> forward_on_adapter_thread(const SettingsServices& services, std::string extension_id,
                                                   std::string method, Json params, sio::Socket caller) {
    auto client = co_await initialized_client(services, std::move(extension_id), caller.session_id());
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The adapter sees the caller's session id and drops the request when the socket goes away.
    auto result = co_await (*client)->request_value_unless(std::move(method), params, caller.session_id(), caller.until_gone());
    if (!result) co_return std::unexpected(internal_rpc_error(result.error()));
    co_return std::move(*result);
}

}  // namespace

asio::awaitable<Outcome> adapter_extension_request_with_params(const SettingsServices& services, std::string method,
                                                               Json params, sio::Socket caller) {
    // Stricter than extension_id_param in kind and looser in content: "agent" is ignored and any
    // string passes, so {"extension_id": ""} is accepted here.
    auto id = params.is_object() ? params.find("extension_id") : params.end();
    if (!params.is_object() || id == params.end() || !id->is_string())
        co_return std::unexpected(rpc_error(jsonrpc::invalid_params_code, "extension_id is required"));
    std::string extension_id = id->get<std::string>();
    // The initialization and the request run back to back on the thread that
    // reads the adapter's replies: each reply resumes its request there
    // without waking another thread, and this caller's thread is left once
    // and woken once, however many round trips the request takes.
    auto client = co_await services.adapter.client();
    if (!client) co_return std::unexpected(internal_rpc_error(client.error()));
    // The coroutine is created but does not run until awaited or spawned below.
    auto forward = forward_on_adapter_thread(services, std::move(extension_id), std::move(method), std::move(params),
                                             std::move(caller));
    // Already on the client's executor, the forward is awaited in place, avoiding a spawn and two
    // thread hops.
    if ((*client)->executor() == co_await asio::this_coro::executor) co_return co_await std::move(forward);
    // co_spawn with use_awaitable runs the forward on the client's executor and resumes this
    // coroutine on its own executor with the result.
    co_return co_await asio::co_spawn((*client)->executor(), std::move(forward), asio::use_awaitable);
}

}  // namespace zel::server::settings
