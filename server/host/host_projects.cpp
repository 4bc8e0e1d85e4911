/*
 * Turns the web client's file and project requests into host RPCs over the sidebar link and folds
 * every outcome into a boolean or a JSON value. Each request first gets a client through
 * ensure_client. A failed call on open, create or lookup drops that client through
 * host->sidebar.clear, while a host reply that says not ok is handed back with the link kept. A
 * successful open, and a create that opens, move the recorded project root through
 * update_project_root. The status query answers without the host when the path already matches
 * that root.
 */
#include "server/host/host_projects.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/host/host_payloads.hpp"
#include "server/host/host_status.hpp"
#include "server/host/sidebar_ipc.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kFileOpen = "sidebar.file.open";

// Checks the level first, so the payload preview is built only when the warning will be written.
// An extra field with an empty key means none, so the warning carries five fields or six.
void warn_file_open(std::string_view message, const Json& params, log::Field extra = {}) {
    if (!log::enabled(log::Level::warn, kSidebarLog)) return;
    if (extra.key.empty())
        log::warn(kSidebarLog, message,
                  {{"namespace", std::string(kSidebarNamespace)},
                   {"socket_path", std::string(kSidebarSocketPath)},
                   {"event", std::string(kSidebarRpcEvent)},
                   {"method", std::string(kFileOpen)},
                   {"payload", log_preview(params)}});
    else
        log::warn(kSidebarLog, message,
                  {{"namespace", std::string(kSidebarNamespace)},
                   {"socket_path", std::string(kSidebarSocketPath)},
                   {"event", std::string(kSidebarRpcEvent)},
                   {"method", std::string(kFileOpen)},
                   {"payload", log_preview(params)},
                   std::move(extra)});
}

// A flag of the request: its value when it is a boolean, else true.
bool flag_or_true(const Json& params, std::string_view key, bool* present = nullptr) {
    // Only a JSON false gives false; a missing key or any non-boolean value, even the string
    // "false", reads as true. `present` reports whether the key exists, whatever its type.
    auto it = params.find(key);
    if (present) *present = it != params.end();
    return it == params.end() || !it->is_boolean() || it->get<bool>();
}

// The project open and create outcomes, after the path was read.
struct ProjectCommand {
    std::string method;       // the host request
    Json request;             // its params
    bool moves_root = true;   // whether success moves the project root
    std::string_view failed;  // WARN of a failed request
    // WARN when moving the project root fails after the host accepted the request.
    std::string_view update_failed;
};

asio::awaitable<Json> run_project_command(Handles host, std::string path, ProjectCommand command) {
    auto client = co_await ensure_client(host);
    // Without a client nothing is logged or cleared; the caller sees "sidebar_unavailable".
    if (!client) co_return Json{{"ok", false}, {"error", "sidebar_unavailable"}, {"path", path}};
    auto result = co_await sidebar_rpc_call(*client, command.method, std::move(command.request));
    if (!result) {
        log::warn(kSidebarLog, command.failed, {{"error", result.error().message()}});
        // A transport failure drops this client from the sidebar handles, unlike a not-ok reply
        // below.
        co_await host->sidebar.clear(*client);
        co_return Json{{"ok", false}, {"path", path}, {"error", result.error().message()}};
    }
    // The host answered but refused: its raw result goes back, the link stays, and the root does
    // not move.
    if (rpc_result_explicitly_not_ok(*result)) co_return Json{{"ok", false}, {"path", path}, {"result", *result}};
    if (command.moves_root) {
        // The root follows the path the host names when there is one: a request for "/w/p/" whose
        // result holds {"resolved_path": "/w/p"} records "/w/p".
        std::string resolved = sidebar_project_result_path(*result).value_or(path);
        // A failed root update only warns; the host already acted, so the answer stays ok.
        if (auto updated = update_project_root(*host, resolved); !updated)
            log::warn(kSidebarLog, command.update_failed, {{"error", updated.error().message()}});
    }
    co_return Json{{"ok", true}, {"path", path}, {"result", std::move(*result)}};
}

// The file opens in the host window the user last worked in. Without a
// report that names both its client and its host, the host picks a window.
void add_focused_target(const HostHandles& host, Json& params) {
    auto focused = host.focused_window.snapshot();
    if (!focused || !focused->client_id || !focused->host_id || !params.is_object()) return;
    params["target"] = Json{{"clientId", *focused->client_id}, {"hostId", *focused->host_id}};
}

Json missing_path_status() {
    return Json{{"ok", false}, {"connected", false}, {"action", "disabled"}, {"reason", "missing_path"}};
}

// The path is the current project root: the host is not asked.
Json current_project_status(const std::string& path, const std::string& root) {
    return Json{{"ok", true},           {"connected", true}, {"target_path", path}, {"current_cwd", root},
                {"matches_current", true}, {"action", "current"}, {"lookup", nullptr}};
}

Json looked_up_status(const std::string& path, const std::optional<std::string>& root, Json lookup) {
    // "known" counts only when it is a boolean inside an object lookup, so any other shape gives
    // action "create"; "reason" is copied whatever its type, and null when absent.
    bool known = false;
    Json reason = nullptr;
    if (lookup.is_object()) {
        if (auto it = lookup.find("known"); it != lookup.end() && it->is_boolean()) known = it->get<bool>();
        if (auto it = lookup.find("reason"); it != lookup.end()) reason = *it;
    }
    return Json{{"ok", true},
                {"connected", true},
                {"target_path", path},
                {"current_cwd", root ? Json(*root) : Json(nullptr)},
                {"matches_current", false},
                {"known", known},
                {"reason", std::move(reason)},
                {"action", known ? "switch" : "create"},
                {"lookup", std::move(lookup)}};
}

}  // namespace

