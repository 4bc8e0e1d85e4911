// The end of one answered approval: the event that tells every client the
// answer has passed to the runtime that asked ("conversation.approval.handoff")
// and the decision row that keeps it in the conversation's transcript.
//
// Both the approval response (an adapter approval the adapter confirmed) and
// the ask-user completion (an answer the MCP client acknowledged) build the
// event first, append the row from it, then announce the event with the
// row's recorded ids merged in.
//
// Both functions call the conversation store, which blocks: run them on the
// blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

#include "jsonrpc/jsonrpc.hpp"
#include "server/conversations/conversation_store.hpp"

namespace zel::server::events {

// The handoff event for `descriptor` (a pending approval descriptor) answered
// with `resolution`. Keys the builder does not set pass through from the
// descriptor's render event. An ask-user question (request method exactly
// `kAskUserRequestMethod`, no case folding) takes the conversation's
// next ask-user message number, which stays taken whatever becomes of the
// event. Fails when the descriptor has no request id, or the counter cannot
// be stored.
std::expected<nlohmann::json, jsonrpc::RpcError> build_approval_handoff_event(const ConversationStore& store,
                                                                              std::string_view conversation_id,
                                                                              const nlohmann::json& descriptor,
                                                                              const nlohmann::json& resolution);

// The status a resolution gives: "accepted", "declined" or "cancelled".
std::string_view approval_status_from_resolution(const nlohmann::json& resolution);

// The decision row for `handoff_event`, as built before the store stamps it.
nlohmann::json approval_decision_row(const nlohmann::json& handoff_event);

// Appends the decision row to the conversation's transcript and returns it as
// recorded (with the store's conversation id, order id and time stamp).
std::expected<nlohmann::json, jsonrpc::RpcError> append_approval_handoff_transcript_entry(
    const ConversationStore& store, std::string_view conversation_id, const nlohmann::json& handoff_event);

}  // namespace zel::server::events
