#include "server/settings_rpc.hpp"

namespace zel::server::settings_rpc {
namespace {

// The methods this namespace serves; they arrive with their subsystems.
std::shared_ptr<const socketio::RpcMethods> methods() {
    static const auto table = std::make_shared<const socketio::RpcMethods>();
    return table;
}

}  // namespace

boost::asio::awaitable<void> register_settings_rpc_namespace(sio::Socket socket, std::shared_ptr<const AppState> state,
                                              socketio::SocketIo io) {
    socketio::serve_rpc(socket, std::move(state), std::move(io), methods());
    co_return;
}

}  // namespace zel::server::settings_rpc
