// The adapter's durable rows: transcript records, one at a time while the
// agent works, and the batches of a conversation import. Both become rows of
// the conversation's transcript.jsonl; the fan-out sends the notifications
// that follow. Blocking (shell output capture, transcript appends): run these
// on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "jsonrpc/jsonrpc.hpp"
#include "server/projection/projection_types.hpp"

namespace zel::server::conversation_rpc {
struct ConversationRpcHandles;
}

namespace zel::server::events {

// A user message is the adapter's echo of what the send path stored already,
// unless `_hydrated_history` (a boolean) marks it as history replayed from
// the provider: true for a "user" record (trimmed, ASCII case ignored) that is
// not so marked.
bool should_skip_adapter_transcript_entry(const nlohmann::json& entry);

// A stored transcript record: the conversation (as the store names it) and
// the live projection's change when the row retired a live card.
struct PersistedTranscriptRecord {
    std::string conversation_id;
    std::optional<TurnProjectionChange> change;
};

// Stores one transcript record through the live projection, which retires the
// live card the row makes durable. Nothing (and no error) for a record without
// a usable conversation id or one the skip rule drops. Errors are -32603 with
// the outermost message.
std::expected<std::optional<PersistedTranscriptRecord>, jsonrpc::RpcError> persist_adapter_transcript_entry(
    const conversation_rpc::ConversationRpcHandles& handles, nlohmann::json entry);

// Stores the object records of an import batch {"conversation_id", "records"}
// in one append, in order, without touching the live projection; records
// without their own conversation_id get the batch's. A capture failure writes
// nothing of the batch.
std::expected<void, jsonrpc::RpcError> persist_import_transcript_batch(
    const conversation_rpc::ConversationRpcHandles& handles, nlohmann::json params);

}  // namespace zel::server::events
