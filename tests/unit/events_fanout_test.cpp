#include "server/events/fanout.hpp"
#include "tests/unit/events_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "tests/unit/adapter_test_support.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json delta(const char* shell, int n) {
    Json event = {{"type", "shell_delta"}, {"n", n}};
    if (shell) event["shell_output"] = {{"id", shell}};
    return event;
}

struct Taken {
    std::string conversation;
    std::string shell;
    int n;
    bool operator==(const Taken&) const = default;
};

std::vector<Taken> drain(PendingShellOutput& pending) {
    std::vector<Taken> out;
    for (auto& e : pending.take()) out.push_back({e.conversation_id, e.shell_output_id, e.event["n"].get<int>()});
    return out;
}

// One entry per conversation and shell, holding the latest delta, in the order
// each key first arrived; a take empties the list.
TEST(PendingShellOutputTest, CoalescesByConversationAndShell) {
    PendingShellOutput pending;
    EXPECT_TRUE(pending.take().empty());

    pending.put("c1", delta("A", 1));
    pending.put("c1", delta("B", 2));
    pending.put("c1", delta("A", 3));
    pending.put("c2", delta("A", 4));  // the same shell id elsewhere is its own entry
    pending.put("c1", delta("B", 5));
    EXPECT_EQ(pending.size(), 3u);
    EXPECT_EQ(drain(pending), (std::vector<Taken>{{"c1", "A", 3}, {"c1", "B", 5}, {"c2", "A", 4}}));
    EXPECT_TRUE(pending.empty());

    // After a take the order starts afresh.
    pending.put("c1", delta("B", 6));
    pending.put("c1", delta("A", 7));
    EXPECT_EQ(drain(pending), (std::vector<Taken>{{"c1", "B", 6}, {"c1", "A", 7}}));

    // Deltas whose summary has no string id share the empty id and coalesce.
    pending.put("c1", delta(nullptr, 8));
    Json numbered = delta(nullptr, 9);
    numbered["shell_output"] = {{"id", 12}};
    pending.put("c1", numbered);
    Json bare = {{"type", "shell_delta"}, {"shell_output", "x"}, {"n", 10}};
    pending.put("c1", bare);
    EXPECT_EQ(drain(pending), (std::vector<Taken>{{"c1", "", 10}}));
}

TEST(PendingShellOutputTest, OnlyTheExactTypeIsBuffered) {
    struct Case {
        const char* event;
        bool buffered;
    } cases[] = {
        {R"({"type": "shell_delta"})", true},
        {R"({"type": "shell_delta", "conversation_id": 5})", true},
        {R"({"type": " shell_delta"})", false},
        {R"({"type": "Shell_delta"})", false},
        {R"({"type": "shell_end"})", false},
        {R"({"role": "shell_delta"})", false},
        {R"({"type": ["shell_delta"]})", false},
        {R"(["shell_delta"])", false},
        {R"("shell_delta")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_shell_delta(Json::parse(c.event)), c.buffered) << c.event;
}

Json unstored_delta(const char* conversation, const char* owner, std::string text, int n) {
    Json event = {{"conversation_id", conversation}, {"type", "shell_delta"}, {"delta", std::move(text)}, {"n", n}};
    if (owner) event["item_id"] = owner;
    return event;
}

// Deltas whose text is still to be stored wait per conversation and owner:
// one capture stores a shell's run in order, so a character split between two
// deltas stays whole where the index breaks a long line (two appends would
// break it between its bytes, and a window from there is not UTF-8). A delta
// without an owner keeps an output of its own; a capture that fails leaves its
// entry out, and the next delta of that shell is stored afresh.
TEST(PendingShellOutputTest, EachShellsRunOfDeltasIsStoredByOneCapture) {
    char tmpl[] = "/tmp/zel-pending-shell-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(tmpl);
    for (const char* id : {"c1", "c2"}) std::filesystem::create_directories(data / "conversations" / id);
    ShellOutputStore store(data);
    PendingShellOutput pending;

    const std::string long_line = std::string(16383, 'a') + "\xC3";
    struct Put {
        const char* conversation;
        const char* owner;
        std::string text;
    } puts[] = {
        {"c1", "A", "a0\n"}, {"c1", "B", "b0\n"}, {"c2", "A", "other\n"}, {"c1", "A", long_line},
        {"c1", nullptr, "x"}, {"c3", "A", "lost\n"}, {"c1", nullptr, "y"}, {"c1", "B", "b1\n"},
        {"c1", "A", "\xA9\n"},
    };
    int n = 0;
    for (const auto& put : puts)
        pending.put_unstored(put.conversation, unstored_delta(put.conversation, put.owner, put.text, n++));
    EXPECT_EQ(pending.size(), 6u);
    EXPECT_EQ(pending.unstored_bytes(), 3 + 3 + 6 + long_line.size() + 1 + 5 + 1 + 3 + 2);

    // "c3" has no folder: its entry fails and is left out.
    auto failures = pending.store(store);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].conversation_id, "c3");
    EXPECT_FALSE(pending.has_unstored());
    EXPECT_EQ(pending.unstored_bytes(), 0u);
    std::filesystem::create_directories(data / "conversations" / "c3");
    pending.put_unstored("c3", unstored_delta("c3", "A", "again\n", n++));
    EXPECT_TRUE(pending.store(store).empty());

    struct Want {
        const char* conversation;
        std::string text;
        int latest;
        std::vector<uint64_t> offsets;
    } want[] = {
        {"c1", "a0\n" + long_line + "\xA9\n", 8, {0, 3, 16388, 16389}},
        {"c1", "b0\nb1\n", 7, {0, 3, 6}},
        {"c2", "other\n", 2, {0, 6}},
        {"c1", "x", 4, {0}},
        {"c3", "again\n", 9, {0, 6}},  // where its first delta came
        {"c1", "y", 6, {0}},
    };
    auto taken = pending.take();
    ASSERT_EQ(taken.size(), std::size(want));
    std::set<std::string> outputs;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& entry = taken[i];
        const auto& w = want[i];
        EXPECT_EQ(entry.conversation_id, w.conversation) << i;
        EXPECT_EQ(entry.event["n"], w.latest) << i;
        EXPECT_FALSE(entry.event.contains("delta")) << i;
        EXPECT_EQ(entry.event["shell_output"]["id"], entry.shell_output_id) << i;
        EXPECT_EQ(entry.event["shell_output"]["bytes"], w.text.size()) << i;
        outputs.insert(entry.shell_output_id);
        auto window = store.window({{"conversation_id", w.conversation}, {"output_id", entry.shell_output_id}});
        ASSERT_TRUE(window) << i << ": " << window.error().full();
        EXPECT_EQ((*window)["text"], w.text) << i;
        EXPECT_EQ((*window)["offsets"], Json(w.offsets)) << i;
    }
    EXPECT_EQ(outputs.size(), std::size(want));
    auto from_break = store.window({{"conversation_id", "c1"}, {"output_id", taken[0].shell_output_id},
                                    {"action", "current"}, {"start", 2}});
    ASSERT_TRUE(from_break) << from_break.error().full();
    EXPECT_EQ((*from_break)["text"], "\n");
    std::filesystem::remove_all(data);
}

