#include "net/http2_session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "net/request_log.hpp"

namespace zel::net {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Streams a client may have open at once; the 101st is refused.
constexpr uint32_t kMaxStreams = 100;
// The HPACK tables on both sides stay at the protocol's default size.
constexpr uint32_t kHeaderTableSize = 4096;
// A streamed response body waits for the client once this much of it is
// queued, so a peer that keeps its window shut pins no more than this.
constexpr size_t kStreamBuffer = 256 * 1024;
// What one socket write carries at most, under one write time limit.
constexpr size_t kH2WritePiece = 64 * 1024;
constexpr size_t kReadSize = 16 * 1024;
// Streams a client may reset: a bucket of 1,000
// that refills by 100 a second. A client past it (rapid reset: each reset
// stream costs us a handler start, it costs the client one frame) is told
// to calm down and loses the connection. Browsers cancel a few streams when
// a page goes away, nowhere near this.
constexpr double kResetBurst = 1000;
constexpr double kResetRefill = 100;
// How often the time limits are checked.
constexpr auto kTick = std::chrono::milliseconds(250);

struct Stream {
    Stream(int32_t stream_id, const asio::any_io_executor& ex)
        : id(stream_id), body_wake(ex, Clock::time_point::max()), out_space(ex, Clock::time_point::max()),
          closed_wake(ex, Clock::time_point::max()) {}

    int32_t id;
    Request req;

    // Request head, while it arrives.
    std::string authority;
    std::optional<std::string> host;
    std::vector<std::string> cookies;
    size_t header_bytes = 0;
    bool headers_too_large = false;
    bool started = false;  // a handler (or a refusal) took the stream

    // Request body: what arrived and was not taken yet.
    std::string body;
    bool body_end = false;
    bool discard_body = false;  // nobody reads it any more: give the window back at once
    asio::steady_timer body_wake;

    // Response body: queued bytes nghttp2 takes from as the window allows.
    std::string out;
    size_t out_off = 0;
    bool out_end = false;
    bool deferred = false;
    bool response_done = false;  // END_STREAM went out
    Clock::time_point progress;  // when the client last took body bytes (or they were queued)
    asio::steady_timer out_space;

    bool closed = false;
    asio::steady_timer closed_wake;
    asio::cancellation_signal cancel;

    size_t pending() const { return out.size() - out_off; }
};

bool connection_specific(std::string_view name) {
    return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
           iequals(name, "transfer-encoding") || iequals(name, "upgrade");
}

// Waits until `timer` is cancelled (a wake-up) or `deadline` passes; true
// when woken.
asio::awaitable<bool> wait_wake(asio::steady_timer& timer, Clock::time_point deadline) {
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(use_tuple);
    co_return ec == asio::error::operation_aborted;
}

}  // namespace

struct Http2Session::Impl : std::enable_shared_from_this<Impl> {
    Impl(tcp::socket s, Handler h, ServerOptions o, std::string r)
        : socket(std::move(s)), ex(socket.get_executor()), handler(std::move(h)), options(o), remote(std::move(r)),
          write_wake(ex, Clock::time_point::max()), tick(ex) {}

    ~Impl() {
        if (ng) nghttp2_session_del(ng);
    }

    tcp::socket socket;
    asio::any_io_executor ex;
    Handler handler;
    ServerOptions options;
    std::string remote;
    nghttp2_session* ng = nullptr;

    std::unordered_map<int32_t, std::shared_ptr<Stream>> streams;
    std::vector<int32_t> ready;  // request heads complete, not yet started

    asio::steady_timer write_wake;
    asio::steady_timer tick;
    bool reader_done = false;
    bool ended = false;  // the socket is closed or about to be
    bool going_away = false;
    bool goaway_early = false;  // shutdown came before the session was set up

    std::optional<Clock::time_point> header_block_since;
    Clock::time_point last_activity = Clock::now();
    std::optional<Clock::time_point> write_since;

    Clock::time_point resets_at = Clock::now();
    double reset_tokens = kResetBurst;

