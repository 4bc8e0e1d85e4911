/*
 * Hands back the conversation router, here a default-constructed net::Router.
 */
#include "server/conversation_routes.hpp"

#include "server/state.hpp"

namespace zel::server::conversation_routes {

net::Router routes(std::shared_ptr<const AppState>) { return net::Router(); }

}  // namespace zel::server::conversation_routes
