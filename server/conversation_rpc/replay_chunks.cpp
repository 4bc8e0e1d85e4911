/*
 * Serves the conversation replay chunk RPC by turning the params into a ReplayChunkRequest with
 * defaults and clamps applied, then running one blocking job that reads either raw transcript rows
 * or a card window. Which of the two it reads is decided only by whether the request carries a
 * projection action. Raw replies pack the rows as JSONL with an offset, a completion flag and the
 * next cursor. Card replies list the window's cards with its position. Both kinds of reply carry
 * the live turn snapshot, a replay id derived from the conversation id, and the transport "rpc".
 */
#include "server/conversation_rpc/replay_chunks.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/conversation_rpc/draft_methods.hpp"
#include "server/projection/projection_windows.hpp"

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;

// A count where 0 would mean "nothing at all": it is taken as 1.
uint64_t at_least_one(std::optional<uint64_t> value, uint64_t fallback) {
    return std::max<uint64_t>(value.value_or(fallback), 1);
}

// Depends only on the conversation id, so every reply for one conversation carries the same replay
// id.
std::string replay_id(const std::string& conversation_id) { return "zel-rs-" + conversation_id; }

using RawRead = std::pair<TranscriptChunk, TurnProjectionSnapshot>;
using CardRead = std::pair<TranscriptProjection, TurnProjectionSnapshot>;

Result<RawRead> read_raw(const ConversationStore& conversations, const TurnProjectionStore& projections,
                         const ReplayChunkRequest& request) {
    // Only the sign of a negative offset is used. The store gets from_tail set and offset 0, so
    // offset -5 reads the last max_entries rows, not the last 5.
    const bool from_tail = request.offset < 0;
    const uint64_t offset = from_tail ? 0 : static_cast<uint64_t>(request.offset);
    auto chunk = conversations.read_transcript_range(request.conversation_id, from_tail, offset, request.max_entries,
                                                     request.max_bytes);
    if (!chunk) return fail(std::move(chunk.error()));
    // The live snapshot is taken in a separate call after the rows are read, not as part of the
    // same store read.
    return RawRead{std::move(*chunk), projections.snapshot(request.conversation_id)};
}

// The socket id passed as client_id selects which window cursor the action moves.
Result<CardRead> read_cards(const ConversationStore& conversations, const TurnProjectionStore& projections,
                            const ReplayChunkRequest& request, const std::string& client_id) {
    ProjectionWindowRequest window;
    window.client_id = client_id;
    window.conversation_id = request.conversation_id;
    // Precondition: action is set. The handler calls this only in card mode.
    window.action = *request.action;
    window.window_cards = request.window_cards;
    window.shift_cards = request.shift_cards;
    window.max_bytes = request.max_bytes;
    return project_transcript_with_live(projections, conversations, window);
}

}  // namespace

std::expected<ReplayChunkRequest, jsonrpc::RpcError> read_replay_chunk_request(const Json& params) {
    ReplayChunkRequest out;
    auto id = optional_str(params, "conversation_id");
    // A missing, non-string or empty id fails before any other param is read.
    if (!id || id->empty()) return std::unexpected(invalid_params("conversation_id is required"));
    // The checked stored form is only used to validate the id. The request keeps the id exactly as
    // given.
    if (auto stored = stored_conversation_id(*id); !stored) return std::unexpected(std::move(stored.error()));
    out.conversation_id = std::string(*id);

    // A missing cursor, a missing offset or a non-integer offset all leave 0, which means reading
    // from the first row.
    if (const Json* cursor = json::member(params, "cursor"))
        if (const Json* offset = json::member(*cursor, "offset"))
            out.offset = json::signed_integer(*offset).value_or(0);
    // A missing max_entries gives the default of 200. Zero becomes 1.
    out.max_entries = at_least_one(json::non_negative_integer(params, "max_entries"), kReplayDefaultMaxEntries);

    // A projection that is not an object is ignored entirely, and the request stays in raw mode.
    if (const Json* projection = json::member(params, "projection"); projection && projection->is_object()) {
        // An action that is not a string is ignored, leaving raw mode. window_cards and
        // shift_cards are still read below but are used only by card mode.
        if (const Json* action = json::member(*projection, "action"); action && action->is_string()) {
            out.action = window_mode_named(action->get_ref<const std::string&>());
            // A string naming no window mode fails with -32602 instead of falling back to raw
            // mode.
            if (!out.action) return std::unexpected(invalid_params("invalid transcript projection action"));
        }
        out.window_cards =
            at_least_one(json::non_negative_integer(*projection, "window_cards"), kReplayDefaultWindowCards);
        out.shift_cards =
            at_least_one(json::non_negative_integer(*projection, "shift_cards"), kReplayDefaultShiftCards);
    }

    // The default budget depends on the mode, so it is chosen only after the action has been
    // parsed.
    const uint64_t default_bytes = out.action ? kReplayCardDefaultMaxBytes : kReplayRawDefaultMaxBytes;
    // Zero becomes 1, and a value of 20 MiB is cut to the 8 MiB limit.
    out.max_bytes = std::clamp<uint64_t>(json::non_negative_integer(params, "max_bytes").value_or(default_bytes), 1,
                                         kReplayMaxBytesLimit);
    return out;
}

