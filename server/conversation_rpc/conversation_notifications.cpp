#include "server/conversation_rpc/conversation_notifications.hpp"

#include <array>

#include "base/log.hpp"
#include "base/msgpack.hpp"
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

constexpr std::string_view kListUpdated = "conversation.list.updated";

sio::OrderedJson envelope(std::string_view method, Json params) {
    jsonrpc::Notification notification{std::string(jsonrpc::version), std::string(method), std::move(params)};
    return jsonrpc::to_ordered_json(notification);
}

// The envelope for a broadcast, encoded once for every socket. Its keys
// "jsonrpc", "method", "params" are in ascending order already, so a plain
// object writes the same bytes as the ordered record, and the params move in
// instead of being copied into an ordered tree first.
sio::EncodedArg encoded_envelope(sio::ParserKind parser, std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = jsonrpc::version;
    message["method"] = method;
    message["params"] = std::move(params);
    return sio::EncodedArg(parser, message);
}

// The envelope up to its params, in the envelope's key order, for `parser`:
// the params are written after it, then (in JSON) its closing brace.
std::string envelope_head(sio::ParserKind parser, std::string_view method) {
    if (parser == sio::ParserKind::msgpack) {
        std::string bytes;
        msgpack::append_map_header(bytes, 3);
        for (std::string_view part : {std::string_view("jsonrpc"), jsonrpc::version, std::string_view("method"),
                                      method, std::string_view("params")})
            Json::to_msgpack(Json(std::string(part)), bytes);
        return bytes;
    }
    auto text = [](std::string_view value) {
        return Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    return "{\"jsonrpc\":" + text(jsonrpc::version) + ",\"method\":" + text(method) + ",\"params\":";
}

template <class Arg>
void broadcast_notification(const sio::Server& io, const Arg& arg) {
    auto nsp = io.of(namespace_path);
    if (!nsp) {
        log::warn(kConversationRpcLog, "conversation RPC namespace is unavailable for adapter event fanout");
        return;
    }
    if (auto sent = nsp->broadcast("rpc.notify", arg); !sent)
        log::warn(kConversationRpcLog, "failed to emit adapter event over conversations RPC",
                  {{"error", sent.error().message()}});
}

// The list update's envelope, encoded once for every socket and off the I/O
// threads: it carries every conversation's summary, spliced from the
// encodings the store keeps for each item rather than written again.
std::expected<sio::EncodedArg, RpcError> encode_list_update(const ConversationRpcHandles& handles,
                                                           sio::ParserKind parser, const Json& extra) {
    auto list = conversation_list_snapshot(handles);
    if (!list) return std::unexpected(std::move(list.error()));
    try {
        std::string bytes = envelope_head(parser, kListUpdated);
        if (parser == sio::ParserKind::msgpack) {
            append_conversation_list_msgpack(bytes, *list, extra);
            return sio::EncodedArg::from_msgpack(std::move(bytes));
        }
        append_conversation_list_text(bytes, *list, extra);
        bytes += '}';
        return sio::EncodedArg::from_json_text(std::move(bytes));
    } catch (const Json::exception& e) {
        return std::unexpected(internal_rpc_error(e));
    }
}

}  // namespace

bool is_rpc_only_method(std::string_view method) {
    for (auto name : kRpcOnlyMethods)
        if (name == method) return true;
    return false;
}

void emit_rpc_notification_to_namespace(const sio::Server& io, std::string_view method, Json params) {
    broadcast_notification(io, encoded_envelope(io.parser(), method, std::move(params)));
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
    Json extra = Json::object();
    extra["reason"] = reason;
    if (changed_conversation_id && !changed_conversation_id->empty()) {
        extra["conversation_id"] = *changed_conversation_id;
        extra["changed_conversation_id"] = *changed_conversation_id;
    }
    if (deleted_conversation_id && !deleted_conversation_id->empty())
        extra["deleted_conversation_id"] = *deleted_conversation_id;
    const ConversationRpcHandles* h = &handles;
    auto job = [h, parser = io.parser(), extra = std::move(extra)] { return encode_list_update(*h, parser, extra); };
    std::expected<sio::EncodedArg, RpcError> encoded = std::unexpected(RpcError{});
    try {
        encoded = co_await zel::blocking(std::move(job));
    } catch (...) {
        encoded = std::unexpected(internal_rpc_error(std::current_exception()));
    }
    if (!encoded) {
        log::warn(kConversationRpcLog, "failed to build conversation list update",
                  {{"error", encoded.error().message}, {"reason", reason}});
        co_return;
    }
    broadcast_notification(io, *encoded);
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
