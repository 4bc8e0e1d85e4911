/*
 * Builds the server's single request handler from the application state. The state moves into one
 * shared const copy that the route handlers capture. The Socket.IO server and its namespaces are
 * created, and adapter event fan-out, extension warm-up and the host working-directory fetch are
 * spawned without being awaited. Page, static, feature and health routes go into one router. An
 * origin guard then sends paths under "/socket.io" to Socket.IO and all other paths to the router,
 * and the returned port cell is shared with the guard.
 */
#include "server/app/http.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/async.hpp"
#include "base/log.hpp"
#include "net/guard.hpp"
#include "net/router.hpp"
#include "net/static_dir.hpp"
#include "server/conversations/conversation_routes.hpp"
#include "server/events/fanout.hpp"
#include "server/extensions/extension_routes.hpp"
#include "server/extensions/extension_warmup.hpp"
#include "server/host/host_status.hpp"
#include "server/projection/projection_windows.hpp"
#include "server/projection/turn_projection.hpp"
#include "server/transcript_stream/transcript_session.hpp"
#include "server/ui/static_assets.hpp"

namespace zel::server::http {
namespace {

using net::Request;
using net::Response;
using Json = nlohmann::json;

constexpr std::string_view kHttpLog = "zel_server::http";

constexpr std::string_view kAppName = "zel-rs";
constexpr std::string_view kVersion = "0.2.132";

// Origins allowed besides the server's own: the host framework's, and any
// listed in ZEL_RS_ALLOWED_ORIGINS (comma-separated).
std::vector<std::string> extra_origins() {
    // The framework URL is always the first entry, ahead of anything listed in the environment.
    std::vector<std::string> out{framework_url_from_env()};
    if (const char* list = std::getenv("ZEL_RS_ALLOWED_ORIGINS")) {
        std::string_view rest = list;
        // Splits on commas and trims only spaces at both ends, dropping empty items. For example
        // "a, ,b," yields "a" and "b": the middle item trims to empty, and nothing follows the
        // last comma.
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            if (!item.empty()) out.emplace_back(item);
            // Needed at the last item: npos + 1 wraps to zero, so without this break remove_prefix
            // would not advance and the loop would never end.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// The card windows of the transcript socket: durable cards with the live
// turn's snapshot as JSON.
transcript_stream::TranscriptWindowFn transcript_window(const AppState& state) {
    // Captures the two handles by value, so the window function does not depend on the AppState it
    // was built from.
    return [projections = state.turn_projections, conversations = state.conversations](
               const ProjectionWindowRequest& request) -> Result<transcript_stream::TranscriptWindowResult> {
        auto window = project_transcript_transfer_with_live(projections, conversations, request);
        if (!window) return fail(std::move(window.error()));
        // The durable window passes through unchanged; only the live turn's snapshot is converted
        // to JSON here.
        return transcript_stream::TranscriptWindowResult{std::move(window->first), to_json(window->second)};
    };
}

boost::asio::awaitable<void> fetch_sidebar_cwd(host::Handles host) {
    Json status = co_await host::recheck_status(host);
    // An empty string when the host has not reported a project root.
    std::string project_root = host->host_ui.snapshot().project_root.value_or("");
    log::info(kHttpLog, "ZEL-RS sidebar IPC startup CWD fetch completed",
              {{"result", status.dump(-1, ' ', false, Json::error_handler_t::replace)}, {"project_root", project_root}});
}

Response html(std::string body) { return Response::text(200, std::move(body), static_assets::html_content_type); }

}  // namespace

Response health(const AppState& state) {
    const auto& roots = state.config.roots;
    // Every root is checked before any JSON is built. A single path that is not valid UTF-8 turns
    // the whole answer into a 500, since the paths are written out as JSON strings.
    for (const auto* p : {&roots.data_dir, &roots.cache_dir, &roots.config_dir, &roots.static_dir}) {
        if (!net::valid_utf8(p->native())) return Response::text(500, "path contains invalid UTF-8 characters");
    }
    // ordered_json keeps the keys in insertion order: status, app, version, roots.
    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["app"] = kAppName;
    body["version"] = kVersion;
    auto& r = body["roots"];
    r["data_dir"] = roots.data_dir.native();
    r["cache_dir"] = roots.cache_dir.native();
    r["config_dir"] = roots.config_dir.native();
    r["static_dir"] = roots.static_dir.native();
    return Response::json(body.dump());
}

void start_extension_warmup(boost::asio::any_io_executor ex, AdapterSupervisor adapter, ExtensionRegistry registry) {
    spawn(ex, warm_up_extensions(std::move(adapter), std::move(registry)), "extension warm-up");
}

void start_sidebar_cwd_fetch(boost::asio::any_io_executor ex, host::Handles host) {
    spawn(ex, fetch_sidebar_cwd(std::move(host)), "sidebar IPC start-up CWD fetch");
}

Router build_router(AppState state, boost::asio::any_io_executor ex) {
    // Route handlers capture this pointer, so the state lives as long as any handler that holds
    // it.
    auto shared = std::make_shared<const AppState>(std::move(state));
    auto io = socketio::make_server(ex, shared->config);
    auto event_handles = socketio::register_socket_namespaces(io, *shared);
    // The tasks that run beside the server; nothing waits for them.
    (void)events::start_adapter_event_fanout(ex, event_handles);
    stoa::start_socketio_fanout(io, shared->stoa);
    start_extension_warmup(ex, shared->adapter, shared->extensions);
    start_sidebar_cwd_fetch(ex, event_handles->host);
    auto router = std::make_shared<net::Router>();
    const auto serializer = shared->config.socketio_serializer;
    const auto transport = shared->config.transcript_transport;

    // Page shells, manifest and service worker.
    auto stoa = [serializer, transport](Request&) -> net::asio::awaitable<Response> {
        co_return html(static_assets::stoa_page(serializer, transport));
    };
    router->get("/", [serializer, transport](Request&) -> net::asio::awaitable<Response> {
        co_return html(static_assets::index_page(serializer, transport));
    });
    router->get("/stoa", stoa);
    router->get("/stoa/", stoa);
    router->get("/manifest.json", [](Request&) -> net::asio::awaitable<Response> {
        co_return Response::text(200, std::string(static_assets::manifest_json()),
                                 static_assets::manifest_content_type);
    });
    router->get("/sw.js", [](Request&) -> net::asio::awaitable<Response> {
        co_return Response::text(200, std::string(static_assets::service_worker_js()),
                                 static_assets::service_worker_content_type);
    });
    router->mount("/static", net::static_dir(shared->config.roots.static_dir, "/static"));
    router->merge(stoa::routes(shared->stoa));
    router->merge(conversation_routes::routes(shared->conversations));
    // The reload route and each extension's own web files beside the static
    // assets.
    router->merge(extension_routes::routes(shared->extensions, shared->adapter));
    router->merge(transcript_stream::routes(transcript_stream::TranscriptSessionHandles{
        .hub = shared->transcript_stream,
        .shell_output = shared->shell_output,
        .transport_enabled = transport == TranscriptTransport::Stream,
        .window = transcript_window(*shared),
    }));

    // Captures the shared state, so the health answer always reads the same config the other
    // routes use.
    router->get("/api/health", [shared](Request&) -> net::asio::awaitable<Response> { co_return health(*shared); });

    Router out;
    // Starts at the configured port. The cell is shared with the origin policy, so storing the
    // bound port later (for example when port 0 was asked for) also updates what the guard
    // compares against.
    out.port = std::make_shared<std::atomic<uint16_t>>(shared->config.port);
    net::OriginPolicy policy;
    policy.host = shared->config.host;
    policy.port = out.port;
    policy.extra_origins = extra_origins();
    policy.guarded_prefixes = {"/socket.io"};
    // Reading the metadata of a missing conversation creates its draft.
    policy.writing_gets = {"/api/conversations/{conversation_id}/meta"};
    // Every path below "/socket.io" belongs to the Engine.IO endpoint.
    out.handler = net::guard(std::move(policy), [router, io](Request& req) -> net::asio::awaitable<Response> {
        std::string_view path = req.path();
        // Checked before the router, so no route in the router can take over a Socket.IO path.
        if (path.starts_with("/socket.io")) co_return co_await io->handle(req);
        co_return co_await router->handle(req);
    });
    // Moved only after the guard's handler has captured its own copy of the handle.
    out.io = std::move(io);
    return out;
}

}  // namespace zel::server::http
