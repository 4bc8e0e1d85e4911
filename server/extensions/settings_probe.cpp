// "extension.debug.probe": the adapter's diagnostics for one extension, the
// captured adapter events, the server's pid and which Cairn settings are set.
// The Cairn secret is shown by presence and length only, and the reply is
// never logged (the adapter's part may hold anything).
#include <unistd.h>

#include "server/extensions/settings_methods.hpp"

namespace zel::server::settings {

namespace asio = boost::asio;

// "present" is true only for non-empty text, while "value" still carries the text, so an empty
// setting reads {"present": false, "value": ""} and an unset one {"present": false, "value":
// null}.
Json value_probe(const std::optional<std::string>& text) {
    return Json{{"present", text && !text->empty()}, {"value", text ? Json(*text) : Json(nullptr)}};
}

Json cairn_config_probe(const CairnConfig& cairn) {
    // The secret's text never enters the reply, only its size; an unset secret and an empty one
    // both give length 0 and "present": false.
    const std::size_t secret_length = cairn.secret ? cairn.secret->size() : 0;
    return Json{{"CAIRN_BASE_DIR", value_probe(cairn.base_dir)},
                {"CAIRN_KLV_SOCKETIO_SERVER_PID", value_probe(cairn.klv_socketio_server_pid)},
                {"CAIRN_REPO_FINGERPRINT", value_probe(cairn.repo_fingerprint)},
                {"CAIRN_RUN_ID", value_probe(cairn.run_id)},
                {"CAIRN_SECRET", Json{{"length", secret_length}, {"present", secret_length > 0}}},
                {"CAIRN_SECRET_FINGERPRINT", value_probe(cairn.secret_fingerprint)}};
}

// Validates the id, checks the registry, then initializes the extension in the adapter before
// asking it for diagnostics; the first failing step's error is the reply.
asio::awaitable<Outcome> debug_probe(const SettingsServices& s, Json params, sio::Socket caller) {
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (auto entry = ensure_registered_extension(s, *id); !entry) co_return std::unexpected(std::move(entry.error()));
    auto client = co_await initialized_client(s, *id, caller.session_id());
    if (!client) co_return std::unexpected(std::move(client.error()));

    auto flag = params.find("ensure_manager");
    // Only a JSON boolean true turns the flag on; "true" or 1 count as false.
    const bool ensure_manager = flag != params.end() && flag->is_boolean() && flag->get<bool>();
    Json probe_params{{"ensure_manager", ensure_manager}, {"extension_id", *id}};
    // The adapter request is abandoned if the calling socket disconnects before the reply arrives.
    auto adapter = co_await (*client)->request_value_unless("extension.debug_probe", probe_params, caller.session_id(),
                                                            caller.until_gone());
    if (!adapter) co_return std::unexpected(internal_rpc_error(adapter.error()));

    // The event snapshot is taken after the adapter replies, so it includes events raised while
    // probing.
    co_return Json{{"adapter", std::move(*adapter)},
                   {"adapter_events", to_json(s.adapter.events().snapshot())},
                   {"ok", true},
                   {"server", Json{{"cairn", cairn_config_probe(s.config.cairn)}, {"pid", ::getpid()}}},
                   {"transport", "rpc"}};
}

}  // namespace zel::server::settings
