/*
 * Runs the Socket.IO layer over an Engine.IO engine: the engine hands each new session to a
 * factory that makes a SessionClient, which decodes the session's wire messages into packets and
 * dispatches CONNECT, DISCONNECT, EVENT and ACK. Joining a namespace creates a Socket::Impl,
 * listed both in the session's entries and in the namespace's id map; leaving removes it from
 * both, wakes every waiter and spawns the disconnect handlers. Event handlers run as spawned
 * tasks, at most `max_running_handlers` per socket, and the session's reader waits for a free
 * place before dispatching more. Acknowledgements pair an id with a timer that the reader cancels
 * once the answer is stored. Namespaces must all be added before sessions arrive.
 */
#include "sio/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/random.hpp"
#include "sio/ordered.hpp"
#include "sio/resumer.hpp"

namespace zel::sio {
namespace {

// Log target for the debug line written when a session is closed over a protocol error.
constexpr std::string_view kServerTarget = "zel_server::sio";


// Takes ownership of each message's bytes and keeps their order, one frame per message, which
// matters when one packet encodes to several messages.
std::vector<SharedFrame> to_frames(std::vector<WireMessage> messages) {
    std::vector<SharedFrame> frames;
    frames.reserve(messages.size());
    for (auto& m : messages) frames.push_back(make_frame(std::move(m)));
    return frames;
}

// The frames of an EVENT (`event` set) or ACK carrying `arg`. A spliceable
// argument is the frame's shared body, between the packet's head and tail:
// its bytes (the whole conversation list, say) are neither copied into the
// packet nor into any socket's queue.
std::vector<SharedFrame> spliced_frames(std::string_view nsp, std::optional<uint64_t> id,
                                        std::optional<std::string_view> event, const EncodedArg& arg) {
    // A non-spliceable argument is fully encoded, possibly into several frames; a spliceable one
    // always yields exactly one frame, flagged binary or not as `splice_around` reports.
    if (!arg.spliceable()) return to_frames(detail::encode_spliced(nsp, id, event, arg));
    auto around = detail::splice_around(arg.parser(), nsp, id, event);
    std::vector<SharedFrame> frames;
    frames.push_back(make_frame(around.binary, around.head, arg.shared_bytes(), std::move(around.tail)));
    return frames;
}

// Any close reason not listed here, through the default branch, is reported to disconnect handlers
// as transport_error.
DisconnectReason from_close(CloseReason r) {
    switch (r) {
        case CloseReason::ping_timeout: return DisconnectReason::ping_timeout;
        case CloseReason::server_close: return DisconnectReason::server_shutting_down;
        case CloseReason::transport_close: return DisconnectReason::transport_close;
        default: return DisconnectReason::transport_error;
    }
}

// Taking handler and socket by value puts them in the coroutine frame, so a spawned run does not
// depend on the caller's vector or handle still existing.
asio::awaitable<void> run_disconnect(DisconnectHandler h, Socket s, DisconnectReason reason) {
    co_await h(std::move(s), reason);
}
asio::awaitable<void> run_connect(ConnectHandler h, Socket s, std::optional<Json> auth) {
    co_await h(std::move(s), std::move(auth));
}

// A few entries by name: a socket has a handful of events, a session a
// handful of namespaces. A vector searched in order holds no bucket array,
// which a hash map allocates with its first entry, and every idle session
// holds both.
template <class T>
using NamedEntries = std::vector<std::pair<std::string, T>>;

// Linear search returning the first match, or `end()` when the name is absent; callers keep names
// unique, so the first match is the only one.
template <class T>
typename NamedEntries<T>::iterator find_entry(NamedEntries<T>& entries, std::string_view name) {
    return std::find_if(entries.begin(), entries.end(), [name](const auto& e) { return e.first == name; });
}

// A one-shot slot for an acknowledgement the server waits for.
struct AckWait {
    // The timer is bound to the executor of the coroutine that waits on it; the reader posts its
    // cancel onto that executor.
    explicit AckWait(asio::any_io_executor ex) : timer(std::move(ex)) {}
    // Serves as the wake-up: an arriving acknowledgement cancels it early, while plain expiry
    // means the wait timed out.
    asio::steady_timer timer;
    // Guards `args`, written by the session's reader and read by the waiting emitter.
    std::mutex mutex;
    // Set only when the acknowledgement arrived; still empty after the wake means timeout or
    // disconnect.
    std::optional<Json> args;
};

}  // namespace

// The return after the switch covers values outside the enumerators, which get the transport close
// text.
std::string_view to_string(DisconnectReason reason) {
    switch (reason) {
        case DisconnectReason::client_namespace_disconnect: return "client namespace disconnect";
        case DisconnectReason::server_namespace_disconnect: return "server namespace disconnect";
        case DisconnectReason::transport_close: return "transport close";
        case DisconnectReason::transport_error: return "transport error";
        case DisconnectReason::ping_timeout: return "ping timeout";
        case DisconnectReason::server_shutting_down: return "server shutting down";
    }
    return "transport close";
}

struct Namespace::Impl {
    std::string path;
    ConnectHandler on_connect;
    // Guards `sockets` only; `path` and `on_connect` are set once in `add_namespace`.
    mutable std::mutex mutex;
    // Keyed by socket id, so `sockets()` lists sockets in id order and `get` is a map lookup; ids
    // are redrawn on collision, so they are unique here.
    std::map<std::string, std::shared_ptr<Socket::Impl>> sockets;
};

// Shared by every SessionClient and socket through shared_ptr; the engine's session factory holds
// it only weakly.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::any_io_executor e, ServerOptions o) : ex(std::move(e)), options(o) {}

