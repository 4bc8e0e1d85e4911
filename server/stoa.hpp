// The message log: the JSON-lines log of agent messages, its HTTP API with
// long polling, its WebSocket and the "/appserver" Socket.IO namespace.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "net/router.hpp"
#include "sio/server.hpp"

namespace zel::server {

struct AppState;

class StoaStore {
public:
    // The log under `<cache_dir>/stoa`; prepares and reads its file.
    static StoaStore with_cache_dir(std::filesystem::path cache_dir);

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server

namespace zel::server::stoa {

// "/api/messages", "/api/messages/{msg_num}", "/api/messages/await" and "/ws".
net::Router routes(std::shared_ptr<const AppState> state);

// The connect handler of "/appserver".
boost::asio::awaitable<void> register_appserver_namespace(sio::Socket socket, std::shared_ptr<const AppState> state);

// Subscribes to new records now and starts the task that pushes them to
// every "/appserver" socket.
void start_socketio_fanout(std::shared_ptr<sio::Server> io, std::shared_ptr<const AppState> state);

}  // namespace zel::server::stoa
