// Transcript stream benchmark:
//  1. a 200-card window frame of about 8 MiB: MessagePack encoding and gzip
//     (level 1) in milliseconds, beside zlib's own compress2 at level 1 on
//     the same MessagePack bytes in the same run;
//  2. one event fanned out to many WebSocket followers end to end: an
//     in-process server and hub publishing, Node `ws` clients in several
//     processes; events delivered per second, with the load generators' CPU
//     beside the server's.
//
// Usage: transcript_bench <load_client.js> [node] [followers] [processes] [seconds]
//        (node: "node"; 50 followers over 5 processes; 5 seconds)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/gzip.hpp"
#include "base/msgpack.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "server/transcript_stream/transcript_session.hpp"
#include "bench/support/timing.hpp"

namespace asio = boost::asio;
namespace net = zel::net;
using Json = nlohmann::json;
using zel::bench::Clock;
using zel::bench::median_ms;
using zel::bench::ms_since;
using namespace zel::server;
using namespace zel::server::transcript_stream;

namespace {

// ---- 1. window frame ---------------------------------------------------------------

// Text that compresses like a transcript: words from a small vocabulary,
// some code-like lines, numbers.
std::string prose(uint64_t& seed, size_t bytes) {
    static const char* words[] = {"the",    "server",  "reads",  "a",      "window", "of",     "cards",   "from",
                                  "disk",   "and",     "sends",  "it",     "to",     "client", "function", "return",
                                  "const",  "auto",    "value",  "error",  "result", "file",   "line",    "test",
                                  "build",  "passed",  "failed", "{",      "}",      "(",      ");",      "=",
                                  "config", "request", "stream", "socket", "queue",  "frame",  "gzip",    "bytes"};
    std::string out;
    // The loop below can overshoot `bytes` by at most one token plus a separator: 8 characters for
    // "function" or 5 digits for a number, then 1. That fits in the 16 spare bytes, so the string
    // never reallocates.
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
        // Advances the seed as a 64-bit linear congruential step and takes its high 31 bits. The
        // seed is passed by reference, so successive calls continue one sequence and every card
        // gets different text.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        uint64_t r = seed >> 33;
        // About one token in 17 is a number below 100000. About one separator in 11 is a newline.
        // This gives the text line structure as well as words.
        if (r % 17 == 0) {
            out += std::to_string(r % 100000);
        } else {
            out += words[r % (sizeof words / sizeof *words)];
        }
        out += (r % 11 == 0) ? '\n' : ' ';
    }
    // Cuts the overshoot, so each call returns exactly `bytes` characters. The last token may be
    // cut short.
    out.resize(bytes);
    return out;
}

// Builds a window response for `cards` cards with a fixed seed of 42, so every run encodes the
// same frame. Each card holds 8 events whose texts split `bytes_per_card` evenly. For 200 cards of
// 40 KiB that is 5120 bytes per event, about 7.8 MiB of text in all.
Json window_frame(size_t cards, size_t bytes_per_card) {
    uint64_t seed = 42;
    TranscriptProjectionTransfer transfer;
    transfer.position.total_cards = cards;
    transfer.position.end_card = cards;
    transfer.position.window_cards = cards;
    transfer.position.shift_cards = 20;
    for (size_t i = 0; i < cards; ++i) {
        TranscriptCardRecipe card;
        card.card_id = "assistant:item-" + std::to_string(i);
        card.card_index = i;
        card.version = 1 + i % 3;
        // Cards cycle through the families by index modulo 4: index 0 is "user", 1 is "assistant",
        // and 2 and 3 are "tool".
        card.family = i % 4 == 0 ? "user" : i % 4 == 1 ? "assistant" : "tool";
        const size_t events = 8;
        for (size_t e = 0; e < events; ++e) {
            card.events.push_back({{"role", card.family},
                                   {"id", card.card_id},
                                   {"order_id", i * events + e},
                                   {"ts", "unix_ms:1700000000000"},
                                   {"duration_s", 0.25 * static_cast<double>(e + 1)},
                                   {"text", prose(seed, bytes_per_card / events)}});
        }
        // The ordered list repeats each card's id, index and version alongside the full card.
        transfer.ordered_cards.push_back({card.card_id, card.card_index, card.version});
        transfer.cards.push_back(std::move(card));
    }
    TranscriptWindowRequest request;
    request.request_id = "bench";
    request.conversation_id = "bench";
    auto frame = window_response_frame(request, transfer, Json{{"revision", 1}, {"items", Json::array()}}, 7);
    return *frame.value;
}

