// The connection to the host's KLV server (see native_peer.hpp).
//
// Threads of one peer, all joined when it is dropped from the manager's slot:
//   start thread   makes the one connection attempt and stores the peer;
//                  joined by the slot's destruction (an attempt takes at
//                  most about 5 s).
//   client thread  runs the Socket.IO client on an io_context of its own,
//                  serves the command channel (emits, disconnect) and the
//                  server's events, one at a time in arrival order.
//   worker         runs the request handler's blocking manager calls, so the
//                  client's io_context never blocks; the event handler awaits
//                  it, which keeps the order. Joined by the client thread.
//   relays         lifecycle relay, forwarder, output coordinator and its
//                  stream relays (peer_relay).
#include "brine_framework/native_peer.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/notifier.hpp"
#include "base/text.hpp"
#include "brine_framework/native_internal.hpp"
#include "sio/client.hpp"

namespace zel::brine {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// How long `connect` waits for the client thread's first answer; the client
// itself gives up on an attempt after 5 s.
constexpr auto kConnectResultLimit = std::chrono::seconds(20);
// Once the client has disconnected, what is left on its io_context (a close
// frame, timers) gets this long before the context is stopped.
constexpr auto kClientWindDown = std::chrono::seconds(3);
// A notification refused because the link's send queue is full is tried
// again at this pace, up to `kEmitLimit`.
constexpr auto kEmitRetry = std::chrono::milliseconds(20);

// ---- the worker --------------------------------------------------------------

// One blocking job and the reply it settles. A job dropped unrun (the peer is
// stopping) settles with an error reply, so its awaiting handler goes on.
struct JobState {
    std::mutex mutex;
    std::optional<json> reply;
    std::shared_ptr<Notifier> done = Notifier::make();

    void settle(json value) {
        {
            std::lock_guard lock(mutex);
            if (reply) return;
            reply = std::move(value);
        }
        done->notify();
    }
    std::optional<json> take() {
        std::lock_guard lock(mutex);
        return std::exchange(reply, std::nullopt);
    }
};

struct Job {
    std::function<json()> fn;
    std::shared_ptr<JobState> state;

    Job(std::function<json()> f, std::shared_ptr<JobState> s) : fn(std::move(f)), state(std::move(s)) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;
    ~Job() {
        if (state) state->settle(peer_error_reply("peer_error", "KLV peer is stopping"));
    }
};

class PeerWorker {
public:
    PeerWorker() {
        auto [tx, rx] = make_channel<Job>(kQueue);
        jobs_.emplace(std::move(tx));
        thread_ = std::thread(run, std::move(rx));
    }
    ~PeerWorker() { stop(); }
    PeerWorker(const PeerWorker&) = delete;
    PeerWorker& operator=(const PeerWorker&) = delete;

