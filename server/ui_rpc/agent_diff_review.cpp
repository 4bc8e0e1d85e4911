/*
 * Implements the accept, reject and rejectAll methods for tracked agent diffs, plus the steps a
 * reject uses. Each method reads its ids, takes the conversation's review lock, and works the
 * ledger through small run_blocking wrappers. A reject resolves a repository root, reverses the
 * patch on the blocking pool and only then removes the diff. Each method leaves the lock's scope
 * before emit_project_agent_diff_removed runs, so notification and inline clean-up happen without
 * the lock held. A failed reverse becomes either a metadata mismatch error or a logged internal
 * error that carries a bounded diff preview.
 */
#include "server/ui_rpc/agent_diff_review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/ui_rpc/agent_diff_removal.hpp"
#include "server/ui_rpc/project_start.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;
using edits::TrackedAgentDiff;

constexpr std::string_view kDiffNotFound = "Tracked diff not found";
constexpr std::string_view kNoProjectRoot = "Tracked diff has no project root";
constexpr std::string_view kMismatchMessage = "The diff metadata does not match the file metadata on disk.";
// The short text is the error's message; the longer one goes into its data as the explanation.
constexpr std::string_view kMismatchExplanation =
    "The diff metadata does not match the file metadata on disk, probably because of a recent change to the file.";
// The error text when review_lock gives up after review_lock_wait.
constexpr std::string_view kReviewBusy = "timed out waiting for another review of this conversation's diffs";

// Bounds for diff_log_preview: how many lines are kept, and how many characters of each line
// before "..." is appended.
constexpr size_t kPreviewLines = 24;
constexpr size_t kPreviewLineChars = 220;

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// --- the ledger, on the blocking pool -----------------------------------------

