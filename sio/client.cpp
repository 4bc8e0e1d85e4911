// The Socket.IO client: one Engine.IO session at a time on a WebSocket, its
// reader and writer, the acknowledgements awaited, and the reconnection
// cycle. Codecs come from sio/engine_codec and sio/parser; the socket from
// net/websocket_client.
//
// Tasks:
//   run      one per client from the first successful connect() until the
//            end: serves each link in turn and reconnects between them; it
//            holds the client, so a client stays connected without handles.
//   serve    one per link, on the link's strand: calls the connect handler,
//            then reads packets in order, awaiting each event handler.
//   writer   one per link, on the link's strand: drains the link's outbox.
// Locks: the client's mutex guards its phase and current link; a link's
// mutex guards its outbox and its acknowledgements awaited. Never both at
// once, and never across a wait.
#include "sio/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "net/websocket.hpp"
#include "net/websocket_client.hpp"
#include "sio/client_url.hpp"
#include "sio/engine_codec.hpp"

namespace zel::sio {
namespace {

constexpr std::string_view kClientTarget = "zel_server::sio_client";
using Clock = std::chrono::steady_clock;

// Close reasons, in the words the JavaScript client uses for them.
constexpr std::string_view kTransportClose = "transport close";
constexpr std::string_view kTransportError = "transport error";
constexpr std::string_view kPingTimeout = "ping timeout";
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kServerDisconnect = "io server disconnect";
constexpr std::string_view kClientDisconnect = "io client disconnect";

// How long a link that closes in good order gives its writer to send what is
// queued and the close frame before the socket is dropped.
constexpr auto kClientCloseGrace = std::chrono::seconds(1);

bool has_binary(const Json& value) {
    if (value.is_binary()) return true;
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value)
            if (has_binary(item)) return true;
    }
    return false;
}

// One message as it goes on the socket: a text frame with its Engine.IO
// type digit, or the bytes of a binary message.
struct ClientOut {
    bool binary = false;
    std::string data;
};

std::vector<ClientOut> frames_of(ParserKind parser, const Packet& packet) {
    std::vector<ClientOut> out;
    for (auto& m : encode(parser, packet)) {
        if (!m.binary) m.data.insert(m.data.begin(), '4');
        out.push_back({m.binary, std::move(m.data)});
    }
    return out;
}

// One acknowledgement awaited: settled once, by the reader or by the link's
// end.
struct ClientAckWait {
    std::shared_ptr<Notifier> wake = Notifier::make();
    std::mutex mutex;
    std::optional<Result<AckPayload>> outcome;

    void settle(Result<AckPayload> result) {
        {
            std::lock_guard lock(mutex);
            if (outcome) return;
            outcome.emplace(std::move(result));
        }
        wake->notify();
    }
    std::optional<Result<AckPayload>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(outcome, std::nullopt);
    }
};

// The Engine.IO handshake's terms.
struct OpenInfo {
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
};

// One Engine.IO session on one WebSocket.
struct Link : std::enable_shared_from_this<Link> {
    Link(net::WebSocket w, ParserKind p, std::string n, const ClientOptions& o)
        : ws(std::move(w)), parser(p), nsp(std::move(n)), max_pending(o.max_pending_acks),
          max_queued_messages(o.max_queued_messages), max_queued_bytes(o.max_queued_bytes),
          ping_timer(ws.executor()), grace_timer(ws.executor()) {}

    net::WebSocket ws;
    const ParserKind parser;
    const std::string nsp;
    const size_t max_pending;
    const size_t max_queued_messages;
    const size_t max_queued_bytes;
    std::unique_ptr<Decoder> decoder;
    std::string sid;  // the socket id the namespace CONNECT answer gave
    bool refused = false;  // the namespace CONNECT was answered CONNECT_ERROR
    OpenInfo open;

