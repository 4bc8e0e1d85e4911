// Opens WebSocket connections as a client, in the clear (ws) or over TLS
// (wss), and hands them over as net::WebSocket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "net/websocket.hpp"

namespace zel::net {

struct WsConnectOptions {
    std::string host;  // a name or an address literal; IPv6 without brackets
    unsigned short port = 80;
    std::string target = "/";  // path and query of the opening request
    // TLS verifies the peer's chain against the system's trust store
    // (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR count) and
    // its certificate against `host`. There is no unverified mode.
    bool tls = false;
    // Everything (resolving, TCP, TLS, the opening handshake) must be done by
    // then; the connection is dropped otherwise.
    std::chrono::steady_clock::time_point deadline;
    // Largest incoming message.
    size_t read_limit = 16 * 1024 * 1024;
};

// Connects and completes the opening handshake. The WebSocket's executor is
// a strand of its own made from `ex`.
asio::awaitable<Result<WebSocket>> connect_websocket(asio::any_io_executor ex, WsConnectOptions options);

}  // namespace zel::net
