// Input to native shells, end of input, termination of live shells and of
// shells known only from their records, and the /proc reads behind it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/process.hpp"
#include "brine_framework/shell_record.hpp"
#include "brine_shell_test_support.hpp"
#include "brine_test_support.hpp"
#include "test_files.hpp"

namespace zel::test {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_input_test {
namespace {

using namespace shells;

using brine::BrineNativeLifecycleEvent;
using brine::BrineNativeLifecycleKind;

std::string not_live(const std::string& id) { return "native shell " + id + " not found or not live"; }

TEST(BrineInput, WriteToShellCountsTheAppendedNewline) {
    ShellFixture fx;
    auto r = fx.spawn(Backend::Pipe, ShellFixture::request({"cat"}));
    ASSERT_TRUE(r) << r.error().full();
    struct Case {
        std::string bytes;
        bool newline;
        uint64_t written;
    };
    const Case cases[] = {{"ab", true, 3}, {"cd", false, 2}, {"", true, 1}};
    std::string expected;
    for (const auto& c : cases) {
        auto done = fx.manager->write_to_shell_blocking(r->id, c.bytes, c.newline);
        ASSERT_TRUE(done) << done.error().full();
        EXPECT_EQ(done->shell_id, r->id);
        EXPECT_EQ(done->backend, "pipe");
        EXPECT_TRUE(done->accepted);
        EXPECT_EQ(done->bytes_written, c.written);
        EXPECT_EQ(done->newline_appended, c.newline);
        EXPECT_FALSE(done->eof_sent);
        expected += c.bytes + (c.newline ? "\n" : "");
    }
    EXPECT_EQ(fx.read_output(r->id, expected, 3000ms, 50ms), "ab\ncd\n");
}

// A frame larger than a pipe or a terminal holds goes whole while the child
// reads slowly; a terminal's input is non-blocking (it shares the master with
// the readers), so the writer waits for room there.
TEST(BrineInput, LargeWritesArriveWholeAndInOrder) {
    ShellFixture fx;
    const std::string frame(1 << 20, 'x');
    for (Backend b : {Backend::Pipe, Backend::Pty}) {
        SCOPED_TRACE(backend_name(b));
        auto req = ShellFixture::request({"/bin/sh", "-c", "sleep 0.2; head -c 1048576 | wc -c"});
        req.pty_mode = brine::BrineNativePtyMode::Raw;
        auto r = fx.spawn(b, req);
        ASSERT_TRUE(r) << r.error().full();
        ASSERT_TRUE(fx.manager->write_to_pipe_blocking(r->id, frame));
        EXPECT_EQ(fx.read_output(r->id, "\n", 5000ms), "1048576\n");
    }
}

TEST(BrineInput, UnknownShellsAnswerByOperation) {
    ShellFixture fx;
    const std::string id = "brn_1_2_3_4";
    auto written = fx.manager->write_blocking(id, "x");
    ASSERT_TRUE(written);
    EXPECT_FALSE(*written);
    auto eof = fx.manager->send_stdin_eof_blocking(id);
    ASSERT_TRUE(eof);
    EXPECT_FALSE(*eof);
    auto terminated = fx.manager->terminate_shell_blocking(id);
    ASSERT_TRUE(terminated);
    EXPECT_FALSE(*terminated);

    auto message = [](const auto& r) { return r ? std::string("succeeded") : r.error().message(); };
    const std::pair<const char*, std::string> failures[] = {
        {"write_to_pipe", message(fx.manager->write_to_pipe_blocking(id, "x"))},
        {"write_to_shell", message(fx.manager->write_to_shell_blocking(id, "x", true))},
        {"send_shell_eof", message(fx.manager->send_shell_eof_blocking(id))},
        {"terminate_strict", message(fx.manager->terminate_shell_strict_blocking(id))},
    };
    for (const auto& [what, error] : failures) {
        SCOPED_TRACE(what);
        EXPECT_EQ(error, not_live(id));
    }
}

// Status decides for the shell operations only; the pipe write tries the
// input whatever the record says.
TEST(BrineInput, AnExitedShellRefusesShellInputWhileThePipeWriteIsAttempted) {
    ShellFixture fx;
    // The shell exits at once; its forked child keeps the input open a while.
    auto holding = fx.spawn(Backend::Pipe, ShellFixture::request({"/usr/bin/python3", "-c",
                                                                  "import os, sys, time\n"
                                                                  "if os.fork():\n"
                                                                  "    os._exit(0)\n"
                                                                  "os.close(1); os.close(2); time.sleep(3)\n"}));
    // Exits at once and closes its input with it.
    auto closed = fx.spawn(Backend::Pipe, ShellFixture::request({"true"}));
    ASSERT_TRUE(holding) << holding.error().full();
    ASSERT_TRUE(closed) << closed.error().full();
    for (const auto* r : {&*holding, &*closed}) {
        ASSERT_TRUE(fx.exited_within(r->id));
        auto refused = fx.manager->write_to_shell_blocking(r->id, "x", false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "native shell " + r->id + " is not running");
        auto state = fx.manager->get_pipe_state(r->id);
        ASSERT_TRUE(state && *state);
        EXPECT_FALSE((*state)->stdin_open) << "an exited shell takes no input";
    }
    EXPECT_TRUE(fx.manager->write_to_pipe_blocking(holding->id, "x\n"));
    // Nobody reads any more: the write fails with the pipe's error, and the
    // signal a closed pipe raises does not end this process, even where the
    // process leaves SIGPIPE at its default (the server ignores it; this
    // test binary may too).
    struct DefaultSigpipe {
        void (*old)(int) = ::signal(SIGPIPE, SIG_DFL);
        ~DefaultSigpipe() { ::signal(SIGPIPE, old); }
    } default_sigpipe;
    for (int i = 0; i < 2; ++i) {
        auto broken = fx.manager->write_to_pipe_blocking(closed->id, "x\n");
        ASSERT_FALSE(broken);
        EXPECT_NE(broken.error().full().find("Broken pipe"), std::string::npos) << broken.error().full();
    }
}

TEST(BrineInput, EndOfInputIsSentOnceAndRecorded) {
    ShellFixture fx;
    auto events = fx.manager->subscribe_lifecycle();
    auto cat = fx.spawn(Backend::Pipe, ShellFixture::request({"cat"}));
    auto sleeper = fx.spawn(Backend::Pipe, ShellFixture::request({"sleep", "30"}));
    auto terminal = fx.spawn(Backend::Pty, ShellFixture::request({"cat"}));
    auto proc = fx.spawn(Backend::Proc, ShellFixture::request({"sleep", "30"}));
    for (const auto* r : {&cat, &sleeper, &terminal, &proc}) ASSERT_TRUE(*r) << r->error().full();

    for (const auto* r : {&*cat, &*sleeper, &*terminal}) {
        SCOPED_TRACE(r->backend + " " + r->command.front());
        auto sent = fx.manager->send_shell_eof_blocking(r->id);
        ASSERT_TRUE(sent) << sent.error().full();
        EXPECT_EQ(sent->backend, r->backend);
        EXPECT_TRUE(sent->accepted && sent->eof_sent);
        EXPECT_EQ(sent->bytes_written, 0u);
        EXPECT_FALSE(sent->newline_appended);

        auto state = fx.manager->get_pipe_state(r->id);
        ASSERT_TRUE(state && *state);
        EXPECT_FALSE((*state)->stdin_open);
        EXPECT_FALSE((*state)->capabilities.stdin_write || (*state)->capabilities.stdin_eof);
        auto stored = stored_record(r->record_path);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->capabilities.stdin_write || stored->capabilities.stdin_eof);
        EXPECT_TRUE(stored->capabilities.stdout_log);

        auto written = fx.manager->write_blocking(r->id, "x");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "native shell " + r->id + " does not expose stdin");
    }
    // cat sees the end of its input and exits; a terminal stays open.
    ASSERT_TRUE(fx.exited_within(cat->id));
    EXPECT_EQ(fx.shell(cat->id)->exit_code, 0);
    EXPECT_EQ(fx.shell(terminal->id)->status, BrineNativeShellStatus::Running);

