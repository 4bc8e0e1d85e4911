// The message log store: file format, numbering and its repair, reads,
// deletes, other writers, and the new-record channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "server/stoa/stoa.hpp"

namespace zel::server {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace stoa_store_test {
namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using json = nlohmann::json;
using Kind = StoaSubscription::Kind;

class StoaStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/stoa-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        cache_ = tmpl;
        file_ = cache_ / "stoa" / "agent_chat.log.jsonl";
    }
    void TearDown() override { stdfs::remove_all(cache_); }

    // Writes the log file by hand, as another program would.
    void seed(const std::string& bytes) {
        stdfs::create_directories(file_.parent_path());
        write_bytes(file_, bytes);
    }
    static void write_bytes(const stdfs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good());
    }
    static void append_bytes(const stdfs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out << bytes;
        ASSERT_TRUE(out.good());
    }
    std::string file_text() const {
        auto r = fs::read_file(file_);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::string();
    }
    StoaStore open() const { return StoaStore::with_cache_dir(cache_); }

    static json post(const StoaStore& store, const std::string& who, const std::string& message) {
        auto r = store.append_record(json{{"who", who}, {"message", message}, {"ts", "unix_ms:1"}});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
        return r ? *r : json();
    }
    static std::vector<json> nums(const std::vector<json>& records) {
        std::vector<json> out;
        for (const auto& r : records) out.push_back(r.contains("msg_num") ? r["msg_num"] : json("none"));
        return out;
    }
    static std::vector<json> read_nums(const StoaStore& store, std::optional<uint64_t> limit = std::nullopt) {
        auto r = store.read_records(limit);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
        return r ? nums(*r) : std::vector<json>();
    }

    stdfs::path cache_;
    stdfs::path file_;
};

std::string line(int num, const std::string& who = "ann", const std::string& message = "m") {
    return json{{"who", who}, {"message", message}, {"msg_num", num}, {"ts", "unix_ms:1"}}.dump() + "\n";
}

