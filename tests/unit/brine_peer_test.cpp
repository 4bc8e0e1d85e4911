// The KLV peer without a network: token and URL, the shell object and the
// notifications, the request replies, and the relay threads driven through
// their channels against a stand-in client thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "brine_framework/native_env.hpp"
#include "brine_framework/native_peer.hpp"
#include "brine_framework/peer_protocol.hpp"
#include "brine_framework/peer_relay.hpp"
#include "tests/unit/test_waits.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace brine_peer_test {
namespace {

using namespace zel;
using namespace zel::brine;
using nlohmann::json;
using namespace std::chrono_literals;
using zel::test::eventually;

// ---- token, auth and URL -------------------------------------------------------

TEST(BrinePeerToken, IsTheHmacOfTheLabelKeyedWithTheSecret) {
    // Expected values computed apart from this code (Python's hmac module).
    ASSERT_EQ(kKlvTokenLabel, "klv");
    // Each expected token is 64 lowercase hex characters, the full 32-byte digest. The cases cover
    // an empty secret, an ordinary one and an overlong one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "f8df7460e74f4f98851cc80ccab4cba1e91345672e4283d917656a5c1cf5c7de"},
        {"brine_secret_0123456789abcdef", "9a5a374163d9a1677b602f90e262fa1f072a5614ecc69ecce15600f9dd7062b6"},
        // A key longer than SHA-256's block is hashed first.
        {std::string(100, 'x'), "7414ce75a9a96e9197fdcfa73a638c0e47d48809bad16746658ff418d352ee42"},
    };
    // The secret is streamed into the failure message, so a mismatch names its case.
    for (const auto& [secret, token] : cases) EXPECT_EQ(derive_api_token(secret), token) << secret;
}

TEST(BrinePeerToken, AuthCarriesFourStringsWithThePidAsText) {
    // The pid goes in as text, so all four values are strings.
    const json auth = klv_peer_auth("tok", "0123456789abcdef", "4242");
    // Keys come out sorted by name, and role is fixed to peer.
    EXPECT_EQ(auth.dump(), R"({"api_token":"tok","pid":"4242","role":"peer","runtime_id":"0123456789abcdef"})");
    EXPECT_TRUE(auth["pid"].is_string());
}

TEST(BrinePeerUrl, SocketUrlIsTheKlvPathUnderTheBase) {
    // Trailing slashes are trimmed, a path that already ends in klv_ws/socket.io is not doubled,
    // and a base path is kept before the suffix. Loopback hosts over http and ws are accepted, and
    // so are https and wss hosts.
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/klv_ws/socket.io"},
        {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/klv_ws/socket.io"},
        {"http://localhost:9000///", "http://localhost:9000/klv_ws/socket.io"},
        {"http://127.0.0.1:9000/klv_ws/socket.io//", "http://127.0.0.1:9000/klv_ws/socket.io"},
        {"ws://[::1]:9000/base", "ws://[::1]:9000/base/klv_ws/socket.io"},
        {"https://host.example/app/", "https://host.example/app/klv_ws/socket.io"},
        {"wss://host.example", "wss://host.example/klv_ws/socket.io"},
    };
    for (const auto& [base, want] : ok) {
        auto url = klv_socket_url(base);
        // The base and the full error are streamed, so a failing case says why.
        ASSERT_TRUE(url) << base << ": " << url.error().full();
        EXPECT_EQ(*url, want);
    }
    // The token must not cross the network in the clear.
    for (std::string base : {"http://host.example:9000", "ws://10.0.0.5/", "http://127.0.0.1.evil.example/",
                             "ftp://127.0.0.1/", "not a url"}) {
        // Plain http or ws to a non-loopback host, a host name that only begins with loopback
        // digits, another scheme, and text that is not a URL are each refused.
        EXPECT_FALSE(klv_socket_url(base)) << base;
    }
    // The refusal message mentions non-loopback, so a caller can tell which rule failed.
    EXPECT_NE(klv_socket_url("http://host.example").error().full().find("non-loopback"), std::string::npos);
}

// ---- shell object and notifications ----------------------------------------------