void window_encoding() {
    const Json value = window_frame(200, 40 * 1024);
    std::string packed;
    (void)zel::msgpack::append(packed, value);
    std::printf("1. window frame: 200 cards, MessagePack %.2f MiB\n", packed.size() / 1048576.0);

    const int runs = 9;
    std::string frame;
    // With 9 runs the median is the fifth fastest time. `frame` keeps the output of the last run.
    double encode = median_ms(runs, [&] { frame = encode_server_frame(value, false).value(); });
    double encode_gzip = median_ms(runs, [&] { frame = encode_server_frame(value, true).value(); });
    // Runs right after the gzip loop, so `frame` holds the gzip-encoded frame here.
    size_t gz_size = frame.size() - 2;
    double ours_gzip = median_ms(runs, [&] {
        std::string out;
        (void)zel::gzip::append_compressed(out, packed, 1);
    });
    std::vector<Bytef> dest(compressBound(packed.size()));
    uLongf dest_len = 0;
    // `dest_len` must be reset to the buffer size before every call, because `compress2`
    // overwrites it with the compressed length. After the loop it holds the output size that is
    // printed.
    double zlib_compress2 = median_ms(runs, [&] {
        dest_len = dest.size();
        compress2(dest.data(), &dest_len, reinterpret_cast<const Bytef*>(packed.data()), packed.size(), 1);
    });
    std::printf("   encode (MessagePack only)        %8.2f ms\n", encode);
    std::printf("   encode + gzip level 1 (the frame) %7.2f ms   -> %.2f MiB (%.1fx smaller)\n", encode_gzip,
                gz_size / 1048576.0, static_cast<double>(packed.size()) / gz_size);
    std::printf("   gzip alone (ours)                %8.2f ms\n", ours_gzip);
    std::printf("   zlib compress2 level 1           %8.2f ms   -> %.2f MiB\n", zlib_compress2, dest_len / 1048576.0);
    // Both ratios divide by the zlib time, so a value above 1 means slower than plain `compress2`
    // at the same level.
    std::printf("   ratio gzip / compress2: %.2f   frame (encode + gzip) / compress2: %.2f\n\n",
                ours_gzip / zlib_compress2, encode_gzip / zlib_compress2);
}

// ---- 2. fan-out ---------------------------------------------------------------------

double cpu_seconds(pid_t pid) {
    // Reads /proc/<pid>/stat. The command name sits in parentheses and may itself contain ')', so
    // the scan starts after the last one.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips ") ", so the first token read is the state field. Counting from there, i == 12 and i
    // == 13 are user and system time in clock ticks. They cover every thread of the process.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stoul(field);
        if (i == 13) stime = std::stoul(field);
    }
    // Returns 0 if the stat file cannot be read or parsed, since `text` then has no ')'.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One load-generator child. `to_child` writes its stdin and `from_child` reads its stdout without
// blocking. `pending` holds a line not yet ended by '\n'. `ready` and the two counts come from the
// latest lines the child printed.
struct LoadProc {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;
    bool ready = false;
    uint64_t total = 0;
    uint64_t fewest = 0;

    // Reads what the child printed; false once it is gone.
    bool pump() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(from_child, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                continue;
            }
            // End of file means the child closed its stdout. A negative result, such as EAGAIN on
            // the empty non-blocking pipe, ends reading and leaves the complete lines to be
            // parsed.
            if (n == 0) return false;
            break;  // EAGAIN
        }
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line == "ready") ready = true;
            unsigned long long t = 0, f = 0;
            // A "count T F" line replaces both figures rather than adding to them, so the child
            // reports running totals.
            if (std::sscanf(line.c_str(), "count %llu %llu", &t, &f) == 2) {
                total = t;
                fewest = f;
            }
        }
        return true;
    }
};