TEST_F(StoaStoreTest, FirstAppendWritesTheExactLine) {
    stdfs::remove_all(cache_);
    auto store = open();
    // Construction made the folder (0700) and an empty file.
    struct stat st {};
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(file_text(), "");
    EXPECT_EQ(read_nums(store), std::vector<json>{});

    auto r = store.append_record(json{{"who", "Zoë"}, {"message", "a \"quoted\"\nline/é"}, {"ts", "unix_ms:42"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["msg_num"], 1);
    EXPECT_EQ(file_text(),
              "{\"message\":\"a \\\"quoted\\\"\\nline/é\",\"msg_num\":1,\"ts\":\"unix_ms:42\",\"who\":\"Zoë\"}\n");
    EXPECT_EQ((*post(store, "bob", "x").find("msg_num")), 2);

    // A text that is not UTF-8 cannot be written; nothing is stored.
    auto bad = store.append_record(json{{"who", "a"}, {"message", "\xff"}, {"ts", "unix_ms:1"}});
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(read_nums(store), (std::vector<json>{1, 2}));
}

// What the next append numbers, and what the file holds after it, for files
// written by hand. Lines that are not records never stop a read or an append.
TEST_F(StoaStoreTest, NumberingAndRepairOfHandWrittenFiles) {
    const std::string unnumbered = "{\"who\":\"x\",\"message\":\"no number\"}\n";
    struct Case {
        const char* name;
        std::string seeded;
        std::vector<json> nums_after_append;
        bool rewritten;  // the old lines were written again, bad ones dropped
    };
    const std::vector<Case> cases = {
        {"empty", "", {1}, false},
        {"gap and a missing number", line(1) + unnumbered + line(3), {1, 2, 3, 4}, true},
        {"unordered numbers", line(5) + line(9) + line(7), {5, 9, 7, 10}, false},
        {"bad lines are skipped",
         line(1) + "\n   \nplain text\n[1,2]\n\"str\"\n{\"who\":\"a\",\"msg\n\xff\xfe{}\n" +
             "{\"who\":\"\xc3\x28\",\"msg_num\":8}\n" +
             // nested deeper than a record may be
             "{\"a\":" + std::string(200, '[') + std::string(200, ']') + ",\"msg_num\":9}\n" +
             line(2),
         {1, 2, 3},
         false},
        {"bad lines go at a repair", "garbage\n" + line(4) + "\xff\n" + unnumbered, {1, 2, 3}, true},
        {"numbers that are no integers", "{\"msg_num\":3.5}\n{\"msg_num\":\"12\"}\n{\"msg_num\":null}\n",
         {3.5, "12", nullptr, 1}, false},
        {"numbers beyond 64 bits are ignored", "{\"msg_num\":18446744073709551615}\n" + line(-4),
         {18446744073709551615ull, -4, -3}, false},
        {"torn record without its newline", line(1) + line(2).substr(0, line(2).size() - 1), {1, 2, 3}, false},
        {"torn half line", line(1) + "{\"who\":\"a\",\"mess", {1, 2}, false},
        {"padded and reordered record", "  {\"msg_num\":6, \"who\":\"a\"}\t\r\n", {6, 7}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(cache_);
        seed(c.seeded);
        auto store = open();
        post(store, "ann", "new");
        auto after = read_nums(store);
        EXPECT_EQ(after, c.nums_after_append);
        // The file reads back the same from scratch, and every line of it is
        // either an old line kept byte for byte or a record in compact form.
        auto again = stoa::read_records_from_path(file_);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(nums(*again), c.nums_after_append);
        auto text = file_text();
        if (c.rewritten) {
            for (const auto& r : *again) EXPECT_NE(text.find(r.dump() + "\n"), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(again->size()));
        } else {
            EXPECT_TRUE(text.starts_with(c.seeded)) << text;
            EXPECT_TRUE(text.ends_with("\n"));
        }
    }
}

TEST_F(StoaStoreTest, RepairHappensAtLoadAndKeepsExtraMembers) {
    seed("{\"zz\":[1,{\"b\":2,\"a\":1}], \"who\":\"a\"}\n" + line(7) + "junk\n");
    auto store = open();
    EXPECT_EQ(file_text(), "{\"msg_num\":1,\"who\":\"a\",\"zz\":[1,{\"a\":1,\"b\":2}]}\n" + line(2));
}

TEST_F(StoaStoreTest, ReadsWithLimits) {
    auto store = open();
    for (int i = 0; i < 5; ++i) post(store, "ann", std::to_string(i));
    // One line written by hand with spaces and its own key order.
    append_bytes(file_, "{ \"who\" : \"hand\", \"msg_num\": 6, \"extra\": true }\n");
    struct Case {
        std::optional<uint64_t> limit;
        std::vector<json> nums;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, {1, 2, 3, 4, 5, 6}},
                                           {0, {1, 2, 3, 4, 5, 6}},
                                           {2, {5, 6}},
                                           {1, {6}},
                                           {10, {1, 2, 3, 4, 5, 6}}}) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        auto records = store.read_records(c.limit);
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(nums(*records), c.nums);
        auto text = store.read_records_json(c.limit);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, json(*records).dump());
    }
    auto last = store.read_records(1);
    EXPECT_EQ((*last)[0], json::parse(R"({"extra":true,"msg_num":6,"who":"hand"})"));
}