BrineNativeShellRecord sample_record() {
    // Fills every field the shell object draws on, including an env value that must not appear and
    // an override that should be redacted.
    BrineNativeShellRecord r;
    r.id = "brn_1700000000123_42_0_1";
    r.backend = "pipe";
    r.command = {"/bin/sh", "-c", "cat"};
    r.cwd = "/tmp/work";
    r.env = {{"CAIRN_SECRET", "s3cr3t"}, {"PATH", "/bin"}};
    r.env_keys = {"CAIRN_SECRET", "PATH"};
    r.env_overrides = {{"API_TOKEN", "abc"}, {"MODE", "fast"}};
    r.pid = 4321;
    r.status = BrineNativeShellStatus::Running;
    r.label = "adapter";
    r.spec_id = "adapter";
    r.subgroups = {"apps"};
    r.record_path = "/rt/meta/brn_1700000000123_42_0_1/meta.json";
    r.stdout_log = "/rt/logs/x.stdout.log";
    r.stderr_log = "/rt/logs/x.stderr.log";
    r.capabilities.stdin_write = true;
    r.created_at_ms = 1700000000123;
    r.updated_at_ms = 1700000000500;
    return r;
}

TEST(BrinePeerShellObject, HasThe31KeysInByteOrder) {
    const json shell = shell_payload_value(sample_record());
    std::vector<std::string> keys;
    // items() walks the object in its own key order, which this test requires to be byte order.
    for (const auto& [k, _] : shell.items()) keys.push_back(k);
    // 31 names sorted by byte value, so created_at comes before created_at_ms and updated_at
    // before updated_at_ms.
    const std::vector<std::string> want = {
        "adopted",      "app_id",     "autostart",     "backend",       "capabilities",    "command",
        "created_at",   "created_at_ms", "cwd",        "debug",         "env_keys",        "env_overrides",
        "exit_code",    "id",         "io_metadata_log", "is_app_worker", "label",         "log_codecs",
        "parent_shell_id", "pid",     "pty_mode",      "record_path",   "runtime_id",      "spec_id",
        "status",       "stderr_log", "stdout_log",    "subgroups",     "ui",              "updated_at",
        "updated_at_ms"};
    EXPECT_EQ(keys, want);
    // The written text keeps that order.
    const std::string text = shell.dump();
    // Each key is searched from where the previous one was found, so the loop fails if dump()
    // wrote any key before its predecessor.
    size_t at = 0;
    for (const auto& k : want) {
        const size_t found = text.find("\"" + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k;
        at = found;
    }
}

TEST(BrinePeerShellObject, ValuesFollowTheRecord) {
    auto record = sample_record();
    const json shell = shell_payload_value(record);
    EXPECT_TRUE(shell["exit_code"].is_null());  // no exit code yet
    // The pid stays a JSON integer, unlike in the auth object, where it is text.
    EXPECT_TRUE(shell["pid"].is_number_integer());
    EXPECT_EQ(shell["pid"], 4321);
    EXPECT_EQ(shell["status"], "running");
    // pty_mode and io_metadata_log are null while the record sets neither.
    EXPECT_TRUE(shell["pty_mode"].is_null());
    EXPECT_TRUE(shell["io_metadata_log"].is_null());
    // created_at is the millisecond stamp in seconds: 1700000000123 / 1000 = 1700000000.123, while
    // updated_at_ms keeps the integer.
    EXPECT_DOUBLE_EQ(shell["created_at"].get<double>(), 1700000000.123);
    EXPECT_EQ(shell["updated_at_ms"], 1700000000500ull);
    EXPECT_EQ(shell["cwd"], "/tmp/work");
    // The capabilities object has 9 entries, and stdin_write reflects the record.
    EXPECT_EQ(shell["capabilities"].size(), 9u);
    EXPECT_EQ(shell["capabilities"]["stdin_write"], true);
    // Names only of the full environment; overrides holding secrets redacted.
    EXPECT_EQ(shell["env_keys"], json::array({"CAIRN_SECRET", "PATH"}));
    EXPECT_EQ(shell["env_overrides"], (json{{"API_TOKEN", "[redacted]"}, {"MODE", "fast"}}));
    // The env value s3cr3t appears nowhere in the written text: env_keys carries only names, and
    // the env map itself is not among the 31 keys.
    EXPECT_EQ(shell.dump().find("s3cr3t"), std::string::npos);

    record.status = BrineNativeShellStatus::Exited;
    record.exit_code = -9;
    record.pty_mode = BrineNativePtyMode::Raw;
    // A label with an invalid 0xff byte; the object holds the replacement character's bytes EF BF
    // BD in its place.
    record.label = std::string("bad\xff", 4);
    const json exited = shell_payload_value(record);
    EXPECT_EQ(exited["exit_code"], -9);
    EXPECT_EQ(exited["pty_mode"], "raw");
    EXPECT_EQ(exited["label"], "bad\xEF\xBF\xBD");
}

TEST(BrinePeerNotifications, LifecycleAndChunkForms) {
    const std::vector<std::pair<BrineNativeLifecycleKind, std::string>> kinds = {
        {BrineNativeLifecycleKind::Spawned, "klv.shell.spawned"},
        {BrineNativeLifecycleKind::Updated, "klv.shell.updated"},
        {BrineNativeLifecycleKind::Exited, "klv.shell.exited"},
    };
    for (const auto& [kind, method] : kinds) {
        // The event carries its own id, but params.shell.id comes from the record, as the check
        // below shows.
        BrineNativeLifecycleEvent event{kind, "brn_1_1_0_1", sample_record()};
        const json n = lifecycle_notification(event).to_json();
        EXPECT_EQ(n["jsonrpc"], "2.0");
        EXPECT_EQ(n["method"], method);
        // params holds exactly one member, the shell object.
        ASSERT_EQ(n["params"].size(), 1u);
        EXPECT_EQ(n["params"]["shell"]["id"], "brn_1700000000123_42_0_1");
    }

    // Five bytes, "ok", two invalid bytes and "!", with 3 dropped before.
    BrineNativeOutputChunk chunk{"brn_1_1_0_1", BrineNativeOutputStream::Stderr, std::string("ok\xff\xfe!", 5), 3};
    const json n = output_chunk_notification(chunk).to_json();
    // Each invalid byte becomes its own replacement character, and the params keys are written in
    // sorted order.
    EXPECT_EQ(n.dump(), "{\"jsonrpc\":\"2.0\",\"method\":\"klv.logs.chunk\",\"params\":{\"chunk\":\"ok\xEF\xBF\xBD\xEF"
                        "\xBF\xBD!\",\"dropped_before\":3,\"shell_id\":\"brn_1_1_0_1\",\"stream\":\"stderr\"}}");
}

TEST(BrinePeerSubscriptions, ListsReadAsTheWholeWantedSet) {
    struct Case {
        std::optional<json> payload;
        std::optional<std::set<std::string>> want;
    };
    const std::vector<Case> cases = {
        {json{{"shell_ids", {"a", "b", "a"}}}, std::set<std::string>{"a", "b"}},  // duplicates collapse
        {json{{"shell_ids", json::array()}}, std::set<std::string>{}},
        {json{{"shell_ids", {"a"}}, {"extra", 1}}, std::set<std::string>{"a"}},
        {json::array({json::array({"a"})}), std::set<std::string>{"a"}},  // the record as an array
        {json::object(), std::nullopt},                                    // no "shell_ids"
        {json{{"shell_ids", {"a", 5}}}, std::nullopt},
        {json{{"shell_ids", "a"}}, std::nullopt},
        {json::array({json::array({"a"}), 1}), std::nullopt},  // more elements than fields
        {json("a"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // Only a list made entirely of strings gives a set, and duplicates merge. Every other shape,
    // including no payload, gives nullopt, which stays distinct from the empty set of an explicit
    // empty list.
    for (const auto& c : cases) EXPECT_EQ(read_subscriptions(c.payload), c.want) << (c.payload ? c.payload->dump() : "-");

    // Binary arguments and an empty argument list carry no payload.
    EXPECT_FALSE(first_payload_value(json::array(), false));
    EXPECT_FALSE(first_payload_value(json::array({json{{"shell_ids", {"a"}}}}), true));
    // With plain arguments the first one is returned, even when it is not an object.
    EXPECT_EQ(first_payload_value(json::array({1, 2}), false), json(1));
}

// ---- requests -------------------------------------------------------------------------

constexpr const char* kLive = "brn_1700000000000_10_0_1";
constexpr const char* kForeign = "brn_1700000000000_99_0_7";  // a record another process left
// Has a record, but its write answers that it does not expose stdin.
constexpr const char* kNoStdin = "brn_1700000000000_10_0_2";
// Has a record, but its write fails with an OS error wrapped in an outer context.
constexpr const char* kBroken = "brn_1700000000000_10_0_3";
// Here the record lookup itself fails.
constexpr const char* kLookupFails = "brn_1700000000000_10_0_4";

// A manager stand-in: what each call saw, and answers per id.
struct FakeShells {
    // Every call in order, as "write id data [+nl]", "eof id" or "get id", for the request test to
    // compare.
    std::vector<std::string> calls;

    PeerShellInputOps ops() {
        PeerShellInputOps o;
        // Reports the bytes as the data size plus one when a newline is appended.
        o.write = [this](const std::string& id, const std::string& data, bool nl) -> Result<BrineShellInputResult> {
            calls.push_back("write " + id + " " + data + (nl ? " +nl" : ""));
            return answer(id, data.size() + (nl ? 1 : 0), nl, false);
        };
        o.eof = [this](const std::string& id) -> Result<BrineShellInputResult> {
            calls.push_back("eof " + id);
            return answer(id, 0, false, true);
        };
        // Finds a bare record for the four known ids, fails for kLookupFails, and finds nothing
        // for any other id.
        o.get_shell = [this](const std::string& id) -> Result<std::optional<BrineNativeShellRecord>> {
            calls.push_back("get " + id);
            if (id == kLookupFails) return fail("failed to read native record x");
            if (id == kForeign || id == kNoStdin || id == kBroken || id == kLive) {
                BrineNativeShellRecord r;
                r.id = id;
                return r;
            }
            return std::optional<BrineNativeShellRecord>{};
        };
        return o;
    }

    // Succeeds only for kLive. Any other id gets an error: no stdin, a broken pipe wrapped in
    // context, or not found.
    static Result<BrineShellInputResult> answer(const std::string& id, uint64_t bytes, bool nl, bool eof) {
        if (id == kLive) return BrineShellInputResult{id, "pipe", true, bytes, nl, eof};
        if (id == kNoStdin) return fail(Error("native shell " + id + " does not expose stdin"));
        if (id == kBroken) return fail(Error("Broken pipe (os error 32)").context("failed to write input"));
        return fail("native shell " + id + " not found or not live");
    }
};

TEST(BrinePeerRequests, RepliesByMethodParamsAndManagerOutcome) {
    struct Case {
        const char* name;
        std::optional<json> payload;
        json want;
        std::vector<std::string> calls;
    };
    auto input = [](json params) { return json{{"method", "klv.shell.input"}, {"params", std::move(params)}}; };
    auto err = [](const char* code, std::string text) {
        return json{{"ok", false}, {"code", code}, {"error", std::move(text)}};
    };
    auto ok = [](const char* id, uint64_t bytes, bool nl, bool eof) {
        return json{{"ok", true},
                    {"data",
                     {{"shell_id", id}, {"backend", "pipe"}, {"accepted", true}, {"bytes_written", bytes},
                      {"newline_appended", nl}, {"eof_sent", eof}}}};
    };
    const std::string live = kLive;
    // By these cases, a badly shaped request is refused before any call, and so is an id that is
    // not a shell id. Otherwise write or eof runs first, and get_shell runs only after it fails.
    // No record gives not_found; a record with a not-found or no-stdin write gives not_owner; the
    // wrapped write error gives write_failed with its outer message only; a failed lookup gives
    // peer_error with the write's message.
    const std::vector<Case> cases = {
        {"no argument", std::nullopt, err("invalid_request", "Invalid peer request"), {}},
        {"unknown method", json{{"method", "klv.shell.kill"}}, err("method_not_found", "Unsupported peer request: klv.shell.kill"), {}},
        {"numeric method", json{{"method", 5}, {"params", {{"shell_id", kLive}}}},
         err("method_not_found", "Unsupported peer request: "), {}},
        {"no method", json{{"params", {{"shell_id", kLive}}}}, err("method_not_found", "Unsupported peer request: "), {}},
        {"request as array", json::array({"klv.shell.input", {{"shell_id", kLive}}}),
         err("method_not_found", "Unsupported peer request: "), {}},
        {"no params", json{{"method", "klv.shell.input"}}, err("invalid_request", "Invalid peer request"), {}},
        {"params without id", input({{"data", "x"}}), err("invalid_request", "Invalid peer request"), {}},
        {"data not text", input({{"shell_id", kLive}, {"data", 5}}), err("invalid_request", "Invalid peer request"), {}},
        {"too many array fields", input(json::array({kLive, "x", true, false, "", 1})),
         err("invalid_request", "Invalid peer request"), {}},
        {"write", input({{"shell_id", kLive}, {"data", "hi"}, {"source", "ui"}}), ok(kLive, 2, false, false),
         {"write " + live + " hi"}},
        {"params as array", input(json::array({kLive, "hi", true})), ok(kLive, 3, true, false),
         {"write " + live + " hi +nl"}},
        {"eof ignores the data", input({{"shell_id", kLive}, {"data", "hi"}, {"eof", true}}), ok(kLive, 0, false, true),
         {"eof " + live}},
        {"unknown id", input({{"shell_id", "brn_1_1_1_1"}, {"data", "x"}}),
         err("not_found", "native shell brn_1_1_1_1 not found or not live"),
         {"write brn_1_1_1_1 x", "get brn_1_1_1_1"}},
        {"not a shell id", input({{"shell_id", "nope"}, {"data", "x"}}),
         err("not_found", "native shell nope not found or not live"), {}},
        {"a path for an id", input({{"shell_id", "../../x"}}), err("not_found", "native shell ../../x not found or not live"),
         {}},
        {"another process's shell", input({{"shell_id", kForeign}, {"data", "x"}}),
         err("not_owner", std::string("native shell ") + kForeign + " not found or not live"),
         {std::string("write ") + kForeign + " x", std::string("get ") + kForeign}},
        {"no stdin", input({{"shell_id", kNoStdin}}), err("not_owner", std::string("native shell ") + kNoStdin + " does not expose stdin"),
         {std::string("write ") + kNoStdin + " ", std::string("get ") + kNoStdin}},
        {"write error, outermost message only", input({{"shell_id", kBroken}, {"data", "x"}}),
         err("write_failed", "failed to write input"),
         {std::string("write ") + kBroken + " x", std::string("get ") + kBroken}},
        {"lookup fails", input({{"shell_id", kLookupFails}}),
         err("peer_error", std::string("native shell ") + kLookupFails + " not found or not live"),
         {std::string("write ") + kLookupFails + " ", std::string("get ") + kLookupFails}},
    };
    // A fresh FakeShells per case, so calls holds only what that one request caused.
    for (const auto& c : cases) {
        FakeShells shells;
        // A positional params array is read as id, data, newline: ["x", "hi", true] gives 3 bytes
        // with the newline, and six fields are too many.
        const json reply = handle_peer_request(c.payload, shells.ops());
        EXPECT_EQ(reply, c.want) << c.name;
        EXPECT_EQ(shells.calls, c.calls) << c.name;
    }
}

// ---- the command channel and the relays ---------------------------------------------------

// Serves the client thread's side of the command channel: records every
// notification and answers it (or, with `drop`, lets it go unanswered).
struct FakeClientThread {
    std::mutex mutex;
    std::vector<json> emitted;
    std::atomic<bool> drop{false};
    std::atomic<int> delay_ms{0};     // before each answer
    std::atomic<bool> pending{false};  // a command is being served
    std::atomic<bool> done{false};
    PeerClientHandle handle;
    std::thread thread;

    FakeClientThread() {
        auto [tx, rx] = make_channel<PeerClientCommand>(0);
        handle = PeerClientHandle(std::move(tx), nullptr);
        thread = std::thread([this, rx = std::move(rx)]() mutable {
            // Polls with a 20 ms timeout, so the done flag set by the destructor is seen within
            // about that time.
            while (!done.load()) {
                auto cmd = rx.recv_for(20ms);
                if (!cmd) continue;
                // The command is destroyed unanswered, and its reply sender with it; the handle
                // then reports that the thread closed before the command completed.
                if (drop.load()) continue;  // the reply sender goes unanswered
                // pending is true only during the delay, so a test can tell that this thread is
                // holding a command.
                pending = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
                pending = false;
                {
                    std::lock_guard lock(mutex);
                    // Recorded before the reply is sent, so once emit returns, seen() already
                    // holds the notification.
                    emitted.push_back(cmd->notification.to_json());
                }
                (void)cmd->reply.try_send(Result<>{});
            }
        });
    }
    ~FakeClientThread() {
        // done must be set before the join, or the polling loop never exits.
        done.store(true);
        thread.join();
    }
    std::vector<json> seen() {
        // Returns a copy, so callers can iterate without holding the mutex.
        std::lock_guard lock(mutex);
        return emitted;
    }
    size_t count(std::string_view method) {
        size_t n = 0;
        // Each match adds one, counting the notifications with that method.
        for (const auto& e : seen()) n += e["method"] == method;
        return n;
    }
};

TEST(BrinePeerClientHandle, ClosedThreadAndUnansweredCommand) {
    {
        auto [tx, rx] = make_channel<PeerClientCommand>(0);
        PeerClientHandle handle(std::move(tx), nullptr);
        // With the receiver closed, emit and disconnect both fail at once with the closed-thread
        // message.
        rx.close();  // the client thread has ended
        auto r = handle.emit({"m", json::object()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "KLV peer client thread is closed");
        EXPECT_EQ(handle.disconnect().error().message(), "KLV peer client thread is closed");
    }
    FakeClientThread client;
    // Now commands are received but never answered, which gives the other failure: closed before
    // completion.
    client.drop = true;
    auto r = client.handle.emit({"m", json::object()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "KLV peer client thread closed before emit completed");
    auto d = client.handle.disconnect();
    EXPECT_EQ(d.error().message(), "KLV peer client thread closed before disconnect completed");
}

TEST(BrinePeerRelays, LifecycleEventsBeforeTheRelayAndPendingAtShutdownAreForwarded) {
    FakeClientThread client;
    BroadcastSender<BrineNativeLifecycleEvent> broadcast(kLifecycleCapacity);
    // Subscribed before the relay exists, so the event sent next waits in this receiver.
    auto receiver = broadcast.subscribe();
    // Published between the subscription and the relay's start.
    broadcast.send({BrineNativeLifecycleKind::Spawned, "a", sample_record()});
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    // The relay takes the receiver that already holds the Spawned event and returns two threads,
    // relay and forwarder, which are both joined below.
    auto threads = start_lifecycle_relay(std::move(receiver), shutdown, client.handle);
    EXPECT_TRUE(eventually([&] { return client.count("klv.shell.spawned") == 1; }));

    // Sent and shut down at once: the exit still goes out before the threads end.
    broadcast.send({BrineNativeLifecycleKind::Updated, "a", sample_record()});
    broadcast.send({BrineNativeLifecycleKind::Exited, "a", sample_record()});
    // Shutdown comes right after the two sends, and both events must still reach the client before
    // the joins return.
    shutdown->store(true);
    threads.relay.join();
    threads.forwarder.join();
    const auto seen = client.seen();
    // Three in all, in send order: spawned, updated, exited.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["method"], "klv.shell.updated");
    EXPECT_EQ(seen[2]["method"], "klv.shell.exited");
}

// Subscriptions the coordinator gets from a manager stand-in: known shells
// get a queue the test writes into.
struct FakeOutputs {
    std::mutex mutex;
    std::set<std::string> known;
    std::map<std::pair<std::string, BrineNativeOutputStream>, ChannelSender<BrineNativeOutputChunk>> senders;
    std::vector<std::string> asked;

    // Each request is logged as id/out or id/err. An id not in known gets an empty optional; a
    // known one gets a fresh channel whose sender is kept for push and cut.
    OutputSubscribeFn fn() {
        return [this](const std::string& id, BrineNativeOutputStream stream,
                      size_t capacity) -> Result<std::optional<BrineNativeOutputSubscription>> {
            std::lock_guard lock(mutex);
            asked.push_back(id + (stream == BrineNativeOutputStream::Stdout ? "/out" : "/err"));
            // The relay must ask with kRelaySubscriptionCapacity for every pair.
            EXPECT_EQ(capacity, kRelaySubscriptionCapacity);
            if (!known.contains(id)) return std::optional<BrineNativeOutputSubscription>{};
            auto [tx, rx] = make_channel<BrineNativeOutputChunk>(capacity);
            senders[{id, stream}] = std::move(tx);
            return std::optional<BrineNativeOutputSubscription>(BrineNativeOutputSubscription(std::move(rx)));
        };
    }
    ChannelSend push(const std::string& id, BrineNativeOutputStream stream, std::string bytes, uint64_t dropped = 0) {
        std::lock_guard lock(mutex);
        // at() throws if the pair was never granted or has been cut.
        return senders.at({id, stream}).try_send({id, stream, std::move(bytes), dropped});
    }
    // The manager cuts a subscriber off: its queue ends.
    void cut(const std::string& id, BrineNativeOutputStream stream) {
        std::lock_guard lock(mutex);
        // Erasing the kept sender is what ends the queue here; the relay then passes on what was
        // queued and stops, as the cut-off test shows.
        senders.erase({id, stream});
    }
    size_t asked_count() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
};

// Runs the output-relay coordinator against FakeOutputs and FakeClientThread. The shared
// subscriptions, stop flag and counters are how tests steer it and watch it.
struct CoordinatorRig {
    FakeClientThread client;
    FakeOutputs outputs;
    std::shared_ptr<PeerSubscriptions> subscriptions = std::make_shared<PeerSubscriptions>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<OutputRelayCounters> counters = std::make_shared<OutputRelayCounters>();
    ChannelSender<OutputWake> wake;
    std::thread coordinator;

    CoordinatorRig() {
        auto [tx, rx] = make_channel<OutputWake>(kOutputWakeCapacity);
        // A copy of the sender stays here, so want() and finish() can wake the coordinator.
        wake = tx;
        coordinator = start_output_relay(outputs.fn(), std::move(rx), client.handle, stop, subscriptions, counters);
    }
    ~CoordinatorRig() {
        // Stops and joins the coordinator if a test did not call finish() itself.
        if (coordinator.joinable()) finish();
    }
    void want(std::set<std::string> ids) {
        {
            // The whole wanted set is replaced under its mutex before the wake, so the woken
            // coordinator reads the complete set.
            std::lock_guard lock(subscriptions->mutex);
            subscriptions->ids = std::move(ids);
        }
        (void)wake.try_send(OutputWake{});
    }
    void finish() {
        // stop is set before the wake, so the woken coordinator sees it and shuts down instead of
        // waiting again.
        stop->store(true);
        (void)wake.try_send(OutputWake{});
        coordinator.join();
    }
};

TEST(BrinePeerRelays, OneShellGetsTwoStreamRelaysThatRelayChunksInOrder) {
    CoordinatorRig rig;
    rig.outputs.known = {"s1"};
    // The duplicate merges in the set, and the one shell gets two relays, stdout and stderr.
    rig.want({"s1", "s1"});
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_running == 2; }));
    EXPECT_EQ(rig.counters->relays_started, 2u);

    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(rig.outputs.push("s1", BrineNativeOutputStream::Stdout, "line" + std::to_string(i)), ChannelSend::sent);
    // The stderr chunk's dropped_before of 2 must be relayed unchanged.
    ASSERT_EQ(rig.outputs.push("s1", BrineNativeOutputStream::Stderr, "oops", 2), ChannelSend::sent);
    ASSERT_TRUE(eventually([&] { return rig.client.count("klv.logs.chunk") == 6; }));
    std::vector<std::string> out;
    // Order is checked per stream, and the stderr chunk only for its count.
    for (const auto& n : rig.client.seen()) {
        if (n["params"]["stream"] == "stdout") out.push_back(n["params"]["chunk"]);
        else EXPECT_EQ(n["params"]["dropped_before"], 2);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"line0", "line1", "line2", "line3", "line4"}));

    // A repeated list changes nothing.
    rig.want({"s1"});
    // A no-op changes no counter to wait on, so the test pauses a fixed time before checking that
    // nothing new started.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.counters->relays_started, 2u);

    // Dropping the shell from the list cancels both relays.
    rig.want({});
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_running == 0 && rig.counters->relays_ended == 2; }));
}

