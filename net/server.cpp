// The Beast side of the HTTP server. Everything template-heavy about HTTP/1.1
// lives in this one translation unit.
#include "net/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>

#include "base/async.hpp"
#include "base/log.hpp"
#include "net/http2_session.hpp"
#include "net/request_log.hpp"
#include "net/ws_accept.hpp"

namespace zel::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Live connections per worker, upgraded ones included. Shared with the
// connections, which may outlive the server.
struct WorkerLoads {
    explicit WorkerLoads(size_t n) : live(n) {}
    std::vector<std::atomic<uint32_t>> live;
};

// A connection's place in its worker's count, given back when the connection,
// or the WebSocket it became, ends.
class WorkerSlot {
public:
    WorkerSlot() = default;
    WorkerSlot(std::shared_ptr<WorkerLoads> loads, size_t index) : loads_(std::move(loads)), index_(index) {
        if (loads_) loads_->live[index_].fetch_add(1, std::memory_order_relaxed);
    }
    WorkerSlot(WorkerSlot&& other) noexcept : loads_(std::move(other.loads_)), index_(other.index_) {}
    WorkerSlot& operator=(WorkerSlot&&) = delete;
    ~WorkerSlot() { reset(); }

    // Gives the place back now.
    void reset() {
        if (loads_) loads_->live[index_].fetch_sub(1, std::memory_order_relaxed);
        loads_.reset();
    }

private:
    std::shared_ptr<WorkerLoads> loads_;
    size_t index_ = 0;
};

struct Conn {
    Conn(tcp::socket s, WorkerSlot w) : stream(std::move(s)), worker(std::move(w)) {}
    beast::tcp_stream stream;
    WorkerSlot worker;
    bool idle = false;  // waiting for a request head; touched only on the strand
    std::shared_ptr<Http2Session> http2;  // once the connection speaks HTTP/2
};

// How the bytes read so far compare with the HTTP/2 client preface.
enum class Preface { no, partial, complete };

Preface http2_preface(const beast::flat_buffer& buf) {
    auto data = buf.cdata();
    std::string_view got(static_cast<const char*>(data.data()), std::min(data.size(), http2_client_preface.size()));
    if (!http2_client_preface.starts_with(got)) return Preface::no;
    return got.size() == http2_client_preface.size() ? Preface::complete : Preface::partial;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::any_io_executor base, Handler h, ServerOptions o)
        : ex(base), strand(asio::make_strand(base)), acceptor(strand), drained(strand), handler(std::move(h)),
          options(o), loads(std::make_shared<WorkerLoads>(options.workers.size())) {}

    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> strand;  // acceptor, counters, drain timer
    tcp::acceptor acceptor;
    asio::steady_timer drained;
    Handler handler;
    ServerOptions options;

    std::atomic<bool> stopping{false};
    size_t open = 0;  // HTTP connections not yet closed or upgraded (strand only)
    std::mutex conns_mutex;
    std::list<std::weak_ptr<Conn>> conns;

    void connection_done() {
        asio::post(strand, [self = shared_from_this()] {
            if (--self->open == 0 && self->stopping) self->drained.cancel();
        });
    }

    std::shared_ptr<WorkerLoads> loads;
    size_t next_worker = 0;  // strand only: where the search for the least loaded starts

    // The least loaded worker, searched from the one after the last choice so
    // that equals take turns.
    size_t least_loaded_worker() const {
        const size_t n = options.workers.size();
        size_t best = next_worker % n;
        uint64_t best_load = UINT64_MAX;
        for (size_t k = 0; k < n; ++k) {
            size_t i = (next_worker + k) % n;
            uint64_t load = loads->live[i].load(std::memory_order_relaxed);
            if (i == 0) load += options.first_worker_reserve;
            if (load < best_load) {
                best = i;
                best_load = load;
            }
        }
        return best;
    }

    // Places an accepted socket on the least loaded worker. The accept
    // waited on the worker that was least loaded when it began; connections
    // may have closed since, and then the socket moves.
    std::optional<size_t> place(tcp::socket& socket, std::optional<size_t> guess);

    asio::awaitable<void> accept_loop();
    // Waits for a request head: up to idle_timeout for its first byte, then up
    // to header_timeout for the whole head. On a connection's first request,
    // sets `http2` and reads no head when the client opens with the HTTP/2
    // preface (prior knowledge).
    asio::awaitable<beast::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 http::request_parser<http::empty_body>& head, bool first,
                                                 bool& http2);
    asio::awaitable<void> session(std::shared_ptr<Conn> conn, std::list<std::weak_ptr<Conn>>::iterator slot);
};