    asio::any_io_executor ex;
    ServerOptions options;
    std::vector<std::shared_ptr<Namespace::Impl>> namespaces;  // fixed after start-up
    std::unique_ptr<Engine> engine;

    // Scans in insertion order, so with duplicate paths the first added namespace wins; nullptr
    // leads to a CONNECT_ERROR reply.
    std::shared_ptr<Namespace::Impl> find(std::string_view path) const {
        for (const auto& ns : namespaces)
            if (ns->path == path) return ns;
        return nullptr;
    }
};

// One Engine.IO session seen from Socket.IO: its decoder and its sockets.
// (Not named Client: that is the library's public Socket.IO client, and two
// classes of one name in one namespace would share their inline members.)
class SessionClient final : public SessionHandler, public std::enable_shared_from_this<SessionClient> {
public:
    // Each session gets its own decoder, since a decoder keeps a partly received packet between
    // messages; the connect timer is created here but armed only by `start_connect_timer`.
    SessionClient(std::shared_ptr<Server::Impl> server, std::shared_ptr<EngineSession> session)
        : server_(std::move(server)), session_(std::move(session)), decoder_(make_decoder(server_->options.parser)),
          connect_timer_(std::make_unique<asio::steady_timer>(server_->ex)) {}

    void start_connect_timer();
    asio::awaitable<void> on_message(WireMessage message) override;
    void on_close(CloseReason reason) override;

    // The send path is packet, then encoded messages, then shared frames, then the session; the
    // session's result is returned as is.
    Result<> send(const Packet& p) { return send_messages(encode(server_->options.parser, p)); }
    Result<> send_messages(std::vector<WireMessage> messages) { return send_frames(to_frames(std::move(messages))); }
    Result<> send_frames(std::span<const SharedFrame> frames) { return session_->send(frames); }
    // The batch form lets a broadcast queue on every session first and flush the wake-ups once at
    // the end.
    Result<> send_frames(std::span<const SharedFrame> frames, detail::WakeBatch& batch) {
        return session_->send(frames, batch);
    }
    void leave(const std::string& nsp, DisconnectReason reason, bool tell_client);

    std::shared_ptr<Server::Impl> server_;
    std::shared_ptr<EngineSession> session_;

private:
    // Returns a copy of the pointer so the socket stays alive after the lock is released, even if
    // `leave` erases the entry meanwhile.
    std::shared_ptr<Socket::Impl> socket_for(const std::string& nsp) {
        std::lock_guard lock(mutex_);
        auto it = find_entry(sockets_, nsp);
        return it == sockets_.end() ? nullptr : it->second;
    }
    // Any protocol error ends the whole session, every namespace on it, not only the namespace the
    // packet named.
    void protocol_error(std::string_view why) {
        log::debug(kServerTarget, "closing Socket.IO session", {{"sid", session_->sid()}, {"error", std::string(why)}});
        session_->close();
    }

    std::unique_ptr<Decoder> decoder_;
    // Guards `sockets_`, `joined_once_` and `connect_timer_`.
    std::mutex mutex_;
    // At most one entry per namespace, since a second CONNECT for the same namespace closes the
    // session.
    NamedEntries<std::shared_ptr<Socket::Impl>> sockets_;  // by namespace
    // Never reset, so leaving every namespace later does not re-arm the connect timeout.
    bool joined_once_ = false;
    // Until the first namespace is joined or the session closes; let go
    // then (which cancels its wait), so a session holds no timer for life.
    std::unique_ptr<asio::steady_timer> connect_timer_;  // under mutex_ once started
};

