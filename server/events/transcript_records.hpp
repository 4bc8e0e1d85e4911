// The adapter's durable rows: transcript records while the agent works
// (stored together when several come at once), and the batches of a
// conversation import. Both become rows of
// the conversation's transcript.jsonl; the fan-out sends the notifications
// that follow. Blocking (shell output capture, transcript appends): run these
// on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

// Transcript records of one conversation stored by one append: the
// conversation (as the store names it), how many rows, and the live
// projection's changes, one per row that retired a live card, in order.
struct StoredTranscriptRun {
    std::string conversation_id;
    std::size_t rows = 0;
    std::vector<TurnProjectionChange> changes;
};

// What a list of transcript records came to: the runs stored, in order, and
// the errors (-32603 with the outermost message) of the records or runs that
// could not be stored.
struct StoredTranscriptRecords {
    std::vector<StoredTranscriptRun> runs;
    std::vector<jsonrpc::RpcError> failures;
};

// Stores transcript records in the order given. Each run of consecutive
// records of one conversation goes to the store as one append (one write, one
// sync, one record update) through the live projection, which retires the
// live cards its rows make durable. A record without a usable conversation id
// or one the skip rule drops is passed over; one whose id is refused or whose
// shell output cannot be captured fails alone, and the records around it are
// stored. Fails only where the blocking pool's job would throw.
std::expected<StoredTranscriptRecords, jsonrpc::RpcError> persist_adapter_transcript_records(
    const conversation_rpc::ConversationRpcHandles& handles, std::vector<nlohmann::json> entries);

// Stores the object records of an import batch {"conversation_id", "records"}
// in one append, in order, without touching the live projection; records
// without their own conversation_id get the batch's. A capture failure writes
// nothing of the batch.
std::expected<void, jsonrpc::RpcError> persist_import_transcript_batch(
    const conversation_rpc::ConversationRpcHandles& handles, nlohmann::json params);

}  // namespace zel::server::events