TEST_F(StoaStoreTest, DeleteReplacesTheFileWhole) {
    auto store = open();
    for (int i = 0; i < 4; ++i) post(store, "ann", "m");
    append_bytes(file_, "{\"msg_num\": 2, \"who\":\"twin\"}\nnot json\n");
    const std::string before = file_text();
    struct stat old_st {};
    ASSERT_EQ(::stat(file_.c_str(), &old_st), 0);

    // Nothing to delete: the file is left alone.
    auto none = store.delete_records(99);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, old_st.st_ino);
    EXPECT_EQ(file_text(), before);

    // A reader that opened the file before the delete keeps the old file whole:
    // the new one was renamed over it, never truncated in place.
    std::ifstream old_reader(file_, std::ios::binary);
    auto both = store.delete_records(2);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(*both, 2u);
    std::string old_seen((std::istreambuf_iterator<char>(old_reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old_seen, before);
    EXPECT_EQ(read_nums(store), (std::vector<json>{1, 3, 4}));
    EXPECT_EQ(file_text(), line(1) + line(3) + line(4));
    for (const auto& e : stdfs::directory_iterator(file_.parent_path()))
        EXPECT_EQ(e.path().filename(), "agent_chat.log.jsonl");

    // The highest number is free again once deleted.
    ASSERT_EQ(*store.delete_records(4), 1u);
    EXPECT_EQ(post(store, "ann", "again")["msg_num"], 4);
    EXPECT_EQ(read_nums(store), (std::vector<json>{1, 3, 4}));
}

TEST_F(StoaStoreTest, FollowsOtherWriters) {
    auto store = open();
    post(store, "ann", "one");
    post(store, "ann", "two");

    // Appended by hand: seen by reads and numbered after.
    append_bytes(file_, line(50, "hand"));
    EXPECT_EQ(read_nums(store), (std::vector<json>{1, 2, 50}));
    EXPECT_EQ(post(store, "ann", "x")["msg_num"], 51);

    // A line without a number makes the next append renumber everything.
    append_bytes(file_, "{\"who\":\"hand\"}\n");
    EXPECT_EQ(post(store, "ann", "y")["msg_num"], 6);
    EXPECT_EQ(read_nums(store), (std::vector<json>{1, 2, 3, 4, 5, 6}));

    // Replaced by another program (a new file renamed over it).
    auto tmp = file_;
    tmp += ".other";
    write_bytes(tmp, line(9, "other"));
    stdfs::rename(tmp, file_);
    EXPECT_EQ(read_nums(store), (std::vector<json>{9}));
    EXPECT_EQ(post(store, "ann", "z")["msg_num"], 10);

    // Rewritten in place with the very same size. File times tick in steps of
    // a few milliseconds; a change within the same tick as our last write is
    // not told apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string same = file_text();
    same.replace(same.find("\"msg_num\":9"), 11, "\"msg_num\":8");
    write_bytes(file_, same);
    EXPECT_EQ(read_nums(store), (std::vector<json>{8, 10}));

    // Emptied, then removed with its folder: appends start again at 1.
    write_bytes(file_, "");
    EXPECT_EQ(read_nums(store), std::vector<json>{});
    EXPECT_EQ(post(store, "ann", "a")["msg_num"], 1);
    stdfs::remove_all(file_.parent_path());
    EXPECT_EQ(read_nums(store), std::vector<json>{});
    auto found = store.find_record(1);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
    EXPECT_EQ(post(store, "ann", "b")["msg_num"], 1);
    auto text = file_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// The store keeps the file open between appends; an append must still go to
// the file the path names at that moment, whatever happened to the old one
// in between, with nothing else touching the store before it.
TEST_F(StoaStoreTest, AppendsGoToTheFileThePathNamesNow) {
    const auto moved = cache_ / "moved.jsonl";
    struct Case {
        const char* name;
        std::function<void(const StoaStore&)> between;
        json num;              // of the append after it
        std::string old_file;  // what the moved-away file holds after it, when one was moved
    };
    auto replace_with = [this](const std::string& bytes) {
        auto tmp = file_;
        tmp += ".other";
        write_bytes(tmp, bytes);
        stdfs::rename(tmp, file_);
    };
    const std::vector<Case> cases = {
        {"replaced", [&](const StoaStore&) { replace_with(line(7, "other")); }, 8, ""},
        {"replaced, then read",
         [&](const StoaStore& store) {
             replace_with(line(7, "other"));
             EXPECT_EQ(read_nums(store), std::vector<json>{7});
         },
         8, ""},
        {"removed", [&](const StoaStore&) { stdfs::remove(file_); }, 1, ""},
        {"moved away", [&](const StoaStore&) { stdfs::rename(file_, moved); }, 1, line(1) + line(2)},
        {"moved away, then read",
         [&](const StoaStore& store) {
             stdfs::rename(file_, moved);
             EXPECT_EQ(read_nums(store), std::vector<json>{});
         },
         1, line(1) + line(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(cache_);
        auto store = open();
        post(store, "ann", "m");
        post(store, "ann", "m");
        const std::string before = file_text();
        c.between(store);
        auto stored = post(store, "bob", "after");
        EXPECT_EQ(stored["msg_num"], c.num);
        auto text = file_text();
        EXPECT_TRUE(text.ends_with(stored.dump() + "\n")) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.num == 1 ? 1 : 2) << text;
        if (!c.old_file.empty()) {
            auto old = fs::read_file(moved);
            ASSERT_TRUE(old.has_value());
            EXPECT_EQ(*old, before);
        }
        // The next append goes to the same file, right after.
        auto next = post(store, "bob", "next");
        EXPECT_EQ(file_text(), text + next.dump() + "\n");
    }
}

TEST_F(StoaStoreTest, LookupsByNumber) {
    seed(line(1, "ann") + line(-3, "bob") + line(2, "bob") + line(2, "cy") + line(3, "ann") + line(4, "dee"));
    auto store = open();
    auto found = store.find_record(2);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((**found)["who"], "bob");  // the first of two
    EXPECT_EQ((**store.find_record(-3))["who"], "bob");
    EXPECT_FALSE(store.find_record(7)->has_value());

    struct Case {
        int64_t after;
        std::optional<std::string> who;
        std::optional<int> want;  // msg_num
        std::string want_who;
    };
    for (const auto& c : std::vector<Case>{{0, std::nullopt, 1, "ann"},
                                           {1, std::nullopt, 2, "bob"},
                                           {1, "cy", 2, "cy"},
                                           {1, "ann", 3, "ann"},
                                           {-10, "bob", -3, "bob"},
                                           {1, "Ann", std::nullopt, ""},
                                           {4, std::nullopt, std::nullopt, ""}}) {
        SCOPED_TRACE(std::to_string(c.after) + " " + c.who.value_or("-"));
        auto scan = store.first_after(c.after, c.who);
        ASSERT_TRUE(scan.has_value());
        ASSERT_EQ(scan->found.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ((*scan->found)["msg_num"], *c.want);
            EXPECT_EQ((*scan->found)["who"], c.want_who);
        }
    }

    // A re-check only searches again once the file was changed by others.
    auto first = store.first_after(4, std::nullopt);
    ASSERT_TRUE(first.has_value());
    post(store, "ann", "ours");  // ours are announced on the channel instead
    auto unchanged = store.first_after(0, std::nullopt, first->reloads);
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_FALSE(unchanged->found.has_value());
    EXPECT_EQ(unchanged->reloads, first->reloads);
    append_bytes(file_, line(9, "hand"));
    auto changed = store.first_after(4, std::nullopt, first->reloads);
    ASSERT_TRUE(changed.has_value() && changed->found.has_value());
    EXPECT_EQ((*changed->found)["msg_num"], 5);
    EXPECT_NE(changed->reloads, first->reloads);
}

TEST(StoaCoerce, Counts) {
    struct Case {
        json value;
        std::optional<uint64_t> want;
    };
    for (const auto& c : std::vector<Case>{
             {12, 12},
             {0, 0},
             {18446744073709551615ull, 18446744073709551615ull},
             {"12", 12},
             {"  12 ", 12},
             {"\t+12\n", 12},
             {"18446744073709551616", std::nullopt},
             {"-1", std::nullopt},
             {"1.5", std::nullopt},
             {"+", std::nullopt},
             {"++1", std::nullopt},
             {"", std::nullopt},
             {"1 2", std::nullopt},
             {1.5, std::nullopt},
             {2.0, std::nullopt},
             {-3, std::nullopt},
             {true, std::nullopt},
             {nullptr, std::nullopt},
             {json::array({1}), std::nullopt},
             {json::object(), std::nullopt},
         }) {
        EXPECT_EQ(stoa::coerce_usize(c.value), c.want) << c.value.dump();
    }
}

TEST_F(StoaStoreTest, ChannelDeliversInOrderAndReportsLag) {
    auto store = open();
    post(store, "ann", "before anyone listens");  // no subscriber: still stored
    auto sub = store.subscribe();
    EXPECT_FALSE(sub.try_next().has_value());
    for (int i = 0; i < 300; ++i) post(store, "ann", std::to_string(i));
    auto lag = sub.try_next();
    ASSERT_TRUE(lag.has_value());
    EXPECT_EQ(lag->kind, Kind::lagged);
    EXPECT_EQ(lag->missed, 44u);
    for (int n = 46; n <= 301; ++n) {
        auto item = sub.try_next();
        ASSERT_TRUE(item.has_value());
        ASSERT_EQ(item->kind, Kind::record);
        EXPECT_EQ(item->published->record["msg_num"], n);
        EXPECT_EQ(item->published->line, item->published->record.dump());
    }
    EXPECT_FALSE(sub.try_next().has_value());
    // A later subscriber starts with what comes next.
    auto late = store.subscribe();
    post(store, "ann", "last");
    EXPECT_EQ(late.try_next()->published->record["msg_num"], 302);
    EXPECT_EQ(sub.try_next()->published->record["msg_num"], 302);
    EXPECT_FALSE(late.try_next().has_value());
}

TEST_F(StoaStoreTest, WaitersWakeAtOnce) {
    asio::io_context io;
    std::optional<StoaStore> store = open();
    auto sub = store->subscribe();
    auto cancelled = store->subscribe();
    auto closed = store->subscribe();
    std::vector<std::string> seen;
    std::chrono::steady_clock::time_point posted, woke;
    auto waiter = [&]() -> asio::awaitable<void> {
        auto item = co_await sub.next();
        woke = std::chrono::steady_clock::now();
        seen.push_back(item.kind == Kind::record ? item.published->record["message"].get<std::string>() : "?");
        // A timed wait with nothing coming times out; a wait with something
        // ready returns at once.
        bool early = co_await sub.wait_for(std::chrono::milliseconds(20));
        seen.push_back(early ? "early" : "timeout");
        // The other two saw the record too; then one is cancelled and the
        // other ends with the store.
        auto other = co_await cancelled.next();
        while (other.kind == Kind::record) other = co_await cancelled.next();
        seen.push_back(other.kind == Kind::closed ? "cancelled" : "?");
        auto last = co_await closed.next();
        while (last.kind == Kind::record) last = co_await closed.next();
        seen.push_back(last.kind == Kind::closed ? "closed" : "?");
    };
    asio::co_spawn(io, waiter(), asio::detached);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        posted = std::chrono::steady_clock::now();
        post(*store, "ann", "wake up");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancelled.cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        store.reset();  // the last copy of the store: the channel closes
    });
    io.run_for(std::chrono::seconds(5));
    poster.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"wake up", "timeout", "cancelled", "closed"}));
    EXPECT_LT(woke - posted, std::chrono::milliseconds(50));
}

