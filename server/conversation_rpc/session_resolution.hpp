// How the send and provider-session methods pick the extension, the working
// directory and the provider session of a conversation, and how they read
// the session an adapter reply announces. Pure functions over the request's
// params and the stored metadata.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/conversations/conversation_meta.hpp"

namespace zel::server::conversation_rpc {

// The id of the first active extension in registry order, when there is one.
using DefaultExtension = std::function<std::optional<std::string>()>;

// params "extension_id", "agent_type", "agent" (non-empty strings, as
// given); else the metadata's extension_id, then agent_type (as stored);
// else the settings' "agent" trimmed; else the default extension.
std::optional<std::string> resolve_extension_id(const nlohmann::json& params, const ConversationMeta& meta,
                                                const DefaultExtension& default_extension);

// params "cwd" (non-empty string, as given); else the metadata's cwd (as
// stored); else the settings' "cwd" trimmed.
std::optional<std::string> resolve_cwd(const nlohmann::json& params, const ConversationMeta& meta);

// The provider session an adapter reply announces: accepted ("ok" when it is
// a boolean, else "accepted" true), then the first present of
// "provider_session_id", "thread_id", "session_id", trimmed, not blank and
// not the conversation's own id.
std::optional<std::string> adapter_provider_session_id(const nlohmann::json& result, std::string_view conversation_id);

// The session the provider holds for a conversation: provider_session_id,
// else thread_id, as stored (may be blank).
std::optional<std::string> stored_session(const ConversationMeta& meta);

// Removes "session" from a settings object whatever its value; its trimmed
// text when it was a string that is not blank.
std::optional<std::string> take_session_binding(nlohmann::json& settings);

// The first of "provider_session_id", "thread_id", "session_id", "threadId",
// "sessionId" that is a non-empty string, as given.
std::optional<std::string> binding_id_from_params(const nlohmann::json& params);

}  // namespace zel::server::conversation_rpc
