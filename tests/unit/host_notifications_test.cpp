// The host's notifications: which action each one chooses, in what order
// they run, and how the queue takes them without holding the link's reader
// back. And the link's slot: one connection attempt at a time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "server/host/host_notifications.hpp"
#include "server/host/sidebar_ipc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;
using test::HostFixture;
using test::logged;

constexpr const char* kNotObject = R"(processing failed error="sidebar RPC notification payload is not an object")";
constexpr const char* kNoMethod = R"(processing failed error="missing RPC method")";
constexpr const char* kIgnored = "ignored sidebar RPC notification";

class HostNotifications : public HostFixture {
protected:
    // Runs one notification to the end; what it logged.
    std::string dispatch(const Json& args, bool binary = false) {
        return logged([&] { run(process_rpc_notification(host(), args, binary)); });
    }

    std::optional<std::string> root() const { return handles->host_ui.snapshot().project_root; }

    static Json note(const Json& method, std::optional<Json> params = std::nullopt) {
        Json n{{"jsonrpc", "2.0"}, {"method", method}};
        if (params) n["params"] = *params;
        return Json::array({n});
    }
};

TEST_F(HostNotifications, PayloadsAndMethodsThatChooseNoAction) {
    struct Case {
        const char* name;
        Json args;
        bool binary;
        const char* logged;  // the WARN it gives
    };
    const Json cwd_note = note("sidebar.cwd.set", Json{{"cwd", "/x"}})[0];
    const Case cases[] = {
        {"an array first", Json::array({Json::array({cwd_note})}), false, kNotObject},
        {"a string first", Json::array({"sidebar.cwd.set"}), false, kNotObject},
        {"no arguments", Json::array(), false, kNotObject},
        {"a binary event", Json::array({cwd_note}), true, kNotObject},
        {"no method", Json::array({Json{{"params", {{"cwd", "/x"}}}}}), false, kNoMethod},
        {"a blank method", note("   ", Json{{"cwd", "/x"}}), false, kNoMethod},
        {"a method that is a number", note(5, Json{{"cwd", "/x"}}), false, kNoMethod},
        {"a method in other case", note("Sidebar.Cwd.Set", Json{{"cwd", "/x"}}), false, kIgnored},
        {"an unknown method", note("sidebar.unknown", Json{{"cwd", "/x"}}), false, kIgnored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dispatch(c.args, c.binary);
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(root(), std::nullopt) << "no action ran";
    }
    EXPECT_NE(dispatch(note("Sidebar.Mention")).find("method=Sidebar.Mention"), std::string::npos);
}

TEST_F(HostNotifications, WorkingDirectoryAndOpenedProjectReadings) {
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> root;  // after it, from no root
    };
    const Case cases[] = {
        {"cwd.set trimmed", note("sidebar.cwd.set", Json{{"cwd", "  /w/a  "}}), "/w/a"},
        {"a method with blanks around it",
         note(" \tsidebar.cwd.set\n", Json{{"cwd", "/w/b"}}), "/w/b"},
        {"only the first argument counts",
         Json::array({note("sidebar.cwd.set", Json{{"cwd", "/first"}})[0], note("sidebar.cwd.set", Json{{"cwd", "/second"}})[0]}),
         "/first"},
        {"an id and a wrong version change nothing",
         Json::array({Json{{"jsonrpc", "1.0"}, {"id", 9}, {"method", "sidebar.cwd.set"}, {"params", {{"cwd", "/c"}}}}}),
         "/c"},
        {"cwd blank", note("sidebar.cwd.set", Json{{"cwd", "   "}}), std::nullopt},
        {"cwd not a string", note("sidebar.cwd.set", Json{{"cwd", 5}}), std::nullopt},
        {"params an array", note("sidebar.cwd.set", Json::array({Json{{"cwd", "/a"}}})), std::nullopt},
        {"params missing", note("sidebar.cwd.set"), std::nullopt},
        {"resolved_path before path", note("sidebar.project.opened", Json{{"resolved_path", "/r"}, {"path", "/p"}}),
         "/r"},
        {"a blank resolved_path gives path",
         note("sidebar.project.opened", Json{{"resolved_path", " "}, {"path", " /p "}}), "/p"},
        {"neither", note("sidebar.project.opened", Json{{"resolved_path", 1}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handles->host_ui.set_project_root(std::nullopt, false);
        std::string out = dispatch(c.args);
        EXPECT_EQ(root(), c.root);
        // Each reading is silent, whether or not it moved the root.
        EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    }
    EXPECT_TRUE(handles->host_ui.snapshot().ide_mode);
}

TEST_F(HostNotifications, AnActionsFailureIsLoggedWithItsOutermostMessage) {
    // A mention without params reaches its handler with an empty object.
    for (const Json& args : {note("sidebar.mention"), note("sidebar.mention", Json::array({1}))}) {
        std::string out = dispatch(args);
        EXPECT_NE(out.find(R"(sidebar RPC notification processing failed error="missing mention path")"), std::string::npos)
            << out;
    }
}

// One link's queue, fed while its worker does not run (as while the worker
// waits for the host), then drained.
class HostNotificationQueue : public HostNotifications {
protected:
    asio::io_context worker_io;
    NotificationSender sender;

    void SetUp() override {
        HostNotifications::SetUp();
        sender = start_notification_worker(worker_io.get_executor(), std::weak_ptr<const HostHandles>(handles));
    }

    // Lets the worker handle everything that waits; what it logged.
    std::string drain() {
        return logged([&] {
            sender.reset();  // the link is gone: the worker ends once it has handled what waits
            worker_io.run_for(std::chrono::seconds(10));
        });
    }

    static Json focus(const std::string& conversation, Json extra = Json::object()) {
        extra["query_state"] = Json{{"conversationId", conversation}};
        return note("sidebar.window.focused", extra);
    }

    // The value of `key` in a log line, up to the next space.
    static std::string word_after(const std::string& line, const std::string& key) {
        auto at = line.find(key);
        if (at == std::string::npos) return "?";
        at += key.size();
        return line.substr(at, line.find(' ', at) - at);
    }
};

// What the worker handles of a sequence of notifications that waited
// together: a run of focus reports with nothing between them comes down to
// the one that tells which window the host shows; everything else is
// handled, in order.
TEST_F(HostNotificationQueue, FocusReportsThatWaitTogetherComeDownToTheLatest) {
    struct Case {
        const char* name;
        std::vector<Json> sent;
        std::vector<std::string> handled;  // in order: "focus <id>", "no target", "other <method>", "not an object"
        size_t waiting;                    // how many waited
    };
    const Json lost_focus = focus("c9", Json{{"focused", false}});
    const Json another_app = focus("c9", Json{{"app_id", "another"}});
    const Json no_target = note("sidebar.window.focused", Json{{"url", "https://h/x"}});
    const Case cases[] = {
        {"a run comes down to its last", {focus("c1"), focus("c2"), focus("c3")}, {"focus c3"}, 1},
        {"other notifications keep their place and split the runs",
         {focus("c1"), note("x.a"), focus("c2"), focus("c3"), note("x.b"), focus("c4")},
         {"focus c1", "other x.a", "focus c3", "other x.b", "focus c4"}, 5},
        {"a report that records nothing leaves the window before it",
         {focus("c1"), lost_focus, another_app, no_target}, {"focus c1"}, 1},
        {"reports that record nothing give way to one that does",
         {no_target, another_app, focus("c2"), lost_focus}, {"focus c2"}, 1},
        {"of reports that record nothing the last is handled", {another_app, no_target}, {"no target"}, 1},
        {"unreadable payloads are handled in their place",
         {focus("c1"), Json::array({"sidebar.window.focused"}), focus("c2")},
         {"focus c1", "not an object", "focus c2"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        NotificationSender feed = start_notification_worker(io.get_executor(), std::weak_ptr<const HostHandles>(handles));
        for (const auto& args : c.sent) ASSERT_EQ(feed.send(args, false), NotificationHanded::queued);
        EXPECT_EQ(feed.waiting(), c.waiting);
        std::string out = logged([&] {
            feed.reset();  // the link is gone: the worker ends once it has handled what waits
            io.run_for(std::chrono::seconds(10));
        });
        EXPECT_TRUE(io.stopped()) << "the worker ended";

        std::vector<std::string> handled;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("updated focused ZEL-RS sidebar window target") != std::string::npos)
                handled.push_back("focus " + word_after(line, "conversation_id="));
            else if (line.find("did not include a conversation target") != std::string::npos)
                handled.push_back("no target");
            else if (line.find(kIgnored) != std::string::npos)
                handled.push_back("other " + word_after(line, "method="));
            else if (line.find(kNotObject) != std::string::npos)
                handled.push_back("not an object");
        }
        EXPECT_EQ(handled, c.handled) << out;
    }
}

// Project root reports ("sidebar.cwd.set", "sidebar.project.opened") only
// set the root that the next one sets again whole: those waiting with nothing
// owed after them come down to the latest that names a root, beside the
// focus report they wait with, which they never replace.
TEST_F(HostNotificationQueue, ProjectRootReportsThatWaitTogetherComeDownToTheLatest) {
    auto cwd = [](const char* path) { return note("sidebar.cwd.set", Json{{"cwd", path}}); };
    auto opened = [](const char* path) { return note("sidebar.project.opened", Json{{"resolved_path", path}}); };
    struct Case {
        const char* name;
        std::vector<Json> sent;
        size_t waiting;
        std::optional<std::string> root;
        const char* focused;  // the focused conversation afterwards
    };
    const Case cases[] = {
        {"a run of both kinds of root report", {cwd("/a"), opened("/b"), cwd("/c")}, 1, "/c", "before"},
        {"an owed notification splits the run", {cwd("/a"), note("x.a"), cwd("/b"), opened("/c")}, 3, "/c", "before"},
        {"a report without a root leaves the one before it",
         {cwd("/a"), note("sidebar.cwd.set", Json{{"cwd", 5}}), note("sidebar.project.opened")}, 1, "/a", "before"},
        {"focus and root reports wait as one of each",
         {focus("c1"), cwd("/a"), focus("c2"), opened("/b"), focus("c3")}, 2, "/b", "c3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handles->host_ui.set_project_root(std::nullopt, false);
        FocusedWindowSnapshot before;
        before.conversation_id = "before";
        handles->focused_window.set(before);
        asio::io_context io;
        NotificationSender feed = start_notification_worker(io.get_executor(), std::weak_ptr<const HostHandles>(handles));
        for (const auto& args : c.sent) ASSERT_EQ(feed.send(args, false), NotificationHanded::queued);
        EXPECT_EQ(feed.waiting(), c.waiting);
        (void)logged([&] {
            feed.reset();
            io.run_for(std::chrono::seconds(10));
        });
        EXPECT_TRUE(io.stopped()) << "the worker ended";
        EXPECT_EQ(root(), c.root);
        EXPECT_EQ(handles->focused_window.conversation_id(), c.focused);
    }
}

// The reader never waits: far past the warning every notification is taken
// at once and kept, the overrun is told once, and the worker handles them
// all in arrival order.
TEST_F(HostNotificationQueue, ManyOwedNotificationsAreTakenAtOnceAndAllHandledInOrder) {
    const size_t count = kNotificationQueueLimit + 100;
    std::string out = logged([&] {
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(sender.send(note("x." + std::to_string(i)), false), NotificationHanded::queued);
            // The reports between them wait as one of each kind and are not owed.
            ASSERT_EQ(sender.send(note("sidebar.cwd.set", Json{{"cwd", "/p/" + std::to_string(i)}}), false),
                      NotificationHanded::queued);
            ASSERT_EQ(sender.send(focus("c" + std::to_string(i % 10)), false), NotificationHanded::queued);
            ASSERT_EQ(sender.send(focus("d" + std::to_string(i % 10)), false), NotificationHanded::queued);
        }
    });
    EXPECT_EQ(sender.waiting(), 3 * count);
    const std::string overrun = "sidebar RPC notifications arrive faster than they are handled waiting=" +
                                std::to_string(kNotificationQueueLimit);
    EXPECT_NE(out.find(overrun), std::string::npos) << out;
    EXPECT_EQ(out.find("arrive faster"), out.rfind("arrive faster")) << "told once";
    EXPECT_EQ(root(), std::nullopt) << "nothing handled yet";

    out = drain();
    std::vector<std::string> owed;
    size_t updates = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(kIgnored) != std::string::npos) owed.push_back(word_after(line, "method="));
        if (line.find("updated focused ZEL-RS sidebar window target") != std::string::npos) ++updates;
    }
    ASSERT_EQ(owed.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(owed[i], "x." + std::to_string(i));
    EXPECT_EQ(updates, count) << "each run of two came down to its second";
    EXPECT_EQ(out.find("conversation_id=c"), std::string::npos);
    EXPECT_EQ(root(), "/p/" + std::to_string(count - 1)) << "the last one ran last";
    EXPECT_EQ(handles->focused_window.conversation_id(), "d" + std::to_string((count - 1) % 10));
}

// A host that floods its own link is the one bound: reports of the latest
// value never reach it, but the owed notification past it is refused, what
// waited is dropped, and every later one is refused (the link's handler then
// drops the host).
TEST_F(HostNotificationQueue, AFloodPastTheOwedLimitIsRefusedWithWhatWaited) {
    (void)logged([&] {
        for (size_t i = 0; i < kOwedNotificationLimit; ++i)
            ASSERT_EQ(sender.send(note("x." + std::to_string(i)), false), NotificationHanded::queued);
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ(sender.send(note("sidebar.cwd.set", Json{{"cwd", "/p/" + std::to_string(i)}}), false),
                      NotificationHanded::queued)
                << "root reports are not owed";
    });
    EXPECT_EQ(sender.waiting(), kOwedNotificationLimit + 1);
    EXPECT_FALSE(sender.closed());

    EXPECT_EQ(sender.send(note("x.past"), false), NotificationHanded::flooded);
    EXPECT_EQ(sender.waiting(), 0u) << "what waited was dropped";
    EXPECT_TRUE(sender.closed());
    EXPECT_EQ(sender.send(focus("c1"), false), NotificationHanded::closed);
    EXPECT_EQ(sender.send(note("x.later"), false), NotificationHanded::closed);
    std::string out = drain();
    EXPECT_TRUE(worker_io.stopped()) << "the worker ended";
    EXPECT_EQ(out.find(kIgnored), std::string::npos) << "nothing dropped was handled";
    EXPECT_EQ(root(), std::nullopt);
}

TEST_F(HostNotifications, WorkerEndsWhenTheHostHandlesAreGone) {
    asio::io_context io;
    std::weak_ptr<const HostHandles> weak = handles;
    NotificationSender sender = start_notification_worker(io.get_executor(), weak);
    handles.reset();
    EXPECT_EQ(sender.send(note("sidebar.cwd.set", Json{{"cwd", "/x"}}), false), NotificationHanded::queued);
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped()) << "nothing is left waiting";
    EXPECT_TRUE(sender.closed());
    EXPECT_EQ(sender.send(note("sidebar.cwd.set", Json{{"cwd", "/y"}}), false), NotificationHanded::closed)
        << "refused, not kept";
    EXPECT_EQ(sender.waiting(), 0u);
}

class SidebarSlot : public HostFixture {};

// Concurrent callers that find the slot empty share one attempt.
TEST_F(SidebarSlot, ConcurrentCallersShareOneConnectionAttempt) {
    asio::io_context io;
    std::atomic<int> opened = 0;
    std::optional<sio::Client> made;
    SidebarIpcStore::Opener open = [&]() -> asio::awaitable<std::optional<sio::Client>> {
        ++opened;
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await wait.async_wait(asio::use_awaitable);
        sio::Client client(io.get_executor(), sio::ClientOptions{});
        co_await handles->sidebar.set(client);
        made = client;
        co_return client;
    };
    std::vector<std::future<std::optional<sio::Client>>> callers;
    for (int i = 0; i < 20; ++i)
        callers.push_back(asio::co_spawn(io, handles->sidebar.current_or_open(io.get_executor(), open), asio::use_future));
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(opened.load(), 1);
    ASSERT_TRUE(made);
    for (auto& f : callers) {
        auto got = f.get();
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == *made);
    }
    // A stored client is given without a new attempt.
    io.restart();
    auto again = asio::co_spawn(io, handles->sidebar.current_or_open(io.get_executor(), open), asio::use_future);
    io.run_for(std::chrono::seconds(1));
    EXPECT_TRUE(*again.get() == *made);
    EXPECT_EQ(opened.load(), 1);
}