// One namespace membership of one session, shared by the session's entries, the namespace map,
// Socket handles, AckSender and HandlerSlot.
struct Socket::Impl {
    std::string id;
    std::string nsp;
    std::string session_id;
    // Weak, so a socket does not keep its session alive; `send_on` fails once it expires.
    std::weak_ptr<SessionClient> client;
    std::shared_ptr<Namespace::Impl> ns;
    std::shared_ptr<Server::Impl> server;

    // Guards every field below it.
    mutable std::mutex mutex;
    // True from creation; `leave` sets it false exactly once, after which `on` and `on_disconnect`
    // are ignored and sends fail.
    bool connected = true;
    // Held as shared_ptr to const so `run_event` keeps the handler it started with even if `on`
    // replaces the entry meanwhile.
    NamedEntries<std::shared_ptr<const DetailedEventHandler>> handlers;
    std::vector<DisconnectHandler> on_disconnect;
    size_t running = 0;                          // event handlers running now
    std::shared_ptr<Notifier> slot_waiter;  // the session's reader, waiting for one to end
    std::vector<std::shared_ptr<Notifier>> gone_waiters;  // `until_gone` calls waiting
    // Acknowledgement ids count up per socket from 0 under the mutex; an entry leaves `acks`
    // through whichever comes first of the answer, the timeout, a failed send or `leave`.
    uint64_t next_ack = 0;
    std::unordered_map<uint64_t, std::shared_ptr<AckWait>> acks;
};

struct AckSender::Impl {
    std::shared_ptr<Socket::Impl> socket;
    uint64_t id;
    // `exchange(true)` makes the acknowledgement one-shot across copies of the AckSender and
    // across threads.
    std::atomic<bool> sent{false};
};

namespace {

// A running event handler's place among its socket's `max_running_handlers`;
// given back when the handler ends, however it ends.
class HandlerSlot {
public:
    // Adopts a place already counted in `running` by the caller; construction does not increment
    // it.
    explicit HandlerSlot(std::shared_ptr<Socket::Impl> socket) : socket_(std::move(socket)) {}
    // A moved-from slot holds a null socket, so only the last holder gives the place back.
    HandlerSlot(HandlerSlot&& other) noexcept = default;
    HandlerSlot& operator=(HandlerSlot&&) = delete;
    // Decrements `running` and wakes the reader, if it waits, so it can dispatch the next event.
    ~HandlerSlot() {
        if (!socket_) return;
        std::shared_ptr<Notifier> waiter;
        {
            std::lock_guard lock(socket_->mutex);
            --socket_->running;
            // Moving the waiter out clears it, so each registered wait is woken once.
            waiter = std::move(socket_->slot_waiter);
        }
        if (waiter) waiter->notify();
    }

private:
    std::shared_ptr<Socket::Impl> socket_;
};

// Runs a handler as its own coroutine frame that holds the handler, so a
// handler object that is replaced meanwhile cannot pull its captures from
// under the running call.
asio::awaitable<void> run_event(std::shared_ptr<const DetailedEventHandler> h, Socket s, Json args, EventInfo info,
                                AckSender ack, HandlerSlot slot) {
    // The slot is a parameter, so it is destroyed with the coroutine frame and the place is
    // returned whether the handler returns or throws.
    co_await (*h)(std::move(s), std::move(args), std::move(info), std::move(ack));
    (void)slot;
}

enum class SlotWait { taken, socket_gone, timed_out };

// Waits until the socket runs fewer than `max_running_handlers` event
// handlers and takes a place; the caller is the session's reader, so the
// transport is not read meanwhile.
asio::awaitable<SlotWait> wait_for_slot(std::shared_ptr<Socket::Impl> sock, std::chrono::milliseconds limit) {
    // One notifier serves all rounds of the loop; it is stored under the socket lock so a
    // finishing handler or `leave` can wake it.
    auto waker = Notifier::make();
    // The deadline is fixed once, so wake-ups do not extend the limit: with a 5 s limit and a wake
    // after 2 s, the next wait is at most 3 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(sock->mutex);
            // `leave` wakes the waiter after clearing `connected`, so a departing socket ends the
            // wait here rather than at the deadline.
            if (!sock->connected) co_return SlotWait::socket_gone;
            if (sock->running < max_running_handlers) {
                ++sock->running;
                co_return SlotWait::taken;
            }
            // Set under the lock that a finishing handler takes it by.
            sock->slot_waiter = waker;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return SlotWait::timed_out;
        // Returns on notify or at the deadline; the loop then checks the count again before taking
        // a place.
        co_await waker->wait_for(deadline - now);
    }
}

