// The "/rpc/settings" namespace: its JSON-RPC methods over the "rpc" event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/socketio.hpp"

namespace zel::server::settings_rpc {

// The connect handler: registers "rpc" on the socket.
boost::asio::awaitable<void> register_settings_rpc_namespace(sio::Socket socket, std::shared_ptr<const AppState> state,
                                              socketio::SocketIo io);

}  // namespace zel::server::settings_rpc
