// "conversation.list": every conversation's summary for the sidebar, the UI
// selection, the pinned ids and the list revision. Also the body of every
// "conversation.list.updated".
#pragma once

#include <expected>
#include <string>

#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

// What the list object is made of, read at one moment: the store's entries
// in list order (shared with its cache, each with its encodings), the UI
// selection and the revision.
struct ListSnapshot {
    ListedSummaries items;
    UiSelectionSnapshot selection;
    uint64_t revision = 0;
};

// Reads the parts; reads the revision, never moves it. Blocking (the store's
// summary lock): call it on the blocking pool.
std::expected<ListSnapshot, RpcError> conversation_list_snapshot(const ConversationRpcHandles& handles);

// The list object, with the members of `extra` (an object) set over it.
Json conversation_list_json(const ListSnapshot& list, const Json& extra = Json::object());
// The same object as compact JSON text, appended to `out`, its items spliced
// from the texts the store keeps rather than written again: what a list
// update sends, whose cost must not grow with every conversation's record.
// Appending lets an envelope around it be written in the same buffer.
void append_conversation_list_text(std::string& out, const ListSnapshot& list, const Json& extra = Json::object());
// The same object as one MessagePack map, as the MessagePack parser would
// write `conversation_list_json`, its items spliced from the bytes the store
// keeps.
void append_conversation_list_msgpack(std::string& out, const ListSnapshot& list, const Json& extra = Json::object());

// The list object, built from the store's in-memory summaries. Blocking, as
// conversation_list_snapshot.
std::expected<Json, RpcError> conversation_list(const ConversationRpcHandles& handles);

// "pinned_conversations": the ids of the items whose "pinned" is true, in order.
Json pinned_conversation_ids(const Json& items);

}  // namespace zel::server::conversation_rpc
