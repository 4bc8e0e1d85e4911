// The Socket.IO side of the server: the server with the configured packet
// parser and the six namespaces in their order, each handed the stores it
// uses.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "server/app/state.hpp"
#include "server/events/event_handles.hpp"
#include "sio/server.hpp"

namespace zel::server::socketio {

// The shared Socket.IO handle given to the namespaces and start-up tasks.
using SocketIo = std::shared_ptr<sio::Server>;

// The Socket.IO server with the settings the clients are told, and the
// parser the configuration names.
SocketIo make_server(boost::asio::any_io_executor ex, const ServerConfig& config);

// Adds "/", "/appserver", "/ipc", "/rpc/conversations", "/rpc/settings" and
// "/rpc/ui", in this order, each with its connect handler. Returns the
// handles of the adapter event paths, shared with the tasks that run beside
// the namespaces.
events::Handles register_socket_namespaces(const SocketIo& io, const AppState& state);

}  // namespace zel::server::socketio
