// The host's project and file commands over a real link: a small host made
// of the server's own Socket.IO server answers "rpc" on "/sidebar_ipc" as
// each case scripts, and records what it was asked.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.hpp"
#include "net/server.hpp"
#include "server/host/host_projects.hpp"
#include "server/host/sidebar_ipc.hpp"
#include "sio/server.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;
using test::HostFixture;
using test::logged;

// The host: answers each method with a scripted result (or error, or not at
// all); every other method with {"ok": true}.
class LoopbackHost {
public:
    // How on_rpc picks its reply: a set error wins over result, an absent result is sent as null,
    // and silent sends nothing at all. A method with no script gets {"ok": true}.
    struct Answer {
        std::optional<Json> result;  // the envelope's "result"
        std::optional<Json> error;   // or its "error"
        bool silent = false;         // or no acknowledgement
    };

    // Serves Socket.IO with the JSON parser behind an HTTP server. The server is spawned detached
    // on ioc, so connections are only served while something runs that context; the fixture runs
    // it on its own thread.
    explicit LoopbackHost(asio::io_context& ioc) {
        sio::ServerOptions options;
        options.parser = sio::ParserKind::json;
        io_ = std::make_shared<sio::Server>(ioc.get_executor(), options);
        // The connect handler holds a raw `this`, so the host must outlive every connection.
        // TearDown destroys it on the loop thread for that reason.
        io_->add_namespace("/sidebar_ipc", [this](sio::Socket socket, std::optional<Json>) {
            return on_connect(this, std::move(socket));
        });
        // The HTTP handler keeps its own shared_ptr copy of the Socket.IO server rather than
        // reaching it through `this`.
        auto io = io_;
        http_ = std::make_unique<net::Server>(
            ioc.get_executor(),
            [io](net::Request& req) -> asio::awaitable<net::Response> { co_return co_await io->handle(req); });
        // Port 0 lets the system pick a free port; url() reads the chosen one back through
        // local_port().
        EXPECT_TRUE(http_->bind("127.0.0.1", 0));
        asio::co_spawn(ioc, http_->run(), asio::detached);
    }

    ~LoopbackHost() {
        // Stops the HTTP server first, then closes the Socket.IO sessions that are still open.
        http_->shutdown();
        io_->close_all();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(http_->local_port()); }

    // Replaces any earlier script for the method. It locks because the test thread writes here
    // while on_rpc reads on the loop thread.
    void answer(const std::string& method, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[method] = std::move(answer);
    }

    // The params of each request of `method`, in order.
    std::vector<Json> requests(const std::string& method) const {
        // Copies under the lock, in arrival order; a request without params appears as null Json.
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [m, params] : received_)
            if (m == method) out.push_back(params);
        return out;
    }

    // Counts namespace connections. Tests use it to tell a reused link from a fresh one.
    size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    static asio::awaitable<void> on_connect(LoopbackHost* self, sio::Socket socket) {
        {
            std::lock_guard lock(self->mutex_);
            // Counted before the rpc handler is registered, so a connection counts even if it
            // never sends a request.
            ++self->connections_;
        }
        socket.on("rpc", [self](sio::Socket, Json args, sio::AckSender ack) { return on_rpc(self, args, ack); });
        co_return;
    }

    static asio::awaitable<void> on_rpc(LoopbackHost* self, Json args, sio::AckSender ack) {
        // An rpc event with no arguments is read as an empty request: method "" and null params.
        const Json request = args.empty() ? Json::object() : args[0];
        const std::string method = request.value("method", "");
        Answer answer{Json{{"ok", true}}, std::nullopt, false};
        {
            std::lock_guard lock(self->mutex_);
            // Recorded before the reply is chosen, so silent methods still show up in requests().
            self->received_.emplace_back(method, request.value("params", Json()));
            if (auto it = self->answers_.find(method); it != self->answers_.end()) answer = it->second;
        }
        // Without an acknowledgement the caller only sees its own timeout or failure.
        if (answer.silent || !ack.wanted()) co_return;
        // Echoes the request's id, which is null when the request had none.
        Json reply{{"jsonrpc", "2.0"}, {"id", request.value("id", Json())}};
        if (answer.error)
            reply["error"] = *answer.error;
        else
            reply["result"] = answer.result.value_or(Json());
        (void)ack.send(reply);
    }

    std::shared_ptr<sio::Server> io_;
    std::unique_ptr<net::Server> http_;
    // Mutable so the const accessors can lock it; it guards answers_, received_ and connections_.
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    // Method and params pairs, in the order on_rpc received them.
    std::vector<std::pair<std::string, Json>> received_;
    size_t connections_ = 0;
};