    auto again = fx.manager->send_shell_eof_blocking(sleeper->id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "native shell " + sleeper->id + " does not expose stdin EOF");
    auto from_proc = fx.manager->send_shell_eof_blocking(proc->id);
    ASSERT_FALSE(from_proc);
    EXPECT_EQ(from_proc.error().message(), "native shell " + proc->id + " does not expose stdin EOF");

    // Four Spawned events, then an Updated one per end of input without the
    // input capabilities.
    int updated = 0;
    for (;;) {
        auto got = events.recv_for(200ms);
        auto* event = std::get_if<BrineNativeLifecycleEvent>(&got);
        if (!event) break;
        if (event->kind != BrineNativeLifecycleKind::Updated) continue;
        ++updated;
        EXPECT_FALSE(event->record.capabilities.stdin_write);
    }
    EXPECT_EQ(updated, 3);
}

TEST(BrineInput, TerminatingALiveShellSignalsAndTheReactorRecordsTheExit) {
    ShellFixture fx;
    auto r = fx.spawn(Backend::Pipe, ShellFixture::request({"sleep", "30"}));
    ASSERT_TRUE(r) << r.error().full();
    const auto start = std::chrono::steady_clock::now();
    auto done = fx.manager->terminate_shell_blocking(r->id);
    ASSERT_TRUE(done && *done);
    ASSERT_TRUE(fx.exited_within(r->id, 1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(fx.shell(r->id)->exit_code, -1);
    EXPECT_FALSE(pid_running(pid_t(r->pid)));
    // Already exited: nothing more to do, still a success.
    auto again = fx.manager->terminate_shell_blocking(r->id);
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(fx.manager->terminate_shell_strict_blocking(r->id));
}

TEST(BrineInput, TerminateFromAnAsynchronousTask) {
    ShellFixture fx;
    auto r = fx.spawn(Backend::Proc, ShellFixture::request({"sleep", "30"}));
    ASSERT_TRUE(r) << r.error().full();
    boost::asio::io_context io;
    auto live = boost::asio::co_spawn(io, fx.manager->terminate_shell(r->id), boost::asio::use_future);
    auto unknown = boost::asio::co_spawn(io, fx.manager->terminate_shell("brn_1_2_3_4"), boost::asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(live.wait_for(0s), std::future_status::ready);
    auto done = live.get();
    EXPECT_TRUE(done) << done.error().full();
    EXPECT_TRUE(fx.exited_within(r->id));
    auto missing = unknown.get();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), not_live("brn_1_2_3_4"));
}

// Undoing a start: the shell is killed, reaped and leaves the table.
TEST(BrineInput, DiscardKillsReapsAndRemovesTheShell) {
    ShellFixture fx;
    auto r = fx.spawn(Backend::Pipe, ShellFixture::request({"sleep", "30"}));
    ASSERT_TRUE(r) << r.error().full();
    const auto children = own_children();
    ASSERT_TRUE(children.contains(pid_t(r->pid)));
    auto discarded = fx.manager->discard_shell_blocking(r->id, 1000ms);
    ASSERT_TRUE(discarded) << discarded.error().full();
    EXPECT_FALSE(own_children().contains(pid_t(r->pid))) << "reaped, not a zombie";
    EXPECT_TRUE(fx.manager->core().tables->state.entries.empty());
    auto state = fx.manager->get_pipe_state(r->id);
    ASSERT_TRUE(state);
    EXPECT_FALSE(*state);
    // What remains is the record on disk, closed.
    auto stored = stored_record(r->record_path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, BrineNativeShellStatus::Exited);
    EXPECT_TRUE(fx.manager->discard_shell_blocking(r->id, 100ms)) << "nothing left to discard";
}

// ---- shells known only from their records -------------------------------------

class BrineRecordedShells : public ::testing::Test {
protected:
    // A record of an earlier run for `pid`, made at `created_at_ms`.
    std::string record(uint32_t pid, brine::Millis created_at_ms) {
        BrineNativeShellRecord r;
        r.id = "brn_1000_1_1_" + std::to_string(++count_);
        r.backend = "proc";
        r.command = {"sleep", "30"};
        r.pid = pid;
        r.status = BrineNativeShellStatus::Running;
        r.label = r.spec_id = r.id;
        r.record_path = *fx.store.record_path_for(r.id);
        r.created_at_ms = created_at_ms;
        // Last touched a while ago, whatever its creation time says: a record
        // newer than the closing one would not be replaced.
        r.updated_at_ms = brine::now_ms() - 60'000;
        auto written = brine::persist_record(r, r.record_path);
        EXPECT_TRUE(written) << written.error().full();
        return r.id;
    }
    std::string record_of(pid_t pid) {
        auto started = brine::linux_proc_start_ms(uint32_t(pid));
        EXPECT_TRUE(started);
        return record(uint32_t(pid), started.value_or(0));
    }
    // Terminates and checks the record was closed with `code`.
    void expect_closed(const std::string& id, std::optional<int32_t> code) {
        auto done = fx.manager->terminate_shell_blocking(id);
        ASSERT_TRUE(done) << done.error().full();
        EXPECT_TRUE(*done);
        auto s = stored_record(*fx.store.record_path_for(id));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->status, BrineNativeShellStatus::Exited);
        EXPECT_EQ(s->exit_code, code);
        EXPECT_TRUE(fx.manager->core().tables->state.entries.empty()) << "the table is not touched";
    }
    static process::Child start(process::Command c) {
        auto child = process::Child::spawn(c);
        EXPECT_TRUE(child) << child.error().full();
        return std::move(*child);
    }

    ShellFixture fx;
    int count_ = 0;
};

TEST_F(BrineRecordedShells, GoneOrZombieProcessesAreOnlyClosed) {
    // pid 0, a pid no process has, and a zombie nobody reaped yet.
    auto zombie = start({.program = "true"});
    ASSERT_TRUE(eventually([&] { return state_of(zombie.id()) == 'Z'; }));
    auto reaped = start({.program = "true"});
    ASSERT_TRUE(reaped.wait_blocking(5000ms).value());
    const std::pair<const char*, uint32_t> cases[] = {
        {"pid 0", 0}, {"zombie", uint32_t(zombie.id())}, {"gone", uint32_t(reaped.id())}, {"beyond pid_t", 0x80000001u}};
    for (const auto& [what, pid] : cases) {
        SCOPED_TRACE(what);
        expect_closed(record(pid, brine::now_ms()), std::nullopt);
    }
    // The zombie was neither reaped nor signalled.
    EXPECT_EQ(state_of(zombie.id()), 'Z');
    auto status = zombie.try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, 0);
}

