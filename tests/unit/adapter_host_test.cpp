// The adapter client, its readers and the supervisor, driven against the fake
// adapter (tests/fake_adapter) in both codecs.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_protocol/adapter_codec.hpp"
#include "server/adapter/adapter_process.hpp"
#include "tests/unit/adapter_test_support.hpp"
#include "tests/support/source_dir.hpp"
#include "tests/unit/run_coroutine.hpp"

namespace zel::server {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Json = AdapterJson;
using adapter_protocol::Codec;
using Kind = AdapterCapturedEvent::Kind;
// Completion token that hands back the error code in a tuple instead of throwing, so a timer
// cancelled by losing an `||` race, or cut short, ends quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// As in the server: a write to a child that has gone fails with EPIPE
// instead of killing the test.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The lambda runs during static initialization, before main and so before any test starts a
    // child.
    return true;
}();

// The generated extension_adapter module hands control to this script, so every child started from
// a FakeHome runs the fake.
const stdfs::path fake_script = zel::test::source_dir() / "tests" / "fake_adapter" / "fake_adapter.py";

// ---- Process table ----------------------------------------------------------------

// Processes whose parent is this test process (zombies included).
std::vector<pid_t> our_children() {
    // Each numeric entry under /proc is a process; its stat file holds the pid, the command name
    // in parentheses, then the state and the parent pid. For example, "4321 (python3) S 999 ..."
    // yields state "S" and ppid 999, and 4321 is kept only if 999 is this process.
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    for (auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Skips non-process entries such as "self" or "sys", so the std::stoi below only ever sees
        // digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name may itself contain spaces or ')', so the last ')' marks its end. A
        // process that vanished between listing and reading gives an empty text, and npos skips
        // it.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // close + 2 steps over the ")" and the space after it, leaving the stream at the state
        // field.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(std::stoi(name));
    }
    return out;
}

// Polls every 10 ms until the test process has no children at all. On timeout it prints the stat
// line of each one left, so the failure shows what stayed, and returns false.
bool no_children_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!our_children().empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The set is read again, so children that went while the deadline passed are not
            // reported.
            for (pid_t p : our_children()) {
                std::ifstream st("/proc/" + std::to_string(p) + "/stat");
                std::string t((std::istreambuf_iterator<char>(st)), {});
                std::fprintf(stderr, "child left behind: %s\n", t.c_str());
            }
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A zombie keeps its /proc entry, so this returns true only once the process has also been reaped.
bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdfs::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---- The fake adapter's home ----------------------------------------------------------

// A temporary preferred root: extensions/ inside it, the runtime directories,
// the module the child is started as (which runs the fake), the fake's script
// and its log.
class FakeHome {
public:
    // Lays out a preferred root in a fresh directory from mkdtemp. The runtime directories and the
    // stoa_server_rs/adapters package are created there, so `python -m
    // stoa_server_rs.adapters.extension_adapter` run with the root on PYTHONPATH loads the
    // generated module, and that module runs the fake script.
    explicit FakeHome(Codec codec) : codec_(codec) {
        char tmpl[] = "/tmp/zel-adapter-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* dir : {"extensions", "data", "cache", "config", "static", "stoa_server_rs/adapters"})
            stdfs::create_directories(root_ / dir);
        // Empty __init__.py files make both directories importable packages for `-m`.
        write(root_ / "stoa_server_rs" / "__init__.py", "");
        write(root_ / "stoa_server_rs" / "adapters" / "__init__.py", "");
        // dump() quotes and escapes the path, so it can sit in the Python source as a string
        // literal. run_name '__main__' runs the script as a program rather than as an import.
        write(root_ / "stoa_server_rs" / "adapters" / "extension_adapter.py",
              "import runpy\nrunpy.run_path(" + Json(fake_script.string()).dump() + ", run_name='__main__')\n");
    }
    // Uses the error_code overload so a failed removal cannot throw out of the destructor.
    ~FakeHome() {
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }

    const stdfs::path& root() const { return root_; }
    Codec codec() const { return codec_; }

    // Sets the fake's behaviour for the whole run through keys such as on_start, methods, on_eof
    // and stall_input. The tests write it before they start the client.
    void script(const Json& script) const { write(root_ / "fake_script.json", script.dump()); }

    // Every record the fake logged, in order.
    std::vector<Json> log() const {
        // Reads the fake's JSON-lines log fresh on each call, so callers see everything written up
        // to now. A missing file gives an empty vector.
        std::vector<Json> out;
        std::ifstream in(root_ / "fake_log.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    // Keeps only the records whose "event" field matches, such as "start", "request" or "exit".
    std::vector<Json> log_of(std::string_view event) const {
        std::vector<Json> out;
        for (auto& r : log())
            if (r["event"] == event) out.push_back(r);
        return out;
    }

    // Stands in for the process environment: only the codec name and PYTHONPATH are answered, and
    // every other name is absent. With no pythonpath given, the child's PYTHONPATH is just the
    // root, as the start-argument tests expect.
    EnvLookup env(std::optional<std::string> pythonpath = std::nullopt) const {
        return [codec = std::string(codec_.name()), pythonpath](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "ZEL_RS_ADAPTER_CODEC") return codec;
            if (std::string_view(name) == "PYTHONPATH") return pythonpath;
            return std::nullopt;
        };
    }

    // The order is data, cache, config, static; the tests read ZEL_RS_DATA_DIR and
    // ZEL_RS_STATIC_DIR from the first and last.
    RuntimeRoots roots() const {
        return RuntimeRoots{root_ / "data", root_ / "cache", root_ / "config", root_ / "static"};
    }

    // extensions_dir sits directly under the root, so adapter_preferred_root of it is the root
    // itself.
    ServerConfig config() const {
        ServerConfig c;
        c.host = "127.0.0.1";
        c.extensions_dir = root_ / "extensions";
        c.roots = roots();
        c.python_bin = "/usr/bin/python3";
        return c;
    }

    // The tests subscribe on their own sink after this copy is taken and still get the child's
    // events, so copies of a sink share their subscribers.
    AdapterClient::DirectStart start(AdapterEventSink sink) const {
        return AdapterClient::DirectStart{.python_bin = "/usr/bin/python3",
                                          .preferred_root = root_,
                                          .roots = roots(),
                                          .cairn = {},
                                          .serializer = SocketIoSerializer::Json,
                                          .sink = std::move(sink),
                                          .env = env()};
    }

private:
    // std::ofstream truncates, so each script() call replaces the previous script.
    static void write(const stdfs::path& p, const std::string& text) {
        std::ofstream out(p);
        out << text;
    }

    Codec codec_;
    stdfs::path root_;
};

// ---- Running coroutines ------------------------------------------------------------------

using zel::test::run_until_done;

// The client is held by value in the coroutine frame, so it stays alive until the request ends
// even if the caller drops its pointer.
asio::awaitable<Result<Json>> call(std::shared_ptr<AdapterClient> client, std::string method, Json params) {
    co_return co_await client->request_raw(std::move(method), std::move(params));
}

// Puts the action under "_fake" in the request params. Other keys in params, such as "n", reach
// the fake untouched, and a plain reply echoes the method and params back.
Json fake(Json action) { return Json{{"_fake", std::move(action)}}; }

// Bytes that the decoder of the codec refuses at once.
std::string garbage_hex(Codec codec) { return codec.kind() == Codec::Json ? "7a7a0a" : "c1"; }

// stderr copies arrive whenever the child writes them. Leaving them out keeps the host's own
// events in a fixed order for comparison.
std::vector<std::string> other_methods(const std::vector<AdapterCapturedEvent>& events) {
    std::vector<std::string> out;
    for (auto& e : events)
        if (e.kind == Kind::Other && !e.method.starts_with("adapter.stderr")) out.push_back(e.method);
    return out;
}

// Each test runs once per codec. Members are destroyed in reverse order, so the sink and
// io_context go before the FakeHome removes its directory.
class AdapterClientTest : public ::testing::TestWithParam<Codec::Kind> {
protected:
    AdapterClientTest() : home(GetParam()) {}

