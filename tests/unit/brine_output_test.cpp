// Output subscriptions (refusals, cut-off of full subscribers, cancel) and
// the asynchronous stdout reader with the non-blocking read under it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "brine_core_support.hpp"
#include "brine_framework/native_internal.hpp"
#include "brine_framework/native_manager.hpp"
#include "brine_framework/native_output.hpp"
#include "test_files.hpp"
#include "tests/unit/run_coroutine.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_output_test {
namespace {

using namespace zel::brine;
using namespace std::chrono_literals;
using zel::Result;
using zel::UniqueFd;
using zel::test::ManagerFixture;
using zel::test::Pipe;
using zel::test::slurp;
namespace asio = boost::asio;

using Chunks = std::vector<std::string>;

// Calls the batch broadcast directly on the fixture's shared tables, so each test decides exactly
// which chunks arrive and when, with no process or pipe involved.
void broadcast(ManagerFixture& f, const std::string& id, BrineNativeOutputStream stream, Chunks chunks) {
    detail::broadcast_output_batch(*f.m().core().tables, id, stream, chunks);
}

// Reads the atomic count of live subscribers; the tests below show it falls only when a broadcast
// finds a subscriber full or gone, not when a subscription object is destroyed.
uint64_t subscriber_count(ManagerFixture& f) { return f.m().core().tables->subscriber_count.load(); }

// Reads the cut-off count for one (shell, stream) pair under the subscriptions mutex; a pair that
// was never cut off has no entry and reads as 0.
uint64_t dropped(ManagerFixture& f, const std::string& id, BrineNativeOutputStream stream) {
    auto& subs = f.m().core().tables->subscriptions;
    std::lock_guard lock(subs.mutex);
    auto it = subs.dropped.find({id, stream});
    return it == subs.dropped.end() ? 0 : it->second;
}

// Turns both refusal forms into an exception: an error result, and a success holding no
// subscription, which is what an unknown id gives. Tests can then use the subscription directly.
BrineNativeOutputSubscription subscribe(ManagerFixture& f, const std::string& id, size_t capacity,
                                        BrineNativeOutputStream stream = BrineNativeOutputStream::Stdout) {
    auto sub = f.m().subscribe_output(id, stream, capacity);
    if (!sub || !*sub) throw std::runtime_error("no subscription");
    return std::move(**sub);
}

// Everything the subscription holds, then whether it has ended (rather than
// merely being empty).
std::pair<Chunks, bool> drain(BrineNativeOutputSubscription& sub) {
    // Each recv_for waits up to 200 ms. A missing chunk means either a timeout, where the
    // subscription is only empty, or its end, and timed_out() tells the two apart.
    Chunks got;
    for (;;) {
        auto chunk = sub.recv_for(200ms);
        if (!chunk) return {got, !sub.timed_out()};
        got.push_back(chunk->bytes);
    }
}

TEST(BrineOutput, SubscriptionsThatAreRefused) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    auto caps = zel::test::all_capabilities();
    caps.stdout_subscribe = false;
    const auto no_stdout = f.insert("pipe", nullptr, nullptr, caps);
    caps = zel::test::all_capabilities();
    caps.stderr_subscribe = false;
    const auto no_stderr = f.insert("pipe", nullptr, nullptr, caps);

    // A zero capacity is refused with an error even for a known shell.
    EXPECT_EQ(f.m().subscribe_output(id, BrineNativeOutputStream::Stdout, 0).error().message(),
              "native output subscription capacity must be greater than zero");
    // An unknown id is not an error: the result succeeds but holds no subscription.
    auto unknown = f.m().subscribe_output("brn_1_2_3_4", BrineNativeOutputStream::Stdout, 1);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_EQ(f.m().subscribe_output(no_stdout, BrineNativeOutputStream::Stdout, 1).error().message(),
              "native shell " + no_stdout + " does not expose Stdout subscription");
    EXPECT_EQ(f.m().subscribe_output(no_stderr, BrineNativeOutputStream::Stderr, 1).error().message(),
              "native shell " + no_stderr + " does not expose Stderr subscription");
    // Capabilities are checked per stream, so the shell without stdout subscription still grants a
    // stderr one. That subscription is a temporary destroyed at the end of the statement, yet the
    // count stays 1, because destruction alone does not lower it.
    EXPECT_TRUE(f.m().subscribe_output(no_stdout, BrineNativeOutputStream::Stderr, 1));
    EXPECT_EQ(subscriber_count(f), 1u);

    // The status plays no part.
    f.with_entry(id, [](auto& e) { e.record.status = BrineNativeShellStatus::Exited; });
    auto exited = f.m().subscribe_output(id, BrineNativeOutputStream::Stdout, 1);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(*exited);
}

