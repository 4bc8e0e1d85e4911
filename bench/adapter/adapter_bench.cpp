// Adapter host benchmark: round trips against the fake adapter (answering at
// once, on its reading thread) and the decoding of large responses.
//
//   adapter_bench [round trips (5000)] [concurrency (64)]
//
// Round trips: sequential and with N requests in flight, in both codecs;
// requests per second and p50/p99 latency. Decoding: responses of 1 KiB,
// 1 MiB and 16 MiB fed to our decoder in 64 KiB pieces (as the stdout reader
// does), beside nlohmann's own decode of the same bytes in one call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapter_protocol/adapter_codec.hpp"
#include "server/adapter/adapter_process.hpp"
#include "bench/support/timing.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace zel;
using namespace zel::server;
using adapter_protocol::Codec;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// ZEL_FAKE_ADAPTER overrides the path of the fake adapter script in the source tree.
stdfs::path fake_path() {
    if (const char* p = std::getenv("ZEL_FAKE_ADAPTER")) return p;
    return stdfs::path(ZEL_SOURCE_DIR) / "tests" / "fake_adapter" / "fake_adapter.py";
}

// A preferred root whose module runs the fake adapter, answering inline.
stdfs::path make_home() {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/zel-adapter-bench-XXXXXX";
    stdfs::path root = ::mkdtemp(tmpl);
    for (const char* dir : {"extensions", "data", "cache", "config", "static", "stoa_server_rs/adapters"})
        stdfs::create_directories(root / dir);
    std::ofstream(root / "stoa_server_rs" / "__init__.py") << "";
    std::ofstream(root / "stoa_server_rs" / "adapters" / "__init__.py") << "";
    // The module named stoa_server_rs.adapters.extension_adapter only hands control to the fake
    // script via runpy. Json(...).dump() writes the path as a double-quoted, escaped literal that
    // Python reads as a string.
    std::ofstream(root / "stoa_server_rs" / "adapters" / "extension_adapter.py")
        << "import runpy\nrunpy.run_path(" << Json(fake_path().string()).dump() << ", run_name='__main__')\n";
    std::ofstream(root / "fake_script.json") << R"({"inline": true})";
    return root;
}

// One result row: throughput over the timed phase, latency quantiles in microseconds and the count
// of requests that returned an error.
struct RoundTrips {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    int failures = 0;
};

RoundTrips round_trips(Codec codec, int total, int concurrency, bool pipe) {
    const stdfs::path root = make_home();
    asio::io_context io;
    std::string codec_name(codec.name());
    // The same start settings serve both paths; only the pipe path adds a Cairn setting below.
    AdapterClient::DirectStart start{
        .python_bin = "/usr/bin/python3",
        .preferred_root = root,
        .roots = {root / "data", root / "cache", root / "config", root / "static"},
        .cairn = {},
        .serializer = SocketIoSerializer::MessagePack,
        .sink = AdapterEventSink{},
        .env = [codec_name](const char* name) -> std::optional<std::string> {
            // Only the codec variable is answered; every other lookup reads as unset. codec_name
            // is captured by value, so the lambda stays valid after `start` is moved.
            if (std::string_view(name) == "ZEL_RS_ADAPTER_CODEC") return codec_name;
            return std::nullopt;
        },
    };
    // Starts as an error so that a spawn which never assigns it still reaches the failure exit
    // below.
    Result<std::shared_ptr<AdapterClient>> client = fail("not started");
    if (pipe) {
        // Through the native process framework: a Cairn setting picks it.
        start.cairn.base_dir = (root / "cairn").string();
        start.cairn.repo_fingerprint = "bench";
        start.cairn.secret = "bench-secret";
        bool done = false;
        // spawn_brine is a coroutine, so it runs on `io`, which is pumped in 10 ms slices until
        // `done` is set.
        auto spawn = [&]() -> asio::awaitable<void> {
            client = co_await AdapterClient::spawn_brine(std::move(start));
            done = true;
        };
        asio::co_spawn(io, spawn(), asio::detached);
        while (!done) io.run_for(std::chrono::milliseconds(10));
    } else {
        // The direct path starts synchronously on the executor and needs no pumping.
        client = AdapterClient::spawn_direct(io.get_executor(), std::move(start));
    }
    if (!client) {
        std::fprintf(stderr, "start failed: %s\n", client.error().full().c_str());
        std::exit(2);
    }
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(total));
    int next = 0;
    int failures = 0;
    int workers_done = 0;
    const Json params = {{"conversation_id", "c1"}, {"text", "hello"}, {"n", 1}};

    // One warm-up request starts the child before the clock does.
    bool warmed = false;
    auto warm = [&]() -> asio::awaitable<void> {
        Json p = params;
        (void)co_await (*client)->request_raw("bench.warm", std::move(p));
        warmed = true;
    };
    asio::co_spawn(io, warm(), asio::detached);
    while (!warmed) io.run_for(std::chrono::milliseconds(10));

    auto worker = [&]() -> asio::awaitable<void> {
        // Workers run on one thread and do not suspend between this check and the increment, so
        // exactly `total` requests are sent across all of them.
        while (next < total) {
            ++next;
            Json p = params;
            const auto t0 = Clock::now();
            auto r = co_await (*client)->request_raw("bench.echo", std::move(p));
            // Failed requests are timed too, so latencies always ends with `total` entries.
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!r) ++failures;
        }
        ++workers_done;
    };
    const auto t0 = Clock::now();
    // With concurrency 1 this is the sequential run: one request at a time.
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, worker(), asio::detached);
    while (workers_done < concurrency) io.run_for(std::chrono::milliseconds(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    bool stopped = false;
    auto stop = [&]() -> asio::awaitable<void> {
        // The client is shut down inside the loop it runs on, before the handle is released and
        // its root removed.
        co_await (*client)->shutdown(AdapterShutdownLimits{});
        stopped = true;
    };
    asio::co_spawn(io, stop(), asio::detached);
    while (!stopped) io.run_for(std::chrono::milliseconds(10));
    client->reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
    // Throughput counts every request over the wall time of the workers, e.g. 5000 requests in 2.5
    // s give 2000 req/s.
    return RoundTrips{total / seconds, zel::bench::quantile(latencies, 0.50), zel::bench::quantile(latencies, 0.99), failures};
}

// A response whose result is a list of realistic event-like objects.
Json response_of_size(std::size_t bytes) {
    Json items = Json::array();
    std::size_t size = 0;
    // Stops once the dumped items add up to at least `bytes`; the envelope and separators come on
    // top, so actual sizes run slightly above the label.
    for (int i = 0; size < bytes; ++i) {
        Json item = {{"type", "agent_message_delta"},
                     {"conversation_id", "conv_1734000000000_4242"},
                     {"order", i},
                     {"ratio", i * 0.25},
                     {"done", i % 2 == 0},
                     {"text", std::string(48 + i % 64, static_cast<char>('a' + i % 26))},
                     {"meta", {{"tokens", i * 3}, {"path", "src/module_" + std::to_string(i) + ".cpp"}}}};
        size += item.dump().size();
        items.push_back(std::move(item));
    }
    return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"events", std::move(items)}}}};
}