    Result<> init();
    void kick() { write_wake.cancel(); }
    std::shared_ptr<Stream> find(int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }
    void end_connection() {
        if (ended) return;
        ended = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        tick.cancel();
        kick();
    }
    void reset_stream(Stream& s, uint32_t error) {
        if (s.closed) return;
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s.id, error);
        kick();
    }
    // The handler no longer reads the body: what arrived and what comes
    // opens the window again.
    void drop_body(Stream& s) {
        s.discard_body = true;
        if (!s.body.empty() && !s.closed) nghttp2_session_consume_stream(ng, s.id, s.body.size());
        s.body.clear();
        s.body.shrink_to_fit();
        kick();
    }

    asio::awaitable<void> reader(std::string received);
    asio::awaitable<void> writer();
    asio::awaitable<void> ticker();
    bool feed(const char* data, size_t size);
    void dispatch();
    void start_stream(const std::shared_ptr<Stream>& s);
    asio::awaitable<void> serve(std::shared_ptr<Stream> s);
    void submit_head(Stream& s, const Response& res, bool head, bool with_body,
                     std::optional<uint64_t> length);
    void queue(Stream& s, std::string piece, bool last);
    void goaway(uint32_t error);

    // nghttp2 callbacks
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
    static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                             void* ud);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud);
    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud);
    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* ud);
};

namespace {

using Impl = Http2Session::Impl;

// The request body of one stream, as it arrives in DATA frames. Every wait
// for more has the body time limit; a stream whose body stalls is reset.
class StreamBody final : public BodySource {
public:
    StreamBody(std::shared_ptr<Impl> session, std::shared_ptr<Stream> stream)
        : session_(std::move(session)), stream_(std::move(stream)) {}

    asio::awaitable<std::expected<std::string, BodyError>> read_all(size_t limit) override {
        auto& s = *stream_;
        if (done_) co_return std::unexpected(BodyError{false, "body already read"});
        done_ = true;
        if (auto len = s.req.headers.get("content-length")) {
            uint64_t n = 0;
            bool digits = !len->empty();
            for (char c : *len) {
                if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
                    digits = false;
                    break;
                }
                n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            if (digits && n > limit) {
                session_->drop_body(s);
                co_return std::unexpected(BodyError{true, "length limit exceeded"});
            }
        }
        std::string result;
        for (;;) {
            if (!s.body.empty()) {
                size_t n = s.body.size();
                if (!s.closed) nghttp2_session_consume_stream(session_->ng, s.id, n);
                result += s.body;
                s.body.clear();
                session_->kick();  // the window update
                if (result.size() > limit) {
                    session_->drop_body(s);
                    co_return std::unexpected(BodyError{true, "length limit exceeded"});
                }
            }
            if (s.body_end) {
                session_->drop_body(s);
                co_return result;
            }
            if (s.closed) co_return std::unexpected(BodyError{false, "stream closed"});
            if (!co_await wait_wake(s.body_wake, Clock::now() + session_->options.body_timeout)) {
                log::debug(request_log_target, "HTTP/2 request body timed out");
                session_->drop_body(s);
                session_->reset_stream(s, NGHTTP2_CANCEL);
                co_return std::unexpected(BodyError{false, "request body timed out"});
            }
            // Woken by data, the end of the body, a reset, or the handler's
            // cancellation (which the next wait of the handler reports).
            auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none)
                co_return std::unexpected(BodyError{false, "cancelled"});
        }
    }

private:
    std::shared_ptr<Impl> session_;
    std::shared_ptr<Stream> stream_;
    bool done_ = false;
};

// Tells a waiting handler that the client reset or closed its stream.
class StreamPeer final : public PeerWatch {
public:
    explicit StreamPeer(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<bool> closed() override {
        while (!stream_->closed) {
            co_await stream_->closed_wake.async_wait(use_tuple);
            if (!stream_->closed) {
                auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
                if (cancelled != asio::cancellation_type::none) co_return true;
                stream_->closed_wake.expires_at(Clock::time_point::max());
            }
        }
        co_return true;
    }

private:
    std::shared_ptr<Stream> stream_;
};

}  // namespace