namespace {

// The most a response write may carry under one time limit, and the largest
// chunk of a chunked body.
constexpr size_t kWritePiece = 64 * 1024;
// What an idle connection's first read asks for; the head parser reads on.
constexpr size_t kFirstRead = 4096;

// Reads the body of the current request on demand, with the caller's limit.
class ParserBody final : public BodySource {
public:
    ParserBody(beast::tcp_stream& s, beast::flat_buffer& b, http::request_parser<http::empty_body>& p,
               std::chrono::milliseconds timeout)
        : stream_(s), buffer_(b), head_(p), timeout_(timeout) {}

    asio::awaitable<std::expected<std::string, BodyError>> read_all(size_t limit) override {
        if (done_) co_return std::unexpected(BodyError{false, "body already read"});
        done_ = true;
        if (head_.is_done()) co_return std::string();
        if (auto len = head_.content_length(); len && *len > limit)
            co_return std::unexpected(BodyError{true, "length limit exceeded"});
        http::request_parser<http::string_body> parser(std::move(head_));
        parser.body_limit(limit);
        parser.eager(true);
        // Read by read, each with its own time limit: a slow upload may take
        // long as long as it keeps moving.
        beast::error_code ec;
        while (!parser.is_done()) {
            stream_.expires_after(timeout_);
            auto [read_ec, n] = co_await http::async_read_some(stream_, buffer_, parser, use_tuple);
            if (read_ec) {
                ec = read_ec;
                break;
            }
        }
        stream_.expires_never();
        if (ec == http::error::body_limit) co_return std::unexpected(BodyError{true, "length limit exceeded"});
        if (ec) {
            broken_ = true;
            co_return std::unexpected(BodyError{false, ec.message()});
        }
        complete_ = true;
        co_return std::move(parser.get().body());
    }

    // Whether the connection can carry another request after this one.
    asio::awaitable<bool> finish(size_t drain_limit) {
        if (head_.is_done() || complete_) co_return true;
        if (done_ || broken_) co_return false;  // a failed or refused read leaves bytes behind
        auto r = co_await read_all(drain_limit);
        co_return r.has_value();
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::empty_body>& head_;
    std::chrono::milliseconds timeout_;
    bool done_ = false;
    bool complete_ = false;
    bool broken_ = false;
};

// Watches the connection while a handler runs. The handler has read its
// body, so the socket is quiet until the client either closes it or sends
// its next request.
class SocketPeer final : public PeerWatch {
public:
    SocketPeer(tcp::socket& s, const beast::flat_buffer& b) : socket_(s), buffer_(b) {}

