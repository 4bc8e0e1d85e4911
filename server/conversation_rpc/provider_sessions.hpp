// The methods that act on a conversation's session at the provider through
// the extension adapter ("conversation.fork", "conversation.interrupt",
// "conversation.compact"), and the binding of an existing provider session
// to a conversation ("conversation.resume") that create and update use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

boost::asio::awaitable<Outcome> conversation_fork(const ConversationRpcHandles& handles, rpc::Call& call);
boost::asio::awaitable<Outcome> conversation_interrupt(const ConversationRpcHandles& handles, rpc::Call& call);
boost::asio::awaitable<Outcome> conversation_compact(const ConversationRpcHandles& handles, rpc::Call& call);

// The extension a binding goes to: the caller's, else the first active one;
// nothing means no binding is attempted.
std::optional<std::string> binding_extension_id(const ConversationRpcHandles& handles,
                                                std::optional<std::string> extension_id);

// Sends "conversation.resume" for the conversation with `binding_id` and
// returns the adapter's result as it comes. Never fails: a failure is logged
// ("provider session binding failed") and given as {"ok": false, "error"}.
// `caller` is the requesting socket's session id.
boost::asio::awaitable<Json> bind_provider_session(const ConversationRpcHandles& handles, ConversationMeta meta,
                                                   std::string extension_id, std::string binding_id, bool hydrate,
                                                   std::string caller);

}  // namespace zel::server::conversation_rpc
