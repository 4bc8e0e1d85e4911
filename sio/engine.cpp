#include "sio/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/random.hpp"
#include "net/websocket.hpp"
#include "sio/engine_codec.hpp"
#include "sio/resumer.hpp"

namespace zel::sio {
namespace {

constexpr std::string_view kEngineTarget = "zel_server::sio";

using eio::PacketType;

using detail::Resumer;

// How long a session that closes while its WebSocket writer is idle gives
// the writer to send what is still queued and the close frame. A healthy
// peer takes that in well under a millisecond; past it the socket is
// dropped.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// One queued packet: a message frame, or a control packet (frame null).
struct Out {
    PacketType type;
    SharedFrame frame;
};

// Queued packets. A vector, not a deque: an empty one holds no memory, where
// a deque holds over half a kilobyte per idle client.
using Outbox = std::vector<Out>;

// Past this many entries a drained queue gives its memory back, so that one
// burst to a slow client does not stay allocated for the session's life.
constexpr size_t kOutboxKept = 256;

void drained(Outbox& out) {
    if (out.capacity() > kOutboxKept) Outbox().swap(out);
    else out.clear();
}


// Query parameter value (not decoded: Engine.IO values are plain tokens).
std::string_view query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        size_t eq = item.find('=');
        if (item.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

bool has_query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        if (item.substr(0, item.find('=')) == name) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

net::Response error_reply(int code, std::string_view message) {
    std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) + "\"}";
    return net::Response::text(code == 4 ? 403 : 400, std::move(body), "application/json");
}

net::Response polling_reply(std::string body) {
    net::Response res = net::Response::text(200, std::move(body), "text/plain; charset=UTF-8");
    res.headers.set("cache-control", "no-store");
    return res;
}

net::Response ok_reply() {
    net::Response res = net::Response::text(200, "ok", "text/html");
    res.headers.set("cache-control", "no-store");
    return res;
}

}  // namespace

std::string_view to_string(CloseReason reason) {
    switch (reason) {
        case CloseReason::transport_close: return "transport close";
        case CloseReason::transport_error: return "transport error";
        case CloseReason::ping_timeout: return "ping timeout";
        case CloseReason::server_close: return "server shutting down";
        case CloseReason::parse_error: return "parse error";
        case CloseReason::upgrade_error: return "upgrade error";
    }
    return "transport close";
}

SharedFrame make_frame(WireMessage message) {
    auto frame = std::make_shared<Frame>();
    frame->binary = message.binary;
    // The text frame's type digit goes in front as a part of its own, so the
    // packet is not moved to make room for it.
    if (!frame->binary) frame->head = "4";
    frame->body = std::make_shared<const std::string>(std::move(message.data));
    return frame;
}

SharedFrame make_frame(bool binary, std::string_view head, std::shared_ptr<const std::string> body,
                       std::string tail) {
    auto frame = std::make_shared<Frame>();
    frame->binary = binary;
    frame->head.reserve(head.size() + 1);
    if (!binary) frame->head = "4";
    frame->head += head;
    frame->body = std::move(body);
    frame->tail = std::move(tail);
    return frame;
}

// The WebSocket that carries a session, shared by its writer and by whoever
// closes the session. Used on the WebSocket's executor, but for `writing`.
struct WsLink {
    explicit WsLink(net::WebSocket w) : ws(std::move(w)) {}
    net::WebSocket ws;
    std::atomic<bool> writing{false};  // a write is in flight
    bool done = false;                 // the writer has finished
};

// Ends the WebSocket of a closed session: at once when a write was in flight
// as the session closed, since a peer that has not taken that write may not
// be reading at all; otherwise after the grace the writer gets for the rest
// of the queue and the close frame.
void end_websocket(std::shared_ptr<WsLink> link, bool was_writing) {
    auto ex = link->ws.executor();
    asio::post(ex, [link = std::move(link), was_writing] {
        if (link->done) return;
        if (was_writing) {
            link->ws.abort();
            return;
        }
        auto grace = std::make_shared<asio::steady_timer>(link->ws.executor(), kCloseGrace);
        grace->async_wait([grace, link](const boost::system::error_code& ec) {
            if (!ec && !link->done) link->ws.abort();
        });
    });
}

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
    Impl(asio::any_io_executor e, EngineOptions o, SessionFactory f)
        : ex(std::move(e)), options(o), factory(std::move(f)) {}