    // Throws on a failed spawn so the test stops with the whole error chain instead of
    // dereferencing an empty result.
    std::shared_ptr<AdapterClient> start() {
        auto client = AdapterClient::spawn_direct(io.get_executor(), home.start(sink));
        if (!client) throw std::runtime_error(client.error().full());
        return *client;
    }

    FakeHome home;
    asio::io_context io;
    AdapterEventSink sink;
};

// Gives the instantiated tests readable suffixes, Json and MessagePack, instead of parameter
// indices.
std::string codec_name(const ::testing::TestParamInfo<Codec::Kind>& info) {
    return info.param == Codec::Json ? "Json" : "MessagePack";
}

// ---- Requests and replies ----------------------------------------------------------------------

TEST_P(AdapterClientTest, RepliesFindTheirRequestsByIdConcurrentlyAndOutOfOrder) {
    // m2 opens gate "g" and answers at once; m0, waiting on that gate, answers right after; m1
    // answers only after 0.2 s. So the finish order is m2, m0, m1, unlike the order the requests
    // were sent.
    auto client = start();
    std::vector<std::string> finished;
    std::vector<Result<Json>> results(3);
    // Captures locals by reference. That holds because run_until below keeps pumping io in this
    // scope until all three coroutines have finished.
    auto one = [&](int index, Json params) -> asio::awaitable<void> {
        results[index] = co_await client->request_raw("m" + std::to_string(index), std::move(params));
        finished.push_back("m" + std::to_string(index));
    };
    // m0 waits for m2's reply; m1 answers after a short delay; m2 at once.
    Json p0 = fake({{"wait_for", "g"}});
    // "n" travels beside "_fake" and comes back in the echoed params, tying each reply to its
    // request.
    p0["n"] = 0;
    Json p1 = fake({{"delay", 0.2}});
    p1["n"] = 1;
    Json p2 = fake({{"open", "g"}});
    p2["n"] = 2;
    asio::co_spawn(io, one(0, std::move(p0)), asio::detached);
    asio::co_spawn(io, one(1, std::move(p1)), asio::detached);
    asio::co_spawn(io, one(2, std::move(p2)), asio::detached);
    // run_until runs io until the predicate holds and returns false if its time runs out first.
    ASSERT_TRUE(run_until(io, [&] { return finished.size() == 3; }));

    EXPECT_EQ(finished.front(), "m2");
    EXPECT_EQ(finished.back(), "m1");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().full();
        EXPECT_EQ((*results[i])["method"], "m" + std::to_string(i));
        EXPECT_EQ((*results[i])["params"]["n"], i);
    }
    std::set<int> ids;
    for (auto& r : home.log_of("request")) ids.insert(r["id"].get<int>());
    // The three requests carry the distinct ids 1, 2 and 3, so replies are matched by id and not
    // by arrival order.
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
}

TEST_P(AdapterClientTest, ErrorRepliesNullResultsAndRecordedNotifications) {
    auto client = start();
    // Subscribes before the request, so none of the notifications written with the reply can be
    // missed.
    auto events = sink.subscribe_lossless();

    Json notes = Json::array({
        {{"method", "event.live"}, {"params", {{"type", "delta"}}}},
        {{"method", "event.transcript_record"}, {"params", {{"role", "user"}}}},
        {{"method", "custom.thing"}},  // no params: recorded as null
    });
    // The error's data field is not part of the message: only the code and text appear, as -32601
    // and "x".
    auto r = run_until_done(io, call(client, "boom", fake({{"notify", notes}, {"error", {{"code", -32601}, {"message", "x"}, {"data", {1, 2}}}}})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "adapter RPC error -32601: x");
    // The reply and the notifications went out in one write, notifications
    // first: they are in the sink by the time the request returns.
    const std::vector<AdapterCapturedEvent> want = {
        {Kind::Live, "", Json{{"type", "delta"}}},
        {Kind::Transcript, "", Json{{"role", "user"}}},
        {Kind::Other, "custom.thing", Json(nullptr)},
    };
    // event.live and event.transcript_record become their own kinds with an empty method. Any
    // other method is kept by name as Other, with absent params recorded as null.
    EXPECT_EQ(drain(events), want);

    // A null result is a success holding a null value, not an error.
    r = run_until_done(io, call(client, "nothing", fake({{"result", nullptr}})));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->is_null());

}

TEST_P(AdapterClientTest, ChildRequestsAreNotificationsAndUnknownIdsAreDropped) {
    // Three frames, written before the real reply: a message with both id and method, a reply to
    // id 999, which was never sent, and a reply whose id is the text "1". Only the first reaches
    // the sink, and neither stray reply may complete request 1.
    auto client = start();
    auto events = sink.subscribe_lossless();
    Json child_request = {{"jsonrpc", "2.0"}, {"id", 77}, {"method", "ask.user"}, {"params", {{"q", 1}}}};
    Json unknown = {{"jsonrpc", "2.0"}, {"id", 999}, {"result", 1}};
    // This client's first request gets id 1, so a reply matched on the text "1" would wrongly
    // finish it.
    Json text_id = {{"jsonrpc", "2.0"}, {"id", "1"}, {"result", 1}};  // not the integer 1
    std::string raw;
    for (const auto& v : {child_request, unknown, text_id}) {
        // Encodes each message as the codec's wire form: MessagePack bytes, or a JSON text ended
        // by a newline.
        adapter_protocol::Bytes b = home.codec().kind() == Codec::Json ? adapter_protocol::Bytes() : Json::to_msgpack(v);
        if (home.codec().kind() == Codec::Json) {
            auto t = v.dump() + "\n";
            b.assign(t.begin(), t.end());
        }
        // Turns each byte into two lowercase hex digits; raw_hex makes the fake write those bytes
        // verbatim before its own reply.
        static const char* digits = "0123456789abcdef";
        for (auto c : b) {
            raw += digits[c >> 4];
            raw += digits[c & 15];
        }
    }
    // Stray frames are written before the reply, so they have been read by the time "mine"
    // arrives.
    auto r = run_until_done(io, call(client, "m", fake({{"raw_hex", raw}, {"result", "mine"}})));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, "mine");
    EXPECT_EQ(drain(events), (std::vector<AdapterCapturedEvent>{{Kind::Other, "ask.user", Json{{"q", 1}}}}));
    // Dropped replies and child requests leave the stream open.
    EXPECT_FALSE(client->finished());
}

// ---- How the output can end ----------------------------------------------------------------------

struct Ending {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    Json action;              // the action of the request that ends the output
    const char* reason;       // what every pending request fails with
    std::vector<std::string> events;  // the host's own events, in order
    const char* frame_error;  // the "error" of adapter.stdout.invalid_frame, if any
};

