// The method handlers of "/rpc/settings", by file, and the pure steps they are
// built from (the request records, the reply shapes, path confinement), kept
// apart from the handlers so that tests can drive them without an adapter.
//
// Every handler takes the services and the request's params by value and
// answers the JSON result or the JSON-RPC error; settings_rpc.cpp puts them in
// the method table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/extensions/settings_rpc.hpp"

namespace zel::server::settings {

// --- settings_config.cpp ----------------------------------------------------

boost::asio::awaitable<Outcome> config_get(const SettingsServices& s, Json params);
boost::asio::awaitable<Outcome> config_update(const SettingsServices& s, Json params);
// The configuration reply of both methods.
Json config_reply(const UiSelectionSnapshot& snapshot);

// --- settings_management.cpp ------------------------------------------------

boost::asio::awaitable<Outcome> status_get(const SettingsServices& s, Json params);
boost::asio::awaitable<Outcome> extensions_list(const SettingsServices& s, Json params);
boost::asio::awaitable<Outcome> extensions_reload(const SettingsServices& s, Json params);
boost::asio::awaitable<Outcome> extension_enabled_set(const SettingsServices& s, Json params);
// The placeholders the web client may call: {"ok": false, ...}.
boost::asio::awaitable<Outcome> session_bind(const SettingsServices& s, std::string method, Json params);
boost::asio::awaitable<Outcome> splash_action_run(const SettingsServices& s, Json params);
// The extension's UI feature record and request cards (defaults and an empty
// list when the params name no registered extension).
boost::asio::awaitable<Outcome> ui_features_get(const SettingsServices& s, Json params);
boost::asio::awaitable<Outcome> request_cards_get(const SettingsServices& s, Json params);

// --- settings_forward.cpp ---------------------------------------------------

// The conversation's extension: its extension id, else (only when that field
// is absent) its agent type, as usable text; else settings["agent"].
std::optional<std::string> conversation_extension(const ConversationMeta& meta);

struct PlanRequest {
    std::string extension_id;
    std::string conversation_id;
    Json to_adapter_params() const;
};

struct ProviderInfoRequest {
    std::string extension_id;
    std::optional<std::string> conversation_id;
    std::optional<std::string> provider_session_id;
    Json settings = Json::object();
    Json to_adapter_params() const;
};

struct RuntimeOptionsRequest {
    std::string extension_id;
    std::optional<std::string> conversation_id;
    Json settings = Json::object();
    Json to_adapter_params() const;
};

// The builders past the store reads: the conversation id chosen and its
// metadata loaded (nothing when it does not exist).
std::expected<PlanRequest, jsonrpc::RpcError> plan_request(const Json& params, const std::string& conversation_id,
                                                           const std::optional<ConversationMeta>& meta);
std::expected<ProviderInfoRequest, jsonrpc::RpcError> provider_info_request(
    const Json& params, const std::optional<std::string>& conversation_id, const std::optional<ConversationMeta>& meta);
// `active_extension` is the registry's first active entry, if any.
std::expected<RuntimeOptionsRequest, jsonrpc::RpcError> runtime_options_request(
    const Json& params, const std::optional<std::string>& conversation_id, const std::optional<ConversationMeta>& meta,
    const std::optional<std::string>& active_extension);

// The methods that forward a request to the adapter and answer with its
// reply are given the socket that asked (`caller`): the adapter request is
// given up when it leaves.
boost::asio::awaitable<Outcome> plan_get(const SettingsServices& s, Json params, sio::Socket caller);
boost::asio::awaitable<Outcome> provider_info_get(const SettingsServices& s, Json params, sio::Socket caller);
boost::asio::awaitable<Outcome> runtime_options_get(const SettingsServices& s, Json params, sio::Socket caller);
// "extension.models.list" and "extension.sessions.list": `list_key` is
// "models" or "sessions".
boost::asio::awaitable<Outcome> extension_list_forward(const SettingsServices& s, std::string adapter_method,
                                                       std::string list_key, Json params, sio::Socket caller);
boost::asio::awaitable<Outcome> schema_interaction_run(const SettingsServices& s, Json params, sio::Socket caller);

// A conversation's metadata from the store's in-memory list, else loaded on
// the blocking pool; -32602 "invalid conversation id" for an id that could
// name no conversation folder, -32603 on a store failure, nothing when no id
// is given or the conversation does not exist.
boost::asio::awaitable<std::expected<std::optional<ConversationMeta>, jsonrpc::RpcError>> load_conversation_meta(
    const SettingsServices& s, std::optional<std::string> conversation_id);

// --- settings_live_session.cpp ----------------------------------------------

struct LiveSessionRequest {
    std::string extension_id;
    std::string conversation_id;
    ExtensionRegistryEntry entry;
    std::optional<std::string> provider_session_id;
    Json settings = Json::object();
    Json to_adapter_params() const;
};

// Past the store read: the conversation's metadata (which must exist) and a
// lookup of the resolved extension in the registry.
std::expected<LiveSessionRequest, jsonrpc::RpcError> live_session_request(
    const Json& params, const std::string& conversation_id, const ConversationMeta& meta,
    const std::function<std::optional<ExtensionRegistryEntry>(const std::string&)>& lookup);
bool live_session_request_enabled(const ExtensionRegistryEntry& entry);
Json unsupported_live_session_response(const LiveSessionRequest& request);
// "extension.session.state.get" and "extension.session.unload".
boost::asio::awaitable<Outcome> live_session(const SettingsServices& s, std::string method, Json params,
                                             sio::Socket caller);

// --- settings_packages.cpp --------------------------------------------------

// The affected extension of a package change.
std::optional<std::string> package_result_extension_id(const Json& result, const Json& params);
// The first active entry, else the first entry.
std::optional<std::string> package_gateway(const std::vector<ExtensionRegistryEntry>& entries);
// "extension.package.install" / "update" / "remove" / "validate".
boost::asio::awaitable<Outcome> package_request(const SettingsServices& s, std::string method, Json params);
boost::asio::awaitable<Outcome> extension_install(const SettingsServices& s, Json params);

// --- settings_probe.cpp -----------------------------------------------------

Json value_probe(const std::optional<std::string>& text);
// One key per Cairn setting; the secret by presence and length only.
Json cairn_config_probe(const CairnConfig& cairn);
boost::asio::awaitable<Outcome> debug_probe(const SettingsServices& s, Json params, sio::Socket caller);

// --- settings_schema.cpp ----------------------------------------------------

// `relative` below `base`: no absolute path, no "..", no blank component, no
// symbolic link on the way (components are trimmed; "." and empty ones are
// skipped). Nothing when any rule is broken.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& base, std::string_view relative);
std::optional<std::filesystem::path> extension_root_dir(const ExtensionRegistryEntry& entry);
std::optional<std::filesystem::path> extension_root_relative_file_path(const ExtensionRegistryEntry& entry,
                                                                       std::string_view target);

boost::asio::awaitable<Outcome> settings_schema_get(const SettingsServices& s, Json params);
boost::asio::awaitable<Outcome> splash_schema_get(const SettingsServices& s, Json params, sio::Socket caller);
boost::asio::awaitable<Outcome> schema_fragment_get(const SettingsServices& s, Json params);

}  // namespace zel::server::settings
