// The Beast side of WebSocket connections: the opening handshake and framed
// reads and writes, behind net::WebSocket.
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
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

struct WebSocket::Impl {
    explicit Impl(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
};

namespace {
Error ws_error(const beast::error_code& ec) { return Error(ec.message()); }
}  // namespace

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

void WebSocket::set_read_limit(size_t bytes) { impl_->ws.read_message_max(bytes); }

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
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
    if (ec) co_return fail(ws_error(ec));
    co_return Result<>{};
}

asio::awaitable<void> WebSocket::close() {
    auto impl = impl_;
    auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, use_tuple);
    (void)ec;
}

void WebSocket::abort() {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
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
    auto [ec] = co_await impl->ws.async_accept(upgrade, use_tuple);
    if (ec) co_return fail(ws_error(ec));
    co_return WebSocket(std::move(impl));
}

}  // namespace detail
}  // namespace zel::net