TEST_P(AdapterClientTest, EveryEndingFailsPendingAndLaterRequestsAndStopsTheChild) {
    // Each case gets a fresh client and its own sink, but all of them share one home, and so one
    // fake log.
    const Codec codec = home.codec();
    const std::vector<Ending> endings = {
        {"clean exit", {{"no_reply", true}, {"exit", 0}}, "adapter stdout closed", {"adapter.stdout.closed"}, nullptr},
        {"exit mid-frame", {{"exit_mid_frame", true}}, "adapter stdout closed",
         {"adapter.stdout.invalid_frame", "adapter.stdout.closed"}, "truncated adapter frame at EOF"},
        {"stdout closed, child alive", {{"no_reply", true}, {"close_stdout", true}}, "adapter stdout closed",
         {"adapter.stdout.closed"}, nullptr},
        {"garbage bytes", {{"raw_hex", garbage_hex(codec)}}, "adapter protocol stream failed",
         {"adapter.stdout.invalid_frame"}, nullptr},
        {"neither response nor notification", {{"envelope", {{"jsonrpc", "2.0"}}}}, "adapter protocol stream failed",
         {"adapter.stdout.invalid_frame"}, "adapter message is neither response nor notification"},
        {"reply fitting neither form", {{"envelope", {{"jsonrpc", "2.0"}, {"id", 2}, {"error", "bad"}}}},
         "adapter protocol stream failed", {"adapter.stdout.invalid_frame"},
         "data did not match any variant of untagged enum Response"},
        {"oversized frame", {{"oversized", true}}, "adapter protocol stream failed", {"adapter.stdout.invalid_frame"},
         "adapter frame exceeds byte limit"},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        // A local sink keeps each case's events apart from the other cases'.
        AdapterEventSink local_sink;
        auto events = local_sink.subscribe_lossless();
        auto started = AdapterClient::spawn_direct(io.get_executor(), home.start(local_sink));
        ASSERT_TRUE(started);
        auto client = *started;
        // The pid is taken before the end, so the child's disappearance can be checked afterwards.
        const pid_t pid = *client->child_pid();

        // One request waits for ever; the second ends the output.
        std::optional<Result<Json>> waiting;
        auto wait_one = [&]() -> asio::awaitable<void> {
            Json params = fake({{"no_reply", true}});
            waiting = co_await client->request_raw("pending", std::move(params));
        };
        asio::co_spawn(io, wait_one(), asio::detached);
        // Waits until the fake has logged "pending", so it is really in flight when the ender is
        // sent. The log is unlinked at the end of each case so that this wait sees only the
        // current case's record.
        ASSERT_TRUE(run_until(io, [&] { return home.log_of("request").size() >= 1 || waiting; }));
        // The ender itself fails along with the pending request, since its reply never arrives in
        // a usable form.
        auto ended = run_until_done(io, call(client, "ender", fake(ending.action)));
        ASSERT_TRUE(run_until(io, [&] { return waiting.has_value(); }));

        // Every ending fails requests with the same -32000 text, whether they were pending or made
        // later.
        const std::string want = std::string("adapter RPC error -32000: ") + ending.reason;
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message(), want);
        ASSERT_FALSE(*waiting);
        EXPECT_EQ(waiting->error().message(), want);
        EXPECT_TRUE(client->finished());

        // A request after the end fails at once, with nothing written.
        auto later = run_until_done(io, call(client, "later", Json::object()), 2s);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message(), want);

        auto got = drain(events);
        // other_methods keeps order, so for "exit mid-frame" the invalid_frame event must come
        // before closed.
        EXPECT_EQ(other_methods(got), ending.events);
        if (ending.frame_error) {
            bool found = false;
            for (auto& e : got)
                if (e.method == "adapter.stdout.invalid_frame") found = e.params["error"] == ending.frame_error;
            EXPECT_TRUE(found);
        }
        // The child does not outlive its output.
        EXPECT_TRUE(run_until(io, [&] { return !stdfs::exists("/proc/" + std::to_string(pid)); }, 5s));
        ::unlink((home.root() / "fake_log.jsonl").c_str());
    }
}

// ---- Bounds -------------------------------------------------------------------------------------------

// `n` live events {"i": 0..n-1} for the fake to write before its reply.
Json numbered_live_events(int n) {
    // For n = 3 this gives three event.live notes with params {"i": 0}, {"i": 1} and {"i": 2}.
    Json notes = Json::array();
    for (int i = 0; i < n; ++i) notes.push_back({{"method", "event.live"}, {"params", {{"i", i}}}});
    return notes;
}

// Receives until the queue ends, noting the "i" of each live event.
asio::awaitable<void> collect(AdapterEventReceiver& receiver, std::vector<int>& seen, bool& overrun) {
    // receive() gives an empty value once the queue has ended, which ends the loop. This waits
    // forever on a queue that never ends, so it is only ever spawned detached.
    while (auto e = co_await receiver.receive()) {
        // An Overrun entry marks that this subscriber was dropped behind; a lossless subscriber
        // that kept up never gets one.
        if (e->kind == Kind::Overrun) overrun = true;
        if (e->kind == Kind::Live) seen.push_back(e->params["i"].get<int>());
    }
}

TEST_P(AdapterClientTest, ASubscriberAtItsLimitHoldsTheChildBackAndLosesNothing) {
    // Fifty events fit before a subscriber is full. The ten-second stall is far longer than the
    // test runs, so a full subscriber makes the reader wait instead of overrunning it.
    AdapterEventSink limited(AdapterLosslessLimits{.events = 50, .bytes = 1 << 20, .stall = 10s});
    // Nothing receives from this subscriber until the collector starts, so it fills after 50
    // events.
    auto slow = limited.subscribe_lossless();
    auto client = AdapterClient::spawn_direct(io.get_executor(), home.start(limited));
    ASSERT_TRUE(client);
    std::optional<Result<Json>> reply;
    auto ask = [&]() -> asio::awaitable<void> {
        // 2000 events are far more than the limit, and the reply is written after them.
        Json params = fake({{"notify", numbered_live_events(2000)}, {"result", "done"}});
        reply = co_await (*client)->request_raw("m", std::move(params));
    };
    asio::co_spawn(io, ask(), asio::detached);

    // The reply comes after the events: it is not read while the subscriber
    // is full.
    EXPECT_FALSE(run_until(io, [&] { return reply.has_value(); }, 500ms));

    std::vector<int> seen;
    bool overrun = false;
    // Draining the subscriber lets the reader go on, and the remaining events and then the reply
    // arrive in order.
    asio::co_spawn(io, collect(slow, seen, overrun), asio::detached);
    // All 2000 events must arrive, with nothing dropped, along with the reply.
    ASSERT_TRUE(run_until(io, [&] { return reply && seen.size() == 2000; }));
    ASSERT_TRUE(*reply) << reply->error().full();
    EXPECT_EQ(**reply, "done");
    EXPECT_EQ(seen, count_up(2000));
    EXPECT_FALSE(overrun);
}

TEST_P(AdapterClientTest, AStuckReloadableSubscriberIsOverrunAndTheAdapterGoesOn) {
    // The reloadable subscriber is never read, so after 50 events it is full. After the 300 ms
    // stall it is overrun, while the lossless one is collected all along and keeps pace.
    AdapterEventSink limited(AdapterLosslessLimits{.events = 50, .bytes = 1 << 20, .stall = 300ms});
    auto stuck = limited.subscribe_reloadable();
    auto steady = limited.subscribe_lossless();
    auto client = AdapterClient::spawn_direct(io.get_executor(), home.start(limited));
    ASSERT_TRUE(client);
    std::vector<int> steady_seen;
    bool steady_overrun = false;
    asio::co_spawn(io, collect(steady, steady_seen, steady_overrun), asio::detached);

    const auto t0 = std::chrono::steady_clock::now();
    // The request takes at least the stall, because the reader waits for the stuck subscriber once
    // before dropping it, and well under 3 s, since it waits only once.
    auto r = run_until_done(io, call(*client, "m", fake({{"notify", numbered_live_events(200)}, {"result", "done"}})));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE((*client)->finished());

    ASSERT_TRUE(run_until(io, [&] { return steady_seen.size() == 200; }));
    EXPECT_EQ(steady_seen, count_up(200));
    EXPECT_FALSE(steady_overrun);
    const auto got = drain(stuck);
    // The 50 events that fitted, then one Overrun entry.
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got.back().kind, Kind::Overrun);
    // The fiftieth kept event is i = 49: the first 50 were kept in order and everything after was
    // dropped.
    EXPECT_EQ(got[49].params["i"], 49);
}