TEST(BrineOutput, AFullSubscriberIsCutOffAndCounted) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    const auto out = BrineNativeOutputStream::Stdout;
    // Capacity 1: the first chunk fills the queue and nothing drains it before the second
    // broadcast.
    auto slow = subscribe(f, id, 1);
    auto other_stream = subscribe(f, id, 1, BrineNativeOutputStream::Stderr);
    broadcast(f, id, out, {"a"});
    broadcast(f, id, out, {"b"});  // no room: cut off
    // One cut-off is counted for the pair, and the slow subscriber leaves the live count, which
    // keeps only the stderr subscriber.
    EXPECT_EQ(dropped(f, id, out), 1u);
    EXPECT_EQ(subscriber_count(f), 1u);
    // The cut-off subscriber still hands over what it had queued, then reports an end rather than
    // a timeout.
    auto [got, ended] = drain(slow);
    EXPECT_EQ(got, Chunks{"a"});
    EXPECT_TRUE(ended);

    // A later subscriber learns how many were cut off before it.
    auto later = subscribe(f, id, 8);
    broadcast(f, id, out, {"c"});
    auto chunk = later.recv_for(1s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->bytes, "c");
    // dropped_before carries the pair's count as it stands when the chunk is sent, which is the
    // one earlier cut-off.
    EXPECT_EQ(chunk->dropped_before, 1u);

    // Two places for a batch of three: two arrive, then the end.
    auto two = subscribe(f, id, 2);
    broadcast(f, id, out, {"x", "y", "z"});
    auto [two_got, two_ended] = drain(two);
    EXPECT_EQ(two_got, (Chunks{"x", "y"}));
    EXPECT_TRUE(two_ended);
    // Worked: 1 from the slow subscriber plus 1 from this one gives 2.
    EXPECT_EQ(dropped(f, id, out), 2u);
    // The roomy subscriber got the whole batch, in order, still counted 1.
    auto [later_got, later_ended] = drain(later);
    EXPECT_EQ(later_got, (Chunks{"x", "y", "z"}));
    // Not ended: drain stops on the 200 ms timeout because this subscription is still live.
    EXPECT_FALSE(later_ended);
    // The other stream's subscriber saw none of it.
    auto [other_got, other_ended] = drain(other_stream);
    EXPECT_TRUE(other_got.empty());
    EXPECT_FALSE(other_ended);
}

TEST(BrineOutput, ADroppedSubscriptionIsNoticedOnTheNextOutputOfItsShell) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    const auto other = f.insert("pipe");
    const auto out = BrineNativeOutputStream::Stdout;
    {
        // Destroyed at the end of this block without any output having reached it.
        auto gone = subscribe(f, id, 4);
        EXPECT_EQ(subscriber_count(f), 1u);
    }
    EXPECT_EQ(subscriber_count(f), 1u);
    // Output of another shell, and then of the same shell's other stream, does not touch this
    // pair's subscribers, so the gone subscriber is not yet noticed.
    broadcast(f, other, out, {"elsewhere"});
    EXPECT_EQ(subscriber_count(f), 1u);
    broadcast(f, id, BrineNativeOutputStream::Stderr, {"other stream"});
    EXPECT_EQ(subscriber_count(f), 1u);
    // Only a broadcast to the same (shell, stream) pair notices the gone subscriber and removes
    // it.
    broadcast(f, id, out, {"now"});
    EXPECT_EQ(subscriber_count(f), 0u);
    EXPECT_EQ(dropped(f, id, out), 0u);  // went away, not fell behind
}

TEST(BrineOutput, CancelEndsAWaitingRecv) {
    ManagerFixture f;
    const auto id = f.insert("pipe");
    auto sub = subscribe(f, id, 4);
    // A separate handle, so this thread can end the wait while the other thread is blocked in
    // recv().
    auto cancel = sub.cancel_sender();
    // Starts non-empty, so the final check proves recv() returned an empty optional rather than
    // never assigning.
    std::optional<BrineNativeOutputChunk> got = BrineNativeOutputChunk{};
    std::thread waiter([&] { got = sub.recv(); });
    // Gives the waiter time to block in recv() before the cancel.
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    cancel.cancel();
    waiter.join();
    // recv() has no timeout, so a return well within a second shows that the cancel woke it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(got);
}

