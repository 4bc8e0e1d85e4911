#include "server/transcript_stream/transcript_session.hpp"

#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"

namespace zel::server::transcript_stream {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zel_server::transcript_stream";

constexpr std::string_view kTransportDisabled = "Binary transcript streaming is disabled by ZEL_RS_TRANSCRIPT_TRANSPORT";
constexpr std::string_view kHelloRequired = "First frame must be binary hello";
constexpr std::string_view kBinaryRequired = "Transcript WebSocket accepts binary MessagePack frames only";
// How long a refused client has to answer our close before the connection
// is dropped.
constexpr auto kCloseLimit = std::chrono::seconds(5);

// What the session holds once the client is attached.
struct Attached {
    net::WebSocket ws;
    TranscriptSessionHandles handles;
    TranscriptHello hello;
    FrameSender sender;
    uint64_t connection_id = 0;
};

std::string failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return "unknown failure";
}

// Drops the connection unless disarmed (destroyed) within `limit`: a bound
// on waiting for a peer that may never send or answer.
class Watchdog {
public:
    Watchdog(const net::WebSocket& ws, std::chrono::milliseconds limit) : timer_(ws.executor(), limit) {
        timer_.async_wait([ws = net::WebSocket(ws)](boost::system::error_code ec) mutable {
            if (!ec) ws.abort();
        });
    }
    ~Watchdog() { timer_.cancel(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    asio::steady_timer timer_;
};

// Writes a fatal error straight to the socket (before the writer exists). A
// failure is returned; sessions ignore it, as the socket closes next anyway.
asio::awaitable<Result<>> send_direct_error(net::WebSocket& ws, std::string_view code, std::string_view message) {
    auto bytes = encode_server_frame(fatal_error_value(code, message), false);
    if (!bytes) co_return fail(std::move(bytes.error()));
    co_return co_await ws.write(*bytes, true);
}

// The exits before the attach: the error frame, then the close, whose
// answer is awaited only so long.
asio::awaitable<void> refuse(net::WebSocket& ws, std::string_view code, std::string_view message) {
    Watchdog limit(ws, kCloseLimit);
    (void)co_await send_direct_error(ws, code, message);
    co_await ws.close();
}

// Queues an error for the writer, waiting for room; a closed queue drops it.
asio::awaitable<void> send_error_frame(const FrameSender& sender, std::optional<std::string> request_id,
                                       std::string_view code, std::string_view message, bool fatal) {
    auto frame = queued_error_frame(request_id, code, message, fatal);
    co_await sender.send(std::move(frame));
}

// The bytes of one queued frame. Compression of a large frame (some 80 ms
// for 8 MiB) runs on the blocking pool: on the writer's I/O thread it would
// hold up every other connection of that thread.
asio::awaitable<Result<std::string>> encode(const OutboundFrame& frame, bool gzip) {
    auto plain = encode_plain_frame(*frame.value);
    if (!plain || !gzip || !frame.compressible || !reaches_gzip_threshold(*plain)) co_return plain;
    auto job = [plain = std::move(*plain)] { return gzip_frame(plain); };
    try {
        co_return co_await blocking(std::move(job));
    } catch (...) {
        co_return fail(failure_text(std::current_exception()));
    }
}

// Drains the client's queue into the socket, one frame at a time, until the
// queue ends, a write fails (a peer that stops reading fails it after the
// socket's write time limit) or a frame says to stop. Dropping the receiver
// closes the queue: later frames are refused, waiting senders released.
asio::awaitable<void> run_writer(net::WebSocket ws, FrameReceiver receiver, bool gzip,
                                 std::shared_ptr<Notifier> finished) {
    for (;;) {
        auto frame = co_await receiver.receive();
        if (!frame) break;
        auto bytes = co_await encode(*frame, gzip);
        if (!bytes) {
            log::warn(kTarget, "failed to encode transcript stream frame", {{"error", bytes.error().full()}});
            break;
        }
        if (!co_await ws.write(*bytes, true)) break;
        if (frame->close_after_send) break;
    }
    receiver.close();
    finished->notify();
}

// Tag 7: a window of captured shell output, read on the blocking pool.
asio::awaitable<void> answer_shell_window(Attached& s, ShellWindowRequest& request) {
    auto job = [store = s.handles.shell_output, payload = std::move(request.payload)] { return store.window(payload); };
    std::optional<Result<Json>> outcome;
    try {
        outcome.emplace(co_await blocking(std::move(job)));
    } catch (...) {
        outcome.emplace(fail(failure_text(std::current_exception())));
    }
    auto answer = task_result_frame(request.request_id, std::move(*outcome));
    co_await s.sender.send(std::move(answer));
}

// Tag 3: a card window. False when the session must end (the client was
// replaced or dropped by the hub).
asio::awaitable<bool> answer_window(Attached& s, const Json& value) {
    auto request = parse_window_request(value);
    if (!request) {
        co_await send_error_frame(s.sender, std::nullopt, "invalid_request", request.error().message(), false);
        co_return true;
    }
    // Subscribed before the projection starts: events published meanwhile
    // are queued ahead of the window, and its stream_sequence covers them.
    if (!s.handles.hub.subscribe(s.hello.client_id, s.connection_id, request->conversation_id)) co_return false;

    auto job = [window = s.handles.window, wanted = projection_request(s.hello.client_id, *request)] {
        return window(wanted);
    };
    std::optional<Result<TranscriptWindowResult>> result;
    std::optional<std::string> task_failure;
    try {
        result.emplace(co_await blocking(std::move(job)));
    } catch (...) {
        task_failure = failure_text(std::current_exception());
    }
    if (task_failure) {
        co_await send_error_frame(s.sender, request->request_id, "projection_task_failed", *task_failure, false);
        co_return true;
    }
    if (!*result) {
        co_await send_error_frame(s.sender, request->request_id, "projection_failed", result->error().message(),
                                  false);
        co_return true;
    }
    const uint64_t sequence = s.handles.hub.sequence(request->conversation_id);
    auto& window = **result;
    auto response = window_response_frame(*request, window.transfer, std::move(window.live_projection), sequence);
    co_await s.sender.send(std::move(response));
    co_return true;
}

// Reads and answers one message at a time until the client goes.
asio::awaitable<void> serve(Attached& s) {
    for (;;) {
        auto message = co_await s.ws.read();
        if (!message) co_return;
        if (!message->binary) {
            co_await send_error_frame(s.sender, std::nullopt, "binary_required", kBinaryRequired, false);
            continue;
        }
        auto value = decode_client_frame(message->data);
        if (!value) {
            co_await send_error_frame(s.sender, std::nullopt, "invalid_frame", value.error().message(), false);
            continue;
        }
        if (auto shell = parse_shell_window_request(*value)) {
            co_await answer_shell_window(s, *shell);
            continue;
        }
        if (!co_await answer_window(s, *value)) co_return;
    }
}

}  // namespace

asio::awaitable<void> handle_socket(net::WebSocket ws, TranscriptSessionHandles handles) {
    ws.set_read_limit(transcript_read_limit);
    ws.set_write_timeout(handles.write_timeout);
    if (!handles.transport_enabled) {
        co_await refuse(ws, "transport_disabled", kTransportDisabled);
        co_return;
    }

    std::optional<Result<net::WsMessage>> first;
    {
        // A socket that never says hello is dropped (and its read fails).
        Watchdog limit(ws, handles.hello_timeout);
        first.emplace(co_await ws.read());
    }
    if (!*first || !(*first)->binary) {
        co_await refuse(ws, "hello_required", kHelloRequired);
        co_return;
    }
    auto value = decode_client_frame((*first)->data);
    auto hello = value ? parse_hello(*value) : Result<TranscriptHello>(fail(std::move(value.error())));
    if (!hello) {
        co_await refuse(ws, "invalid_hello", hello.error().message());
        co_return;
    }

    auto attached = handles.hub.attach(hello->client_id, hello->conversation_id, ws.executor());
    if (!attached) {
        co_await refuse(ws, "attach_failed", attached.error().message());
        co_return;
    }
    Attached s{ws, std::move(handles), std::move(*hello), std::move(attached->sender), attached->connection_id};
    auto reply = hello_reply_frame(s.handles.hub.server_epoch(), s.hello);
    co_await s.sender.send(std::move(reply));

    auto writer_finished = Notifier::make();
    zel::spawn(ws.executor(),
               run_writer(ws, std::move(attached->receiver), s.hello.supports_gzip, writer_finished),
               "transcript stream writer");

    co_await serve(s);

    s.handles.hub.detach(s.hello.client_id, s.connection_id);
    s.sender.reset();
    co_await writer_finished->wait();
    log::debug(kTarget, "transcript stream disconnected",
               {{"client_id", s.hello.client_id}, {"connection_id", std::to_string(s.connection_id)}});
    ws.abort();
}

asio::awaitable<net::Response> transcript_ws(TranscriptSessionHandles handles, net::Request& req) {
    if (auto refusal = net::websocket_upgrade_refusal(req)) co_return std::move(*refusal);
    net::Response res = net::Response::empty(101);
    res.upgrade = [handles = std::move(handles)](net::WebSocket ws) { return handle_socket(std::move(ws), handles); };
    co_return res;
}

net::Router routes(TranscriptSessionHandles handles) {
    net::Router router;
    router.get("/ws/transcript", [handles = std::move(handles)](net::Request& req) { return transcript_ws(handles, req); });
    return router;
}

}  // namespace zel::server::transcript_stream
