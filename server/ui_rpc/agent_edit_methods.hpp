// The inline agent edit methods of "/rpc/ui": publish, decide, clear and list
// the edits an editor shows inline, and read one document's inline state.
// Each hands its params to one operation of the inline edit ledger and
// replies what it returns; every failure, a missing or wrong parameter
// included, is -32603 with the ledger's message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {

// "agentEdits.publish": stores the edits of one source.
boost::asio::awaitable<Outcome> inline_agent_edits_publish(const UiRpcHandles& handles, const Json& params);
// "agentEdits.decide": accepts or rejects one edit or hunk; the document state.
boost::asio::awaitable<Outcome> inline_agent_edits_decide(const UiRpcHandles& handles, const Json& params);
// "agentEdits.clear": removes the records the filter matches.
boost::asio::awaitable<Outcome> inline_agent_edits_clear(const UiRpcHandles& handles, const Json& params);
// "agentEdits.list": the records the filter matches.
boost::asio::awaitable<Outcome> inline_agent_edits_list(const UiRpcHandles& handles, const Json& params);
// "agentEdits.documentState.get": one document's edits by source.
boost::asio::awaitable<Outcome> inline_agent_edits_document_state(const UiRpcHandles& handles, const Json& params);

// Puts the five methods into `table`.
void add_agent_edit_methods(rpc::MethodTable& table, const Handles& handles);

}  // namespace zel::server::ui_rpc
