// A bare Socket.IO server over our library, for driving the library itself
// with real clients: "/chat" echoes with an acknowledgement, broadcasts,
// asks the client back, floods, holds handlers, and disconnects on request;
// "/" reports disconnect reasons and closes every session on request.
//
//   sio_scenario_server <port> <json|msgpack>
//
// Environment: SCENARIO_ACK_TIMEOUT_MS, SCENARIO_HANDLER_WAIT_MS,
// SCENARIO_PING_INTERVAL_MS, SCENARIO_PING_TIMEOUT_MS override the options.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "net/server.hpp"
#include "sio/server.hpp"

namespace asio = boost::asio;
using namespace zel;
using sio::Json;

namespace {

// The reasons of finished sockets, reported to the next client that asks.
std::mutex reasons_mutex;
// Guarded by reasons_mutex, since sockets are served from several worker threads; each entry is
// the socket id, a space and the reason's text, and entries are never removed.
std::vector<std::string> reasons;
// Overwritten by every "flood" from any socket, so "flood_result" reports only the latest flood's
// failure count.
std::atomic<int> last_flood_failures{0};

// "hold" handlers: the order they started in and how many ran at once.
std::mutex hold_mutex;
std::vector<int64_t> hold_order;
// Counts "hold" handlers between their start and their end; holds_most is its highest value since
// the last "hold_stats", which resets holds_most but not this count.
size_t holds_running = 0;
size_t holds_most = 0;

// Registers the "/chat" handlers on one new socket; handlers that need the server capture only a
// weak_ptr, so once the server is gone they do nothing.
asio::awaitable<void> on_chat(std::shared_ptr<sio::Server> io, sio::Socket socket) {
    socket.on("echo", [](sio::Socket, Json args, sio::AckSender ack) -> asio::awaitable<void> {
        // Echoes the first argument only, or null when there are none; a failed acknowledgement is
        // ignored.
        Json reply{{"ok", true}, {"echo", args.empty() ? Json() : args[0]}};
        (void)ack.send(reply);
        co_return;
    });
    std::weak_ptr<sio::Server> weak = io;
    socket.on("shout", [weak](sio::Socket, Json args, sio::AckSender) -> asio::awaitable<void> {
        // Sends "news" to the sockets of "/chat", not just the sender.
        if (auto server = weak.lock()) (void)server->of("/chat")->broadcast("news", args.empty() ? Json() : args[0]);
        co_return;
    });
    socket.on("ask_me", [](sio::Socket s, Json, sio::AckSender) -> asio::awaitable<void> {
        // On success the client's first reply value is sent back as "got_answer"; on failure the
        // error's message goes back as text.
        auto answer = co_await s.emit_with_ack("server_ask", Json(42));
        (void)s.emit("got_answer", answer ? (*answer)[0] : Json("no answer: " + answer.error().message()));
    });
    // ["flood", count, padding?]: `count` emits of "drop", each [i] or, with
    // a padding size, [i, "xxx..."].
    socket.on("flood", [](sio::Socket s, Json args, sio::AckSender ack) -> asio::awaitable<void> {
        // A missing count means zero emits; a non-numeric count makes get throw.
        int count = args.empty() ? 0 : args[0].get<int>();
        size_t padding = args.size() > 1 ? args[1].get<size_t>() : 0;
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            // With padding 3 and i = 2 the drop is [2, "xxx"]; with no padding it is just 2.
            Json drop = padding ? Json::array({i, std::string(padding, 'x')}) : Json(i);
            // An emit that returns false is counted, and the loop goes on emitting the rest.
            if (!s.emit("drop", drop)) ++failed;
        }
        last_flood_failures = failed;
        (void)ack.send(Json{{"failed", failed}});
        co_return;
    });
    socket.on("flood_result", [](sio::Socket, Json, sio::AckSender ack) -> asio::awaitable<void> {
        (void)ack.send(Json{{"failed", last_flood_failures.load()}});
        co_return;
    });
    // ["hold", seq, ms]: runs `ms` milliseconds, then acknowledges with seq.
    socket.on("hold", [](sio::Socket, Json args, sio::AckSender ack) -> asio::awaitable<void> {
        // at throws when seq or ms is missing.
        int64_t seq = args.at(0).get<int64_t>();
        {
            std::lock_guard lock(hold_mutex);
            hold_order.push_back(seq);
            // Two holds that overlap raise holds_running to 2, and holds_most follows it to 2.
            holds_most = std::max(holds_most, ++holds_running);
        }
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer pause(ex, std::chrono::milliseconds(args.at(1).get<int64_t>()));
        // as_tuple turns a wait error into a value instead of an exception, so the count below is
        // still lowered.
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(hold_mutex);
            --holds_running;
        }
        (void)ack.send(Json(seq));
    });
    // Reports and forgets what the "hold" handlers saw.
    socket.on("hold_stats", [](sio::Socket, Json, sio::AckSender ack) -> asio::awaitable<void> {
        // The lock is held across the send and the reset, so no hold can slip in between the
        // report and the clear.
        std::lock_guard lock(hold_mutex);
        (void)ack.send(Json{{"order", hold_order}, {"most", holds_most}});
        hold_order.clear();
        holds_most = 0;
        co_return;
    });
    socket.on("kick", [](sio::Socket s, Json, sio::AckSender) -> asio::awaitable<void> {
        // Ends the socket from the server side; on_disconnect then records the reason.
        s.disconnect();
        co_return;
    });
    // Records why each "/chat" socket ended, for a later "reasons" request on "/".
    socket.on_disconnect([](sio::Socket s, sio::DisconnectReason reason) -> asio::awaitable<void> {
        std::lock_guard lock(reasons_mutex);
        reasons.push_back(s.id() + " " + std::string(sio::to_string(reason)));
        co_return;
    });
    co_return;
}

