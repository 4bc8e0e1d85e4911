// Plain HTTP access to the conversation store under "/api/conversations".
#pragma once

#include <memory>

#include "net/router.hpp"

namespace zel::server {
struct AppState;
}

namespace zel::server::conversation_routes {

// The five conversation routes over the state's conversation store.
net::Router routes(std::shared_ptr<const AppState> state);

}  // namespace zel::server::conversation_routes
