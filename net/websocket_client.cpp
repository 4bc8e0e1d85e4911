// The connecting side of WebSocket connections: resolve, TCP, TLS with the
// peer verified, the opening handshake; each step bounded by one deadline.
#include "net/websocket_client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/async.hpp"
#include "net/websocket_impl.hpp"

namespace zel::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using PlainSocket = detail::BeastWebSocket<beast::tcp_stream>;
using TlsSocket = detail::BeastWebSocket<beast::ssl_stream<beast::tcp_stream>>;

// Opens a client WebSocket on a strand of its own made from the caller's executor, in a fixed
// order: resolve, TCP connect, and, for wss, a TLS context built on the blocking pool, server
// name, peer checks and the TLS handshake, then the WebSocket handshake. One deadline bounds all
// of it: a timer for the lookup, the tcp_stream's expiry for connect and TLS, and Beast's
// handshake timeout set to whatever time is left. Each failure returns an Error whose context
// names the failed step.
Error step_error(std::string_view step, const beast::error_code& ec) {
    return Error(ec.message()).context(std::string(step));
}

// True when `host` parses as an IPv4 or IPv6 literal.
bool is_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const WsConnectOptions& o) {
    // With the host given unbracketed, a colon can only mean an IPv6 literal, which the header
    // must bracket: host "::1" on port 8080 without TLS gives "[::1]:8080", while "example.org" on
    // 443 with TLS gives just "example.org".
    std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    const unsigned short default_port = o.tls ? 443 : 80;
    if (o.port != default_port) host += ":" + std::to_string(o.port);
    return host;
}

// Reads the trust store: files, so on the blocking pool.
Result<std::shared_ptr<ssl::context>> make_tls_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    // A trust store that fails to load ends the connect instead of going on with no roots.
    ctx->set_default_verify_paths(ec);
    if (ec) return fail(Error(ec.message()).context("failed to load the TLS trust store"));
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail(Error(ec.message()).context("failed to set up TLS verification"));
    return ctx;
}

// Resolves within the deadline: a timer cancels the lookup when it runs late.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(asio::any_io_executor ex, const WsConnectOptions& o) {
    // Shared with the timer's handler, which may run after this returns.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    // The timer expires at the deadline itself; its handler cancels only when it really fired, so
    // the cancel after the lookup turns it into a no-op.
    asio::steady_timer timer(ex, o.deadline);
    timer.async_wait([resolver](const boost::system::error_code& ec) {
        if (!ec) resolver->cancel();
    });
    auto [ec, results] = co_await resolver->async_resolve(o.host, std::to_string(o.port), use_tuple);
    timer.cancel();
    // Only the timer cancels this resolver, so operation_aborted is reported as a timeout.
    if (ec == asio::error::operation_aborted) co_return fail(Error("timed out").context("failed to resolve " + o.host));
    if (ec) co_return fail(step_error("failed to resolve " + o.host, ec));
    co_return results;
}

template <class Socket>
asio::awaitable<Result<>> handshake(Socket& impl, const WsConnectOptions& o) {
    auto& tcp_layer = beast::get_lowest_layer(impl.ws);
    // From here on the WebSocket's own timeout bounds the handshake; the
    // TCP layer's would also limit every later read.
    tcp_layer.expires_never();
    // What is left of the shared deadline, e.g. 300 ms left gives a 300 ms handshake timeout; a
    // deadline already past fails before any handshake byte is sent.
    const auto left = o.deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return fail("WebSocket handshake timed out");
    impl.ws.set_option(websocket::stream_base::timeout{
        std::chrono::duration_cast<std::chrono::milliseconds>(left), websocket::stream_base::none(), false});
    // One frame per message, as on the accepting side.
    impl.ws.auto_fragment(false);
    impl.ws.read_message_max(o.read_limit);
    auto [ec] = co_await impl.ws.async_handshake(host_header(o), o.target, use_tuple);
    if (ec) co_return fail(step_error("WebSocket handshake failed", ec));
    co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<WebSocket>> connect_websocket(asio::any_io_executor ex, WsConnectOptions o) {
    // Every operation of this connection, and the one returned, runs on this strand.
    auto strand = asio::make_strand(ex);
    auto endpoints = co_await resolve(strand, o);
    if (!endpoints) co_return fail(std::move(endpoints.error()));

    if (!o.tls) {
        auto impl = std::make_shared<PlainSocket>(strand);
        auto& tcp_layer = beast::get_lowest_layer(impl->ws);
        // Bounds the TCP connect, and for wss the TLS handshake too; the WebSocket handshake later
        // clears it.
        tcp_layer.expires_at(o.deadline);
        auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple);
        if (ec) co_return fail(step_error("TCP connect failed", ec));
        // No Nagle delay for small frames; an error here does not stop the connect.
        tcp_layer.socket().set_option(tcp::no_delay(true), ec);
        if (auto r = co_await handshake(*impl, o); !r) co_return fail(std::move(r.error()));
        co_return WebSocket(std::move(impl));
    }

    // The context reads the trust store from files, so it is built per connection on the blocking
    // pool.
    auto job = [] { return make_tls_context(); };
    auto ctx = co_await blocking(std::move(job));
    if (!ctx) co_return fail(std::move(ctx.error()));
    auto impl = std::make_shared<TlsSocket>(strand, **ctx);
    // Ties the context's life to the stream's.
    impl->keep_alive = *ctx;
    auto& tls = impl->ws.next_layer();
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    // Server name indication names hosts, never address literals.
    if (!is_address(o.host) && !SSL_set_tlsext_host_name(tls.native_handle(), o.host.c_str()))
        co_return fail(Error("failed to set the TLS server name").context("TLS set-up failed"));
    tls.set_verify_mode(ssl::verify_peer);
    // Checks the peer certificate against `o.host`, name or address literal alike.
    tls.set_verify_callback(ssl::host_name_verification(o.host));
    tcp_layer.expires_at(o.deadline);
    auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple);
    if (ec) co_return fail(step_error("TCP connect failed", ec));
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    // Still under the expiry set before the connect.
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return fail(step_error("TLS handshake failed", hec));
    if (auto r = co_await handshake(*impl, o); !r) co_return fail(std::move(r.error()));
    co_return WebSocket(std::move(impl));
}

}  // namespace zel::net