Result<> Http2Session::Impl::init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return fail("nghttp2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);

    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cbs);
        return fail("nghttp2: out of memory");
    }
    // Windows open as handlers take the body, so an unread body holds up
    // its own stream only.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, kHeaderTableSize);
    // A header block spread over endless CONTINUATION frames ends the
    // connection (the library's own bound, made explicit).
    nghttp2_option_set_max_continuations(opt, 8);
    nghttp2_option_set_max_settings(opt, 32);
    // The library's reset limiter (GOAWAY INTERNAL_ERROR) stays as a
    // backstop behind ours, which says ENHANCE_YOUR_CALM.
    nghttp2_option_set_stream_reset_rate_limit(opt, static_cast<uint64_t>(2 * kResetBurst),
                                               static_cast<uint64_t>(2 * kResetRefill));
    int rv = nghttp2_session_server_new2(&ng, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return fail(std::string("nghttp2: ") + nghttp2_strerror(rv));

    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options.header_limit)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    rv = nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv != 0) return fail(std::string("nghttp2: ") + nghttp2_strerror(rv));
    return {};
}

// --- callbacks ------------------------------------------------------------

int Http2Session::Impl::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    self->header_block_since = Clock::now();
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>(frame->hd.stream_id, self->ex);
    s->req.version = 20;
    s->req.remote = self->remote;
    s->progress = Clock::now();
    self->streams[s->id] = std::move(s);
    return 0;
}

int Http2Session::Impl::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_p,
                                  size_t namelen, const uint8_t* value_p, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts. Past the limit nothing
    // more is kept (the block is still decoded for the shared HPACK state),
    // and the stream is answered 431 like an HTTP/1.1 head that is too big.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->options.header_limit) s->headers_too_large = true;
    if (s->headers_too_large) return 0;
    std::string_view name(reinterpret_cast<const char*>(name_p), namelen);
    std::string value(reinterpret_cast<const char*>(value_p), valuelen);
    if (name == ":method") s->req.method = std::move(value);
    else if (name == ":path") s->req.target = std::move(value);
    else if (name == ":authority") s->authority = std::move(value);
    else if (name.starts_with(':')) return 0;  // :scheme; the library refuses unknown ones
    else if (name == "cookie") s->cookies.push_back(std::move(value));
    else if (name == "host") s->host = std::move(value);
    else s->req.headers.add(std::string(name), std::move(value));
    return 0;
}

int Http2Session::Impl::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
        self->header_block_since.reset();
        auto s = self->find(frame->hd.stream_id);
        if (!s) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (!s->cookies.empty()) {
                std::string joined;
                for (auto& c : s->cookies) joined += (joined.empty() ? "" : "; ") + c;
                s->req.headers.add("cookie", std::move(joined));
            }
            self->ready.push_back(s->id);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            s->body_end = true;
            s->body_wake.cancel();
        }
        break;
    }
    case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            if (auto s = self->find(frame->hd.stream_id)) {
                s->body_end = true;
                s->body_wake.cancel();
            }
        }
        break;
    case NGHTTP2_RST_STREAM: {
        // Every reset counts, also of a stream answered a moment ago: a
        // client that resets what it opens does so before it reads answers.
        auto now = Clock::now();
        std::chrono::duration<double> since = now - self->resets_at;
        self->resets_at = now;
        self->reset_tokens = std::min(kResetBurst, self->reset_tokens + since.count() * kResetRefill) - 1;
        if (self->reset_tokens < 0 && !self->going_away) {
            log::warn(request_log_target, "HTTP/2 client resets streams too fast; closing the connection",
                      {{"remote", self->remote}});
            self->going_away = true;
            nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

int Http2Session::Impl::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                      size_t len, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    nghttp2_session_consume_connection(session, len);
    auto s = self->find(stream_id);
    if (!s || s->discard_body) {
        nghttp2_session_consume_stream(session, stream_id, len);
        return 0;
    }
    // Bounded by the stream's window, which opens only as the handler reads.
    s->body.append(reinterpret_cast<const char*>(data), len);
    s->body_wake.cancel();
    return 0;
}

int Http2Session::Impl::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    s->response_done = true;
    // Answered while the request was still coming: the rest is not wanted
    // and the stream should not keep a slot.
    if (!s->body_end) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
}

