// The Socket.IO v5 server over our Engine.IO sessions: namespaces with connect
// handlers, sockets with event and disconnect handlers, acknowledgements both
// ways, emits to one socket and broadcasts to a namespace. Handles are cheap
// shared values; copies reach the same server, namespace or socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http.hpp"
#include "sio/engine.hpp"
#include "sio/parser.hpp"

namespace zel::sio {

using OrderedJson = nlohmann::ordered_json;

struct ServerOptions {
    ParserKind parser = ParserKind::msgpack;
    EngineOptions engine;
    // A client must join a namespace this soon after its handshake.
    std::chrono::milliseconds connect_timeout{45000};
    // How long an emit that asks for an acknowledgement waits for it.
    std::chrono::milliseconds ack_timeout{5000};
    // How long a client's next packet may wait while `max_running_handlers`
    // of its socket's event handlers run; past it the session is closed. Its
    // transport is not read meanwhile, pongs included, so a longer wait would
    // end in a ping timeout anyway.
    std::chrono::milliseconds handler_wait{20000};
};

// Event handlers one socket may have running at once. A client that sends
// more waits: reading from its transport pauses until one finishes, so
// nothing is dropped and packets are taken in arrival order. The page keeps
// a few dozen requests in flight at most (its start-up burst); a client
// cannot pile up tasks without bound.
inline constexpr std::size_t max_running_handlers = 32;

enum class DisconnectReason {
    client_namespace_disconnect,
    server_namespace_disconnect,
    transport_close,
    transport_error,
    ping_timeout,
    server_shutting_down,
};
std::string_view to_string(DisconnectReason reason);

class Socket;

// Answers one incoming event that asked for an acknowledgement.
class AckSender {
public:
    AckSender() = default;
    // Whether the client asked for an acknowledgement.
    bool wanted() const { return static_cast<bool>(impl_); }
    // Sends the acknowledgement with one argument. Fails when none was asked
    // for, it was already sent, or the socket is gone.
    Result<> send(const Json& arg) const;
    // The same for a record whose keys must keep their declared order.
    Result<> send(const OrderedJson& arg) const;
    // The same for an argument encoded already in the server's parser (it
    // fails for another parser's).
    Result<> send(const EncodedArg& arg) const;

    struct Impl;
    explicit AckSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// What the decoder saw of an incoming event besides its values.
class EventInfo {
public:
    EventInfo() = default;
    explicit EventInfo(std::vector<RepeatedKeys> repeated) : repeated_(std::move(repeated)) {}

    // The keys that argument `arg` (0 is the first after the event name), an
    // object, held more than once; its value in `args` kept the last of each.
    // Empty for every other argument.
    std::span<const std::string> repeated_keys(std::size_t arg) const;

private:
    std::vector<RepeatedKeys> repeated_;  // indexes into the packet's data, the name at 0
};

// An event handler gets the arguments after the event name as an array.
using EventHandler = std::function<asio::awaitable<void>(Socket socket, Json args, AckSender ack)>;
// The same, for a handler that also asks what the decoder saw.
using DetailedEventHandler = std::function<asio::awaitable<void>(Socket socket, Json args, EventInfo info, AckSender ack)>;
using DisconnectHandler = std::function<asio::awaitable<void>(Socket socket, DisconnectReason reason)>;
// A connect handler gets the CONNECT packet's auth payload, when there is one.
using ConnectHandler = std::function<asio::awaitable<void>(Socket socket, std::optional<Json> auth)>;

class Socket {
public:
    struct Impl;
    explicit Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // The socket's id in its namespace (not the Engine.IO session id).
    const std::string& id() const;
    const std::string& nsp() const;
    // The Engine.IO session (the client's connection) the socket joined over:
    // the same for its sockets in other namespaces and for a socket that
    // leaves a namespace and joins it again. Never sent to other clients.
    const std::string& session_id() const;
    bool connected() const;

    // Registers the handler of `event`; each incoming event runs it in a task
    // of its own (at most `max_running_handlers` at once). Register in the
    // connect handler: events that arrive before it returns wait for it.
    void on(std::string event, EventHandler handler) const;
    void on(std::string event, DetailedEventHandler handler) const;
    // Runs once when the socket leaves its namespace, whatever the cause.
    void on_disconnect(DisconnectHandler handler) const;

    // Emits `event` with one argument. Fails when the socket is gone or its
    // send buffer is full.
    Result<> emit(std::string_view event, const Json& arg) const;
    Result<> emit(std::string_view event, const OrderedJson& arg) const;
    // Emits and waits for the client's acknowledgement (its arguments as an
    // array), at most the configured time.
    asio::awaitable<Result<Json>> emit_with_ack(std::string_view event, Json arg) const;
    // Completes when the socket leaves its namespace, at once when it has
    // left. Cancellable, so work done for the client can be raced against it
    // and given up when nobody is left to answer.
    asio::awaitable<void> until_gone() const;
    // Leaves the namespace from the server side (the client is told).
    void disconnect() const;

    bool operator==(const Socket& other) const { return impl_ == other.impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

class Namespace {
public:
    struct Impl;
    explicit Namespace(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    const std::string& path() const;
    // The sockets connected now.
    std::vector<Socket> sockets() const;
    std::optional<Socket> get(std::string_view socket_id) const;
    // Emits to every socket of the namespace, encoding once. Sockets that
    // cannot take it are skipped; the error names how many.
    Result<> broadcast(std::string_view event, const Json& arg) const;
    Result<> broadcast(std::string_view event, const OrderedJson& arg) const;
    // The same for an argument encoded already in the server's parser (it
    // fails for another parser's), which an acknowledgement may share.
    Result<> broadcast(std::string_view event, const EncodedArg& arg) const;

private:
    std::shared_ptr<Impl> impl_;
};

class Server {
public:
    Server(asio::any_io_executor ex, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Adds a namespace; clients asking for any other are refused.
    void add_namespace(std::string path, ConnectHandler on_connect);
    std::optional<Namespace> of(std::string_view path) const;
    ParserKind parser() const;
    // The executor the server was built on; long-lived tasks that feed its
    // namespaces can run there.
    asio::any_io_executor executor() const;

    // Answers a request of the Engine.IO endpoint.
    asio::awaitable<net::Response> handle(net::Request& req);
    // Ends every client's session; their sockets see "server shutting down".
    void close_all();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zel::sio