    // Lets the queued jobs run, then ends and joins the thread.
    void stop() {
        jobs_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Runs `fn` on the worker and resumes the caller with its reply.
    asio::awaitable<json> run_job(std::function<json()> fn) {
        auto state = std::make_shared<JobState>();
        if (!jobs_ || jobs_->try_send(Job(std::move(fn), state)) != ChannelSend::sent)
            co_return peer_error_reply("peer_error", "KLV peer is busy or stopping");
        for (;;) {
            if (auto reply = state->take()) co_return std::move(*reply);
            co_await state->done->wait_for(std::chrono::seconds(1));
        }
    }

private:
    // The client's reader awaits each handler, so one job at a time is the
    // rule; the bound only guards that rule.
    static constexpr size_t kQueue = 16;

    static void run(ChannelReceiver<Job> jobs) {
        for (;;) {
            auto job = jobs.recv_for(kRelayPoll);
            if (job) {
                auto state = std::exchange(job->state, nullptr);
                state->settle(job->fn());
                continue;
            }
            if (jobs.timed_out()) continue;
            return;
        }
    }

    std::optional<ChannelSender<Job>> jobs_;
    std::thread thread_;
};

// ---- the client thread -------------------------------------------------------

// What the client's event handlers share.
struct ClientShared {
    PeerShellInputOps ops;
    std::shared_ptr<PeerSubscriptions> subscriptions;
    ChannelSender<OutputWake> wake;
    PeerWorker worker;
};

struct ClientThreadArgs {
    BrineNativeManager manager;
    BrinePeerConnectOptions options;
    ChannelSender<Result<>> result;
    ChannelSender<OutputWake> wake;
    ChannelReceiver<PeerClientCommand> commands;
    std::shared_ptr<Notifier> command_wake;
    std::shared_ptr<PeerSubscriptions> subscriptions;
    std::shared_ptr<std::atomic<bool>> stop;
};

asio::awaitable<void> on_subscriptions(std::shared_ptr<ClientShared> shared, sio::Json args, bool binary) {
    // An unreadable list empties the set like an empty one.
    auto ids = read_subscriptions(first_payload_value(args, binary)).value_or(std::set<std::string>{});
    {
        std::lock_guard lock(shared->subscriptions->mutex);
        shared->subscriptions->ids = std::move(ids);
    }
    (void)shared->wake.try_send(OutputWake{});  // full: a wake is already pending
    co_return;
}

asio::awaitable<void> on_request(std::shared_ptr<ClientShared> shared, sio::Json args, bool binary,
                                 sio::ClientAck ack) {
    std::function<json()> job = [payload = first_payload_value(args, binary), ops = shared->ops] {
        return handle_peer_request(payload, ops);
    };
    json reply = co_await shared->worker.run_job(std::move(job));
    // Without an acknowledgement id the reply goes nowhere; the write happened.
    if (ack.wanted()) (void)ack.send(json::array({std::move(reply)}));
}

// One notification; a full send queue (the server stopped reading) is waited
// out for at most `kEmitLimit`, unless the peer is stopping.
asio::awaitable<Result<>> emit_notification(const sio::Client& client, const KlvJsonRpcNotification& notification,
                                            const std::atomic<bool>& stop) {
    const json value = notification.to_json();
    const auto deadline = Clock::now() + kEmitLimit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto sent = client.emit(kNotificationEvent, json::array({value}));
        if (sent) co_return Result<>{};
        const bool full = sent.error().message() == sio::Client::send_buffer_full;
        if (!full || stop.load() || Clock::now() >= deadline)
            co_return fail(Error("failed to emit KLV peer notification: " + sent.error().full()));
        timer.expires_after(kEmitRetry);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Serves commands in arrival order until a disconnect or until every handle
// is gone; then the client is disconnected in any case.
asio::awaitable<void> serve_commands(sio::Client client, ClientThreadArgs& args) {
    bool disconnected = false;
    for (;;) {
        auto command = args.commands.try_recv();
        if (!command) {
            if (args.commands.disconnected()) break;
            co_await args.command_wake->wait_for(kRelayPoll);
            continue;
        }
        if (command->kind == PeerClientCommand::Kind::Disconnect) {
            co_await client.disconnect();
            disconnected = true;
            (void)command->reply.try_send(Result<>{});
            break;
        }
        auto emitted = co_await emit_notification(client, command->notification, *args.stop);
        (void)command->reply.try_send(std::move(emitted));
    }
    if (!disconnected) co_await client.disconnect();
}

asio::awaitable<void> client_main(ClientThreadArgs& args, std::shared_ptr<ClientShared> shared) {
    const BrineNativeEnv& env = args.manager.env();
    const json auth = klv_peer_auth(derive_api_token(env.secret), args.manager.store().runtime_id,
                                    std::to_string(::getpid()));
    auto url = klv_socket_url(args.options.url);
    if (!url) {
        (void)args.result.try_send(fail(std::move(url.error())));
        co_return;
    }

    sio::ClientOptions options;
    options.url = *url;
    options.nsp = std::string(kKlvNamespace);
    options.auth = auth;
    // Our client reconnects after a lost link and after a server disconnect
    // alike, with delays from 1 s doubling to 5 s.
    options.reconnect = args.options.reconnect || args.options.reconnect_on_disconnect;
    sio::Client client(co_await asio::this_coro::executor, std::move(options));
    client.on(std::string(kSubscriptionsEvent), [shared](sio::Client, sio::Json a, bool binary, sio::ClientAck) {
        return on_subscriptions(shared, std::move(a), binary);
    });
    client.on(std::string(kRequestEvent), [shared](sio::Client, sio::Json a, bool binary, sio::ClientAck ack) {
        return on_request(shared, std::move(a), binary, std::move(ack));
    });

    auto connected = co_await client.connect();
    if (!connected) {
        (void)args.result.try_send(fail(std::move(connected.error())));
        co_return;
    }
    (void)args.result.try_send(Result<>{});
    co_await serve_commands(client, args);
}

void run_client_thread(ClientThreadArgs args) {
    auto shared = std::make_shared<ClientShared>();
    shared->ops = manager_shell_input_ops(args.manager);
    shared->subscriptions = args.subscriptions;
    shared->wake = args.wake;
    {
        asio::io_context io;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(io, client_main(args, shared), [finished](std::exception_ptr) { finished->store(true); });
        std::optional<Clock::time_point> finished_at;
        while (!io.stopped()) {
            io.run_for(kRelayPoll);
            if (!finished->load()) continue;
            if (!finished_at) finished_at = Clock::now();
            if (Clock::now() - *finished_at > kClientWindDown) io.stop();
        }
        // Whatever never finished is destroyed with the io_context here.
    }
    shared->worker.stop();
    // Leaving drops the result sender: a thread that ended before answering
    // reads, in `connect`, as an exit without a result.
}

void write_start_failure(const Error& error) {
    const std::string line = std::string(kPeerStartFailedPrefix) + error.full() + "\n";
    // One write, so the line is never interleaved with other output.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

PeerShellInputOps manager_shell_input_ops(const BrineNativeManager& manager) {
    PeerShellInputOps ops;
    ops.write = [manager](const std::string& id, const std::string& data, bool newline) {
        return manager.write_to_shell_blocking(id, data, newline);
    };
    ops.eof = [manager](const std::string& id) { return manager.send_shell_eof_blocking(id); };
    ops.get_shell = [manager](const std::string& id) { return manager.get_shell(id); };
    return ops;
}

Result<std::unique_ptr<BrineNativePeer>> BrineNativePeer::connect_from_manager_env(BrineNativeManager manager) {
    const BrineNativeEnv& env = manager.env();
    std::optional<std::string> url = env.klv_socketio_url ? env.klv_socketio_url : env.rh_framework_url;
    if (!url) return fail("Brine peer requires CAIRN_KLV_SOCKETIO_URL or RH_FRAMEWORK_URL");
    BrinePeerConnectOptions options;
    options.url = *url;
    return connect(std::move(manager), std::move(options));
}

Result<std::unique_ptr<BrineNativePeer>> BrineNativePeer::connect(BrineNativeManager manager,
                                                                  BrinePeerConnectOptions options) {
    std::unique_ptr<BrineNativePeer> peer(new BrineNativePeer());
    peer->subscriptions_ = std::make_shared<PeerSubscriptions>();
    auto [wake_tx, wake_rx] = make_channel<OutputWake>(kOutputWakeCapacity);
    // Taken now, so events published while the client connects wait for the
    // lifecycle relay.
    auto lifecycle = manager.subscribe_lifecycle();

    // Each sender of a command waits for its answer: at most one command per
    // sending thread is ever queued.
    auto [command_tx, command_rx] = make_channel<PeerClientCommand>(0);
    auto [result_tx, result_rx] = make_channel<Result<>>(1);
    auto command_wake = Notifier::make();
    peer->stop_ = std::make_shared<std::atomic<bool>>(false);
    peer->lifecycle_shutdown_ = std::make_shared<std::atomic<bool>>(false);
    peer->client_ = PeerClientHandle(std::move(command_tx), command_wake);
    peer->output_wake_ = wake_tx;

    const std::string base_url = options.url;
    ClientThreadArgs args{manager,           std::move(options),    std::move(result_tx),    wake_tx,
                          std::move(command_rx), command_wake,       peer->subscriptions_,    peer->stop_};
    peer->client_thread_ = std::thread(run_client_thread, std::move(args));

    auto outcome = result_rx.recv_for(kConnectResultLimit);
    if (!outcome || !*outcome) {
        Error error = !outcome ? Error("client thread exited") : std::move(outcome->error());
        // The thread has no command loop to leave: it ends on its own.
        peer->stop_->store(true);
        peer->client_ = PeerClientHandle();
        peer->client_thread_.join();
        return fail(std::move(error).context("failed to connect KLV peer to " + text::redact_userinfo(base_url)));
    }

    auto lifecycle_threads = start_lifecycle_relay(std::move(lifecycle), peer->lifecycle_shutdown_, peer->client_);
    peer->lifecycle_relay_ = std::move(lifecycle_threads.relay);
    peer->forwarder_ = std::move(lifecycle_threads.forwarder);
    OutputSubscribeFn subscribe = [manager](const std::string& id, BrineNativeOutputStream stream, size_t capacity) {
        return manager.subscribe_output(id, stream, capacity);
    };
    peer->coordinator_ = start_output_relay(std::move(subscribe), std::move(wake_rx), peer->client_, peer->stop_,
                                            peer->subscriptions_);
    // The coordinator runs once over the subscriptions as they are now.
    (void)peer->output_wake_.try_send(OutputWake{});
    return peer;
}

BrineNativePeer::~BrineNativePeer() {
    // The relays first, each passing on what is already pending (a shell's
    // exit among it), then the disconnect, then the client thread.
    if (stop_) stop_->store(true);
    if (lifecycle_shutdown_) lifecycle_shutdown_->store(true);
    (void)output_wake_.try_send(OutputWake{});
    if (lifecycle_relay_.joinable()) lifecycle_relay_.join();
    if (forwarder_.joinable()) forwarder_.join();
    if (coordinator_.joinable()) coordinator_.join();
    (void)client_.disconnect();
    client_ = PeerClientHandle();
    if (client_thread_.joinable()) client_thread_.join();
}

}  // namespace zel::brine

namespace zel::brine::detail {

PeerSlot::~PeerSlot() {
    if (!starter.joinable()) return;
    // The start thread itself may let go of the last handle to the slot (the
    // manager was dropped while it stored the peer); it ends right after.
    if (starter.get_id() == std::this_thread::get_id())
        starter.detach();
    else
        starter.join();
}

void start_parent_peer(const BrineNativeManager& manager) {
    const std::shared_ptr<PeerSlot>& slot = manager.peer_slot();
    if (!slot) return;
    // The start thread must not keep the slot (and so the manager's peer)
    // alive: it stores the peer only if the slot still exists.
    std::weak_ptr<PeerSlot> weak = slot;
    auto body = [weak, clone = manager.with_detached_peer_slot()]() mutable {
        auto connected = BrineNativePeer::connect_from_manager_env(std::move(clone));
        if (!connected) {
            write_start_failure(connected.error());
            return;
        }
        std::shared_ptr<BrineNativePeer> peer = std::move(*connected);
        std::shared_ptr<BrineNativePeer> replaced;
        if (auto live = weak.lock()) {
            std::lock_guard lock(live->mutex);
            replaced = std::exchange(live->peer, std::move(peer));
        }
        // A replaced peer, or this one when the slot is gone, is dropped here,
        // outside the slot's lock.
    };
    std::thread starter(std::move(body));
    std::thread earlier;
    {
        std::lock_guard lock(slot->mutex);
        earlier = std::exchange(slot->starter, std::move(starter));
    }
    if (earlier.joinable()) earlier.join();
}

}  // namespace zel::brine::detail
