// The host editor's decisions on inline agent edits and its questions for a
// document's inline state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "server/host/host_handles.hpp"

namespace zel::server::host {

// "sidebar.agentEdits.decide": accept or reject through the UI namespace's
// project diff operations, then the document's state back to the host.
boost::asio::awaitable<void> publish_inline_agent_decision(Handles host, nlohmann::json params);
// "sidebar.agentEdits.documentState.get", and the last step of a decision.
boost::asio::awaitable<void> publish_inline_agent_document_state(Handles host, nlohmann::json params);

Result<nlohmann::json> inline_agent_decision_project_params(const nlohmann::json& params);
nlohmann::json inline_agent_decision_document_params(const nlohmann::json& params);

}  // namespace zel::server::host
