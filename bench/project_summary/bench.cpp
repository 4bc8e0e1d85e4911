// Project summary: what the project panel's summary costs on a repository of
// 10,000 files with 500 of them changed, beside `git status --porcelain` on
// the same repository in the same run; then again with a 1 GB untracked file
// beside them (sparse, so only its size is large). Times are medians of
// several runs; peak memory is the rise of this process's high-water mark
// over one summary, and git's own peak as its rusage reports it.
//
//   project_summary_bench SCRATCH [files] [changed] [runs]   (10000 500 7)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "server/edits/project_summary.hpp"
#include "bench/support/timing.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using zel::bench::Clock;
using zel::bench::median;
using zel::bench::ms_since;

void run_or_die(const stdfs::path& dir, const std::string& script) {
    zel::process::Command c{.program = "/bin/sh", .args = {"-c", script}, .cwd = dir};
    auto r = zel::process::run_captured(std::move(c), std::chrono::minutes(10));
    if (!r || !r->status || !r->status->success()) {
        std::fprintf(stderr, "failed: %s\n%s\n", script.c_str(), r ? r->err.c_str() : r.error().full().c_str());
        std::exit(1);
    }
}

// kB from a line of /proc/self/status.
long status_kb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

struct Measured {
    double ms;
    double cpu_ms;  // user and system time: steadier than wall time on a busy machine
    long peak_kb;
};

double cpu_ms(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One summary: its time and how far it pushed this process's peak memory.
Measured summary_once(const stdfs::path& repo, size_t& files_out) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the high-water mark
    const long before = status_kb("VmRSS:");
    rusage u0{}, u1{};
    ::getrusage(RUSAGE_SELF, &u0);
    const auto t = Clock::now();
    auto s = zel::server::edits::project_summary(repo, std::nullopt);
    const double ms = ms_since(t);
    ::getrusage(RUSAGE_SELF, &u1);
    if (!s) {
        std::fprintf(stderr, "summary failed: %s\n", s.error().full().c_str());
        std::exit(1);
    }
    files_out = (*s)["files"].size();
    return {ms, cpu_ms(u1) - cpu_ms(u0), status_kb("VmHWM:") - before};
}

// `git status --porcelain` as a child of its own, so that its rusage is its
// alone; the output goes to /dev/null.
Measured git_status_once(const stdfs::path& repo) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string dir = repo.native();
    std::vector<std::string> args{"git", "-C", dir, "status", "--porcelain"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    const double ms = ms_since(t);
    posix_spawn_file_actions_destroy(&actions);
    return {ms, cpu_ms(usage), usage.ru_maxrss};
}

void measure(const char* label, const stdfs::path& repo, int runs) {
    std::vector<double> ours, theirs, our_cpu, their_cpu;
    long our_peak = 0, their_peak = 0;
    size_t files = 0;
    // One of each first, not counted: the page cache and the index are warm
    // for both from here on.
    summary_once(repo, files);
    git_status_once(repo);
    for (int i = 0; i < runs; ++i) {
        auto a = summary_once(repo, files);
        auto b = git_status_once(repo);
        ours.push_back(a.ms);
        theirs.push_back(b.ms);
        our_cpu.push_back(a.cpu_ms);
        their_cpu.push_back(b.cpu_ms);
        our_peak = std::max(our_peak, a.peak_kb);
        their_peak = std::max(their_peak, b.peak_kb);
    }
    const double o = median(ours), g = median(theirs), oc = median(our_cpu), gc = median(their_cpu);
    std::printf("%-26s %10.1f %10.1f %6.2f %10.1f %10.1f %6.2f %10.1f %10.1f %7zu\n", label, o, g, o / g, oc, gc, oc / gc,
                our_peak / 1024.0, their_peak / 1024.0, files);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: project_summary_bench SCRATCH [files] [changed] [runs]\n");
        return 2;
    }
    const stdfs::path repo = stdfs::path(argv[1]) / "repo";
    const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int changed = argc > 3 ? std::atoi(argv[3]) : 500;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 7;
    stdfs::remove_all(repo);
    stdfs::create_directories(repo);

    // 100 folders of source-like files of about 2 KB each.
    std::string body;
    for (int line = 0; line < 60; ++line) body += "    let value_" + std::to_string(line) + " = compute(input, " + std::to_string(line) + ");\n";
    for (int i = 0; i < files; ++i) {
        const stdfs::path dir = repo / ("dir" + std::to_string(i % 100));
        stdfs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(i) + ".rs")) << "// file " << i << "\n" << body;
    }
    run_or_die(repo,
               "git init -q -b main . && git config user.name Bench && git config user.email b@example.com && "
               "git add -A && git commit -q -m base");
    // Changes spread over the tree: edits in the middle of a file.
    for (int i = 0; i < changed; ++i) {
        const int n = i * (files / changed);
        const stdfs::path file = repo / ("dir" + std::to_string(n % 100)) / ("file" + std::to_string(n) + ".rs");
        std::ofstream(file) << "// file " << n << "\n" << body.substr(0, body.size() / 2) << "    changed(" << i << ");\n"
                            << body.substr(body.size() / 2);
    }

    std::printf("%d files, %d changed, median of %d runs\n", files, changed, runs);
    std::printf("%-26s %10s %10s %6s %10s %10s %6s %10s %10s %7s\n", "repository", "summary ms", "git st ms", "ratio",
                "sum cpu ms", "git cpu ms", "ratio", "summary MB", "git st MB", "listed");
    measure("changes only", repo, runs);

    const stdfs::path big = repo / "huge.bin";
    { std::ofstream(big).flush(); }
    if (::truncate(big.c_str(), 1LL << 30) != 0) return 1;
    measure("+ 1 GB untracked (sparse)", repo, runs);
    stdfs::remove_all(repo);
    return 0;
}
