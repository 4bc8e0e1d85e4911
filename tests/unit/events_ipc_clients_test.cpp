// The IPC client store (ownership of open ask-user requests, supersession by
// requestor, a leaving socket's requests), its ask-user gate, the request id
// reader and the IPC secret file: who is admitted, what is created on disk and
// with which modes. The namespace on the wire is tested on the built binary
// (tests/integration/test_ipc.py).
#include "server/events/ipc_clients.hpp"

#include "base/notifier.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zel::server::events {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sorts the ids so a comparison does not depend on the order in which remove_client hands back the
// owners.
std::vector<std::string> request_ids(std::vector<IpcRequestOwner> owners) {
    std::vector<std::string> ids;
    for (auto& o : owners) ids.push_back(o.request_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// replace_request stores the (socket, request id, requestor) triple and returns every owner it
// removed. A newer request for the same requestor removes that requestor's other open requests
// whichever socket holds them. Requests of other requestors are left alone.
TEST(IpcClientStore, ANewerRequestOfARequestorRemovesItsOthersWhoeverOwnsThem) {
    IpcClientStore store;
    // Each requestor starts with nothing open, so neither call has anything to supersede and both
    // return empty lists.
    EXPECT_TRUE(store.replace_request("s1", "a", "conv_r").empty());
    EXPECT_TRUE(store.replace_request("s1", "x", "conv_other").empty());
    EXPECT_TRUE(store.replace_request("s2", "b", "conv_r").size() == 1);  // a, owned by s1, goes
    EXPECT_FALSE(store.owns_request("s1", "a"));
    EXPECT_TRUE(store.owns_request("s2", "b"));
    EXPECT_TRUE(store.owns_request("s1", "x"));  // another requestor is untouched

    // Repeating a request id moves it to the new socket and is no supersession.
    EXPECT_TRUE(store.replace_request("s3", "b", "conv_r").empty());
    EXPECT_FALSE(store.owns_request("s2", "b"));
    EXPECT_TRUE(store.owns_request("s3", "b"));

    // The removed owner is reported whole.
    auto removed = store.replace_request("s1", "c", "conv_r");
    // At this point conv_r's only open request is "b", which s3 took over. So "c" from s1 removes
    // exactly that one, and reports it with its socket, id and requestor.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], (IpcRequestOwner{"s3", "b", "conv_r"}));
}

// remove_request_if_owned checks the socket before removing, while remove_request goes by id
// alone. Each returns the removed owner, or nullopt when nothing was removed.
TEST(IpcClientStore, OnlyTheOwnerRemovesByOwnershipAndAnyoneByRequest) {
    IpcClientStore store;
    store.replace_request("s1", "a", "conv_r");
    EXPECT_FALSE(store.owns_request("s1", "unknown"));
    // An unknown id and a request held by another socket both give nullopt, so a caller cannot
    // tell the two apart from the result.
    EXPECT_EQ(store.remove_request_if_owned("s1", "unknown"), std::nullopt);
    EXPECT_EQ(store.remove_request_if_owned("s2", "a"), std::nullopt);
    EXPECT_TRUE(store.owns_request("s1", "a"));  // the refused removal left it
    EXPECT_EQ(store.remove_request_if_owned("s1", "a"), (IpcRequestOwner{"s1", "a", "conv_r"}));
    EXPECT_FALSE(store.owns_request("s1", "a"));

    store.replace_request("s1", "b", "conv_r");
    EXPECT_EQ(store.remove_request("b"), (IpcRequestOwner{"s1", "b", "conv_r"}));
    // A second removal of the same id finds nothing and yields nullopt rather than failing.
    EXPECT_EQ(store.remove_request("b"), std::nullopt);
}

// insert records a connected socket. remove_client drops it and returns every request it owned, so
// the caller can act on them, while other sockets' requests stay in place.
TEST(IpcClientStore, ALeavingSocketTakesItsRequestsOnly) {
    IpcClientStore store;
    store.insert("s1");
    store.insert("s2");
    store.replace_request("s1", "a", "conv_1");
    store.replace_request("s1", "b", "conv_2");
    store.replace_request("s2", "c", "conv_3");
    // request_ids sorts, so this holds whatever order remove_client lists "a" and "b" in.
    EXPECT_EQ(request_ids(store.remove_client("s1")), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(store.contains("s1"));
    EXPECT_TRUE(store.contains("s2"));
    EXPECT_TRUE(store.owns_request("s2", "c"));
    EXPECT_TRUE(store.remove_client("s1").empty());  // a second leave is no error
    // A socket that was never inserted is treated like one that already left.
    EXPECT_TRUE(store.remove_client("never_joined").empty());
}

// ask_user_request_is_active looks only at whether the request id is stored with that exact
// requestor string. Which socket holds it, and whether that socket was ever inserted, play no
// part.
TEST(IpcClientStore, ARequestIsActiveForItsOwnRequestorWhicheverSocketOwnsIt) {
    IpcClientStore store;
    store.replace_request("s1", "a", "conv_r");
    struct Case {
        const char* request_id;
        const char* requestor_id;
        bool active;
    };
    const Case cases[] = {
        {"a", "conv_r", true},
        {"a", "conv_x", false},
        {"b", "conv_r", false},
        {"a", "conv_r ", false},  // compared as given, not trimmed
    };
    // Streaming both ids names the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(ask_user_request_is_active(store, c.request_id, c.requestor_id), c.active)
            << c.request_id << " / " << c.requestor_id;
    // Not a question of connected sockets: "s1" never passed the connect check.
    EXPECT_FALSE(store.contains("s1"));
}

// The three keys are tried in the order request_id, requestId, id. A value that is not a string,
// or is blank after trimming Unicode white space, is skipped. Any payload that is not an object
// yields nullopt.
TEST(IpcRequestId, FirstNonBlankStringAmongTheThreeKeysTrimmed) {
    struct Case {
        const char* payload;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"request_id": "   ", "requestId": "  q1  "})", "q1"},
        {R"({"request_id": 7, "id": "q2"})", "q2"},
        {R"({"request_id": "a", "requestId": "b", "id": "c"})", "a"},
        {R"({"requestId": null, "id": "\u00a0q3\u3000"})", "q3"},
        {R"({"id": ""})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["q1"])", std::nullopt},
        {R"("q1")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    // Each payload is parsed first, so the rows exercise the reader on real JSON values, including
    // non-objects.
    for (const auto& c : cases) EXPECT_EQ(request_id_from_payload(Json::parse(c.payload)), c.expected) << c.payload;
}

// --- the ask-user gate ---------------------------------------------------------

asio::awaitable<void> hold_gate(IpcClientStore store, std::string name, std::vector<std::string>* log,
                                std::shared_ptr<Notifier> release) {
    // The store arrives by value, so the ordering test below only serializes its holders if copies
    // share one gate. An empty hold means the 10s wait ran out. The hold releases the gate when it
    // goes out of scope at the end of the coroutine, after "out" is logged.
    auto hold = co_await store.lock_ask_user_gate(10s);
    if (!hold) {
        log->push_back(name + " timed out");
        co_return;
    }
    log->push_back(name + " in");
    // Only a holder given a notifier stays inside; the others log "in" and "out" back to back.
    if (release) co_await release->wait_for(10s);
    log->push_back(name + " out");
}

// poll runs only handlers that are ready, so "first" takes the gate and parks on its notifier
// while "second" and "third" queue behind it. After the notify, run_for lets the queue drain in
// spawn order.
TEST(IpcAskUserGate, HoldersRunOneAtATimeInArrivalOrder) {
    asio::io_context io;
    IpcClientStore store;
    std::vector<std::string> log;
    auto first_release = Notifier::make();
    asio::co_spawn(io, hold_gate(store, "first", &log, first_release), asio::detached);
    asio::co_spawn(io, hold_gate(store, "second", &log, nullptr), asio::detached);
    asio::co_spawn(io, hold_gate(store, "third", &log, nullptr), asio::detached);
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"first in"}));
    first_release->notify();
    io.run_for(2s);
    EXPECT_EQ(log,
              (std::vector<std::string>{"first in", "first out", "second in", "second out", "third in", "third out"}));
}

