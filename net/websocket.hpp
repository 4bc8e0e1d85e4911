// A WebSocket connection, accepted by the HTTP server or opened by
// net/websocket_client, behind a small non-template interface, so that
// protocol code (Engine.IO, the transcript stream, the message log, the
// Socket.IO client) never instantiates Beast.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::net {

namespace asio = boost::asio;

// How long one write may take by default before the connection is dropped:
// a peer that stopped reading must not hold a writer (and its queue) forever.
inline constexpr std::chrono::milliseconds ws_write_timeout = std::chrono::seconds(30);

struct WsMessage {
    bool binary = false;
    std::string data;
};

class WebSocket {
public:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // The executor (a strand) that all operations must run on.
    asio::any_io_executor executor() const;
    // Largest incoming message; a bigger one fails the read and closes.
    void set_read_limit(size_t bytes);
    // Longest a write() may take; past it the write fails and the connection
    // is dropped. `ws_write_timeout` until set.
    void set_write_timeout(std::chrono::milliseconds limit);

    // The next whole message; an error once the peer closed or the read failed.
    asio::awaitable<Result<WsMessage>> read();
    // Sends one message. At most one write may be in flight at a time. Fails,
    // dropping the connection, when the peer does not take it in time.
    asio::awaitable<Result<>> write(std::string_view data, bool binary);
    // The same for a message that is `parts` end to end, sent without
    // joining them first (a gather write); the parts must stay alive and
    // unchanged until the write completes.
    asio::awaitable<Result<>> write(std::span<const std::string_view> parts, bool binary);
    // Sends a close frame (normal closure) and waits for the peer's.
    asio::awaitable<void> close();
    // Drops the connection at once, failing pending operations (a write
    // blocked on a peer that does not read included).
    void abort();

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zel::net
