// The directory a filesystem or project method of "/rpc/ui" works on, made
// from the request's params: a path the client sent ("~" expanded, made
// absolute against the working directory), or the working directory of the
// conversation the request names, or the host's project root, or the
// configuration directory.
//
// Nothing here touches the path itself: it need not exist, "." and ".."
// stay, links are not followed. The methods that use it report a missing
// directory in their own words.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "server/conversations/conversation_meta.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {

// The platform's rule for joining paths: an absolute `rest` replaces `base`;
// otherwise one "/" goes between them unless `base` is empty or ends in one.
// Nothing is normalised.
std::string join_path(std::string base, std::string_view rest);

// The process's working directory, or the operating system's error.
Result<std::string> process_current_dir();

// Where "~" and relative paths are anchored: HOME and the working directory.
// Tests replace them; the server uses the process's own.
struct PathContext {
    EnvLookup env = process_env;
    std::function<Result<std::string>()> current_dir = process_current_dir;
};

// `requested` trimmed, or `default_path` as it is when nothing is requested
// or the request is blank; "~" and a leading "~/" stand for HOME ("." when
// unset); a relative result is joined onto the working directory. Fails only
// when the working directory is needed and cannot be read.
Result<std::filesystem::path> logical_absolute_path(std::optional<std::string_view> requested,
                                                    std::string_view default_path, const PathContext& context = {});

// A conversation's working directory: its settings' "cwd", else its own
// `cwd`, each only when not blank, trimmed.
std::optional<std::string> conversation_cwd(const ConversationMeta& meta);

// The working directory of the conversation that "conversation_id" names;
// nothing when the id is not a usable text, the conversation does not exist
// or its record cannot be read (the request then falls back quietly).
// Blocking: reads the conversation's record.
std::optional<std::string> conversation_cwd_from_params_blocking(const ConversationStore& conversations,
                                                                 const Json& params);

// The start directory of the project methods: "path" when it is a string,
// resolved against a default worked out on every call (the conversation's
// working directory, else the host's project root, else the configuration
// directory). An unreadable working directory is -32603 with its text.
// Blocking, as above.
std::expected<std::filesystem::path, RpcError> project_start_from_params_blocking(
    const UiRpcHandles& handles, const Json& params, const PathContext& context = {});

// The two above for a request's task: the record is read on the blocking
// pool. `params` must outlive the await (the call's own params do).
boost::asio::awaitable<std::optional<std::string>> conversation_cwd_from_params(const UiRpcHandles& handles,
                                                                                const Json& params);
boost::asio::awaitable<std::expected<std::filesystem::path, RpcError>> project_start_from_params(
    const UiRpcHandles& handles, const Json& params);

}  // namespace zel::server::ui_rpc
