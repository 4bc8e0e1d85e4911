// The HTTP/1.1 server: one listener, one coroutine per connection, keep-alive,
// WebSocket upgrades handed to the handler's UpgradeHandler, and a graceful
// shutdown that lets requests in flight finish without waiting for upgraded
// connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/http.hpp"

namespace zel::net {

struct ServerOptions {
    // Executors that connections are spread over. Each must be run by one
    // thread (an io_context per thread): a connection then lives on a single
    // thread with no hand-offs. A new connection goes to the worker holding
    // the fewest live connections (an upgraded WebSocket counts until it
    // closes), in turn among equals. When empty, every connection gets a
    // strand of the server's own executor.
    std::vector<asio::any_io_executor> workers;
    // The first worker also runs the application's shared tasks (the adapter,
    // the event fan-out): it counts as holding this many connections more, so
    // a lone busy client gets a thread of its own.
    size_t first_worker_reserve = 0;
    size_t header_limit = 64 * 1024;
    // Bodies that a handler leaves unread are drained up to this size so the
    // connection can be kept; bigger ones close it.
    size_t drain_limit = 1024 * 1024;

    // Time limits for the peer. None applies while a handler runs: a message
    // long poll may wait up to 600 s and an Engine.IO poll 25 s.
    //
    // A connection waiting for the first byte of a request, a new connection's
    // first request included, is closed after `idle_timeout`. 30 s outlasts
    // the gaps between a page's requests and between Engine.IO polls, and a
    // browser simply opens a new connection for a later request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    // Once its first byte has arrived, a request head must be complete within
    // `header_timeout`. Clients send a head in one go, so only a stalled or
    // hostile peer comes near 15 s.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(15);
    // Each read of a request body must bring bytes within `body_timeout`
    // (15 s): a slow upload is fine as long as it moves.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(15);
    // Each piece of a response (up to 64 KiB, a streamed body piece by
    // piece) must be taken by the client within `write_timeout`; 30 s leaves
    // room for a busy browser, a peer that stopped reading is dropped.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
};

class Server {
public:
    Server(asio::any_io_executor ex, Handler handler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens (backlog 128, address reuse, close-on-exec). The error
    // is the system's, e.g. "Address already in use (os error 98)".
    Result<> bind(const std::string& ip, uint16_t port);
    // The bound port (useful with port 0).
    uint16_t local_port() const;

    // Accepts and serves until shutdown() and every open HTTP connection has
    // finished; upgraded connections do not count.
    asio::awaitable<void> run();
    // Stops accepting; idle connections close at once, busy ones after their
    // response. Safe from any thread.
    void shutdown();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zel::net