    std::mutex mutex;
    bool closing = false;            // guarded by mutex
    std::string reason;              // guarded by mutex; the first one stays
    std::deque<ClientOut> outbox;    // guarded by mutex
    size_t outbox_bytes = 0;         // guarded by mutex
    uint64_t next_ack_id = 0;        // guarded by mutex
    std::unordered_map<uint64_t, std::shared_ptr<ClientAckWait>> pending;  // guarded by mutex
    std::shared_ptr<Notifier> writer_wake = Notifier::make();
    std::shared_ptr<Notifier> writer_done = Notifier::make();

    // The heartbeat and the close grace run on the link's strand.
    asio::steady_timer ping_timer;
    Clock::time_point ping_deadline;
    asio::steady_timer grace_timer;

    bool is_closing() {
        std::lock_guard lock(mutex);
        return closing;
    }

    std::string close_reason() {
        std::lock_guard lock(mutex);
        return reason.empty() ? std::string(kTransportClose) : reason;
    }

    // Queues frames for the writer, all or nothing.
    Result<> push(std::vector<ClientOut> frames) {
        {
            std::lock_guard lock(mutex);
            if (closing) return fail(std::string(Client::not_connected));
            size_t bytes = outbox_bytes;
            for (const auto& f : frames) bytes += f.data.size();
            if (outbox.size() + frames.size() > max_queued_messages || bytes > max_queued_bytes)
                return fail(std::string(Client::send_buffer_full));
            for (auto& f : frames) outbox.push_back(std::move(f));
            outbox_bytes = bytes;
        }
        writer_wake->notify();
        return {};
    }

    // Registers an acknowledgement awaited under a fresh id.
    Result<uint64_t> add_pending(std::shared_ptr<ClientAckWait> wait) {
        std::lock_guard lock(mutex);
        if (closing) return fail(std::string(Client::not_connected));
        if (pending.size() >= max_pending) return fail(std::string(Client::too_many_acks));
        const uint64_t id = next_ack_id++;
        pending.emplace(id, std::move(wait));
        return id;
    }

    std::shared_ptr<ClientAckWait> take_pending(uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return nullptr;
        auto wait = std::move(it->second);
        pending.erase(it);
        return wait;
    }

    // Ends the link once: what is awaited fails, the writer finishes. In good
    // order the writer sends what is queued and a close frame, within the
    // grace; otherwise the socket is dropped at once.
    void finish(std::string_view why, bool graceful) {
        std::unordered_map<uint64_t, std::shared_ptr<ClientAckWait>> failed;
        {
            std::lock_guard lock(mutex);
            if (closing) {
                if (!graceful) ws.abort();
                return;
            }
            closing = true;
            reason = std::string(why);
            failed.swap(pending);
        }
        for (auto& [_, wait] : failed) wait->settle(fail(std::string(Client::link_lost)));
        writer_wake->notify();
        if (!graceful) {
            ws.abort();
            return;
        }
        asio::dispatch(ws.executor(), [self = shared_from_this()] {
            self->grace_timer.expires_after(kClientCloseGrace);
            self->grace_timer.async_wait([weak = std::weak_ptr<Link>(self)](const boost::system::error_code& ec) {
                if (ec) return;
                if (auto link = weak.lock()) link->ws.abort();
            });
        });
    }

    // On the strand: the peer must ping within interval + timeout of the
    // open packet and of each ping. The timer is re-armed lazily: a ping
    // only moves the deadline, the timer checks it when it fires.
    void start_heartbeat() {
        ping_deadline = Clock::now() + open.ping_interval + open.ping_timeout;
        arm_heartbeat(ping_deadline);
    }
    void pinged() { ping_deadline = Clock::now() + open.ping_interval + open.ping_timeout; }
    void arm_heartbeat(Clock::time_point at) {
        ping_timer.expires_at(at);
        ping_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->is_closing()) return;
            if (Clock::now() < self->ping_deadline) {
                self->arm_heartbeat(self->ping_deadline);
                return;
            }
            log::debug(kClientTarget, "socket.io server stopped pinging", {{"nsp", self->nsp}});
            self->finish(kPingTimeout, false);
        });
    }
    // The grace timer stays: it bounds the writer's close after the reader
    // is gone.
    void stop_heartbeat() { ping_timer.cancel(); }
};

}  // namespace