    asio::awaitable<bool> closed() override {
        for (;;) {
            if (buffer_.size() > 0) co_return false;  // a pipelined request is already here
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
            if (ec) co_return true;  // cancelled, or the socket is gone
            char byte;
            ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) co_return true;
            if (n > 0) co_return false;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
        }
    }

private:
    tcp::socket& socket_;
    const beast::flat_buffer& buffer_;
};

template <class Message>
void copy_headers(Message& msg, const Headers& headers) {
    for (const auto& [name, value] : headers) msg.insert(name, value);
}

// Writes what `sr` holds: its head only, everything, or the body piece a
// buffer_body currently points at. Every kWritePiece bytes must be taken by
// the client within `limit`, so a peer that stops reading is dropped.
template <class Serializer>
asio::awaitable<beast::error_code> write_limited(beast::tcp_stream& stream, Serializer& sr, bool head_only,
                                                 std::chrono::milliseconds limit) {
    beast::error_code result;
    size_t since_renewal = 0;
    stream.expires_after(limit);
    while (head_only ? !sr.is_header_done() : !sr.is_done()) {
        auto [ec, n] = co_await http::async_write_some(stream, sr, use_tuple);
        if (ec == http::error::need_buffer) break;  // the current piece is out
        if (ec) {
            result = ec;
            break;
        }
        since_renewal += n;
        if (since_renewal >= kWritePiece) {
            since_renewal = 0;
            stream.expires_after(limit);
        }
    }
    stream.expires_never();
    co_return result;
}

asio::awaitable<beast::error_code> write_plain(beast::tcp_stream& stream, Response& res, unsigned version,
                                                bool keep_alive, bool head, std::chrono::milliseconds limit) {
    if (head || body_forbidden(res.status)) {
        http::response<http::empty_body> msg{static_cast<http::status>(res.status), version};
        copy_headers(msg, res.headers);
        msg.set(http::field::date, cached_http_date());
        if (!body_forbidden(res.status) && !res.headers.contains("content-length")) {
            if (!res.stream) msg.content_length(res.body.size());
            else if (auto size = res.stream->size()) msg.content_length(*size);
        }
        msg.keep_alive(keep_alive);
        http::response_serializer<http::empty_body> sr{msg};
        co_return co_await write_limited(stream, sr, false, limit);
    }
    http::response<http::string_body> msg{static_cast<http::status>(res.status), version};
    copy_headers(msg, res.headers);
    msg.set(http::field::date, cached_http_date());
    msg.body() = std::move(res.body);
    msg.keep_alive(keep_alive);
    msg.prepare_payload();
    http::response_serializer<http::string_body> sr{msg};
    co_return co_await write_limited(stream, sr, false, limit);
}

enum class StreamEnd {
    complete,
    write_failed,  // the client went away or stopped reading
    body_failed,   // the body's source failed or broke its declared length
};

// Writes a streamed body piece by piece, each piece (at most kWritePiece) under
// its own time limit. A body of unknown size goes out chunked to HTTP/1.1
// clients and close-delimited to HTTP/1.0 ones (the caller then does not
// keep the connection).
asio::awaitable<StreamEnd> write_stream(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive,
                                        std::chrono::milliseconds limit) {
    const std::optional<uint64_t> size = res.stream->size();
    http::response<http::buffer_body> msg{static_cast<http::status>(res.status), version};
    copy_headers(msg, res.headers);
    msg.set(http::field::date, cached_http_date());
    if (size) msg.content_length(*size);
    else if (version >= 11) msg.chunked(true);
    msg.keep_alive(keep_alive);
    msg.body().data = nullptr;
    msg.body().more = true;
    http::response_serializer<http::buffer_body> sr{msg};
    sr.split(true);
    if (co_await write_limited(stream, sr, true, limit)) co_return StreamEnd::write_failed;

    uint64_t sent = 0;
    for (;;) {
        auto piece = co_await res.stream->next();
        if (!piece) {
            log::warn(request_log_target, "response body failed", {{"error", piece.error().full()}});
            co_return StreamEnd::body_failed;
        }
        if (piece->empty()) break;
        if (size && piece->size() > *size - sent) {
            log::warn(request_log_target, "response body longer than its length");
            co_return StreamEnd::body_failed;
        }
        sent += piece->size();
        for (size_t at = 0; at < piece->size(); at += kWritePiece) {
            msg.body().data = piece->data() + at;
            msg.body().size = std::min(kWritePiece, piece->size() - at);
            msg.body().more = true;
            if (co_await write_limited(stream, sr, false, limit)) co_return StreamEnd::write_failed;
        }
    }
    if (size && sent != *size) {
        log::warn(request_log_target, "response body shorter than its length");
        co_return StreamEnd::body_failed;
    }
    msg.body().data = nullptr;
    msg.body().more = false;
    if (co_await write_limited(stream, sr, false, limit)) co_return StreamEnd::write_failed;
    co_return StreamEnd::complete;
}

// An upgraded connection: the opening handshake, then the WebSocket's owner
// for as long as it runs. The request is let go once the handshake is done;
// the worker slot is held to the end, so the WebSocket counts in its
// thread's load.
asio::awaitable<void> run_websocket(tcp::socket socket, std::unique_ptr<Request> req, UpgradeHandler upgrade,
                                    [[maybe_unused]] WorkerSlot worker) {
    auto ws = co_await detail::accept_websocket(std::move(socket), *req);
    req.reset();
    if (!ws) {
        log::debug(request_log_target, "WebSocket handshake failed", {{"error", ws.error().full()}});
        co_return;
    }
    co_await upgrade(std::move(*ws));
}

}  // namespace