// Runs `io` until `done()` holds or `limit` passes; the time it took.
template <class F>
std::chrono::steady_clock::duration run_until(asio::io_context& io, F done, std::chrono::milliseconds limit) {
    auto t0 = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() - t0 < limit) io.run_one_for(std::chrono::milliseconds(10));
    return std::chrono::steady_clock::now() - t0;
}

// Waits on `sub` until an item other than a record comes, and counts what
// it saw.
struct Watch {
    int changed = 0;
    int closed = 0;
    int records = 0;
    int wakes = 0;
};

asio::awaitable<void> watch(StoaSubscription sub, std::shared_ptr<Watch> seen) {
    for (;;) {
        while (auto item = sub.try_next()) {
            if (item->kind == Kind::record) {
                ++seen->records;
                continue;
            }
            if (item->kind == Kind::changed) ++seen->changed;
            if (item->kind == Kind::closed) ++seen->closed;
            co_return;
        }
        co_await sub.wait();
        ++seen->wakes;
    }
}

TEST_F(StoaStoreTest, ManyWaitersShareOneCheckForOtherWriters) {
    asio::io_context io;
    auto store = open();
    post(store, "ann", "first");
    constexpr int kWaiters = 200;
    auto seen = std::make_shared<Watch>();
    for (int i = 0; i < kWaiters; ++i)
        asio::co_spawn(io, watch(store.subscribe_with_changes(io.get_executor()), seen), asio::detached);
    io.run_for(std::chrono::milliseconds(50));  // every waiter is waiting now

    // Idle: the waiters sleep, and the only work is the one shared check, two
    // or three looks at the file. A timer per waiter would run hundreds of
    // handlers here.
    size_t handlers = io.run_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(seen->wakes, 0);
    EXPECT_LT(handlers, 60u);

    // Our own appends are announced as records, never as changes by others.
    auto ours = store.subscribe_with_changes(io.get_executor());
    post(store, "ann", "ours");
    io.run_for(std::chrono::milliseconds(700));
    EXPECT_EQ(seen->changed, 0);
    EXPECT_EQ(seen->records, kWaiters);
    auto first = ours.try_next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind, Kind::record);
    EXPECT_FALSE(ours.try_next().has_value());

    // Another program appends: every waiter hears of it from the one check
    // within about a tick, and the index already holds the new line.
    auto before = store.first_after(0, std::nullopt);
    append_bytes(file_, line(9, "hand"));
    auto took = run_until(io, [&] { return seen->changed == kWaiters; }, std::chrono::milliseconds(3000));
    EXPECT_EQ(seen->changed, kWaiters);
    // About one tick; the margin is for a loaded test machine.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    decltype(ours.try_next()) change;
    run_until(io, [&] { return (change = ours.try_next()).has_value(); }, std::chrono::milliseconds(3000));
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->kind, Kind::changed);
    auto after = store.first_after(2, std::nullopt, before->reloads);
    ASSERT_TRUE(after.has_value() && after->found.has_value());
    EXPECT_EQ((*after->found)["msg_num"], 9);

    // Once nobody waits for changes the check ends, leaving the context
    // without work; a new waiter starts it again.
    ours = store.subscribe();
    auto ended = run_until(io, [&] { return io.stopped(); }, std::chrono::milliseconds(3000));
    EXPECT_TRUE(io.stopped());
    EXPECT_LT(ended, std::chrono::milliseconds(2500));
    io.restart();
    auto again = std::make_shared<Watch>();
    asio::co_spawn(io, watch(store.subscribe_with_changes(io.get_executor()), again), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    append_bytes(file_, line(10, "hand"));
    run_until(io, [&] { return again->changed == 1; }, std::chrono::milliseconds(3000));
    EXPECT_EQ(again->changed, 1);

    // The check may be reading the file on the blocking pool right now: let
    // it finish before `io` goes, or its completion would land on a dead
    // context.
    store.close();
    run_until(io, [&] { return io.stopped(); }, std::chrono::milliseconds(3000));
}