struct ClientAck::Impl {
    std::weak_ptr<Link> link;
    uint64_t id = 0;
    std::atomic<bool> sent{false};
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    Impl(asio::any_io_executor e, ClientOptions o) : ex(std::move(e)), options(std::move(o)) {}

    const asio::any_io_executor ex;
    const ClientOptions options;

    enum class Phase { idle, connecting, connected, down, closed };

    std::mutex mutex;
    ClientConnectHandler connect_handler;                         // guarded by mutex
    std::unordered_map<std::string, ClientEventHandler> events;  // guarded by mutex
    ClientCloseHandler close_handler;                             // guarded by mutex
    ClientErrorHandler error_handler;                             // guarded by mutex
    Phase phase = Phase::idle;                                    // guarded by mutex
    bool stopping = false;                                        // guarded by mutex; disconnect() was called
    std::shared_ptr<Link> link;                                   // guarded by mutex; the link in service
    std::optional<net::WebSocket> attempt;                        // guarded by mutex; a connect under way
    std::string sid;                                              // guarded by mutex
    // Ends the wait between reconnection attempts.
    std::shared_ptr<Notifier> stop_wake = Notifier::make();

    std::shared_ptr<Link> current() {
        std::lock_guard lock(mutex);
        return phase == Phase::connected ? link : nullptr;
    }

    template <class H>
    H handler(const H& slot) {
        std::lock_guard lock(mutex);
        return slot;
    }

    asio::awaitable<Result<std::shared_ptr<Link>>> open_link();
    static asio::awaitable<Result<std::shared_ptr<Link>>> handshake(std::shared_ptr<Impl> self,
                                                                    std::shared_ptr<Link> link,
                                                                    Clock::time_point deadline);
    static asio::awaitable<void> run(std::shared_ptr<Impl> self, std::shared_ptr<Link> link);
    static asio::awaitable<std::string> serve(std::shared_ptr<Impl> self, std::shared_ptr<Link> link);
    static asio::awaitable<void> writer(std::shared_ptr<Link> link);
    asio::awaitable<void> dispatch(std::shared_ptr<Link> link, Packet packet);
    asio::awaitable<void> report_error(Error error);
};

// ---- one attempt

asio::awaitable<Result<std::shared_ptr<Link>>> Client::Impl::open_link() {
    auto url = parse_client_url(options.url);
    if (!url) co_return fail(std::move(url.error()));
    const std::string where = url->host + ":" + std::to_string(url->port);
    const auto deadline = Clock::now() + options.connect_timeout;

    net::WsConnectOptions ws_options;
    ws_options.host = url->host;
    ws_options.port = url->port;
    ws_options.target = url->target;
    ws_options.tls = url->tls;
    ws_options.deadline = deadline;
    ws_options.read_limit = options.max_message_bytes;
    auto ws = co_await net::connect_websocket(ex, std::move(ws_options));
    if (!ws) co_return fail(std::move(ws.error()).context("failed to connect to the socket.io server at " + where));
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            ws->abort();
            co_return fail("socket.io client disconnected");
        }
        attempt = *ws;
    }
    auto link = std::make_shared<Link>(*ws, options.parser, options.nsp, options);
    link->decoder = make_decoder(options.parser);
    // The handshake runs on the socket's strand, like everything that uses it.
    auto self = shared_from_this();
    auto result = co_await asio::co_spawn(ws->executor(), handshake(self, link, deadline), asio::use_awaitable);
    {
        std::lock_guard lock(mutex);
        attempt.reset();
    }
    // A refusal reads as the server's own message.
    if (!result && !link->refused)
        co_return fail(std::move(result.error()).context("socket.io connect to " + where + " failed"));
    co_return result;
}

