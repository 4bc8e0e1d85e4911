/*
 * Resolves a conversation's extension, working directory and provider session, each through a
 * fixed order of fallbacks: request params first, then stored metadata fields, then settings. It
 * also extracts the session id an adapter reply announces, once the reply counts as accepted.
 * Param values are taken as given, while adapter session values are trimmed. take_session_binding
 * is the one function that changes its input: it removes the "session" key from the settings it is
 * given.
 */
#include "server/conversation_rpc/session_resolution.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace zel::server::conversation_rpc {
namespace {

using Json = nlohmann::json;

// Returns nullopt for non-object params, a missing key, a non-string or an empty string. Text that
// is only whitespace counts as present, because nothing here trims it.
std::optional<std::string> nonempty_string(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<std::string> resolve_extension_id(const Json& params, const ConversationMeta& meta,
                                                const DefaultExtension& default_extension) {
    // Example: {"extension_id": "", "agent_type": "x", "agent": "y"} gives "x", because the empty
    // first key is skipped.
    for (const char* key : {"extension_id", "agent_type", "agent"})
        if (auto id = nonempty_string(params, key)) return id;
    if (meta.extension_id) return meta.extension_id;
    if (meta.agent_type) return meta.agent_type;
    if (auto agent = json::usable_text(meta.settings, "agent")) return agent;
    // Consulted only when a default callback was supplied. Otherwise the result stays nullopt.
    if (default_extension) return default_extension();
    return std::nullopt;
}

std::optional<std::string> resolve_cwd(const Json& params, const ConversationMeta& meta) {
    if (auto cwd = nonempty_string(params, "cwd")) return cwd;
    if (meta.cwd) return meta.cwd;
    return json::usable_text(meta.settings, "cwd");
}

std::optional<std::string> adapter_provider_session_id(const Json& result, std::string_view conversation_id) {
    if (!result.is_object()) return std::nullopt;
    bool accepted = false;
    // A boolean "ok" decides on its own, so {"ok": false, "accepted": true} is rejected. A
    // non-boolean "accepted" counts as false.
    if (auto ok = result.find("ok"); ok != result.end() && ok->is_boolean()) {
        accepted = ok->get<bool>();
    } else {
        auto acc = result.find("accepted");
        accepted = acc != result.end() && acc->is_boolean() && acc->get<bool>();
    }
    if (!accepted) return std::nullopt;
    for (const char* key : {"provider_session_id", "thread_id", "session_id"}) {
        auto it = result.find(key);
        if (it == result.end()) continue;
        // The first key present decides, even when its value is unusable.
        if (!it->is_string()) return std::nullopt;
        std::string_view t = text::trim_white_space(it->get_ref<const std::string&>());
        // A session equal to the conversation's own id names no distinct provider session, so it
        // is dropped.
        if (t.empty() || t == conversation_id) return std::nullopt;
        return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::string> stored_session(const ConversationMeta& meta) {
    if (meta.provider_session_id) return meta.provider_session_id;
    return meta.thread_id;
}

std::optional<std::string> take_session_binding(Json& settings) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find("session");
    if (it == settings.end()) return std::nullopt;
    // The value is moved out before erase, which invalidates the iterator.
    Json value = std::move(*it);
    settings.erase(it);
    if (!value.is_string()) return std::nullopt;
    std::string_view t = text::trim_white_space(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> binding_id_from_params(const Json& params) {
    // The camelCase spellings are consulted only after every snake_case key is missing or empty.
    for (const char* key : {"provider_session_id", "thread_id", "session_id", "threadId", "sessionId"})
        if (auto id = nonempty_string(params, key)) return id;
    return std::nullopt;
}

}  // namespace zel::server::conversation_rpc
