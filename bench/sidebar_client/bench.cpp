// Our side of the sidebar client benchmark: sio::Client sending "rpc"
// requests with acknowledgements, `inflight` at a time, for `seconds` after
// `warmup`, on one I/O thread (the reference client is single-threaded too).
// Output as bench/sidebar_client/npm_client.js: "measuring", then one JSON
// line {count, seconds, p50_us, p99_us, cpu_s}.
//
//   sidebar_client_bench <url> <inflight> <seconds> <warmup>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "sio/client.hpp"

namespace asio = boost::asio;
using namespace zel;
using sio::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Combined user and system CPU time of the process, with whole seconds and microseconds summed
// separately.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A JSON-RPC request with fixed params. The id embeds the current wall-clock milliseconds, so
// requests built in the same millisecond share an id.
Json request() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return Json{{"jsonrpc", "2.0"},
                {"id", "zel-rs-sidebar-" + std::to_string(ms)},
                {"method", "sidebar.window.state.update"},
                {"params", {{"focused", true}, {"window_id", "w1"}, {"path", "/work/project/src/main.rs"}}}};
}

// State shared by `bench` and every worker. The io_context runs on one thread, so these plain
// fields need no locking.
struct Run {
    explicit Run(sio::Client c) : client(std::move(c)) {}
    sio::Client client;
    bool measuring = false;
    bool stop = false;
    int failures = 0;
    std::vector<double> latencies_us;
};

// Keeps one request outstanding until `stop` is set, so `inflight` workers together give the
// concurrency. After `stop`, a worker finishes its current request and then decrements `running`.
asio::awaitable<void> worker(Run& run, int& running) {
    while (!run.stop) {
        const auto t0 = Clock::now();
        Json args = Json::array({request()});
        // Waits up to five seconds for the acknowledgement. A failed result counts as a failure in
        // any phase, warmup and drain included.
        auto ack = co_await run.client.emit_with_ack("rpc", std::move(args), std::chrono::seconds(5));
        if (!ack) ++run.failures;
        // A sample is taken for every request that ends while measuring, acknowledged or not. It
        // is timed from before the request was built.
        if (run.measuring)
            run.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    --running;
}

asio::awaitable<int> bench(Run& run, int inflight, double seconds, double warmup) {
    auto ex = co_await asio::this_coro::executor;
    if (auto r = co_await run.client.connect(); !r) {
        std::cerr << "connect failed: " << r.error().full() << std::endl;
        co_return 1;
    }
    // `running` lives in this coroutine's frame and every worker holds a reference to it, which is
    // why `bench` waits below for all workers before returning.
    int running = inflight;
    for (int i = 0; i < inflight; ++i) zel::spawn(ex, worker(run, running), "bench worker");
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup)));
    co_await timer.async_wait(asio::use_awaitable);
    run.measuring = true;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::cout << "measuring" << std::endl;
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
    run.measuring = false;
    // The elapsed time is measured rather than assumed, so any timer lateness shows up in
    // `seconds`.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    run.stop = true;
    // Polls every millisecond until every worker has left its loop, so `disconnect` never runs
    // while an emit is outstanding.
    while (running > 0) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    auto& l = run.latencies_us;
    std::sort(l.begin(), l.end());
    // Picks the element at index q·n of the sorted samples, clamped to the last one; it gives 0
    // when there are no samples.
    const auto pick = [&](double q) {
        return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<size_t>(q * static_cast<double>(l.size())))];
    };
    std::cout << Json{{"count", l.size()},   {"seconds", elapsed}, {"p50_us", pick(0.5)},
                      {"p99_us", pick(0.99)}, {"cpu_s", cpu},       {"failures", run.failures}}
                     .dump()
              << std::endl;
    co_await run.client.disconnect();
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <url> <inflight> <seconds> <warmup>\n", argv[0]);
        return 2;
    }
    log::init();
    asio::io_context io(1);
    sio::ClientOptions options;
    options.url = std::string(argv[1]) + "/ui_ipc_ws/socket.io/?app_id=file_editor_cm6&source=appserver";
    options.nsp = "/sidebar_ipc";
    options.reconnect = false;
    Run run(sio::Client(io.get_executor(), options));
    int status = 1;
    // The completion handler turns an exception into status 1 and otherwise takes `bench`'s return
    // value. `io.run` returns once `bench` and every worker have finished.
    asio::co_spawn(io, bench(run, std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4])),
                   [&](std::exception_ptr e, int s) {
                       if (e) report_task_failure("sidebar client bench", e);
                       status = e ? 1 : s;
                   });
    io.run();
    return status;
}