asio::awaitable<Result<std::shared_ptr<Link>>> Client::Impl::handshake(std::shared_ptr<Impl> self,
                                                                       std::shared_ptr<Link> link,
                                                                       Clock::time_point deadline) {
    net::WebSocket& ws = link->ws;
    // One watchdog for the rest of the attempt: it drops the socket, which
    // fails the read or write under way.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer watchdog(ws.executor(), deadline);
    watchdog.async_wait([expired, ws](const boost::system::error_code& ec) mutable {
        if (!ec && !expired->exchange(true)) ws.abort();
    });
    auto failed = [&](std::string what) -> Result<std::shared_ptr<Link>> {
        watchdog.cancel();
        ws.abort();
        if (expired->exchange(true)) return fail("timed out");
        return fail(std::move(what));
    };

    // The open packet.
    auto first = co_await ws.read();
    if (!first) co_return failed("no Engine.IO open packet: " + first.error().message());
    auto open = eio::decode_frame(std::move(first->data), first->binary);
    if (!open || open->type != eio::PacketType::open)
        co_return failed("the first packet is not an Engine.IO open packet");
    auto terms = json::parse(open->data);
    if (!terms || !terms->is_object()) co_return failed("unreadable Engine.IO open packet");
    if (auto v = json::non_negative_integer(*terms, "pingInterval"))
        link->open.ping_interval = std::chrono::milliseconds(*v);
    if (auto v = json::non_negative_integer(*terms, "pingTimeout"))
        link->open.ping_timeout = std::chrono::milliseconds(*v);

    // The namespace CONNECT, with the auth when there is one.
    Packet connect;
    connect.type = PacketKind::connect;
    connect.nsp = link->nsp;
    connect.data = self->options.auth;
    for (auto& f : frames_of(link->parser, connect)) {
        if (auto w = co_await ws.write(f.data, f.binary); !w)
            co_return failed("failed to send the namespace CONNECT: " + w.error().message());
    }

    // Its answer; pings are answered meanwhile, other namespaces ignored.
    for (;;) {
        auto msg = co_await ws.read();
        if (!msg)
            co_return failed("connection closed before the namespace CONNECT was answered: " + msg.error().message());
        auto packet = eio::decode_frame(std::move(msg->data), msg->binary);
        if (!packet) co_return failed("bad Engine.IO packet: " + packet.error().message());
        if (packet->type == eio::PacketType::ping) {
            if (auto w = co_await ws.write("3", false); !w) co_return failed(w.error().message());
            continue;
        }
        if (packet->type == eio::PacketType::close) co_return failed("the server closed the session");
        if (packet->type != eio::PacketType::message) continue;
        WireMessage message{packet->binary, std::move(packet->data)};
        auto decoded = link->decoder->feed(message);
        if (!decoded) co_return failed("bad socket.io packet: " + decoded.error().message());
        if (!*decoded || (*decoded)->nsp != link->nsp) continue;
        Packet& answer = **decoded;
        if (answer.type == PacketKind::connect_error) {
            std::string text = "namespace connect refused";
            if (answer.data && answer.data->is_string())
                text = answer.data->get<std::string>();
            else if (answer.data && answer.data->is_object() && answer.data->contains("message") &&
                     (*answer.data)["message"].is_string())
                text = (*answer.data)["message"].get<std::string>();
            watchdog.cancel();
            ws.abort();
            link->refused = true;
            co_return fail(Error("the socket.io server refused the namespace " + link->nsp).context(std::move(text)));
        }
        if (answer.type != PacketKind::connect) continue;
        if (answer.data && answer.data->is_object() && answer.data->contains("sid") &&
            (*answer.data)["sid"].is_string())
            link->sid = (*answer.data)["sid"].get<std::string>();
        break;
    }
    if (expired->exchange(true)) {
        ws.abort();
        co_return fail("timed out");
    }
    watchdog.cancel();
    co_return link;
}

// ---- the life of a connected client