TEST(BrineOutput, ReadFdAvailableStopsAtItsLimit) {
    auto pipe = Pipe::make(1 << 20);
    // 200,000 bytes, which is more than three full reads of 65,536 bytes.
    pipe.put(std::string(200'000, 'p'));
    // The limit counts reads, and each read returns at most 65,536 bytes, as the size checks show.
    auto two = detail::read_fd_available(pipe.read.get(), 2);
    ASSERT_TRUE(two) << two.error().full();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].size(), 65'536u);
    EXPECT_EQ((*two)[1].size(), 65'536u);
    auto once = detail::read_fd_available(pipe.read.get(), 0);  // 0 reads once
    ASSERT_TRUE(once);
    ASSERT_EQ(once->size(), 1u);
    auto rest = detail::read_fd_available(pipe.read.get(), 64);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    // Worked: 200,000 − 3 × 65,536 = 3,392 bytes remain and come back in one short read; a limit
    // of 64 does not force more reads than the data needs.
    EXPECT_EQ((*rest)[0].size(), 200'000u - 3 * 65'536u);

    // With nothing to read and the write end still open, the non-blocking read fails with EAGAIN
    // instead of returning an empty list.
    auto empty = detail::read_fd_available(pipe.read.get(), 4);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), zel::Error::from_errno(EAGAIN).message());

    pipe.put(std::string(100, 'q'));
    auto small = detail::read_fd_available(pipe.read.get(), 4);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, Chunks{std::string(100, 'q')});

    // Closing the write end makes the next read see end of file. This is reported as success with
    // no chunks, distinct from the EAGAIN error above.
    pipe.write.reset();
    auto end = detail::read_fd_available(pipe.read.get(), 4);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
}

TEST(BrineOutput, FlushIfDueByAmountTimeOrForce) {
    zel::test::TempDir t;
    const auto p = t.path() / "async.log";
    auto writer = detail::OutputLog::open(p, true);
    ASSERT_TRUE(writer);
    detail::AsyncOutputLog log{std::move(*writer)};
    // Appends to the writer and raises pending_bytes by hand, the two things flush_if_due weighs.
    auto pend = [&](size_t n) {
        log.writer.append(std::string(n, 'w'));
        log.pending_bytes += n;
    };
    const auto size = [&] { return slurp(p).size(); };

    pend(10);
    // 10 bytes right after opening: below the byte threshold and too recent for the time rule, so
    // nothing reaches the file.
    ASSERT_TRUE(log.flush_if_due(false));
    EXPECT_EQ(size(), 0u);  // too few, too soon
    // Moving last_flush back 300 ms makes the time rule due, so the same 10 bytes are written and
    // pending resets to 0.
    log.last_flush -= 300ms;
    ASSERT_TRUE(log.flush_if_due(false));
    EXPECT_EQ(size(), 10u);
    EXPECT_EQ(log.pending_bytes, 0u);

    pend(10);
    // Force writes the pending bytes whatever their amount or age.
    ASSERT_TRUE(log.flush_if_due(true));
    EXPECT_EQ(size(), 20u);

    // The writer gets kLogBufferBytes - 1 bytes, but pending is set to exactly the threshold.
    // Reaching it, not exceeding it, is enough to flush, and the flush moves last_flush forward.
    log.writer.append(std::string(detail::kLogBufferBytes - 1, 'w'));
    log.pending_bytes = detail::kLogBufferBytes;  // the threshold itself
    const auto before = log.last_flush;
    ASSERT_TRUE(log.flush_if_due(false));
    EXPECT_EQ(size(), 20u + detail::kLogBufferBytes - 1);
    EXPECT_GT(log.last_flush, before);

    // With nothing pending, even a forced call does nothing; last_flush keeping its back-dated
    // value shows this.
    const auto idle = log.last_flush - 1s;
    log.last_flush = idle;
    ASSERT_TRUE(log.flush_if_due(true));  // nothing pending: nothing to do
    EXPECT_EQ(log.last_flush, idle);
}

// ---------------------------------------------------------------------------
// The asynchronous stdout reader

using zel::test::run_until_done;

// Builds a pipe shell whose DirectOutput reads from this pipe and logs to the shell's stdout_log.
// The test keeps the write end so it can feed output and close it.
struct ReaderFixture {
    asio::io_context io;  // outlives the manager's descriptors
    ManagerFixture f;
    Pipe pipe = Pipe::make(1 << 20);
    std::shared_ptr<detail::DirectOutput> direct = std::make_shared<detail::DirectOutput>();
    std::string id;
    std::filesystem::path log_path;

