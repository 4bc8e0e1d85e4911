#include "server/host/focused_window.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/host/host_payloads.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

using Json = nlohmann::json;

// The app id of this server's own windows in the host.
constexpr std::string_view kOwnAppId = "zel-rs";

std::optional<Json> member(const Json& params, std::string_view key) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return *it;
}

// Where a focused window says which conversation it shows: its query state
// first (the app's own record), then the URL it restores to, then the URL
// it shows.
std::optional<std::string> conversation_target(const Json& params) {
    if (auto id = conversation_id_from_query_state(member(params, "query_state"))) return id;
    if (auto id = conversation_id_from_query_state(member(params, "queryState"))) return id;
    if (auto url = first_string_field(params, {"restore_url", "restoreUrl"}))
        if (auto id = conversation_id_from_url(*url)) return id;
    if (auto url = string_field(params, "url"))
        if (auto id = conversation_id_from_url(*url)) return id;
    return std::nullopt;
}

// The host reports the windows of every app it runs and the windows that
// lost the focus as well as the one that gained it; only a focused window
// of ours is tracked.
bool about_our_focused_window(const Json& params) {
    if (auto app = first_string_field(params, {"app_id", "appId"}); app && *app != kOwnAppId) return false;
    if (auto focused = params.find("focused"); focused != params.end() && *focused == Json(false)) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<> process_focused_window(const HostHandles& host, const Json& params) {
    // 1, 2. Another app's window, or a window that lost the focus: not ours
    // to track, and not worth a log line.
    if (!about_our_focused_window(params)) return {};

    auto host_id = first_string_field(params, {"host_id", "hostId"});
    // 3, 4. A window of ours that shows no conversation leaves the last one
    // recorded, so a mention still has somewhere to go.
    auto target = conversation_target(params);
    if (!target) {
        log::warn(kSidebarLog, "sidebar.window.focused notification did not include a conversation target",
                  {{"host_id", host_id.value_or("")}});
        return {};
    }

    // 5, 6. The report replaces the last one whole.
    FocusedWindowSnapshot snapshot{
        .client_id = first_string_field(params, {"client_id", "clientId"}),
        .host_id = host_id,
        .conversation_id = *target,
        .state_kind = first_string_field(params, {"state_kind", "stateKind"}),
        .url = string_field(params, "url"),
        .restore_url = first_string_field(params, {"restore_url", "restoreUrl"}),
        .token_id = first_string_field(params, {"token_id", "tokenId"}),
        .console_worker_id = first_string_field(params, {"console_worker_id", "consoleWorkerId"}),
        .source = string_field(params, "source"),
        .ts = int_field(params, "ts"),
    };
    host.focused_window.set(std::move(snapshot));

    // 7.
    log::info(kSidebarLog, "updated focused ZEL-RS sidebar window target",
              {{"conversation_id", *target}, {"host_id", host_id.value_or("")}});
    return {};
}

bool records_focused_window(const Json& params) {
    return about_our_focused_window(params) && conversation_target(params).has_value();
}

std::optional<std::string> conversation_id_from_query_state(const std::optional<Json>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    return first_string_field(*value, {"conversation_id", "conversationId"});
}

std::optional<std::string> conversation_id_from_url(std::string_view url) {
    // The first "?" wherever it stands: a client-side route after "#" may
    // carry the query too.
    auto question = url.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));

    while (true) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string name = decode_query_component(key);
        if (name == "conversationId" || name == "conversation_id") {
            std::string decoded = decode_query_component(value);
            std::string_view id = text::trim_white_space(decoded);
            if (!id.empty()) return std::string(id);
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string decode_query_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return text::lossy_utf8(bytes);
}

}  // namespace zel::server::host