TEST_F(BrineRecordedShells, TheRecordedProcessIsKilledAndRecordedWithMinusNine) {
    auto sleeper = start({.program = "sleep", .args = {"30"}});
    expect_closed(record_of(sleeper.id()), -9);
    auto status = sleeper.wait_blocking(2000ms);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
}

// A pid that now names another process (its start time is not the record's)
// is never signalled.
TEST_F(BrineRecordedShells, AReusedPidIsNotSignalled) {
    auto sleeper = start({.program = "sleep", .args = {"30"}});
    auto started = brine::linux_proc_start_ms(uint32_t(sleeper.id()));
    ASSERT_TRUE(started);
    for (const int64_t off_ms : {-3'600'000, 3'600'000, 2'500}) {
        SCOPED_TRACE(off_ms);
        expect_closed(record(uint32_t(sleeper.id()), brine::Millis(int64_t(*started) + off_ms)), std::nullopt);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pid_running(sleeper.id()));
    EXPECT_FALSE(sleeper.try_wait().value());
}

// The group goes along only when the recorded process leads it and it is not
// the server's own; otherwise the process is signalled alone.
TEST_F(BrineRecordedShells, GroupsAreSignalledOnlyWhenTheShellLeadsItsOwn) {
    // In this process's own group: killed alone (a group kill would end the
    // test itself).
    auto same_group = start({.program = "sleep", .args = {"30"}});
    ASSERT_EQ(::getpgid(same_group.id()), ::getpgrp());
    expect_closed(record_of(same_group.id()), -9);
    EXPECT_EQ(same_group.wait_blocking(2000ms).value()->signal, SIGKILL);

    // A member of another group that it does not lead: the leader lives on.
    const auto pid_file = fx.dir / "member";
    auto leader = start({.program = "/bin/sh",
                         .args = {"-c", "sleep 30 & echo $! > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                                            ".tmp " + pid_file.string() + "; wait"},
                         .own_group = true});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    const pid_t member = std::stoi(slurp(pid_file));
    ASSERT_EQ(::getpgid(member), leader.id());
    expect_closed(record_of(member), -9);
    auto leader_status = leader.wait_blocking(3000ms);
    ASSERT_TRUE(leader_status && *leader_status);
    EXPECT_EQ((*leader_status)->signal, 0) << "the leader ended by itself after its child";

    // The leader of a group of its own: the whole group goes.
    const auto helper_file = fx.dir / "helper";
    auto own = start({.program = "/bin/sh",
                      .args = {"-c", "sleep 30 & echo $! > " + helper_file.string() + ".tmp; mv " +
                                         helper_file.string() + ".tmp " + helper_file.string() + "; exec sleep 30"},
                      .own_group = true});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(helper_file); }));
    const pid_t helper = std::stoi(slurp(helper_file));
    expect_closed(record_of(own.id()), -9);
    EXPECT_EQ(own.wait_blocking(2000ms).value()->signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !pid_running(helper); }, 2000ms)) << "the helper went with its group";
}