    asio::any_io_executor ex;
    EngineOptions options;
    SessionFactory factory;
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<EngineSession::State>> sessions;

    std::shared_ptr<EngineSession::State> find(std::string_view sid) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(std::string(sid));
        return it == sessions.end() ? nullptr : it->second;
    }
    void erase(const std::string& sid) {
        std::lock_guard lock(mutex);
        sessions.erase(sid);
    }

    std::shared_ptr<EngineSession::State> create(bool websocket);
    std::string open_packet(const std::string& sid, bool websocket) const;

    asio::awaitable<net::Response> poll_get(std::shared_ptr<EngineSession::State> s);
    asio::awaitable<net::Response> poll_post(std::shared_ptr<EngineSession::State> s, net::Request& req);
    // Carries the session over `ws` until the connection ends: for a
    // WebSocket opened by an upgrade, once the probe is answered.
    asio::awaitable<void> websocket_session(std::shared_ptr<EngineSession::State> s, net::WebSocket ws, bool upgrade);
    // The open packet, or the upgrade probe; whether the session goes on.
    asio::awaitable<bool> start_websocket(std::shared_ptr<EngineSession::State> s, net::WebSocket ws, bool upgrade);
    static asio::awaitable<void> write_websocket(std::shared_ptr<EngineSession::State> s, std::shared_ptr<WsLink> link,
                                                 std::shared_ptr<Resumer> waker);
};

struct EngineSession::State : std::enable_shared_from_this<EngineSession::State> {
    std::string sid;
    std::weak_ptr<Engine::Impl> engine;
    EngineOptions options;
    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> strand;  // the heartbeat runs here
    std::shared_ptr<SessionHandler> handler;

    std::mutex mutex;
    bool closed = false;
    bool websocket = false;  // the WebSocket carries the session
    bool probing = false;    // an upgrade probe answered; waiting for "5"
    bool post_in_flight = false;
    Outbox outbox;
    size_t outbox_bytes = 0;  // of the message frames in `outbox`
    std::shared_ptr<Notifier> poll_waiter;  // a parked GET
    std::shared_ptr<Resumer> ws_waker;   // the WebSocket writer
    std::shared_ptr<WsLink> ws_link;     // the WebSocket, while its writer runs
    bool ws_writer_idle = false;
    bool pong_due = false;
    // The heartbeat's sleep: a timer on `strand` that `wake_heartbeat` (a
    // pong, the close) cuts short. Not a Notifier raced against a timer: that
    // race holds several coroutine frames per idle client for the whole
    // ping interval.
    asio::steady_timer heartbeat_timer{strand};
    bool heartbeat_woken = false;  // under `mutex`; kept until the next sleep

    State(std::string id, std::weak_ptr<Engine::Impl> e, EngineOptions o, asio::any_io_executor x)
        : sid(std::move(id)), engine(std::move(e)), options(o), ex(x), strand(asio::make_strand(x)) {}

    // Ends the heartbeat's current sleep, or the next one at once; from any
    // thread, without the lock held.
    void wake_heartbeat() {
        {
            std::lock_guard lock(mutex);
            heartbeat_woken = true;
        }
        asio::post(strand, [self = shared_from_this()] { self->heartbeat_timer.cancel(); });
    }

    // On `strand`: until `at`, or a wake. The cancel that `wake_heartbeat`
    // posts runs on the strand after this has either seen the flag or
    // started the wait, so no wake is lost.
    asio::awaitable<void> heartbeat_sleep(std::chrono::steady_clock::time_point at) {
        {
            std::lock_guard lock(mutex);
            if (heartbeat_woken) {
                heartbeat_woken = false;
                co_return;
            }
        }
        heartbeat_timer.expires_at(at);
        co_await heartbeat_timer.async_wait(use_tuple);
        std::lock_guard lock(mutex);
        heartbeat_woken = false;
    }

    // Wakes whoever sends the outbox; call without the lock held.
    void wake_sender(std::shared_ptr<Notifier> poll, std::shared_ptr<Resumer> ws) {
        if (poll) poll->notify();
        if (ws) ws->wake();
    }