asio::awaitable<void> Client::Impl::run(std::shared_ptr<Impl> self, std::shared_ptr<Link> link) {
    for (;;) {
        std::string reason = co_await asio::co_spawn(link->ws.executor(), serve(self, link), asio::use_awaitable);
        bool final;
        {
            std::lock_guard lock(self->mutex);
            if (self->link == link) self->link.reset();
            final = self->stopping || !self->options.reconnect;
            self->phase = final ? Phase::closed : Phase::down;
        }
        link.reset();
        log::debug(kClientTarget, "socket.io link closed", {{"reason", reason}});
        if (auto h = self->handler(self->close_handler)) {
            Client client(self);
            try {
                co_await h(client, reason);
            } catch (const std::exception& e) {
                log::warn(kClientTarget, "socket.io close handler failed", {{"error", e.what()}});
            }
        }
        if (final) co_return;

        auto delay = self->options.reconnect_delay;
        while (!link) {
            co_await self->stop_wake->wait_for(delay);
            {
                std::lock_guard lock(self->mutex);
                if (self->stopping) {
                    self->phase = Phase::closed;
                    co_return;
                }
            }
            auto next = co_await self->open_link();
            if (next) {
                std::lock_guard lock(self->mutex);
                if (self->stopping) {
                    (*next)->ws.abort();
                    self->phase = Phase::closed;
                    co_return;
                }
                link = *next;
                self->link = link;
                self->sid = link->sid;
                self->phase = Phase::connected;
                break;
            }
            {
                std::lock_guard lock(self->mutex);
                if (self->stopping) {
                    self->phase = Phase::closed;
                    co_return;
                }
            }
            co_await self->report_error(std::move(next.error()).context("socket.io reconnection failed"));
            delay = std::min(delay * 2, self->options.reconnect_delay_max);
        }
    }
}

asio::awaitable<void> Client::Impl::report_error(Error error) {
    log::debug(kClientTarget, "socket.io client error", {{"error", error.full()}});
    if (auto h = handler(error_handler)) {
        Client client(shared_from_this());
        try {
            co_await h(client, std::move(error));
        } catch (const std::exception& e) {
            log::warn(kClientTarget, "socket.io error handler failed", {{"error", e.what()}});
        }
    }
}

asio::awaitable<std::string> Client::Impl::serve(std::shared_ptr<Impl> self, std::shared_ptr<Link> link) {
    zel::spawn(link->ws.executor(), writer(link), "socket.io client writer");
    link->start_heartbeat();

    if (auto h = self->handler(self->connect_handler)) {
        Client client(self);
        try {
            co_await h(client);
        } catch (const std::exception& e) {
            log::warn(kClientTarget, "socket.io connect handler failed", {{"error", e.what()}});
        }
    }

    while (!link->is_closing()) {
        auto msg = co_await link->ws.read();
        if (!msg) {
            link->finish(kTransportClose, false);
            break;
        }
        auto packet = eio::decode_frame(std::move(msg->data), msg->binary);
        if (!packet) {
            co_await self->report_error(std::move(packet.error()).context("bad Engine.IO packet from the server"));
            link->finish(kParseError, false);
            break;
        }
        switch (packet->type) {
            case eio::PacketType::ping:
                link->pinged();
                (void)link->push({ClientOut{false, "3"}});
                break;
            case eio::PacketType::close:
                link->finish(kTransportClose, false);
                break;
            case eio::PacketType::message: {
                WireMessage message{packet->binary, std::move(packet->data)};
                auto decoded = link->decoder->feed(message);
                if (!decoded) {
                    co_await self->report_error(
                        std::move(decoded.error()).context("bad socket.io packet from the server"));
                    link->finish(kParseError, false);
                    break;
                }
                if (*decoded) co_await self->dispatch(link, std::move(**decoded));
                break;
            }
            default:
                break;  // noop, and what a server has no business sending
        }
    }
    link->stop_heartbeat();
    co_return link->close_reason();
}