// The client is locked before the socket mutex is taken, and the send runs after the mutex is
// released, so the socket lock is never held across a session send.
Result<> send_on(const std::shared_ptr<Socket::Impl>& s, std::vector<SharedFrame> frames) {
    auto client = s->client.lock();
    {
        std::lock_guard lock(s->mutex);
        if (!s->connected || !client) return fail("socket disconnected");
    }
    return client->send_frames(frames);
}

Result<> send_on(const std::shared_ptr<Socket::Impl>& s, std::vector<WireMessage> messages) {
    return send_on(s, to_frames(std::move(messages)));
}

// The data array is the event name followed by exactly one argument.
Packet event_packet(const std::string& nsp, std::string_view event, const Json& arg) {
    Packet p;
    p.type = PacketKind::event;
    p.nsp = nsp;
    p.data = Json::array({std::string(event), arg});
    return p;
}

}  // namespace

// Runs from the engine's factory after construction, because `weak_from_this` only works once a
// shared_ptr owns the object.
void SessionClient::start_connect_timer() {
    // Before the session has its handler: nothing else uses the timer yet.
    connect_timer_->expires_after(server_->options.connect_timeout);
    std::weak_ptr<SessionClient> weak = weak_from_this();
    connect_timer_->async_wait([weak](const boost::system::error_code& ec) {
        // An error means the wait was cancelled, which happens when the timer is destroyed on join
        // or close.
        if (ec) return;
        if (auto self = weak.lock()) {
            bool joined;
            {
                std::lock_guard lock(self->mutex_);
                joined = self->joined_once_;
            }
            // A session that joins no namespace within `connect_timeout` is closed.
            if (!joined) self->session_->close();
        }
    });
}

