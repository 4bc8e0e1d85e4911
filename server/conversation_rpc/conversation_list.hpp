// "conversation.list": every conversation's summary for the sidebar, the UI
// selection, the pinned ids and the list revision. Also the body of every
// "conversation.list.updated".
#pragma once

#include <expected>

#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

// The list object, built from the store's in-memory summaries; reads the
// revision, never moves it. Blocking (the store's summary lock): call it on
// the blocking pool.
std::expected<Json, RpcError> conversation_list(const ConversationRpcHandles& handles);

// "pinned_conversations": the ids of the items whose "pinned" is true, in order.
Json pinned_conversation_ids(const Json& items);

}  // namespace zel::server::conversation_rpc
