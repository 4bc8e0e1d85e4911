// Reading the conversation an adapter event belongs to, the one way every
// event path does it: the fan-out, transcript records and live forwarding.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::events {

// The log target of the adapter event paths.
inline constexpr std::string_view kEventsLog = "zel_server::events";

// An adapter event together with the conversation it names.
struct AdapterConversationEvent {
    // The event's `conversation_id`, trimmed of Unicode white space.
    std::string conversation_id;
    // The event as it came, unchanged.
    nlohmann::json event;
};

// The event with its conversation when it is an object whose
// `conversation_id` is a string not blank once trimmed; nothing otherwise
// (the event is dropped).
std::optional<AdapterConversationEvent> adapter_conversation_object(nlohmann::json event);

// The member of an object, or null when the value is no object or lacks it.
using json::member;
// A copy of the member, JSON null when it is missing.
nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key);

// The conversation id an event names, as the conversation store will name its
// folder, or -32603 "invalid conversation id" for one that could not name a
// folder inside the conversations folder (only dots, too long). Every event
// path passes its id through here before it touches a store, so an adapter
// cannot make the stores, the projection or the transcript stream act on a
// conversation the store would refuse.
std::expected<std::string, jsonrpc::RpcError> guarded_conversation_id(std::string_view conversation_id);

}  // namespace zel::server::events