asio::awaitable<void> Client::Impl::dispatch(std::shared_ptr<Link> link, Packet packet) {
    if (packet.nsp != link->nsp) co_return;
    switch (packet.type) {
        case PacketKind::event:
        case PacketKind::binary_event: {
            if (!packet.data || !packet.data->is_array() || packet.data->empty() || !(*packet.data)[0].is_string())
                co_return;
            Json& data = *packet.data;
            const std::string name = data[0].get<std::string>();
            ClientEventHandler h;
            {
                std::lock_guard lock(mutex);
                auto it = events.find(name);
                if (it != events.end()) h = it->second;
            }
            if (!h) co_return;
            const bool binary = has_binary(data);
            data.erase(data.begin());
            ClientAck ack;
            if (packet.id) {
                auto impl = std::make_shared<ClientAck::Impl>();
                impl->link = link;
                impl->id = *packet.id;
                ack = ClientAck(std::move(impl));
            }
            Client client(shared_from_this());
            try {
                co_await h(client, std::move(data), binary, std::move(ack));
            } catch (const std::exception& e) {
                log::warn(kClientTarget, "socket.io event handler failed", {{"event", name}, {"error", e.what()}});
            }
            co_return;
        }
        case PacketKind::ack:
        case PacketKind::binary_ack: {
            if (!packet.id) co_return;
            // An acknowledgement no longer awaited (its time ran out) is dropped.
            auto wait = link->take_pending(*packet.id);
            if (!wait) co_return;
            AckPayload payload;
            if (packet.data && packet.data->is_array()) payload.args = std::move(*packet.data);
            payload.binary = has_binary(payload.args);
            wait->settle(std::move(payload));
            co_return;
        }
        case PacketKind::disconnect:
            // The server let us go; a fresh session follows unless that is off.
            link->finish(kServerDisconnect, true);
            co_return;
        case PacketKind::connect_error:
            co_await report_error(Error("socket.io server reported a namespace error"));
            co_return;
        default:
            co_return;
    }
}

asio::awaitable<void> Client::Impl::writer(std::shared_ptr<Link> link) {
    net::WebSocket& ws = link->ws;
    std::deque<ClientOut> batch;
    for (;;) {
        bool closing;
        {
            std::lock_guard lock(link->mutex);
            closing = link->closing;
            batch.swap(link->outbox);
            link->outbox_bytes = 0;
        }
        if (batch.empty()) {
            if (closing) break;
            co_await link->writer_wake->wait();
            continue;
        }
        for (const auto& out : batch) {
            if (auto r = co_await ws.write(out.data, out.binary); !r) {
                link->finish(kTransportError, false);
                link->writer_done->notify();
                co_return;
            }
        }
        batch.clear();
    }
    co_await ws.close();
    link->writer_done->notify();
}

// ---- the handles

Result<> ClientAck::send(Json args) const {
    if (!impl_) return fail("no acknowledgement was asked for");
    auto link = impl_->link.lock();
    if (!link) return fail(std::string(Client::not_connected));
    if (impl_->sent.exchange(true)) return fail("the acknowledgement was sent already");
    Packet packet;
    packet.type = PacketKind::ack;
    packet.nsp = link->nsp;
    packet.id = impl_->id;
    packet.data = args.is_array() ? std::move(args) : Json::array({std::move(args)});
    return link->push(frames_of(link->parser, packet));
}

