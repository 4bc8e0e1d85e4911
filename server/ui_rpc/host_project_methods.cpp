#include "server/ui_rpc/host_project_methods.hpp"

#include <utility>

#include "base/log.hpp"
#include "server/host/host_projects.hpp"
#include "server/host/sidebar_rpc.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

constexpr const char* kFileOpenKeys[] = {"path", "line", "column"};

Json member_or_null(const Json& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? Json(nullptr) : *it;
}

// A request value for the log: its (bounded) JSON text, empty when absent.
std::string log_value(const Json& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : host::log_preview(*it);
}

// The project replies are the host client's objects as they are: they carry
// no "transport", and a missing path is four keys only.
asio::awaitable<Outcome> project_ze2_status_get(const UiRpcHandles& handles, rpc::Call& call) {
    Json params = call.request.params;
    co_return co_await host::ze2_project_status(handles.host, std::move(params));
}

asio::awaitable<Outcome> project_ze2_open(const UiRpcHandles& handles, rpc::Call& call) {
    Json params = call.request.params;
    co_return co_await host::ze2_project_open(handles.host, std::move(params));
}

asio::awaitable<Outcome> project_ze2_create(const UiRpcHandles& handles, rpc::Call& call) {
    Json params = call.request.params;
    co_return co_await host::ze2_project_create(handles.host, std::move(params));
}

asio::awaitable<Outcome> file_open(const UiRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    Json forwarded = file_open_sidebar_params(params);
    if (log::enabled(log::Level::info, kUiRpcLog))
        log::info(kUiRpcLog, "received UI RPC file.open request",
                  {{"namespace", std::string(namespace_path)},
                   {"event", "rpc"},
                   {"method", "file.open"},
                   {"path", log_value(params, "path")},
                   {"line", log_value(params, "line")},
                   {"column", log_value(params, "column")},
                   {"params", host::log_preview(params)},
                   {"forwarded_params", host::log_preview(forwarded)}});
    // The host client adds the focused window's target and logs each way
    // the request can fail; whether the host took it is all that comes back.
    const bool sent = co_await host::emit_agent_open(handles.host, std::move(forwarded));
    co_return Json{{"ok", true},
                   {"sent", sent},
                   {"path", member_or_null(params, "path")},
                   {"line", member_or_null(params, "line")},
                   {"column", member_or_null(params, "column")},
                   {"transport", "rpc"}};
}

}  // namespace

Json file_open_sidebar_params(const Json& params) {
    Json forwarded = Json::object();
    for (const char* key : kFileOpenKeys)
        if (auto it = params.find(key); it != params.end()) forwarded[key] = *it;
    return forwarded;
}

void add_host_project_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "project.ze2.status.get", &project_ze2_status_get);
    add_method(table, handles, "project.ze2.open", &project_ze2_open);
    add_method(table, handles, "project.ze2.create", &project_ze2_create);
    add_method(table, handles, "file.open", &file_open);
}

}  // namespace zel::server::ui_rpc