template <class F>
double best_ms(int reps, F f) {
    // Starts huge so the first run always replaces it; the result is the fastest of `reps` runs.
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

void decode_row(const char* label, std::size_t bytes, int reps) {
    const Json value = response_of_size(bytes);
    const std::vector<std::uint8_t> packed = Json::to_msgpack(value);
    // The JSON form ends in a line feed, as a line read from the child's stdout would.
    const std::string line = value.dump() + "\n";

    auto ours = [](Codec codec, const auto& data) {
        adapter_protocol::Decoder decoder(codec);
        std::size_t got = 0;
        for (std::size_t at = 0; at < data.size(); at += adapter_protocol::feed_piece) {
            const std::size_t n = std::min(adapter_protocol::feed_piece, data.size() - at);
            // The cast lets the same lambda feed both the byte vector and the string.
            auto fed = decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n));
            if (fed.error) {
                std::fprintf(stderr, "decode failed: %s\n", fed.error->full().c_str());
                std::exit(2);
            }
            got += fed.values.size();
        }
        // The whole buffer must come out as exactly one value, else the process exits with status
        // 3.
        if (got != 1) std::exit(3);
    };
    const double mp_ours = best_ms(reps, [&] { ours(Codec::MessagePack, packed); });
    // The decoded value is kept in a local so each call produces a complete result.
    const double mp_lib = best_ms(reps, [&] { auto v = Json::from_msgpack(packed); });
    const double js_ours = best_ms(reps, [&] { ours(Codec::Json, line); });
    const double js_lib = best_ms(reps, [&] { auto v = Json::parse(line); });
    std::printf("  %-7s %9zu B msgpack  ours %9.3f ms  nlohmann %9.3f ms  ratio %.2f | json  ours %9.3f ms  nlohmann %9.3f ms  ratio %.2f\n",
                label, packed.size(), mp_ours, mp_lib, mp_ours / mp_lib, js_ours, js_lib, js_ours / js_lib);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const int total = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int concurrency = argc > 2 ? std::atoi(argv[2]) : 64;
    std::printf("Adapter round trips against the fake adapter (python3, answering inline), %d requests each:\n", total);
    std::printf("(direct: the server's own child; pipe: a pipe shell of the native process framework)\n");
    for (Codec codec : {Codec(Codec::MessagePack), Codec(Codec::Json)}) {
        for (int inflight : {1, concurrency}) {
            RoundTrips rows[2];
            for (bool pipe : {false, true}) {
                auto r = round_trips(codec, total, inflight, pipe);
                // Indexed by the bool: rows[0] is direct, rows[1] is pipe, which the ratio line
                // below relies on.
                rows[pipe] = r;
                std::printf("  %-11s %-6s %3d in flight  %9.0f req/s  p50 %8.1f us  p99 %8.1f us%s\n",
                            std::string(codec.name()).c_str(), pipe ? "pipe" : "direct", inflight, r.per_second,
                            r.p50_us, r.p99_us, r.failures ? (" failures=" + std::to_string(r.failures)).c_str() : "");
            }
            // Ratios above 1 mean the pipe path is slower in latency or faster in throughput.
            std::printf("  %-11s pipe/direct  p50 %.2fx  p99 %.2fx  throughput %.2fx\n", "", rows[1].p50_us / rows[0].p50_us,
                        rows[1].p99_us / rows[0].p99_us, rows[1].per_second / rows[0].per_second);
        }
    }
    std::printf("Response decoding (best of several runs; ours fed in 64 KiB pieces, nlohmann in one call):\n");
    // Fewer repetitions as sizes grow keep the larger rows' run time bounded.
    decode_row("1 KiB", 1024, 200);
    decode_row("1 MiB", 1 << 20, 10);
    decode_row("16 MiB", 16 << 20, 3);
    return 0;
}