Client::Client(asio::any_io_executor ex, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

void Client::on_connect(ClientConnectHandler handler) const {
    std::lock_guard lock(impl_->mutex);
    impl_->connect_handler = std::move(handler);
}

void Client::on(std::string event, ClientEventHandler handler) const {
    std::lock_guard lock(impl_->mutex);
    impl_->events[std::move(event)] = std::move(handler);
}

void Client::on_close(ClientCloseHandler handler) const {
    std::lock_guard lock(impl_->mutex);
    impl_->close_handler = std::move(handler);
}

void Client::on_error(ClientErrorHandler handler) const {
    std::lock_guard lock(impl_->mutex);
    impl_->error_handler = std::move(handler);
}

asio::awaitable<Result<>> Client::connect() const {
    auto self = impl_;
    {
        std::lock_guard lock(self->mutex);
        if (self->phase != Impl::Phase::idle) co_return fail("socket.io client: connect() was called already");
        if (self->stopping) co_return fail("socket.io client disconnected");
        self->phase = Impl::Phase::connecting;
    }
    auto link = co_await self->open_link();
    {
        std::lock_guard lock(self->mutex);
        if (!link) {
            self->phase = Impl::Phase::closed;
            co_return fail(std::move(link.error()));
        }
        if (self->stopping) {
            (*link)->ws.abort();
            self->phase = Impl::Phase::closed;
            co_return fail("socket.io client disconnected");
        }
        self->link = *link;
        self->sid = (*link)->sid;
        self->phase = Impl::Phase::connected;
    }
    // Not under the lock: the task may start right here and take it.
    zel::spawn(self->ex, Impl::run(self, *link), "socket.io client");
    co_return Result<>{};
}

Result<> Client::emit(std::string_view event, Json args) const {
    if (is_reserved_event(event)) return fail("reserved socket.io event name: " + std::string(event));
    auto link = impl_->current();
    if (!link) return fail(std::string(not_connected));
    Packet packet;
    packet.type = PacketKind::event;
    packet.nsp = link->nsp;
    Json data = Json::array({std::string(event)});
    if (args.is_array()) {
        for (auto& a : args) data.push_back(std::move(a));
    } else {
        data.push_back(std::move(args));
    }
    packet.data = std::move(data);
    return link->push(frames_of(link->parser, packet));
}

asio::awaitable<Result<AckPayload>> Client::emit_with_ack(std::string_view event, Json args,
                                                          std::chrono::milliseconds timeout) const {
    if (is_reserved_event(event)) co_return fail("reserved socket.io event name: " + std::string(event));
    auto link = impl_->current();
    if (!link) co_return fail(std::string(not_connected));
    auto wait = std::make_shared<ClientAckWait>();
    auto id = link->add_pending(wait);
    if (!id) co_return fail(std::move(id.error()));
    // However this call ends (its caller may drop it), the registration goes.
    struct Forget {
        std::shared_ptr<Link> link;
        uint64_t id;
        ~Forget() { link->take_pending(id); }
    } forget{link, *id};

    Packet packet;
    packet.type = PacketKind::event;
    packet.nsp = link->nsp;
    packet.id = *id;
    Json data = Json::array({std::string(event)});
    if (args.is_array()) {
        for (auto& a : args) data.push_back(std::move(a));
    } else {
        data.push_back(std::move(args));
    }
    packet.data = std::move(data);
    if (auto r = link->push(frames_of(link->parser, packet)); !r) co_return fail(std::move(r.error()));

    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto outcome = wait->take()) co_return std::move(*outcome);
        const auto now = Clock::now();
        if (now >= deadline) break;
        co_await wait->wake->wait_for(deadline - now);
    }
    // Gone from the table first, so that an acknowledgement on its way now
    // is dropped rather than half delivered.
    link->take_pending(*id);
    if (auto outcome = wait->take()) co_return std::move(*outcome);
    co_return fail(std::string(ack_timed_out));
}

asio::awaitable<void> Client::disconnect() const {
    auto self = impl_;
    std::shared_ptr<Link> link;
    std::optional<net::WebSocket> attempt;
    {
        std::lock_guard lock(self->mutex);
        if (self->stopping) co_return;
        self->stopping = true;
        link = self->link;
        attempt = self->attempt;
        if (self->phase == Impl::Phase::idle) self->phase = Impl::Phase::closed;
    }
    self->stop_wake->notify();
    if (attempt) attempt->abort();
    if (!link) co_return;
    Packet leave;
    leave.type = PacketKind::disconnect;
    leave.nsp = link->nsp;
    (void)link->push(frames_of(link->parser, leave));
    link->finish(kClientDisconnect, true);
    // The writer sends the DISCONNECT and the close frame, within the grace.
    co_await link->writer_done->wait_for(kClientCloseGrace + std::chrono::milliseconds(500));
}

bool Client::connected() const {
    auto link = impl_->current();
    return link && !link->is_closing();
}

std::string Client::id() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sid;
}

}  // namespace zel::sio