int Http2Session::Impl::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto it = self->streams.find(stream_id);
    if (it == self->streams.end()) return 0;
    auto s = it->second;
    self->streams.erase(it);
    s->closed = true;
    s->body_wake.cancel();
    s->out_space.cancel();
    s->closed_wake.cancel();
    if (self->streams.empty()) self->last_activity = Clock::now();
    // A handler still at work for a stream nobody waits for any more is
    // cancelled where it waits (outside nghttp2's callback).
    if (s->started && !s->response_done) {
        asio::post(self->ex, [s] { s->cancel.emit(asio::cancellation_type::terminal); });
    }
    return 0;
}

ssize_t Http2Session::Impl::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                      uint32_t* flags, nghttp2_data_source*, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto s = self->find(stream_id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, s->pending());
    if (n > 0) {
        std::memcpy(buf, s->out.data() + s->out_off, n);
        s->out_off += n;
        s->progress = Clock::now();
        if (s->out_off == s->out.size()) {
            s->out.clear();
            s->out_off = 0;
        } else if (s->out_off > kStreamBuffer) {
            s->out.erase(0, s->out_off);
            s->out_off = 0;
        }
        s->out_space.cancel();
    }
    if (s->pending() == 0 && s->out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

// --- connection -------------------------------------------------------------

bool Http2Session::Impl::feed(const char* data, size_t size) {
    last_activity = Clock::now();
    ssize_t rv = nghttp2_session_mem_recv(ng, reinterpret_cast<const uint8_t*>(data), size);
    if (rv < 0) {
        // Protocol errors have their GOAWAY queued by the library already;
        // floods end the session where they are found, so say why here.
        log::debug(request_log_target, "HTTP/2 connection error", {{"error", nghttp2_strerror(static_cast<int>(rv))},
                                                                   {"remote", remote}});
        if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS)
            nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
        kick();
        return false;
    }
    dispatch();
    kick();
    return true;
}

void Http2Session::Impl::dispatch() {
    auto ids = std::move(ready);
    ready.clear();
    for (int32_t id : ids) {
        auto s = find(id);
        if (!s || s->closed || s->started) continue;  // reset before it was served
        start_stream(s);
    }
}

void Http2Session::Impl::start_stream(const std::shared_ptr<Stream>& s) {
    s->started = true;
    auto self = shared_from_this();
    auto task = serve(s);
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(s->cancel.slot(), [self, s](std::exception_ptr e) {
                       if (!e || s->closed) return;  // cancelled with its stream
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           log::error(request_log_target, "HTTP/2 stream failed", {{"error", ex.what()}});
                       } catch (...) {
                       }
                       self->reset_stream(*s, NGHTTP2_INTERNAL_ERROR);
                   }));
}

void Http2Session::Impl::submit_head(Stream& s, const Response& res, bool head, bool with_body,
                                     std::optional<uint64_t> length) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(res.headers.size() + 3);
    unsigned status = res.status < 200 ? 500 : res.status;  // no interim answers over HTTP/2
    fields.emplace_back(":status", std::to_string(status));
    bool keep_length = head || body_forbidden(status);
    bool has_length = false;
    for (const auto& [name, value] : res.headers) {
        if (connection_specific(name) || iequals(name, "date")) continue;
        if (iequals(name, "content-length")) {
            if (!keep_length) continue;
            has_length = true;
        }
        fields.emplace_back(text::ascii_lower(name), value);
    }
    fields.emplace_back("date", cached_http_date());
    if (!has_length && !body_forbidden(status) && length) fields.emplace_back("content-length", std::to_string(*length));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                                 name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &Impl::read_body;
    int rv = nghttp2_submit_response(ng, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    if (rv != 0) {
        log::debug(request_log_target, "HTTP/2 response not submitted", {{"error", nghttp2_strerror(rv)}});
        reset_stream(s, NGHTTP2_INTERNAL_ERROR);
    }
    kick();
}

