// Running a command to its end with its output captured and a time limit.
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zel::process {
namespace {

using namespace std::chrono_literals;

// Whether a process still runs: gone, or a zombie nobody has reaped yet (its
// new parent may be slow to), counts as ended.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name in parentheses may itself hold ')' or spaces, so the last ')' is used; the
    // state letter sits one space past it. In "123 (sleep) S 1 ..." the ')' is at index 10,
    // line[12] is 'S', and the process counts as running.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls every 10 ms, so a process that never ends costs about the limit plus one poll before false
// comes back.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(RunCaptured, CapturesBothStreamsInFullAndTheExitCode) {
    // More than a pipe holds on both streams at once: reading one stream to
    // its end before the other would deadlock.
    Command c{.program = "/usr/bin/python3",
              .args = {"-c", "import sys\nfor i in range(20000):\n sys.stdout.write('o%05d\\n' % i); "
                             "sys.stderr.write('e%05d\\n' % i)\nsys.exit(4)"}};
    // Each stream gets 20000 lines of 7 bytes ('o' or 'e', five digits, newline), 140000 bytes
    // apiece, so a short size means a stream was cut off.
    auto r = run_captured(c, 20s);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_FALSE(r->timed_out());
    EXPECT_EQ(r->status->code, 4);
    EXPECT_EQ(r->out.size(), 20000u * 7);
    EXPECT_EQ(r->err.size(), 20000u * 7);
    EXPECT_TRUE(r->out.ends_with("o19999\n"));
    EXPECT_TRUE(r->err.starts_with("e00000\ne00001\n"));

    // A program that cannot be started fails the call itself rather than giving a result with a
    // status; the message carries the OS text for errno 2.
    Command missing{.program = "/nonexistent/program"};
    auto m = run_captured(missing, 5s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "No such file or directory (os error 2)");
}

TEST(RunCaptured, RemovesNamedVariablesAndSetsOthersAndGivesNoStandardInput) {
    ::setenv("ZEL_CAPTURE_GONE", "x", 1);
    ::setenv("ZEL_CAPTURE_KEPT", "kept", 1);
    // ${ZEL_CAPTURE_GONE-unset} expands to "unset" only when the variable is absent, not when it
    // is empty, so it shows the removal; `cat` shows that standard input is empty.
    Command c{.program = "/bin/sh",
              .args = {"-c", "echo \"${ZEL_CAPTURE_GONE-unset} $ZEL_CAPTURE_KEPT $ZEL_CAPTURE_NEW\"; cat"},
              .env = {{"ZEL_CAPTURE_NEW", "new"}},
              .unset = {"ZEL_CAPTURE_GONE"}};
    // The variables are cleared before the asserts, since a failing ASSERT returns at once and
    // would leave them set for later tests.
    auto r = run_captured(c, 10s);
    ::unsetenv("ZEL_CAPTURE_GONE");
    ::unsetenv("ZEL_CAPTURE_KEPT");
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(r->status && r->status->success());
    EXPECT_EQ(r->out, "unset kept new\n");  // `cat` read an empty input and ended
}

TEST(RunCaptured, TheLimitKillsTheWholeGroupAndReapsIt) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zel-capture-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    // The shell starts a helper that keeps the output pipes open, as a git
    // hook's background job would, then hangs itself.
    Command c{.program = "/bin/sh",
              .args = {"-c", "sleep 300 & echo $! > helper; echo $$ > shell; echo started; sleep 300"},
              .cwd = dir,
              .own_group = true};
    const auto start = std::chrono::steady_clock::now();
    // With a one-second limit against `sleep 300`, a duration under 5 s shows the call does not
    // wait for the helper to close its copies of the pipes.
    auto r = run_captured(c, 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->timed_out());
    // Output written before the limit was hit is kept in the result.
    EXPECT_EQ(r->out, "started\n");
    EXPECT_LT(took, 5s);
    // Both pids were written by the shell into the working directory; each must end, the helper
    // included, although it is no direct child.
    for (const char* name : {"helper", "shell"}) {
        std::ifstream f(dir / name);
        pid_t pid = 0;
        f >> pid;
        ASSERT_GT(pid, 0) << name;
        EXPECT_TRUE(ended_within(pid, 2000ms)) << name;
    }
    std::filesystem::remove_all(dir);
}

