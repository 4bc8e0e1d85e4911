// Process entry: start-up in a fixed order, the signal wait, and a shutdown
// with fixed time limits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "base/allocator.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "net/server.hpp"
#include "server/config/config.hpp"
#include "server/app/http.hpp"
#include "server/app/state.hpp"
#include "server/host/readiness.hpp"

namespace {

namespace asio = boost::asio;
using namespace zel;
using namespace zel::server;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "zel_server";

void init_tracing() { log::init(); }

// Installs the SIGINT and SIGTERM handlers; false when one cannot be. A
// signal that arrives from here on waits in `signals` for the shutdown wait,
// so they go in before the listener is bound and start-up is announced: a
// peer that stops us as soon as it hears we started gets a clean shutdown,
// not the default action. The handlers stay installed afterwards, so a
// second signal during shutdown does not kill the process either.
bool install_shutdown_signals(asio::signal_set& signals) {
    boost::system::error_code ec;
    bool ok = true;
    signals.add(SIGINT, ec);
    if (ec) {
        log::warn(kTarget, "failed to install Ctrl-C handler", {{"error", ec.message()}});
        ok = false;
    }
    signals.add(SIGTERM, ec);
    if (ec) {
        log::warn(kTarget, "failed to install SIGTERM handler", {{"error", ec.message()}});
        ok = false;
    }
    return ok;
}

// Completes on SIGINT or SIGTERM, or at once when the handlers could not be
// installed.
asio::awaitable<void> wait_for_shutdown_signal(asio::signal_set& signals, bool installed) {
    if (!installed) co_return;
    co_await signals.async_wait(use_tuple);
}

// The start-up and shutdown sequence; returns the exit status.
asio::awaitable<int> main_task(std::vector<std::string> args, asio::signal_set& signals,
                               std::vector<asio::any_io_executor> workers) {
    auto ex = co_await asio::this_coro::executor;
    init_tracing();
    bool signals_installed = install_shutdown_signals(signals);

    auto config = ServerConfig::from_env(args);
    if (!config) {
        std::cerr << "Error: " << config.error().report() << std::endl;
        co_return 1;
    }
    auto addr = config->socket_addr();
    if (!addr) {
        std::cerr << "Error: " << addr.error().report() << std::endl;
        co_return 1;
    }

    // The adapter, its event fan-out and the shared timers run on this
    // thread (the first worker); connections go to it last.
    AppState state = AppState::create(std::move(*config), ex);
    http::Router router = http::build_router(state, ex);

    net::ServerOptions server_options;
    server_options.workers = std::move(workers);
    server_options.first_worker_reserve = 1;
    net::Server server(ex, router.handler, std::move(server_options));
    if (auto bound = server.bind(addr->ip, addr->port); !bound) {
        std::cerr << "Error: " << bound.error().report() << std::endl;
        co_return 1;
    }
    router.port->store(server.local_port());
    log::info(kTarget, "starting zel-rs server", {{"addr", addr->to_string()}});

    // The server task; `finished` wakes the shutdown wait below.
    auto finished = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ex, server.run(), [finished, done](std::exception_ptr e) {
        if (e) {
            std::string what = "server task failed";
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = ex.what();
            } catch (...) {
            }
            log::warn(kTarget, "ZEL-RS server task failed during shutdown", {{"error", what}});
        }
        *done = true;
        finished->cancel();
    });

    // The listener is bound, so the host framework may connect as soon as it
    // hears that we are ready. Nothing waits for the report.
    ze2_readiness::post_ready_after_server_started(ex);

    co_await wait_for_shutdown_signal(signals, signals_installed);
    log::info(kTarget, "ZEL-RS shutdown signal received");

    // The adapter goes first, while the server still serves.
    {
        asio::steady_timer adapter_limit(ex, std::chrono::seconds(15));
        auto stop_adapter = state.adapter.shutdown();
        auto which = co_await (std::move(stop_adapter) || adapter_limit.async_wait(use_tuple));
        if (which.index() == 1) log::warn(kTarget, "ZEL-RS adapter shutdown timed out");
    }

    // Socket.IO clients are told the server is going away, so that parked
    // polls answer at once instead of holding the drain up; message-log long
    // polls answer their timeout at once for the same reason.
    router.io->close_all();
    state.stoa.close();
    server.shutdown();
    asio::steady_timer limit(ex, std::chrono::seconds(10));
    while (!*done) {
        auto which = co_await (finished->async_wait(use_tuple) || limit.async_wait(use_tuple));
        if (which.index() == 1) {
            if (!*done) log::warn(kTarget, "ZEL-RS HTTP server graceful shutdown timed out");
            break;
        }
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // Writes to closed pipes and sockets must fail with EPIPE, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    tune_allocator();

    // One io_context per worker thread: a connection stays on one thread from
    // its first byte to its last write, so a request and its answer never
    // cross threads. Context 0 also runs the main task and the timers of the
    // shared services.
    unsigned workers = usable_cpus();
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    try {
        for (unsigned i = 0; i < workers; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    std::vector<asio::any_io_executor> executors;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive;
    for (auto& c : contexts) {
        executors.push_back(c->get_executor());
        keep_alive.push_back(asio::make_work_guard(*c));
    }

    asio::signal_set signals(*contexts[0]);
    int status = 1;
    auto stop_all = [&] {
        for (auto& c : contexts) c->stop();
    };
    asio::co_spawn(*contexts[0], main_task(std::move(args), signals, executors), [&](std::exception_ptr e, int code) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::cerr << "Error: " << ex.what() << std::endl;
            } catch (...) {
            }
            code = 1;
        }
        status = code;
        stop_all();
    });

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });
    contexts[0]->run();
    for (auto& t : threads) t.join();
    // Tasks still pending are dropped with the runtime; blocking jobs that
    // already run are waited for.
    stop_blocking_pool();
    std::cout.flush();
    std::_Exit(status);
}