asio::awaitable<std::expected<std::optional<TrackedAgentDiff>, RpcError>> ledger_get(const UiRpcHandles& handles,
                                                                                   std::string conversation_id,
                                                                                   std::string diff_id) {
    // Each ledger wrapper moves its strings into the job so the task on the blocking pool owns
    // them, and hands the caller the outcome with any failure as an RpcError.
    auto job = [ledger = handles.agent_edits, c = std::move(conversation_id),
                d = std::move(diff_id)]() -> Result<std::optional<TrackedAgentDiff>> { return ledger.get(c, d); };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<std::expected<std::optional<TrackedAgentDiff>, RpcError>> ledger_remove(
    const UiRpcHandles& handles, std::string conversation_id, std::string diff_id) {
    auto job = [ledger = handles.agent_edits, c = std::move(conversation_id),
                d = std::move(diff_id)]() -> Result<std::optional<TrackedAgentDiff>> { return ledger.remove(c, d); };
    co_return co_await run_blocking(std::move(job));
}

// Newest first, so rejectAll reverts later diffs before earlier ones.
asio::awaitable<std::expected<std::vector<TrackedAgentDiff>, RpcError>> ledger_list_newest_first(
    const UiRpcHandles& handles, std::string conversation_id) {
    auto job = [ledger = handles.agent_edits,
                c = std::move(conversation_id)]() -> Result<std::vector<TrackedAgentDiff>> {
        return ledger.list_newest_first(c);
    };
    co_return co_await run_blocking(std::move(job));
}

// The conversation's review lock, or -32603 when another review holds it too
// long.
asio::awaitable<std::expected<AgentDiffReviewLocks::Guard, RpcError>> review_lock(const UiRpcHandles& handles,
                                                                                 std::string_view conversation_id) {
    // handles.diff_review_locks is dereferenced without a check, so every handles value used for
    // review must carry a lock set.
    auto guard = co_await handles.diff_review_locks->lock(conversation_id, review_lock_wait);
    if (!guard) co_return std::unexpected(internal_rpc_error(kReviewBusy));
    co_return std::move(*guard);
}

// --- one diff ------------------------------------------------------------------

// What a revert under the lock came to: an error, or the diff the removal
// took out of the ledger (none when someone else removed it meanwhile).
using Reverted = std::expected<std::optional<TrackedAgentDiff>, RpcError>;

// Reverts a diff the caller looked up and removes it, the caller holding the
// conversation's review lock.
asio::awaitable<Reverted> revert_and_remove(const UiRpcHandles& handles, const Json& params,
                                            const std::string& conversation_id, const TrackedAgentDiff& diff,
                                            bool force) {
    // Root resolution and the revert both come before the removal; a failure in either returns
    // early and leaves the diff in the ledger, so it can be reviewed again.
    auto root = co_await repo_root_for_agent_diff(handles, params, diff);
    if (!root) co_return std::unexpected(std::move(root.error()));
    auto reverted = co_await apply_project_agent_diff_reverse(std::move(*root), conversation_id, diff, force);
    if (!reverted) co_return std::unexpected(std::move(reverted.error()));
    co_return co_await ledger_remove(handles, conversation_id, diff.id);
}

// Only the mismatch part of a reverse failure; none for any other kind of failure.
std::optional<edits::ReversePatchMismatch> reverse_patch_mismatch(const edits::ReversePatchError& error) {
    return error.mismatch;
}

// The kept part of one preview line: at most 220 characters, counted as
// Unicode scalar values (a byte that is not UTF-8 counts as one).
std::string preview_line(std::string_view line) {
    // i counts bytes and chars counts decoded characters. A 300-character ASCII line stops at i =
    // 220 and becomes its first 220 bytes plus "..."; a line of 220 characters or fewer ends with
    // i equal to its size and is returned whole.
    size_t i = 0, chars = 0;
    while (i < line.size() && chars < kPreviewLineChars) {
        char32_t c;
        size_t n = text::decode_utf8(line, i, c);
        // A decode result of 0 still advances one byte, so the loop cannot stall on bad input.
        i += n == 0 ? 1 : n;
        ++chars;
    }
    if (i == line.size()) return std::string(line);
    std::string out(line.substr(0, i));
    out += "...";
    return out;
}

void log_reverse_failure(const std::string& repo_root, const std::string& conversation_id,
                         const TrackedAgentDiff& diff, const Error& error) {
    // The preview holds file lines: only at debug level, beside the warning.
    log::warn(kUiRpcLog, "project agent diff reject failed",
              {{"conversation_id", conversation_id},
               {"diff_id", diff.id},
               {"repo_root", repo_root},
               {"path", text_or_empty(diff.path)},
               {"abs", text_or_empty(diff.abs)},
               {"rel", text_or_empty(diff.rel)},
               {"source", diff.source},
               {"diff_bytes", std::to_string(diff.diff_bytes)},
               {"additions", std::to_string(diff.additions)},
               {"deletions", std::to_string(diff.deletions)},
               {"error", error.message()}});
    // Checking the level first avoids building the preview when debug logging is off.
    if (log::enabled(log::Level::debug, kUiRpcLog))
        log::debug(kUiRpcLog, "project agent diff reject failed",
                   {{"conversation_id", conversation_id},
                    {"diff_id", diff.id},
                    {"diff_preview", diff_log_preview(diff.diff_text)}});
}

}  // namespace

// --- the methods ---------------------------------------------------------------

asio::awaitable<Outcome> project_agent_diff_accept(const UiRpcHandles& handles, const Json& params) {
    // A missing id ends the request with required_string's error before any lock is taken.
    auto conversation_id = required_string(params, "conversation_id");
    if (!conversation_id) co_return Outcome(std::unexpect, std::move(conversation_id.error()));
    auto diff_id = required_string(params, "diff_id");
    if (!diff_id) co_return Outcome(std::unexpect, std::move(diff_id.error()));

    // removed is filled inside the block so that the guard is destroyed, releasing the lock,
    // before the notification and widget clear run.
    std::optional<TrackedAgentDiff> removed;
    {
        // A reject of this diff that is under way finishes first; the
        // accept then finds it gone.
        auto guard = co_await review_lock(handles, *conversation_id);
        if (!guard) co_return Outcome(std::unexpect, std::move(guard.error()));
        // Accept removes without a lookup: a diff already gone is not an error, the reply just
        // says accepted false.
        auto taken = co_await ledger_remove(handles, *conversation_id, *diff_id);
        if (!taken) co_return Outcome(std::unexpect, std::move(taken.error()));
        removed = std::move(*taken);
    }
    if (removed) co_await emit_project_agent_diff_removed(handles, *removed);
    // accepted tells whether this call took the diff out of the ledger; ok is true either way.
    co_return Json{{"ok", true},
                   {"conversation_id", *conversation_id},
                   {"diff_id", *diff_id},
                   {"accepted", removed.has_value()},
                   {"transport", "rpc"}};
}

