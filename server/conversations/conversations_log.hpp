// The log target of the conversations subsystem.
#pragma once

#include <string_view>

namespace zel::server {

inline constexpr std::string_view kConversationsLog = "zel_server::conversations";

}  // namespace zel::server