TEST(BrinePeerRelays, RefusedAndCutOffPairsAreRetriedAtTheNextWake) {
    CoordinatorRig rig;
    rig.want({"elsewhere"});  // not in this manager's table: refused
    // Two asks, one per stream, both refused.
    ASSERT_TRUE(eventually([&] { return rig.outputs.asked_count() == 2; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rig.counters->relays_started, 0u);
    EXPECT_EQ(rig.outputs.asked_count(), 2u);  // nothing happens without a wake

    rig.outputs.known = {"elsewhere"};
    // The same list again; only this wake makes the coordinator retry the refused pairs.
    rig.want({"elsewhere"});
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_running == 2; }));

    // Cut off by the manager: the relay passes on what was queued, then ends.
    ASSERT_EQ(rig.outputs.push("elsewhere", BrineNativeOutputStream::Stdout, "last"), ChannelSend::sent);
    // Cut after the push, so one chunk is queued when the queue ends.
    rig.outputs.cut("elsewhere", BrineNativeOutputStream::Stdout);
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_running == 1; }));
    // The queued chunk still got out before the stdout relay ended.
    EXPECT_EQ(rig.client.count("klv.logs.chunk"), 1u);
    // The next list brings it back, with the raised count on its chunks.
    rig.want({"elsewhere"});
    // Only the stdout pair restarts: started goes from 2 to 3 and running back to 2, so the live
    // stderr relay is left alone.
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_running == 2 && rig.counters->relays_started == 3; }));
    ASSERT_EQ(rig.outputs.push("elsewhere", BrineNativeOutputStream::Stdout, "again", 1), ChannelSend::sent);
    ASSERT_TRUE(eventually([&] { return rig.client.count("klv.logs.chunk") == 2; }));
    EXPECT_EQ(rig.client.seen().back()["params"]["dropped_before"], 1);
}

