/*
 * Implements the parameter readers on top of json::usable_text, which decides whether one value is
 * usable text. The required reader goes through the any-key reader, which goes through the
 * optional one, so all three share one notion of usable text and one key order.
 */
#include "server/ui_rpc/ui_params.hpp"

#include "base/json.hpp"
#include "server/rpc/rpc_errors.hpp"

namespace zel::server::ui_rpc {

std::expected<std::string, jsonrpc::RpcError> required_string(const nlohmann::json& params, std::string_view key) {
    return required_string_any(params, {key});
}

std::expected<std::string, jsonrpc::RpcError> required_string_any(const nlohmann::json& params,
                                                                  std::initializer_list<std::string_view> keys) {
    if (auto value = optional_string_any(params, keys)) return std::move(*value);
    // The message names every key in the given order, so {"host_id", "hostId"} gives "host_id or
    // hostId is required".
    std::string names;
    for (auto key : keys) {
        if (!names.empty()) names += " or ";
        names += key;
    }
    return std::unexpected(rpc::rpc_error(jsonrpc::invalid_params_code, names + " is required"));
}

std::optional<std::string> optional_string_any(const nlohmann::json& params,
                                               std::initializer_list<std::string_view> keys) {
    // A key that is present but blank falls through to the next key instead of ending the search.
    for (auto key : keys)
        if (auto value = json::usable_text(params, key)) return value;
    return std::nullopt;
}

std::vector<std::string> paths_from_params(const nlohmann::json& params) {
    std::vector<std::string> paths;
    if (!params.is_object()) return paths;
    auto it = params.find("paths");
    if (it == params.end() || !it->is_array()) return paths;
    for (const auto& item : *it)
        if (auto path = json::usable_text(item)) paths.push_back(std::move(*path));
    return paths;
}

}  // namespace zel::server::ui_rpc
