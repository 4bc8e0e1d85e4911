#include "server/conversation_rpc/conversation_notifications.hpp"

#include <array>

#include "base/log.hpp"
#include "server/conversation_rpc/conversation_list.hpp"
#include "server/conversation_rpc/conversation_log.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 6> kRpcOnlyMethods = {
    "conversation.list.updated",          "conversation.meta.updated",
    "conversation.draft.updated",         "conversation.preview.updated",
    "conversation.mention.inserted",      "conversation.draft.selection.updated",
};

sio::OrderedJson envelope(std::string_view method, Json params) {
    jsonrpc::Notification notification{std::string(jsonrpc::version), std::string(method), std::move(params)};
    return jsonrpc::to_ordered_json(notification);
}

}  // namespace

bool is_rpc_only_method(std::string_view method) {
    for (auto name : kRpcOnlyMethods)
        if (name == method) return true;
    return false;
}

void emit_rpc_notification_to_namespace(const sio::Server& io, std::string_view method, Json params) {
    auto nsp = io.of(namespace_path);
    if (!nsp) {
        log::warn(kConversationRpcLog, "conversation RPC namespace is unavailable for adapter event fanout");
        return;
    }
    if (auto sent = nsp->broadcast("rpc.notify", envelope(method, std::move(params))); !sent)
        log::warn(kConversationRpcLog, "failed to emit adapter event over conversations RPC",
                  {{"error", sent.error().message()}});
}

void emit_rpc_notification(const sio::Socket& socket, std::string_view method, Json params) {
    // A socket that has gone has nobody left to tell.
    (void)socket.emit("rpc.notify", envelope(method, std::move(params)));
}

void emit_transcript_notification(const sio::Server& io, const ConversationRpcHandles& handles,
                                  std::string_view method, Json params) {
    if (handles.config.transcript_transport == TranscriptTransport::Rpc || is_rpc_only_method(method)) {
        emit_rpc_notification_to_namespace(io, method, std::move(params));
        return;
    }
    handles.transcript_stream.publish(method, params);
}

void emit_projection_change(const sio::Server& io, const ConversationRpcHandles& handles,
                            const TurnProjectionChange& change) {
    Json params;
    try {
        params = to_json(change);
    } catch (const Json::exception& e) {
        log::warn(kConversationRpcLog, "failed to serialize turn projection change", {{"error", e.what()}});
        return;
    }
    emit_transcript_notification(io, handles, "conversation.projection.updated", std::move(params));
}

asio::awaitable<void> emit_conversation_list_updated(const sio::Server& io, const ConversationRpcHandles& handles,
                                                     std::string reason,
                                                     std::optional<std::string> changed_conversation_id,
                                                     std::optional<std::string> deleted_conversation_id) {
    // Counted before the list is read, so the list carries its own revision;
    // a list that fails to build still used its number.
    handles.list_revision->fetch_add(1);
    const ConversationRpcHandles* h = &handles;
    auto job = [h] { return conversation_list(*h); };
    std::expected<Json, RpcError> list;
    try {
        list = co_await zel::blocking(std::move(job));
    } catch (...) {
        list = std::unexpected(internal_error(std::current_exception()));
    }
    if (!list) {
        log::warn(kConversationRpcLog, "failed to build conversation list update",
                  {{"error", list.error().message}, {"reason", reason}});
        co_return;
    }
    (*list)["reason"] = reason;
    if (changed_conversation_id && !changed_conversation_id->empty()) {
        (*list)["conversation_id"] = *changed_conversation_id;
        (*list)["changed_conversation_id"] = *changed_conversation_id;
    }
    if (deleted_conversation_id && !deleted_conversation_id->empty())
        (*list)["deleted_conversation_id"] = *deleted_conversation_id;
    emit_rpc_notification_to_namespace(io, "conversation.list.updated", std::move(*list));
}

asio::awaitable<void> emit_meta_updated_to_namespace(const sio::Server& io, const ConversationRpcHandles& handles,
                                                     std::string conversation_id) {
    const ConversationRpcHandles* h = &handles;
    auto job = [h, conversation_id] { return h->conversations.load_meta_if_exists(conversation_id); };
    Json params;
    try {
        // A conversation deleted meanwhile has nothing left to announce, and
        // must not be brought back as a draft by loading it.
        auto meta = co_await zel::blocking(std::move(job));
        if (!meta || !*meta) co_return;
        params = meta_to_json(**meta);
    } catch (...) {
        co_return;
    }
    emit_rpc_notification_to_namespace(io, "conversation.meta.updated", std::move(params));
}

asio::awaitable<void> emit_meta_and_list_updated_to_namespace(const sio::Server& io,
                                                              const ConversationRpcHandles& handles,
                                                              std::string conversation_id, std::string reason) {
    co_await emit_meta_updated_to_namespace(io, handles, conversation_id);
    std::optional<std::string> changed = std::move(conversation_id);
    co_await emit_conversation_list_updated(io, handles, std::move(reason), std::move(changed), std::nullopt);
}

}  // namespace zel::server::conversation_rpc