TEST_P(AdapterClientTest, RequestsInFlightAreBounded) {
    auto start_args = home.start(sink);
    // Only two requests may wait for replies at once.
    start_args.limits.pending_requests = 2;
    auto client = AdapterClient::spawn_direct(io.get_executor(), start_args);
    ASSERT_TRUE(client);
    int answered = 0;
    auto slow_one = [&]() -> asio::awaitable<void> {
        Json params = fake({{"delay", 1.0}});
        if (co_await (*client)->request_raw("slow", std::move(params))) ++answered;
    };
    // Each slow request holds its place for a second.
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, slow_one(), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return home.log_of("request").size() == 2; }));

    // A third fails at once, with nothing written; once the two are answered
    // there is room again.
    auto refused = run_until_done(io, call(*client, "third", Json::object()), 500ms);
    // The third is refused before anything is written, which is why the fake's count at the end is
    // three and not four.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many adapter requests in flight");
    ASSERT_TRUE(run_until(io, [&] { return answered == 2; }));
    EXPECT_TRUE(run_until_done(io, call(*client, "fourth", Json::object())));
    // Two slow requests and "fourth": the refused third never reached the fake.
    EXPECT_EQ(home.log_of("request").size(), 3u);
}

// One caller (a client's socket) holds at most a quarter of the places, so a
// client that floods a silent adapter leaves room for the others and for the
// server's own requests; its places come back as its requests end, however
// they end.
TEST_P(AdapterClientTest, EachCallerHoldsAtMostItsShareOfThePlaces) {
    auto start_args = home.start(sink);
    // The per-caller share here is a quarter of the places, 8 / 4 = 2.
    start_args.limits.pending_requests = 8;  // a share of 2
    auto client = AdapterClient::spawn_direct(io.get_executor(), start_args);
    ASSERT_TRUE(client);
    int answered = 0;
    auto held = [&]() -> asio::awaitable<void> {
        Json params = fake({{"wait_for", "go"}});
        // The third argument names the caller; both requests wait on gate "go" and so hold caller
        // "a"'s two places.
        if (co_await (*client)->request_raw("held", std::move(params), "a")) ++answered;
    };
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, held(), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return home.log_of("request").size() == 2; }));

    // Its next request fails at once with nothing written, whichever way it
    // is made.
    auto never_gone = []() -> asio::awaitable<void> {
        // A leave signal that never fires while the test runs, so any refusal comes from the share
        // alone.
        asio::steady_timer t(co_await asio::this_coro::executor, 60s);
        co_await t.async_wait(use_tuple);
    };
    std::vector<asio::awaitable<Result<Json>>> refused_ways;
    // An asio awaitable does not run until it is awaited, so building these three sends nothing
    // yet.
    refused_ways.push_back((*client)->request_raw("over", Json::object(), "a"));
    refused_ways.push_back((*client)->request_value("over", Json::object(), "a"));
    refused_ways.push_back((*client)->request_value_unless("over", Json::object(), "a", never_gone()));
    for (std::size_t way = 0; way < refused_ways.size(); ++way) {
        // The awaitables are move-only, so each is moved into run_until_done.
        auto refused = run_until_done(io, std::move(refused_ways[way]), 500ms);
        ASSERT_FALSE(refused) << way;
        EXPECT_EQ(refused.error().message(), "too many adapter requests in flight for this client") << way;
    }
    // Still only the two held requests: none of the three refusals wrote anything.
    EXPECT_EQ(home.log_of("request").size(), 2u);

    // The server's own request and another caller's still get a place; the
    // other caller's reply lets the first caller's two be answered.
    auto own = run_until_done(io, call(*client, "own", Json::object()));
    // A request with no caller is outside every share, so it gets a place even while "a" is at its
    // limit.
    EXPECT_TRUE(own) << own.error().full();
    // Caller "b" has a share of its own; its request opens "go", which releases both of "a"'s held
    // requests.
    auto other = run_until_done(io, (*client)->request_raw("other", fake({{"open", "go"}}), "b"));
    EXPECT_TRUE(other) << other.error().full();
    ASSERT_TRUE(run_until(io, [&] { return answered == 2; }));

    // Answered or given up, its places are its own again.
    auto leaves_after = [](std::chrono::milliseconds after) -> asio::awaitable<void> {
        // Finishes after the given time; request_value_unless gives up the request when this
        // finishes first.
        asio::steady_timer t(co_await asio::this_coro::executor, after);
        co_await t.async_wait(use_tuple);
    };
    // Three give-ups in a row with a share of two: each one must return its place, or the second
    // or third would be refused as over the share.
    for (int i = 0; i < 3; ++i) {
        auto left = run_until_done(
            io, (*client)->request_value_unless("silent", fake({{"no_reply", true}}), "a", leaves_after(50ms)));
        ASSERT_FALSE(left);
        EXPECT_EQ(left.error().message(), AdapterClient::caller_left);
    }
    // After the give-ups, "a" can make a request again.
    auto again = run_until_done(io, (*client)->request_raw("again", Json::object(), "a"));
    EXPECT_TRUE(again) << again.error().full();
}

// A caller that stops waiting (its wait lost a race, as when its socket or
// its own time limit goes) leaves no entry behind.
TEST_P(AdapterClientTest, ACallerThatStopsWaitingFreesItsPlace) {
    auto start_args = home.start(sink);
    // With only two places, four abandoned requests in a row would fill the table unless each one
    // frees its place.
    start_args.limits.pending_requests = 2;
    auto client = AdapterClient::spawn_direct(io.get_executor(), start_args);
    ASSERT_TRUE(client);
    // The request races a 100 ms timer; when the timer wins, `||` cancels the request's coroutine.
    auto impatient = [&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
        Json params = fake({{"no_reply", true}});
        auto request = (*client)->request_raw("silent", std::move(params));
        auto which = co_await (std::move(request) || limit.async_wait(use_tuple));
        // Index 1 is the timer's side of the race, so true means the request was abandoned.
        co_return which.index() == 1;
    };
    // Runs four times, twice the limit, so a leaked entry would make a later request fail.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_until_done(io, impatient()));

    // The same through the request that is given up when its caller leaves.
    auto leaves_after = [](std::chrono::milliseconds after) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, after);
        co_await t.async_wait(use_tuple);
    };
    for (int i = 0; i < 4; ++i) {
        auto left = run_until_done(
            io, (*client)->request_value_unless("silent", fake({{"no_reply", true}}), "c", leaves_after(50ms)));
        ASSERT_FALSE(left);
        EXPECT_EQ(left.error().message(), AdapterClient::caller_left);
    }
    // A caller that stays gets its answer, and its wait ends with it.
    const auto t0 = std::chrono::steady_clock::now();
    // A 60 s leave signal and a prompt reply: the call must end with the reply instead of waiting
    // out the signal.
    auto stayed = run_until_done(io, (*client)->request_value_unless("m", Json::object(), "c", leaves_after(60s)));
    ASSERT_TRUE(stayed) << stayed.error().full();
    // Shows the pending leave timer was cancelled when the reply came, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    auto r = run_until_done(io, call(*client, "m", Json::object()));
    ASSERT_TRUE(r) << r.error().full();
    // 4 abandoned, 4 given up, "stayed" and the final "m": all ten reached the fake, none refused.
    EXPECT_EQ(home.log_of("request").size(), 10u);
}

