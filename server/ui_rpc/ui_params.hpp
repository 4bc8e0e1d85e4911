// The parameter readers of the "/rpc/ui" methods. A text parameter counts
// only when it is a JSON string that is not blank; it is used trimmed of
// white space. Identifiers the host supplies come under a snake-case key and
// its camel-case twin, read in the order the caller gives (snake case first).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrpc/jsonrpc.hpp"

namespace zel::server::ui_rpc {

// The trimmed text under `key`, or -32602 "{key} is required".
std::expected<std::string, jsonrpc::RpcError> required_string(const nlohmann::json& params, std::string_view key);

// The trimmed text of the first key, in the given order, that holds a usable
// text, or -32602 "{k1} or {k2} is required".
std::expected<std::string, jsonrpc::RpcError> required_string_any(const nlohmann::json& params,
                                                                  std::initializer_list<std::string_view> keys);

// As `required_string_any`, with nothing in place of the error.
std::optional<std::string> optional_string_any(const nlohmann::json& params,
                                               std::initializer_list<std::string_view> keys);

// The usable texts of the array under "paths", trimmed, in array order;
// anything else under "paths" (one string included) gives no paths.
std::vector<std::string> paths_from_params(const nlohmann::json& params);

}  // namespace zel::server::ui_rpc
