// Which client notification carries a live adapter event of a given type:
// the whole vocabulary of live event types that reach the web clients.
#pragma once

#include <optional>
#include <string_view>

namespace zel::server::events {

// The "conversation." method for an event type, trimmed of Unicode white
// space and with ASCII capitals lowered (other characters are compared as
// they are); nothing for an unknown or empty type.
std::optional<std::string_view> notification_method_for_event_type(std::string_view event_type);

// True for the type "message" (trimmed, ASCII case ignored): the adapter's
// echo of the user's own message, which the send path has already shown.
bool should_skip_adapter_event_type(std::string_view event_type);

}  // namespace zel::server::events