TEST(PendingShellOutputTest, ImportConversationId) {
    EXPECT_EQ(conversation_id_from_value(Json::parse(R"({"conversation_id": " c1\u3000"})")), "c1");
    for (const char* value : {R"({"conversation_id": " "})", R"({"conversation_id": 1})", R"({})", R"(["c1"])", "null"})
        EXPECT_FALSE(conversation_id_from_value(Json::parse(value))) << value;
}

// The fan-out's subscription is lossless: however long the task is held up,
// the adapter's readers wait for it, and every record and approval is stored
// in the order the adapter reported it.
class FanoutTask : public events_test::EventStores {
protected:
    FanoutTask() : EventStores(AdapterEventSink(AdapterLosslessLimits{.events = 4, .bytes = 1 << 20, .stall = 100ms})) {}

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& row : rows("c1")) out.push_back(row["text"].get<std::string>());
        return out;
    }
    Json record(const std::string& text) const {
        return Json{{"conversation_id", "c1"}, {"role", "assistant"}, {"text", text}};
    }
};

// Every thread of the blocking pool (and as many jobs again) held until
// released, or for 30 s at most.
class BlockingPoolHold {
public:
    BlockingPoolHold() {
        for (int i = 0; i < 64; ++i)
            boost::asio::post(zel::blocking_pool(), [state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->entered;
                state->changed.notify_all();
                state->changed.wait_for(lock, 30s, [&] { return state->open; });
            });
    }
    ~BlockingPoolHold() { release(); }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    // Once every thread of the pool holds a job, none is still finishing an
    // earlier one.
    bool every_thread_held() {
        const int threads = static_cast<int>(blocking_pool_threads());
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->entered >= threads; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A blocking job's completion lets go of the task's executor on the pool's
// thread: the context must not go before the pool is done with it.
void let_the_blocking_pool_finish() {
    BlockingPoolHold hold;
    EXPECT_TRUE(hold.every_thread_held());
}

TEST_F(FanoutTask, HeldUpPastTheStallLimitItLosesNoRecordNorApproval) {
    create("c1");
    boost::asio::io_context ctx;
    auto fanout = start_adapter_event_fanout(ctx.get_executor(), handles_);
    BlockingPoolHold hold;

    // A producer as the adapter's readers are: it waits for room before each
    // event. Every tenth event is an approval request.
    auto sink = handles_->adapter_events;
    int pushed = 0;
    std::vector<std::string> want_texts, want_approvals;
    auto produce = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) {
            co_await sink.wait_for_room();
            if (i % 10 == 9) {
                want_approvals.push_back("r" + std::to_string(i));
                sink.push_live(Json{{"conversation_id", "c1"}, {"type", "approval"}, {"request_id", want_approvals.back()},
                                    {"kind", "exec"}});
            } else {
                want_texts.push_back(std::to_string(i));
                sink.push_transcript(record(want_texts.back()));
            }
            ++pushed;
        }
    };
    boost::asio::co_spawn(ctx, produce(), boost::asio::detached);
    // Well past the stall limit: the producer is held, nothing is stored yet.
    ctx.run_for(700ms);
    EXPECT_LT(pushed, 40);
    EXPECT_TRUE(texts().empty());