class HostProjectCommands : public HostFixture {
protected:
    asio::io_context ioc;
    // Keeps ioc.run() from returning while no request is in flight between test steps.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread runner;
    std::unique_ptr<LoopbackHost> loopback;

    // Runs a coroutine made by `make` on the loop and waits for its value.
    template <class F>
    auto on_loop(F make) {
        // Blocks the calling thread until the loop thread finishes the coroutine. Calling it from
        // the loop thread would deadlock.
        return asio::co_spawn(ioc, make(), asio::use_future).get();
    }

    void SetUp() override {
        HostFixture::SetUp();
        // The loopback host exists, and framework_url points at it, before the loop thread starts.
        loopback = std::make_unique<LoopbackHost>(ioc);
        handles->framework_url = loopback->url();
        runner = std::thread([this] { ioc.run(); });
    }

    // Order matters: the sidebar link is cleared and the loopback destroyed on the loop thread,
    // where their handlers run. Only then is the work guard released, the loop stopped and the
    // thread joined.
    void TearDown() override {
        on_loop([this]() -> asio::awaitable<int> {
            co_await handles->sidebar.clear();
            co_return 0;
        });
        on_loop([this]() -> asio::awaitable<int> {
            loopback.reset();
            co_return 0;
        });
        work.reset();
        ioc.stop();
        runner.join();
    }

    // Capturing params by reference is fine here: on_loop waits for the coroutine to finish before
    // returning.
    Json open(Json params) {
        return on_loop([&] { return ze2_project_open(host(), params); });
    }
    Json create(Json params) {
        return on_loop([&] { return ze2_project_create(host(), params); });
    }
    Json status(Json params) {
        return on_loop([&] { return ze2_project_status(host(), params); });
    }
    bool file_open(Json params) {
        return on_loop([&] { return emit_agent_open(host(), params); });
    }

    std::optional<std::string> root() const { return handles->host_ui.snapshot().project_root; }
};

