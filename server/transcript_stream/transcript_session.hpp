// The server side of the transcript WebSocket: the route GET /ws/transcript,
// one session per accepted socket, and the session's writer.
//
// A session takes the client's hello, attaches it to the hub, then answers
// one request at a time: card windows from the live projection (tag 3) and
// shell output windows (tag 7), both computed on the blocking pool. The
// writer task drains the client's queue into the socket, so the hub's events
// and the session's answers leave in one ordered stream. A writer whose peer
// stops reading gives up after the socket's write time limit; its queue then
// closes, which releases everyone waiting to queue and lets the hub drop the
// client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "net/http.hpp"
#include "net/router.hpp"
#include "net/websocket.hpp"
#include "server/conversations/shell_output.hpp"
#include "server/projection/projection_types.hpp"
#include "server/transcript_stream/transcript_hub.hpp"

namespace zel::server::transcript_stream {

// A card window and the conversation's live turn as it stood then.
struct TranscriptWindowResult {
    TranscriptProjectionTransfer transfer;
    nlohmann::json live_projection;  // the live turn's snapshot
};

// Computes one card window; blocking (it reads the transcript), so sessions
// run it on the blocking pool.
using TranscriptWindowFn = std::function<Result<TranscriptWindowResult>(const ProjectionWindowRequest&)>;

// What a session uses, and nothing more.
struct TranscriptSessionHandles {
    TranscriptStreamHub hub;
    ShellOutputStore shell_output;
    bool transport_enabled = true;  // false when the transcript transport is "rpc"
    TranscriptWindowFn window;
    // How long a new socket may take to send its hello.
    std::chrono::milliseconds hello_timeout = std::chrono::seconds(30);
    // How long one frame may take to leave; a client that stops reading for
    // longer is dropped, and with it everything queued for it.
    std::chrono::milliseconds write_timeout = net::ws_write_timeout;
};

// Largest incoming message.
inline constexpr size_t transcript_read_limit = size_t{64} << 20;

// GET /ws/transcript.
net::Router routes(TranscriptSessionHandles handles);

// The route's handler: the WebSocket upgrade, or the standard refusal.
boost::asio::awaitable<net::Response> transcript_ws(TranscriptSessionHandles handles, net::Request& req);

// One session, from the upgraded socket to its end.
boost::asio::awaitable<void> handle_socket(net::WebSocket ws, TranscriptSessionHandles handles);

}  // namespace zel::server::transcript_stream