// A child that answers nothing while requests wait is stopped after the
// silence limit, whatever else it does; one that answers slowly, or that
// has nothing to answer, is left alone.
TEST_P(AdapterClientTest, AChildThatAnswersNothingIsStoppedAfterTheSilenceLimit) {
    auto start_args = home.start(sink);
    // A second without any reply while requests wait counts as silence.
    start_args.limits.silence = 1000ms;
    auto client = AdapterClient::spawn_direct(io.get_executor(), start_args);
    ASSERT_TRUE(client);
    const pid_t pid = *(*client)->child_pid();

    // Idle for longer than the limit: nothing waits, nothing happens.
    io.run_for(1300ms);
    // The idle period outlasted the limit, yet the client lives: silence is only counted while
    // requests are waiting.
    ASSERT_FALSE((*client)->finished());

    std::optional<Result<Json>> unanswered;
    auto wait_one = [&]() -> asio::awaitable<void> {
        Json params = fake({{"no_reply", true}});
        unanswered = co_await (*client)->request_raw("never", std::move(params));
    };
    asio::co_spawn(io, wait_one(), asio::detached);
    // Other requests answered in turn, each within the limit, for twice the
    // limit: the child is answering.
    const auto busy_until = std::chrono::steady_clock::now() + 2000ms;
    while (std::chrono::steady_clock::now() < busy_until) {
        // Each reply comes within 0.2 s, well inside the limit, so the unanswered request alone
        // does not stop the child.
        auto r = run_until_done(io, call(*client, "slow", fake({{"delay", 0.2}})), 2s);
        ASSERT_TRUE(r) << r.error().full();
    }
    // Two seconds, twice the limit, passed with "never" still waiting, because other replies kept
    // coming.
    EXPECT_FALSE(unanswered.has_value());

    // Then silence, with one request waiting.
    const auto t0 = std::chrono::steady_clock::now();
    // After the last reply nothing more is answered, so the silence limit runs out and the waiting
    // request fails.
    ASSERT_TRUE(run_until(io, [&] { return unanswered.has_value(); }, 5s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // Counted from the last reply, which came just before t0, so the time is near one second and
    // under 3 s.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 3s);
    ASSERT_FALSE(*unanswered);
    EXPECT_EQ(unanswered->error().message(), "adapter RPC error -32000: adapter stopped answering requests");
    EXPECT_TRUE((*client)->finished());
    EXPECT_TRUE(run_until(io, [&] { return !stdfs::exists("/proc/" + std::to_string(pid)); }, 5s));
}

TEST_P(AdapterClientTest, AChildThatStopsReadingIsStoppedAfterTheWriteLimit) {
    // The fake stops reading its stdin, so a large enough write to it cannot finish.
    home.script({{"stall_input", 30}});
    auto start_args = home.start(sink);
    // Bound on bytes queued for stdin.
    start_args.limits.queued_write_bytes = 256 * 1024;
    // How long one stdin write may block before the client gives up and stops the child.
    start_args.limits.stdin_write = 500ms;
    auto client = AdapterClient::spawn_direct(io.get_executor(), start_args);
    ASSERT_TRUE(client);
    const pid_t pid = *(*client)->child_pid();

    // A frame far over the pipe's buffer: its write blocks.
    std::optional<Result<Json>> big;
    auto send_big = [&]() -> asio::awaitable<void> {
        // A one-MiB string, far past a pipe buffer, so its write blocks while the fake is not
        // reading.
        Json params = {{"blob", std::string(1 << 20, 'b')}};
        big = co_await (*client)->request_raw("big", std::move(params));
    };
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(io, send_big(), asio::detached);
    // Gives the big frame time to be handed to the writer and block.
    io.run_for(50ms);

    // While it is being written, the queue holds nothing more past its bound.
    auto refused = run_until_done(io, call(*client, "small", Json{{"n", 1}}), 1s);
    // Refused at once: the queue is past its bound, so the small frame is not added behind the big
    // one.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "adapter write queue is full");

    ASSERT_TRUE(run_until(io, [&] { return big.has_value(); }, 5s));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(*big);
    // The request whose write timed out gets the bare message; requests after it get the -32000
    // form checked below.
    EXPECT_EQ(big->error().message(), "adapter stdin write timed out");
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 3s);

    // The client is finished and its child stopped.
    EXPECT_TRUE((*client)->finished());
    auto later = run_until_done(io, call(*client, "later", Json::object()), 1s);
    ASSERT_FALSE(later);
    // Once finished, the client fails every request with the cause that ended it, here the write
    // timeout.
    EXPECT_EQ(later.error().message(), "adapter RPC error -32000: adapter stdin write timed out");
    EXPECT_TRUE(run_until(io, [&] { return !stdfs::exists("/proc/" + std::to_string(pid)); }, 5s));
}

// ---- Standard error -------------------------------------------------------------------------------

TEST_P(AdapterClientTest, StandardErrorIsCopiedLineByLineAndNeverStopsTheChild) {
    // Longer than the 4096-byte cap on a copied line, which makes that cap visible.
    const std::string long_line(5000, 'L');
    // The fake writes these lines when it starts, before any request: plain lines, two lines given
    // as raw bytes in hex, then a flood.
    home.script({{"on_start",
                  {{"stderr", {"first", long_line}},
                   {"stderr_hex", {"6261642dff2d627974650d0a", "6166746572206261640a"}},
                   {"stderr_flood", 2000}}}});
    // Captures this process's stderr, where the host copies each child line with an
    // "[extension-adapter] " prefix.
    testing::internal::CaptureStderr();
    auto client = start();
    auto events = sink.subscribe_lossless();
    // The flood (200 KB, over a pipe's buffer) must not hold the child up.
    auto r = run_until_done(io, call(client, "m", Json::object()));
    // stderr is read apart from stdout, so the reply can come before the last stderr line; this
    // waits for "after bad".
    ASSERT_TRUE(run_until(io, [&] {
        for (auto& e : sink.snapshot().other)
            if (e.method == "adapter.stderr" && e.params["line"] == "after bad") return true;
        return false;
    }));
    const std::string copied = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();

    std::vector<std::string> lines;
    for (auto& e : sink.snapshot().other)
        if (e.method == "adapter.stderr") lines.push_back(e.params["line"]);
    // At least "first", the long line, and the two lines from bytes.
    ASSERT_GE(lines.size(), 4u);
    auto it = std::find(lines.begin(), lines.end(), "first");
    ASSERT_NE(it, lines.end());
    // The sink's copy is cut to its first 4096 bytes, while the stderr copy checked below keeps
    // the whole line.
    EXPECT_EQ(*(it + 1), long_line.substr(0, 4096));
    EXPECT_EQ(*(it + 2), "bad-\xEF\xBF\xBD-byte");  // lossy, "\r\n" removed
    EXPECT_EQ(*(it + 3), "after bad");
    // Copies to the host's stderr keep each line whole, prefixed, ending in a newline.
    EXPECT_NE(copied.find("[extension-adapter] first\n"), std::string::npos);
    EXPECT_NE(copied.find("[extension-adapter] " + long_line + "\n"), std::string::npos);
    (void)events;
}

// ---- The child's start ----------------------------------------------------------------------------

TEST_P(AdapterClientTest, ChildGetsItsCommandDirectoryEnvironmentAndNoStrayDescriptors) {
    auto start_args = home.start(sink);
    // One fingerprint fills both CAIRN_REPO_FINGERPRINT and CAIRN_SECRET_FINGERPRINT.
    start_args.cairn.repo_fingerprint = "fp";
    start_args.env = home.env("/a:/b");
    auto client = AdapterClient::spawn_direct(io.get_executor(), start_args);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run_until_done(io, call(*client, "m", Json::object())));
    auto starts = home.log_of("start");
    ASSERT_EQ(starts.size(), 1u);
    const Json& s = starts[0];
    // The child is started as `python -m` the module that FakeHome wrote, with no other arguments.
    EXPECT_EQ(s["orig_argv"], Json({"/usr/bin/python3", "-m", "stoa_server_rs.adapters.extension_adapter"}));
    EXPECT_EQ(s["cwd"], home.root().string());
    const Json& env = s["env"];
    // The preferred root goes in front of the inherited PYTHONPATH, joined with ':'.
    EXPECT_EQ(env["PYTHONPATH"], home.root().string() + ":/a:/b");
    EXPECT_EQ(env["ZEL_RS_ADAPTER_CODEC"], std::string(home.codec().name()));
    EXPECT_EQ(env["STOA_SOCKETIO_SERIALIZER"], "json");
    EXPECT_EQ(env["ZEL_RS_DATA_DIR"], (home.root() / "data").string());
    EXPECT_EQ(env["ZEL_RS_STATIC_DIR"], (home.root() / "static").string());
    // Fingerprints are passed, but CAIRN_SECRET never is.
    EXPECT_EQ(env["CAIRN_REPO_FINGERPRINT"], "fp");
    EXPECT_EQ(env["CAIRN_SECRET_FINGERPRINT"], "fp");
    EXPECT_FALSE(env.contains("CAIRN_SECRET"));
    // 0, 1, 2 and the descriptor of the listing itself.
    EXPECT_LE(s["fds"].size(), 4u);
    // The highest open descriptor is at most 3, so nothing past stdin, stdout, stderr and the
    // fake's own listing is inherited.
    EXPECT_LE(s["fds"].back().get<int>(), 3);
}

