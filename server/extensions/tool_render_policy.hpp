// The tool render policy an extension's manifest declares under
// ui.toolRenderPolicy, normalized for the web client: accepted spellings,
// their precedence, and what is dropped. The server never evaluates it.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace zel::server {

// {"default": {"request": {"kind": "plain"}, "response": {"kind": "plain"}}, "rules": []}
nlohmann::json default_tool_render_policy();

// {"kind": "plain" | "markdown" | "hljs", "language"?} from a string or an
// object; nothing when the value says nothing usable.
std::optional<nlohmann::json> normalize_tool_render_spec(const nlohmann::json& value);

// The first of `names` in `object` that gives a non-empty field map.
std::optional<nlohmann::json> first_tool_render_field_map(const nlohmann::json& object,
                                                          std::initializer_list<std::string_view> names);

// One rule with its matchers and specs; nothing when none is usable.
std::optional<nlohmann::json> normalize_tool_render_rule(const nlohmann::json& value);

// The policy of an extension's `ui` object; the default when it has none.
nlohmann::json tool_render_policy_from_ui(const nlohmann::json& ui);

}  // namespace zel::server
