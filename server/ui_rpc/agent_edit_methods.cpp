/*
 * Routes the five "agentEdits.*" methods to the inline edit ledger. Each public coroutine names
 * one ledger member function and passes it, with the request params, to one shared helper. The
 * helper runs that member on the blocking pool and turns its Result into an Outcome.
 */
#include "server/ui_rpc/agent_edit_methods.hpp"

#include <utility>

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

using LedgerOperation = Result<Json> (edits::InlineAgentEditLedger::*)(const Json&) const;

// The ledger takes its mutex for the whole operation; it runs on the
// blocking pool so that a busy ledger never holds up an I/O thread.
asio::awaitable<Outcome> run_ledger_operation(const UiRpcHandles& handles, LedgerOperation operation,
                                              const Json& params) {
    // The job holds its own copies of the ledger handle and the params, so it does not read the
    // coroutine's reference parameters while it runs on another thread.
    auto job = [ledger = handles.inline_edits, operation, params]() { return (ledger.*operation)(params); };
    auto result = co_await run_blocking(std::move(job));
    // A ledger failure becomes the Outcome's error unchanged; a success wraps the returned Json.
    if (!result) co_return Outcome(std::unexpect, std::move(result.error()));
    co_return Outcome(std::move(*result));
}

}  // namespace

// Not a coroutine itself: it returns the helper's awaitable, whose frame keeps the `handles` and
// `params` references. Both must stay valid until that awaitable completes.
asio::awaitable<Outcome> inline_agent_edits_publish(const UiRpcHandles& handles, const Json& params) {
    return run_ledger_operation(handles, &edits::InlineAgentEditLedger::publish, params);
}

asio::awaitable<Outcome> inline_agent_edits_decide(const UiRpcHandles& handles, const Json& params) {
    return run_ledger_operation(handles, &edits::InlineAgentEditLedger::decide, params);
}

asio::awaitable<Outcome> inline_agent_edits_clear(const UiRpcHandles& handles, const Json& params) {
    return run_ledger_operation(handles, &edits::InlineAgentEditLedger::clear, params);
}

asio::awaitable<Outcome> inline_agent_edits_list(const UiRpcHandles& handles, const Json& params) {
    return run_ledger_operation(handles, &edits::InlineAgentEditLedger::list, params);
}

asio::awaitable<Outcome> inline_agent_edits_document_state(const UiRpcHandles& handles, const Json& params) {
    return run_ledger_operation(handles, &edits::InlineAgentEditLedger::document_state, params);
}

void add_agent_edit_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "agentEdits.publish", from_call<inline_agent_edits_publish>);
    add_method(table, handles, "agentEdits.decide", from_call<inline_agent_edits_decide>);
    add_method(table, handles, "agentEdits.clear", from_call<inline_agent_edits_clear>);
    add_method(table, handles, "agentEdits.list", from_call<inline_agent_edits_list>);
    add_method(table, handles, "agentEdits.documentState.get", from_call<inline_agent_edits_document_state>);
}

}  // namespace zel::server::ui_rpc