// ---- /proc --------------------------------------------------------------------

// The command name may hold ")" and spaces; the state and the parent come
// after the last ")".
TEST(BrineProcStat, ReadsPastATrickyCommandName) {
    char tmpl[] = "/tmp/zel-procstat-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto program = dir / "a) Z 7 (b";
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto before = brine::now_ms();
    auto child = process::Child::spawn({.program = program.string(), .args = {"30"}});
    ASSERT_TRUE(child) << child.error().full();
    const uint32_t pid = uint32_t(child->id());
    ASSERT_TRUE(eventually([&] { return slurp("/proc/" + std::to_string(pid) + "/stat").find("a) Z 7 (b") != std::string::npos; }));
    auto stat = brine::linux_proc_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, pid);
    EXPECT_EQ(stat->ppid, ::getpid());
    EXPECT_TRUE(stat->state_letter == 'S' || stat->state_letter == 'R') << stat->state_letter;
    // Boot time has whole seconds: the start time is within about one.
    auto started = brine::linux_proc_start_ms(pid);
    ASSERT_TRUE(started);
    EXPECT_LT(brine::Millis(*started), brine::now_ms() + 1500);
    EXPECT_GT(brine::Millis(*started) + 1500, before);

    EXPECT_FALSE(brine::linux_proc_stat(0));
    EXPECT_FALSE(brine::linux_proc_start_ms(0));
    (void)child->kill(SIGKILL);
    (void)child->wait_blocking(2000ms);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brine_input_test
}  // namespace zel::test