TEST(BrinePeerRelays, StoppingJoinsRelaysWaitingForOutput) {
    CoordinatorRig rig;
    rig.outputs.known = {"a", "b"};
    rig.want({"a", "b"});
    // Two shells times two streams gives four relays, all idle, waiting for output.
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_running == 4; }));
    const auto started = std::chrono::steady_clock::now();
    // finish() sets stop and wakes the coordinator; relays blocked waiting for output must still
    // end within a second.
    rig.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(rig.counters->relays_running, 0u);
    EXPECT_EQ(rig.counters->relays_ended, 4u);
}

TEST(BrinePeerRelays, ARemovedAndWantedAgainPairKeepsItsNewRelay) {
    CoordinatorRig rig;
    rig.outputs.known = {"s"};
    rig.want({"s"});
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_running == 2; }));
    // The stdout relay is busy emitting while its pair is dropped and wanted
    // again: when it comes back it must leave the newer relay's entry alone.
    rig.client.delay_ms = 400;
    ASSERT_EQ(rig.outputs.push("s", BrineNativeOutputStream::Stdout, "slow"), ChannelSend::sent);
    // Waits until the client holds the stdout relay's command, so that relay is inside emit.
    ASSERT_TRUE(eventually([&] { return rig.client.pending.load(); }));
    rig.want({});
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_ended == 1; }));  // the idle stderr relay
    // Wanted again while the old stdout relay is still emitting: two new relays start, bringing
    // started to 4.
    rig.want({"s"});
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_started == 4; }));
    // The old stdout relay ends once its delayed emit returns, bringing ended to 2.
    ASSERT_TRUE(eventually([&] { return rig.counters->relays_ended == 2; }));
    rig.client.delay_ms = 0;
    std::this_thread::sleep_for(200ms);
    // Both new relays remain after the old relay's exit.
    EXPECT_EQ(rig.counters->relays_running, 2u);
    ASSERT_EQ(rig.outputs.push("s", BrineNativeOutputStream::Stdout, "still here"), ChannelSend::sent);
    ASSERT_TRUE(eventually([&] { return rig.client.count("klv.logs.chunk") == 2; }));
    // The newer stdout relay delivers: the second chunk arrives, and it is this one.
    EXPECT_EQ(rig.client.seen().back()["params"]["chunk"], "still here");
}

}  // namespace
}  // namespace brine_peer_test
