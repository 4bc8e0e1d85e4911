// Plain HTTP access to the conversation store under "/api/conversations".
#pragma once

#include "net/router.hpp"
#include "server/conversations/conversation_store.hpp"

namespace zel::server::conversation_routes {

// The five conversation routes over `store`.
net::Router routes(ConversationStore store);

}  // namespace zel::server::conversation_routes