asio::awaitable<beast::error_code> Server::State::read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                             http::request_parser<http::empty_body>& head, bool first,
                                                             bool& http2) {
    if (buffer.size() == 0) {
        // Idle until the first byte; a keep-alive connection the client has
        // finished with goes away here.
        stream.expires_after(options.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), use_tuple);
        if (ec) {
            stream.expires_never();
            co_return ec;
        }
        buffer.commit(n);
    }
    stream.expires_after(options.header_timeout);
    if (first) {
        // Only the preface itself shares more than a few bytes with the
        // preface, so at most a short extra read decides it.
        while (http2_preface(buffer) == Preface::partial) {
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), use_tuple);
            if (ec) {
                stream.expires_never();
                co_return ec;
            }
            buffer.commit(n);
        }
        if (http2_preface(buffer) == Preface::complete) {
            stream.expires_never();
            http2 = true;
            co_return beast::error_code();
        }
    }
    auto [ec, n] = co_await http::async_read_header(stream, buffer, head, use_tuple);
    stream.expires_never();
    co_return ec;
}

asio::awaitable<void> Server::State::session(std::shared_ptr<Conn> conn,
                                             std::list<std::weak_ptr<Conn>>::iterator slot) {
    auto self = shared_from_this();
    bool counted = true;
    auto release = [&] {
        {
            std::lock_guard lock(conns_mutex);
            conns.erase(slot);
        }
        if (counted) connection_done();
        counted = false;
    };
    beast::flat_buffer buffer;
    beast::error_code ignored;
    std::string remote;
    if (auto ep = conn->stream.socket().remote_endpoint(ignored); !ignored) remote = ep.address().to_string();
    // Set when a response is cut off: the close then resets the connection so
    // that no client takes what it got for a whole body.
    bool abortive = false;
    bool first = true;

    for (;;) {
        if (stopping) break;
        http::request_parser<http::empty_body> head;
        head.header_limit(static_cast<std::uint32_t>(options.header_limit));
        head.body_limit(boost::none);  // bodies are limited when a handler reads them
        conn->idle = true;
        bool http2 = false;
        auto ec = co_await read_head(conn->stream, buffer, head, first, http2);
        conn->idle = false;
        first = false;
        if (http2) {
            std::string received(static_cast<const char*>(buffer.cdata().data()), buffer.size());
            conn->http2 = std::make_shared<Http2Session>(conn->stream.release_socket(), handler, options, remote);
            // A shutdown that came before the session existed found nothing to tell.
            if (stopping) conn->http2->shutdown();
            co_await conn->http2->run(std::move(received));
            release();
            co_return;
        }
        if (ec) {
            bool bad_input = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (bad_input) {
                Response res = Response::text(ec == http::error::header_limit ? 431 : 400,
                                              ec == http::error::header_limit ? "Request header fields too large"
                                                                              : "Bad request");
                co_await write_plain(conn->stream, res, 11, false, false, options.write_timeout);
            }
            break;
        }

        auto& msg = head.get();
        if (msg.count(http::field::host) > 1) {
            // Two hosts leave the guard and the router to guess which one is meant.
            Response res = Response::text(400, "Bad request");
            co_await write_plain(conn->stream, res, msg.version(), false, false, options.write_timeout);
            break;
        }

        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.version = msg.version();
        req.remote = remote;
        for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
        ParserBody body(conn->stream, buffer, head, options.body_timeout);
        req.body = &body;
        SocketPeer peer(conn->stream.socket(), buffer);
        req.peer = &peer;
        bool keep_alive = msg.keep_alive();
        bool is_head = req.method == "HEAD";

        RequestLog rlog(req);
        Response res;
        try {
            res = co_await handler(req);
        } catch (const std::exception& e) {
            log::error(request_log_target, "request handler failed", {{"error", e.what()}});
            res = Response::text(500, "Internal Server Error");
        }

        if (res.upgrade && req.is_websocket_upgrade()) {
            rlog.response(101);
            // From here on the connection is a WebSocket: it no longer holds up
            // a graceful shutdown. It goes on as a task of its own, so that this
            // one ends and gives back what serving HTTP took (the read buffer,
            // the parser, the handler chain's frames): an idle WebSocket keeps
            // only its own state.
            release();
            req.body = nullptr;
            req.peer = nullptr;
            auto ex = conn->stream.get_executor();
            zel::spawn(ex, run_websocket(conn->stream.release_socket(), std::make_unique<Request>(std::move(req)),
                                         std::move(res.upgrade), std::move(conn->worker)),
                       "websocket connection");
            co_return;
        }

        // Drain what the handler left of the body, or give up the connection.
        if (!co_await body.finish(options.drain_limit)) keep_alive = false;
        if (stopping) keep_alive = false;

        rlog.response(res.status);
        bool ok;
        if (res.stream && !is_head && !body_forbidden(res.status)) {
            // A body of unknown length reaches an HTTP/1.0 client delimited by the close.
            if (!res.stream->size() && req.version < 11) keep_alive = false;
            auto end = co_await write_stream(conn->stream, res, req.version, keep_alive, options.write_timeout);
            ok = end == StreamEnd::complete;
            abortive = end == StreamEnd::body_failed;
            if (ok) rlog.end_of_stream(res.status);
        } else {
            ok = !co_await write_plain(conn->stream, res, req.version, keep_alive, is_head, options.write_timeout);
        }
        if (!ok || !keep_alive) break;
    }
    // The count drops before the peer can see the close, so a client that
    // reconnects at once is placed by the loads as they now are.
    conn->worker.reset();
    if (abortive) {
        conn->stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    conn->stream.close();
    release();
}

std::optional<size_t> Server::State::place(tcp::socket& socket, std::optional<size_t> guess) {
    if (!guess) return std::nullopt;
    size_t worker = least_loaded_worker();
    next_worker = worker + 1;
    if (worker == *guess) return worker;
    beast::error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return std::nullopt;  // the peer has gone already
    auto fd = socket.release(ec);
    if (ec) return std::nullopt;
    socket = tcp::socket(options.workers[worker]);
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return worker;
}

asio::awaitable<void> Server::State::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        std::optional<size_t> guess;
        asio::any_io_executor accept_ex;
        if (options.workers.empty()) {
            accept_ex = asio::make_strand(ex);
        } else {
            guess = least_loaded_worker();
            accept_ex = options.workers[*guess];
        }
        auto [ec, socket] = co_await acceptor.async_accept(accept_ex, use_tuple);
        if (stopping || !acceptor.is_open()) break;
        if (ec) {
            // Out of descriptors and similar: back off briefly instead of spinning.
            log::debug(request_log_target, "accept failed", {{"error", ec.message()}});
            asio::steady_timer pause(strand, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto worker = place(socket, guess);
        if (guess && !worker) continue;
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Conn>(std::move(socket), worker ? WorkerSlot(loads, *worker) : WorkerSlot());
        std::list<std::weak_ptr<Conn>>::iterator slot;
        {
            std::lock_guard lock(conns_mutex);
            slot = conns.insert(conns.end(), conn);
        }
        ++open;
        auto conn_ex = conn->stream.get_executor();
        zel::spawn(conn_ex, session(conn, slot), "http connection");
    }
    // Drain: wait until every HTTP connection has closed or upgraded.
    while (open > 0) {
        drained.expires_at(asio::steady_timer::time_point::max());
        co_await drained.async_wait(use_tuple);
    }
}

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(ex, std::move(handler), options)) {}

