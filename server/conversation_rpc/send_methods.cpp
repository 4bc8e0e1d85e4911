#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

// Sending, forking, interrupting and compacting join the table here.
void add_send_methods(rpc::MethodTable&, const Handles&) {}

}  // namespace zel::server::conversation_rpc
