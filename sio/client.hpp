// A Socket.IO v5 client over Engine.IO v4 on a WebSocket (ws or wss): one
// namespace per client, acknowledgements both ways, automatic reconnection.
// The server's own link to the host application uses it.
//
// The WebSocket carries the whole session: the Engine.IO handshake runs over
// it (no long-polling, no upgrade). One reader task per connection reads the
// peer's packets in arrival order and awaits each event handler before it
// reads the next packet; acknowledgements of our own emits are delivered by
// the same reader. A handler must therefore never wait for the acknowledgement
// of an emit of its own client: hand such work to a task of its own.
//
// A `Client` is a cheap handle; copies share one connection. The reader keeps
// the connection (and its reconnection cycle) alive until `disconnect()`,
// whoever else still holds a handle. Nothing is queued while the link is
// down: emits fail at once, and acknowledgements still awaited when the link
// drops fail then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sio/parser.hpp"

namespace zel::sio {

namespace asio = boost::asio;

struct ClientOptions {
    // "http://", "https://", "ws://" or "wss://", then host, optional port,
    // the Engine.IO path and an optional query of the caller's own;
    // "EIO=4&transport=websocket" is appended. http and ws connect in the
    // clear; https and wss with TLS, the peer's chain and host name verified
    // against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR
    // honoured). Never unverified.
    std::string url;
    std::string nsp = "/";
    ParserKind parser = ParserKind::json;
    // Sent with every namespace CONNECT, the reconnections' included.
    std::optional<Json> auth;

    // After a transport failure, a ping timeout or a namespace DISCONNECT by
    // the server: wait `reconnect_delay`, doubling per failed attempt up to
    // `reconnect_delay_max`, and try again without limit. Reset by a success.
    bool reconnect = true;
    std::chrono::milliseconds reconnect_delay{1000};
    std::chrono::milliseconds reconnect_delay_max{5000};
    // One attempt whole: TCP, TLS, the WebSocket and Engine.IO handshakes and
    // the server's answer to the namespace CONNECT.
    std::chrono::milliseconds connect_timeout{5000};
    // Largest message the peer may send; a larger one drops the connection.
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    // Acknowledgements awaited at once; an emit past it fails at once.
    std::size_t max_pending_acks = 4096;
    // What may wait to be written, in messages and in bytes; an emit past
    // either fails at once (nothing of it is queued).
    std::size_t max_queued_messages = 8192;
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
};

class Client;

// Answers one event of the server that asked for an acknowledgement.
class ClientAck {
public:
    ClientAck() = default;
    bool wanted() const { return static_cast<bool>(impl_); }
    // Sends the acknowledgement with `args` (an array: its argument list).
    // Fails when none was asked for, it was sent already, or the link is down.
    Result<> send(Json args) const;

    struct Impl;
    explicit ClientAck(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// What an acknowledgement of ours carried: its argument list as one array.
// `binary` is true when it carried binary values (a BINARY_ACK with the JSON
// parser, inline bytes with MessagePack); they sit in `args` as JSON binary
// values.
struct AckPayload {
    Json args = Json::array();
    bool binary = false;
};

// Handlers; each is awaited by the reader (see above).
// The namespace was joined: after `connect()` and after every reconnection.
using ClientConnectHandler = std::function<asio::awaitable<void>(Client client)>;
// An event of the server with its arguments (an array, without the name);
// `binary` as for AckPayload.
using ClientEventHandler = std::function<asio::awaitable<void>(Client client, Json args, bool binary, ClientAck ack)>;
// The link went down (reason in words); reconnection follows unless it was
// `disconnect()` or reconnection is off.
using ClientCloseHandler = std::function<asio::awaitable<void>(Client client, std::string reason)>;
// A failure the client met on its own: a failed reconnection attempt, a
// protocol error of the peer, a CONNECT_ERROR on reconnection.
using ClientErrorHandler = std::function<asio::awaitable<void>(Client client, Error error)>;

class Client {
public:
    // Error messages callers may tell apart.
    static constexpr std::string_view not_connected = "socket.io client is not connected";
    static constexpr std::string_view ack_timed_out = "socket.io acknowledgement timed out";
    static constexpr std::string_view link_lost = "socket.io connection closed before the acknowledgement";
    static constexpr std::string_view too_many_acks = "too many socket.io acknowledgements pending";
    static constexpr std::string_view send_buffer_full = "socket.io send buffer full";

    // A client not yet connected. Install the handlers, then `connect()`.
    Client(asio::any_io_executor ex, ClientOptions options);

    void on_connect(ClientConnectHandler handler) const;
    void on(std::string event, ClientEventHandler handler) const;
    void on_close(ClientCloseHandler handler) const;
    void on_error(ClientErrorHandler handler) const;

    // One attempt, at most `connect_timeout`: done once the server
    // acknowledged the namespace CONNECT (the connect handler has then been
    // started by the reader). A refusal (CONNECT_ERROR) fails with the
    // server's message. A failed first attempt does not reconnect: the client
    // is then closed for good. Call once.
    asio::awaitable<Result<>> connect() const;

    // Emits `event` with `args` (an array: its argument list). Fails at once
    // when the link is down or the peer cannot take more (see the send bound).
    Result<> emit(std::string_view event, Json args) const;
    // The same, then waits for the acknowledgement at most `timeout`, counted
    // from the emit. An acknowledgement that comes later is dropped. Fails
    // with `ack_timed_out`, `link_lost`, `too_many_acks` or a send failure.
    asio::awaitable<Result<AckPayload>> emit_with_ack(std::string_view event, Json args,
                                                      std::chrono::milliseconds timeout) const;

    // Leaves the namespace and closes the link; final: no reconnection, later
    // emits fail. Pending acknowledgements fail with `link_lost`.
    asio::awaitable<void> disconnect() const;

    // Joined to the namespace now.
    bool connected() const;
    // The socket id the server gave in its last CONNECT answer; empty before.
    std::string id() const;

    bool operator==(const Client& other) const { return impl_ == other.impl_; }

    struct Impl;
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zel::sio