LoadProc spawn_load(const std::string& node, const std::string& script, const std::string& url, int clients,
                    const std::string& prefix) {
    int in[2], out[2];
    // `in` carries the parent's writes to the child's stdin and `out` carries the child's stdout
    // back. Failing to create either pipe aborts the whole benchmark.
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        // The child runs `node <script> <url> <clients> bench <prefix>`. If exec fails it exits
        // with 127, which the parent only sees as a closed pipe and no "ready".
        std::string n = std::to_string(clients);
        ::execlp(node.c_str(), node.c_str(), script.c_str(), url.c_str(), n.c_str(), "bench", prefix.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    // The parent keeps only its own pipe ends, having closed the child's. The read end is
    // non-blocking so `pump` can drain it without stalling.
    LoadProc p;
    p.pid = pid;
    p.to_child = in[1];
    p.from_child = out[0];
    return p;
}

// Waits up to `wait_ms` for output from any child, then drains every child whether or not `poll`
// flagged it. Draining an idle pipe just hits EAGAIN.
void pump_all(std::vector<LoadProc>& procs, int wait_ms) {
    std::vector<pollfd> fds;
    for (auto& p : procs) fds.push_back({p.from_child, POLLIN, 0});
    ::poll(fds.data(), fds.size(), wait_ms);
    for (auto& p : procs) p.pump();
}

void fan_out(const std::string& script, const std::string& node, int followers, int processes, double seconds) {
    // The server as zel-server runs it: one io_context per thread, connections
    // spread over them.
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    net::ServerOptions options;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        // The work guards keep each `run()` from returning while its context is idle. They are
        // reset at shutdown so the runner threads can finish.
        keep.push_back(asio::make_work_guard(*contexts.back()));
        options.workers.push_back(contexts.back()->get_executor());
    }
    TranscriptStreamHub hub;
    // A per-process directory name lets concurrent runs of the benchmark use separate stores.
    auto data_dir = std::filesystem::temp_directory_path() / ("zel-transcript-bench-" + std::to_string(::getpid()));
    TranscriptSessionHandles handles{hub, ShellOutputStore(data_dir), true, nullptr};
    auto router = std::make_shared<net::Router>(routes(handles));
    net::Server server(contexts[0]->get_executor(), [router](net::Request& r) { return router->handle(r); },
                       std::move(options));
    if (!server.bind("127.0.0.1", 0)) {
        std::printf("2. fan-out: cannot bind\n");
        return;
    }
    zel::spawn(contexts[0]->get_executor(), server.run(), "bench server");
    std::vector<std::thread> runners;
    for (auto& c : contexts) runners.emplace_back([&c] { c->run(); });

    const std::string url = "ws://127.0.0.1:" + std::to_string(server.local_port()) + "/ws/transcript";
    std::vector<LoadProc> procs;
    for (int p = 0; p < processes; ++p) {
        // Spreads followers as evenly as possible. For example, 52 followers over 5 processes
        // gives the first two processes 11 clients and the rest 10. `main` keeps `processes` at 1
        // or more, so the division is defined.
        int clients = followers / processes + (p < followers % processes ? 1 : 0);
        procs.push_back(spawn_load(node, script, url, clients, "p" + std::to_string(p)));
    }
    auto start_wait = Clock::now();
    while (!std::all_of(procs.begin(), procs.end(), [](const LoadProc& p) { return p.ready; })) {
        pump_all(procs, 50);
        // After 15 s the run goes ahead with whatever clients did connect, so the figures then
        // cover fewer followers.
        if (ms_since(start_wait) > 15000) {
            std::printf("2. fan-out: the load clients did not all connect\n");
            break;
        }
    }

    // A notification the size of a streamed delta.
    Json params = {{"conversation_id", "bench"},
                   {"turn_id", "turn-1"},
                   {"item_id", "item-1"},
                   {"delta", std::string(160, 'd')},
                   {"elapsed_s", 1.5}};
    // Closed loop: at most `window` events ahead of the slowest follower, so
    // nobody overflows its 256-frame queue.
    const uint64_t window = 192;
    uint64_t published = 0;
    auto fewest = [&] {
        uint64_t f = UINT64_MAX;
        for (auto& p : procs) f = std::min(f, p.fewest);
        return f;
    };
    auto total = [&] {
        uint64_t t = 0;
        for (auto& p : procs) t += p.total;
        return t;
    };
    double load_cpu0 = 0;
    for (auto& p : procs) load_cpu0 += cpu_seconds(p.pid);
    double self_cpu0 = cpu_seconds(::getpid());
    auto t0 = Clock::now();
    double publishing_ms = 0;
    while (ms_since(t0) < seconds * 1000) {
        uint64_t slowest = fewest();
        auto p0 = Clock::now();
        // Publishes until the total is 192 events ahead of the follower that has received the
        // fewest. Each pass of the outer loop therefore only tops up what the slowest follower has
        // consumed since the last pass.
        while (published < slowest + window) {
            hub.publish("item/delta", params);
            ++published;
        }
        publishing_ms += ms_since(p0);
        pump_all(procs, 5);
    }
    // Let the last events arrive.
    auto drain = Clock::now();
    while (fewest() < published && ms_since(drain) < 5000) pump_all(procs, 20);
    double elapsed = ms_since(t0) / 1000;
    double self_cpu = cpu_seconds(::getpid()) - self_cpu0;
    double load_cpu = -load_cpu0;
    for (auto& p : procs) load_cpu += cpu_seconds(p.pid);
    uint64_t delivered = total();

    std::printf("2. fan-out: %d followers over %d Node processes, %u server threads, %.1f s\n", followers, processes,
                threads, elapsed);
    std::printf("   events published %llu, frames delivered %llu (%s)\n", static_cast<unsigned long long>(published),
                static_cast<unsigned long long>(delivered),
                delivered == published * followers ? "all" : "SOME MISSING");
    std::printf("   %.0f frames/s delivered (%.0f events/s published)\n", delivered / elapsed, published / elapsed);
    std::printf("   publish: %.1f us per event for %d followers (%.0f%% of the run in publish)\n",
                1000 * publishing_ms / std::max<uint64_t>(published, 1), followers, publishing_ms / (10 * elapsed));
    std::printf("   CPU: server + publisher %.0f%% of a core, load generators %.0f%% (%.0f%% per process)\n",
                100 * self_cpu / elapsed, 100 * load_cpu / elapsed, 100 * load_cpu / elapsed / processes);

    // Asks each child to stop and closes its stdin before waiting, so `waitpid` does not hang on a
    // child that is still reading.
    for (auto& p : procs) {
        (void)!::write(p.to_child, "stop\n", 5);
        ::close(p.to_child);
    }
    for (auto& p : procs) {
        int status = 0;
        ::waitpid(p.pid, &status, 0);
        ::close(p.from_child);
    }
    // Shuts down in order: stop the server, release the work guards, stop the contexts, then join
    // the runner threads. The threads must be joined before the contexts they run are destroyed.
    server.shutdown();
    for (auto& k : keep) k.reset();
    for (auto& c : contexts) c->stop();
    for (auto& r : runners) r.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: transcript_bench <load_client.js> [node] [followers] [processes] [seconds]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::string script = argv[1];
    std::string node = argc > 2 ? argv[2] : "node";
    int followers = argc > 3 ? std::atoi(argv[3]) : 50;
    int processes = argc > 4 ? std::atoi(argv[4]) : 5;
    double seconds = argc > 5 ? std::atof(argv[5]) : 5;
    window_encoding();
    // The frame encoding runs first, before any child process or server thread exists, so its
    // timings run without fan-out load.
    fan_out(script, node, followers, std::max(1, processes), seconds);
    return 0;
}
