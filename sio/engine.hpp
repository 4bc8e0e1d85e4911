// Engine.IO v4 server: the handshake, long polling, the WebSocket transport
// (directly or by upgrade from polling), server-sent pings with a pong
// deadline, and the error replies of the protocol. Sessions are not tied to a
// TCP connection: the GET and the POST of one polling session arrive on
// different connections at the same time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "net/http.hpp"
#include "sio/parser.hpp"

namespace zel::sio {

namespace asio = boost::asio;

struct EngineOptions {
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::chrono::milliseconds upgrade_timeout{10000};
    // Announced to clients: the largest body of one polling request.
    size_t max_payload = 100000;
    // The largest WebSocket message taken. The protocol sets no limit there;
    // this one bounds the memory one message may take. A bigger message
    // closes its own connection.
    size_t max_websocket_message = 16 * 1024 * 1024;
    // What may wait to be sent to one client, in packets and in bytes. A
    // client that falls this far behind is disconnected (and the emit fails):
    // dropping single packets would leave it a stream with silent holes,
    // while a client that reconnects knows to load the state again.
    size_t max_buffered_packets = 65536;
    size_t max_buffered_bytes = 64 * 1024 * 1024;
};

// Why a session ended, as the upper layer sees it.
enum class CloseReason { transport_close, transport_error, ping_timeout, server_close, parse_error, upgrade_error };
std::string_view to_string(CloseReason reason);

class EngineSession;
namespace detail {
class WakeBatch;
}

// What the upper layer does with a session: one object per session, called
// in the order the client's messages arrived. `on_message` is awaited before
// the next message is taken.
class SessionHandler {
public:
    virtual ~SessionHandler() = default;
    virtual asio::awaitable<void> on_message(WireMessage message) = 0;
    virtual void on_close(CloseReason reason) = 0;
};

// One Engine.IO message as it goes on a WebSocket: a text frame "4..." or the
// raw bytes of a binary message. Shared and read-only, so that a broadcast
// encodes once for every client. The message is `head`, `body` and `tail`
// end to end, sent in one gather write: a packet around an argument encoded
// once (a list of megabytes) takes the argument's bytes as its body, shared,
// and only the few bytes around it are its own.
struct Frame {
    bool binary = false;
    std::string head;
    std::shared_ptr<const std::string> body;  // never null
    std::string tail;

    size_t size() const { return head.size() + body->size() + tail.size(); }
};
using SharedFrame = std::shared_ptr<const Frame>;
// The frame of one encoded message, its bytes moved in.
SharedFrame make_frame(WireMessage message);
// The frame of a message that is `head`, `body` and `tail` end to end, with
// `body` shared with whoever else sends it.
SharedFrame make_frame(bool binary, std::string_view head, std::shared_ptr<const std::string> body,
                       std::string tail);

class EngineSession : public std::enable_shared_from_this<EngineSession> {
public:
    struct State;
    EngineSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

    const std::string& sid() const;
    // Queues messages to the client, in order; fails when the session is
    // closed or its buffer is full (nothing is queued then).
    Result<> send(std::span<const SharedFrame> frames);
    // The same, leaving the wake-up of an idle WebSocket writer to `batch`
    // (a broadcast queues for many clients before waking any).
    Result<> send(std::span<const SharedFrame> frames, detail::WakeBatch& batch);
    // Closes the session from the server side.
    void close();
    bool closed() const;

    std::shared_ptr<State> state_;
};

// Makes the upper-layer handler for a new session.
using SessionFactory = std::function<std::shared_ptr<SessionHandler>(std::shared_ptr<EngineSession>)>;

class Engine {
public:
    Engine(asio::any_io_executor ex, EngineOptions options, SessionFactory factory);
    ~Engine();

    // Answers one request of the Engine.IO endpoint (polling GET/POST, the
    // handshake, and WebSocket upgrades).
    asio::awaitable<net::Response> handle(net::Request& req);
    size_t session_count() const;
    // Closes every session (server shutdown): parked polls get the close
    // packet, WebSockets a close frame.
    void close_all();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zel::sio