TEST_F(StoaStoreTest, CloseEndsEveryWaiter) {
    asio::io_context io;
    auto store = open();
    auto records_only = std::make_shared<Watch>();
    auto with_changes = std::make_shared<Watch>();
    auto next_kinds = std::make_shared<std::vector<Kind>>();
    auto reader = store.subscribe();
    asio::co_spawn(io, watch(store.subscribe(), records_only), asio::detached);
    asio::co_spawn(io, watch(store.subscribe_with_changes(io.get_executor()), with_changes), asio::detached);
    auto drain = [](StoaSubscription sub, std::shared_ptr<std::vector<Kind>> kinds) -> asio::awaitable<void> {
        for (;;) {
            auto item = co_await sub.next();
            kinds->push_back(item.kind);
            if (item.kind == Kind::closed) co_return;
        }
    };
    auto drainer = drain(reader, next_kinds);
    asio::co_spawn(io, std::move(drainer), asio::detached);
    io.run_for(std::chrono::milliseconds(50));

    // Closed from another thread, as at shutdown, right after a record: the
    // record still comes first, then every wait ends at once.
    std::chrono::steady_clock::time_point closed_at;
    std::thread closer([&] {
        post(store, "ann", "last before shutdown");
        closed_at = std::chrono::steady_clock::now();
        store.close();
    });
    auto took = run_until(io, [&] { return io.stopped(); }, std::chrono::milliseconds(3000));
    closer.join();
    // Nothing is left: the shared check ended with the waits.
    EXPECT_TRUE(io.stopped());
    EXPECT_LT(took, std::chrono::milliseconds(1500));  // at once, give or take a loaded machine
    EXPECT_EQ(records_only->closed, 1);
    EXPECT_EQ(with_changes->closed, 1);
    EXPECT_EQ(*next_kinds, (std::vector<Kind>{Kind::record, Kind::closed}));

    // Later subscribers are closed from the start; appends still store.
    auto late = store.subscribe_with_changes(io.get_executor());
    EXPECT_EQ(late.try_next()->kind, Kind::closed);
    EXPECT_EQ(post(store, "ann", "after")["msg_num"], 2);
    EXPECT_EQ(read_nums(store), (std::vector<json>{1, 2}));
    EXPECT_EQ(late.try_next()->kind, Kind::closed);
}