    // Under the lock: the waker to poke after queuing.
    std::pair<std::shared_ptr<Notifier>, std::shared_ptr<Resumer>> take_wakers() {
        std::shared_ptr<Resumer> ws;
        if (websocket && ws_writer_idle) {
            ws_writer_idle = false;
            ws = ws_waker;
        }
        return {websocket ? nullptr : poll_waiter, ws};
    }

    Result<> push(std::span<const SharedFrame> frames, detail::WakeBatch* batch) {
        std::pair<std::shared_ptr<Notifier>, std::shared_ptr<Resumer>> wakers;
        bool overflow = false;
        {
            std::lock_guard lock(mutex);
            if (closed) return fail("socket closed");
            size_t bytes = outbox_bytes;
            for (const auto& f : frames) bytes += f->size();
            overflow = outbox.size() + frames.size() > options.max_buffered_packets ||
                       bytes > options.max_buffered_bytes;
            if (!overflow) {
                for (const auto& f : frames) outbox.push_back({PacketType::message, f});
                outbox_bytes = bytes;
                wakers = take_wakers();
            }
        }
        if (overflow) {
            // Closed from the session's own executor: the emitter may be
            // holding a namespace's lock that the close handler takes.
            asio::post(ex, [self = shared_from_this()] { self->close(CloseReason::transport_error, false); });
            return fail("socket buffer full; the client is disconnected");
        }
        if (batch && wakers.second) {
            if (auto c = wakers.second->take()) batch->add(std::move(*c));
            wakers.second.reset();
        }
        wake_sender(wakers.first, wakers.second);
        return {};
    }

    void push_control(PacketType type) {
        std::pair<std::shared_ptr<Notifier>, std::shared_ptr<Resumer>> wakers;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            outbox.push_back({type, nullptr});
            wakers = take_wakers();
        }
        wake_sender(wakers.first, wakers.second);
    }

    // Ends the session once. A parked GET is answered "6" when the client
    // asked to close and "1" when the server closes.
    void close(CloseReason reason, bool by_client) {
        std::pair<std::shared_ptr<Notifier>, std::shared_ptr<Resumer>> wakers;
        std::shared_ptr<SessionHandler> h;
        std::shared_ptr<WsLink> link;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            // Letting go of the handler here breaks the session <-> handler cycle.
            h = std::move(handler);
            if (!websocket) outbox.push_back({by_client ? PacketType::noop : PacketType::close, nullptr});
            closed = true;
            ws_writer_idle = false;
            wakers = {poll_waiter, ws_waker};
            link = ws_link;
        }
        // Before the wake-up, which may start a write of what is still queued.
        const bool was_writing = link && link->writing.load();
        wake_sender(wakers.first, wakers.second);
        if (link) end_websocket(std::move(link), was_writing);
        wake_heartbeat();
        if (auto e = engine.lock()) e->erase(sid);
        if (h) h->on_close(reason);
    }

    // One packet from the client, in arrival order.
    asio::awaitable<void> incoming(eio::Packet packet) {
        switch (packet.type) {
            case PacketType::message: {
                std::shared_ptr<SessionHandler> h;
                {
                    std::lock_guard lock(mutex);
                    h = handler;
                }
                if (!h) co_return;
                WireMessage message{packet.binary, std::move(packet.data)};
                co_await h->on_message(std::move(message));
                co_return;
            }
            case PacketType::pong: {
                {
                    std::lock_guard lock(mutex);
                    pong_due = false;
                }
                wake_heartbeat();
                co_return;
            }
            case PacketType::close:
                close(CloseReason::transport_close, true);
                co_return;
            default:
                // Pings come from the server in this protocol version; anything
                // else here is a broken client.
                close(CloseReason::parse_error, false);
                co_return;
        }
    }

    asio::awaitable<void> run_heartbeat(std::shared_ptr<State> self) {
        for (;;) {
            // A wake-up before the interval is out is a close or a late pong.
            const auto ping_at = std::chrono::steady_clock::now() + options.ping_interval;
            for (auto now = std::chrono::steady_clock::now(); now < ping_at; now = std::chrono::steady_clock::now()) {
                co_await heartbeat_sleep(ping_at);
                std::lock_guard lock(mutex);
                if (closed) co_return;
            }
            {
                std::lock_guard lock(mutex);
                if (closed) co_return;
                pong_due = true;
            }
            push_control(PacketType::ping);
            auto deadline = std::chrono::steady_clock::now() + options.ping_timeout;
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                if (now < deadline) co_await heartbeat_sleep(deadline);
                std::lock_guard lock(mutex);
                if (closed) co_return;
                if (!pong_due) break;
                if (std::chrono::steady_clock::now() >= deadline) break;
            }
            bool missed;
            {
                std::lock_guard lock(mutex);
                missed = pong_due;
            }
            if (missed) {
                close(CloseReason::ping_timeout, false);
                co_return;
            }
        }
        (void)self;
    }
};

