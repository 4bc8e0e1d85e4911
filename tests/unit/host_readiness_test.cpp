// Tests for the readiness report to the host framework: the target read from
// the framework URL, the request bytes, the status line, the exchange with a
// loopback listener that answers as scripted, and the once-per-process flag.
#include "base/text.hpp"
#include "server/host/readiness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel::server::ze2_readiness {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kEncodedApp = "/api/apps/my%20app%2F1/readiness";

// ---- the target ---------------------------------------------------------

TEST(ReadinessTarget, ReadsHostPortPathAndHostHeaderFromTheFrameworkUrl) {
    struct Case {
        std::string url;
        std::string host;
        uint16_t port;
        std::string path;
        std::string host_header;
    };
    const std::string app(kEncodedApp);
    const std::vector<Case> cases = {
        // The default framework URL.
        {"http://127.0.0.1:8089", "127.0.0.1", 8089, app, "127.0.0.1:8089"},
        // No port: 80, and the Host header names it; the base path's slashes
        // at either end go, so no "//" is left.
        {"http://framework.local/framework/", "framework.local", 80, "/framework" + app, "framework.local:80"},
        // No scheme: read as plain HTTP.
        {"127.0.0.1:9000", "127.0.0.1", 9000, app, "127.0.0.1:9000"},
        {"  http://h:1/base  ", "h", 1, "/base" + app, "h:1"},
        // The port as the integer parser reads it; the header as written.
        {"http://h:+0081", "h", 81, app, "h:+0081"},
        {"http://h:0", "h", 0, app, "h:0"},
        {"http://h:65535", "h", 65535, app, "h:65535"},
        // The header is the authority before trimming.
        {"http:// h :81/x", "h ", 81, "/x" + app, " h :81"},
        // A ":" only as the first character belongs to the host.
        {"http://:81", ":81", 80, app, ":81"},
        {"http://[::1]:8089/", "[::1]", 8089, app, "[::1]:8089"},
        // Inner "//" collapse in one pass from the left; a query stays in
        // the path text.
        {"http://h/a//b///c?q=1", "h", 80, "/a/b//c?q=1" + app, "h:80"},
        {"http://h///", "h", 80, app, "h:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = readiness_target("my app/1", c.url);
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(target->app_id, "my app/1");
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->path, c.path);
        EXPECT_EQ(target->host_header, c.host_header);
    }
}

TEST(ReadinessTarget, RefusesUrlsItCannotPostTo) {
    const std::vector<std::string> urls = {
        "", "   ",
        // https gets a second scheme in front and fails on "https:".
        "https://127.0.0.1:8089", "https://framework.local",
        // Userinfo.
        "http://user:secret@127.0.0.1:8089", "http://@h", "user@h:1",
        // Ports.
        "http://h:", "http://h:65536", "http://h:+", "http://h:-1", "http://h:8a", "http://h:99999999999",
        // No authority.
        "http://", "http:///path",
        // Control characters would end the request line or a header early.
        "http://h:1/x\r\nX-Injected: 1", "http://h\t:1", "http://h:1/a\x7f", "http://h:1/a\u0085b",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(readiness_target("app", url).has_value());
    }
}

TEST(ReadinessTarget, PercentEncodesEveryByteOutsideTheUnreservedFew) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my app/1", "my%20app%2F1"},
        {"AZaz09-._", "AZaz09-._"},
        {"~!*'()%?#", "%7E%21%2A%27%28%29%25%3F%23"},
        {"\u00e9\u6f22", "%C3%A9%E6%BC%A2"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [id, encoded] : cases) EXPECT_EQ(percent_encode_app_id(id), encoded) << id;
}

TEST(ReadinessTarget, LoggedUrlNeverShowsUserinfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:secret@127.0.0.1:9", "https://***@127.0.0.1:9"},
        // A "/" in the password ends the authority early for a URL parser;
        // the redaction goes to the last "@" all the same.
        {"http://user:se/cret@h:1/x", "http://***@h:1/x"},
        {"user:secret@h:1", "***@h:1"},
        {"http://h:99999/x", "http://h:99999/x"},
    };
    for (const auto& [url, logged] : cases) EXPECT_EQ(text::redact_userinfo(url), logged) << url;
}

// ---- the request and the response ------------------------------------------