// The relay hands records on from the appending threads themselves: it must
// see file order when several threads append at once, run one record at a
// time, and let the next append write its line meanwhile.
TEST_F(StoaStoreTest, RelaySeesFileOrderWhileAppendsOverlapIt) {
    auto store = open();
    std::mutex mutex;
    std::vector<json> relayed;
    std::vector<std::string> lines;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> held_first{false};
    store.set_relay([&](const std::shared_ptr<const StoaPublished>& published) {
        EXPECT_EQ(inside.fetch_add(1), 0) << "two records relayed at once";
        if (!held_first.exchange(true)) {
            // The first record waits here until another append has written
            // its line: the store's lock is not held while relaying.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < until && !overlapped) {
                auto text = file_text();
                if (std::count(text.begin(), text.end(), '\n') >= 2) overlapped = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        {
            std::lock_guard lock(mutex);
            relayed.push_back(published->record["msg_num"]);
            lines.push_back(published->line + "\n");
        }
        inside.fetch_sub(1);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) post(store, "w" + std::to_string(w), std::to_string(i));
        });
    for (auto& t : writers) t.join();
    EXPECT_TRUE(overlapped);
    std::vector<json> expected;
    for (int n = 1; n <= 400; ++n) expected.push_back(n);
    EXPECT_EQ(relayed, expected);
    EXPECT_EQ(read_nums(store), expected);
    std::string joined;
    for (const auto& l : lines) joined += l;
    EXPECT_EQ(joined, file_text());

    // After close appends still store, and reach no relay, old or new.
    store.close();
    post(store, "ann", "after close");
    int late_calls = 0;
    store.set_relay([&](const std::shared_ptr<const StoaPublished>&) { ++late_calls; });
    post(store, "ann", "after a new relay");
    EXPECT_EQ(relayed.size(), 400u);
    EXPECT_EQ(late_calls, 0);
    EXPECT_EQ(read_nums(store).size(), 402u);
}

TEST_F(StoaStoreTest, ChannelHoldsAtMostSixteenMebibytes) {
    auto store = open();
    auto sub = store.subscribe();
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 24; ++i) post(store, "ann", big);
    // Fifteen lines of just over 1 MiB fit; the rest were dropped for the
    // slow subscriber, who is told so.
    auto lag = sub.try_next();
    ASSERT_TRUE(lag.has_value());
    ASSERT_EQ(lag->kind, Kind::lagged);
    EXPECT_EQ(lag->missed, 9u);
    for (int n = 10; n <= 24; ++n) {
        auto item = sub.try_next();
        ASSERT_TRUE(item.has_value());
        ASSERT_EQ(item->kind, Kind::record);
        EXPECT_EQ(item->published->record["msg_num"], n);
    }
    EXPECT_FALSE(sub.try_next().has_value());
    // A record larger than the whole bound is still delivered.
    const std::string huge(17 << 20, 'y');
    post(store, "ann", huge);
    auto item = sub.try_next();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->kind, Kind::record);
    EXPECT_EQ(item->published->record["msg_num"], 25);
}

}  // namespace
}  // namespace stoa_store_test
}  // namespace zel::server