TEST_P(AdapterClientTest, StartFailuresStartNothing) {
    auto bad_python = home.start(sink);
    // A path that does not exist makes the spawn itself fail.
    bad_python.python_bin = "/nonexistent/python";
    auto r = AdapterClient::spawn_direct(io.get_executor(), bad_python);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to spawn extension adapter via /nonexistent/python");
    // The second link of the error chain carries the system's own error for the missing file.
    EXPECT_EQ(r.error().chain().at(1), "No such file or directory (os error 2)");

    auto bad_codec = home.start(sink);
    // Codec names are case-sensitive: "json" is accepted elsewhere, but "Json" is not.
    bad_codec.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "ZEL_RS_ADAPTER_CODEC") return "Json";
        return std::nullopt;
    };
    r = AdapterClient::spawn_direct(io.get_executor(), bad_codec);
    ASSERT_FALSE(r);
    // The codec is checked before spawning, so no child is started.
    EXPECT_EQ(r.error().message(), "invalid ZEL_RS_ADAPTER_CODEC: Json");
    // Neither failure leaves a child behind.
    EXPECT_TRUE(our_children().empty());
}

// MessagePack runs first, then Json; the test names end in those words via codec_name.
INSTANTIATE_TEST_SUITE_P(BothCodecs, AdapterClientTest, ::testing::Values(Codec::MessagePack, Codec::Json), codec_name);

// ---- Start arguments as pure functions ---------------------------------------------------------------

TEST(AdapterStartArguments, PythonPathAndCodecOverrides) {
    // The static root holds a byte that is not UTF-8, to show how such paths are passed in the
    // environment.
    const RuntimeRoots roots{"/d", "/c", "/g", "/s\xff"};
    struct Case {
        const char* name;
        std::optional<stdfs::path> root;
        std::optional<std::string> inherited;
        std::optional<std::string> want;  // nullopt: not overridden
    };
    // The root goes in front of the inherited value with ':'. An empty inherited value still gets
    // the separator, giving "/opt/ext:". With no root, a root containing ':', or a root that is
    // not UTF-8, PYTHONPATH is not overridden at all.
    const Case cases[] = {
        {"root and inherited", stdfs::path("/opt/ext"), "/a:/b", "/opt/ext:/a:/b"},
        {"root only", stdfs::path("/opt/ext"), std::nullopt, "/opt/ext"},
        {"inherited but empty", stdfs::path("/opt/ext"), "", "/opt/ext:"},
        {"no root", std::nullopt, "/a", std::nullopt},
        {"root with a colon", stdfs::path("/opt/e:x"), "/a", std::nullopt},
        {"not UTF-8", stdfs::path("/opt/\xff"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "PYTHONPATH") return c.inherited;
            return std::nullopt;
        };
        // The lookup answers only PYTHONPATH, so the codec falls back to its default.
        auto out = adapter_env_overrides(c.root, roots, CairnConfig{}, SocketIoSerializer::MessagePack, env);
        if (c.want) {
            EXPECT_EQ(out.at("PYTHONPATH"), *c.want);
        } else {
            EXPECT_FALSE(out.contains("PYTHONPATH"));
        }
        // With no codec in the environment, "messagepack" is used.
        EXPECT_EQ(out.at("ZEL_RS_ADAPTER_CODEC"), "messagepack");
        EXPECT_EQ(out.at("STOA_SOCKETIO_SERIALIZER"), "msgpack");
        // The byte that is not UTF-8 becomes U+FFFD, encoded as EF BF BD.
        EXPECT_EQ(out.at("ZEL_RS_STATIC_DIR"), "/s\xEF\xBF\xBD");
    }
    // An explicit "json" codec and the Json serializer give "json" for both variables.
    auto json = adapter_env_overrides(std::nullopt, roots, CairnConfig{}, SocketIoSerializer::Json,
                                      [](const char* n) -> std::optional<std::string> {
                                          if (std::string_view(n) == "ZEL_RS_ADAPTER_CODEC") return "json";
                                          return std::nullopt;
                                      });
    EXPECT_EQ(json.at("ZEL_RS_ADAPTER_CODEC"), "json");
    EXPECT_EQ(json.at("STOA_SOCKETIO_SERIALIZER"), "json");
}

TEST(AdapterStartArguments, WorkingDirectoryAndPreferredRoot) {
    FakeHome home(Codec::MessagePack);
    const stdfs::path r = home.root();
    const RuntimeRoots missing_data{r / "nope", r / "cache", r / "config", r / "static"};
    // An existing preferred root is the working directory.
    EXPECT_EQ(adapter_working_dir(r, home.roots()), r);
    // With the root missing, the first existing runtime root is used; data ("nope") is missing, so
    // cache.
    EXPECT_EQ(adapter_working_dir(r / "missing", missing_data), r / "cache");
    // With no root at all, data comes first when it exists.
    EXPECT_EQ(adapter_working_dir(std::nullopt, home.roots()), r / "data");
    const RuntimeRoots none{r / "a", r / "b", r / "c", r / "d"};
    // When no candidate exists, the data root is still returned.
    EXPECT_EQ(adapter_working_dir(std::nullopt, none), r / "a");

    // The preferred root is the extensions directory's parent.
    EXPECT_EQ(adapter_preferred_root("/opt/x/extensions"), stdfs::path("/opt/x"));
    EXPECT_EQ(adapter_preferred_root("/opt/x/extensions/"), stdfs::path("/opt/x"));
    // A trailing slash is ignored, and "/extensions" has "/" as its root.
    EXPECT_EQ(adapter_preferred_root("/extensions"), stdfs::path("/"));
    // Neither "/" nor "" has a parent to use, so there is no root.
    EXPECT_EQ(adapter_preferred_root("/"), std::nullopt);
    EXPECT_EQ(adapter_preferred_root(""), std::nullopt);

    // A relative extensions directory is made absolute when the supervisor
    // is built, so the root is never empty.
    ServerConfig config = home.config();
    // A relative extensions directory, resolved against the current directory when the supervisor
    // is built.
    config.extensions_dir = "extensions";
    AdapterSupervisor supervisor(config, AdapterEventSink{});
    // Resolving "extensions" against the current directory and taking its parent gives the current
    // directory.
    EXPECT_EQ(supervisor.preferred_root(), stdfs::current_path());
}

