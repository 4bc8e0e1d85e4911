// One HTTP/2 connection with prior knowledge (h2c), on libnghttp2: the
// server hands the socket over once it has seen the client preface. Each
// stream becomes a plain Request for the same handler as HTTP/1.1, so no
// route knows which protocol carried it. WebSocket stays an HTTP/1.1 upgrade
// (extended CONNECT is not offered).
//
// Everything of one session runs on the connection's executor (one thread or
// a strand): a reader feeding nghttp2, a writer draining it, a ticker for the
// time limits, and one coroutine per stream's handler, cancelled when the
// client resets the stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "net/http.hpp"
#include "net/server.hpp"

namespace zel::net {

// The 24 bytes that open every HTTP/2 connection with prior knowledge.
inline constexpr std::string_view http2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http2Session {
public:
    Http2Session(asio::ip::tcp::socket socket, Handler handler, ServerOptions options, std::string remote);
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Serves the connection until it ends; `received` holds the bytes that
    // were read before the hand-over, the client preface first. Run it on
    // the socket's executor.
    asio::awaitable<void> run(std::string received);
    // GOAWAY: streams in flight finish, new ones are refused, and the
    // session ends when the last stream is done. Call it on the socket's
    // executor.
    void shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zel::net
