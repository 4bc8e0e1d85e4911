// The reactor thread (exits, registered output streams) and the output log
// writer (privacy, buffering, rotation at the cap, write errors).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "brine_core_support.hpp"
#include "brine_framework/native_internal.hpp"
#include "brine_framework/native_manager.hpp"
#include "brine_test_support.hpp"
#include "test_files.hpp"
#include "test_waits.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_reactor_test {
namespace {

using namespace zel::brine;
using namespace std::chrono_literals;
using zel::UniqueFd;
using zel::test::eventually;
using zel::test::ManagerFixture;
using zel::test::Pipe;
using zel::test::slurp;
using zel::test::TempDir;

// Throws with the error's full text, so a log that cannot be opened stops the test and shows why.
// Passing false for truncate appends to an existing file.
detail::OutputLog open_log(const std::filesystem::path& p, bool truncate = true) {
    auto log = detail::OutputLog::open(p, truncate);
    if (!log) throw std::runtime_error(log.error().full());
    return std::move(*log);
}

// Waits at most 3 s and returns an empty optional on timeout, so a missing chunk fails the caller
// instead of hanging the test.
std::optional<BrineNativeOutputChunk> next_chunk(BrineNativeOutputSubscription& sub) {
    return sub.recv_for(3s);
}

// ---------------------------------------------------------------------------
// Children

TEST(BrineReactor, RecordsHowEachChildEnded) {
    ManagerFixture f;
    // Subscribing before any child is spawned means no Exited event can be missed.
    auto events = f.m().subscribe_lifecycle();
    struct Case {
        const char* script;
        int32_t code;
    };
    // Children that exit normally report their exit status. Children killed by a signal, whether
    // SIGKILL or SIGTERM, are expected to record -1.
    const std::vector<Case> cases = {{"exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}};
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        auto child = zel::test::spawn_child("/bin/sh", {"-c", c.script});
        ids.push_back(f.insert("proc", child.handle));
        // Each child is inserted and watched in the same order as cases, so ids[i] belongs to
        // cases[i] in the checks below.
        ASSERT_TRUE(f.m().core().reactor->watch_child(ids.back(), child.handle));
    }
    // Exits of one pass are announced from the last watched down, so
    // collect them all before looking.
    std::map<std::string, BrineNativeLifecycleEvent> exits;
    // The deadline bounds the whole collection. The 100 ms receive timeout lets the loop recheck
    // it even when no events arrive.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (exits.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
        auto got = events.recv_for(100ms);
        // Variant alternatives other than a lifecycle event, and lifecycle kinds other than
        // Exited, are skipped. emplace keeps the first Exited event seen for each id.
        if (auto* ev = std::get_if<BrineNativeLifecycleEvent>(&got); ev && ev->kind == BrineNativeLifecycleKind::Exited)
            exits.emplace(ev->shell_id, *ev);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        // This is an ASSERT so that exits.at below is never reached for an id that never exited.
        ASSERT_TRUE(exits.contains(ids[i])) << cases[i].script;
        EXPECT_EQ(exits.at(ids[i]).record.exit_code, cases[i].code) << cases[i].script;
        // The exit code must agree in three places: the event, the live shell record and the
        // record persisted on disk.
        auto live = *f.m().get_shell(ids[i]);
        EXPECT_EQ(live->status, BrineNativeShellStatus::Exited);
        EXPECT_EQ(live->exit_code, cases[i].code);
        auto disk = load_persisted_record(live->record_path);
        ASSERT_TRUE(disk) << disk.error().full();
        EXPECT_EQ(disk->exit_code, cases[i].code) << cases[i].script;
    }
}

TEST(BrineReactor, OutputAfterTheExitIsStillLoggedToTheEnd) {
    ManagerFixture f;
    auto events = f.m().subscribe_lifecycle();
    // The shell exits at once; a background part of it keeps the stderr pipe
    // and writes later.
    auto child = zel::test::spawn_child("/bin/sh", {"-c", "printf early >&2; (sleep 0.4; printf late >&2) & exit 0"},
                                        true);
    const auto id = f.insert("proc", child.handle);
    auto record = *f.m().get_shell(id);
    auto& reactor = *f.m().core().reactor;
    // The stderr read end moves to the reactor before the child is watched. The log is therefore
    // registered before the exit can be noticed.
    ASSERT_TRUE(reactor.register_log_stream(id, std::move(child.err), open_log(record->stderr_log),
                                            BrineNativeOutputStream::Stderr));
    ASSERT_TRUE(reactor.watch_child(id, child.handle));
    ASSERT_TRUE(zel::test::next_event(events, id, BrineNativeLifecycleKind::Exited));
    // The background writer sleeps 0.4 s, so at the moment the exit is announced the log holds
    // only "early".
    EXPECT_EQ(slurp(record->stderr_log).find("late"), std::string::npos);
    // The stream is still serviced after the exit, until the background writer closes it. The log
    // ends up with both writes in order.
    EXPECT_TRUE(eventually([&] { return slurp(record->stderr_log) == "earlylate"; }))
        << slurp(record->stderr_log);
}

// ---------------------------------------------------------------------------
// Streams

TEST(BrineReactor, AFullReadIsFollowedAtOnceAndTheBurstIsLogged) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    // `sub && *sub` checks both that the call succeeded and that it returned a non-null
    // subscription.
    auto sub = f.m().subscribe_output(id, BrineNativeOutputStream::Stdout, 16);
    ASSERT_TRUE(sub && *sub);
    // The 1 MiB pipe holds all 65,546 bytes, so put completes before any reader exists.
    auto pipe = Pipe::make(1 << 20);
    std::string bytes(65'536 + 10, 'x');
    // The repeating alphabet makes a reordered or shifted piece compare unequal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
    pipe.put(bytes);
    const auto log_path = f.store.logs_dir / (id + ".stdout.log");
    ASSERT_TRUE(f.m().core().reactor->register_log_stream(id, std::move(pipe.read), open_log(log_path),
                                                          BrineNativeOutputStream::Stdout));
    auto first = next_chunk(**sub);
    auto second = next_chunk(**sub);
    ASSERT_TRUE(first && second);
    // The first read takes 65,536 bytes. The remaining 10 arrive as a separate chunk straight
    // after, without waiting for more data.
    EXPECT_EQ(first->bytes.size(), 65'536u);
    EXPECT_EQ(second->bytes.size(), 10u);
    EXPECT_EQ(first->bytes + second->bytes, bytes);
    EXPECT_EQ(first->shell_id, id);
    EXPECT_EQ(first->stream, BrineNativeOutputStream::Stdout);
    // dropped_before of 0 means the subscriber lost nothing between the two chunks.
    EXPECT_EQ(second->dropped_before, 0u);
    // Flushed after the burst although the stream stays open.
    EXPECT_TRUE(eventually([&] { return slurp(log_path) == bytes; }));
}

// A writer that keeps the reactor busy is read in turns of several reads,
// each handed over as one batch: every byte reaches the subscriber and the
// log, in order, across turns, pauses and the pipe growing mid-stream.
TEST(BrineReactor, AWriterThatKeepsPaceArrivesWholeAndInOrder) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    auto sub = f.m().subscribe_output(id, BrineNativeOutputStream::Stdout, 1024);
    ASSERT_TRUE(sub && *sub);
    auto pipe = Pipe::make();
    std::string bytes(3 * 1024 * 1024 + 123, '\0');
    // The pattern shifts every 4096 bytes, so duplicated or swapped blocks break the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + i / 4096) % 26);
    const auto log_path = f.store.logs_dir / (id + ".stdout.log");
    ASSERT_TRUE(f.m().core().reactor->register_log_stream(id, std::move(pipe.read), open_log(log_path),
                                                          BrineNativeOutputStream::Stdout));
    std::thread writer([&] {
        // Small writes, as a program's standard output makes them.
        for (size_t at = 0; at < bytes.size(); at += 8192)
            pipe.put(std::string_view(bytes).substr(at, 8192));
    });
    std::string got;
    while (got.size() < bytes.size()) {
        auto chunk = next_chunk(**sub);
        // The loop also stops on a 3 s gap, leaving the size mismatch for the check below to
        // report.
        if (!chunk) break;
        EXPECT_EQ(chunk->dropped_before, 0u);
        got += chunk->bytes;
    }
    writer.join();
    // EXPECT_TRUE on == keeps a mismatch from printing two 3 MiB strings; only the sizes are
    // printed.
    EXPECT_TRUE(got == bytes) << "received " << got.size() << " of " << bytes.size() << " bytes";
    EXPECT_TRUE(eventually([&] { return slurp(log_path) == bytes; }));
}

// A grown pipe counts against the user's pipe budget for as long as it
// lives: once its writer is quiet it goes back to the size it had, and what
// comes later still arrives whole and in order.
TEST(BrineReactor, ABusyPipeGoesBackToItsSizeOnceQuiet) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    auto pipe = Pipe::make();
    // The starting capacity must be below 1 MiB, so that growth to 1 MiB can be observed.
    const int before = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
    ASSERT_GT(before, 0);
    ASSERT_LT(before, 1 << 20);
    const auto log_path = f.store.logs_dir / (id + ".stdout.log");
    ASSERT_TRUE(f.m().core().reactor->register_log_stream(id, std::move(pipe.read), open_log(log_path),
                                                          BrineNativeOutputStream::Stdout));
    auto pipe_size = [&] { return ::fcntl(pipe.write.get(), F_GETPIPE_SZ); };
    // Whole chunks, until the reader has grown the pipe (or 64 MiB went by).
    std::string written;
    // The flag lets the main thread stop the writer once growth is seen. Without growth, the
    // writer stops after 1024 pieces of 64 KiB, which is 64 MiB.
    std::atomic<bool> grown = false;
    std::thread writer([&] {
        for (size_t n = 0; !grown.load() && n < 1024; ++n) {
            std::string piece(65'536, char('a' + n % 26));
            // An uppercase first byte marks where each piece starts, so lost or repeated pieces
            // change the logged text.
            piece.front() = char('A' + n % 26);
            pipe.put(piece);
            written += piece;
        }
    });
    // The writer only reads grown, and `written` is read only after join, so the string is never
    // shared while the writer is running.
    grown = eventually([&] { return pipe_size() == 1 << 20; }, 10s);
    writer.join();
    ASSERT_TRUE(grown.load()) << "pipe size " << pipe_size();
    EXPECT_TRUE(eventually([&] { return slurp(log_path).size() == written.size(); }));
    EXPECT_TRUE(slurp(log_path) == written) << "logged " << slurp(log_path).size() << " of " << written.size();

    // Quiet now.
    EXPECT_TRUE(eventually([&] { return pipe_size() == before; }, 5s)) << "pipe size " << pipe_size();

    // More than the pipe holds, in writes of odd sizes.
    std::string later(3 * before + 5, '\0');
    for (size_t i = 0; i < later.size(); ++i) later[i] = char('a' + (i * 7 + i / 1000) % 26);
    std::thread late_writer([&] {
        for (size_t at = 0; at < later.size(); at += 3001) pipe.put(std::string_view(later).substr(at, 3001));
    });
    late_writer.join();
    EXPECT_TRUE(eventually([&] { return slurp(log_path).size() == written.size() + later.size(); }));
    EXPECT_TRUE(slurp(log_path) == written + later) << "logged " << slurp(log_path).size();
}

TEST(BrineReactor, StreamsEndingInOnePassLeaveTheOthersServiced) {
    ManagerFixture f;
    const auto id = f.insert("proc");
    auto& reactor = *f.m().core().reactor;
    std::vector<Pipe> pipes;
    for (int i = 0; i < 3; ++i) pipes.push_back(Pipe::make());
    pipes[0].put("a");
    pipes[1].put("b");
    pipes[2].put("c0");
    // Closing the write ends of pipes 0 and 1 means the reactor sees their data and their EOF
    // together. Pipe 2 stays open.
    pipes[0].write.reset();
    pipes[1].write.reset();
    std::vector<std::filesystem::path> logs;
    for (int i = 0; i < 3; ++i) {
        logs.push_back(f.dir.path() / ("log" + std::to_string(i)));
        ASSERT_TRUE(reactor.register_log_stream(id, std::move(pipes[i].read), open_log(logs[i]),
                                                BrineNativeOutputStream::Stderr));
    }
    EXPECT_TRUE(eventually([&] { return slurp(logs[0]) == "a" && slurp(logs[1]) == "b"; }));
    EXPECT_TRUE(eventually([&] { return slurp(logs[2]) == "c0"; }));
    // Data written after the other two streams ended must still be logged. This shows that pipe 2
    // stayed registered.
    pipes[2].put("c1");
    EXPECT_TRUE(eventually([&] { return slurp(logs[2]) == "c0c1"; })) << slurp(logs[2]);
}

// Exactly one full read leaves nothing for the read that follows at once: a
// read end handed over in blocking mode must not stall the thread there.
TEST(BrineReactor, ABlockingReadEndCannotStallTheThread) {
    // Starting the blocking pool first puts its threads into `before`, so they are not counted as
    // leftovers below.
    zel::blocking_pool();
    const size_t before = zel::test::thread_count();
    auto f = std::make_unique<ManagerFixture>();
    const auto id = f->insert("proc");
    auto pipe = Pipe::make(1 << 20);
    ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) & ~O_NONBLOCK);
    const auto log_path = f->dir.path() / "full.log";
    // Exactly one full read's worth: after the first read, the pipe is empty.
    pipe.put(std::string(65'536, 'f'));
    ASSERT_TRUE(f->m().core().reactor->register_log_stream(id, std::move(pipe.read), open_log(log_path),
                                                           BrineNativeOutputStream::Stdout));
    EXPECT_TRUE(eventually([&] { return slurp(log_path).size() == 65'536u; }));
    const auto started = std::chrono::steady_clock::now();
    // Destroying the manager must finish within 500 ms and leave no extra threads. This holds only
    // if the reactor never blocked in a second read.
    f->manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(zel::test::thread_count(), before);
}

TEST(BrineReactor, WithoutSubscribersTheSubscriptionLockIsNeverTaken) {
    ManagerFixture f;
    const auto id = f.insert("proc");
    auto pipe = Pipe::make();
    const auto log_path = f.dir.path() / "log";
    auto& tables = *f.m().core().tables;
    // The subscription mutex stays held until the test ends. It is declared after f, so it is
    // released before f is destroyed. If the reactor took this lock with no subscribers, it would
    // block and the log would never receive "unfollowed".
    std::lock_guard held(tables.subscriptions.mutex);
    ASSERT_TRUE(f.m().core().reactor->register_log_stream(id, std::move(pipe.read), open_log(log_path),
                                                          BrineNativeOutputStream::Stdout));
    pipe.put("unfollowed");
    EXPECT_TRUE(eventually([&] { return slurp(log_path) == "unfollowed"; }));
}

TEST(BrineReactor, ALogThatCannotBeWrittenStopsWhileOutputFlows) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    auto sub = f.m().subscribe_output(id, BrineNativeOutputStream::Stderr, 16);
    ASSERT_TRUE(sub && *sub);
    auto pipe = Pipe::make();
    // Capture starts before registration, so the report written by the reactor thread is caught.
    testing::internal::CaptureStderr();
    // Writes to /dev/full fail with ENOSPC, and false avoids truncating a device.
    ASSERT_TRUE(f.m().core().reactor->register_log_stream(id, std::move(pipe.read), open_log("/dev/full", false),
                                                          BrineNativeOutputStream::Stderr));
    // The log has already failed, yet each word still reaches the subscriber as its own chunk.
    for (const std::string word : {"one", "two", "three"}) {
        pipe.put(word);
        auto chunk = next_chunk(**sub);
        ASSERT_TRUE(chunk) << word;
        EXPECT_EQ(chunk->bytes, word);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Exactly one report line is expected, even though three writes were attempted.
    EXPECT_EQ(err, "[brine-framework] output log /dev/full stopped: No space left on device (os error 28)\n");
}

TEST(BrineReactor, DroppingTheManagerWithOpenStreamsEndsAtOnce) {
    zel::blocking_pool();
    const size_t before = zel::test::thread_count();
    auto f = std::make_unique<ManagerFixture>();
    const auto id = f->insert("proc");
    auto pipe = Pipe::make();
    const auto log_path = f->dir.path() / "open.log";
    ASSERT_TRUE(f->m().core().reactor->register_log_stream(id, std::move(pipe.read), open_log(log_path),
                                                           BrineNativeOutputStream::Stdout));
    pipe.put("still open");
    ASSERT_TRUE(eventually([&] { return slurp(log_path) == "still open"; }));
    const auto started = std::chrono::steady_clock::now();
    f->manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(zel::test::thread_count(), before);
    // The read end went with the reactor: the write end reports an error.
    pollfd p{pipe.write.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLERR);
}

// ---------------------------------------------------------------------------
// OutputLog

TEST(BrineOutputLog, PrivateBufferedTruncatedOrAppended) {
    TempDir t;
    const auto p = t.path() / "out.log";
    // A zero umask means the 0600 mode must come from the open itself. The old mask is restored
    // right after the open.
    const mode_t old_mask = ::umask(0);
    {
        auto log = open_log(p);
        ::umask(old_mask);
        EXPECT_EQ(zel::test::mode_of(p), 0600);
        log.append("abc");
        // The append only fills the buffer; nothing reaches the file until flush.
        EXPECT_EQ(slurp(p), "");  // buffered
        log.flush();
        EXPECT_EQ(slurp(p), "abc");
        log.append("d");
    }  // the rest is written when the log goes
    EXPECT_EQ(slurp(p), "abcd");
    {
        // Opening without truncation appends after the existing "abcd".
        auto log = open_log(p, false);
        log.append("e");
    }
    EXPECT_EQ(slurp(p), "abcde");
    {
        auto log = open_log(p, true);
        EXPECT_EQ(slurp(p), "");
        EXPECT_FALSE(log.failed());
        EXPECT_EQ(log.path(), p);
    }
    // A full buffer goes out without a flush.
    auto log = open_log(p);
    // One byte plus kLogBufferBytes overflows the buffer. Everything, including the earlier "x",
    // is written without a flush.
    const std::string big(detail::kLogBufferBytes, 'z');
    log.append("x");
    log.append(big);
    EXPECT_EQ(slurp(p), "x" + big);
}

TEST(BrineOutputLog, RotatesOnceAtTheCap) {
    TempDir t;
    const auto p = t.path() / "out.log";
    auto aside = p;
    aside += ".1";
    // The stale .1 file must be replaced by the first rotation.
    std::ofstream(aside) << "an older rotation";
    // Existing bytes count toward the cap: 30 + 60 = 90, which is under 100, so no rotation
    // happens yet.
    std::ofstream(p) << std::string(30, 'o');  // what an earlier run wrote counts
    auto log = open_log(p, false);
    log.set_cap_bytes(100);
    log.append(std::string(60, 'a'));
    log.flush();
    EXPECT_EQ(slurp(p).size(), 90u);
    // 90 + 20 = 110, which passes 100. The 90 bytes already on disk move to .1, and the 20 new
    // bytes start a fresh file.
    log.append(std::string(20, 'b'));  // 110 would pass the cap
    log.flush();
    EXPECT_EQ(slurp(aside), std::string(30, 'o') + std::string(60, 'a'));
    EXPECT_EQ(slurp(p), std::string(20, 'b'));
    // 20 + 80 = 100 equals the cap. Rotation happens only when the cap would be passed.
    log.append(std::string(80, 'c'));  // exactly at the cap: no rotation
    log.flush();
    EXPECT_EQ(slurp(p).size(), 100u);
    // 100 + 1 = 101 passes the cap, so the second rotation overwrites the previous .1.
    log.append("d");
    log.flush();
    EXPECT_EQ(slurp(aside), std::string(20, 'b') + std::string(80, 'c'));
    EXPECT_EQ(slurp(p), "d");
    EXPECT_FALSE(log.failed());
}

TEST(BrineOutputLog, AWriteErrorIsReportedOnceAndStopsTheLog) {
    auto log = open_log("/dev/full", false);
    testing::internal::CaptureStderr();
    log.append("lost");
    // The append is only buffered, so no write has failed yet. The failure appears at flush.
    EXPECT_FALSE(log.failed());
    log.flush();
    EXPECT_TRUE(log.failed());
    // A stopped log neither writes nor reports again. The captured output holds a single line.
    log.append("more");
    log.flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[brine-framework] output log /dev/full stopped: No space left on device (os error 28)\n");
}

TEST(BrineOutputLog, ARotationThatFailsStopsTheLogKeepingWhatWasWritten) {
    TempDir t;
    const auto p = t.path() / "out.log";
    auto aside = p;
    aside += ".1";
    // A non-empty directory named .1 cannot be replaced by a rename, so the rotation fails.
    std::filesystem::create_directories(aside / "in-the-way");  // rename cannot replace it
    auto log = open_log(p);
    log.set_cap_bytes(10);
    // Eight bytes stay under the cap of 10.
    log.append("12345678");
    testing::internal::CaptureStderr();
    // 8 + 3 = 11 passes the cap and requires a rotation, which fails. None of the later bytes
    // reach the file.
    log.append("abc");
    log.append("def");
    log.flush();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.failed());
    // rfind at position 0 checks that the message starts with this prefix. The reason that follows
    // comes from the OS.
    EXPECT_EQ(err.rfind("[brine-framework] output log " + p.string() + " stopped: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The bytes written before the failed rotation stay in the log file.
    EXPECT_EQ(slurp(p), "12345678");
}

}  // namespace
}  // namespace brine_reactor_test
