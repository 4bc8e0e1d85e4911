// Liveness, the registry listing, rescans and the enable switch, and the two
// placeholders the web client may call before the server implements them.
#include "base/async.hpp"
#include "server/extensions/settings_methods.hpp"
#include "server/extensions/ui_features.hpp"

namespace zel::server::settings {

namespace asio = boost::asio;

asio::awaitable<Outcome> status_get(const SettingsServices&, Json) {
    co_return Json{{"running", true}, {"transport", "rpc"}};
}

asio::awaitable<Outcome> extensions_list(const SettingsServices& s, Json) {
    co_return Json{{"extensions", entries_json(s.extensions.list())}, {"transport", "rpc"}};
}

asio::awaitable<Outcome> extensions_reload(const SettingsServices& s, Json) {
    // Discovery reads every root's index and manifests: on the blocking pool.
    auto registry = s.extensions;
    auto job = [registry] { return registry.reload(); };
    auto reloaded = co_await blocking(std::move(job));
    if (!reloaded) co_return std::unexpected(internal_rpc_error(reloaded.error()));
    // Only a running adapter hears of the rescan; none is started for it.
    auto adapter = co_await s.adapter.reload_extensions_if_running(s.extensions.enabled_overrides());
    if (!adapter) co_return std::unexpected(internal_rpc_error(adapter.error()));
    Json extensions = *adapter ? entries_json(s.extensions.apply_runtime_extensions(**adapter)) : entries_json(*reloaded);
    co_return Json{{"adapter", *adapter ? **adapter : Json(nullptr)},
                   {"extensions", std::move(extensions)},
                   {"ok", true},
                   {"transport", "rpc"}};
}

asio::awaitable<Outcome> extension_enabled_set(const SettingsServices& s, Json params) {
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto flag = params.find("enabled");
    if (flag == params.end() || !flag->is_boolean())
        co_return std::unexpected(rpc_error(jsonrpc::invalid_params_code, "enabled boolean is required"));
    const bool enabled = flag->get<bool>();

    // The choice is saved in extensions_state.json: on the blocking pool.
    auto registry = s.extensions;
    auto job = [registry, id = *id, enabled] { return registry.set_enabled(id, enabled); };
    auto changed = co_await blocking(std::move(job));
    if (!changed) co_return std::unexpected(internal_rpc_error(changed.error()));
    if (!*changed) co_return std::unexpected(rpc_error(jsonrpc::invalid_params_code, "Extension not found: " + *id));
    auto entry = std::move(**changed);

    // From here the change is recorded whatever the adapter says. A running
    // adapter is told which extension changed and, when it was turned on,
    // waits until that extension is ready before answering.
    std::vector<std::string> changed_ids{*id};
    std::optional<std::string> wait_for;
    if (enabled) wait_for = *id;
    auto adapter = co_await s.adapter.reload_extensions_if_running(s.extensions.enabled_overrides(),
                                                                   std::move(changed_ids), std::move(wait_for));
    if (!adapter) co_return std::unexpected(internal_rpc_error(adapter.error()));
    if (*adapter) {
        s.extensions.apply_runtime_extensions(**adapter);
        if (auto merged = s.extensions.get(*id)) entry = std::move(*merged);
    }
    co_return Json{{"adapter", *adapter ? **adapter : Json(nullptr)},
                   {"extension", entry.to_json()},
                   {"ok", true},
                   {"transport", "rpc"}};
}

asio::awaitable<Outcome> session_bind(const SettingsServices&, std::string method, Json) {
    co_return Json{{"error", method + " is not implemented in ZEL-RS yet"}, {"ok", false}, {"transport", "rpc"}};
}

asio::awaitable<Outcome> splash_action_run(const SettingsServices&, Json) {
    co_return Json{{"ok", false}, {"transport", "rpc"}};
}

// An id that names no extension gets the defaults, never an error: the
// client asks before it knows which extensions exist.
asio::awaitable<Outcome> ui_features_get(const SettingsServices& s, Json params) {
    std::optional<ExtensionRegistryEntry> entry;
    if (auto id = extension_id_param(params)) entry = s.extensions.get(*id);
    co_return Json{{"transport", "rpc"}, {"ui_features", entry ? ui_features_for_entry(*entry) : default_ui_features()}};
}

asio::awaitable<Outcome> request_cards_get(const SettingsServices& s, Json params) {
    const std::string id = extension_id_param(params).value_or("");
    Json cards = Json::array();
    if (!id.empty())
        if (auto entry = s.extensions.get(id)) cards = request_cards_for_entry(*entry, id);
    co_return Json{{"cards", std::move(cards)}, {"extension_id", id}, {"schemas", Json::object()}, {"transport", "rpc"}};
}

}  // namespace zel::server::settings
