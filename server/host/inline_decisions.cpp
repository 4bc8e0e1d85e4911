#include "server/host/inline_decisions.hpp"

#include <exception>
#include <array>
#include <span>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/host/agent_edit_publication.hpp"
#include "server/host/host_payloads.hpp"
#include "server/host/sidebar_rpc.hpp"
#include "server/rpc/rpc_errors.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using jsonrpc::RpcError;

// The host names things in two spellings, and the diff of a decision by
// several keys; the project operation tries the diff keys first, the log the
// edit keys first.
constexpr std::array<std::string_view, 2> kConversationKeys = {"conversationId", "conversation_id"};
constexpr std::array<std::string_view, 5> kDiffKeys = {"diffId", "diff_id", "editId", "edit_id", "id"};
constexpr std::array<std::string_view, 5> kEditKeys = {"editId", "edit_id", "diffId", "diff_id", "id"};
constexpr std::array<std::string_view, 3> kProjectKeys = {"projectPath", "project_path", "cwd"};
// What a document state query may carry, copied whatever the value's type.
constexpr std::array<std::string_view, 9> kDocumentKeys = {
    "uri",       "projectPath", "project_path", "conversationId", "conversation_id",
    "sessionId", "session_id",  "threadId",     "thread_id"};

enum class Decision { accept, reject };

// Exactly as the host's editor spells them; anything else is refused.
std::optional<Decision> read_decision(std::string_view decision) {
    if (decision == "accept" || decision == "accepted") return Decision::accept;
    if (decision == "reject" || decision == "rejected") return Decision::reject;
    return std::nullopt;
}

// A job on the inline edit ledger, which reads and writes under its own lock.
template <class F>
asio::awaitable<Result<Json>> on_inline_ledger(F job) {
    auto guarded = [job = std::move(job)]() -> Result<Json> {
        try {
            return job();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    co_return co_await zel::blocking(std::move(guarded));
}

// The UI namespace's accept or reject; the application fills them in before
// the first host notification, so an empty one only shows a wiring fault.
asio::awaitable<rpc::Outcome> run_decision(const HostHandles& host, Decision decision, Json project_params) {
    const AgentDiffDecision& operation =
        decision == Decision::accept ? host.decisions->accept : host.decisions->reject;
    if (!operation) co_return std::unexpected(rpc::internal_rpc_error("agent diff decisions are not available"));
    co_return co_await operation(std::move(project_params));
}

void log_decision_failure(const RpcError& error, std::string_view decision, const Json& params) {
    log::warn(kSidebarLog, "inline agent edit decision failed through project diff path",
              {{"code", std::to_string(error.code)},
               {"message", error.message},
               {"decision", std::string(decision)},
               {"conversation_id", first_string_field(params, kConversationKeys).value_or("")},
               {"edit_id", first_string_field(params, kEditKeys).value_or("")},
               {"uri", string_field(params, "uri").value_or("")},
               {"project_path", first_string_field(params, kProjectKeys).value_or("")}});
}

}  // namespace

Result<Json> inline_agent_decision_project_params(const Json& params) {
    auto conversation_id = first_string_field(params, kConversationKeys);
    if (!conversation_id) return fail("conversationId is required");
    auto diff_id = first_string_field(params, kDiffKeys);
    if (!diff_id) return fail("editId is required");
    // No "force": a decision in the host's editor never overrides a file
    // that changed under the diff. The project location is passed along but
    // the UI operation resolves the directory from the diff and the
    // conversation only, so the host cannot choose where a patch is applied.
    Json out = Json::object();
    out["conversation_id"] = std::move(*conversation_id);
    out["diff_id"] = std::move(*diff_id);
    if (auto cwd = first_string_field(params, kProjectKeys)) out["cwd"] = std::move(*cwd);
    return out;
}

Json inline_agent_decision_document_params(const Json& params) {
    Json out = Json::object();
    if (!params.is_object()) return out;
    for (auto key : kDocumentKeys)
        if (auto it = params.find(key); it != params.end()) out[std::string(key)] = *it;
    return out;
}

asio::awaitable<void> publish_inline_agent_decision(Handles host, Json params) {
    // 1 to 3.
    const std::string decision = string_field(params, "decision").value_or(std::string());
    Json document_params = inline_agent_decision_document_params(params);
    auto project_params = inline_agent_decision_project_params(params);
    // The ledger holds a conversation's diffs under the id its folder has;
    // an id the store would refuse names no tracked diff.
    if (project_params) {
        auto id = safe_conversation_id((*project_params)["conversation_id"].get<std::string>());
        if (id)
            (*project_params)["conversation_id"] = std::move(*id);
        else
            project_params = fail(std::move(id.error()));
    }
    if (!project_params) {
        log::warn(kSidebarLog, "inline agent edit decision rejected",
                  {{"decision", decision}, {"error", project_params.error().message()}});
        co_return;
    }
    // 4.
    auto chosen = read_decision(decision);
    if (!chosen) {
        log::warn(kSidebarLog, "inline agent edit decision must be accept or reject", {{"decision", decision}});
        co_return;
    }

    // 5, 6. The same accept and reject as the web client's review, under the
    // same review lock of the conversation.
    rpc::Outcome outcome = co_await run_decision(*host, *chosen, std::move(*project_params));
    if (outcome) {
        // 7. The inline records the host's params select go too.
        auto clear = [host, params]() { return host->inline_edits.clear(params); };
        if (auto cleared = co_await on_inline_ledger(std::move(clear)); !cleared)
            log::warn(kSidebarLog, "inline agent edit decision clear failed", {{"error", cleared.error().message()}});
    } else {
        // 8. Nothing changed; the host redraws what is still pending.
        log_decision_failure(outcome.error(), decision, params);
    }
    // 9.
    co_await publish_inline_agent_document_state(host, std::move(document_params));
}

asio::awaitable<void> publish_inline_agent_document_state(Handles host, Json params) {
    auto read = [host, params = std::move(params)]() { return host->inline_edits.document_state(params); };
    auto state = co_await on_inline_ledger(std::move(read));
    if (!state) {
        log::warn(kSidebarLog, "inline agent edit document state notification failed",
                  {{"error", state.error().message()}});
        co_return;
    }
    if (!state->is_object()) {
        log::warn(kSidebarLog, "inline agent edit document state notification did not produce an object",
                  {{"value", log_preview(*state)}});
        co_return;
    }
    // Only over a link that is up already: a question from the host comes
    // over that link.
    co_await publish_agent_edits_with_current_client(*host, std::move(*state));
}

}  // namespace zel::server::host