asio::awaitable<void> SessionClient::on_message(WireMessage message) {
    // The decoder yields an error, nothing yet, or a whole packet.
    auto decoded = decoder_->feed(message);
    if (!decoded) {
        protocol_error(decoded.error().message());
        co_return;
    }
    if (!*decoded) co_return;  // attachments still to come
    Packet packet = std::move(**decoded);

    switch (packet.type) {
        case PacketKind::connect: {
            auto ns = server_->find(packet.nsp);
            if (!ns) {
                Packet refuse;
                refuse.type = PacketKind::connect_error;
                refuse.nsp = packet.nsp;
                // The send result is ignored: the refusal is best effort and the session stays
                // open.
                refuse.data = Json{{"message", "Invalid namespace"}};
                (void)send(refuse);
                co_return;
            }
            // The socket is fully built before any lock is taken, so only registration happens
            // under the locks.
            auto sock = std::make_shared<Socket::Impl>();
            sock->nsp = packet.nsp;
            sock->session_id = session_->sid();
            sock->client = weak_from_this();
            sock->ns = ns;
            sock->server = server_;
            bool twice = false;
            std::unique_ptr<asio::steady_timer> connect_timer;  // let go outside the lock
            {
                // Lock order here is the session mutex, then the namespace mutex; `leave` takes
                // them one at a time, never nested.
                std::lock_guard lock(mutex_);
                twice = find_entry(sockets_, packet.nsp) != sockets_.end();
                if (!twice) {
                    {
                        std::lock_guard ns_lock(ns->mutex);
                        // Draws random ids until one is unused in this namespace.
                        do sock->id = random_url_id();
                        while (ns->sockets.contains(sock->id));
                        ns->sockets.emplace(sock->id, sock);
                    }
                    sockets_.emplace_back(packet.nsp, sock);
                    joined_once_ = true;
                    // Moving the timer out ends its life after the lock, which cancels the pending
                    // timeout wait.
                    connect_timer = std::move(connect_timer_);
                }
            }
            connect_timer.reset();
            if (twice) {
                // A second CONNECT for a joined namespace: a broken client.
                protocol_error("namespace joined twice");
                co_return;
            }
            Packet reply;
            reply.type = PacketKind::connect;
            reply.nsp = packet.nsp;
            // The reply tells the client its socket id in this namespace.
            reply.data = Json{{"sid", sock->id}};
            (void)send(reply);
            std::optional<Json> auth;
            // Only an object payload counts as auth; anything else reaches the handler as nullopt.
            if (packet.data && packet.data->is_object()) auth = std::move(*packet.data);
            // Awaited here: the socket's next packet waits for its handlers.
            co_await run_connect(ns->on_connect, Socket(sock), std::move(auth));
            co_return;
        }
        case PacketKind::disconnect:
            // Leaves without sending DISCONNECT back; a namespace that was not joined is ignored
            // by `leave`.
            leave(packet.nsp, DisconnectReason::client_namespace_disconnect, false);
            co_return;
        case PacketKind::event:
        case PacketKind::binary_event: {
            auto sock = socket_for(packet.nsp);
            if (!sock) {
                protocol_error("event for a namespace not joined");
                co_return;
            }
            // A malformed event array is dropped silently, not treated as a protocol error.
            if (!packet.data || !packet.data->is_array() || packet.data->empty() || !(*packet.data)[0].is_string())
                co_return;
            // A reference into the packet, which lives until this coroutine returns.
            const std::string& name = (*packet.data)[0].get_ref<const std::string&>();
            std::shared_ptr<const DetailedEventHandler> handler;
            bool slot_free = false;
            {
                std::lock_guard lock(sock->mutex);
                // Handler lookup and place reservation happen under one lock; an unknown event
                // returns before reserving anything.
                auto it = find_entry(sock->handlers, name);
                if (it != sock->handlers.end()) {
                    handler = it->second;
                    slot_free = sock->running < max_running_handlers;
                    if (slot_free) ++sock->running;
                }
            }
            if (!handler) co_return;
            auto ex = co_await asio::this_coro::executor;
            // Waiting here blocks the session's reader, so no further packet of this session is
            // decoded meanwhile.
            if (!slot_free) {
                auto waited = co_await wait_for_slot(sock, server_->options.handler_wait);
                if (waited == SlotWait::socket_gone) co_return;
                if (waited == SlotWait::timed_out) {
                    protocol_error("event handlers ran past the wait limit");
                    co_return;
                }
            }
            // Adopts the place counted either just above or by `wait_for_slot`.
            HandlerSlot slot(sock);
            Json args = Json::array();
            // Moves the elements after the name: `["msg", 1, {"a":2}]` gives args `[1, {"a":2}]`.
            auto& arr = packet.data->get_ref<Json::array_t&>();
            args.get_ref<Json::array_t&>().reserve(arr.size() - 1);
            for (size_t i = 1; i < arr.size(); ++i) args.push_back(std::move(arr[i]));
            // Indices in repeated keys count the event name as 0, which is why
            // `repeated_keys(arg)` looks for `arg + 1`.
            EventInfo info(std::move(packet.repeated_keys));
            AckSender ack;
            // Without an id the AckSender stays empty, and its `send` fails with "no
            // acknowledgement was asked for".
            if (packet.id) {
                auto impl = std::make_shared<AckSender::Impl>();
                impl->socket = sock;
                impl->id = *packet.id;
                ack = AckSender(std::move(impl));
            }
            // The event runs as a task of its own on this connection's
            // executor, so its answer is written without a thread hop.
            zel::spawn(ex,
                       run_event(std::move(handler), Socket(sock), std::move(args), std::move(info), std::move(ack),
                                 std::move(slot)),
                       "socket.io event");
            co_return;
        }
        case PacketKind::ack:
        case PacketKind::binary_ack: {
            auto sock = socket_for(packet.nsp);
            // Acks for an unjoined namespace or without an id are ignored.
            if (!sock || !packet.id) co_return;
            std::shared_ptr<AckWait> wait;
            {
                std::lock_guard lock(sock->mutex);
                auto it = sock->acks.find(*packet.id);
                if (it == sock->acks.end()) co_return;  // unknown or late: ignored
                wait = it->second;
                sock->acks.erase(it);
            }
            {
                std::lock_guard lock(wait->mutex);
                // Stored before the cancel is posted, so the woken emitter sees the answer; a
                // missing payload becomes an empty array.
                wait->args = packet.data ? std::move(*packet.data) : Json::array();
            }
            // Cancelling on the timer's own executor wakes `emit_with_ack` before its timeout.
            asio::post(wait->timer.get_executor(), [wait] { wait->timer.cancel(); });
            co_return;
        }
        case PacketKind::connect_error:
            // Only a server sends CONNECT_ERROR, so one from the client closes the session.
            protocol_error("CONNECT_ERROR from a client");
            co_return;
    }
}

