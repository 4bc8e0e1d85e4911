// The "/ipc" namespace of the MCP tool server: a connecting socket is admitted
// only with the per-user IPC secret; an admitted one may ask the user
// questions and call three of the host's draft methods, and what it owned is
// invalidated when it leaves.
#pragma once

#include "server/events/event_handles.hpp"
#include "sio/server.hpp"

namespace zel::server::events {

// The connect handler of "/ipc".
sio::ConnectHandler register_ipc_namespace(Handles handles);

}  // namespace zel::server::events
