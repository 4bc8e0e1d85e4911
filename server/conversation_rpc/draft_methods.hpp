// The shared composer: a client claims authorship of a conversation's draft
// ("conversation.draft.author.claim"), then writes its text
// ("conversation.draft.set") and moves its selection
// ("conversation.draft.selection.set"). Every write is checked and recorded
// by the composer sync store; the text, its revision and its selection live
// in the conversation's metadata. Accepted writes are announced to every
// socket of the namespace; a stale write is answered with the composer's
// current state and announced to nobody.
//
// Every method goes by the conversation's stored (sanitized) id. A draft
// can only be written into a conversation that exists: the write would
// otherwise leave a conversation folder behind that nobody created. Claims
// and selection moves write no file and need no metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/conversation_rpc/composer_sync.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/conversations/conversation_meta.hpp"
#include "sio/server.hpp"

namespace zel::server::conversation_rpc {

// Params of "conversation.draft.updated": the metadata's draft with the
// snapshot merged in ("draft_revision" the larger of the two).
Json draft_updated_event(const ConversationMeta& meta, const ComposerSyncSnapshot& snapshot);
// Params of "conversation.draft.selection.updated".
Json draft_selection_updated_event(std::string_view conversation_id, const ComposerSyncSnapshot& snapshot);
// The reply to a refused write: the conversation's current composer state
// (all counters 0 when nobody ever claimed it) with "stale": true.
Json stale_composer_write_result(std::string_view conversation_id, const std::optional<ComposerSyncSnapshot>& current);

// "client_id" trimmed, or the socket's id when that leaves nothing.
std::string composer_client_id(const Json& params, const std::string& socket_id);
// params[key] when it is an object whose "anchor" and "focus" are both
// non-negative integers.
std::optional<ComposerSelection> composer_selection_from_params(const Json& params, std::string_view key);

// Nothing when the conversation's metadata exists; -32602 "Conversation not
// found: {id}" when it does not or "invalid conversation id" when the id can
// name none, -32603 when it cannot be read. Blocking.
std::expected<void, RpcError> require_existing_conversation(const ConversationStore& conversations,
                                                            std::string_view conversation_id);

// The socket left: its composer authorship and client records go, and the
// entries it alone held of conversations without metadata. Blocking (it
// looks for each such conversation's metadata under the mutation gate).
void release_composer(const ConversationRpcHandles& handles, const std::string& socket_id);

// Sends "conversation.draft.selection.updated" for the snapshot to every
// socket of the namespace.
void emit_draft_selection_updated(const sio::Server& io, std::string_view conversation_id,
                                  const ComposerSyncSnapshot& snapshot);

// The three draft methods join the table.
void add_draft_methods(rpc::MethodTable& table, const Handles& handles);

}  // namespace zel::server::conversation_rpc