asio::awaitable<Outcome> project_agent_diff_reject(const UiRpcHandles& handles, const Json& params) {
    auto conversation_id = required_string(params, "conversation_id");
    if (!conversation_id) co_return Outcome(std::unexpect, std::move(conversation_id.error()));
    auto diff_id = required_string(params, "diff_id");
    if (!diff_id) co_return Outcome(std::unexpect, std::move(diff_id.error()));
    auto force_it = params.find("force");
    // Anything other than JSON true, including an absent key, means no force.
    const bool force = force_it != params.end() && *force_it == Json(true);

    std::optional<TrackedAgentDiff> removed;
    {
        auto guard = co_await review_lock(handles, *conversation_id);
        if (!guard) co_return Outcome(std::unexpect, std::move(guard.error()));
        // Unlike accept, reject looks the diff up first, since the revert needs its text and
        // location; a diff that is not there is a not-found error.
        auto diff = co_await ledger_get(handles, *conversation_id, *diff_id);
        if (!diff) co_return Outcome(std::unexpect, std::move(diff.error()));
        if (!*diff) co_return Outcome(std::unexpect, rpc_error(not_found_code, std::string(kDiffNotFound)));
        auto reverted = co_await revert_and_remove(handles, params, *conversation_id, **diff, force);
        if (!reverted) co_return Outcome(std::unexpect, std::move(reverted.error()));
        removed = std::move(*reverted);
    }
    // rejected is false only when the diff left the ledger between lookup and removal.
    if (removed) co_await emit_project_agent_diff_removed(handles, *removed);
    co_return Json{{"ok", true},
                   {"conversation_id", *conversation_id},
                   {"diff_id", *diff_id},
                   {"rejected", removed.has_value()},
                   {"transport", "rpc"}};
}

asio::awaitable<Outcome> project_agent_diff_reject_all(const UiRpcHandles& handles, const Json& params) {
    auto conversation_id = required_string(params, "conversation_id");
    if (!conversation_id) co_return Outcome(std::unexpect, std::move(conversation_id.error()));

    // The listing is taken without the lock; each diff then gets its own lock, so other reviews
    // can run between two diffs of this request.
    auto listed = co_await ledger_list_newest_first(handles, *conversation_id);
    if (!listed) co_return Outcome(std::unexpect, std::move(listed.error()));
    // requested_count is the listing's size, and rejected_count can be smaller: with 3 listed and
    // one accepted elsewhere meanwhile, the reply has requested 3 and rejected 2.
    const size_t requested = listed->size();
    Json rejected_ids = Json::array();
    for (const TrackedAgentDiff& listed_diff : *listed) {
        std::optional<TrackedAgentDiff> removed;
        {
            auto guard = co_await review_lock(handles, *conversation_id);
            if (!guard) co_return Outcome(std::unexpect, std::move(guard.error()));
            // Others may have accepted or rejected it since the listing.
            auto fresh = co_await ledger_get(handles, *conversation_id, listed_diff.id);
            if (!fresh) co_return Outcome(std::unexpect, std::move(fresh.error()));
            // continue leaves the block, so the guard is released before the next diff is locked.
            if (!*fresh) continue;
            // rejectAll never forces, so a moved hunk ends the whole request with a mismatch
            // error; diffs reverted before it stay reverted and removed.
            auto reverted = co_await revert_and_remove(handles, params, *conversation_id, **fresh, false);
            if (!reverted) co_return Outcome(std::unexpect, std::move(reverted.error()));
            removed = std::move(*reverted);
        }
        // A diff whose revert succeeded but which another path removed first is neither counted
        // nor announced.
        if (!removed) continue;
        rejected_ids.push_back(removed->id);
        co_await emit_project_agent_diff_removed(handles, *removed);
    }
    co_return Json{{"ok", true},
                   {"conversation_id", *conversation_id},
                   {"requested_count", requested},
                   {"rejected_count", rejected_ids.size()},
                   {"rejected_ids", std::move(rejected_ids)},
                   {"transport", "rpc"}};
}

