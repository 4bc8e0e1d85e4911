#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/conversation_rpc/message_send.hpp"
#include "server/conversation_rpc/provider_sessions.hpp"

namespace zel::server::conversation_rpc {

// Sending, forking, interrupting and compacting join the table here.
void add_send_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "conversation.send", conversation_send);
    add_method(table, handles, "conversation.fork", conversation_fork);
    add_method(table, handles, "conversation.interrupt", conversation_interrupt);
    add_method(table, handles, "conversation.compact", conversation_compact);
}

}  // namespace zel::server::conversation_rpc
