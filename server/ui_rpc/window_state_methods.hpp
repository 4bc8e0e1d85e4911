// "app.windowState.publish" on "/rpc/ui": the web client runs in a window of
// the host application and tells the host which conversation that window
// shows. The host keeps the record ("sidebar.window.state.update") and
// restores the window from its URL, so the URL carries everything that
// identifies the window. The rules that make the title, the URL and the
// record are plain functions here; the method only adds the conversation
// load and the host request.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server/conversations/conversation_meta.hpp"

namespace zel::server::ui_rpc {

// How the host knows this server, and where its conversation page lives.
inline constexpr std::string_view kWindowAppId = "zel-rs";
inline constexpr std::string_view kWindowBasePath = "/app/zel-rs";
inline constexpr std::string_view kWindowDefaultTokenId = "zel-rs";
inline constexpr std::string_view kWindowStateKind = "conversation";
inline constexpr std::string_view kWindowStateSource = "zel_rs_backend";
inline constexpr std::string_view kWindowStateUpdate = "sidebar.window.state.update";
inline constexpr std::string_view kConversationNotFound = "Conversation not found";

// One window's state as the host records it.
struct WindowState {
    std::string host_id;
    std::string token_id;
    std::optional<std::string> console_worker_id;
    std::string conversation_id;
    std::string view;
    std::string title;
};

// Each UTF-8 byte of `value` as it is ("A-Za-z0-9-._~") or as "%XX" with
// upper-case hexadecimal digits.
std::string percent_encode_query_value(std::string_view value);

// `base_path` "?" embed, ze2_host_id, ze2_token_id, ze2_console_worker_id
// (only when given and not blank, trimmed), conversation_id and view, each
// value percent-encoded, joined by "&".
std::string build_stateful_conversation_url(std::string_view base_path, std::string_view host_id,
                                            std::string_view token_id,
                                            std::optional<std::string_view> console_worker_id,
                                            std::string_view conversation_id, std::string_view view);

// The "view" parameter when it is exactly "conversation", "project" or
// "splash"; "conversation" for anything else.
std::string window_view(const nlohmann::json& params);

// The first of: the "title" or "label" parameter, the conversation's alias,
// label, settings "alias", settings "label", title, and its id.
std::string window_title(const nlohmann::json& params, const ConversationMeta& meta);

// The params of "sidebar.window.state.update" for `state` shown at `url`.
nlohmann::json window_state_record(const WindowState& state, std::string_view url);

}  // namespace zel::server::ui_rpc