Json raw_chunk_result(const ReplayChunkRequest& request, const TranscriptChunk& chunk,
                      const TurnProjectionSnapshot& live) {
    const uint64_t count = chunk.rows.size();
    // Example: start 200, 150 rows and total 400 give end 350, complete false and next_cursor
    // {"offset": 350}.
    const uint64_t end = chunk.start + count;
    std::string jsonl;
    for (const auto& row : chunk.rows) {
        jsonl += row;
        jsonl += '\n';
    }
    Json frame = Json::object();
    frame["format"] = "jsonl";
    frame["offset"] = chunk.start;
    frame["item_count"] = count;
    frame["total_count"] = chunk.total;
    // Floors the division. A tail read starting at 250 with max_entries 200 reports index 1.
    frame["chunk_index"] = chunk.start / std::max<uint64_t>(request.max_entries, 1);
    frame["complete"] = end >= chunk.total;
    // A null cursor tells the client there is nothing further to fetch.
    frame["next_cursor"] = end < chunk.total ? Json{{"offset", end}} : Json(nullptr);
    frame["jsonl"] = std::move(jsonl);

    Json out = Json::object();
    out["conversation_id"] = request.conversation_id;
    out["replay_id"] = replay_id(request.conversation_id);
    // A null projection marks the reply as raw mode for the client.
    out["projection"] = nullptr;
    out["live_projection"] = to_json(live);
    out["frame"] = std::move(frame);
    out["transport"] = "rpc";
    return out;
}

// The whole window goes out in one frame, so complete is set to true unconditionally.
Json card_window_result(const std::string& conversation_id, const TranscriptProjection& window,
                        const TurnProjectionSnapshot& live) {
    const auto& pos = window.position;
    const uint64_t card_count = window.cards.size();
    Json cards = Json::array();
    uint64_t raw_events = 0;
    for (const auto& card : window.cards) {
        // raw_event_count adds up the events inside the cards. raw_total_count comes from the
        // window position.
        raw_events += card.events.size();
        cards.push_back(card.to_json());
    }
    Json out = Json::object();
    out["conversation_id"] = conversation_id;
    out["replay_id"] = replay_id(conversation_id);
    out["projection"] = {{"unit", "transcript_card"},   {"start_card", pos.start_card},
                         {"end_card", pos.end_card},     {"total_cards", pos.total_cards},
                         {"window_cards", pos.window_cards}, {"shift_cards", pos.shift_cards},
                         {"card_count", card_count},     {"at_start", pos.at_start},
                         {"at_tail", pos.at_tail},       {"revision", pos.revision}};
    out["cards"] = std::move(cards);
    out["runtime_state"] = window.runtime_state;
    out["live_projection"] = to_json(live);
    out["frame"] = {{"format", "card_recipes"},
                    {"card_count", card_count},
                    {"raw_event_count", raw_events},
                    {"raw_total_count", pos.raw_total_count},
                    {"complete", true}};
    out["transport"] = "rpc";
    return out;
}

// Parameter errors are answered directly, without queueing a blocking job.
asio::awaitable<rpc::Outcome> conversation_replay_get_chunk(ConversationStore conversations,
                                                            TurnProjectionStore projections, Json params,
                                                            std::string socket_id) {
    auto request = read_replay_chunk_request(params);
    if (!request) co_return std::unexpected(std::move(request.error()));

    // One blocking job per request: the reads hold the conversation's lock
    // across file work, which must stay off the I/O threads.
    auto job = [conversations, projections, request = *request,
                socket_id = std::move(socket_id)]() -> Result<Json> {
        // The mode switch: no action means raw rows addressed by offset.
        if (!request.action) {
            auto read = read_raw(conversations, projections, request);
            if (!read) return fail(std::move(read.error()));
            return raw_chunk_result(request, read->first, read->second);
        }
        auto read = read_cards(conversations, projections, request, socket_id);
        if (!read) return fail(std::move(read.error()));
        return card_window_result(request.conversation_id, read->first, read->second);
    };
    // A failed read, or a failure of the blocking pool, becomes the RPC error.
    auto reply = co_await run_blocking(std::move(job));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(*reply);
}

}  // namespace zel::server::conversation_rpc