asio::awaitable<bool> emit_agent_open(Handles host, Json params) {
    // The target is added before connecting, so both the request and every warning below carry it.
    add_focused_target(*host, params);
    auto client = co_await ensure_client(host);
    if (!client) {
        // A failed file open only warns and answers false; unlike the project commands, the link
        // is not cleared.
        warn_file_open("cannot send sidebar.file.open RPC because sidebar IPC client is unavailable", params);
        co_return false;
    }
    auto result = co_await sidebar_rpc_call(*client, std::string(kFileOpen), params);
    if (!result) {
        warn_file_open("sidebar.file.open RPC failed", params, {"error", result.error().message()});
        co_return false;
    }
    if (rpc_result_explicitly_not_ok(*result)) {
        warn_file_open("sidebar.file.open RPC returned an unsuccessful result", params, {"value", log_preview(*result)});
        co_return false;
    }
    co_return true;
}

asio::awaitable<Json> ze2_project_open(Handles host, Json params) {
    auto path = string_field(params, "path");
    // A missing, non-string or blank path ends here, before any host contact.
    if (!path) co_return Json{{"ok", false}, {"error", "missing_path"}};
    // Only the trimmed path is forwarded; other members of the request are not passed on.
    ProjectCommand command{"sidebar.project.open", Json{{"path", *path}}, true, "sidebar.project.open RPC failed",
                           "failed to update host UI after sidebar.project.open"};
    co_return co_await run_project_command(std::move(host), std::move(*path), std::move(command));
}

asio::awaitable<Json> ze2_project_create(Handles host, Json params) {
    auto path = string_field(params, "path");
    if (!path) co_return Json{{"ok", false}, {"error", "missing_path"}};
    // "adopt_existing" is read only when "adoptExisting" is missing, not
    // when it holds something other than a boolean.
    bool camel_present = false;
    bool adopt_existing = flag_or_true(params, "adoptExisting", &camel_present);
    if (!camel_present) adopt_existing = flag_or_true(params, "adopt_existing");
    // "open" also decides moves_root, so a create with open false leaves the root where it was.
    // Both flags go to the host as booleans, whatever the request held.
    bool open = flag_or_true(params, "open");
    ProjectCommand command{"sidebar.project.create",
                           Json{{"path", *path}, {"adoptExisting", adopt_existing}, {"open", open}},
                           open,
                           "sidebar.project.create RPC failed",
                           "failed to update host UI after sidebar.project.create"};
    co_return co_await run_project_command(std::move(host), std::move(*path), std::move(command));
}

asio::awaitable<Json> ze2_project_status(Handles host, Json params) {
    auto path = string_field(params, "path");
    if (!path) co_return missing_path_status();
    std::optional<std::string> root = host->host_ui.snapshot().project_root;
    // A match needs no link: root "/w/app/" and path " /w/app" compare equal once trimmed and
    // without the trailing slash.
    if (root && same_logical_path(*root, *path)) co_return current_project_status(*path, *root);
    auto client = co_await ensure_client(host);
    // Even without a host this answers ok true, with action "disabled" and the reason given.
    if (!client) co_return ze2_project_status_unavailable(*path, root, "sidebar_unavailable");
    Json request{{"path", *path}};
    auto result = co_await sidebar_rpc_call(*client, "sidebar.project.lookup", std::move(request));
    if (!result) {
        log::warn(kSidebarLog, "sidebar.project.lookup RPC failed", {{"error", result.error().message()}});
        // The lookup failure drops the client, and the answer still carries the current root for
        // the client to show.
        co_await host->sidebar.clear(*client);
        co_return ze2_project_status_unavailable(*path, root, "lookup_failed");
    }
    co_return looked_up_status(*path, root, std::move(*result));
}

Json ze2_project_status_unavailable(std::string_view target_path, const std::optional<std::string>& current_root,
                                    std::string_view reason) {
    return Json{{"ok", true},
                {"connected", false},
                {"target_path", target_path},
                {"current_cwd", current_root ? Json(*current_root) : Json(nullptr)},
                {"matches_current", false},
                {"known", false},
                {"reason", reason},
                {"action", "disabled"},
                {"lookup", nullptr}};
}

// Top-level "resolved_path" wins over "path", then "project"."path". A "data" member ends the
// object's search with whatever its own search finds. In an array, the first element that names a
// path wins.
std::optional<std::string> sidebar_project_result_path(const Json& value) {
    if (value.is_object()) {
        if (auto path = string_field(value, "resolved_path")) return path;
        if (auto path = string_field(value, "path")) return path;
        if (auto project = value.find("project"); project != value.end() && project->is_object())
            if (auto path = string_field(*project, "path")) return path;
        if (auto data = value.find("data"); data != value.end()) return sidebar_project_result_path(*data);
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (auto path = sidebar_project_result_path(element)) return path;
    }
    return std::nullopt;
}

bool same_logical_path(std::string_view a, std::string_view b) {
    // Only outer white space and trailing slashes go; "/w/p//" and "/w/p" match, but "/w//p" and
    // "/w/p" differ, and case is kept.
    auto logical = [](std::string_view text) {
        text = text::trim_white_space(text);
        if (text == "/") return text;
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        return text;
    };
    return logical(a) == logical(b);
}

}  // namespace zel::server::host
