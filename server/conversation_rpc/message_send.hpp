// "conversation.send": the user's message for a conversation (made on the
// spot when none is named) is recorded, announced to the clients and handed
// to the conversation's extension through the adapter. The reply comes once
// the adapter has answered; the agent's work follows as adapter events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "server/adapter/adapter_client.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

boost::asio::awaitable<Outcome> conversation_send(const ConversationRpcHandles& handles, rpc::Call& call);

// The one way these methods reach the adapter for an extension:
// "extension.initialize" (every time; it starts the adapter when none runs),
// then the running client. Errors are -32603 with the outermost message.
// `caller` is the requesting socket's session id: a client's requests share
// one caller's part of the adapter's in-flight table.
boost::asio::awaitable<std::expected<std::shared_ptr<AdapterClient>, RpcError>> initialized_adapter(
    const ConversationRpcHandles& handles, std::string extension_id, std::string caller);

// The first active extension in registry order, for the resolvers.
std::optional<std::string> default_extension(const ConversationRpcHandles& handles);

}  // namespace zel::server::conversation_rpc