// Registers the "/" handlers on one new socket: one reads the recorded reasons, one closes every
// session.
asio::awaitable<void> on_root(std::shared_ptr<sio::Server> io, sio::Socket socket) {
    socket.on("reasons", [](sio::Socket, Json, sio::AckSender ack) -> asio::awaitable<void> {
        std::lock_guard lock(reasons_mutex);
        (void)ack.send(Json(reasons));
        co_return;
    });
    std::weak_ptr<sio::Server> weak = io;
    socket.on("close_all", [weak](sio::Socket, Json, sio::AckSender) -> asio::awaitable<void> {
        // Ends every session of the server, this one included.
        if (auto server = weak.lock()) server->close_all();
        co_return;
    });
    co_return;
}

// "/rpc/ui" as the benchmark drives it: "bench.broadcast" sends "bench.tick"
// to every socket of the namespace and acknowledges with its sequence number.
std::atomic<uint64_t> ticks{0};

asio::awaitable<void> on_bench(std::shared_ptr<sio::Server> io, sio::Socket socket) {
    std::weak_ptr<sio::Server> weak = io;
    socket.on("bench.broadcast", [weak](sio::Socket, Json args, sio::AckSender ack) -> asio::awaitable<void> {
        // One counter shared by all sockets and threads; the first broadcast gets seq 1.
        uint64_t seq = ++ticks;
        Json stamp;
        // Arguments [{"t": 5}] with seq 1 give the tick {"seq":1,"t":5}; any other shape leaves t
        // null.
        if (!args.empty() && args[0].is_object() && args[0].contains("t")) stamp = args[0]["t"];
        Json tick{{"seq", seq}, {"t", stamp}};
        if (auto server = weak.lock()) (void)server->of("/rpc/ui")->broadcast("bench.tick", tick);
        // Acknowledges only when the client asked for an acknowledgement.
        if (ack.wanted()) (void)ack.send(Json(seq));
        co_return;
    });
    co_return;
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 when the port or the parser is missing.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <json|msgpack>\n", argv[0]);
        return 2;
    }
    log::init();
    // The server's own runtime shape: one io_context per worker thread, with
    // connections spread over them.
    unsigned workers = usable_cpus();
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::any_io_executor> executors;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive;
    for (unsigned i = 0; i < workers; ++i) {
        // Concurrency hint 1: each context is run by one thread only.
        contexts.push_back(std::make_unique<asio::io_context>(1));
        executors.push_back(contexts.back()->get_executor());
        // The work guards keep each run from returning while idle, so the contexts end only
        // through stop.
        keep_alive.push_back(asio::make_work_guard(*contexts.back()));
    }
    // Context 0 hosts the Socket.IO server, the listener and the signal handler, and the main
    // thread runs it.
    asio::io_context& ioc = *contexts[0];
    sio::ServerOptions options;
    // Any value but "json" selects MessagePack.
    options.parser = std::string_view(argv[2]) == "json" ? sio::ParserKind::json : sio::ParserKind::msgpack;
    // A value that is not a number makes atoi yield 0 milliseconds.
    const auto env_ms = [](const char* name, std::chrono::milliseconds& out) {
        if (const char* ms = std::getenv(name)) out = std::chrono::milliseconds(std::atoi(ms));
    };
    env_ms("SCENARIO_ACK_TIMEOUT_MS", options.ack_timeout);
    env_ms("SCENARIO_HANDLER_WAIT_MS", options.handler_wait);
    env_ms("SCENARIO_PING_INTERVAL_MS", options.engine.ping_interval);
    env_ms("SCENARIO_PING_TIMEOUT_MS", options.engine.ping_timeout);
    if (const char* n = std::getenv("SCENARIO_MAX_BUFFERED_PACKETS"))
        options.engine.max_buffered_packets = static_cast<size_t>(std::atoi(n));
    auto io = std::make_shared<sio::Server>(ioc.get_executor(), options);
    io->add_namespace("/", [io](sio::Socket s, std::optional<Json>) { return on_root(io, std::move(s)); });
    io->add_namespace("/chat", [io](sio::Socket s, std::optional<Json>) { return on_chat(io, std::move(s)); });
    io->add_namespace("/rpc/ui", [io](sio::Socket s, std::optional<Json>) { return on_bench(io, std::move(s)); });

    net::ServerOptions server_options;
    // Connections are spread over all the contexts, context 0 included.
    server_options.workers = executors;
    net::Server server(
        ioc.get_executor(),
        [io](net::Request& req) -> asio::awaitable<net::Response> { co_return co_await io->handle(req); },
        server_options);
    // Listens on loopback only; the port is taken from atoi, and bind failure exits with 1.
    if (auto r = server.bind("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1]))); !r) {
        std::cerr << "Error: " << r.error().report() << std::endl;
        return 1;
    }
    asio::co_spawn(ioc, server.run(), asio::detached);
    asio::signal_set signals(ioc, SIGTERM, SIGINT);
    // SIGTERM or SIGINT stops every context, so every run below returns and the threads can be
    // joined.
    signals.async_wait([&](auto, int) {
        for (auto& c : contexts) c->stop();
    });
    // The bound port is printed and flushed at once, so a process reading stdout learns it before
    // any client connects.
    std::printf("listening %u\n", server.local_port());
    std::fflush(stdout);
    std::vector<std::thread> threads;
    // Contexts 1 and up get a thread each, while context 0 runs on the main thread.
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    // Ends the process without running the destructors of the locals or of static objects.
    std::_Exit(0);
}
