// Internal: hands a connection whose request asked for a WebSocket over to the
// WebSocket implementation. Only the HTTP server includes this.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace zel::net::detail {

// Completes the opening handshake (101) for `req` on `socket`.
asio::awaitable<Result<WebSocket>> accept_websocket(asio::ip::tcp::socket socket, const Request& req);

}  // namespace zel::net::detail
