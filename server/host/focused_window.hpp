// The host window the user works in, from "sidebar.window.focused".
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/host/host_handles.hpp"

namespace zel::server::host {

// Records the focus report (or ignores it, also a success).
Result<> process_focused_window(const HostHandles& host, const nlohmann::json& params);
// Whether `process_focused_window` would record the report: a focused window
// of ours that shows a conversation. The others change nothing.
bool records_focused_window(const nlohmann::json& params);

std::optional<std::string> conversation_id_from_query_state(const std::optional<nlohmann::json>& value);
std::optional<std::string> conversation_id_from_url(std::string_view url);
std::string decode_query_component(std::string_view text);

}  // namespace zel::server::host
