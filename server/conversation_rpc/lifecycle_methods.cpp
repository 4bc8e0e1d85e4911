#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

// The lifecycle, draft and replay methods join the table here.
void add_lifecycle_methods(rpc::MethodTable&, const Handles&) {}

}  // namespace zel::server::conversation_rpc
