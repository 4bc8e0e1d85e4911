// Message log benchmark: append latency as the log grows, list latency at
// several sizes, and how soon 100 waiting readers wake on one post (on the
// store's channel in process, and over HTTP long polls against the server
// binary when one is given).
//
// Usage: stoa_bench <work dir> [zel-server binary]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/stoa/stoa.hpp"
#include "bench/support/timing.hpp"

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;
using zel::bench::Clock;
using zel::bench::median_ms;
using zel::bench::ms_since;
using zel::bench::quantile;
using zel::server::StoaStore;

namespace {

// In record i, who is "agent-a" for one index in three. The message holds escaped quotes and a
// non-ASCII character, so every append exercises string escaping.
Json record(size_t i) {
    return Json{{"who", i % 3 == 0 ? "agent-a" : "agent-b"},
                {"message", "step " + std::to_string(i) + ": ran the tests, 3 failures in src/server/stoa.cpp; "
                                                          "looking at the long poll next. \"quoted\" é"},
                {"ts", "unix_ms:1797190000000"}};
}

// Appends to one store until each size is reached. `n` carries over between sizes, so the log only
// grows. After each size it times listing and a full parse, and at the end it times reopening the
// store and a delete on the full log.
void growth(const stdfs::path& dir) {
    auto store = StoaStore::with_cache_dir(dir);
    const std::vector<size_t> sizes = {1000, 10000, 50000, 100000};
    const size_t window = 1000;  // appends measured just below each size
    std::printf("\nappend latency (store, one append at a time) and list latency as the log grows\n");
    std::printf("%8s %10s %10s %10s | %12s %12s %12s | %14s\n", "records", "p50 us", "p99 us", "max us",
                "list all ms", "list 50 ms", "records ms", "file parse ms");
    size_t n = 0;
    for (size_t size : sizes) {
        std::vector<double> lat;
        while (n < size) {
            auto t0 = Clock::now();
            auto r = store.append_record(record(n));
            double us = ms_since(t0) * 1000;
            if (!r) {
                std::fprintf(stderr, "append failed: %s\n", r.error().full().c_str());
                std::exit(1);
            }
            ++n;
            // Only the last `window` appends before each size are sampled: for 10000 that is
            // appends 9001 to 10000, and for 1000 it is all of them. Every size must be at least
            // `window`, or the unsigned subtraction wraps.
            if (n > size - window) lat.push_back(us);
        }
        // The timings cover the whole log read as JSON, the same call with 50 as its limit
        // argument, and a read as records. Each figure comes from `median_ms` over the given
        // number of runs.
        double list_all = median_ms(5, [&] { (void)store.read_records_json(std::nullopt); });
        double list_50 = median_ms(21, [&] { (void)store.read_records_json(50); });
        double records = median_ms(3, [&] { (void)store.read_records(std::nullopt); });
        // What reading the whole file costs: the price every append paid when
        // appends re-read the log.
        double parse = median_ms(3, [&] { (void)zel::server::stoa::read_records_from_path(store.path()); });
        std::printf("%8zu %10.1f %10.1f %10.1f | %12.2f %12.3f %12.2f | %14.2f\n", size, quantile(lat, 0.50), quantile(lat, 0.99),
                    quantile(lat, 1.00), list_all, list_50, records, parse);
    }
    auto t0 = Clock::now();
    // Opening a second store on the same directory times building the start-up index over all n
    // records.
    auto reopened = StoaStore::with_cache_dir(dir);
    std::printf("start-up index of %zu records: %.1f ms\n", n, ms_since(t0));
    // The delete is given n / 2 and timed on the reopened store; its result is ignored.
    t0 = Clock::now();
    (void)reopened.delete_records(static_cast<int64_t>(n / 2));
    std::printf("delete (atomic rewrite) at %zu records: %.1f ms\n", n, ms_since(t0));
}

// Parks 100 coroutines on store subscriptions, spread over 2 to 8 single-threaded io_contexts. It
// then makes one append and reports how long after the append started each waiter resumed.
void channel_wake(const stdfs::path& dir) {
    auto store = StoaStore::with_cache_dir(dir);
    const int waiters = 100;
    // `hardware_concurrency` may return 0, and the clamp then gives 2 threads; with 16 cores it
    // gives 8.
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        // The work guards keep each `run()` from returning while its waiters are suspended with no
        // other work.
        guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    std::atomic<int> ready{0};
    std::vector<Clock::time_point> woke(waiters);
    for (int i = 0; i < waiters; ++i) {
        auto sub = store.subscribe();
        // `sub` is moved into the coroutine so it lives as long as the wait. `woke` refers into a
        // vector that is never resized, so the reference stays valid.
        auto task = [](zel::server::StoaSubscription sub, std::atomic<int>& ready,
                       Clock::time_point& woke) -> asio::awaitable<void> {
            ready.fetch_add(1);
            (void)co_await sub.next();
            woke = Clock::now();
        };
        // Waiter i goes to context i mod `threads`.
        asio::co_spawn(*contexts[static_cast<size_t>(i) % threads], task(std::move(sub), ready, woke[i]),
                       asio::detached);
    }
    std::vector<std::thread> runners;
    for (auto& c : contexts) runners.emplace_back([&c] { c->run(); });
    while (ready.load() < waiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // `ready` is bumped before the `co_await`, so reaching 100 does not prove every waiter is
    // suspended. The extra 100 ms gives them time to get there before the append.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    (void)store.append_record(record(0));
    double append_ms = ms_since(t0);
    // Gives the wakes time to land before the guards are dropped and the contexts stopped. A
    // waiter not woken by then keeps its default time point.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    guards.clear();
    for (auto& c : contexts) c->stop();
    for (auto& t : runners) t.join();
    std::vector<double> lat;
    // Each latency is a wake time measured from `t0`, so it includes the append itself.
    for (auto& w : woke) lat.push_back(ms_since(t0, w));
    std::printf("\n%d waiters on the store's channel (%u I/O threads), one append (%.3f ms):\n", waiters, threads,
                append_ms);
    std::printf("  wake after the append started: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", quantile(lat, 0.50),
                quantile(lat, 0.99), quantile(lat, 1.00));
}

// --- HTTP long polls against the binary --------------------------------------------

int connect_to(uint16_t port) {
    // A blocking loopback connection that returns -1 when nothing is listening; the start-up probe
    // relies on that.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binding to port 0 makes the kernel choose a free port. The socket is then closed so the server
// can bind that port.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string post_request(std::string_view path, const std::string& body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Writes until all data is sent. A failed write simply returns, leaving the request partly sent.
void send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Seeds a log and starts the server binary on it. It then opens 100 long polls for the message
// after the seeded ones, posts one message, and times when each poll and the POST are answered.
void http_wake(const stdfs::path& dir, const std::string& binary) {
    const int waiters = 100;
    const size_t seeded = 10000;
    {
        auto store = StoaStore::with_cache_dir(dir / "cache");
        for (size_t i = 0; i < seeded; ++i) (void)store.append_record(record(i));
    }
    uint16_t port = free_port();
    pid_t pid = ::fork();
    // In the child, the environment carries the port, cache directory and home, and stdout is
    // redirected to /dev/null. The child exits with status 127 if `execve` fails.
    if (pid == 0) {
        std::string port_env = "ZEL_RS_PORT=" + std::to_string(port);
        std::string cache_env = "ZEL_RS_CACHE_DIR=" + (dir / "cache").string();
        std::string home_env = "HOME=" + dir.string();
        char* envp[] = {port_env.data(), cache_env.data(), home_env.data(), const_cast<char*>("SPDLOG_LEVEL=warn"),
                        const_cast<char*>("RH_FRAMEWORK_URL=http://127.0.0.1:9"), nullptr};
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execve(binary.c_str(), argv, envp);
        _exit(127);
    }
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    int probe = -1;
    // Makes up to 500 attempts 10 ms apart, about five seconds, for the server to accept a
    // connection.
    for (int i = 0; i < 500 && probe < 0; ++i) {
        probe = connect_to(port);
        if (probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (probe < 0) {
        std::fprintf(stderr, "the server did not come up\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    ::close(probe);

    std::vector<pollfd> fds;
    // `after_msg_num` is the seeded count, so each poll waits for the first message beyond the
    // seeded ones.
    std::string await_body = "{\"after_msg_num\":" + std::to_string(seeded) + ",\"timeout_ms\":30000}";
    for (int i = 0; i < waiters; ++i) {
        int fd = connect_to(port);
        send_all(fd, post_request("/api/messages/await", await_body));
        fds.push_back({fd, POLLIN, 0});
    }
    // Allows one second for all polls to reach the server and start waiting before the POST.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int poster = connect_to(port);
    auto t0 = Clock::now();
    send_all(poster, post_request("/api/messages", "{\"who\":\"bench\",\"message\":\"wake up\"}"));
    // The poster's fd sits at index `waiters`, which is how the loop tells its answer apart from
    // the polls'.
    fds.push_back({poster, POLLIN, 0});
    std::vector<double> lat;
    double post_ms = -1;
    size_t open = fds.size();
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (open > 0 && Clock::now() < deadline) {
        // Each fd is read once and closed at its first readable or hang-up event, so the recorded
        // time is when its response first arrived. The loop stops after ten seconds even if some
        // never answer, and `post_ms` stays -1 if the POST got no answer.
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            double at = ms_since(t0);
            char buf[4096];
            (void)::read(fds[i].fd, buf, sizeof buf);
            if (static_cast<int>(i) == waiters)
                post_ms = at;
            else
                lat.push_back(at);
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::printf("\n%d HTTP long polls on a log of %zu records, one POST (answered after %.2f ms):\n", waiters, seeded,
                post_ms);
    std::printf("  %zu answered; after the POST was sent: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lat.size(),
                quantile(lat, 0.50), quantile(lat, 0.99), quantile(lat, 1.00));
}

}  // namespace

// Each phase gets its own directory under the work dir, cleared first so earlier runs leave no
// records. The HTTP phase runs only when a server binary is given.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work dir> [zel-server binary]\n", argv[0]);
        return 2;
    }
    stdfs::path work = argv[1];
    stdfs::remove_all(work / "growth");
    stdfs::remove_all(work / "wake");
    stdfs::remove_all(work / "http");
    growth(work / "growth");
    channel_wake(work / "wake");
    if (argc > 2) http_wake(work / "http", argv[2]);
    return 0;
}