const std::string& EngineSession::sid() const { return state_->sid; }
Result<> EngineSession::send(std::span<const SharedFrame> frames) { return state_->push(frames, nullptr); }
Result<> EngineSession::send(std::span<const SharedFrame> frames, detail::WakeBatch& batch) {
    return state_->push(frames, &batch);
}
void EngineSession::close() { state_->close(CloseReason::server_close, false); }
bool EngineSession::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::string Engine::Impl::open_packet(const std::string& sid, bool websocket) const {
    std::string out = "0{\"sid\":\"" + sid + "\",\"upgrades\":";
    out += websocket ? "[]" : "[\"websocket\"]";
    out += ",\"pingInterval\":" + std::to_string(options.ping_interval.count());
    out += ",\"pingTimeout\":" + std::to_string(options.ping_timeout.count());
    out += ",\"maxPayload\":" + std::to_string(options.max_payload) + "}";
    return out;
}

std::shared_ptr<EngineSession::State> Engine::Impl::create(bool websocket) {
    std::string sid;
    std::shared_ptr<EngineSession::State> s;
    {
        std::lock_guard lock(mutex);
        do sid = random_url_id();
        while (sessions.contains(sid));
        s = std::make_shared<EngineSession::State>(sid, weak_from_this(), options, ex);
        s->websocket = websocket;
        sessions.emplace(sid, s);
    }
    auto h = factory(std::make_shared<EngineSession>(s));
    {
        std::lock_guard lock(s->mutex);
        s->handler = std::move(h);
    }
    zel::spawn(s->strand, s->run_heartbeat(s), "engine.io heartbeat");
    return s;
}

asio::awaitable<net::Response> Engine::Impl::poll_get(std::shared_ptr<EngineSession::State> s) {
    auto my_ex = co_await asio::this_coro::executor;
    std::unique_lock lock(s->mutex);
    if (s->websocket && !s->closed) co_return error_reply(3, "Bad request");
    if (s->poll_waiter) {
        // Two GETs at once: the parked one gets the close packet, this one 400.
        lock.unlock();
        s->close(CloseReason::transport_error, false);
        co_return net::Response::empty(400);
    }
    while (s->outbox.empty() && !s->closed && !s->probing) {
        auto waiter = Notifier::make();
        s->poll_waiter = waiter;
        lock.unlock();
        co_await waiter->wait();
        lock.lock();
        s->poll_waiter.reset();
    }
    std::string body;
    for (auto& out : s->outbox) {
        if (out.type == PacketType::message) {
            const Frame& f = *out.frame;
            // A text frame's head starts with its type digit, which the
            // payload writes itself.
            const std::string_view head = f.binary ? std::string_view(f.head) : std::string_view(f.head).substr(1);
            const std::array<std::string_view, 3> parts{head, *f.body, f.tail};
            eio::append_to_payload(body, PacketType::message, f.binary, parts);
        } else
            eio::append_to_payload(body, out.type, false, std::string_view());
    }
    drained(s->outbox);
    s->outbox_bytes = 0;
    if (body.empty()) body = "6";  // an upgrade is under way: let the client stop polling
    co_return polling_reply(std::move(body));
}

