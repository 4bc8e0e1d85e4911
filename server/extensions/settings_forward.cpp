// Extension requests forwarded to the adapter on the web client's behalf:
// plan, provider information, runtime options, model and session lists and
// schema interactions. Each resolves its extension (and conversation), sends
// one adapter request and fills in the keys the client relies on.
#include "base/async.hpp"
#include "base/json.hpp"
#include "server/extensions/settings_methods.hpp"

namespace zel::server::settings {

namespace asio = boost::asio;

namespace {

// The conversation's settings when it has any, else {}.
Json meta_settings(const std::optional<ConversationMeta>& meta) {
    // Both an empty object and a non-object value, such as null or an array, become a fresh {}, so
    // the adapter always receives an object under "settings".
    if (meta && meta->settings.is_object() && !meta->settings.empty()) return meta->settings;
    return Json::object();
}

// The value of the first of `keys` present in `params`, when usable text.
std::optional<std::string> first_present_usable(const Json& params, std::initializer_list<std::string_view> keys) {
    // Only the first key that is present decides. If usable_text rejects its value, the later keys
    // are not consulted and the result is nothing.
    for (auto key : keys)
        if (auto it = params.find(key); it != params.end()) return usable_text(*it);
    return std::nullopt;
}

// Inserts `key` only when the adapter's object lacks it.
void fill(Json& reply, const char* key, Json value) {
    // The adapter's values always win. A key the adapter sent as null counts as present and is not
    // replaced.
    if (!reply.contains(key)) reply[key] = std::move(value);
}

}  // namespace

std::optional<std::string> conversation_extension(const ConversationMeta& meta) {
    // A blank extension id does not fall through to the agent type: it is the
    // field the conversation chose.
    if (meta.extension_id) {
        if (auto id = usable_text(*meta.extension_id)) return id;
    } else if (meta.agent_type) {
        if (auto id = usable_text(*meta.agent_type)) return id;
    }
    // This is reached when neither field is present, and also when the field the conversation
    // chose is present but unusable. For example, extension_id "  " skips agent_type and lands
    // here.
    return usable_member(meta.settings, "agent");
}

Json PlanRequest::to_adapter_params() const {
    // A plan always names its conversation, so both keys are sent unconditionally.
    return Json{{"conversation_id", conversation_id}, {"extension_id", extension_id}};
}

Json ProviderInfoRequest::to_adapter_params() const {
    Json params{{"extension_id", extension_id}, {"settings", settings}};
    // When there is no conversation the key is left out rather than sent as null.
    if (conversation_id) params["conversation_id"] = *conversation_id;
    // The adapter knows the provider session under both names.
    if (provider_session_id) {
        params["provider_session_id"] = *provider_session_id;
        params["thread_id"] = *provider_session_id;
    }
    return params;
}

Json RuntimeOptionsRequest::to_adapter_params() const {
    Json params{{"extension_id", extension_id}, {"settings", settings}};
    if (conversation_id) params["conversation_id"] = *conversation_id;
    return params;
}

std::expected<PlanRequest, jsonrpc::RpcError> plan_request(const Json& params, const std::string& conversation_id,
                                                           const std::optional<ConversationMeta>& meta) {
    // Unlike provider info and runtime options, a plan needs an existing conversation, so missing
    // metadata is reported as bad params.
    if (!meta) return std::unexpected(invalid_params("Conversation not found: " + conversation_id));
    auto extension = extension_id_param(params);
    // An explicit extension parameter outranks the conversation's own extension.
    if (!extension) extension = conversation_extension(*meta);
    if (!extension) return std::unexpected(invalid_params("extension_id or conversation extension is required"));
    return PlanRequest{std::move(*extension), conversation_id};
}

namespace {

// The extension of the provider-info and runtime-options requests: the
// extension parameter, else a usable "agent" (also when a blank
// "extension_id" hid it), else the conversation's.
std::optional<std::string> requested_or_conversation_extension(const Json& params,
                                                               const std::optional<ConversationMeta>& meta) {
    if (auto id = extension_id_param(params)) return id;
    if (auto id = usable_member(params, "agent")) return id;
    // Without metadata nothing is left to try here. runtime_options_request adds its own last
    // fallback afterwards.
    if (meta) return conversation_extension(*meta);
    return std::nullopt;
}

}  // namespace

std::expected<ProviderInfoRequest, jsonrpc::RpcError> provider_info_request(
    const Json& params, const std::optional<std::string>& conversation_id, const std::optional<ConversationMeta>& meta) {
    auto extension = requested_or_conversation_extension(params, meta);
    if (!extension) return std::unexpected(invalid_params("extension_id or conversation extension is required"));
    // The provider session starts empty and is resolved below. Settings come from the
    // conversation, or {} when there is none.
    ProviderInfoRequest request{std::move(*extension), conversation_id, std::nullopt, meta_settings(meta)};
    // If the params name the session with an unusable value, this yields nothing and the
    // conversation's ids below still apply.
    request.provider_session_id = first_present_usable(params, {"provider_session_id", "thread_id"});
    if (!request.provider_session_id && meta)
        request.provider_session_id = meta->provider_session_id ? meta->provider_session_id : meta->thread_id;
    return request;
}

std::expected<RuntimeOptionsRequest, jsonrpc::RpcError> runtime_options_request(
    const Json& params, const std::optional<std::string>& conversation_id, const std::optional<ConversationMeta>& meta,
    const std::optional<std::string>& active_extension) {
    auto extension = requested_or_conversation_extension(params, meta);
    // Because the registry's default extension is the final fallback, runtime options can be
    // requested with empty params.
    if (!extension) extension = active_extension;
    if (!extension) return std::unexpected(invalid_params("extension_id or active extension is required"));
    return RuntimeOptionsRequest{std::move(*extension), conversation_id, meta_settings(meta)};
}

asio::awaitable<std::expected<std::optional<ConversationMeta>, jsonrpc::RpcError>> load_conversation_meta(
    const SettingsServices& s, std::optional<std::string> conversation_id) {
    // A missing id is not an error here. plan_get and live_session reject it earlier, while
    // provider info and runtime options go on without metadata.
    if (!conversation_id) co_return std::nullopt;
    // An id that could name no conversation folder is a bad parameter, as on
    // "/rpc/conversations", not a store failure.
    if (auto id = safe_conversation_id(*conversation_id); !id)
        co_return std::unexpected(invalid_params(id.error().message()));
    // The list in memory answers without a trip to the blocking pool when it
    // knows the conversation: these requests read none of the transcript
    // counters that a load from the file would catch up.
    if (auto listed = s.conversations.listed_meta(*conversation_id)) co_return std::move(listed);
    auto store = s.conversations;
    // The job holds its own copies of the store and the id, so it refers to neither `s` nor this
    // coroutine's locals while it runs on the blocking pool.
    auto job = [store, id = std::move(*conversation_id)] { return store.load_meta_if_exists(id); };
    auto meta = co_await blocking(std::move(job));
    // Only a store failure becomes -32603. A conversation that does not exist comes back as an
    // empty optional and each caller decides what that means.
    if (!meta) co_return std::unexpected(internal_rpc_error(meta.error()));
    co_return std::move(*meta);
}

asio::awaitable<Outcome> plan_get(const SettingsServices& s, Json params, sio::Socket caller) {
    auto conversation_id = usable_member(params, "conversation_id");
    // When no usable id is sent, the plan is read for the conversation the UI has active.
    if (!conversation_id) conversation_id = s.ui_selection.snapshot().active_conversation;
    if (!conversation_id) co_return std::unexpected(invalid_params("conversation_id is required"));
    auto meta = co_await load_conversation_meta(s, *conversation_id);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    auto request = plan_request(params, *conversation_id, *meta);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The registry is checked before the adapter call, so an unknown extension fails without any
    // adapter traffic.
    if (auto entry = ensure_registered_extension(s, request->extension_id); !entry)
        co_return std::unexpected(std::move(entry.error()));

    auto result = co_await adapter_extension_request_with_params(s, "extension.get_plan", request->to_adapter_params(),
                                                               std::move(caller));
    // Adapter and transport errors are passed to the client unchanged.
    if (!result) co_return result;
    // A non-object result is discarded entirely. For example, an adapter reply of null yields a
    // reply made only of the defaults below, which describe "no plan".
    Json reply = result->is_object() ? std::move(*result) : Json::object();
    fill(reply, "extension_id", request->extension_id);
    fill(reply, "conversation_id", request->conversation_id);
    fill(reply, "has_plan", false);
    fill(reply, "plan_exists", false);
    fill(reply, "plan_content", "");
    fill(reply, "plan_path", nullptr);
    fill(reply, "plan_source", nullptr);
    fill(reply, "has_todo", false);
    fill(reply, "plan_steps", Json::array());
    co_return with_rpc_transport(std::move(reply));
}

asio::awaitable<Outcome> provider_info_get(const SettingsServices& s, Json params, sio::Socket caller) {
    // The conversation is optional here. Without one, the extension and provider session come only
    // from the params.
    auto conversation_id = usable_member(params, "conversation_id");
    auto loaded = co_await load_conversation_meta(s, conversation_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::optional<ConversationMeta> meta = std::move(*loaded);
    auto request = provider_info_request(params, conversation_id, meta);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto entry = ensure_registered_extension(s, request->extension_id); !entry)
        co_return std::unexpected(std::move(entry.error()));

    auto result =
        co_await adapter_extension_request_with_params(s, "extension.get_provider_info", request->to_adapter_params(),
                                                       std::move(caller));
    if (!result) co_return result;
    // A malformed adapter reply is still an ordinary result with "ok": false, so the client can
    // show the error. The absent ids are filled here through json::optional_text.
    if (!result->is_object())
        co_return Json{{"conversation_id", json::optional_text(request->conversation_id)},
                       {"error", "Invalid provider info response"},
                       {"extension_id", request->extension_id},
                       {"ok", false},
                       {"provider_session_id", json::optional_text(request->provider_session_id)},
                       {"supported", true},
                       {"transport", "rpc"}};
    Json reply = std::move(*result);
    fill(reply, "extension_id", request->extension_id);
    // Ids are added only when known, so a successful reply never gains keys the request did not
    // have.
    if (request->conversation_id) fill(reply, "conversation_id", *request->conversation_id);
    if (request->provider_session_id) fill(reply, "provider_session_id", *request->provider_session_id);
    co_return with_rpc_transport(std::move(reply));
}

asio::awaitable<Outcome> runtime_options_get(const SettingsServices& s, Json params, sio::Socket caller) {
    auto conversation_id = usable_member(params, "conversation_id");
    auto loaded = co_await load_conversation_meta(s, conversation_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::optional<ConversationMeta> meta = std::move(*loaded);
    // The registry's default extension is passed as the last fallback, after the params and the
    // conversation.
    auto request = runtime_options_request(params, conversation_id, meta, s.extensions.default_extension_id());
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto entry = ensure_registered_extension(s, request->extension_id); !entry)
        co_return std::unexpected(std::move(entry.error()));

    auto result = co_await adapter_extension_request_with_params(s, "extension.get_runtime_options",
                                                                 request->to_adapter_params(), std::move(caller));
    if (!result) co_return result;
    // A non-object result becomes an empty option set rather than an error, and unlike provider
    // info it carries no "ok" flag.
    if (!result->is_object())
        co_return Json{{"agent", request->extension_id},
                       {"fields", Json::object()},
                       {"quickControls", Json::array()},
                       {"transport", "rpc"}};
    Json reply = std::move(*result);
    // Runtime options echo the extension under "agent", not "extension_id".
    fill(reply, "agent", request->extension_id);
    co_return with_rpc_transport(std::move(reply));
}

asio::awaitable<Outcome> extension_list_forward(const SettingsServices& s, std::string adapter_method,
                                                std::string list_key, Json params, sio::Socket caller) {
    // These methods take no conversation fallback: the extension must be named in the params.
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (auto entry = ensure_registered_extension(s, *id); !entry) co_return std::unexpected(std::move(entry.error()));
    // Everything the client sent goes on ("agent" too); the id is the resolved one.
    Json forwarded = params;
    // This overwrites whatever the client placed under "extension_id".
    forwarded["extension_id"] = *id;
    auto result = co_await adapter_extension_request_with_params(s, std::move(adapter_method), std::move(forwarded),
                                                               std::move(caller));
    if (!result) co_return result;
    Json reply = result->is_object() ? std::move(*result) : Json::object();
    // The list key is guaranteed. For example, with list_key "models" and an adapter reply of {},
    // the client gets {"models": [], ...}.
    fill(reply, list_key.c_str(), Json::array());
    co_return with_rpc_transport(std::move(reply));
}

asio::awaitable<Outcome> schema_interaction_run(const SettingsServices& s, Json params, sio::Socket caller) {
    auto id = require_extension_id(params);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (auto entry = ensure_registered_extension(s, *id); !entry) co_return std::unexpected(std::move(entry.error()));
    // Both spellings are accepted. As in first_present_usable, an unusable snake_case value is not
    // rescued by a camelCase one.
    auto interaction = first_present_usable(params, {"interaction_id", "interactionId"});
    if (!interaction) co_return std::unexpected(invalid_params("interaction_id is required"));
    Json forwarded = params;
    forwarded["extension_id"] = *id;
    // The snake_case key is always set. A camelCase "interactionId" sent by the client is still
    // forwarded, because the params are copied whole.
    forwarded["interaction_id"] = *interaction;
    auto result =
        co_await adapter_extension_request_with_params(s, "extension.schema_interaction.run", std::move(forwarded),
                                                       std::move(caller));
    if (!result) co_return result;
    // A malformed reply is an ordinary "ok": false result carrying both resolved ids, mirroring
    // provider info.
    if (!result->is_object())
        co_return Json{{"error", "Invalid schema interaction response"},
                       {"extension_id", *id},
                       {"interaction_id", *interaction},
                       {"ok", false},
                       {"supported", true},
                       {"transport", "rpc"}};
    Json reply = std::move(*result);
    // The resolved ids are only filled in, never forced, so ids the adapter returned are kept.
    fill(reply, "extension_id", *id);
    fill(reply, "interaction_id", *interaction);
    co_return with_rpc_transport(std::move(reply));
}

}  // namespace zel::server::settings