TEST(ReadinessRequest, IsExactlyThePostWithFiveHeadersAndTheBody) {
    auto target = readiness_target("my app/1", "http://127.0.0.1:8089");
    ASSERT_TRUE(target);
    EXPECT_EQ(readiness_request(*target),
              "POST /api/apps/my%20app%2F1/readiness HTTP/1.1\r\n"
              "Host: 127.0.0.1:8089\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 18\r\n"
              "Connection: close\r\n"
              "\r\n"
              "{\"status\":\"ready\"}");
}

TEST(ReadinessResponse, StatusLineDecidesSuccess) {
    struct Case {
        std::string response;
        uint16_t status;
        std::string line;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", 204, "HTTP/1.1 204 No Content", true},
        {"HTTP/1.1 200 OK\r\n\r\n{}", 200, "HTTP/1.1 200 OK", true},
        {"HTTP/1.1 299 Odd\n", 299, "HTTP/1.1 299 Odd", true},
        {"HTTP/1.1 199 Early\r\n", 199, "HTTP/1.1 199 Early", false},
        {"HTTP/1.1 300 Moved\r\n", 300, "HTTP/1.1 300 Moved", false},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\nbusy", 503, "HTTP/1.1 503 Service Unavailable", false},
        // No line feed: the whole text is the line.
        {"HTTP/1.1 200", 200, "HTTP/1.1 200", true},
        // Runs of white space, Unicode's included, and one "+".
        {"HTTP/1.1\t \t+201  Created\r\n", 201, "HTTP/1.1\t \t+201  Created", true},
        {"HTTP/1.1\u3000202\u3000Accepted\r\n", 202, "HTTP/1.1\u3000202\u3000Accepted", true},
        // Missing or unparsable: 0.
        {"", 0, "", false},
        {"HTTP/1.1\r\n", 0, "HTTP/1.1", false},
        {"HTTP/1.1 2OO OK\r\n", 0, "HTTP/1.1 2OO OK", false},
        {"HTTP/1.1 70000 Big\r\n", 0, "HTTP/1.1 70000 Big", false},
        {"\r\nHTTP/1.1 200 OK\r\n", 0, "", false},
        // Invalid UTF-8 is replaced, not a reason to fail by itself.
        {"HTTP/1.1 200 \xff\r\n", 200, "HTTP/1.1 200 \ufffd", true},
        {"HTTP/1.1 500 \xff\xfe\r\n", 500, "HTTP/1.1 500 \ufffd\ufffd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        ResponseStatus status = response_status(c.response);
        EXPECT_EQ(status.status, c.status);
        EXPECT_EQ(status.line, c.line);
        auto checked = check_response(c.response);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.error().message(), "unexpected readiness response status " + std::to_string(c.status) +
                                                     " (" + c.line + ")");
        }
    }
}

// ---- the exchange ------------------------------------------------------------

// How the loopback listener answers the one connection it takes.
struct Script {
    std::string reply = "";  // written once the whole request has arrived
    bool silent = false;  // write nothing and hold the connection open
};

// Takes one connection, keeps what it receives until the request's body is
// complete, then answers as scripted and waits for the client to close.
asio::awaitable<void> serve_once(tcp::acceptor& acceptor, Script script, std::string& received) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (accept_ec) co_return;
    std::array<char, 4096> buffer;
    while (!received.ends_with(R"({"status":"ready"})")) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        received.append(buffer.data(), n);
        if (ec) co_return;
    }
    if (!script.silent) {
        co_await asio::async_write(socket, asio::buffer(script.reply), use_tuple);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Until the client closes: after the answer, or when it gives up waiting.
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) co_return;
    }
}

struct Exchanged {
    std::optional<Result<void>> outcome;
    std::string received;
    std::chrono::steady_clock::duration took{};
    std::string request;  // what the report should have sent
};