    ReaderFixture() {
        direct->reader = std::move(pipe.read);
        // The shell gets this DirectOutput; the fixture keeps its own shared pointer so tests can
        // inspect the log and pending_bytes.
        id = f.insert("pipe", nullptr, direct);
        // The log path exists only once the shell record does, so the log is opened after the
        // insert and then put into the DirectOutput.
        log_path = (*f.m().get_shell(id))->stdout_log;
        auto log = detail::OutputLog::open(log_path, true);
        if (!log) throw std::runtime_error(log.error().full());
        direct->log = std::move(*log);
        direct->shell_id = id;
    }
    // Drives the coroutine on io until it completes; max is passed through as the read limit.
    Result<Chunks> read(size_t max = 64) { return run_until_done(io, f.m().read_stdout_available(id, max)); }
};

TEST(BrineOutput, TheStdoutReaderIsMadeOnceAfterTheDirectLogIsFlushed) {
    ReaderFixture r;
    r.direct->log.append("pre");
    r.direct->pending_bytes = 3;
    // The first call writes the 3 pending bytes to the log before handing out the reader.
    auto first = r.f.m().async_stdout_output(r.id, r.io.get_executor());
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(slurp(r.log_path), "pre");
    EXPECT_EQ(r.direct->pending_bytes, 0u);
    // The second call does not touch the direct output.
    r.direct->log.append("later");
    r.direct->pending_bytes = 5;
    auto second = r.f.m().async_stdout_output(r.id, r.io.get_executor());
    ASSERT_TRUE(second);
    // Both calls return the same object: the reader is made once and then reused.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(r.direct->pending_bytes, 5u);
    // The reader's descriptor is non-blocking and has a different number from the DirectOutput's
    // reader.
    EXPECT_TRUE(::fcntl((*first)->fd.native_handle(), F_GETFL) & O_NONBLOCK);
    EXPECT_NE((*first)->fd.native_handle(), r.direct->reader.get());
}

TEST(BrineOutput, StdoutReaderRefusesShellsWithoutLiveOutput) {
    ReaderFixture r;
    const auto proc = r.f.insert("proc");
    // This shell has a DirectOutput but is marked Exited, so its refusal comes from the status,
    // not from missing output.
    const auto exited = r.f.insert("pipe", nullptr, std::make_shared<detail::DirectOutput>());
    r.f.with_entry(exited, [](auto& e) { e.record.status = BrineNativeShellStatus::Exited; });
    struct Case {
        std::string id;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"brn_1_2_3_4", "native shell brn_1_2_3_4 not found or not live"},
        {exited, "native shell " + exited + " is not running"},
        {proc, "native shell " + proc + " does not expose stdout output"},
    };
    // Each refusal gives the same message from both entry points: the asynchronous reader and the
    // read through it.
    for (const auto& c : cases) {
        auto got = r.f.m().async_stdout_output(c.id, r.io.get_executor());
        ASSERT_FALSE(got) << c.id;
        EXPECT_EQ(got.error().message(), c.message);
        auto read = run_until_done(r.io, r.f.m().read_stdout_available(c.id, 4));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.message);
    }
}

TEST(BrineOutput, StdoutReaderLogsBroadcastsAndReturnsThenEnds) {
    ReaderFixture r;
    // Subscribed before the first read, so the chunk that read takes is broadcast to it.
    auto sub = subscribe(r.f, r.id, 16);
    r.pipe.put("hello");
    auto first = r.read();
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(*first, Chunks{"hello"});
    auto chunk = sub.recv_for(1s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->bytes, "hello");
    EXPECT_EQ(chunk->stream, BrineNativeOutputStream::Stdout);

    // A read waits for output rather than failing when there is none yet.
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        r.pipe.put("again");
    });
    // The pipe is empty, so this read waits for the writer thread; read_fd_available would return
    // EAGAIN here instead.
    auto second = r.read();
    writer.join();
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(*second, Chunks{"again"});
    // 250 ms after the last flush, new bytes bring the log up to date.
    EXPECT_EQ(slurp(r.log_path), "helloagain");

    // Three full reads' worth of bytes: a limit of 2 takes two chunks, and the next read takes the
    // third.
    r.pipe.put(std::string(65'536 * 3, 'm'));
    auto limited = r.read(2);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), 2u);
    auto rest = r.read();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 1u);

    r.pipe.write.reset();
    // End of file reads as an empty list, and again on a repeated read.
    for (int i = 0; i < 2; ++i) {
        auto end = r.read();
        ASSERT_TRUE(end) << end.error().full();
        EXPECT_TRUE(end->empty());
    }
    // The rest of the log is written when the reader goes with the manager.
    r.f.manager.reset();
    // Worked: 5 + 5 + 3 × 65,536 = 196,618 bytes, all of which are in the log only after the
    // manager is reset.
    EXPECT_EQ(slurp(r.log_path).size(), 10u + 3 * 65'536u);
}

}  // namespace
}  // namespace brine_output_test
