// The project panel's read-only views on "/rpc/ui": "project.summary.get"
// (the repository summary with the agent diffs of one conversation) and
// "project.identity.get" (folder name, branch, short head). The repository is
// read by edits::project_summary and edits::project_identity on the blocking
// pool; the ledger read and the parameters are handled on the request's task.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "server/edits/agent_edit_ledger.hpp"

namespace zel::server::ui_rpc {

// "max_diff_bytes" when it is a JSON integer of at least 0; anything else
// (negative, fractional, a string) counts as not given.
std::optional<std::uint64_t> max_diff_bytes_from_params(const nlohmann::json& params);

// The tracked diffs, in recorded order, of the conversation that a usable
// "conversation_id" names (trimmed); an empty array without one.
nlohmann::json agent_diffs_from_params(const edits::AgentEditLedger& ledger, const nlohmann::json& params);

// The summary of the repository holding `start` with "agent_diffs" and
// "transport": "rpc" added. Blocking.
Result<nlohmann::json> project_summary_reply(const std::filesystem::path& start,
                                             std::optional<std::uint64_t> max_diff_bytes, nlohmann::json agent_diffs);

}  // namespace zel::server::ui_rpc
