// "conversation.replay.getChunk": a conversation's history over the RPC
// namespace, either as raw transcript rows addressed by offset (the client
// carries the cursor) or as a window of transcript cards moved by an action
// (the server keeps one window cursor per socket and conversation). Both
// carry the live turn beside the durable history, so a client draws both
// from one reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "jsonrpc/jsonrpc.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/projection/projection_types.hpp"
#include "server/projection/turn_projection.hpp"
#include "server/rpc/rpc.hpp"

namespace zel::server::conversation_rpc {

// Budgets of one reply.
inline constexpr uint64_t kReplayDefaultMaxEntries = 200;
inline constexpr uint64_t kReplayDefaultWindowCards = 75;
inline constexpr uint64_t kReplayDefaultShiftCards = 20;
inline constexpr uint64_t kReplayRawDefaultMaxBytes = 512 * 1024;
inline constexpr uint64_t kReplayCardDefaultMaxBytes = 2 * 1024 * 1024;
inline constexpr uint64_t kReplayMaxBytesLimit = 8 * 1024 * 1024;

// A request's parameters with every default and limit applied.
struct ReplayChunkRequest {
    std::string conversation_id;
    // Raw mode: a negative offset asks for the last `max_entries` rows.
    int64_t offset = 0;
    uint64_t max_entries = kReplayDefaultMaxEntries;
    // Set: card-window mode, moved by this action.
    std::optional<TranscriptWindowMode> action;
    uint64_t window_cards = kReplayDefaultWindowCards;
    uint64_t shift_cards = kReplayDefaultShiftCards;
    uint64_t max_bytes = kReplayRawDefaultMaxBytes;
};

// Reads the params; -32602 "conversation_id is required" or "invalid
// transcript projection action".
std::expected<ReplayChunkRequest, jsonrpc::RpcError> read_replay_chunk_request(const nlohmann::json& params);

// The raw-mode reply for a chunk read with `request`'s budgets.
nlohmann::json raw_chunk_result(const ReplayChunkRequest& request, const TranscriptChunk& chunk,
                                const TurnProjectionSnapshot& live);
// The card-window reply.
nlohmann::json card_window_result(const std::string& conversation_id, const TranscriptProjection& window,
                                  const TurnProjectionSnapshot& live);

// The handler: reads on the blocking pool; `socket_id` names the window
// cursor of card-window mode.
boost::asio::awaitable<rpc::Outcome> conversation_replay_get_chunk(ConversationStore conversations,
                                                                   TurnProjectionStore projections,
                                                                   nlohmann::json params, std::string socket_id);

}  // namespace zel::server::conversation_rpc
