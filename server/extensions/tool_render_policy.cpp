/*
 * Normalizes the `toolRenderPolicy` an extension declares in its `ui` object into a fixed shape: a
 * `default` holding request and response specs, plus a list of rules. Every spec, whether written
 * as a string or an object, becomes `{"kind", optional "language"}`. Each key may be spelled
 * several ways, and the first spelling whose value normalizes wins. `tool_render_policy_from_ui`
 * starts from the plain/plain default, overlays what the declared default yields key by key, and
 * appends each usable rule in declared order.
 */
#include "server/extensions/tool_render_policy.hpp"

#include <span>

#include "base/text.hpp"
#include "server/extensions/extension_registry_inner.hpp"

namespace zel::server {
namespace {

using Json = nlohmann::json;

using Names = std::span<const std::string_view>;

// The accepted spellings, the first usable one winning.
constexpr std::string_view kRequestSpecNames[] = {"request", "args", "arguments"};
constexpr std::string_view kResponseSpecNames[] = {"response", "result"};
constexpr std::string_view kRequestFieldNames[] = {"requestFields", "argsFields", "argumentsFields"};
constexpr std::string_view kResponseFieldNames[] = {"responseFields", "resultFields"};

Json spec_of_kind(std::string_view kind) { return Json{{"kind", kind}}; }

// Only the lowered copy is compared with the known kinds; a language keeps its trimmed original
// case. For example, " Python " gives `{"kind":"hljs","language":"Python"}`, "Markdown" gives
// `{"kind":"markdown"}`, and a blank string gives nothing.
std::optional<Json> spec_from_text(std::string_view raw) {
    auto trimmed = text::trim_white_space(raw);
    if (trimmed.empty()) return std::nullopt;
    auto kind = text::ascii_lower(trimmed);
    if (kind == "hljs" || kind == "plain" || kind == "markdown") return spec_of_kind(kind);
    // Any other word names the language to highlight.
    return Json{{"kind", "hljs"}, {"language", std::string(trimmed)}};
}

// The kind is read only when it is a string. For example, `{"kind":"plain","language":"rust"}`
// gives `{"kind":"plain"}`, `{"language":"rust"}` gives hljs with rust, and `{"kind":"foo"}` gives
// nothing.
std::optional<Json> spec_from_object(const Json& object) {
    if (object.empty()) return std::nullopt;
    std::string kind;
    if (auto it = object.find("kind"); it != object.end() && it->is_string())
        kind = text::ascii_lower(text::trim_white_space(it->get_ref<const std::string&>()));
    auto language = usable_text(object, "language");
    if (kind == "hljs") {
        Json spec = spec_of_kind("hljs");
        if (language) spec["language"] = *language;
        return spec;
    }
    // A language is dropped for these kinds.
    if (kind == "plain" || kind == "markdown") return spec_of_kind(kind);
    // An unknown or missing kind still yields hljs when a language is usable.
    if (language) return Json{{"kind", "hljs"}, {"language", *language}};
    return std::nullopt;
}

// The first of `names` whose value normalizes to a spec.
std::optional<Json> first_spec(const Json& object, Names names) {
    for (auto name : names) {
        auto it = object.find(name);
        if (it == object.end()) continue;
        // A present but unusable value does not block later spellings: `{"request": 5, "args":
        // "json"}` yields hljs with language "json".
        if (auto spec = normalize_tool_render_spec(*it)) return spec;
    }
    return std::nullopt;
}

// Maps each trimmed field name to its normalized spec, for the first spelling that is an object
// with at least one usable entry; a non-object `object` gives nothing.
std::optional<Json> first_field_map(const Json& object, Names names) {
    if (!object.is_object()) return std::nullopt;
    for (auto name : names) {
        auto it = object.find(name);
        if (it == object.end() || !it->is_object()) continue;
        Json map = Json::object();
        // Ascending key order, so of " a" and "a" the later "a" wins.
        for (auto field = it->begin(); field != it->end(); ++field) {
            auto key = text::trim_white_space(field.key());
            // Entries with blank names or unusable specs are dropped silently.
            if (key.empty()) continue;
            auto spec = normalize_tool_render_spec(field.value());
            if (!spec) continue;
            map[std::string(key)] = std::move(*spec);
        }
        // A candidate whose entries all dropped lets the next spelling be tried.
        if (!map.empty()) return map;
    }
    return std::nullopt;
}

// The four spec keys shared by a rule and the policy's default.
void add_specs(Json& out, const Json& source) {
    // Only the canonical key names are written, and a key that yields nothing leaves `out`
    // untouched; the default overlay relies on this.
    if (auto spec = first_spec(source, kRequestSpecNames)) out["request"] = std::move(*spec);
    if (auto spec = first_spec(source, kResponseSpecNames)) out["response"] = std::move(*spec);
    if (auto map = first_field_map(source, kRequestFieldNames)) out["requestFields"] = std::move(*map);
    if (auto map = first_field_map(source, kResponseFieldNames)) out["responseFields"] = std::move(*map);
}

}  // namespace

Json default_tool_render_policy() {
    return Json{{"default", {{"request", spec_of_kind("plain")}, {"response", spec_of_kind("plain")}}},
                {"rules", Json::array()}};
}

// Numbers, booleans, arrays and null never give a spec.
std::optional<Json> normalize_tool_render_spec(const Json& value) {
    if (value.is_string()) return spec_from_text(value.get_ref<const std::string&>());
    if (value.is_object()) return spec_from_object(value);
    return std::nullopt;
}

std::optional<Json> first_tool_render_field_map(const Json& object, std::initializer_list<std::string_view> names) {
    return first_field_map(object, Names(names.begin(), names.size()));
}

// A rule is kept when at least one matcher or one spec survives, so a rule with matchers but no
// specs is kept, and so is one with specs but no matchers.
std::optional<Json> normalize_tool_render_rule(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Json rule = Json::object();
    for (const char* key : {"server", "tool", "serverPrefix", "toolPrefix"})
        if (auto text = usable_text(value, key)) rule[key] = std::move(*text);
    // Non-string and blank items are dropped, and a list left empty is omitted rather than stored
    // as `[]`.
    for (const char* key : {"servers", "tools"}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_array()) continue;
        Json names = Json::array();
        for (const auto& item : *it) {
            if (!item.is_string()) continue;
            auto trimmed = text::trim_white_space(item.get_ref<const std::string&>());
            if (!trimmed.empty()) names.push_back(std::string(trimmed));
        }
        if (!names.empty()) rule[key] = std::move(names);
    }
    add_specs(rule, value);
    if (rule.empty()) return std::nullopt;
    return rule;
}

// A non-object `ui`, or a `toolRenderPolicy` that is missing, not an object, or empty, yields the
// default unchanged. Each rule that normalizes to nothing is dropped.
Json tool_render_policy_from_ui(const Json& ui) {
    Json policy = default_tool_render_policy();
    if (!ui.is_object()) return policy;
    auto declared = ui.find("toolRenderPolicy");
    if (declared == ui.end() || !declared->is_object() || declared->empty()) return policy;
    if (auto it = declared->find("default"); it != declared->end() && it->is_object()) {
        Json partial = Json::object();
        add_specs(partial, *it);
        // Merged key by key: a declared default of `{"response":"markdown"}` leaves request as
        // plain and sets response to markdown.
        for (auto item = partial.begin(); item != partial.end(); ++item) policy["default"][item.key()] = item.value();
    }
    if (auto it = declared->find("rules"); it != declared->end() && it->is_array()) {
        for (const auto& element : *it)
            if (auto rule = normalize_tool_render_rule(element)) policy["rules"].push_back(std::move(*rule));
    }
    return policy;
}

}  // namespace zel::server
