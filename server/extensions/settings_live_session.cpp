// The live provider session behind a conversation: its state, and unloading
// it. Only extensions that declare the capability are asked; an adapter
// failure is an ordinary reply with "ok": false, so the client can show it.
#include "server/extensions/settings_methods.hpp"

namespace zel::server::settings {

namespace asio = boost::asio;

namespace {

// The reply when the adapter gave no session object.
Json session_reply(const LiveSessionRequest& request, bool ok, bool supported, const char* state) {
    return Json{{"conversation_id", request.conversation_id},
                {"extension_id", request.extension_id},
                {"loaded", false},
                {"ok", ok},
                {"provider_session_id", request.provider_session_id ? Json(*request.provider_session_id) : Json(nullptr)},
                {"state", state},
                {"supported", supported},
                {"transport", "rpc"},
                {"unload_supported", false}};
}

}  // namespace

Json LiveSessionRequest::to_adapter_params() const {
    Json params{{"conversation_id", conversation_id}, {"extension_id", extension_id}, {"settings", settings}};
    if (provider_session_id) {
        params["provider_session_id"] = *provider_session_id;
        params["thread_id"] = *provider_session_id;
    }
    return params;
}

std::expected<LiveSessionRequest, jsonrpc::RpcError> live_session_request(
    const Json& params, const std::string& conversation_id, const ConversationMeta& meta,
    const std::function<std::optional<ExtensionRegistryEntry>(const std::string&)>& lookup) {
    auto extension = extension_id_param(params);
    if (!extension) extension = conversation_extension(meta);
    if (!extension) return std::unexpected(invalid_params("extension_id or conversation extension is required"));
    auto entry = lookup(*extension);
    if (!entry) return std::unexpected(invalid_params("Extension not found: " + *extension));

    LiveSessionRequest request{std::move(*extension), conversation_id, std::move(*entry), std::nullopt,
                               meta.settings.is_object() ? meta.settings : Json::object()};
    // The session a client names wins; else the conversation's thread, which
    // is what a live session runs on (so it comes before the stored provider
    // session id, unlike for provider information).
    for (std::string_view key : {"provider_session_id", "thread_id"}) {
        if (auto it = params.find(key); it != params.end()) {
            request.provider_session_id = usable_text(*it);
            break;
        }
    }
    if (!request.provider_session_id) request.provider_session_id = meta.thread_id ? meta.thread_id : meta.provider_session_id;
    return request;
}

bool live_session_request_enabled(const ExtensionRegistryEntry& entry) {
    const Json& caps = entry.capabilities;
    if (!caps.is_object()) return false;
    auto it = caps.find("live_session_request");
    if (it == caps.end()) it = caps.find("liveSessionRequest");
    return it != caps.end() && it->is_boolean() && it->get<bool>();
}

Json unsupported_live_session_response(const LiveSessionRequest& request) {
    return session_reply(request, true, false, "unsupported");
}

asio::awaitable<Outcome> live_session(const SettingsServices& s, std::string method, Json params,
                                      sio::Socket caller) {
    auto conversation_id = usable_member(params, "conversation_id");
    if (!conversation_id) co_return std::unexpected(invalid_params("conversation_id is required"));
    auto meta = co_await load_conversation_meta(s, *conversation_id);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    if (!*meta) co_return std::unexpected(invalid_params("Conversation not found: " + *conversation_id));
    auto registry = s.extensions;
    auto lookup = [&registry](const std::string& id) { return registry.get(id); };
    auto request = live_session_request(params, *conversation_id, **meta, lookup);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!live_session_request_enabled(request->entry)) co_return unsupported_live_session_response(*request);

    // The adapter method has the client method's name.
    auto result = co_await adapter_extension_request_with_params(s, std::move(method), request->to_adapter_params(),
                                                               std::move(caller));
    if (!result) {
        Json reply = session_reply(*request, false, true, "unknown");
        reply["error"] = result.error().message;
        co_return reply;
    }
    if (!result->is_object()) co_return session_reply(*request, false, true, "unknown");
    co_return with_rpc_transport(std::move(*result));
}

}  // namespace zel::server::settings
