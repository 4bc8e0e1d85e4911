// What an extension's manifest tells the web client about presenting its
// conversations: the UI feature record (ribbon quote parsing and the tool
// render policy) and its request cards, derived from the entry's `ui`.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "server/extensions/extension_registry.hpp"

namespace zel::server {

// {"semanticShellRibbon": {"quoteParsing": false}, "toolRenderPolicy": default}
nlohmann::json default_ui_features();

// The feature record of an entry; reads only its `ui` object.
nlohmann::json ui_features_for_entry(const ExtensionRegistryEntry& entry);

// The entry's normalized request cards (possibly none), each with the URL of
// its module on the extension asset route of `extension_id`.
nlohmann::json request_cards_for_entry(const ExtensionRegistryEntry& entry, std::string_view extension_id);

// One declaration as a card, or nothing when it names no usable module.
std::optional<nlohmann::json> normalize_request_card(const nlohmann::json& declaration, std::string_view extension_id);

}  // namespace zel::server
