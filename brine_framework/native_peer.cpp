// The connection to the host's KLV server.
#include "brine_framework/native_internal.hpp"

namespace zel::brine::detail {

void start_parent_peer(const BrineNativeManager&) {}

}  // namespace zel::brine::detail