// ---- Supervisor -----------------------------------------------------------------------------------------

class AdapterSupervisorTest : public ::testing::TestWithParam<Codec::Kind> {
protected:
    AdapterSupervisorTest() : home(GetParam()) {}

    // Every supervisor in these tests shares the fixture's sink and the home's environment lookup.
    // The shutdown limits default to {} unless a test passes its own.
    AdapterSupervisor make(AdapterShutdownLimits limits = {}) {
        return AdapterSupervisor(home.config(), sink, AdapterHostOptions{.env = home.env(), .shutdown = limits});
    }

    // Records of requests the fake received, filtered by method name.
    std::vector<Json> requests(std::string_view method) const {
        std::vector<Json> out;
        for (auto& r : home.log_of("request"))
            if (r["method"] == method) out.push_back(r);
        return out;
    }

    FakeHome home;
    asio::io_context io;
    AdapterEventSink sink;
};

TEST_P(AdapterSupervisorTest, ConcurrentFirstUsesStartOneChildAndEveryInitializeIsSent) {
    // Two concurrent first uses of a supervisor that has not started anything yet.
    auto supervisor = make();
    int done = 0;
    std::vector<Result<Json>> results(2);
    auto init = [&](int i) -> asio::awaitable<void> {
        // Each call must send its own extension.initialize, even though only one child is started.
        results[i] = co_await supervisor.initialize_extension("ext.one");
        ++done;
    };
    asio::co_spawn(io, init(0), asio::detached);
    asio::co_spawn(io, init(1), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return done == 2; }));
    for (auto& r : results) ASSERT_TRUE(r) << r.error().full();

    // The fake logs "start" once per child, so one entry means one child.
    EXPECT_EQ(home.log_of("start").size(), 1u);
    auto inits = requests("extension.initialize");
    ASSERT_EQ(inits.size(), 2u);
    const stdfs::path root = home.root();
    // extensions_dirs lists the configured directory and then data/extensions, and cwd is the
    // preferred root.
    const Json want = {
        {"extension_id", "ext.one"},
        {"extensions_dir", (root / "extensions").string()},
        {"extensions_dirs", {(root / "extensions").string(), (root / "data" / "extensions").string()}},
        {"cwd", root.string()},
        {"data_dir", (root / "data").string()},
        {"cache_dir", (root / "cache").string()},
        {"config_dir", (root / "config").string()},
    };
    EXPECT_EQ(inits[0]["params"], want);
    EXPECT_EQ(inits[1]["params"], want);
    // Stops the child so it does not outlive the test.
    run_until_done(io, supervisor.shutdown());
}

TEST_P(AdapterSupervisorTest, ReloadAndWarmUp) {
    // No adapter is running yet.
    auto supervisor = make();
    // With no running adapter, the reload succeeds with false and starts nothing.
    auto idle = run_until_done(io, supervisor.reload_extensions_if_running(Json{{"a", true}}, std::vector<std::string>{}));
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    EXPECT_TRUE(home.log().empty());  // nothing started

    // Warming up may start the adapter; it initializes the extension once before sending warm_up.
    auto warmed = run_until_done(io, supervisor.warm_up_extensions("ext.one", Json{{"ext.one", true}}));
    ASSERT_TRUE(warmed) << warmed.error().full();
    auto warm = requests("extension.warm_up");
    ASSERT_EQ(warm.size(), 1u);
    EXPECT_EQ(warm[0]["params"], Json({{"enabled_overrides", {{"ext.one", true}}}, {"timeout", 60.0}}));
    // Checks that the timeout is sent as a floating-point number.
    EXPECT_TRUE(warm[0]["params"]["timeout"].is_number_float());
    EXPECT_EQ(requests("extension.initialize").size(), 1u);

    // Now an adapter runs, so the reload is sent and answers true.
    auto reloaded = run_until_done(io, supervisor.reload_extensions_if_running(Json{{"b", false}}, std::vector<std::string>{}));
    ASSERT_TRUE(reloaded);
    ASSERT_TRUE(*reloaded);
    // The optional lists and id add changed_extension_ids and wait_ready_extension_id; force is
    // true in both reloads.
    run_until_done(io, supervisor.reload_extensions_if_running(Json::object(), std::vector<std::string>{"x"}, std::string("x")));
    auto reloads = requests("extension.reload");
    ASSERT_EQ(reloads.size(), 2u);
    EXPECT_EQ(reloads[0]["params"], Json({{"enabled_overrides", {{"b", false}}}, {"force", true}}));
    EXPECT_EQ(reloads[1]["params"], Json({{"changed_extension_ids", {"x"}},
                                          {"enabled_overrides", Json::object()},
                                          {"force", true},
                                          {"wait_ready_extension_id", "x"}}));
    run_until_done(io, supervisor.shutdown());
}

TEST_P(AdapterSupervisorTest, AFreshAdapterReplacesOneWhoseOutputEnded) {
    // Gets a running client so the test can make it exit.
    auto supervisor = make();
    auto first = run_until_done(io, supervisor.client());
    ASSERT_TRUE(first);
    const pid_t old_pid = *(*first)->child_pid();
    // Exit code 1 with no reply: the request fails because stdout closed.
    auto died = run_until_done(io, call(*first, "die", fake({{"no_reply", true}, {"exit", 1}})));
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().message(), "adapter RPC error -32000: adapter stdout closed");

    // The next client() sees the finished client and starts a fresh child.
    auto second = run_until_done(io, supervisor.client());
    ASSERT_TRUE(second);
    EXPECT_NE(second->get(), first->get());
    EXPECT_NE(*(*second)->child_pid(), old_pid);
    EXPECT_TRUE(run_until_done(io, call(*second, "m", Json::object())));
    // The old child has been reaped, not only replaced.
    EXPECT_TRUE(process_gone_within(old_pid, 2000ms));
    run_until_done(io, supervisor.shutdown());
}