void Http2Session::Impl::queue(Stream& s, std::string piece, bool last) {
    if (s.pending() == 0) s.progress = Clock::now();  // the write time limit starts now
    if (s.out.empty()) s.out = std::move(piece);
    else s.out += piece;
    if (last) s.out_end = true;
    if (s.deferred && !s.closed) {
        s.deferred = false;
        nghttp2_session_resume_data(ng, s.id);
    }
    kick();
}

asio::awaitable<void> Http2Session::Impl::serve(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    if (s->authority.empty() && s->host) s->req.headers.add("host", *s->host);
    else if (!s->authority.empty()) s->req.headers.add("host", s->authority);
    StreamBody body(self, s);
    StreamPeer peer(s);
    s->req.body = &body;
    s->req.peer = &peer;

    RequestLog rlog(s->req);
    Response res;
    if (s->headers_too_large) {
        res = Response::text(431, "Request header fields too large");
    } else if (s->host && !s->authority.empty() && !iequals(*s->host, s->authority)) {
        // Two different hosts leave the guard and the router to guess.
        res = Response::text(400, "Bad request");
    } else {
        try {
            res = co_await handler(s->req);
        } catch (const std::exception& e) {
            if (s->closed) co_return;  // reset by the client: cancelled where it waited
            log::error(request_log_target, "request handler failed", {{"error", e.what()}});
            res = Response::text(500, "Internal Server Error");
        }
    }
    if (s->closed) co_return;
    // What the handler left of the body is not read by anyone.
    drop_body(*s);
    if (res.upgrade && res.status == 101) res = Response::text(400, "Bad request");

    rlog.response(res.status);
    bool head = s->req.method == "HEAD";
    if (head || body_forbidden(res.status)) {
        std::optional<uint64_t> length = res.stream ? res.stream->size() : std::optional<uint64_t>(res.body.size());
        submit_head(*s, res, head, false, length);
        co_return;
    }
    if (!res.stream) {
        bool with_body = !res.body.empty();
        submit_head(*s, res, false, with_body, res.body.size());
        if (with_body) queue(*s, std::move(res.body), true);
        co_return;
    }

    const std::optional<uint64_t> size = res.stream->size();
    submit_head(*s, res, false, true, size);
    uint64_t sent = 0;
    for (;;) {
        auto piece = co_await res.stream->next();
        if (s->closed) co_return;
        if (!piece) {
            log::warn(request_log_target, "response body failed", {{"error", piece.error().full()}});
            reset_stream(*s, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        if (piece->empty()) break;
        if (size && piece->size() > *size - sent) {
            log::warn(request_log_target, "response body longer than its length");
            reset_stream(*s, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        sent += piece->size();
        queue(*s, std::move(*piece), false);
        // Back-pressure: the client's window decides how fast we produce.
        while (!s->closed && s->pending() >= kStreamBuffer) co_await wait_wake(s->out_space, Clock::time_point::max());
        if (s->closed) co_return;
    }
    if (size && sent != *size) {
        log::warn(request_log_target, "response body shorter than its length");
        reset_stream(*s, NGHTTP2_INTERNAL_ERROR);
        co_return;
    }
    queue(*s, std::string(), true);
    while (!s->closed && !s->response_done) co_await wait_wake(s->closed_wake, Clock::time_point::max());
    if (s->response_done) rlog.end_of_stream(res.status);
}

void Http2Session::Impl::goaway(uint32_t error) {
    if (!ng) {
        goaway_early = true;  // sent as soon as the session exists
        return;
    }
    if (going_away || ended) return;
    going_away = true;
    nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng), error, nullptr, 0);
    kick();
}

asio::awaitable<void> Http2Session::Impl::reader(std::string received) {
    auto self = shared_from_this();
    bool ok = feed(received.data(), received.size());
    std::vector<char> buf(kReadSize);
    while (ok && !ended) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec || ended) break;
        ok = feed(buf.data(), n);
        if (!nghttp2_session_want_read(ng) && !nghttp2_session_want_write(ng)) break;
    }
    reader_done = true;
    kick();
}

