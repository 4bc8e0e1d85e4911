// Native process framework benchmark, each figure beside a reference measured
// in the same run:
//
//   brine_bench [scratch dir] [output MB (1024)] [shells (100)]
//
// 1. Spawn to first output: a pipe shell that prints a line and then waits,
//    spawned, recorded and read through the asynchronous stdout reader,
//    against starting the same program with base/process and reading its
//    pipe. (The shell must outlive its line: stdout is read from live shells.)
// 2. Output throughput: a proc shell writing N MB of zeros, read by the
//    reactor into its (capped) log, with 0, 1 and 8 draining subscribers,
//    against `head -c N MB /dev/zero | cat >/dev/null`.
// 3. Many shells: 100 proc shells idle for 2 s, then writing 1 MB/s each for
//    5 s: this process's RSS and CPU (the reactor's reading and logging) beside
//    the shells' own CPU.
//
// The shells' load generator is this program itself (`brine_bench emit RATE
// SECONDS`), so each writer is a small process that costs little CPU. The
// program sets the server's allocator settings (base/allocator.hpp) first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.hpp"
#include "base/process.hpp"
#include "brine_framework/native_manager.hpp"
#include "bench/support/timing.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace zel;
using namespace zel::brine;
using zel::bench::Clock;
using zel::bench::ms_since;
using zel::bench::quantile;

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// utime + stime of a process in seconds, from /proc.
double proc_cpu_seconds(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(f.c_str());
        if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The load generator: RATE bytes per second for SECONDS, in 16 KiB writes.
int emit(long rate, double seconds) {
    std::string block(16384, 'x');
    const auto start = Clock::now();
    long sent = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        const double due = std::chrono::duration<double>(Clock::now() - start).count() * static_cast<double>(rate);
        while (static_cast<double>(sent) < due) {
            if (::write(1, block.data(), block.size()) < 0) return 1;
            sent += static_cast<long>(block.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

BrineNativeManager make_manager(const stdfs::path& base) {
    EnvMap vars{{"CAIRN_BASE_DIR", base.string()}, {"CAIRN_REPO_FINGERPRINT", "bench"}, {"CAIRN_SECRET", "bench-secret"}};
    auto manager = BrineNativeManager::try_with_env_map(vars);
    if (!manager) {
        std::fprintf(stderr, "manager: %s\n", manager.error().full().c_str());
        std::exit(2);
    }
    return std::move(*manager);
}

NativeSpawnRequest request_of(std::vector<std::string> command) {
    NativeSpawnRequest r;
    r.command = std::move(command);
    r.label = "bench";
    r.spec_id = "bench";
    return r;
}

void wait_exited(const BrineNativeManager& manager, const std::string& id) {
    for (;;) {
        auto shell = manager.get_shell(id);
        if (!shell || !*shell || (*shell)->status == BrineNativeShellStatus::Exited) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

constexpr const char* kPrintThenWait = "echo x; exec sleep 10";

void spawn_to_first_output(const stdfs::path& base, int runs) {
    asio::io_context io;  // outlives the manager: its stdout readers are bound to it
    auto manager = make_manager(base);
    std::vector<double> ours, reference;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        auto record = manager.spawn_pipe_with_metadata_blocking(request_of({"/bin/sh", "-c", kPrintThenWait}), {});
        if (!record) {
            std::fprintf(stderr, "spawn: %s\n", record.error().full().c_str());
            std::exit(2);
        }
        bool got = false;
        auto read = [&]() -> asio::awaitable<void> {
            auto chunks = co_await manager.read_stdout_available(record->id, 1);
            got = chunks && !chunks->empty();
        };
        asio::co_spawn(io, read(), asio::detached);
        io.restart();
        io.run();
        if (!got) std::exit(3);
        ours.push_back(ms_since(t0));
        (void)manager.terminate_shell_blocking(record->id);
        wait_exited(manager, record->id);
    }
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        process::Command command{.program = "/bin/sh", .args = {"-c", kPrintThenWait}, .out = process::Stdio::pipe};
        auto child = process::Child::spawn(command);
        if (!child) std::exit(2);
        auto out = child->take_stdout(io.get_executor());
        char byte = 0;
        boost::system::error_code ec;
        asio::read(*out, asio::buffer(&byte, 1), ec);
        reference.push_back(ms_since(t0));
        (void)child->kill(SIGKILL);
    }
    const double p50 = quantile(ours, 0.5), r50 = quantile(reference, 0.5);
    std::printf("spawn to first output (%d runs)\n", runs);
    std::printf("  native pipe shell  p50 %7.3f ms  p99 %7.3f ms\n", p50, quantile(ours, 0.99));
    std::printf("  base/process       p50 %7.3f ms  p99 %7.3f ms\n", r50, quantile(reference, 0.99));
    std::printf("  ratio (p50)        %.2fx\n", p50 / r50);
}

void throughput(const stdfs::path& base, long megabytes) {
    const std::string bytes = std::to_string(megabytes) + "M";
    std::printf("output throughput, %ld MB of zeros\n", megabytes);
    const auto r0 = Clock::now();
    auto reference = process::run_captured(
        {.program = "/bin/sh", .args = {"-c", "head -c " + bytes + " /dev/zero | cat >/dev/null"}},
        std::chrono::minutes(10));
    const double ref_ms = ms_since(r0);
    if (!reference || !reference->status || !reference->status->success()) std::exit(2);
    std::printf("  head | cat >/dev/null          %8.1f ms  %7.0f MB/s\n", ref_ms,
                static_cast<double>(megabytes) / ref_ms * 1000);

    for (int subscribers : {0, 1, 8}) {
        auto manager = make_manager(base);
        // The shell waits a moment so the subscribers are in place before it writes.
        auto record = manager.spawn_proc_with_metadata_blocking(
            request_of({"/bin/sh", "-c", "sleep 0.2; exec head -c " + bytes + " /dev/zero"}), {});
        if (!record) {
            std::fprintf(stderr, "spawn: %s\n", record.error().full().c_str());
            std::exit(2);
        }
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> dropped{0};
        std::vector<std::thread> drains;
        std::vector<ChannelCanceller<BrineNativeOutputChunk>> cancels;
        for (int i = 0; i < subscribers; ++i) {
            auto sub = manager.subscribe_output(record->id, BrineNativeOutputStream::Stdout, 1024);
            if (!sub || !*sub) std::exit(2);
            cancels.push_back((*sub)->cancel_sender());
            drains.emplace_back([s = std::move(**sub), &received, &dropped]() mutable {
                while (auto chunk = s.recv()) {
                    received += chunk->bytes.size();
                    dropped = std::max<uint64_t>(dropped, chunk->dropped_before);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the shell's own pause
        const auto t0 = Clock::now();
        wait_exited(manager, record->id);
        // The exit is recorded when the child is reaped; the rest of the pipe
        // is drained after it. Done when the log and the deliveries have not
        // moved for 20 ms.
        const auto rotated = stdfs::path(record->stdout_log.string() + ".1");
        auto progress = [&] { return file_len(record->stdout_log) + file_len(rotated) + received.load(); };
        auto last = progress();
        auto still_since = Clock::now();
        while (Clock::now() - still_since < std::chrono::milliseconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (auto now = progress(); now != last) {
                last = now;
                still_since = Clock::now();
            }
        }
        const double settle_ms = 20;
        const double ms = ms_since(t0) - settle_ms;
        for (auto& c : cancels) c.cancel();
        for (auto& t : drains) t.join();
        std::printf("  native proc, %d subscriber%s  %8.1f ms  %7.0f MB/s  ratio %.2fx  (delivered %.0f MB, cut off %llu)\n",
                    subscribers, subscribers == 1 ? " " : "s", ms, static_cast<double>(megabytes) / ms * 1000,
                    ms / ref_ms, static_cast<double>(received.load()) / 1048576.0,
                    static_cast<unsigned long long>(dropped.load()));
    }
}

void many_shells(const stdfs::path& base, int shells, const std::string& self) {
    auto manager = make_manager(base);
    std::printf("%d proc shells: idle 2 s, then 1 MB/s each for 5 s\n", shells);
    const long rss0 = rss_kib();
    std::vector<uint32_t> pids;
    for (int i = 0; i < shells; ++i) {
        auto record = manager.spawn_proc_with_metadata_blocking(
            request_of({"/bin/sh", "-c", "sleep 2; exec \"$0\" emit 1048576 5", self}), {});
        if (!record) {
            std::fprintf(stderr, "spawn: %s\n", record.error().full().c_str());
            std::exit(2);
        }
        pids.push_back(record->pid);
    }
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    std::this_thread::sleep_for(std::chrono::milliseconds(1900));
    const double idle_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    const long idle_rss = rss_kib();
    const double cpu1 = cpu_seconds(RUSAGE_SELF);
    long peak = idle_rss;
    double shells_cpu = 0;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak, rss_kib());
        if (i == 45) {
            for (auto pid : pids) shells_cpu += proc_cpu_seconds(pid);
        }
    }
    const double busy_cpu = cpu_seconds(RUSAGE_SELF) - cpu1;
    std::printf("  idle:   this process %5.1f%% CPU, RSS %ld KiB (+%ld KiB for the shells)\n", idle_cpu / 1.9 * 100,
                idle_rss, idle_rss - rss0);
    std::printf("  active: this process %5.1f%% CPU, peak RSS %ld KiB; the %d writers together %5.1f%% CPU\n",
                busy_cpu / 5.0 * 100, peak, shells, shells_cpu / 4.6 * 100);
    std::printf("  ratio: framework CPU per MB %.2f ms against the writers' %.2f ms\n",
                busy_cpu * 1000 / (5.0 * shells), shells_cpu * 1000 / (4.6 * shells));
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && std::string_view(argv[1]) == "emit") return emit(std::atol(argv[2]), std::atof(argv[3]));
    // The server's allocator settings, so chunks freed by subscribers are
    // reused the way they are in the server.
    tune_allocator();
    char tmpl[] = "/tmp/zel-brine-bench-XXXXXX";
    const bool own_scratch = argc <= 1;
    const stdfs::path scratch = own_scratch ? stdfs::path(::mkdtemp(tmpl)) : stdfs::path(argv[1]);
    const long megabytes = argc > 2 ? std::atol(argv[2]) : 1024;
    const int shells = argc > 3 ? std::atoi(argv[3]) : 100;
    const std::string self = stdfs::canonical("/proc/self/exe").string();
    spawn_to_first_output(scratch / "spawn", 200);
    throughput(scratch / "throughput", megabytes);
    many_shells(scratch / "many", shells, self);
    std::error_code ec;
    if (own_scratch) stdfs::remove_all(scratch, ec);
    return 0;
}