// A finished adapter is not a running one: the reloads that go only to a
// running adapter send nothing to it, start nothing and answer "none".
TEST_P(AdapterSupervisorTest, ReloadSkipsAnAdapterWhoseOutputEnded) {
    // Starts a child, then makes it exit with code 0.
    auto supervisor = make();
    auto first = run_until_done(io, supervisor.client());
    ASSERT_TRUE(first);
    const pid_t pid = *(*first)->child_pid();
    // The child exits without answering, so the request fails and the client is finished.
    ASSERT_FALSE(run_until_done(io, call(*first, "die", fake({{"no_reply", true}, {"exit", 0}}))));
    ASSERT_TRUE((*first)->finished());

    // A finished client counts as not running, so this reload answers false and sends nothing.
    auto reloaded = run_until_done(io, supervisor.reload_extensions_if_running(Json::object(), std::vector<std::string>{"x"},
                                                                    std::string("x")));
    ASSERT_TRUE(reloaded) << reloaded.error().full();
    EXPECT_FALSE(*reloaded);
    EXPECT_TRUE(requests("extension.reload").empty());
    EXPECT_EQ(home.log_of("start").size(), 1u);
    EXPECT_TRUE(process_gone_within(pid, 2000ms));

    // The next use that may start one does.
    auto second = run_until_done(io, supervisor.client());
    // client() may start a child, and does, so the reload below finds one running.
    ASSERT_TRUE(second);
    auto again = run_until_done(io, supervisor.reload_extensions_if_running(Json::object()));
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_TRUE(*again);
    EXPECT_EQ(requests("extension.reload").size(), 1u);
    run_until_done(io, supervisor.shutdown());
}

// A hung adapter is replaced as a dead one is, and the table it filled
// goes with it.
TEST_P(AdapterSupervisorTest, AnAdapterThatAnswersNothingIsReplaced) {
    // Three places and a 1.5 s silence limit, so three unanswered requests fill the table.
    auto supervisor = AdapterSupervisor(
        home.config(), sink,
        AdapterHostOptions{.env = home.env(), .client = {.pending_requests = 3, .silence = 1500ms}});
    auto first = run_until_done(io, supervisor.client());
    ASSERT_TRUE(first);
    const pid_t old_pid = *(*first)->child_pid();
    int failed = 0;
    ASSERT_TRUE(run_until_done(io, call(*first, "m", Json::object())));
    // Each request goes through supervisor.client(), which at this point returns the same running
    // client.
    auto silent = [&]() -> asio::awaitable<void> {
        auto client = co_await supervisor.client();
        if (!client) co_return;
        Json params = fake({{"no_reply", true}});
        if (!co_await (*client)->request_raw("never", std::move(params))) ++failed;
    };
    // Three silent requests take all three places.
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, silent(), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return requests("never").size() == 3; }));
    // The table is full, so a fourth is refused at once.
    auto full = run_until_done(io, call(*first, "more", Json::object()), 1s);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "too many adapter requests in flight");

    // After the silence limit the child is stopped and all three waiting requests fail.
    ASSERT_TRUE(run_until(io, [&] { return failed == 3; }, 5s));
    auto second = run_until_done(io, supervisor.client());
    ASSERT_TRUE(second);
    EXPECT_NE(second->get(), first->get());
    EXPECT_TRUE(run_until_done(io, call(*second, "m", Json::object())));
    EXPECT_TRUE(process_gone_within(old_pid, 3000ms));
    run_until_done(io, supervisor.shutdown());
}

TEST_P(AdapterSupervisorTest, ShutdownAsksStopsAndRefusesNewStarts) {
    // Nothing has started this supervisor's child yet.
    auto supervisor = make();
    // With no child, shutdown ends at once and starts nothing.
    run_until_done(io, supervisor.shutdown());  // none running: at once
    EXPECT_TRUE(home.log().empty());

    // A second supervisor on the same home actually starts a child.
    auto other = make();
    ASSERT_TRUE(run_until_done(io, other.initialize_extension("e")));
    const auto t0 = std::chrono::steady_clock::now();
    // With a cooperating child it takes well under the limits: the child answers and exits.
    run_until_done(io, other.shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(requests("extension.shutdown").size(), 1u);
    EXPECT_EQ(home.log_of("exit").size(), 1u);
    EXPECT_TRUE(no_children_within(2000ms));

    // After shutdown, no new child may be started.
    auto refused = run_until_done(io, other.client());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "adapter is shutting down");
    EXPECT_FALSE(run_until_done(io, other.initialize_extension("e")));
    EXPECT_TRUE(our_children().empty());
}

TEST_P(AdapterSupervisorTest, AChildThatIgnoresShutdownIsKilledAfterBothLimits) {
    // The fake ignores SIGTERM, stays after stdin closes, and never answers extension.shutdown.
    home.script({{"ignore_sigterm", true},
                 {"on_eof", "stay"},
                 {"methods", {{"extension.shutdown", {{"no_reply", true}}}}}});
    // 300 ms to wait for the shutdown reply, then 300 ms to wait for the exit.
    auto supervisor = make(AdapterShutdownLimits{.request = 300ms, .exit = 300ms});
    ASSERT_TRUE(run_until_done(io, supervisor.initialize_extension("e")));
    const auto t0 = std::chrono::steady_clock::now();
    run_until_done(io, supervisor.shutdown());
    const auto took = std::chrono::steady_clock::now() - t0;
    // The request limit and then the exit limit both run out before the kill, so at least 600 ms
    // in all.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(requests("extension.shutdown").size(), 1u);
    EXPECT_TRUE(our_children().empty());
}

TEST_P(AdapterSupervisorTest, AChildThatAnswersButStaysIsKilledAfterTheExitLimit) {
    // The fake answers extension.shutdown but stays, even after stdin closes.
    home.script({{"on_eof", "stay"}, {"methods", {{"extension.shutdown", {{"stay", true}}}}}});
    // The long request limit is not reached, since the reply comes; only the 300 ms exit limit is
    // waited out.
    auto supervisor = make(AdapterShutdownLimits{.request = 5s, .exit = 300ms});
    ASSERT_TRUE(run_until_done(io, supervisor.initialize_extension("e")));
    const auto t0 = std::chrono::steady_clock::now();
    run_until_done(io, supervisor.shutdown());
    const auto took = std::chrono::steady_clock::now() - t0;
    // At least the exit limit, and under 2 s, since the five-second request limit plays no part.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(our_children().empty());
}

INSTANTIATE_TEST_SUITE_P(BothCodecs, AdapterSupervisorTest, ::testing::Values(Codec::MessagePack, Codec::Json), codec_name);

// The server's own shutdown step with the real limits: a child that neither
// answers nor exits is killed about ten seconds in, inside main's fifteen.
TEST(AdapterShutdownInMain, KillsAnUnresponsiveChildWithinTheServerLimit) {
    // No limits are passed, so the supervisor's default shutdown limits apply.
    FakeHome home(Codec::MessagePack);
    // The same child as above: no reply to shutdown, SIGTERM ignored, and no exit on stdin's end.
    home.script({{"ignore_sigterm", true},
                 {"on_eof", "stay"},
                 {"methods", {{"extension.shutdown", {{"no_reply", true}}}}}});
    asio::io_context io;
    // A throwaway sink: this test reads no events.
    AdapterSupervisor supervisor(home.config(), AdapterEventSink{}, AdapterHostOptions{.env = home.env(), .shutdown = {}});
    ASSERT_TRUE(run_until_done(io, supervisor.initialize_extension("e")));
    // Races the shutdown against main's 15 s limit, as the server does.
    auto main_step = [&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 15s);
        auto stop = supervisor.shutdown();
        auto which = co_await (std::move(stop) || limit.async_wait(use_tuple));
        // Index 0 means the shutdown finished before the 15 s timer.
        co_return which.index() == 0;
    };
    const auto t0 = std::chrono::steady_clock::now();
    // run_until_done's 20 s is longer than main's limit, so a result that is false comes from the
    // race itself.
    EXPECT_TRUE(run_until_done(io, main_step(), 20s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The default limits add up to about ten seconds; the window is 9.5 to 12 s.
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 12s);
    EXPECT_TRUE(our_children().empty());
}

}  // namespace
}  // namespace zel::server