asio::awaitable<net::Response> Engine::Impl::poll_post(std::shared_ptr<EngineSession::State> s, net::Request& req) {
    bool overlapping = false;
    {
        std::lock_guard lock(s->mutex);
        if (s->websocket) co_return error_reply(3, "Bad request");
        overlapping = s->post_in_flight;
        s->post_in_flight = true;
    }
    if (overlapping) {
        // Two POSTs at once: a broken client; end the session.
        s->close(CloseReason::transport_error, false);
        co_return net::Response::empty(400);
    }
    struct Done {
        EngineSession::State* s;
        ~Done() {
            std::lock_guard lock(s->mutex);
            s->post_in_flight = false;
        }
    } done{s.get()};

    if (auto ct = req.headers.get("content-type"); ct && ct->starts_with("application/octet-stream")) {
        s->close(CloseReason::transport_error, false);
        co_return net::Response::empty(400);
    }
    auto body = co_await req.read_body(options.max_payload);
    if (!body) {
        s->close(CloseReason::transport_error, false);
        co_return net::Response::empty(body.error().too_large ? 413 : 400);
    }
    auto packets = eio::decode_payload(*body);
    if (!packets) {
        s->close(CloseReason::parse_error, false);
        co_return net::Response::empty(400);
    }
    for (auto& p : *packets) {
        co_await s->incoming(std::move(p));
        std::lock_guard lock(s->mutex);
        if (s->closed) break;
    }
    co_return ok_reply();
}

asio::awaitable<void> Engine::Impl::write_websocket(std::shared_ptr<EngineSession::State> s,
                                                    std::shared_ptr<WsLink> link, std::shared_ptr<Resumer> waker) {
    net::WebSocket& ws = link->ws;
    Outbox batch;
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (s->outbox.empty()) {
                if (s->closed) break;
                s->ws_writer_idle = true;
            } else {
                batch.swap(s->outbox);
                s->outbox_bytes = 0;
            }
        }
        if (batch.empty()) {
            co_await waker->wait();
            continue;
        }
        for (const auto& out : batch) {
            Result<> r;
            link->writing = true;
            if (out.type == PacketType::message) {
                const Frame& f = *out.frame;
                const std::array<std::string_view, 3> parts{f.head, *f.body, f.tail};
                r = co_await ws.write(parts, f.binary);
            } else {
                char digit = static_cast<char>(out.type);
                r = co_await ws.write(std::string_view(&digit, 1), false);
            }
            link->writing = false;
            if (!r) {
                s->close(CloseReason::transport_error, false);
                ws.abort();
                link->done = true;
                co_return;
            }
        }
        drained(batch);
    }
    // The grace of `end_websocket` bounds the close handshake.
    co_await ws.close();
    link->done = true;
}

asio::awaitable<bool> Engine::Impl::start_websocket(std::shared_ptr<EngineSession::State> s, net::WebSocket ws,
                                                    bool upgrade) {
    if (!upgrade) {
        if (co_await ws.write(open_packet(s->sid, true), false)) co_return true;
        s->close(CloseReason::transport_error, false);
        co_return false;
    }
    auto ws_ex = ws.executor();
    {
        // Probe: "2probe" -> "3probe", then the client pauses polling and sends "5".
        auto first = co_await ws.read();
        if (!first || first->binary || first->data != "2probe") {
            ws.abort();
            co_return false;
        }
        if (!co_await ws.write("3probe", false)) co_return false;
        std::shared_ptr<Notifier> poll;
        {
            std::lock_guard lock(s->mutex);
            if (s->closed || s->websocket) {
                ws.abort();
                co_return false;
            }
            s->probing = true;
            poll = s->poll_waiter;
        }
        if (poll) poll->notify();
        // The "5" must come within the upgrade timeout; a watchdog drops the
        // probing socket otherwise and the session stays on polling.
        auto upgraded = std::make_shared<bool>(false);
        auto watchdog = std::make_shared<asio::steady_timer>(ws_ex, options.upgrade_timeout);
        zel::spawn(
            ws_ex,
            [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<bool> done,
               net::WebSocket w) -> asio::awaitable<void> {
                auto [ec] = co_await t->async_wait(use_tuple);
                if (!ec && !*done) w.abort();
            }(watchdog, upgraded, ws),
            "engine.io upgrade watchdog");
        auto next = co_await ws.read();
        *upgraded = true;
        watchdog->cancel();
        if (!next || next->binary || next->data != "5") {
            {
                std::lock_guard lock(s->mutex);
                s->probing = false;
            }
            ws.abort();
            co_return false;
        }
        std::lock_guard lock(s->mutex);
        s->probing = false;
        if (s->closed) co_return false;
        s->websocket = true;
    }
    co_return true;
}