// Removing the entry first makes a second `leave` for the same namespace return early; the
// `connected` check below stops any repeat on the socket itself.
void SessionClient::leave(const std::string& nsp, DisconnectReason reason, bool tell_client) {
    std::shared_ptr<Socket::Impl> sock;
    {
        std::lock_guard lock(mutex_);
        auto it = find_entry(sockets_, nsp);
        if (it == sockets_.end()) return;
        sock = it->second;
        sockets_.erase(it);
    }
    std::vector<DisconnectHandler> handlers;
    std::shared_ptr<Notifier> slot_waiter;
    std::vector<std::shared_ptr<Notifier>> gone_waiters;
    {
        std::lock_guard lock(sock->mutex);
        if (!sock->connected) return;
        sock->connected = false;
        // Disconnect handlers are taken out and run only after every lock is released.
        handlers.swap(sock->on_disconnect);
        // Dropping the event handlers releases their captures, since no event can reach this
        // socket now.
        sock->handlers.clear();
        // Each pending `emit_with_ack` wakes, finds no answer and `connected` false, and fails
        // with "socket disconnected".
        for (auto& [id, wait] : sock->acks) asio::post(wait->timer.get_executor(), [wait] { wait->timer.cancel(); });
        sock->acks.clear();
        slot_waiter = std::move(sock->slot_waiter);
        gone_waiters.swap(sock->gone_waiters);
    }
    // The reader in `wait_for_slot`, if any, wakes and returns `socket_gone`.
    if (slot_waiter) slot_waiter->notify();
    for (auto& waiter : gone_waiters) waiter->notify();
    {
        std::lock_guard lock(sock->ns->mutex);
        sock->ns->sockets.erase(sock->id);
    }
    // Only a server-side disconnect tells the client; client-initiated and close-driven leaves do
    // not.
    if (tell_client) {
        Packet p;
        p.type = PacketKind::disconnect;
        p.nsp = nsp;
        (void)send(p);
    }
    // Handlers are spawned on the server executor, not awaited, each with its own copy of the
    // socket handle.
    for (auto& h : handlers) zel::spawn(server_->ex, run_disconnect(h, Socket(sock), reason), "socket.io disconnect");
}

// The timer is released and the namespace names copied under the lock, then `leave` is called
// outside it because `leave` takes `mutex_` itself.
void SessionClient::on_close(CloseReason reason) {
    std::unique_ptr<asio::steady_timer> connect_timer;  // let go outside the lock
    std::vector<std::string> joined;
    {
        std::lock_guard lock(mutex_);
        connect_timer = std::move(connect_timer_);
        for (const auto& [nsp, _] : sockets_) joined.push_back(nsp);
    }
    for (const auto& nsp : joined) leave(nsp, from_close(reason), false);
}

// --- Socket ------------------------------------------------------------------

const std::string& Socket::id() const { return impl_->id; }
const std::string& Socket::nsp() const { return impl_->nsp; }
const std::string& Socket::session_id() const { return impl_->session_id; }

bool Socket::connected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connected;
}

// Wraps a plain handler as a detailed one that drops the EventInfo.
void Socket::on(std::string event, EventHandler handler) const {
    DetailedEventHandler detailed = [h = std::move(handler)](Socket s, Json args, EventInfo, AckSender ack) {
        return h(std::move(s), std::move(args), std::move(ack));
    };
    on(std::move(event), std::move(detailed));
}

// A later registration for the same event replaces the earlier one; registering on a disconnected
// socket does nothing.
void Socket::on(std::string event, DetailedEventHandler handler) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->connected) return;
    auto h = std::make_shared<const DetailedEventHandler>(std::move(handler));
    if (auto it = find_entry(impl_->handlers, event); it != impl_->handlers.end()) it->second = std::move(h);
    else impl_->handlers.emplace_back(std::move(event), std::move(h));
}

// --- EventInfo -------------------------------------------------------------------

std::span<const std::string> EventInfo::repeated_keys(std::size_t arg) const {
    // Gives an empty span when no repeated keys were recorded for that argument.
    for (const auto& r : repeated_)
        if (r.index == arg + 1) return r.keys;
    return {};
}

// Ignored once disconnected, so a handler added after `leave` never runs.
void Socket::on_disconnect(DisconnectHandler handler) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->connected) return;
    impl_->on_disconnect.push_back(std::move(handler));
}

Result<> Socket::emit(std::string_view event, const Json& arg) const {
    return send_on(impl_, encode(impl_->server->options.parser, event_packet(impl_->nsp, event, arg)));
}

// The null id means no acknowledgement is requested.
Result<> Socket::emit(std::string_view event, const OrderedJson& arg) const {
    return send_on(impl_, detail::encode_ordered(impl_->server->options.parser, impl_->nsp, std::nullopt, event, arg));
}

