// The log target of the adapter host, for every file of the module.
#pragma once

#include <string_view>

namespace zel::server {

inline constexpr std::string_view adapter_log_target = "zel_server::adapter";

}  // namespace zel::server
