#include "server/conversation_rpc/message_send.hpp"

#include <utility>

#include "adapter_protocol/adapter_protocol.hpp"
#include "server/conversation_rpc/agent_context.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversation_rpc/session_resolution.hpp"
#include "server/conversations/json_text.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUserMessage = "conversation.user.message";

}  // namespace

std::optional<std::string> default_extension(const ConversationRpcHandles& handles) {
    return handles.extensions.default_extension_id();
}

asio::awaitable<std::expected<std::shared_ptr<AdapterClient>, RpcError>> initialized_adapter(
    const ConversationRpcHandles& handles, std::string extension_id, std::string caller) {
    // Every request initializes its extension again: the adapter may have been
    // restarted (or the extension reloaded) since the last one.
    auto initialized = co_await handles.adapter.initialize_extension(std::move(extension_id), std::move(caller));
    if (!initialized) co_return std::unexpected(internal_rpc_error(initialized.error()));
    auto client = co_await handles.adapter.client();
    if (!client) co_return std::unexpected(internal_rpc_error(client.error()));
    co_return std::move(*client);
}

asio::awaitable<Outcome> conversation_send(const ConversationRpcHandles& h, rpc::Call& call) {
    const Json& params = call.request.params;
    auto text = optional_owned(params, "text");
    if (!text) co_return std::unexpected(invalid_params("text is required"));
    auto io = h.server();
    if (!io) co_return std::unexpected(internal_rpc_error(std::string_view("server is shutting down")));
    // The row must be writable before a conversation is made for it: a text
    // that is not UTF-8 (MessagePack carries any bytes) would fail the append
    // and leave the new conversation behind.
    if (auto writable = compact_json_text(Json(*text)); !writable)
        co_return std::unexpected(internal_rpc_error(writable.error()));

    std::string conversation_id;
    if (auto named = optional_owned(params, "conversation_id")) {
        conversation_id = std::move(*named);
    } else {
        auto create = [store = h.conversations] { return store.create(CreateConversationRequest{}); };
        auto created = co_await run_blocking(std::move(create));
        if (!created) co_return std::unexpected(std::move(created.error()));
        conversation_id = created->conversation_id;
        auto select = [ui = h.ui_selection, id = conversation_id] {
            return ui.select(id, std::string("conversation"));
        };
        auto selected = co_await run_blocking(std::move(select));
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        co_await emit_conversation_list_updated(*io, h, "created", conversation_id, std::nullopt);
    }

    // A named conversation that does not exist is not made here.
    auto load = [store = h.conversations, id = conversation_id] { return existing_conversation_meta(store, id); };
    auto loaded = co_await answer_off_thread(std::move(load));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    ConversationMeta meta = std::move(*loaded);
    // From here on the conversation goes by its stored (sanitized) id, so the
    // projection, the hub's followers and the adapter agree on one spelling.
    conversation_id = meta.conversation_id;

    auto fallback = [&h] { return default_extension(h); };
    auto extension_id = resolve_extension_id(params, meta, fallback);
    if (!extension_id) co_return std::unexpected(internal_rpc_error(std::string_view("No active extension available")));
    auto cwd = resolve_cwd(params, meta);

    emit_projection_change(*io, h, h.turn_projections.begin_send(conversation_id));

    Json row = {{"type", "message"}, {"conversation_id", conversation_id}, {"role", "user"}, {"text", *text}};
    auto append = [store = h.conversations, id = conversation_id, row = std::move(row)]() mutable {
        return store.append_transcript(id, std::move(row));
    };
    auto appended = co_await run_blocking(std::move(append));
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    // With the transcript stream, the row reaches every follower of the
    // conversation there; over RPC only the sender needs it, the others
    // learn of the message from the transcript itself.
    if (h.config.transcript_transport == TranscriptTransport::Rpc)
        emit_rpc_notification(call.socket, kUserMessage, std::move(*appended));
    else
        h.transcript_stream.publish(kUserMessage, *appended);

    co_await emit_meta_and_list_updated_to_namespace(*io, h, conversation_id, "meta_changed");

    // The contexts take the stored cwd, not the one this request chose.
    adapter_protocol::ConversationSendParams send;
    send.extension_id = *extension_id;
    send.conversation_id = conversation_id;
    send.text = std::move(*text);
    send.thread_id = meta.thread_id;
    send.provider_session_id = stored_session(meta);
    send.turn_id = optional_owned(params, "turn_id");
    if (cwd) send.cwd = std::filesystem::path(*cwd);
    send.settings = meta.settings.is_object() ? meta.settings : Json::object();
    send.mcp_context = build_mcp_context(h.config, conversation_id, meta.settings, meta.cwd);
    auto devins = co_await build_devins_context_async(meta.settings, meta.cwd);
    if (!devins) co_return std::unexpected(internal_rpc_error(devins.error()));
    send.devins_context = std::move(*devins);

    auto client = co_await initialized_adapter(h, *extension_id, call.socket.session_id());
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto result = co_await (*client)->request_value("conversation.send", send, call.socket.session_id());
    if (!result) co_return std::unexpected(internal_rpc_error(result.error()));

    if (auto session = adapter_provider_session_id(*result, conversation_id)) {
        ConversationMetaUpdate update;
        update.thread_id = std::move(*session);
        auto bind = [store = h.conversations, id = conversation_id, update = std::move(update)] {
            return store.update_meta(id, update);
        };
        (void)co_await run_blocking(std::move(bind));  // the reply goes out either way
        co_await emit_meta_and_list_updated_to_namespace(*io, h, conversation_id, "session_bound");
    }

    Json reply = result->is_object() ? std::move(*result) : Json::object();
    reply["conversation_id"] = conversation_id;
    reply["transport"] = "rpc";
    co_return reply;
}

}  // namespace zel::server::conversation_rpc