Server::~Server() = default;

Result<> Server::bind(const std::string& ip, uint16_t port) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return fail("invalid address " + ip);
    tcp::endpoint ep(addr, port);
    auto& a = state_->acceptor;
    auto os_error = [&](const beast::error_code& e) { return fail_errno(e.value()); };
    a.open(ep.protocol(), ec);
    if (ec) return os_error(ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return os_error(ec);
    a.bind(ep, ec);
    if (ec) {
        beast::error_code ignored;
        a.close(ignored);
        return os_error(ec);
    }
    a.listen(128, ec);
    if (ec) {
        beast::error_code ignored;
        a.close(ignored);
        return os_error(ec);
    }
    return {};
}

uint16_t Server::local_port() const {
    beast::error_code ec;
    auto ep = state_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

asio::awaitable<void> Server::run() {
    auto st = state_;
    co_await asio::co_spawn(st->strand, st->accept_loop(), asio::use_awaitable);
}

void Server::shutdown() {
    auto st = state_;
    if (st->stopping.exchange(true)) return;
    asio::post(st->strand, [st] {
        beast::error_code ec;
        st->acceptor.close(ec);
        if (st->open == 0) st->drained.cancel();
    });
    std::lock_guard lock(st->conns_mutex);
    for (auto& weak : st->conns) {
        if (auto conn = weak.lock()) {
            asio::post(conn->stream.get_executor(), [conn] {
                // The socket may be closed already (by a time limit).
                beast::error_code ignored;
                if (conn->http2) conn->http2->shutdown();
                else if (conn->idle) conn->stream.socket().cancel(ignored);
            });
        }
    }
}

}  // namespace zel::net