// An attempt that gave nothing is over: the next caller tries again.
TEST_F(SidebarSlot, AFailedAttemptIsNotRemembered) {
    asio::io_context io;
    std::atomic<int> opened = 0;
    SidebarIpcStore::Opener open = [&]() -> asio::awaitable<std::optional<sio::Client>> {
        ++opened;
        co_return std::nullopt;
    };
    for (int i = 0; i < 2; ++i) {
        auto got = asio::co_spawn(io, handles->sidebar.current_or_open(io.get_executor(), open), asio::use_future);
        io.restart();
        io.run_for(std::chrono::seconds(1));
        EXPECT_EQ(got.get(), std::nullopt);
    }
    EXPECT_EQ(opened.load(), 2);
}

// An unreachable host: every concurrent caller gets nothing from one
// attempt, the store stays empty, and nothing is sent.
TEST_F(SidebarSlot, UnreachableHostGivesNothingOnce) {
    std::string out = logged([&] {
        asio::io_context io;
        std::vector<std::future<std::optional<sio::Client>>> callers;
        for (int i = 0; i < 5; ++i) callers.push_back(asio::co_spawn(io, ensure_client(host()), asio::use_future));
        io.run_for(std::chrono::seconds(10));
        for (auto& f : callers) EXPECT_EQ(f.get(), std::nullopt);
        auto proxied = asio::co_spawn(io, proxy_sidebar_rpc(host(), "sidebar.drafts.list", Json::object()),
                                      asio::use_future);
        io.restart();
        io.run_for(std::chrono::seconds(10));
        auto result = proxied.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "sidebar_unavailable");
    });
    EXPECT_EQ(handles->sidebar.current(), std::nullopt);
    size_t failures = 0;
    for (size_t at = out.find("failed to connect to ZE2 sidebar IPC"); at != std::string::npos;
         at = out.find("failed to connect to ZE2 sidebar IPC", at + 1))
        ++failures;
    EXPECT_EQ(failures, 2u) << "one for the five callers, one for the proxy:\n" << out;
    EXPECT_EQ(out.find("sending sidebar IPC RPC request"), std::string::npos) << out;
}

TEST_F(SidebarSlot, ClearingAnEmptySlotDoesNothing) {
    run([&]() -> asio::awaitable<int> {
        co_await handles->sidebar.clear();
        co_return 0;
    }());
    EXPECT_EQ(handles->sidebar.current(), std::nullopt);
}

}  // namespace
}  // namespace zel::server::host
