// The review of tracked agent diffs from the web client: accept one diff (the
// change stays, the diff is no longer tracked), reject one (the change is
// reverted in the working tree by applying the diff backwards, then no longer
// tracked) or reject every tracked diff of a conversation. Each diff that
// leaves the ledger is announced with `emit_project_agent_diff_removed`.
//
// A conversation's reviews take its lock in `UiRpcHandles::diff_review_locks`
// around look-up, revert and removal, so a diff is reverted at most once: a
// reject that comes second finds the diff gone (-32044).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/reverse_patch.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {

// How long a review waits for another review of the same conversation.
inline constexpr std::chrono::seconds review_lock_wait{30};

// "project.agentDiff.accept" {conversation_id, diff_id}.
boost::asio::awaitable<Outcome> project_agent_diff_accept(const UiRpcHandles& handles, const Json& params);
// "project.agentDiff.reject" {conversation_id, diff_id, force?, path?}.
boost::asio::awaitable<Outcome> project_agent_diff_reject(const UiRpcHandles& handles, const Json& params);
// "project.agentDiff.rejectAll" {conversation_id, path?}: newest first, one at
// a time; the first failure ends the request with its error.
boost::asio::awaitable<Outcome> project_agent_diff_reject_all(const UiRpcHandles& handles, const Json& params);

// Puts the three methods into `table`.
void add_agent_diff_review_methods(rpc::MethodTable& table, const Handles& handles);

// The repository a diff is reverted in: its own `repo_root`, else the
// request's "path" as the project directory, else the working directory of
// the request's conversation; else -32602 "Tracked diff has no project root".
boost::asio::awaitable<std::expected<std::string, RpcError>> repo_root_for_agent_diff(
    const UiRpcHandles& handles, const Json& params, const edits::TrackedAgentDiff& diff);

// Reverts the diff in the working tree under `repo_root` on the blocking
// pool. `force` lets a hunk that moved be found by its content. A file that
// no longer matches (without force) is -32062; other failures are logged and
// -32603.
boost::asio::awaitable<std::expected<void, RpcError>> apply_project_agent_diff_reverse(
    std::string repo_root, std::string conversation_id, edits::TrackedAgentDiff diff, bool force);

// -32062 "The diff metadata does not match the file metadata on disk." with
// the diff's place and the mismatch in its data.
RpcError agent_diff_metadata_mismatch_error(const edits::TrackedAgentDiff& diff,
                                            const edits::ReversePatchMismatch& mismatch);

// The first 24 lines of a diff, each cut to 220 characters, joined by the two
// characters "\n" so that the preview stays on one log line; "<empty>" for a
// diff without lines.
std::string diff_log_preview(std::string_view text);

}  // namespace zel::server::ui_rpc
