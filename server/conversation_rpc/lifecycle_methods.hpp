// The conversation lifecycle methods of "/rpc/conversations": get, create,
// update, select, delete and pins, the shell output window and the shell
// stub. They keep nothing between requests; every change is announced to
// the whole namespace through the emitters.
//
// "conversation.update" refuses an empty or unknown id rather than letting
// the store create a conversation that nobody asked for.
#pragma once

#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

// The lifecycle methods, the draft methods and the replay chunks join the table.
void add_lifecycle_methods(rpc::MethodTable& table, const Handles& handles);

}  // namespace zel::server::conversation_rpc
