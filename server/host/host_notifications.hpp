// The host's notifications ("rpc.notify" on the sidebar link): one at a time,
// in arrival order, apart from the link's reader, so that a handler that
// calls the host gets its acknowledgement.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/host/host_handles.hpp"

namespace zel::server::host {

// Handles one notification (the event's arguments) to the end; every failure
// ends as a log event, nothing is sent back to the host.
boost::asio::awaitable<void> process_rpc_notification(Handles host, nlohmann::json args, bool binary);

}  // namespace zel::server::host
