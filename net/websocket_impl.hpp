// Internal to net/: what stands behind a net::WebSocket. The accepting side
// (websocket.cpp) and the connecting side (websocket_client.cpp, plain and
// TLS) share one Beast stream wrapper, instantiated per stream type. Only
// those two translation units include this header: it pulls in Beast.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/websocket.hpp"

namespace zel::net {

// The operations of a WebSocket, whatever carries it.
struct WebSocket::Impl {
    virtual ~Impl() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void set_read_limit(size_t bytes) = 0;
    virtual void set_write_timeout(std::chrono::milliseconds limit) = 0;
    virtual asio::awaitable<Result<WsMessage>> read() = 0;
    virtual asio::awaitable<Result<>> write(std::span<const std::string_view> parts, bool binary) = 0;
    virtual asio::awaitable<void> close() = 0;
    virtual void abort() = 0;
};

namespace detail {

namespace beast = boost::beast;

// A Beast WebSocket over `Stream`: a bare socket on the accepting side, a
// tcp_stream (or an ssl_stream over one) on the connecting side, which times
// its connect and handshake with the tcp_stream's timers.
template <class Stream>
struct BeastWebSocket final : WebSocket::Impl, std::enable_shared_from_this<BeastWebSocket<Stream>> {
    template <class... Args>
    explicit BeastWebSocket(Args&&... args) : ws(std::forward<Args>(args)...), write_timer(ws.get_executor()) {}

    beast::websocket::stream<Stream> ws;
    // What the stream needs beside it for its whole life (the TLS context).
    std::shared_ptr<void> keep_alive;
    // The write watchdog. The tcp_stream's own timer cannot serve: setting it
    // while no read is pending would limit the next read as well. Arming a
    // timer for every write would put two timer-queue updates and a cancelled
    // completion on each message of a busy socket, so the timer is armed
    // lazily: a write only notes when it started, and the timer, once it
    // fires, checks the write in flight and waits again for that one's
    // deadline (or stays idle until the next write).
    asio::steady_timer write_timer;
    std::chrono::milliseconds write_timeout = ws_write_timeout;
    bool watchdog_armed = false;
    bool write_in_flight = false;
    std::chrono::steady_clock::time_point write_started;
    bool write_timed_out = false;

    static Error ws_error(const beast::error_code& ec) { return Error(ec.message()); }

    void close_socket() {
        beast::error_code ec;
        auto& lowest = beast::get_lowest_layer(ws);
        if constexpr (requires { lowest.socket(); }) lowest.socket().close(ec);
        else lowest.close(ec);
    }

    void write_starting() {
        write_in_flight = true;
        write_started = std::chrono::steady_clock::now();
        if (!watchdog_armed) arm_watchdog(write_started + write_timeout);
    }

    void write_finished() { write_in_flight = false; }

    void arm_watchdog(std::chrono::steady_clock::time_point at) {
        watchdog_armed = true;
        write_timer.expires_at(at);
        write_timer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            self->watchdog_armed = false;
            if (ec || !self->write_in_flight) return;
            const auto deadline = self->write_started + self->write_timeout;
            if (std::chrono::steady_clock::now() < deadline) {
                self->arm_watchdog(deadline);
                return;
            }
            self->write_timed_out = true;
            self->close_socket();
        });
    }

    asio::any_io_executor executor() override { return ws.get_executor(); }
    void set_read_limit(size_t bytes) override { ws.read_message_max(bytes); }
    void set_write_timeout(std::chrono::milliseconds limit) override { write_timeout = limit; }

    // Each operation holds the object for as long as it runs: the caller's
    // handle may go first.
    //
    // A read waits for the next message with no buffer of its own: the
    // first read takes one byte, which returns once a frame is in (control
    // frames are answered meanwhile, within the stream's fixed frame
    // buffer). An idle connection, which spends its life in this wait, so
    // holds no read buffer, and the message is moved out rather than copied
    // from a buffer kept for the next one. (The first read takes a byte, not
    // none: Beast misreads an empty buffer.)
    asio::awaitable<Result<WsMessage>> read() override {
        auto self = this->shared_from_this();
        char first = 0;
        auto [ec, n] = co_await ws.async_read_some(asio::buffer(&first, 1), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ws_error(ec));
        WsMessage msg;
        msg.binary = ws.got_binary();
        if (n == 1) msg.data.push_back(first);
        if (!ws.is_message_done()) {
            auto rest = co_await read_rest(msg.data);
            if (!rest) co_return fail(std::move(rest.error()));
        }
        co_return msg;
    }

    // The rest of a message grows with the bytes that arrive, never to the
    // length a frame announces: Beast's whole-message read sizes its buffer
    // to the rest of the last frame, and a string's resize writes every byte
    // of it, so a peer that announced 16 MiB and sent one byte held 16 MiB
    // of ours. Room is added only once the last room is full, doubling from
    // `read_step`, and never past what the frame still holds when it is the
    // message's last: a small message is still read into a string of its
    // own size, and a stalled one holds at most twice what came. (A
    // coroutine of its own: the idle wait's frame, which lives as long as
    // the connection, keeps no room for these locals.)
    static constexpr size_t read_step = 4096;

    asio::awaitable<Result<>> read_rest(std::string& data) {
        size_t filled = data.size();
        while (!ws.is_message_done()) {
            if (filled == data.size()) {
                const size_t want = std::max(filled, read_step);
                data.resize(filled + std::min(want, ws.read_size_hint(want)));
            }
            auto room = asio::buffer(data.data() + filled, data.size() - filled);
            auto [ec, n] = co_await ws.async_read_some(room, asio::as_tuple(asio::use_awaitable));
            filled += n;
            if (ec) co_return fail(ws_error(ec));
        }
        data.resize(filled);
        co_return Result<>{};
    }

    asio::awaitable<Result<>> write(std::span<const std::string_view> parts, bool binary) override {
        auto self = this->shared_from_this();
        // One frame from the parts where they lie: Beast sends its frame
        // header and these buffers in one gather write.
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(parts.size());
        for (auto part : parts)
            if (!part.empty()) buffers.emplace_back(part.data(), part.size());
        ws.binary(binary);
        write_starting();
        auto [ec, n] = co_await ws.async_write(buffers, asio::as_tuple(asio::use_awaitable));
        write_finished();
        if (write_timed_out) co_return fail("WebSocket write timed out");
        if (ec) co_return fail(ws_error(ec));
        co_return Result<>{};
    }

    asio::awaitable<void> close() override {
        auto self = this->shared_from_this();
        auto [ec] = co_await ws.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }

    void abort() override {
        // On the socket's executor: abort() may come from another task's thread.
        asio::dispatch(ws.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
    }
};

}  // namespace detail
}  // namespace zel::net
