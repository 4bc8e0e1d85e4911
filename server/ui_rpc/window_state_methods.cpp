/*
 * Publishes a conversation window's state to the host application through the sidebar link.
 * app.windowState.publish reads the host and conversation ids, confirms on the blocking pool that
 * the conversation exists, and fills a WindowState whose token, view and title fall back to
 * defaults. From that state it builds the stateful conversation URL and wraps both into a record.
 * It forwards the record as a window state update and answers with the ids, view, URL and the
 * host's reply.
 */
#include "server/ui_rpc/window_state_methods.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "server/host/sidebar_ipc.hpp"
#include "server/host/sidebar_rpc.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

bool unreserved(unsigned char c) {
    // The unreserved set of RFC 3986: ASCII letters, digits and "-._~"; every other byte gets
    // encoded.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void add_pair(std::string& url, std::string_view key, std::string_view value) {
    // The first pair follows the '?' directly and each later one is joined by '&'; keys go in as
    // given, only values are encoded.
    if (!url.ends_with('?')) url += '&';
    url += key;
    url += '=';
    url += percent_encode_query_value(value);
}

asio::awaitable<Outcome> app_window_state_publish(const UiRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    // The snake-case key is tried first; if neither gives usable text, the reply is "host_id or
    // hostId is required".
    auto host_id = required_string_any(params, {"host_id", "hostId"});
    if (!host_id) co_return std::unexpected(std::move(host_id.error()));
    auto conversation_id = required_string_any(params, {"conversation_id", "conversationId"});
    if (!conversation_id) co_return std::unexpected(std::move(conversation_id.error()));

    // Only a conversation that exists gets a window; the host would restore
    // the window to a page with nothing on it.
    auto load = [store = handles.conversations, id = *conversation_id] { return store.load_meta_if_exists(id); };
    auto meta = co_await run_blocking(std::move(load));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    // A store failure passes on its own error, while a conversation that is absent gets
    // not_found_code.
    if (!*meta) co_return std::unexpected(rpc_error(not_found_code, std::string(kConversationNotFound)));

    WindowState state{
        .host_id = std::move(*host_id),
        .token_id = optional_string_any(params, {"token_id", "tokenId"}).value_or(std::string(kWindowDefaultTokenId)),
        .console_worker_id = optional_string_any(params, {"console_worker_id", "consoleWorkerId"}),
        .conversation_id = std::move(*conversation_id),
        .view = window_view(params),
        .title = window_title(params, **meta),
    };
    std::optional<std::string_view> worker;
    if (state.console_worker_id) worker = *state.console_worker_id;
    std::string url = build_stateful_conversation_url(kWindowBasePath, state.host_id, state.token_id, worker,
                                                      state.conversation_id, state.view);

    // The host's answer goes back as it came; a host that could not be asked
    // is reported the same way, so the caller reads one shape either way.
    Json record = window_state_record(state, url);
    auto answer =
        co_await host::proxy_sidebar_rpc(handles.host, std::string(kWindowStateUpdate), std::move(record));
    // When the host could not be asked, its error message stands in the host's place as {"ok":
    // false, "error": ...}.
    Json sidebar = answer ? std::move(*answer) : Json{{"ok", false}, {"error", answer.error().message()}};
    // Only the sidebar reply decides ok; the ids, view and url are returned whatever it says.
    const bool ok = !host::rpc_result_explicitly_not_ok(sidebar);
    co_return Json{{"ok", ok},
                   {"transport", "rpc"},
                   {"host_id", std::move(state.host_id)},
                   {"conversation_id", std::move(state.conversation_id)},
                   {"view", std::move(state.view)},
                   {"url", std::move(url)},
                   {"sidebar", std::move(sidebar)}};
}

}  // namespace

std::string percent_encode_query_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // Every other byte, each byte of a multi-byte UTF-8 character included, becomes '%'
            // and two upper-case hex digits, so "a b" gives "a%20b".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string build_stateful_conversation_url(std::string_view base_path, std::string_view host_id,
                                            std::string_view token_id,
                                            std::optional<std::string_view> console_worker_id,
                                            std::string_view conversation_id, std::string_view view) {
    // For base "/w", host "h1", token "t", no worker, conversation "c1" and view "project" the
    // result is "/w?embed=1&ze2_host_id=h1&ze2_token_id=t&conversation_id=c1&view=project".
    std::string url(base_path);
    url += '?';
    add_pair(url, "embed", "1");
    add_pair(url, "ze2_host_id", host_id);
    add_pair(url, "ze2_token_id", token_id);
    if (console_worker_id) {
        // Unlike the other values, the worker id is trimmed here and left out when blank.
        std::string_view worker = text::trim_white_space(*console_worker_id);
        if (!worker.empty()) add_pair(url, "ze2_console_worker_id", worker);
    }
    add_pair(url, "conversation_id", conversation_id);
    add_pair(url, "view", view);
    return url;
}

std::string window_view(const Json& params) {
    auto view = optional_string_any(params, {"view"});
    // Only these three views pass; any other text, or none, gives "conversation".
    if (view && (*view == "conversation" || *view == "project" || *view == "splash")) return std::move(*view);
    return "conversation";
}

std::string window_title(const Json& params, const ConversationMeta& meta) {
    // A "title" parameter wins over "label", and either wins over every name in the stored record;
    // with no name anywhere, the id is the title.
    if (auto title = optional_string_any(params, {"title", "label"})) return std::move(*title);
    // The record's own names are used as stored; the settings' copies count
    // only when they hold text.
    if (meta.alias) return *meta.alias;
    if (meta.label) return *meta.label;
    if (auto alias = json::usable_text(meta.settings, "alias")) return std::move(*alias);
    if (auto label = json::usable_text(meta.settings, "label")) return std::move(*label);
    if (meta.title) return *meta.title;
    return meta.conversation_id;
}

Json window_state_record(const WindowState& state, std::string_view url) {
    // The app id and base path appear both in "lane" and at top level, the url under "url" and
    // "restore_url", and the title under "label" and "title"; a missing console worker is sent as
    // an empty string.
    return Json{{"lane", {{"app_id", kWindowAppId}, {"base_url", kWindowBasePath}}},
                {"app_id", kWindowAppId},
                {"base_url", kWindowBasePath},
                {"host_id", state.host_id},
                {"token_id", state.token_id},
                {"console_worker_id", state.console_worker_id.value_or("")},
                {"state_kind", kWindowStateKind},
                {"query_state", {{"conversation_id", state.conversation_id}, {"view", state.view}}},
                {"url", url},
                {"restore_url", url},
                {"label", state.title},
                {"title", state.title},
                {"activate", false},
                {"source", kWindowStateSource}};
}

void add_window_state_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "app.windowState.publish", &app_window_state_publish);
}

}  // namespace zel::server::ui_rpc