TEST_F(HostProjectCommands, ProjectOpenOutcomes) {
    // A blank path fails before any connection is made.
    EXPECT_EQ(open(Json{{"path", "  "}}), Json({{"ok", false}, {"error", "missing_path"}}));
    EXPECT_EQ(loopback->connections(), 0u) << "nothing is asked without a path";

    // The host names the project it opened only under "data", then "project".
    loopback->answer("sidebar.project.open",
                     {Json{{"ok", true}, {"data", {{"project", {{"path", " /resolved/p "}}}}}}, std::nullopt, false});
    // The requested path is trimmed both in the request and in the reply. The root comes from the
    // host's answer, also trimmed: " /resolved/p " becomes "/resolved/p".
    Json reply = open(Json{{"path", " /asked/p "}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["path"], "/asked/p") << "the requested path, never the resolved one";
    EXPECT_EQ(reply["result"]["data"]["project"]["path"], " /resolved/p ");
    EXPECT_EQ(root(), "/resolved/p");
    EXPECT_TRUE(handles->host_ui.snapshot().ide_mode);
    EXPECT_EQ(loopback->requests("sidebar.project.open").back(), Json({{"path", "/asked/p"}}));

    // "ok" false: handed back as the result; the root stays.
    loopback->answer("sidebar.project.open", {Json{{"ok", false}, {"reason", "denied"}}, std::nullopt, false});
    // The rejected answer comes back under "result" with the requested path, and it leaves the
    // root alone.
    EXPECT_EQ(open(Json{{"path", "/other"}}),
              Json({{"ok", false}, {"path", "/other"}, {"result", {{"ok", false}, {"reason", "denied"}}}}));
    EXPECT_EQ(root(), "/resolved/p");

    // A failed request: its message, and the link is dropped so the next
    // request connects afresh.
    loopback->answer("sidebar.project.open", {std::nullopt, Json{{"message", " no such project "}}, false});
    std::string out;
    // Captures the log so the RPC failure warning can be checked.
    out = logged([&] {
        EXPECT_EQ(open(Json{{"path", "/gone"}}),
                  Json({{"ok", false}, {"path", "/gone"}, {"error", "no such project"}}));
    });
    EXPECT_NE(out.find("sidebar.project.open RPC failed"), std::string::npos) << out;
    // An RPC error clears the stored link.
    EXPECT_EQ(handles->sidebar.current(), std::nullopt);
    EXPECT_EQ(root(), "/resolved/p");
    loopback->answer("sidebar.project.open", {Json{{"ok", true}}, std::nullopt, false});
    EXPECT_EQ(open(Json{{"path", "/again"}})["ok"], true);
    // Two connections: the first link, and the one opened after the error dropped it.
    EXPECT_EQ(loopback->connections(), 2u);
    EXPECT_EQ(root(), "/again") << "without a path in the answer the requested one is the root";
}

TEST_F(HostProjectCommands, ProjectCreateFlags) {
    struct Case {
        const char* name;
        Json params;
        bool adopt_existing;
        bool open;
    };
    // Camel case decides whenever it is present: a non-boolean adoptExisting counts as true and
    // does not fall back to adopt_existing. Likewise any non-boolean open counts as true.
    const Case cases[] = {
        {"defaults", Json::object(), true, true},
        {"snake case when camel case is missing", Json{{"adopt_existing", false}}, false, true},
        {"camel case wins", Json{{"adoptExisting", false}, {"adopt_existing", true}}, false, true},
        {"camel case not a boolean is true", Json{{"adoptExisting", "no"}, {"adopt_existing", false}}, true, true},
        {"open as the string false is true", Json{{"open", "false"}}, true, true},
        {"open false", Json{{"open", false}}, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The root is reset each case so that open false shows up as the root staying "/before".
        handles->host_ui.set_project_root(std::string("/before"), false);
        Json params = c.params;
        // Each case gets a distinct path, so requests().back() is this case's own request.
        const std::string path = "/new/" + std::to_string(n++);
        params["path"] = path;
        Json reply = create(params);
        EXPECT_EQ(reply, Json({{"ok", true}, {"path", path}, {"result", {{"ok", true}}}}));
        EXPECT_EQ(loopback->requests("sidebar.project.create").back(),
                  Json({{"path", path}, {"adoptExisting", c.adopt_existing}, {"open", c.open}}));
        EXPECT_EQ(root(), c.open ? path : "/before");
    }
}

TEST_F(HostProjectCommands, ProjectStatusOutcomes) {
    // A non-string path is treated as missing and answered locally.
    EXPECT_EQ(status(Json{{"path", 5}}),
              Json({{"ok", false}, {"connected", false}, {"action", "disabled"}, {"reason", "missing_path"}}));

    // The current root (trimmed, trailing slashes dropped) is answered here.
    handles->host_ui.set_project_root(std::string("/w/proj"), true);
    // Only for the comparison, " /w/proj/ " is trimmed and has its trailing slash dropped, so it
    // matches "/w/proj". target_path keeps the slash, and no lookup is sent (connections stays 0).
    EXPECT_EQ(status(Json{{"path", " /w/proj/ "}}),
              Json({{"ok", true},
                    {"connected", true},
                    {"target_path", "/w/proj/"},
                    {"current_cwd", "/w/proj"},
                    {"matches_current", true},
                    {"action", "current"},
                    {"lookup", nullptr}}));
    EXPECT_EQ(loopback->connections(), 0u);

    struct Case {
        const char* name;
        Json lookup;
        bool known;
        Json reason;
        const char* action;
    };
    // known is true only for a boolean true, and reason is only passed through when the answer
    // gives one. The action is "switch" when known and "create" otherwise. "ok" in the answer is
    // not consulted.
    const Case cases[] = {
        {"known with a reason", Json{{"known", true}, {"reason", "recent"}}, true, "recent", "switch"},
        {"known as a string", Json{{"known", "true"}}, false, nullptr, "create"},
        {"an answer that is no object", Json::array({1, 2}), false, nullptr, "create"},
        {"ok false is not special", Json{{"ok", false}, {"known", true}}, true, nullptr, "switch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopback->answer("sidebar.project.lookup", {c.lookup, std::nullopt, false});
        EXPECT_EQ(status(Json{{"path", "/elsewhere"}}),
                  Json({{"ok", true},
                        {"connected", true},
                        {"target_path", "/elsewhere"},
                        {"current_cwd", "/w/proj"},
                        {"matches_current", false},
                        {"known", c.known},
                        {"reason", c.reason},
                        {"action", c.action},
                        {"lookup", c.lookup}}));
    }
    EXPECT_EQ(loopback->requests("sidebar.project.lookup").back(), Json({{"path", "/elsewhere"}}));

    loopback->answer("sidebar.project.lookup", {std::nullopt, Json{{"message", "down"}}, false});
    // A lookup error gives the same shape as an unreachable host, with reason "lookup_failed", and
    // drops the stored link.
    EXPECT_EQ(status(Json{{"path", "/elsewhere"}}),
              ze2_project_status_unavailable("/elsewhere", std::string("/w/proj"), "lookup_failed"));
    EXPECT_EQ(handles->sidebar.current(), std::nullopt);
}

TEST_F(HostProjectCommands, FileOpenOutcomes) {
    struct Case {
        const char* name;
        LoopbackHost::Answer answer;
        bool accepted;
        const char* logged;  // nullptr: nothing
    };
    const Case cases[] = {
        {"no ok", {Json{{"opened", 1}}, std::nullopt, false}, true, nullptr},
        {"ok true", {Json{{"ok", true}}, std::nullopt, false}, true, nullptr},
        {"ok false", {Json{{"ok", false}}, std::nullopt, false}, false,
         "sidebar.file.open RPC returned an unsuccessful result"},
        {"an error", {std::nullopt, Json{{"message", "no editor"}}, false}, false, "sidebar.file.open RPC failed"},
    };
    // Every case sends the same params, so each recorded request must equal them exactly.
    const Json params{{"path", "/w/a.txt"}, {"line", 3}, {"column", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopback->answer("sidebar.file.open", c.answer);
        bool accepted = false;
        std::string out = logged([&] { accepted = file_open(params); });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(loopback->requests("sidebar.file.open").back(), params);
        if (c.logged)
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
        // A failed file open keeps the link.
        EXPECT_NE(handles->sidebar.current(), std::nullopt);
    }
    // All four cases, failures included, went over a single connection.
    EXPECT_EQ(loopback->connections(), 1u);
}

TEST_F(HostProjectCommands, WithoutAHost) {
    // A port where this test expects no host to answer, so every command meets an unreachable
    // host.
    handles->framework_url = "http://127.0.0.1:9";
    handles->host_ui.set_project_root(std::string("/w/root"), true);
    std::string out = logged([&] {
        EXPECT_EQ(status(Json{{"path", "/x"}}),
                  ze2_project_status_unavailable("/x", std::string("/w/root"), "sidebar_unavailable"));
        EXPECT_EQ(open(Json{{"path", "/x"}}), Json({{"ok", false}, {"error", "sidebar_unavailable"}, {"path", "/x"}}));
        EXPECT_EQ(create(Json{{"path", "/x"}}),
                  Json({{"ok", false}, {"error", "sidebar_unavailable"}, {"path", "/x"}}));
        EXPECT_FALSE(file_open(Json{{"path", "/x"}}));
    });
    EXPECT_NE(out.find("cannot send sidebar.file.open RPC because sidebar IPC client is unavailable"),
              std::string::npos)
        << out;
    // The failed commands leave the root as it was.
    EXPECT_EQ(root(), "/w/root");
}

}  // namespace
}  // namespace zel::server::host
