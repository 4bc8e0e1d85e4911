// The log target of the conversation namespace's modules.
#pragma once

#include <string_view>

namespace zel::server::conversation_rpc {

inline constexpr std::string_view kConversationRpcLog = "zel_server::conversation_rpc";

}  // namespace zel::server::conversation_rpc
