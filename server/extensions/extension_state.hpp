// The saved enabled choices (extensions_state.json) and the adapter's
// reports. The operations themselves are members of ExtensionRegistry
// (set_enabled, apply_runtime_extensions) and apply_enabled_overrides; this
// header adds the file's written form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "server/extensions/extension_registry.hpp"

namespace zel::server {

// The state file's bytes: pretty-printed with two blanks per level, keys in
// ascending byte order, one newline at the end.
std::string render_extensions_state(const nlohmann::json& document);

}  // namespace zel::server