Exchanged exchange(Script script, ReportLimits limits = {}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto target = readiness_target("my app/1", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    Exchanged out;
    out.request = readiness_request(*target);
    asio::co_spawn(io, serve_once(acceptor, std::move(script), out.received), asio::detached);
    auto start = std::chrono::steady_clock::now();
    auto report = [&]() -> asio::awaitable<void> {
        out.outcome = co_await post_ready(std::move(*target), limits);
        out.took = std::chrono::steady_clock::now() - start;
    };
    asio::co_spawn(io, report(), asio::detached);
    io.run_for(30s);
    return out;
}

std::string response_of_size(size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    return head + std::string(size - head.size(), 'x');
}

TEST(ReadinessExchange, SendsTheRequestAndReadsTheAnswerUpToTheCap) {
    struct Case {
        std::string name;
        std::string reply;
        std::optional<std::string> error;  // nothing: success
    };
    const std::vector<Case> cases = {
        {"no content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", std::nullopt},
        {"refused by status", "HTTP/1.1 503 Service Unavailable\r\n\r\n",
         "unexpected readiness response status 503 (HTTP/1.1 503 Service Unavailable)"},
        {"closed unanswered", "", "unexpected readiness response status 0 ()"},
        {"exactly the cap", response_of_size(64 * 1024), std::nullopt},
        {"one byte past the cap", response_of_size(64 * 1024 + 1), "read failed: response longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchanged x = exchange(Script{.reply = c.reply});
        ASSERT_TRUE(x.outcome.has_value());
        EXPECT_EQ(x.received, x.request);
        if (c.error) {
            ASSERT_FALSE(x.outcome->has_value());
            EXPECT_EQ(x.outcome->error().message(), *c.error);
        } else {
            EXPECT_TRUE(x.outcome->has_value()) << x.outcome->error().message();
        }
    }
}

TEST(ReadinessExchange, SilentHostFailsAtTheTimeLimit) {
    Exchanged x = exchange(Script{.silent = true}, ReportLimits{.total = 300ms});
    ASSERT_TRUE(x.outcome.has_value());
    ASSERT_FALSE(x.outcome->has_value());
    EXPECT_EQ(x.outcome->error().message(), "read failed: timed out after 300 ms");
    EXPECT_GE(x.took, 300ms);
    EXPECT_LT(x.took, 3s);
    // The request went out in full before the wait.
    EXPECT_EQ(x.received, x.request);
}

TEST(ReadinessExchange, RefusedConnectionSaysSo) {
    asio::io_context io;
    uint16_t port;
    {
        tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = closed.local_endpoint().port();
    }
    auto target = readiness_target("app", "http://127.0.0.1:" + std::to_string(port));
    std::optional<Result<void>> outcome;
    auto report = [&]() -> asio::awaitable<void> { outcome = co_await post_ready(std::move(*target)); };
    asio::co_spawn(io, report(), asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(outcome && !outcome->has_value());
    EXPECT_EQ(outcome->error().message(), "connect failed: Connection refused (os error 111)");
}

// ---- the once-per-process flag -------------------------------------------------

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ReadinessReporter, StartsNothingWithoutAnAppIdOrAUsableUrl) {
    const std::vector<Env> envs = {
        {},
        {{"RH_APP_ID", ""}},
        {{"RH_APP_ID", " \t\u3000 "}},
        {{"RH_APP_ID", "app\xff"}},
        {{"RH_APP_ID", "app"}, {"RH_FRAMEWORK_URL", "https://127.0.0.1:1"}},
        {{"RH_APP_ID", "app"}, {"RH_PORT", "70000"}},
    };
    asio::io_context io;
    ReadinessReporter reporter;
    for (const auto& env : envs) EXPECT_FALSE(reporter.post_ready_after_server_started(io.get_executor(), lookup(env)));
    // None of them took the flag.
    EXPECT_TRUE(reporter.post_ready_after_server_started(io.get_executor(), lookup({{"RH_APP_ID", "app"}})));
}

TEST(ReadinessReporter, TriesAgainAfterAFailureButNeverAfterASuccess) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Env listening = {{"RH_APP_ID", "app"}, {"RH_PORT", std::to_string(acceptor.local_endpoint().port())}};
    uint16_t closed_port;
    {
        tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = closed.local_endpoint().port();
    }
    const Env refusing = {{"RH_APP_ID", "app"}, {"RH_FRAMEWORK_URL", "http://127.0.0.1:" + std::to_string(closed_port)}};

    ReadinessReporter reporter;
    ASSERT_TRUE(reporter.post_ready_after_server_started(io.get_executor(), lookup(refusing)));
    // While the first report is in flight a second one does not start.
    EXPECT_FALSE(reporter.post_ready_after_server_started(io.get_executor(), lookup(listening)));
    io.run_for(10s);

    std::string received;
    asio::co_spawn(io, serve_once(acceptor, Script{.reply = "HTTP/1.1 204 No Content\r\n\r\n"}, received),
                   asio::detached);
    io.restart();
    ASSERT_TRUE(reporter.post_ready_after_server_started(io.get_executor(), lookup(listening)));
    io.run_for(10s);
    EXPECT_TRUE(received.starts_with("POST /api/apps/app/readiness HTTP/1.1\r\nHost: 127.0.0.1:"));

    io.restart();
    EXPECT_FALSE(reporter.post_ready_after_server_started(io.get_executor(), lookup(listening)));
}

}  // namespace
}  // namespace zel::server::ze2_readiness