    hold.release();
    auto approvals = [&] {
        std::vector<std::string> out;
        auto meta = rpc().conversations.load_meta("c1");
        if (meta)
            for (const auto& [id, descriptor] : meta->pending_approvals.items()) out.push_back(id);
        return out;
    };
    ASSERT_TRUE(run_until(ctx, [&] { return pushed == 40 && texts().size() == 36 && approvals().size() == 4; }))
        << pushed << " pushed, " << texts().size() << " stored, " << approvals().size() << " approvals";
    EXPECT_EQ(texts(), want_texts);
    auto got = approvals();
    std::sort(got.begin(), got.end());
    std::sort(want_approvals.begin(), want_approvals.end());
    EXPECT_EQ(got, want_approvals);
    fanout.stop();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ctx.stopped());
    let_the_blocking_pool_finish();
}

// The writes to files of the watched folders, in the order they were made.
class FileWrites {
public:
    FileWrites() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    void watch(const std::filesystem::path& dir) {
        int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), IN_MODIFY);
        ASSERT_GE(wd, 0) << dir;
        dirs_[wd] = dir;
    }
    // Each write since the last call, as the path of its file.
    std::vector<std::filesystem::path> take() {
        std::vector<std::filesystem::path> out;
        alignas(inotify_event) char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return out;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                if (event->len > 0) out.push_back(dirs_[event->wd] / event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    UniqueFd fd_;
    std::map<int, std::filesystem::path> dirs_;
};

// Consecutive deltas are buffered: each shell's run of them is written to its
// output by one append, in order, and all of them before the record that
// follows (which flushes the buffer first).
TEST_F(FanoutTask, EachShellsRunOfDeltasIsOneAppendBeforeTheNextEvent) {
    const char* conversations[] = {"c1", "c2"};
    const char* owners[] = {"A", "B"};
    FileWrites writes;
    for (const char* id : conversations) {
        create(id);
        std::filesystem::create_directories(conversation_dir(id) / "shell-output");
        writes.watch(conversation_dir(id) / "shell-output");
    }
    writes.watch(conversation_dir("c1"));
    std::multiset<std::string> want;
    for (const char* id : conversations)
        for (const char* owner : owners) {
            std::string text;
            for (int i = 0; i < 20; ++i) text += std::string(id) + owner + std::to_string(i) + "\n";
            want.insert(text);
        }

    boost::asio::io_context ctx;
    auto fanout = start_adapter_event_fanout(ctx.get_executor(), handles_);
    for (int i = 0; i < 20; ++i)
        for (const char* id : conversations)
            for (const char* owner : owners)
                handles_->adapter_events.push_live(Json{{"conversation_id", id}, {"type", "shell_delta"}, {"item_id", owner},
                                                        {"delta", std::string(id) + owner + std::to_string(i) + "\n"}});
    handles_->adapter_events.push_transcript(record("after"));
    ASSERT_TRUE(run_until(ctx, [&] { return texts().size() == 1; }));

    std::multiset<std::string> got;
    for (const char* id : conversations)
        for (const auto& file : std::filesystem::directory_iterator(conversation_dir(id) / "shell-output"))
            if (file.path().extension() == ".txt") got.insert(fs::read_file(file.path()).value_or("<unreadable>"));
    EXPECT_EQ(got, want);

    std::map<std::filesystem::path, int> appends;
    std::size_t last_append = 0, record_written = 0;
    auto written = writes.take();
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i].extension() == ".txt") {
            ++appends[written[i]];
            last_append = i;
        } else if (written[i].filename() == "transcript.jsonl" && !record_written) {
            record_written = i;
        }
    }
    EXPECT_EQ(appends.size(), want.size());
    for (const auto& [file, count] : appends) EXPECT_EQ(count, 1) << file;
    EXPECT_GT(record_written, last_append);

    fanout.stop();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ctx.stopped());
    let_the_blocking_pool_finish();
}

TEST_F(FanoutTask, PushesThatDoNotWaitAreAllStoredInOrderAndTheTaskStops) {
    create("c1");
    boost::asio::io_context ctx;
    auto fanout = start_adapter_event_fanout(ctx.get_executor(), handles_);
    // The task has not run yet: twelve pushes that do not wait pass twice the
    // queue's limit of 4 and are all kept.
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
        want.push_back(std::to_string(i));
        handles_->adapter_events.push_transcript(record(want.back()));
    }
    ASSERT_TRUE(run_until(ctx, [&] { return texts().size() >= 12; })) << texts().size();
    EXPECT_EQ(texts(), want);

    // Stopped, both of its tasks end: the context runs out of work.
    fanout.stop();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ctx.stopped());
    let_the_blocking_pool_finish();
}

}  // namespace
}  // namespace zel::server::events
