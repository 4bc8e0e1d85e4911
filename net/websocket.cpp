// The Beast side of WebSocket connections: the opening handshake and framed
// reads and writes, behind net::WebSocket.
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/ws_accept.hpp"

namespace zel::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(tcp::socket s) : ws(std::move(s)), write_timer(ws.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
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

    void close_socket() {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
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
        write_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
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
};

namespace {
Error ws_error(const beast::error_code& ec) { return Error(ec.message()); }
}  // namespace

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

void WebSocket::set_read_limit(size_t bytes) { impl_->ws.read_message_max(bytes); }

void WebSocket::set_write_timeout(std::chrono::milliseconds limit) { impl_->write_timeout = limit; }

asio::awaitable<Result<WsMessage>> WebSocket::read() {
    auto impl = impl_;
    impl->buffer.clear();
    auto [ec, n] = co_await impl->ws.async_read(impl->buffer, use_tuple);
    if (ec) co_return fail(ws_error(ec));
    WsMessage msg;
    msg.binary = impl->ws.got_binary();
    auto data = impl->buffer.cdata();
    msg.data.assign(static_cast<const char*>(data.data()), data.size());
    co_return msg;
}

asio::awaitable<Result<>> WebSocket::write(std::string_view data, bool binary) {
    auto impl = impl_;
    impl->ws.binary(binary);
    impl->write_starting();
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
    impl->write_finished();
    if (impl->write_timed_out) co_return fail("WebSocket write timed out");
    if (ec) co_return fail(ws_error(ec));
    co_return Result<>{};
}

asio::awaitable<void> WebSocket::close() {
    auto impl = impl_;
    auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, use_tuple);
    (void)ec;
}

void WebSocket::abort() {
    // On the socket's executor: abort() may come from another task's thread.
    asio::dispatch(impl_->ws.get_executor(), [impl = impl_] { impl->close_socket(); });
}

namespace detail {

asio::awaitable<Result<WebSocket>> accept_websocket(tcp::socket socket, const Request& req) {
    auto impl = std::make_shared<WebSocket::Impl>(std::move(socket));
    http::request<http::empty_body> upgrade;
    upgrade.method_string(req.method);
    upgrade.target(req.target);
    upgrade.version(req.version);
    for (const auto& [name, value] : req.headers) upgrade.insert(name, value);
    impl->ws.set_option(websocket::stream_base::timeout{
        std::chrono::seconds(30), websocket::stream_base::none(), false});
    // Each message goes out as one frame. Beast would cut it into 4 KiB
    // fragments, each a write and a wake-up of its own: a message of a few
    // megabytes (the conversation list) then took a thousand trips through
    // the scheduler.
    impl->ws.auto_fragment(false);
    auto [ec] = co_await impl->ws.async_accept(upgrade, use_tuple);
    if (ec) co_return fail(ws_error(ec));
    co_return WebSocket(std::move(impl));
}

}  // namespace detail
}  // namespace zel::net