asio::awaitable<Result<Json>> Socket::emit_with_ack(std::string_view event, Json arg) const {
    // The timer is bound to the caller's executor, where the reader's cancel is posted.
    auto ex = co_await asio::this_coro::executor;
    auto wait = std::make_shared<AckWait>(ex);
    uint64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->connected) co_return fail("socket disconnected");
        // The id is reserved and the wait registered before sending, so an answer that arrives at
        // once still finds its entry.
        id = impl_->next_ack++;
        impl_->acks.emplace(id, wait);
    }
    Packet p = event_packet(impl_->nsp, event, arg);
    p.id = id;
    // On a failed send the entry is removed and the send error returned.
    if (auto sent = send_on(impl_, encode(impl_->server->options.parser, p)); !sent) {
        std::lock_guard lock(impl_->mutex);
        impl_->acks.erase(id);
        co_return fail(sent.error());
    }
    wait->timer.expires_after(impl_->server->options.ack_timeout);
    // The wait's error code is ignored; the outcome depends only on whether `args` was set.
    co_await wait->timer.async_wait(use_tuple);
    {
        std::lock_guard lock(wait->mutex);
        if (wait->args) co_return std::move(*wait->args);
    }
    // Removes the entry in case the timeout won; after an answer or `leave` it is already gone.
    std::lock_guard lock(impl_->mutex);
    impl_->acks.erase(id);
    // `connected` tells a timeout from a wake caused by `leave`.
    co_return fail(impl_->connected ? "acknowledgement timed out" : "socket disconnected");
}

namespace {

// A coroutine of its own that holds the socket, so the handle it was called
// on need not outlive the wait.
asio::awaitable<void> wait_until_gone(std::shared_ptr<Socket::Impl> socket) {
    // Registered under the socket lock, so `leave` either finds the waiter or the check below sees
    // the socket gone.
    auto waiter = Notifier::make();
    {
        std::lock_guard lock(socket->mutex);
        // An already disconnected socket returns at once.
        if (!socket->connected) co_return;
        socket->gone_waiters.push_back(waiter);
    }
    // However the wait ends (the socket left, or the wait was cancelled), the
    // waiter is taken off the list, so a long-lived socket keeps none.
    struct Unlist {
        // References stay valid because the socket pointer and the waiter both live in this frame.
        Socket::Impl& socket;
        const std::shared_ptr<Notifier>& waiter;
        ~Unlist() {
            std::lock_guard lock(socket.mutex);
            std::erase(socket.gone_waiters, waiter);
        }
    } unlist{*socket, waiter};
    (void)co_await waiter->wait();
}

}  // namespace

asio::awaitable<void> Socket::until_gone() const { return wait_until_gone(impl_); }

// Does nothing once the session is gone; otherwise leaves with the server reason and tells the
// client.
void Socket::disconnect() const {
    if (auto client = impl_->client.lock()) client->leave(impl_->nsp, DisconnectReason::server_namespace_disconnect, true);
}

// --- AckSender -----------------------------------------------------------------

Result<> AckSender::send(const Json& arg) const {
    if (!impl_) return fail("no acknowledgement was asked for");
    // The acknowledgement is marked sent before the send, so a failed send still uses it up.
    if (impl_->sent.exchange(true)) return fail("acknowledgement already sent");
    Packet p;
    p.type = PacketKind::ack;
    p.nsp = impl_->socket->nsp;
    p.id = impl_->id;
    // The ACK payload is a one-element array holding `arg`.
    p.data = Json::array({arg});
    return send_on(impl_->socket, encode(impl_->socket->server->options.parser, p));
}

Result<> AckSender::send(const OrderedJson& arg) const {
    if (!impl_) return fail("no acknowledgement was asked for");
    if (impl_->sent.exchange(true)) return fail("acknowledgement already sent");
    const auto& s = impl_->socket;
    return send_on(s, detail::encode_ordered(s->server->options.parser, s->nsp, impl_->id, std::nullopt, arg));
}

Result<> AckSender::send(const EncodedArg& arg) const {
    if (!impl_) return fail("no acknowledgement was asked for");
    const auto& s = impl_->socket;
    // The parser check comes before marking it sent, so a mismatch leaves the acknowledgement
    // still sendable.
    if (arg.parser() != s->server->options.parser) return fail("argument encoded for another parser");
    if (impl_->sent.exchange(true)) return fail("acknowledgement already sent");
    return send_on(s, spliced_frames(s->nsp, impl_->id, std::nullopt, arg));
}

// --- Namespace -------------------------------------------------------------------

const std::string& Namespace::path() const { return impl_->path; }