asio::awaitable<void> Engine::Impl::websocket_session(std::shared_ptr<EngineSession::State> s, net::WebSocket ws,
                                                      bool upgrade) {
    // The polling limit is one request's; WebSocket messages have none in
    // the protocol, this one is for memory's sake.
    ws.set_read_limit(options.max_websocket_message);
    // The open packet or the upgrade probe in a coroutine of its own: this
    // one lasts as long as the connection, and its frame would keep room for
    // every local of the start-up.
    if (!co_await start_websocket(s, ws, upgrade)) co_return;
    auto ws_ex = ws.executor();

    // The writer drains the outbox onto the socket, in order.
    auto waker = std::make_shared<Resumer>();
    auto link = std::make_shared<WsLink>(ws);
    bool closed_already;
    {
        std::lock_guard lock(s->mutex);
        s->ws_waker = waker;
        s->ws_link = link;
        closed_already = s->closed;
    }
    // A close that came before the link was in place did not see it.
    if (closed_already) end_websocket(link, false);
    zel::spawn(ws_ex, write_websocket(s, link, waker), "engine.io websocket writer");

    for (;;) {
        auto msg = co_await ws.read();
        if (!msg) {
            s->close(CloseReason::transport_close, true);
            break;
        }
        auto packet = eio::decode_frame(std::move(msg->data), msg->binary);
        if (!packet) {
            s->close(CloseReason::parse_error, false);
            break;
        }
        co_await s->incoming(std::move(*packet));
        std::lock_guard lock(s->mutex);
        if (s->closed) break;
    }
}

Engine::Engine(asio::any_io_executor ex, EngineOptions options, SessionFactory factory)
    : impl_(std::make_shared<Impl>(std::move(ex), options, std::move(factory))) {}

Engine::~Engine() = default;

void Engine::close_all() {
    std::vector<std::shared_ptr<EngineSession::State>> all;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [_, s] : impl_->sessions) all.push_back(s);
    }
    for (auto& s : all) s->close(CloseReason::server_close, false);
}

size_t Engine::session_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

asio::awaitable<net::Response> Engine::handle(net::Request& req) {
    auto impl = impl_;
    std::string_view query = req.query();
    std::string_view transport = query_param(query, "transport");
    if (transport != "polling" && transport != "websocket") co_return error_reply(0, "Transport unknown");
    bool websocket = transport == "websocket";
    bool eio4 = query_param(query, "EIO") == "4";

    if (has_query_param(query, "sid")) {
        std::string sid(query_param(query, "sid"));
        auto s = impl->find(sid);
        if (websocket) {
            if (!req.is_websocket_upgrade() || !s || !eio4) {
                net::Response res =
                    net::Response::text(400, s ? "Bad request" : "Session ID unknown", "text/html");
                res.headers.set("connection", "close");
                co_return res;
            }
            {
                std::lock_guard lock(s->mutex);
                if (s->websocket || s->probing || s->closed) {
                    net::Response res = net::Response::text(400, "Bad request", "text/html");
                    res.headers.set("connection", "close");
                    co_return res;
                }
            }
            net::Response res;
            // Not coroutines of their own, these: the connection's task holds
            // the function (and so `impl`) while the session runs.
            res.upgrade = [impl, s](net::WebSocket ws) { return impl->websocket_session(s, std::move(ws), true); };
            co_return res;
        }
        if (!s) co_return error_reply(1, "Session ID unknown");
        if (!eio4) co_return error_reply(3, "Bad request");
        if (req.method == "GET") co_return co_await impl->poll_get(s);
        if (req.method == "POST") co_return co_await impl->poll_post(s, req);
        co_return net::Response::empty(500);
    }

    if (req.method != "GET") co_return error_reply(2, "Bad handshake method");
    if (websocket && !req.is_websocket_upgrade()) co_return error_reply(3, "Bad request");
    if (!eio4) co_return error_reply(5, "Unsupported protocol version");

    if (websocket) {
        net::Response res;
        res.upgrade = [impl](net::WebSocket ws) {
            return impl->websocket_session(impl->create(true), std::move(ws), false);
        };
        co_return res;
    }
    auto s = impl->create(false);
    co_return polling_reply(impl->open_packet(s->sid, false));
}

}  // namespace zel::sio