TEST(RunCaptured, AGroupLeaderDroppedOrSignalledTakesItsGroupAlong) {
    // With drop the child object is only destroyed at the end of the block; without it the group
    // is signalled first and both must end inside the block.
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "dropped" : "kill_group");
        char tmpl[] = "/tmp/zel-capture-XXXXXX";
        const std::filesystem::path dir = ::mkdtemp(tmpl);
        Command c{.program = "/bin/sh",
                  .args = {"-c", "sleep 300 & echo $! > helper.tmp; mv helper.tmp helper; sleep 300"},
                  .cwd = dir,
                  .in = Stdio::null,
                  .out = Stdio::null,
                  .own_group = true};
        pid_t helper = 0;
        {
            auto child = Child::spawn(c);
            ASSERT_TRUE(child) << child.error().full();
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!std::filesystem::exists(dir / "helper") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            // If the file never appears, the read fails, helper stays 0 and the ASSERT_GT stops
            // the test.
            std::ifstream(dir / "helper") >> helper;
            ASSERT_GT(helper, 0);
            EXPECT_TRUE(running(helper));
            if (!drop) {
                ASSERT_TRUE(child->kill_group(SIGTERM));
                EXPECT_TRUE(ended_within(helper, 2000ms));
                EXPECT_TRUE(ended_within(child->id(), 2000ms));
            }
        }
        // Checked after the block, so for drop it is the destruction of the child that must end
        // the helper.
        EXPECT_TRUE(ended_within(helper, 2000ms));
        std::filesystem::remove_all(dir);
    }
}

// A descriptor of the caller's as a standard stream (how a terminal's slave
// side reaches a child), and the parent's pipe ends as plain descriptors.
TEST(ProcessChild, GivenDescriptorsAndPlainPipeEnds) {
    int out[2];
    // O_CLOEXEC keeps these ends from leaking into the child by number; the expected [0, 1, 2]
    // shows the given write end reaches it only as streams 1 and 2.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd read_end(out[0]), write_end(out[1]);
    // The child lists the descriptors it holds: only its three streams.
    Command c{.program = "/usr/bin/python3",
              .args = {"-c",
                       "import os, sys\n"
                       "line = sys.stdin.readline().strip()\n"
                       "def held(fd):\n"
                       "    try:\n"
                       "        os.fstat(fd); return True\n"
                       "    except OSError:\n"
                       "        return False\n"
                       "sys.stderr.write('err ')\nsys.stderr.flush()\n"
                       "print('got', line, [fd for fd in range(1024) if held(fd)])\n"},
              .in = Stdio::pipe,
              .out = Stdio::fd,
              .err = Stdio::fd,
              .out_fd = write_end.get(),
              .err_fd = write_end.get()};
    auto child = Child::spawn(c);
    ASSERT_TRUE(child) << child.error().full();
    // While the parent holds a write end, the read loop below would never see end of file.
    write_end.reset();  // the child has its own copies

    auto in = child->take_stdin_fd();
    ASSERT_TRUE(in);
    const int flags = ::fcntl(in.get(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "plain ends are blocking";
    EXPECT_NE(::fcntl(in.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(child->take_stdin_fd()) << "each end is handed out once";
    EXPECT_FALSE(child->take_stdout_fd()) << "a given descriptor is no pipe of the child's";
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
    // Closing the only write end of the child's input gives it end of file after the line.
    in.reset();

    std::string got;
    char buf[256];
    // read returns 0 only once every write end is closed, that is once the child has exited.
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    // Both streams share one pipe, so bytes arrive in write order: "err " is flushed before print
    // writes.
    EXPECT_EQ(got, "err got hello [0, 1, 2]\n");
    // The outer result reports a failed wait; the inner value is empty when the child has not
    // ended within the limit.
    auto status = child->wait_blocking(5000ms);
    ASSERT_TRUE(status) << status.error().full();
    ASSERT_TRUE(*status);
    EXPECT_TRUE((*status)->success());

    Command low{.program = "/bin/true", .out = Stdio::fd, .out_fd = 1};
    EXPECT_FALSE(Child::spawn(low)) << "descriptors 0 to 2 are refused";
}

TEST(ProcessChild, BlockingWaitHasALimit) {
    auto child = Child::spawn(Command{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().full();
    const auto start = std::chrono::steady_clock::now();
    // Still running after 60 ms: the wait succeeds with an empty inner value, after waiting the
    // whole limit.
    auto early = child->wait_blocking(60ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    ASSERT_TRUE(child->kill(SIGKILL));
    auto late = child->wait_blocking(5000ms);
    ASSERT_TRUE(late && *late);
    EXPECT_EQ((*late)->signal, SIGKILL);
    // Once reaped, the status stays and no wait blocks.
    auto again = child->wait_blocking(5000ms);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->signal, SIGKILL);
    // Reaped, the child leaves no zombie, so /proc has no entry or a non-running state.
    EXPECT_FALSE(running(child->id()));
}

}  // namespace
}  // namespace zel::process