// A snapshot taken under the lock; sockets may leave after it is returned.
std::vector<Socket> Namespace::sockets() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Socket> out;
    out.reserve(impl_->sockets.size());
    for (const auto& [_, s] : impl_->sockets) out.emplace_back(s);
    return out;
}

std::optional<Socket> Namespace::get(std::string_view socket_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sockets.find(std::string(socket_id));
    if (it == impl_->sockets.end()) return std::nullopt;
    return Socket(it->second);
}

namespace {
// Targets are copied under the lock and sent to outside it; the same frames go to every socket
// without per-socket copies.
Result<> broadcast_frames(const std::shared_ptr<Namespace::Impl>& ns, std::span<const SharedFrame> frames) {
    std::vector<std::shared_ptr<Socket::Impl>> targets;
    {
        std::lock_guard lock(ns->mutex);
        targets.reserve(ns->sockets.size());
        for (const auto& [_, s] : ns->sockets) targets.push_back(s);
    }
    size_t failed = 0;
    detail::WakeBatch wakes;
    for (const auto& s : targets) {
        auto client = s->client.lock();
        // A socket counts as failed when its session is gone or its send fails; the others are
        // still sent to.
        if (!client || !client->send_frames(frames, wakes)) ++failed;
    }
    wakes.flush();
    // For example, 3 failures out of 10 give "broadcast failed for 3 socket(s)" while the other 7
    // got the event.
    if (failed) return fail("broadcast failed for " + std::to_string(failed) + " socket(s)");
    return {};
}
}  // namespace

// The parser is read from any socket, since all share the server's options; an empty namespace
// succeeds without sending anything.
Result<> Namespace::broadcast(std::string_view event, const Json& arg) const {
    auto parser = ParserKind::json;
    // The parser is the server's; every socket of a namespace shares it.
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->sockets.empty()) return {};
        parser = impl_->sockets.begin()->second->server->options.parser;
    }
    return broadcast_frames(impl_, to_frames(encode(parser, event_packet(impl_->path, event, arg))));
}

Result<> Namespace::broadcast(std::string_view event, const OrderedJson& arg) const {
    auto parser = ParserKind::json;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->sockets.empty()) return {};
        parser = impl_->sockets.begin()->second->server->options.parser;
    }
    return broadcast_frames(impl_, to_frames(detail::encode_ordered(parser, impl_->path, std::nullopt, event, arg)));
}

// An argument encoded for a different parser is refused before any frame is built.
Result<> Namespace::broadcast(std::string_view event, const EncodedArg& arg) const {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->sockets.empty()) return {};
        if (arg.parser() != impl_->sockets.begin()->second->server->options.parser)
            return fail("argument encoded for another parser");
    }
    return broadcast_frames(impl_, spliced_frames(impl_->path, std::nullopt, event, arg));
}

// --- Server ------------------------------------------------------------------------

Server::Server(asio::any_io_executor ex, ServerOptions options) : impl_(std::make_shared<Impl>(ex, options)) {
    // Weak, because the engine is owned by Impl and a strong capture would keep Impl alive for
    // ever.
    std::weak_ptr<Impl> weak = impl_;
    impl_->engine = std::make_unique<Engine>(ex, options.engine, [weak](std::shared_ptr<EngineSession> session) {
        auto server = weak.lock();
        auto client = std::make_shared<SessionClient>(server, std::move(session));
        // Armed before the handler reaches the engine, so no message can arrive while the timer is
        // being set.
        client->start_connect_timer();
        return std::static_pointer_cast<SessionHandler>(client);
    });
}

Server::~Server() = default;

// Appended without a lock, as `find` reads the list without one, so this belongs before any
// session connects; a duplicate path is shadowed by the earlier one.
void Server::add_namespace(std::string path, ConnectHandler on_connect) {
    auto ns = std::make_shared<Namespace::Impl>();
    ns->path = std::move(path);
    ns->on_connect = std::move(on_connect);
    impl_->namespaces.push_back(std::move(ns));
}

std::optional<Namespace> Server::of(std::string_view path) const {
    if (auto ns = impl_->find(path)) return Namespace(ns);
    return std::nullopt;
}

ParserKind Server::parser() const { return impl_->options.parser; }

void Server::close_all() { impl_->engine->close_all(); }

asio::any_io_executor Server::executor() const { return impl_->ex; }

asio::awaitable<net::Response> Server::handle(net::Request& req) {
    // The local copy keeps Impl alive across the suspension even if the Server is destroyed
    // meanwhile.
    auto impl = impl_;
    co_return co_await impl->engine->handle(req);
}

}  // namespace zel::sio
