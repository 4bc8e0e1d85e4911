// The child-process layer the adapter host starts its child with.
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/run_coroutine.hpp"

namespace zel::process {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// Yields an (error_code, value) tuple instead of throwing, so end of file arrives as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using zel::test::run_until_done;

// Counts the entries in /proc/self/fd, which only works on Linux; the iterator's own descriptor is
// counted on both calls, so before/after comparisons cancel it out.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Whether a process of ours still exists (a zombie counts).
bool exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Polls every 10ms; a zombie still has a /proc entry, so true also means the child was reaped.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (exists(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Owns the pipe by value; it appends any bytes first, then stops at the first error, with end of
// file being the normal way out.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
        out.append(buf, n);
        if (ec) co_return out;
    }
}

TEST(ChildProcess, FailedStartsReportTheCauseAndLeakNothing) {
    // Comparing descriptor counts shows that the failed spawns closed every pipe they opened.
    const auto before = open_fds();
    Command missing{.program = "/nonexistent/program", .in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe};
    auto child = Child::spawn(missing);
    ASSERT_FALSE(child);
    // The message carries the system's error text and its errno.
    EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
    // A missing working directory also fails the start.
    Command bad_dir{.program = "/bin/true", .cwd = std::filesystem::path("/nonexistent-dir"), .out = Stdio::pipe};
    EXPECT_FALSE(Child::spawn(bad_dir));
    Command not_on_path{.program = "no-such-program-on-path", .out = Stdio::pipe};
    EXPECT_FALSE(Child::spawn(not_on_path));
    EXPECT_EQ(open_fds(), before);
}

TEST(ChildProcess, RunsAnArgumentVectorWithItsEnvironmentAndDirectory) {
    asio::io_context io;
    // A descriptor without close-on-exec must still not reach the child.
    const int stray = ::dup2(0, 57);
    ASSERT_EQ(stray, 57);
    // No shell runs: 'a b' stays one argument and $HOME is not expanded; of the two ZEL_T entries
    // the later one wins, and x=y keeps its equals sign.
    Command cmd{.program = "/usr/bin/python3",
                .args = {"-c", "import os,sys; print(os.getcwd()); print(os.environ['ZEL_T'], os.environ['ZEL_U']);"
                               "print(sorted(os.listdir('/proc/self/fd'))); print(sys.argv[1:])",
                         "a b", "$HOME"},
                .cwd = std::filesystem::path("/tmp"),
                .env = {{"ZEL_T", "first"}, {"ZEL_U", "x=y"}, {"ZEL_T", "second"}},
                .in = Stdio::null,
                .out = Stdio::pipe};
    auto child = Child::spawn(cmd);
    ::close(stray);
    ASSERT_TRUE(child) << child.error().full();
    // take_stdout hands the pipe out as a descriptor on io's executor.
    auto text = run_until_done(io, read_all(*child->take_stdout(io.get_executor())));
    EXPECT_EQ(text, "/tmp\nsecond x=y\n['0', '1', '2', '3']\n['a b', '$HOME']\n");
    auto status = run_until_done(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_FALSE(child->take_stdout(io.get_executor()));  // handed out once
}

TEST(ChildProcess, ReportsExitCodesAndSignalsAndIsReapedOnce) {
    asio::io_context io;
    Command exit3{.program = "/usr/bin/python3", .args = {"-c", "import sys; sys.exit(3)"}};
    auto a = Child::spawn(exit3);
    ASSERT_TRUE(a);
    auto status = run_until_done(io, a->wait());
    ASSERT_TRUE(status);
    // A normal exit fills code with 3.
    EXPECT_EQ(status->code, 3);
    EXPECT_EQ(status->to_string(), "exit status: 3");
    // Two waiters, and a wait after the reap, see the same status.
    auto again = run_until_done(io, a->wait());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 3);
    EXPECT_TRUE(a->kill(SIGKILL));  // a no-op once reaped

    Command sleeper{.program = "/bin/sleep", .args = {"30"}};
    auto b = Child::spawn(sleeper);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->kill(SIGTERM));
    status = run_until_done(io, b->wait());
    ASSERT_TRUE(status);
    // A death by signal sets signal to its number, and to_string adds the signal's name.
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ(status->to_string(), "signal: 15 (SIGTERM)");
    // After wait the /proc entry is gone, so the child was reaped rather than left a zombie.
    EXPECT_FALSE(exists(b->id()));
}

TEST(ChildProcess, WaitIsCancellableAndTheLastHandleKillsTheChild) {
    asio::io_context io;
    Command sleeper{.program = "/bin/sleep", .args = {"30"}};
    pid_t pid;
    {
        auto child = Child::spawn(sleeper);
        ASSERT_TRUE(child);
        pid = child->id();
        // Races wait() against a 100ms timer; index 1 means the timer won and the wait was
        // cancelled.
        auto raced = [&]() -> asio::awaitable<bool> {
            asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
            auto waited = child->wait();
            auto which = co_await (std::move(waited) || limit.async_wait(use_tuple));
            co_return which.index() == 1;
        };
        EXPECT_TRUE(run_until_done(io, raced()));
        EXPECT_TRUE(exists(pid));
        // try_wait succeeds with an empty optional while the child is still running.
        auto still = child->try_wait();
        ASSERT_TRUE(still);
        EXPECT_FALSE(*still);
    }
    // Leaving the block destroyed the last handle, which must kill and reap the sleeper within 2s.
    EXPECT_TRUE(gone_within(pid, 2000ms));
}

}  // namespace
}  // namespace zel::process