// got stays nullopt if the coroutine never finishes, which the expectations distinguish from a
// refused false.
asio::awaitable<void> try_gate(IpcClientStore store, std::chrono::milliseconds limit, std::optional<bool>* got) {
    auto hold = co_await store.lock_ask_user_gate(limit);
    *got = hold.has_value();
}

// The hold is moved into `held`, which outlives its coroutine, so the gate stays taken until the
// reset below. A waiter that times out must not leave a stale place in the queue.
TEST(IpcAskUserGate, AWaiterThatGivesUpLeavesTheGateUsable) {
    asio::io_context io;
    IpcClientStore store;
    std::optional<IpcClientStore::GateHold> held;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { held = co_await store.lock_ask_user_gate(1s); }, asio::detached);
    io.run_for(200ms);
    ASSERT_TRUE(held);

    std::optional<bool> impatient;
    asio::co_spawn(io, try_gate(store, 50ms, &impatient), asio::detached);
    // A run that ran out of work leaves the io_context stopped. restart clears that, so that
    // run_for processes the newly spawned coroutine.
    io.restart();
    io.run_for(500ms);
    // The 50ms limit expires well inside the 500ms run while the gate is still held, so the waiter
    // records false.
    EXPECT_EQ(impatient, false);

    // Released with nobody queued any more: the next caller gets it at once.
    held.reset();
    std::optional<bool> next;
    asio::co_spawn(io, try_gate(store, 50ms, &next), asio::detached);
    io.restart();
    io.run_for(500ms);
    EXPECT_EQ(next, true);
}

