/*
 * Derives what the web client is told about an entry from its `ui` object: a feature record
 * pairing the ribbon's quote-parsing flag with the normalized tool render policy, and the list of
 * request cards. Both snake_case and camelCase spellings are read for the ribbon, and each card
 * declaration is normalized on its own, with unusable ones dropped.
 */
#include "server/extensions/ui_features.hpp"

#include "base/text.hpp"
#include "server/extensions/extension_registry_inner.hpp"
#include "server/extensions/tool_render_policy.hpp"

namespace zel::server {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDefaultCardExport = "renderRequestCard";

// The value of the first of two spellings that is present at all, whatever
// its type; null when neither is.
const Json* first_present(const Json& object, std::string_view preferred, std::string_view alias) {
    // A preferred spelling of any type shadows the alias: with
    // `{"quoteParsing":"yes","quote_parsing":true}` the string is returned.
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(preferred); it != object.end()) return &*it;
    if (auto it = object.find(alias); it != object.end()) return &*it;
    return nullptr;
}

Json features(bool quote_parsing, Json policy) {
    return Json{{"semanticShellRibbon", {{"quoteParsing", quote_parsing}}}, {"toolRenderPolicy", std::move(policy)}};
}

}  // namespace

Json default_ui_features() { return features(false, default_tool_render_policy()); }

Json ui_features_for_entry(const ExtensionRegistryEntry& entry) {
    bool quote_parsing = false;
    if (const Json* ribbon = first_present(entry.ui, "semanticShellRibbon", "semantic_shell_ribbon")) {
        const Json* quote = first_present(*ribbon, "quoteParsing", "quote_parsing");
        // Anything other than a boolean leaves the flag false.
        if (quote && quote->is_boolean()) quote_parsing = quote->get<bool>();
    }
    return features(quote_parsing, tool_render_policy_from_ui(entry.ui));
}

// The card keeps every declared key, and `export`, `module` and `module_url` are overwritten. For
// example, module " /cards/x.js" becomes "cards/x.js" with `module_url`
// "/api/extensions/<id>/assets/cards/x.js"; a missing or unusable export becomes
// "renderRequestCard".
std::optional<Json> normalize_request_card(const Json& declaration, std::string_view extension_id) {
    if (!declaration.is_object()) return std::nullopt;
    auto module_it = declaration.find("module");
    if (module_it == declaration.end() || !module_it->is_string()) return std::nullopt;
    std::string_view module = text::trim_white_space(module_it->get_ref<const std::string&>());
    while (module.starts_with('/')) module.remove_prefix(1);
    if (module.empty()) return std::nullopt;
    Json card = declaration;
    card["export"] = usable_text(declaration, "export").value_or(std::string(kDefaultCardExport));
    card["module_url"] = "/api/extensions/" + std::string(extension_id) + "/assets/" + std::string(module);
    card["module"] = std::string(module);
    return card;
}

Json request_cards_for_entry(const ExtensionRegistryEntry& entry, std::string_view extension_id) {
    Json cards = Json::array();
    if (!entry.ui.is_object()) return cards;
    auto declared = entry.ui.find("requestCards");
    // A non-array `requestCards` yields no cards; declaration order is kept.
    if (declared == entry.ui.end() || !declared->is_array()) return cards;
    for (const auto& element : *declared)
        if (auto card = normalize_request_card(element, extension_id)) cards.push_back(std::move(*card));
    return cards;
}

}  // namespace zel::server