asio::awaitable<void> Http2Session::Impl::writer() {
    auto self = shared_from_this();
    std::string out;
    for (;;) {
        out.clear();
        while (out.size() < kH2WritePiece) {
            const uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(ng, &data);
            if (n < 0) {
                log::debug(request_log_target, "HTTP/2 send failed", {{"error", nghttp2_strerror(static_cast<int>(n))}});
                end_connection();
                break;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (ended) break;
        if (out.empty()) {
            if (reader_done || (!nghttp2_session_want_read(ng) && !nghttp2_session_want_write(ng))) break;
            co_await wait_wake(write_wake, Clock::time_point::max());
            continue;
        }
        write_since = Clock::now();
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
        write_since.reset();
        if (ec) break;
    }
    // Let the client read what was sent, then close.
    boost::system::error_code ignored;
    if (!ended) socket.shutdown(tcp::socket::shutdown_send, ignored);
    end_connection();
}

asio::awaitable<void> Http2Session::Impl::ticker() {
    auto self = shared_from_this();
    while (!ended) {
        tick.expires_after(kTick);
        co_await tick.async_wait(use_tuple);
        if (ended) break;
        auto now = Clock::now();
        if (write_since && now - *write_since > options.write_timeout) {
            log::debug(request_log_target, "HTTP/2 client stopped reading", {{"remote", remote}});
            end_connection();
            break;
        }
        if (header_block_since && now - *header_block_since > options.header_timeout) {
            log::debug(request_log_target, "HTTP/2 header block timed out", {{"remote", remote}});
            end_connection();
            break;
        }
        if (streams.empty() && now - last_activity > options.idle_timeout) goaway(NGHTTP2_NO_ERROR);
        for (auto& [id, s] : streams) {
            // A stream whose queued body the client does not take (its window
            // stays shut) is given up, and its buffer with it.
            if (s->pending() > 0 && now - s->progress > options.write_timeout) {
                log::debug(request_log_target, "HTTP/2 stream write timed out", {{"remote", remote}});
                reset_stream(*s, NGHTTP2_CANCEL);
            }
        }
    }
}

// --- public -------------------------------------------------------------------

Http2Session::Http2Session(tcp::socket socket, Handler handler, ServerOptions options, std::string remote)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(handler), std::move(options), std::move(remote))) {}

Http2Session::~Http2Session() = default;

asio::awaitable<void> Http2Session::run(std::string received) {
    auto impl = impl_;
    if (auto ok = impl->init(); !ok) {
        log::warn(request_log_target, "HTTP/2 session not started", {{"error", ok.error().full()}});
        impl->end_connection();
        co_return;
    }
    if (impl->goaway_early) impl->goaway(NGHTTP2_NO_ERROR);
    using namespace asio::experimental::awaitable_operators;
    auto read = impl->reader(std::move(received));
    auto write = impl->writer();
    auto ticks = impl->ticker();
    co_await (std::move(read) && std::move(write) && std::move(ticks));
    impl->end_connection();
    // Handlers still waiting (the connection broke) stop where they wait.
    auto left = std::move(impl->streams);
    for (auto& [id, s] : left) {
        s->closed = true;
        s->body_wake.cancel();
        s->out_space.cancel();
        s->closed_wake.cancel();
        if (s->started) s->cancel.emit(asio::cancellation_type::terminal);
    }
}

void Http2Session::shutdown() { impl_->goaway(NGHTTP2_NO_ERROR); }

}  // namespace zel::net
