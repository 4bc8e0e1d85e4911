// The accepting side of WebSocket connections: the opening handshake on a
// connection the HTTP server hands over, and the net::WebSocket forwarders.
#include "net/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <array>

#include "net/websocket_impl.hpp"
#include "net/ws_accept.hpp"

namespace zel::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

asio::any_io_executor WebSocket::executor() const { return impl_->executor(); }

void WebSocket::set_read_limit(size_t bytes) { impl_->set_read_limit(bytes); }

void WebSocket::set_write_timeout(std::chrono::milliseconds limit) { impl_->set_write_timeout(limit); }

asio::awaitable<Result<WsMessage>> WebSocket::read() { return impl_->read(); }

asio::awaitable<Result<>> WebSocket::write(std::string_view data, bool binary) {
    // A coroutine, so that the one part lives until the write completes.
    const std::array<std::string_view, 1> parts{data};
    co_return co_await impl_->write(parts, binary);
}

asio::awaitable<Result<>> WebSocket::write(std::span<const std::string_view> parts, bool binary) {
    return impl_->write(parts, binary);
}

asio::awaitable<void> WebSocket::close() { return impl_->close(); }

void WebSocket::abort() { impl_->abort(); }

namespace detail {

asio::awaitable<Result<WebSocket>> accept_websocket(tcp::socket socket, const Request& req) {
    // Over the bare socket: Beast's own timer bounds the handshake, and the
    // writes have their watchdog, so a tcp_stream's timers (and the memory
    // they take per connection) would go unused.
    auto impl = std::make_shared<BeastWebSocket<tcp::socket>>(std::move(socket));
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
    auto [ec] = co_await impl->ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(impl->ws_error(ec));
    co_return WebSocket(std::move(impl));
}

}  // namespace detail
}  // namespace zel::net