// Each method is wrapped by from_call and registered under the name clients send.
void add_agent_diff_review_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "project.agentDiff.accept", from_call<project_agent_diff_accept>);
    add_method(table, handles, "project.agentDiff.reject", from_call<project_agent_diff_reject>);
    add_method(table, handles, "project.agentDiff.rejectAll", from_call<project_agent_diff_reject_all>);
}

// --- the steps -----------------------------------------------------------------

asio::awaitable<std::expected<std::string, RpcError>> repo_root_for_agent_diff(const UiRpcHandles& handles,
                                                                             const Json& params,
                                                                             const TrackedAgentDiff& diff) {
    if (auto root = text::normalized_nonempty(diff.repo_root)) co_return std::move(*root);
    auto path = params.find("path");
    // A path that is absent, not a string or only white space falls through to the conversation's
    // working directory.
    if (path != params.end() && path->is_string() &&
        !text::trim_white_space(path->get_ref<const std::string&>()).empty()) {
        // A usable-looking path that fails to resolve ends the request with that error instead of
        // falling through to the working directory.
        auto start = co_await project_start_from_params(handles, params);
        if (!start) co_return std::unexpected(std::move(start.error()));
        co_return start->string();
    }
    if (auto cwd = co_await conversation_cwd_from_params(handles, params)) co_return std::move(*cwd);
    co_return std::unexpected(rpc_error(jsonrpc::invalid_params_code, std::string(kNoProjectRoot)));
}

asio::awaitable<std::expected<void, RpcError>> apply_project_agent_diff_reverse(std::string repo_root,
                                                                               std::string conversation_id,
                                                                               TrackedAgentDiff diff, bool force) {
    // The patch target prefers the relative path, then the absolute one, then path; with all three
    // absent the target is empty.
    std::optional<std::string> target = diff.rel ? diff.rel : diff.abs ? diff.abs : diff.path;
    auto job = [root = repo_root, target = std::move(target), text = diff.diff_text, force]() {
        return edits::apply_reverse_patch_with_mode(root, target, text, force);
    };
    std::optional<edits::ReversePatchResult> outcome;
    // An exception from the blocking job is kept and reported as an internal error instead of
    // propagating out of the coroutine.
    std::exception_ptr thrown;
    try {
        outcome.emplace(co_await zel::blocking(std::move(job)));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) co_return std::unexpected(internal_rpc_error(thrown));
    if (*outcome) co_return std::expected<void, RpcError>();

    const edits::ReversePatchError& failure = outcome->error();
    // With force, even a mismatch falls through to the logged internal error.
    if (!force) {
        if (auto mismatch = reverse_patch_mismatch(failure))
            co_return std::unexpected(agent_diff_metadata_mismatch_error(diff, *mismatch));
    }
    // Every failure except an unforced mismatch is logged here before being returned.
    log_reverse_failure(repo_root, conversation_id, diff, failure.error);
    co_return std::unexpected(internal_rpc_error(failure.error));
}

RpcError agent_diff_metadata_mismatch_error(const TrackedAgentDiff& diff, const edits::ReversePatchMismatch& mismatch) {
    // kind lets a client recognise this error from its data; line and column place the diff, while
    // modified_start and detail come from the reverse patch.
    Json data{{"kind", "agent_diff_metadata_mismatch"},
              {"diff_id", diff.id},
              {"path", json::optional_text(diff.path)},
              {"abs", json::optional_text(diff.abs)},
              {"rel", json::optional_text(diff.rel)},
              {"line", diff.line},
              {"column", diff.column},
              {"modified_start", mismatch.modified_start},
              {"detail", mismatch.detail},
              {"message", kMismatchExplanation}};
    return RpcError::make(agent_diff_mismatch_code, std::string(kMismatchMessage), std::move(data));
}

std::string diff_log_preview(std::string_view text) {
    // With 30 diff lines, the first 24 are kept, joined by the two characters backslash and n,
    // followed by "... (6 more lines)".
    auto lines = edits::diff_lines(text);
    if (lines.empty()) return "<empty>";
    std::string out;
    const size_t kept = std::min(lines.size(), kPreviewLines);
    for (size_t i = 0; i < kept; ++i) {
        if (i > 0) out += "\\n";
        out += preview_line(lines[i]);
    }
    if (lines.size() > kPreviewLines) out += fmt::format("\\n... ({} more lines)", lines.size() - kPreviewLines);
    return out;
}

}  // namespace zel::server::ui_rpc
