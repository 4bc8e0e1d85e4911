// One live adapter event taken to every place that needs it, in a fixed
// order: the conversation's shell output files, the card size policy, the
// live turn projection ("conversation.projection.updated"), the pending
// approvals of the conversation's metadata (approval requests), and finally
// the web clients, as the transcript notification that the event-type table
// names. Diff events go straight to their own notification.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>

#include "jsonrpc/jsonrpc.hpp"
#include "server/events/event_handles.hpp"

namespace zel::server::events {

// Forwards one live event. Success for an event without a usable
// conversation id, of the skipped type "message" or of a type without a
// method (nothing is emitted); -32603 for one without a string `type`, for an
// id the conversation store refuses, and for a failed store step (what the
// earlier steps did stays done). Store work runs on the blocking pool; the
// call returns once every emission has been made.
boost::asio::awaitable<std::expected<void, RpcError>> forward_adapter_live_event(const EventHandles& handles,
                                                                                 nlohmann::json event);

// Whether ShellOutputStore::capture would act on the event: an object whose
// `type` (or, without a `type` key, its `role`) is a shell kind and that has
// no `shell_output` yet. Lets every other event skip the blocking pool.
bool needs_shell_capture(const nlohmann::json& event);

}  // namespace zel::server::events
