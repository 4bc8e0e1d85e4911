// A bare Socket.IO server over our library, for driving the library itself
// with real clients: "/chat" echoes with an acknowledgement, broadcasts,
// asks the client back, floods, and disconnects on request.
//
//   sio_scenario_server <port> <json|msgpack>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/log.hpp"
#include "net/server.hpp"
#include "sio/server.hpp"

namespace asio = boost::asio;
using namespace zel;
using sio::Json;

namespace {

// The reasons of finished sockets, reported to the next client that asks.
std::mutex reasons_mutex;
std::vector<std::string> reasons;
std::atomic<int> last_flood_failures{0};

asio::awaitable<void> on_chat(std::shared_ptr<sio::Server> io, sio::Socket socket) {
    socket.on("echo", [](sio::Socket, Json args, sio::AckSender ack) -> asio::awaitable<void> {
        Json reply{{"ok", true}, {"echo", args.empty() ? Json() : args[0]}};
        (void)ack.send(reply);
        co_return;
    });
    std::weak_ptr<sio::Server> weak = io;
    socket.on("shout", [weak](sio::Socket, Json args, sio::AckSender) -> asio::awaitable<void> {
        if (auto server = weak.lock()) (void)server->of("/chat")->broadcast("news", args.empty() ? Json() : args[0]);
        co_return;
    });
    socket.on("ask_me", [](sio::Socket s, Json, sio::AckSender) -> asio::awaitable<void> {
        auto answer = co_await s.emit_with_ack("server_ask", Json(42));
        (void)s.emit("got_answer", answer ? (*answer)[0] : Json("no answer: " + answer.error().message()));
    });
    socket.on("flood", [](sio::Socket s, Json args, sio::AckSender ack) -> asio::awaitable<void> {
        int count = args.empty() ? 0 : args[0].get<int>();
        int failed = 0;
        for (int i = 0; i < count; ++i)
            if (!s.emit("drop", Json(i))) ++failed;
        last_flood_failures = failed;
        (void)ack.send(Json{{"failed", failed}});
        co_return;
    });
    socket.on("flood_result", [](sio::Socket, Json, sio::AckSender ack) -> asio::awaitable<void> {
        (void)ack.send(Json{{"failed", last_flood_failures.load()}});
        co_return;
    });
    socket.on("kick", [](sio::Socket s, Json, sio::AckSender) -> asio::awaitable<void> {
        s.disconnect();
        co_return;
    });
    socket.on_disconnect([](sio::Socket s, sio::DisconnectReason reason) -> asio::awaitable<void> {
        std::lock_guard lock(reasons_mutex);
        reasons.push_back(s.id() + " " + std::string(sio::to_string(reason)));
        co_return;
    });
    co_return;
}

asio::awaitable<void> on_root(sio::Socket socket) {
    socket.on("reasons", [](sio::Socket, Json, sio::AckSender ack) -> asio::awaitable<void> {
        std::lock_guard lock(reasons_mutex);
        (void)ack.send(Json(reasons));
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
        uint64_t seq = ++ticks;
        Json stamp;
        if (!args.empty() && args[0].is_object() && args[0].contains("t")) stamp = args[0]["t"];
        Json tick{{"seq", seq}, {"t", stamp}};
        if (auto server = weak.lock()) (void)server->of("/rpc/ui")->broadcast("bench.tick", tick);
        if (ack.wanted()) (void)ack.send(Json(seq));
        co_return;
    });
    co_return;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <json|msgpack>\n", argv[0]);
        return 2;
    }
    log::init();
    // The server's own runtime shape: one io_context per worker thread, with
    // connections spread over them.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::any_io_executor> executors;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive;
    for (unsigned i = 0; i < workers; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        executors.push_back(contexts.back()->get_executor());
        keep_alive.push_back(asio::make_work_guard(*contexts.back()));
    }
    asio::io_context& ioc = *contexts[0];
    sio::ServerOptions options;
    options.parser = std::string_view(argv[2]) == "json" ? sio::ParserKind::json : sio::ParserKind::msgpack;
    if (const char* ms = std::getenv("SCENARIO_ACK_TIMEOUT_MS")) options.ack_timeout = std::chrono::milliseconds(std::atoi(ms));
    auto io = std::make_shared<sio::Server>(ioc.get_executor(), options);
    io->add_namespace("/", [](sio::Socket s, std::optional<Json>) { return on_root(std::move(s)); });
    io->add_namespace("/chat", [io](sio::Socket s, std::optional<Json>) { return on_chat(io, std::move(s)); });
    io->add_namespace("/rpc/ui", [io](sio::Socket s, std::optional<Json>) { return on_bench(io, std::move(s)); });

    net::ServerOptions server_options;
    server_options.workers = executors;
    net::Server server(
        ioc.get_executor(),
        [io](net::Request& req) -> asio::awaitable<net::Response> { co_return co_await io->handle(req); },
        server_options);
    if (auto r = server.bind("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1]))); !r) {
        std::cerr << "Error: " << r.error().report() << std::endl;
        return 1;
    }
    asio::co_spawn(ioc, server.run(), asio::detached);
    asio::signal_set signals(ioc, SIGTERM, SIGINT);
    signals.async_wait([&](auto, int) {
        for (auto& c : contexts) c->stop();
    });
    std::printf("listening %u\n", server.local_port());
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    std::_Exit(0);
}
