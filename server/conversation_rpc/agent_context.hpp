// The two context records that travel with every adapter request that starts
// or continues an agent conversation (send, fork, resume): which MCP tool
// servers the agent starts, and the developer instructions composed from the
// user's own text, the host's template and the repository's memory file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/adapter_protocol.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "server/config/config.hpp"

namespace zel::server::conversation_rpc {

using adapter_protocol::DeveloperInstructionsContext;
using adapter_protocol::McpContext;

// The largest part of ".repo_memory.md" handed to the agent; a longer file is
// cut on a UTF-8 boundary and the context says so.
inline constexpr size_t repo_memory_limit = 256 * 1024;

// The MCP context of one conversation. `settings` is the conversation's (or a
// fork request's) settings object; any other value counts as empty. Cannot
// fail.
McpContext build_mcp_context(const ServerConfig& config, std::string_view conversation_id,
                             const nlohmann::json& settings, const std::optional<std::string>& cwd);

// "http://{host}:{port}" of this server as the agent's tools reach it: a
// wildcard or empty host becomes 127.0.0.1, an IPv6 host is bracketed.
std::string appserver_origin(std::string_view host, uint16_t port);

// What the developer-instructions builder reads from outside the conversation;
// tests replace it.
struct AgentContextInputs {
    // HOME and ZE2_DEVELOPER_MESSAGE_TEMPLATE_PATH.
    EnvLookup env = process_env;
    // The templates looked for when the variable is unset, in order.
    std::vector<std::filesystem::path> template_candidates = default_template_candidates();
    // How long `git rev-parse` may take before the marker walk decides.
    std::chrono::milliseconds git_limit{5000};

    // "DEVELOPER_MESSAGE_TEMPLATE.md" in the source tree the server was built
    // from, then in its "stoa_server_rs" folder.
    static std::vector<std::filesystem::path> default_template_candidates();
};

// The developer-instructions context. Runs `git` and reads files, so it
// blocks: call it on the blocking pool (or use the awaitable below). Fails on
// an unreadable memory file and, when the host integration is on, on a
// missing, unreadable or empty template.
Result<DeveloperInstructionsContext> build_devins_context(const nlohmann::json& settings,
                                                          const std::optional<std::string>& cwd,
                                                          const AgentContextInputs& inputs = {});

// The same on the blocking pool, so that an I/O thread never waits for git.
boost::asio::awaitable<Result<DeveloperInstructionsContext>> build_devins_context_async(
    nlohmann::json settings, std::optional<std::string> cwd);

// The repository root that `git -C dir rev-parse --show-toplevel` prints, or
// nothing when git is missing, fails, prints nothing or overruns `limit` (then
// it is killed).
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir,
                                                  std::chrono::milliseconds limit);

}  // namespace zel::server::conversation_rpc
