// Agent edits shown by the host: the notice of an edited file, the inline
// state of a document, and the clearing of one inline edit. Best effort:
// failures are logged, never returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/host/host_handles.hpp"
#include "sio/client.hpp"

namespace zel::server::host {

// "sidebar.file.edit"; connects when no link is stored.
boost::asio::awaitable<void> emit_agent_edit(Handles host, nlohmann::json notice);
// "sidebar.agentEdits.publish"; connects when no link is stored.
boost::asio::awaitable<void> publish_agent_edits(Handles host, nlohmann::json document_state);
// The same on `client`; whether the host accepted it.
boost::asio::awaitable<bool> publish_agent_edits_with_client(const sio::Client& client, nlohmann::json document_state);
// The same on the stored link only (never connects).
boost::asio::awaitable<bool> publish_agent_edits_with_current_client(const HostHandles& host,
                                                                     nlohmann::json document_state);
// "sidebar.agentEdits.clear" on the stored link only (never connects).
boost::asio::awaitable<void> clear_agent_edits(const HostHandles& host, nlohmann::json clear_request);

}  // namespace zel::server::host
