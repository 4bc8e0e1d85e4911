// Extension packages (install, update, remove, validate) and dependency
// installs. The adapter does the work; a successful change is followed by a
// rescan of the registry, a reload of the running adapter's extensions and,
// when asked, the changed extension's dependency install.
//
// Package params and the adapter's results may carry credentials (registry
// tokens, URLs with passwords): neither is ever logged here.
#include "base/async.hpp"
#include "server/extensions/settings_methods.hpp"

namespace zel::server::settings {

namespace asio = boost::asio;

namespace {

// A step after the adapter made the change failed: the client gets that
// step's error, and the adapter's result beside it, since the change stands.
jsonrpc::RpcError after_change(jsonrpc::RpcError error, const Json& package_result) {
    error.data = Json{{"package_result", package_result}};
    return error;
}

asio::awaitable<Outcome> install_extension_dependencies(const SettingsServices& s, std::string extension_id) {
    auto client = co_await initialized_client(s, extension_id);
    if (!client) co_return std::unexpected(std::move(client.error()));
    Json params{{"extension_id", extension_id}};
    auto result = co_await (*client)->request_value("extension.install_dependencies", params);
    if (!result) co_return std::unexpected(internal_rpc_error(result.error()));
    s.extensions.apply_runtime_extensions(*result);
    co_return with_rpc_transport(std::move(*result));
}

asio::awaitable<Outcome> adapter_package_request(const SettingsServices& s, std::string method, const Json& params) {
    auto gateway = package_gateway(s.extensions.list());
    if (!gateway)
        co_return std::unexpected(
            rpc_error(jsonrpc::invalid_params_code, "at least one extension root entry is required"));
    auto client = co_await initialized_client(s, std::move(*gateway));
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto result = co_await (*client)->request_value(std::move(method), params);
    if (!result) co_return std::unexpected(internal_rpc_error(result.error()));
    co_return std::move(*result);
}

asio::awaitable<Outcome> finalize_package_mutation(const SettingsServices& s, const Json& params, Json result) {
    if (!result.is_object()) co_return result;
    std::optional<Json> dependency_install;
    const auto ok = result.find("ok");
    if (ok != result.end() && ok->is_boolean() && ok->get<bool>()) {
        auto affected = package_result_extension_id(result, params);

        auto registry = s.extensions;
        auto job = [registry] { return registry.reload(); };
        auto reloaded = co_await blocking(std::move(job));
        if (!reloaded) co_return std::unexpected(after_change(internal_rpc_error(reloaded.error()), result));

        // Wait for the extension only when it is still there: a removed one
        // never becomes ready.
        std::optional<std::vector<std::string>> changed;
        std::optional<std::string> wait_for;
        if (affected) {
            changed = std::vector<std::string>{*affected};
            if (s.extensions.contains(*affected)) wait_for = *affected;
        }
        auto adapter = co_await s.adapter.reload_extensions_if_running(s.extensions.enabled_overrides(),
                                                                       std::move(changed), std::move(wait_for));
        if (!adapter) co_return std::unexpected(after_change(internal_rpc_error(adapter.error()), result));
        if (*adapter) s.extensions.apply_runtime_extensions(**adapter);

        const auto wants = params.find("install_dependencies");
        if (affected && wants != params.end() && wants->is_boolean() && wants->get<bool>()) {
            auto installed = co_await install_extension_dependencies(s, *affected);
            if (!installed) co_return std::unexpected(after_change(std::move(installed.error()), result));
            dependency_install = std::move(*installed);
        }
    }
    result["transport"] = "rpc";
    result["extensions"] = entries_json(s.extensions.list());
    if (dependency_install) result["dependency_install"] = std::move(*dependency_install);
    co_return result;
}

}  // namespace

std::optional<std::string> package_result_extension_id(const Json& result, const Json& params) {
    // The first string found decides, even a blank one.
    auto string_at = [](const Json& object, const char* key) -> const Json* {
        if (!object.is_object()) return nullptr;
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? &*it : nullptr;
    };
    const Json* found = string_at(result, "extension_id");
    if (!found && result.is_object())
        if (auto inner = result.find("result"); inner != result.end()) found = string_at(*inner, "extension_id");
    if (!found) found = string_at(params, "extension_id");
    return found ? usable_text(*found) : std::nullopt;
}

std::optional<std::string> package_gateway(const std::vector<ExtensionRegistryEntry>& entries) {
    for (const auto& entry : entries)
        if (entry.active) return entry.id;
    if (!entries.empty()) return entries.front().id;
    return std::nullopt;
}

asio::awaitable<Outcome> package_request(const SettingsServices& s, std::string method, Json params) {
    const bool validate = method == "extension.package.validate";
    auto result = co_await adapter_package_request(s, std::move(method), params);
    if (!result) co_return result;
    if (validate) co_return with_rpc_transport(std::move(*result));
    co_return co_await finalize_package_mutation(s, params, std::move(*result));
}

asio::awaitable<Outcome> extension_install(const SettingsServices& s, Json params) {
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (auto entry = ensure_registered_extension(s, *id); !entry) co_return std::unexpected(std::move(entry.error()));
    co_return co_await install_extension_dependencies(s, std::move(*id));
}

}  // namespace zel::server::settings
