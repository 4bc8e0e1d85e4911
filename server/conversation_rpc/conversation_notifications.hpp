// Every change a web client must learn of on "/rpc/conversations" leaves the
// server through these emitters, as "rpc.notify" {"jsonrpc": "2.0",
// "method", "params"}: to the whole namespace, to one socket, or, for
// transcript-class methods while the transcript transport is "stream", to the
// transcript stream hub instead. They never fail their caller: problems are
// logged (or, where nothing is lost, ignored) and the caller goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/projection/projection_types.hpp"
#include "sio/server.hpp"

namespace zel::server::conversation_rpc {

// Methods that always travel as "rpc.notify", whatever the transcript transport.
bool is_rpc_only_method(std::string_view method);

// The envelope to every socket of the namespace.
void emit_rpc_notification_to_namespace(const sio::Server& io, std::string_view method, Json params);
// The envelope to one socket; a closed socket drops it quietly.
void emit_rpc_notification(const sio::Socket& socket, std::string_view method, Json params);
// Through the transcript transport: the namespace for "rpc" and for the
// rpc-only methods, the hub's publish otherwise.
void emit_transcript_notification(const sio::Server& io, const ConversationRpcHandles& handles,
                                  std::string_view method, Json params);
// "conversation.projection.updated" with the change, transcript-class.
void emit_projection_change(const sio::Server& io, const ConversationRpcHandles& handles,
                            const TurnProjectionChange& change);
// Counts a revision, builds the list and sends "conversation.list.updated"
// with "reason" and the changed or deleted id when given and not empty.
boost::asio::awaitable<void> emit_conversation_list_updated(const sio::Server& io,
                                                            const ConversationRpcHandles& handles, std::string reason,
                                                            std::optional<std::string> changed_conversation_id,
                                                            std::optional<std::string> deleted_conversation_id);
// "conversation.meta.updated" with the stored record; nothing when it cannot
// be loaded (deleted meanwhile).
boost::asio::awaitable<void> emit_meta_updated_to_namespace(const sio::Server& io,
                                                            const ConversationRpcHandles& handles,
                                                            std::string conversation_id);
// The two above, meta first, the id as the list's changed id.
boost::asio::awaitable<void> emit_meta_and_list_updated_to_namespace(const sio::Server& io,
                                                                     const ConversationRpcHandles& handles,
                                                                     std::string conversation_id, std::string reason);

}  // namespace zel::server::conversation_rpc
