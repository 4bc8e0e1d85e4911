// The router: every route and layer that the server answers on its listener,
// built once at start-up from the application state.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "net/http.hpp"
#include "server/app/socketio.hpp"
#include "server/app/state.hpp"
#include "server/host/host_handles.hpp"

namespace zel::server::http {

struct Router {
    // The whole service: guard, then the routes. Request logging wraps it in
    // the connection itself (net::Server).
    net::Handler handler;
    // The listening port, filled in once bound (port 0 picks one).
    std::shared_ptr<std::atomic<uint16_t>> port;
    // The Socket.IO handle, for the tasks that run beside the server.
    socketio::SocketIo io;
};

// Builds the Socket.IO server with its namespaces and the routes, over a copy
// of the state; `ex` runs the Socket.IO tasks.
Router build_router(AppState state, boost::asio::any_io_executor ex);

// Starts the extension warm-up as a task of its own; nothing waits for it.
void start_extension_warmup(boost::asio::any_io_executor ex, AdapterSupervisor adapter, ExtensionRegistry registry);

// Starts the host working-directory fetch as a task of its own: the first
// link to the host, whose working directory becomes the project root.
void start_sidebar_cwd_fetch(boost::asio::any_io_executor ex, host::Handles host);

// GET /api/health: status, app, version and the runtime roots.
net::Response health(const AppState& state);

}  // namespace zel::server::http
