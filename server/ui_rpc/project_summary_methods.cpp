/*
 * Serves the project panel's two read-only methods and the parameter helpers they use. A summary
 * request copies the conversation's tracked diffs out of the agent edit ledger and then resolves
 * the start folder. Only after that does one blocking job take the repository read, the diff size
 * cap and the copied diffs. project_summary_reply merges those diffs and the transport mark into
 * the repository summary, while the identity method passes the edits layer's reply through
 * unchanged.
 */
#include "server/ui_rpc/project_summary_methods.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/edits/project_summary.hpp"
#include "server/ui_rpc/project_start.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Gives the length of the array under key as text for the log, and "0" when the key is missing or
// holds anything but an array; a reply whose "files" holds three entries logs "3".
std::string json_count(const Json& reply, const char* key) {
    auto it = reply.find(key);
    return std::to_string(it != reply.end() && it->is_array() ? it->size() : 0);
}

asio::awaitable<Outcome> project_summary_get(const UiRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    // The ledger is read first and let go before any repository work.
    Json agent_diffs = agent_diffs_from_params(handles.agent_edits, params);
    // When no start folder comes of the params, its error is the whole reply and no blocking job
    // is queued.
    auto start = co_await project_start_from_params(handles, params);
    if (!start) co_return std::unexpected(std::move(start.error()));

    // The job owns what it uses, by move or by value, so it reads neither the params nor the
    // ledger while it runs on the blocking pool.
    auto job = [start = std::move(*start), max = max_diff_bytes_from_params(params),
                diffs = std::move(agent_diffs)]() mutable { return project_summary_reply(start, max, std::move(diffs)); };
    auto reply = co_await run_blocking(std::move(job));
    if (!reply) {
        log::debug(kUiRpcLog, "project summary failed");
        co_return std::unexpected(std::move(reply.error()));
    }
    log::debug(kUiRpcLog, "project summary read",
               {{"files", json_count(*reply, "files")}, {"agent_diffs", json_count(*reply, "agent_diffs")}});
    co_return std::move(*reply);
}

asio::awaitable<Outcome> project_identity_get(const UiRpcHandles& handles, rpc::Call& call) {
    auto start = co_await project_start_from_params(handles, call.request.params);
    if (!start) co_return std::unexpected(std::move(start.error()));
    // The identity never fails: what cannot be read is null. Its reply is
    // the bare object, without "ok" or "transport".
    auto job = [start = std::move(*start)] { return edits::project_identity(start); };
    // The job's result is the method's outcome as it comes, success or failure.
    co_return co_await run_blocking(std::move(job));
}

}  // namespace

std::optional<std::uint64_t> max_diff_bytes_from_params(const Json& params) {
    auto it = params.find("max_diff_bytes");
    // A missing key means no cap is passed on, not a cap of zero.
    if (it == params.end()) return std::nullopt;
    // The parser keeps non-negative integers unsigned; a negative one is
    // signed and a fraction is a float, neither of which counts.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A signed integer still counts when it is not negative, so 4096 is taken either way, while
    // -1, 1.5 and "10" give no cap.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

Json agent_diffs_from_params(const edits::AgentEditLedger& ledger, const Json& params) {
    auto it = params.find("conversation_id");
    // A missing, non-string or blank id gives an empty array rather than an error, so the summary
    // is still answered; "  " trims to empty and ends up here too.
    if (it == params.end() || !it->is_string()) return Json::array();
    const auto id = text::trim_white_space(it->get_ref<const std::string&>());
    if (id.empty()) return Json::array();
    return edits::agent_diffs_json(ledger.list(id));
}

Result<Json> project_summary_reply(const stdfs::path& start, std::optional<std::uint64_t> max_diff_bytes,
                                   Json agent_diffs) {
    auto summary = edits::project_summary(start, max_diff_bytes);
    if (!summary) return fail(std::move(summary.error()));
    // A summary that is not an object is returned as it came, without "transport" or
    // "agent_diffs".
    if (summary->is_object()) {
        (*summary)["transport"] = "rpc";
        (*summary)["agent_diffs"] = std::move(agent_diffs);
    }
    return std::move(*summary);
}

void add_project_summary_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "project.summary.get", project_summary_get);
    add_method(table, handles, "project.identity.get", project_identity_get);
}

}  // namespace zel::server::ui_rpc