// --- the IPC secret ------------------------------------------------------------

class IpcSecret : public ::testing::Test {
protected:
    // The home directory is named after the process id and the test, so concurrent runs and tests
    // never share a secret. remove_all clears leftovers from an earlier crash.
    void SetUp() override {
        home_ = stdfs::temp_directory_path() / ("zel_ipc_secret_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(home_);
        stdfs::create_directories(home_);
    }
    void TearDown() override { stdfs::remove_all(home_); }

    // Answers only HOME, with the fixture's directory; every other variable reads as unset.
    EnvLookup env() const {
        return [home = home_.string()](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME") return home;
            return std::nullopt;
        };
    }
    stdfs::path secret_path() const { return home_ / ".cache" / "app_server" / "ipc_secret"; }
    // Parent directories get default modes here. Only the secret file's content is planted,
    // exactly as given.
    void write_secret(const std::string& bytes) const {
        stdfs::create_directories(secret_path().parent_path());
        std::ofstream(secret_path(), std::ios::binary) << bytes;
    }
    std::string read_secret() const {
        std::ifstream in(secret_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits, so results compare directly with 0600 or 0700.
    static unsigned mode_of(const stdfs::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    stdfs::path home_;
};

// None of these payloads holds a non-blank string under exactly "secret"; the key is
// case-sensitive. The missing .cache directory shows they are refused before the secret path is
// even resolved.
TEST_F(IpcSecret, PayloadsWithoutAUsableSecretAreRefusedBeforeTheFileIsTouched) {
    const char* payloads[] = {
        "null", R"("secret")", "[]", "{}", R"({"secret": 5})", R"({"secret": null})", R"({"secret": " \t\n"})",
        R"({"Secret": "abc"})",
    };
    for (const char* p : payloads) EXPECT_FALSE(ipc_auth_ok(Json::parse(p), env())) << p;
    EXPECT_FALSE(stdfs::exists(home_ / ".cache")) << "a refused payload created files";
}

// The first attempt finds no file, creates one, and still refuses "guess". The file holds 64
// lowercase hex characters. It and both directories it needed are private to the owner.
TEST_F(IpcSecret, TheFirstAttemptCreatesAPrivateRandomSecretThatItsContentThenOpens) {
    EXPECT_FALSE(ipc_auth_ok(Json{{"secret", "guess"}}, env()));
    std::string secret = read_secret();
    ASSERT_EQ(secret.size(), 64u) << secret;
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << secret;
    EXPECT_EQ(mode_of(secret_path()), 0600u);
    EXPECT_EQ(mode_of(home_ / ".cache"), 0700u);
    EXPECT_EQ(mode_of(home_ / ".cache" / "app_server"), 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(secret_path().parent_path()), stdfs::directory_iterator()), 1);

    EXPECT_TRUE(ipc_auth_ok(Json{{"secret", secret}}, env()));
    EXPECT_EQ(read_secret(), secret);  // read again, not replaced

    // A second home gets a secret of its own.
    auto other = home_ / "other";
    // This lookup answers every name with the other path, so HOME resolves to it.
    EnvLookup other_env = [o = other.string()](const char*) -> std::optional<std::string> { return o; };
    auto other_secret = load_or_create_ipc_secret(other_env);
    ASSERT_TRUE(other_secret);
    EXPECT_NE(*other_secret, secret);
}

// Both the file content and the presented value are trimmed, then compared whole and
// case-sensitively. For example, stored plus "\n" still matches stored, but the 63-character
// prefix or one extra "0" does not. A file's content counts as a secret whatever its length or
// form.
TEST_F(IpcSecret, ComparisonTable) {
    const std::string stored = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        const char* what;
        std::string file;
        std::string presented;
        bool ok;
    };
    const Case cases[] = {
        {"exact", stored, stored, true},
        {"file ends with a line end", stored + "\n", stored, true},
        {"presented with spaces around", stored, "  " + stored + "\t", true},
        {"proper prefix", stored, stored.substr(0, 63), false},
        {"one more character", stored, stored + "0", false},
        {"last character differs", stored, stored.substr(0, 63) + "e", false},
        {"case differs", stored, "0123456789ABCDEF" + stored.substr(16), false},
        {"any non-blank text is a secret", "  short secret \n", "short secret", true},
    };
    for (const auto& c : cases) {
        write_secret(c.file);
        EXPECT_EQ(ipc_auth_ok(Json{{"secret", c.presented}}, env()), c.ok) << c.what;
        // No attempt, matching or not, rewrites a non-blank secret file.
        EXPECT_EQ(read_secret(), c.file) << c.what << ": an existing secret was rewritten";
    }
}

// A file that is blank after trimming counts as absent and is replaced with a fresh 64-character
// secret at mode 0600. A file whose bytes are not valid UTF-8 makes loading fail. Authentication
// is then refused even for those same bytes, and the file is left as it was.
TEST_F(IpcSecret, ABlankFileIsReplacedAndAnUnreadableOneLeftAlone) {
    write_secret(" \n\t ");
    auto made = load_or_create_ipc_secret(env());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 64u);
    EXPECT_EQ(read_secret(), *made);
    EXPECT_EQ(mode_of(secret_path()), 0600u);

    write_secret("\xff\xfe not utf-8");
    EXPECT_FALSE(load_or_create_ipc_secret(env()));
    EXPECT_FALSE(ipc_auth_ok(Json{{"secret", "\xff\xfe not utf-8"}}, env()));
    EXPECT_EQ(read_secret(), "\xff\xfe not utf-8");
}

// Without HOME there is no path. The error carries this exact message, and every connection is
// refused.
TEST_F(IpcSecret, WithoutHomeEveryConnectionIsRefused) {
    EnvLookup no_home = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto path = ipc_secret_path(no_home);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "HOME is required for IPC secret path");
    EXPECT_FALSE(ipc_auth_ok(Json{{"secret", "anything"}}, no_home));
}

// Eight threads race to create the secret. Each slot must equal what ends up on disk, so a thread
// whose call failed, leaving its slot empty, also fails the test. The single directory entry shows
// no losing writer left a file behind.
TEST_F(IpcSecret, ConnectionsThatCreateTheSecretAtOnceAgreeOnOne) {
    constexpr int kThreads = 8;
    std::vector<std::string> secrets(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto s = load_or_create_ipc_secret(env());
            if (s) secrets[i] = *s;
        });
    for (auto& t : threads) t.join();
    const std::string on_disk = read_secret();
    for (const auto& s : secrets) EXPECT_EQ(s, on_disk);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(secret_path().parent_path()), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zel::server::events
