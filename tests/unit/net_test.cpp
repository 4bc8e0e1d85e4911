// Tests for the HTTP layer: router, JSON bodies, the Origin/Host guard, the
// small HTTP helpers, and the server itself over real loopback sockets.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "net/guard.hpp"
#include "net/http.hpp"
#include "net/json_body.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/unit/test_waits.hpp"
#include "tests/unit/run_coroutine.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace net_test {
namespace {

namespace asio = boost::asio;
namespace net = zel::net;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using Params = std::vector<std::pair<std::string, std::string>>;
using zel::test::eventually;

using zel::test::run_alone;

// A request with only a method and a target, with no headers, body or connection; enough for the
// router, the guard and the body readers, which these tests call directly.
net::Request make_request(std::string method, std::string target) {
    net::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return req;
}

// Headers::get returns an optional view, so an absent header and an empty one both come back as ""
// here.
std::string header_or_empty(const net::Headers& h, std::string_view name) {
    auto v = h.get(name);
    return v ? std::string(*v) : std::string();
}

// The text is taken by value, so the coroutine frame owns it after the caller's copy is gone.
asio::awaitable<net::Response> answer_text(std::string text) { co_return net::Response::text(200, std::move(text)); }

// A handler that answers 200 with its own name, so a test sees which route ran.
net::Handler named(std::string name) {
    // The name is moved into the lambda once and copied into each call's coroutine, so the handler
    // can run any number of times.
    return [name = std::move(name)](net::Request&) { return answer_text(name); };
}

// ---------------------------------------------------------------------------
// Router

struct RouteCase {
    std::string method;
    std::string target;
    unsigned status;
    // On a 200 the handler answers its route name, so body tells which route ran.
    std::string body;   // the route's name for 200, the exact text otherwise
    std::string allow;  // empty: no Allow header
    // The parameters the router must have stored on the request; checked only for 200 rows.
    Params params;
};

TEST(NetRouter, MatchesMethodsParamsAndMounts) {
    // The router chooses by specificity, not registration order: a literal segment beats a
    // {param}, a single {param} beats a {*rest}, and a mount covers its prefix and the paths below
    // it.
    net::Router router;
    router.get("/", named("root"))
        .get("/stoa", named("stoa"))
        .get("/stoa/", named("stoa-slash"))
        .get("/api/health", named("health"))
        .get("/api/conversations", named("list"))
        .post("/api/conversations", named("create"))
        // Registered before the literal sibling: the literal must still win.
        .get("/api/conversations/{conversation_id}/meta", named("meta"))
        .get("/api/conversations/pinned/meta", named("pinned-meta"))
        .get("/api/extensions/{extension_id}/assets/{*asset_path}", named("asset"))
        .get("/api/extensions/{extension_id}/assets/manifest.json", named("manifest"))
        .get("/files/{*path}", named("files-rest"))
        .get("/files/{name}", named("files-one"))
        .post("/api/settings", named("settings-post"))
        .get("/api/settings", named("settings-get"))
        .mount("/static", [](net::Request& req) -> asio::awaitable<net::Response> {
            // The mount's handler answers the method and full path, which shows the prefix is not
            // stripped before the handler runs.
            co_return net::Response::text(200, "static " + req.method + " " + std::string(req.path()));
        });

    // The message names the parameter whose decoded bytes are not UTF-8.
    const std::string bad_utf8 = "Invalid URL: Invalid UTF-8 in `conversation_id`";
    // Allow lists methods in registration order, with HEAD added right after GET: /api/settings
    // registered POST then GET, so its Allow is POST,GET,HEAD.
    const std::vector<RouteCase> cases = {
        {"GET", "/", 200, "root", "", {}},
        {"GET", "/stoa", 200, "stoa", "", {}},
        {"GET", "/stoa/", 200, "stoa-slash", "", {}},
        {"GET", "/api/health", 200, "health", "", {}},
        {"GET", "/api/health?verbose=1", 200, "health", "", {}},
        // Exact paths only: no trailing-slash or prefix leniency.
        {"GET", "/api/health/", 404, "", "", {}},
        {"GET", "/api/healthz", 404, "", "", {}},
        {"GET", "/api", 404, "", "", {}},
        {"GET", "/nowhere", 404, "", "", {}},
        // HEAD goes to the GET handler.
        {"HEAD", "/api/health", 200, "health", "", {}},
        {"HEAD", "/api/conversations", 200, "list", "", {}},
        // Known path, other method: 405 with Allow in registration order.
        {"POST", "/api/health", 405, "", "GET,HEAD", {}},
        {"DELETE", "/api/conversations", 405, "", "GET,HEAD,POST", {}},
        {"POST", "/api/conversations", 200, "create", "", {}},
        {"PUT", "/api/settings", 405, "", "POST,GET,HEAD", {}},
        {"HEAD", "/api/settings", 200, "settings-get", "", {}},
        {"POST", "/api/conversations/c1/meta", 405, "", "GET,HEAD", {}},
        // Parameters, literal segments first.
        {"GET", "/api/conversations/c1/meta", 200, "meta", "", {{"conversation_id", "c1"}}},
        {"GET", "/api/conversations/pinned/meta", 200, "pinned-meta", "", {}},
        {"GET", "/api/conversations//meta", 404, "", "", {}},
        {"GET", "/api/conversations/c1/meta/", 404, "", "", {}},
        {"GET", "/api/conversations/c1", 404, "", "", {}},
        // Percent-decoding happens per parameter, after splitting on '/'.
        {"GET", "/api/conversations/a%20b/meta", 200, "meta", "", {{"conversation_id", "a b"}}},
        {"GET", "/api/conversations/x%2Fy/meta", 200, "meta", "", {{"conversation_id", "x/y"}}},
        {"GET", "/api/conversations/caf%C3%A9/meta", 200, "meta", "", {{"conversation_id", "café"}}},
        {"GET", "/api/conversations/%FF/meta", 400, bad_utf8, "", {}},
        {"GET", "/api/conversations/%ED%A0%80/meta", 400, bad_utf8, "", {}},
        // A rest parameter takes the remaining path, slashes included, and
        // must not be empty.
        {"GET", "/api/extensions/ext1/assets/css/app.css", 200, "asset", "",
         {{"extension_id", "ext1"}, {"asset_path", "css/app.css"}}},
        {"GET", "/api/extensions/ext1/assets/a%20b/c.js", 200, "asset", "",
         {{"extension_id", "ext1"}, {"asset_path", "a b/c.js"}}},
        {"GET", "/api/extensions/ext1/assets/dir/", 200, "asset", "",
         {{"extension_id", "ext1"}, {"asset_path", "dir/"}}},
        {"GET", "/api/extensions/ext1/assets/manifest.json", 200, "manifest", "", {{"extension_id", "ext1"}}},
        {"GET", "/api/extensions/ext1/assets/", 404, "", "", {}},
        {"GET", "/api/extensions/ext1/assets", 404, "", "", {}},
        // A single-segment parameter beats a rest parameter.
        {"GET", "/files/a", 200, "files-one", "", {{"name", "a"}}},
        {"GET", "/files/a/b", 200, "files-rest", "", {{"path", "a/b"}}},
        // Mounts take their prefix and everything below it, any method.
        {"GET", "/static", 200, "static GET /static", "", {}},
        {"GET", "/static/js/app.js", 200, "static GET /static/js/app.js", "", {}},
        {"POST", "/static/x", 200, "static POST /static/x", "", {}},
        {"GET", "/staticky", 404, "", "", {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto req = make_request(c.method, c.target);
        // run_alone runs the router's coroutine to completion on a context of its own.
        net::Response res = run_alone(router.handle(req));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(header_or_empty(res.headers, "allow"), c.allow);
        if (c.status == 200) {
            // Parameters are compared only where a route ran, since a failed match is not required
            // to leave any particular state.
            EXPECT_EQ(req.params, c.params);
        }
        if (c.status == 404 || c.status == 405) {
            // 404 and 405 answers carry an empty body and no content type.
            EXPECT_FALSE(res.headers.contains("content-type"));
        }
        if (c.status == 400) {
            // A bad parameter answers 400 with the decoding message as plain UTF-8 text.
            EXPECT_EQ(header_or_empty(res.headers, "content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(NetRouter, MergeKeepsMethodsOfSharedPatterns) {
    net::Router a;
    a.get("/api/items", named("list"));
    net::Router b;
    b.post("/api/items", named("create")).get("/api/other", named("other"));
    // b is merged into a; /api/items exists in both, and its GET from a and POST from b must both
    // survive.
    a.merge(std::move(b));

    auto post = make_request("POST", "/api/items");
    EXPECT_EQ(run_alone(a.handle(post)).body, "create");
    auto other = make_request("GET", "/api/other");
    EXPECT_EQ(run_alone(a.handle(other)).body, "other");
    auto del = make_request("DELETE", "/api/items");
    // Merged methods keep the order a's GET, HEAD, then b's POST.
    EXPECT_EQ(header_or_empty(run_alone(a.handle(del)).headers, "allow"), "GET,HEAD,POST");
}

// ---------------------------------------------------------------------------
// JSON bodies

// Hands out a fixed body and refuses it when it exceeds the caller's limit,
// as the transport does.
class FixedBody final : public net::BodySource {
public:
    explicit FixedBody(std::string body) : body_(std::move(body)) {}
    // The first BodyError field set to true marks an over-limit refusal, with the transport's own
    // wording.
    asio::awaitable<std::expected<std::string, net::BodyError>> read_all(size_t limit) override {
        // Counting reads lets the 415 rows prove the body was never touched.
        ++reads;
        if (body_.size() > limit) co_return std::unexpected(net::BodyError{true, "length limit exceeded"});
        co_return body_;
    }
    int reads = 0;

private:
    std::string body_;
};

struct JsonCase {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    // 0 marks an accepted body; any other value is the status of the rejection response.
    unsigned status;   // 0: accepted
    // When prefix is set, the parser's own detail follows this text.
    std::string text;  // exact rejection text, or its prefix when `prefix`
    bool prefix = false;
};

// A JSON string literal of exactly `total` bytes, quotes included.
std::string json_string_of_size(size_t total) {
    std::string s(total, 'a');
    s.front() = s.back() = '"';
    return s;
}

TEST(NetJsonBody, ReadsOneJsonDocumentOrRejects) {
    const std::string wrong_type = "Expected request with `Content-Type: application/json`";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    const std::string not_json = "Failed to parse the request body as JSON: ";
    // The content type is checked first, ignoring case and parameters and accepting +json types;
    // then the size against json_body_limit, which is inclusive; then the body must hold one JSON
    // document, with only whitespace after it.
    const std::vector<JsonCase> cases = {
        {"plain json", "application/json", R"({"a":1})", 0, ""},
        {"charset parameter", "application/json; charset=utf-8", R"({"a":1})", 0, ""},
        {"suffix type", "application/vnd.example+json", R"({"a":1})", 0, ""},
        {"upper case", "Application/JSON", R"({"a":1})", 0, ""},
        {"trailing whitespace", "application/json", "{\"a\":1} \t\r\n ", 0, ""},
        {"exactly the limit", "application/json", json_string_of_size(net::json_body_limit), 0, ""},
        {"no content type", std::nullopt, R"({"a":1})", 415, wrong_type},
        {"text/plain", "text/plain", R"({"a":1})", 415, wrong_type},
        {"json lookalike", "application/jsonp", R"({"a":1})", 415, wrong_type},
        // The content type is checked before the body is read.
        {"oversize, wrong type", "text/plain", json_string_of_size(net::json_body_limit + 1), 415, wrong_type},
        {"one byte over", "application/json", json_string_of_size(net::json_body_limit + 1), 413, too_large},
        {"not json", "application/json", "hello", 400, not_json, true},
        {"empty", "application/json", "", 400, not_json, true},
        {"two documents", "application/json", "{} {}", 400, not_json, true},
        {"truncated", "application/json", R"({"a":)", 400, not_json, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedBody body(c.body);
        net::Request req = make_request("POST", "/api/x");
        if (c.content_type) req.headers.add("Content-Type", *c.content_type);
        req.body = &body;
        // read_json_body returns either the parsed value or a complete response ready to send,
        // which the error branch inspects.
        auto got = run_alone(net::read_json_body(req));
        if (c.status == 0) {
            ASSERT_TRUE(got.has_value()) << got.error().body;
            // The accepted value must equal what nlohmann's own parser makes of the same body.
            EXPECT_EQ(*got, json::parse(c.body));
            continue;
        }
        ASSERT_FALSE(got.has_value());
        const net::Response& res = got.error();
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(header_or_empty(res.headers, "content-type"), "text/plain; charset=utf-8");
        if (c.prefix) {
            // The body starts with the fixed prefix and goes on with the parser's message,
            // stripped of its exception tag.
            EXPECT_TRUE(res.body.starts_with(c.text)) << res.body;
            // The parser's own "[json.exception...]" tag is not shown to clients.
            EXPECT_EQ(res.body.find("[json.exception"), std::string::npos) << res.body;
            EXPECT_GT(res.body.size(), c.text.size());
        } else {
            EXPECT_EQ(res.body, c.text);
        }
        if (c.status == 415) {
            // A wrong type is refused before read_all, even for the oversize body, so a large
            // upload is never read just to be refused.
            EXPECT_EQ(body.reads, 0);
        }
    }
}

TEST(NetJsonBody, RecognisesJsonContentTypes) {
    // The media type is trimmed of spaces and tabs around it and before ';', compared ignoring
    // case, and accepted if it is application/json or application/ followed by a non-empty name
    // ending in +json.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"application/json", true},
        {" application/json ; charset=utf-8", true},
        {"application/json\t;charset=utf-8", true},
        {"application/problem+json", true},
        {"APPLICATION/LD+JSON", true},
        {"application/+json", false},
        {"application/jsonx", false},
        {"application/json-seq", false},
        {"text/json", false},
        {"json", false},
        {"", false},
    };
    for (const auto& [ct, want] : cases) EXPECT_EQ(net::is_json_content_type(ct), want) << ct;
}

TEST(NetJsonBody, ReportsTheFirstDuplicateKey) {
    // Duplicates are tracked per object: each object has its own key set, and when a nested object
    // closes, the outer object's keys count again.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a":1,"b":2})", ""},
        // The same key in different objects is fine.
        {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", ""},
        {R"({"a":1,"a":2})", "a"},
        {R"({"b":1,"a":1,"a":2,"b":2})", "a"},
        {R"({"x":{"k":1,"k":2}})", "k"},
        // After a nested object closes, the outer object's keys still count.
        {R"({"a":{"b":1},"a":2})", "a"},
        {R"([{"q":1},{"q":1,"q":2}])", "q"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        std::vector<std::string> dups;
        zel::json::ParseOptions options;
        // duplicate_keys collects repeated keys as they are met; only the first one is compared
        // here.
        options.duplicate_keys = &dups;
        auto value = zel::json::parse(text, options);
        ASSERT_TRUE(value.has_value()) << value.error().message();
        EXPECT_EQ(dups.empty() ? std::string() : dups.front(), want);
    }
    // Without asking, duplicates are simply parsed (last one wins).
    auto plain = zel::json::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)["a"], 2);
    // Trailing non-whitespace after a document is refused in every mode.
    EXPECT_FALSE(zel::json::parse("{} x").has_value());
}

TEST(NetJsonBody, ShapeRejectionIs422PlainText) {
    // Shape errors found after parsing get status 422 and a fixed prefix before the field message.
    auto res = net::json_shape_rejection("missing field `title`");
    EXPECT_EQ(res.status, 422u);
    EXPECT_EQ(res.body, "Failed to deserialize the JSON body into the target type: missing field `title`");
    EXPECT_EQ(header_or_empty(res.headers, "content-type"), "text/plain; charset=utf-8");
}

// ---------------------------------------------------------------------------
// Guard

TEST(NetGuard, NormalizesOrigins) {
    // Scheme and host are lower-cased, a missing port becomes 80 or 443, a path and query are
    // dropped; anything not http or https with a host and a numeric port normalises to the empty
    // string, the literal "null" included.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8089", "http://127.0.0.1:8089"},
        {"HTTP://LocalHost:8089", "http://localhost:8089"},
        {"http://example.com", "http://example.com:80"},
        {"https://example.com", "https://example.com:443"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://[::1]", "http://[::1]:80"},
        {"http://example.com:8080/path?q", "http://example.com:8080"},
        {"null", ""},
        {"ftp://example.com", ""},
        {"example.com", ""},
        {"http://", ""},
        {"http://example.com:80a", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(net::normalize_origin(in), want) << in;
}

struct GuardCase {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool upgrade;
    bool allowed;
    // The reason guard_allows writes out; compared only for refused rows.
    std::string why;  // expected refusal reason
};

// The port sits in a shared atomic so the policy and the code that binds the server see one value;
// /socket.io is listed as guarded, so even a GET under it has its origin checked.
net::OriginPolicy test_policy(uint16_t port) {
    net::OriginPolicy p;
    p.host = "10.0.0.7";
    p.port = std::make_shared<std::atomic<uint16_t>>(port);
    p.extra_origins = {"https://app.example.com", "http://127.0.0.1:8089"};
    p.guarded_prefixes = {"/socket.io"};
    return p;
}

// For an upgrade, Connection lists Upgrade after another token, so the guard has to find the token
// inside a list.
net::Request guard_request(const std::string& method, const std::string& path, const std::optional<std::string>& host,
                           const std::optional<std::string>& origin, bool upgrade) {
    net::Request req = make_request(method, path);
    if (host) req.headers.add("Host", *host);
    if (origin) req.headers.add("Origin", *origin);
    if (upgrade) {
        req.headers.add("Connection", "keep-alive, Upgrade");
        req.headers.add("Upgrade", "websocket");
    }
    return req;
}

TEST(NetGuard, ChecksHostAndOrigin) {
    // Port 8123 stands as the port the server bound, so own origins must carry :8123.
    const net::OriginPolicy policy = test_policy(8123);
    const std::string self = "127.0.0.1:8123";
    const std::string origin_refused = "origin not allowed";
    const std::string host_refused = "host not allowed";
    // The Host header is checked first: a 127.x address, localhost, [::1] or the configured host
    // with any port, or no Host at all. An Origin, when sent, must be http on the current port for
    // those hosts or one of the extra origins after normalising; only GET, HEAD and OPTIONS
    // outside guarded prefixes and not upgrading pass with another origin.
    const std::vector<GuardCase> cases = {
        // The server's own origins on the current port.
        {"own 127.0.0.1", "POST", "/api/x", self, "http://127.0.0.1:8123", false, true, ""},
        {"own localhost", "POST", "/api/x", self, "http://localhost:8123", false, true, ""},
        {"own localhost upper case", "POST", "/api/x", self, "http://LOCALHOST:8123", false, true, ""},
        {"own [::1]", "POST", "/api/x", self, "http://[::1]:8123", false, true, ""},
        {"configured host", "POST", "/api/x", self, "http://10.0.0.7:8123", false, true, ""},
        {"own host, other port", "POST", "/api/x", self, "http://127.0.0.1:9999", false, false, origin_refused},
        {"own host, default port", "POST", "/api/x", self, "http://127.0.0.1", false, false, origin_refused},
        {"own host over https", "POST", "/api/x", self, "https://127.0.0.1:8123", false, false, origin_refused},
        {"other loopback address", "POST", "/api/x", self, "http://127.0.0.2:8123", false, false, origin_refused},
        // Extra origins, compared after normalising.
        {"extra, implicit port", "POST", "/api/x", self, "https://app.example.com", false, true, ""},
        {"extra, explicit default port", "POST", "/api/x", self, "https://App.Example.com:443", false, true, ""},
        {"extra, wrong scheme", "POST", "/api/x", self, "http://app.example.com", false, false, origin_refused},
        {"extra on another port", "DELETE", "/api/x", self, "http://127.0.0.1:8089", false, true, ""},
        {"null origin", "POST", "/api/x", self, "null", false, false, origin_refused},
        {"foreign POST", "POST", "/api/x", self, "http://evil.example", false, false, origin_refused},
        {"foreign PUT", "PUT", "/api/x", self, "http://evil.example", false, false, origin_refused},
        // Safe methods with a foreign Origin pass, except under a guarded
        // prefix or as a WebSocket upgrade.
        {"foreign GET", "GET", "/api/x", self, "http://evil.example", false, true, ""},
        {"foreign HEAD", "HEAD", "/api/x", self, "http://evil.example", false, true, ""},
        {"foreign OPTIONS", "OPTIONS", "/api/x", self, "http://evil.example", false, true, ""},
        {"foreign GET, guarded", "GET", "/socket.io/?EIO=4", self, "http://evil.example", false, false,
         origin_refused},
        {"own GET, guarded", "GET", "/socket.io/?EIO=4", self, "http://localhost:8123", false, true, ""},
        {"foreign upgrade", "GET", "/api/ws", self, "http://evil.example", true, false, origin_refused},
        {"own upgrade", "GET", "/api/ws", self, "http://127.0.0.1:8123", true, true, ""},
        {"null origin upgrade", "GET", "/api/ws", self, "null", true, false, origin_refused},
        // No Origin: tools and non-browser clients.
        {"POST without origin", "POST", "/api/x", self, std::nullopt, false, true, ""},
        {"upgrade without origin", "GET", "/api/ws", self, std::nullopt, true, true, ""},
        // Host must be loopback, localhost or the configured host.
        {"no host header", "GET", "/api/x", std::nullopt, std::nullopt, false, true, ""},
        {"host 127.0.0.5:80", "GET", "/api/x", "127.0.0.5:80", std::nullopt, false, true, ""},
        {"host localhost", "GET", "/api/x", "LOCALHOST:8123", std::nullopt, false, true, ""},
        {"host [::1]", "GET", "/api/x", "[::1]:8123", std::nullopt, false, true, ""},
        {"host configured", "GET", "/api/x", "10.0.0.7:8123", std::nullopt, false, true, ""},
        {"host without port", "GET", "/api/x", "127.0.0.1", std::nullopt, false, true, ""},
        {"host foreign name", "GET", "/api/x", "evil.example:8123", std::nullopt, false, false, host_refused},
        {"host rebinding lookalike", "GET", "/api/x", "127.0.0.1.evil.example", std::nullopt, false, false,
         host_refused},
        {"host other private address", "GET", "/api/x", "10.0.0.8:8123", std::nullopt, false, false, host_refused},
        {"host refused before origin", "GET", "/api/x", "evil.example", "http://127.0.0.1:8123", false, false,
         host_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = guard_request(c.method, c.path, c.host, c.origin, c.upgrade);
        std::string why;
        // The reason is written through the pointer only on refusal.
        EXPECT_EQ(net::guard_allows(policy, req, &why), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(why, c.why);
        }
    }
}

TEST(NetGuard, ConfiguredIpv6Host) {
    net::OriginPolicy policy = test_policy(8123);
    // The configured IPv6 host is given in upper case and matched against the lower-case bracketed
    // form in Host and Origin.
    policy.host = "FD00::5";
    auto own = guard_request("POST", "/api/x", "[fd00::5]:8123", "http://[fd00::5]:8123", false);
    EXPECT_TRUE(net::guard_allows(policy, own));
    auto other = guard_request("GET", "/api/x", "[fd00::6]:8123", std::nullopt, false);
    EXPECT_FALSE(net::guard_allows(policy, other));
}

TEST(NetGuard, WrapperReadsThePortAtEachRequestAndAnswers403) {
    net::OriginPolicy policy = test_policy(0);
    auto port = policy.port;
    // guard wraps the handler and reads the port atomic at each request, so a port stored after
    // wrapping still counts.
    auto handler = net::guard(std::move(policy), named("inner"));
    // The port becomes known only after binding, i.e. after the wrapper exists.
    port->store(8200);

    auto ok = guard_request("POST", "/api/x", "127.0.0.1:8200", "http://127.0.0.1:8200", false);
    EXPECT_EQ(run_alone(handler(ok)).body, "inner");

    // Port 0 was the value when the wrapper was made; refused now that the atomic reads 8200.
    auto bad = guard_request("POST", "/api/x", "127.0.0.1:8200", "http://127.0.0.1:0", false);
    net::Response refused = run_alone(handler(bad));
    // Refusals are answered 403 with "Forbidden: " followed by the reason.
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "Forbidden: origin not allowed");

    // No Origin at all, yet refused, because the Host check runs first.
    auto rebinding = guard_request("GET", "/", "attacker.example", std::nullopt, false);
    EXPECT_EQ(run_alone(handler(rebinding)).body, "Forbidden: host not allowed");
}

// ---------------------------------------------------------------------------
// Helpers

TEST(NetHelpers, PercentDecodeKeepsMalformedEscapes) {
    // Each % followed by two hex digits in either case becomes its byte, %00 and %2F included; a %
    // without two hex digits after it is kept as is and decoding goes on from the next character,
    // so "%%41" keeps one % and turns %41 into A; + is not turned into a space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%20b", "a b"},     {"%2f%2F", "//"},   {"caf%C3%A9", "café"}, {"%41%", "A%"},
        {"100%", "100%"},     {"%2", "%2"},       {"%zz", "%zz"},        {"%%41", "%A"},
        {"%4g1", "%4g1"},     {"a+b", "a+b"},     {"", ""},              {"x%41", "xA"},
        {"%00", std::string(1, '\0')},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(net::percent_decode(in), want) << in;
    // An escape cut off by the end of the view is not completed from the bytes after it.
    EXPECT_EQ(net::percent_decode(std::string_view("a%2F").substr(0, 3)), "a%2");
}

TEST(NetHelpers, ValidUtf8) {
    // Overlong forms, surrogates, code points above U+10FFFF, truncated sequences, lone or bad
    // continuation bytes and five-byte forms are all refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},          // U+00E9
        {"\xE2\x82\xAC", true},      // U+20AC
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xC0\xAF", false},         // overlong '/'
        {"\xC1\xBF", false},         // overlong
        {"\xE0\x80\xAF", false},     // overlong, three bytes
        {"\xF0\x80\x80\xAF", false}, // overlong, four bytes
        {"\xED\xA0\x80", false},     // U+D800, a surrogate
        {"\xED\xBF\xBF", false},     // U+DFFF
        {"\xF4\x90\x80\x80", false}, // U+110000
        {"\xF5\x80\x80\x80", false}, // above U+10FFFF
        {"\xE2\x82", false},         // truncated
        {"ok\xF0\x9F\x98", false},   // truncated at the end
        {"\x80", false},             // lone continuation byte
        {"\xC3\x28", false},         // bad continuation byte
        {"\xF8\x88\x80\x80\x80", false}, // five-byte form
        {"\xFF", false},
    };
    // PrintToString escapes the raw bytes, so a failing case shows its input readably.
    for (const auto& [in, want] : cases) EXPECT_EQ(net::valid_utf8(in), want) << testing::PrintToString(in);
    // A sequence cut off by the end of the view is invalid even when the
    // bytes after the view would complete it.
    std::string_view euro = "x\xE2\x82\xAC";
    // The whole four-byte view is valid; cutting it after the second or third byte leaves the euro
    // sign incomplete.
    EXPECT_TRUE(net::valid_utf8(euro));
    EXPECT_FALSE(net::valid_utf8(euro.substr(0, 3)));
    EXPECT_FALSE(net::valid_utf8(euro.substr(0, 2)));
}

TEST(NetHelpers, HttpDates) {
    const auto t = std::chrono::system_clock::from_time_t(784111777);
    EXPECT_EQ(net::http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    // http_date drops fractions of a second, so 999 ms later still gives the same text.
    EXPECT_EQ(net::http_date(t + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The three forms HTTP dates come in: the fixed form, the form with a full weekday and a
    // two-digit year, and the asctime form with a space-padded day.
    for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        EXPECT_EQ(net::parse_http_date(form), t) << form;
    }

    // Round trip at whole seconds.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(net::parse_http_date(net::http_date(now)), now);
    auto leap_day = std::chrono::system_clock::from_time_t(951782400);  // 2000-02-29
    EXPECT_EQ(net::http_date(leap_day), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(net::parse_http_date("Tue, 29 Feb 2000 00:00:00 GMT"), leap_day);

    // An empty string, free text, an unknown month, day 32, hour 24 and minute 60 all give no
    // value.
    for (const char* bad : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT"}) {
        EXPECT_FALSE(net::parse_http_date(bad).has_value()) << bad;
    }
}

// ---------------------------------------------------------------------------
// Server, over loopback

using zel::test::RawClient;
using zel::test::RawResponse;

// A client's text frame (masked) and the server's (not).
std::string masked_text_frame(std::string_view payload) { return zel::test::ws_frame(1, payload); }
// The false leaves the frame unmasked, as a server sends it.
std::string unmasked_text_frame(std::string_view payload) { return zel::test::ws_frame(1, payload, false); }

// Echoes each message back with its binary flag until a read or write fails, then returns, which
// ends the handler for that connection.
asio::awaitable<void> echo_socket(net::WebSocket ws) {
    for (;;) {
        auto msg = co_await ws.read();
        if (!msg) co_return;
        auto sent = co_await ws.write(msg->data, msg->binary);
        if (!sent) co_return;
    }
}

// The handlers are plain functions, so they report through globals; SetUp sets each back to zero.
std::atomic<int> slow_requests_started{0};

// The 300 ms timer keeps the request in flight long enough for the shutdown test to act meanwhile.
asio::awaitable<net::Response> slow_handler(net::Request&) {
    ++slow_requests_started;
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return net::Response::text(200, "slow");
}

asio::awaitable<net::Response> throwing_handler(net::Request&) {
    // The co_return below makes this a coroutine, so the exception is thrown when the server
    // awaits it, not when the handler is called.
    throw std::runtime_error("handler broke");
    co_return net::Response::empty(200);
}

asio::awaitable<net::Response> upgrade_handler(net::Request&) {
    // The upgrade callback is set on a plain 200; a request without upgrade headers gets that
    // plain 200, as a test below shows.
    net::Response res = net::Response::empty(200);
    res.upgrade = echo_socket;
    co_return res;
}

asio::awaitable<net::Response> json_echo_handler(net::Request& req) {
    auto value = co_await net::read_json_body(req);
    // A refused body is answered with the response read_json_body built; otherwise the value is
    // dumped compactly, so {"a":1} comes back unchanged.
    if (!value) co_return std::move(value.error());
    co_return net::Response::json(value->dump());
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Races peer_closed() of a request made without a connection against a short
// timer; the index of the winner.
asio::awaitable<size_t> race_unconnected_request() {
    using namespace asio::experimental::awaitable_operators;
    // Without a connection, peer_closed() has nothing to wait on, so the timer wins with index 0.
    net::Request req = make_request("GET", "/");
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto timer_done = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto peer_gone = req.peer_closed();
    // The || operator waits for the first to finish and cancels the other; the result's index
    // tells which finished.
    auto which = co_await (std::move(timer_done) || std::move(peer_gone));
    co_return which.index();
}

// A streamed body that yields the given pieces, then ends or fails. Its size
// is `declared`, which may differ from what it yields.
class ScriptedBody final : public net::BodyStream {
public:
    ScriptedBody(std::vector<std::string> pieces, std::optional<uint64_t> declared, bool fail_at_end)
        : pieces_(std::move(pieces)), declared_(declared), fail_at_end_(fail_at_end) {}
    // The declared size may disagree with what next() yields, which the cut-off tests rely on.
    std::optional<uint64_t> size() const override { return declared_; }
    asio::awaitable<zel::Result<std::string>> next() override {
        // Pieces are handed out in order; an empty string afterwards means the body has ended.
        if (next_ < pieces_.size()) co_return pieces_[next_++];
        if (fail_at_end_) co_return zel::fail("disk went away");
        co_return std::string();
    }

private:
    std::vector<std::string> pieces_;
    std::optional<uint64_t> declared_;
    bool fail_at_end_;
    size_t next_ = 0;
};

// Pieces whose chunks a client can tell apart: a short one, one bigger than a
// write piece, a last short one.
std::vector<std::string> streamed_pieces() {
    // 150000 bytes cycling through the alphabet: larger than the 65536-byte chunks the test
    // allows, and out-of-place bytes show in a mismatch.
    std::string big(150000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    return {"hello ", big, " world"};
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// Declares the pieces' length plus `size_offset`, or no length at all.
asio::awaitable<net::Response> stream_response(std::optional<int64_t> size_offset, bool fail_at_end) {
    auto pieces = streamed_pieces();
    std::optional<uint64_t> declared;
    // The pieces total 6 + 150000 + 6 = 150012 bytes, so an offset of 10 declares 150022 and an
    // offset of -10 declares 150002.
    if (size_offset) declared = joined(pieces).size() + *size_offset;
    net::Response res = net::Response::empty(200);
    res.headers.set("content-type", "text/plain");
    res.stream = std::make_shared<ScriptedBody>(std::move(pieces), declared, fail_at_end);
    co_return res;
}

net::Handler streamed(std::optional<int64_t> size_offset, bool fail_at_end) {
    // The options are captured by value, so each request gets a fresh ScriptedBody.
    return [size_offset, fail_at_end](net::Request&) { return stream_response(size_offset, fail_at_end); };
}

// A body that never ends; counts the ones alive so a test sees when the
// server gave one up.
std::atomic<int> endless_bodies{0};

class EndlessBody final : public net::BodyStream {
public:
    // The counter goes up when the server's response takes a body and down when the last
    // shared_ptr to it is released.
    EndlessBody() { ++endless_bodies; }
    ~EndlessBody() override { --endless_bodies; }
    std::optional<uint64_t> size() const override { return std::nullopt; }
    // Always 64 KiB more, so the stream ends only when the server stops asking for it.
    asio::awaitable<zel::Result<std::string>> next() override { co_return std::string(65536, 'x'); }
};

asio::awaitable<net::Response> endless_handler(net::Request&) {
    net::Response res = net::Response::empty(200);
    res.stream = std::make_shared<EndlessBody>();
    co_return res;
}

// 32 MiB, far more than loopback socket buffers hold, so a client that stops reading leaves the
// server's write waiting.
constexpr size_t big_body_size = 32 * 1024 * 1024;

asio::awaitable<net::Response> big_handler(net::Request&) {
    co_return net::Response::text(200, std::string(big_body_size, 'y'));
}

// A long poll in miniature: reads its body, then waits for a timer or the
// client going away, and records which came first.
enum class WaitEnd { none, timer, peer };
// Counts handlers that have read their body and begun waiting; tests reset it per case.
std::atomic<int> waits_started{0};
// Which of the two waits finished first; none until the handler decides.
std::atomic<WaitEnd> wait_end{WaitEnd::none};

asio::awaitable<net::Response> wait_handler(net::Request& req) {
    using namespace asio::experimental::awaitable_operators;
    // The body is read before waiting so the bytes that follow on the connection belong to the
    // next request, not to this one.
    auto body = co_await req.read_body(1024);
    ++waits_started;
    asio::steady_timer timer(co_await asio::this_coro::executor, 800ms);
    auto timer_done = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto peer_gone = req.peer_closed();
    auto which = co_await (std::move(timer_done) || std::move(peer_gone));
    // Index 0 is the timer, the left operand of ||.
    wait_end = which.index() == 0 ? WaitEnd::timer : WaitEnd::peer;
    co_return net::Response::text(200, which.index() == 0 ? "timer" : "peer");
}

// WebSocket writers that flood a client which never reads.
struct FloodReport {
    // Successful 64 KiB writes before one failed.
    std::atomic<int> writes{0};
    std::atomic<bool> done{false};
    std::atomic<std::chrono::steady_clock::rep> ended_at{0};
    // A plain string; done is stored after it, so a thread that sees done true reads the finished
    // text.
    std::string error;  // set before `done`
};
FloodReport flood;
std::atomic<std::chrono::steady_clock::rep> aborted_at{0};

asio::awaitable<void> flood_writer(net::WebSocket ws) {
    // The client never reads, so the socket buffers fill and a later write stays blocked until its
    // time limit or abort() fails it.
    const std::string message(65536, 'z');
    for (;;) {
        auto sent = co_await ws.write(message, true);
        if (!sent) {
            flood.error = sent.error().full();
            break;
        }
        ++flood.writes;
    }
    // Steady clock ticks when the writer gave up, compared with aborted_at by one test.
    flood.ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
    flood.done = true;
}

asio::awaitable<net::Response> flood_handler(net::Request&) {
    net::Response res = net::Response::empty(200);
    res.upgrade = [](net::WebSocket ws) -> asio::awaitable<void> {
        // A 300 ms write limit, so the blocked write fails after that long without any abort.
        ws.set_write_timeout(300ms);
        co_await flood_writer(ws);
    };
    co_return res;
}

// Floods with the default write limit from a task of its own, waits until the
// writer is stuck, then aborts the socket.
asio::awaitable<void> abort_stuck_writer(net::WebSocket ws) {
    // The writer runs as its own task so this coroutine can watch its count and abort the socket
    // while the writer is blocked.
    zel::spawn(ws.executor(), flood_writer(ws), "flood writer");
    asio::steady_timer tick(ws.executor());
    // seen starts at -1, below any count, so the loop always waits at least one tick.
    int seen = -1;
    // The loop ends once writes stays the same across a 100 ms tick, taken as the writer being
    // stuck, or after 60 ticks, about 6 s.
    for (int i = 0; i < 60 && flood.writes != seen; ++i) {
        seen = flood.writes;
        tick.expires_after(100ms);
        co_await tick.async_wait(asio::use_awaitable);
    }
    // Recorded before abort() so the test measures from the abort to the writer's end.
    aborted_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ws.abort();
}

asio::awaitable<net::Response> abort_handler(net::Request&) {
    net::Response res = net::Response::empty(200);
    res.upgrade = abort_stuck_writer;
    co_return res;
}

asio::awaitable<net::Response> small_echo_handler(net::Request&) {
    net::Response res = net::Response::empty(200);
    res.upgrade = [](net::WebSocket ws) -> asio::awaitable<void> {
        // A 16-byte read limit: a message of 16 bytes passes, one of 17 makes the server close.
        ws.set_read_limit(16);
        co_await echo_socket(ws);
    };
    co_return res;
}

// Echoes each message as a gather write of its thirds with an empty part
// between them, in the frame type it came in.
asio::awaitable<net::Response> parts_echo_handler(net::Request&) {
    net::Response res = net::Response::empty(200);
    res.upgrade = [](net::WebSocket ws) -> asio::awaitable<void> {
        for (;;) {
            auto msg = co_await ws.read();
            if (!msg) co_return;
            const std::string_view all = msg->data;
            // The last part takes the remainder: "hello, parts" has 12 bytes and splits 4, 0, 4,
            // 4; "x" splits 0, 0, 0, 1.
            const size_t third = all.size() / 3;
            const std::array<std::string_view, 4> parts{all.substr(0, third), std::string_view(),
                                                        all.substr(third, third), all.substr(2 * third)};
            // A failed write ends the handler, as a failed read does above.
            if (!co_await ws.write(parts, msg->binary)) co_return;
        }
    };
    co_return res;
}

net::Router test_routes() {
    // One router for every server test; the handlers differ by path.
    net::Router r;
    r.get("/hello", named("hello"))
        .post("/json", json_echo_handler)
        .get("/slow", slow_handler)
        .get("/throw", throwing_handler)
        .get("/ws", upgrade_handler)
        .get("/chunked", streamed(std::nullopt, false))
        .get("/sized", streamed(0, false))
        .get("/broken", streamed(std::nullopt, true))
        .get("/sized-short", streamed(10, false))
        .get("/sized-long", streamed(-10, false))
        .get("/endless", endless_handler)
        .get("/big", big_handler)
        .get("/wait", wait_handler)
        .post("/wait", wait_handler)
        .get("/ws-flood", flood_handler)
        .get("/ws-abort", abort_handler)
        .get("/ws-small", small_echo_handler)
        .get("/ws-parts", parts_echo_handler);
    return r;
}

// A server on 127.0.0.1, an ephemeral port and two threads; records when
// run() completes.
class ServerFixture : public testing::Test {
protected:
    explicit ServerFixture(net::ServerOptions options)
        : routes_(test_routes()), server_(io_.get_executor(), routes_.handler(), std::move(options)) {}

    void SetUp() override {
        // The globals are shared by all tests in the file, so each test starts them fresh.
        slow_requests_started = 0;
        waits_started = 0;
        wait_end = WaitEnd::none;
        flood.writes = 0;
        flood.done = false;
        flood.error.clear();
        aborted_at = 0;
        // Port 0 asks for an ephemeral port; local_port() gives the one bound.
        auto bound = server_.bind("127.0.0.1", 0);
        ASSERT_TRUE(bound.has_value()) << bound.error().full();
        port_ = server_.local_port();
        ASSERT_NE(port_, 0);
        // The completion stores any exception and fulfils the promise, which run_completes_within
        // waits on.
        asio::co_spawn(io_, server_.run(), [this](std::exception_ptr e) {
            run_error_ = e;
            run_done_.set_value();
        });
        // Two threads run io_, so one slow handler does not hold up the others.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        // shutdown() lets run() finish; the wait is bounded because upgraded connections outlive
        // it.
        server_.shutdown();
        run_finished_.wait_for(2s);
        // stop() drops whatever is left, such as WebSocket handlers, so the threads can be joined.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    bool run_completes_within(std::chrono::milliseconds d) {
        // Finished in time and without an exception.
        return run_finished_.wait_for(d) == std::future_status::ready && !run_error_;
    }

    // The concurrency hint matches the two threads started in SetUp.
    asio::io_context io_{2};
    net::Router routes_;
    net::Server server_;
    uint16_t port_ = 0;
    std::promise<void> run_done_;
    // A shared_future can be waited on repeatedly; it depends on run_done_, declared before it and
    // so built first.
    std::shared_future<void> run_finished_ = run_done_.get_future().share();
    std::exception_ptr run_error_;
    std::vector<std::thread> threads_;
};

class NetServer : public ServerFixture {
protected:
    // Default options, with the server's normal time limits.
    NetServer() : ServerFixture({}) {}
};

TEST_F(NetServer, KeepsConnectionsAlive) {
    RawClient client(port_);
    // A JSON body read by the handler, a body the handler never reads (drained
    // by the server), then a plain GET: all on one connection.
    client.send("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 7\r\n\r\n{\"a\":1}");
    RawResponse first = client.read_response();
    // This reply was produced by the handler reading the JSON body.
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"a":1})");
    EXPECT_EQ(first.header("content-type"), "application/json");
    EXPECT_FALSE(first.header("date").empty());
    EXPECT_NE(first.header("connection"), "close");

    // POST /hello answers 405 without reading the body; the server must drain its 5 bytes so the
    // next request on this connection parses.
    client.send("POST /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
    RawResponse second = client.read_response();
    EXPECT_EQ(second.status, 405u);
    EXPECT_EQ(second.header("allow"), "GET,HEAD");

    client.get("/hello");
    RawResponse third = client.read_response();
    EXPECT_EQ(third.status, 200u);
    EXPECT_EQ(third.body, "hello");

    // HEAD: the GET handler's headers, no body.
    client.send("HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // to_head reads the head only, since a HEAD reply has no body.
    RawResponse head = client.read_response(/*to_head=*/true);
    EXPECT_EQ(head.status, 200u);
    // The length of the GET answer, "hello", is given though no body follows.
    EXPECT_EQ(head.header("content-length"), "5");
    client.get("/nowhere");
    RawResponse missing = client.read_response();
    EXPECT_EQ(missing.status, 404u);
    // A 404 has an empty body.
    EXPECT_EQ(missing.body, "");
}

TEST_F(NetServer, RefusesOversizeJsonBodyAndClosesTheConnection) {
    RawClient client(port_);
    // Refused from Content-Length alone: the body is never sent, so the
    // connection cannot carry another request.
    client.send("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(net::json_body_limit + 1) + "\r\n\r\n");
    // The 413 comes from Content-Length alone, before any body arrives.
    RawResponse res = client.read_response();
    EXPECT_EQ(res.status, 413u);
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
    // The body was never sent, so the connection cannot carry another request and is closed.
    EXPECT_EQ(res.header("connection"), "close");
    EXPECT_TRUE(client.closed_by_peer(1000ms));
}

TEST_F(NetServer, ShutdownDoesNotWaitForWebSockets) {
    // An idle keep-alive connection: one request answered, then nothing.
    RawClient idle(port_);
    idle.get("/hello");
    EXPECT_EQ(idle.read_response().status, 200u);

    RawClient ws(port_);
    ws.get("/ws",
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n");
    RawResponse handshake = ws.read_response();
    ASSERT_EQ(handshake.status, 101u);
    // The accept value is derived from the Sec-WebSocket-Key above as the WebSocket handshake
    // prescribes.
    EXPECT_EQ(handshake.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    ws.send(masked_text_frame("hello"));
    // 7 bytes: a two-byte header and the five-byte payload.
    EXPECT_EQ(ws.read_exact(7), unmasked_text_frame("hello"));

    server_.shutdown();
    EXPECT_TRUE(run_completes_within(1000ms)) << "run() still waiting with only a WebSocket open";
    EXPECT_TRUE(idle.closed_by_peer(1000ms)) << "idle keep-alive connection left open after shutdown";

    // The upgraded connection belongs to its handler and keeps working.
    ws.send(masked_text_frame("still here"));
    // 12 bytes: a two-byte header and the ten-byte payload.
    EXPECT_EQ(ws.read_exact(12), unmasked_text_frame("still here"));
}

TEST_F(NetServer, UpgradeResponseWithoutUpgradeRequestIsPlain) {
    RawClient client(port_);
    // No upgrade headers, so the upgrade callback is not used and the 200 is an ordinary reply.
    client.get("/ws");
    RawResponse res = client.read_response();
    EXPECT_EQ(res.status, 200u);
    client.get("/hello");
    // The connection stays usable for HTTP afterwards.
    EXPECT_EQ(client.read_response().body, "hello");
}

TEST_F(NetServer, ShutdownFinishesRequestsInFlight) {
    RawClient client(port_);
    client.get("/slow");
    // Waits up to about 1 s for the handler to start, so shutdown comes while the request is in
    // flight.
    for (int i = 0; i < 200 && slow_requests_started == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(slow_requests_started, 1);

    server_.shutdown();
    // run() must not finish while the slow request is still being served.
    EXPECT_FALSE(run_completes_within(100ms)) << "run() completed while a request was in flight";
    RawResponse res = client.read_response();
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "slow");
    // A reply finished during shutdown tells the client the connection will close.
    EXPECT_EQ(res.header("connection"), "close");
    EXPECT_TRUE(run_completes_within(1000ms));
    EXPECT_TRUE(client.closed_by_peer(1000ms));
}

TEST_F(NetServer, Answers500WhenAHandlerThrows) {
    RawClient client(port_);
    client.get("/throw");
    RawResponse res = client.read_response();
    // A handler that throws costs its request a fixed 500 with a fixed body.
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, "Internal Server Error");
    // The connection is kept after the 500 and serves the next request; a new connection works
    // too.
    EXPECT_NE(res.header("connection"), "close");

    client.get("/hello");
    EXPECT_EQ(client.read_response().body, "hello");
    RawClient other(port_);
    other.get("/hello");
    EXPECT_EQ(other.read_response().body, "hello");
}

TEST(NetRequest, PeerClosedWithoutAConnectionWaitsUntilCancelled) {
    // Finishing at all shows that the losing peer_closed() was cancelled.
    EXPECT_EQ(run_alone(race_unconnected_request()), 0u);
}

TEST_F(NetServer, TwoHostHeadersAreRefused) {
    struct Case {
        std::string name;
        std::string hosts;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"one host", "Host: 127.0.0.1\r\n", 200},
        {"the same host twice", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
        {"two hosts, names in other case", "Host: 127.0.0.1\r\nhost: evil.example\r\n", 400},
        {"an empty second host", "Host: 127.0.0.1\r\nHost:\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client per case, since a 400 closes its connection.
        RawClient client(port_);
        client.send("GET /hello HTTP/1.1\r\n" + c.hosts + "\r\n");
        RawResponse res = client.read_response();
        EXPECT_EQ(res.status, c.status);
        if (c.status == 400) {
            // Any second Host line is refused, even the same value, one with a name in another
            // case or an empty one.
            EXPECT_EQ(res.body, "Bad request");
            EXPECT_TRUE(client.closed_by_peer(1000ms));
        } else {
            EXPECT_EQ(res.body, "hello");
        }
    }
}

TEST_F(NetServer, StreamedBodiesArriveWhole) {
    const std::string expected = joined(streamed_pieces());
    {
        SCOPED_TRACE("unknown size, HTTP/1.1: chunked, in bounded chunks, connection kept");
        RawClient client(port_);
        client.get("/chunked");
        RawResponse res = client.read_response();
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.header("transfer-encoding"), "chunked");
        EXPECT_EQ(res.header("content-length"), "");
        std::vector<size_t> sizes;
        auto body = client.read_chunked_body(&sizes);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, expected);
        // At least 5 chunks: one for "hello ", at least three for the 150000 bytes under the
        // 65536-byte cap, and one for " world".
        EXPECT_GE(sizes.size(), 5u);  // the big piece went out in several chunks
        for (size_t size : sizes) EXPECT_LE(size, 65536u);
        client.send("HEAD /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        RawResponse head = client.read_response(/*to_head=*/true);
        EXPECT_EQ(head.status, 200u);
        // HEAD on a stream of unknown size gets neither a length nor a body.
        EXPECT_EQ(head.header("content-length"), "");
        client.get("/hello");
        EXPECT_EQ(client.read_response().body, "hello");
    }
    {
        SCOPED_TRACE("unknown size, HTTP/1.0: delimited by the close");
        RawClient client(port_);
        // HTTP/1.0 has no chunked coding, so the end of the body is marked by closing the
        // connection.
        client.send("GET /chunked HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        RawResponse res = client.read_response();
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.header("transfer-encoding"), "");
        EXPECT_EQ(res.header("content-length"), "");
        // The limit is twice the expected size, so extra bytes would show up in the comparison.
        auto rest = client.read_until_close(2 * expected.size());
        EXPECT_EQ(rest.end, RawClient::End::eof);
        EXPECT_EQ(rest.bytes, expected);
    }
    {
        SCOPED_TRACE("known size: Content-Length, connection kept");
        RawClient client(port_);
        client.get("/sized");
        RawResponse res = client.read_response();
        EXPECT_EQ(res.header("content-length"), std::to_string(expected.size()));
        EXPECT_EQ(res.header("transfer-encoding"), "");
        EXPECT_EQ(res.body, expected);
        client.get("/hello");
        EXPECT_EQ(client.read_response().body, "hello");
    }
}

TEST_F(NetServer, CutOffStreamsNeverLookComplete) {
    struct Case {
        std::string name;
        std::string target;
        unsigned version;
    };
    // A failing source, and sources that yield less or more than they declared.
    const std::vector<Case> cases = {
        {"source fails, chunked", "/broken", 11},
        {"source fails, close-delimited", "/broken", 10},
        {"source shorter than its length", "/sized-short", 11},
        {"source longer than its length", "/sized-long", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send("GET " + c.target + (c.version == 10 ? " HTTP/1.0" : " HTTP/1.1") + "\r\nHost: 127.0.0.1\r\n\r\n");
        // Only the head is read, since what follows depends on how the body is framed.
        RawResponse res = client.read_response(/*to_head=*/true);
        EXPECT_EQ(res.status, 200u);
        if (res.header("transfer-encoding") == "chunked") {
            // A failing chunked stream must not end with the zero-length last chunk.
            EXPECT_FALSE(client.read_chunked_body().has_value()) << "a cut-off body ended with a last chunk";
        }
        auto rest = client.read_until_close(1 << 20);
        // A reset, not an orderly close: for a close-delimited body the close
        // is the end-of-body mark.
        EXPECT_EQ(rest.end, RawClient::End::reset);
        if (auto length = res.header("content-length"); !length.empty()) {
            // In both sized cases fewer bytes than declared arrive, so a client counting
            // Content-Length never sees a complete body, even when the source yielded more.
            EXPECT_LT(rest.bytes.size(), std::stoul(length));
        }
    }
}

TEST_F(NetServer, PeerClosedTellsAWaitingHandlerTheClientLeft) {
    // What the client does once the handler is waiting.
    enum class Then { close, reset, wait, next_request };
    struct Case {
        std::string name;
        std::string request;
        Then then;
        WaitEnd want;
    };
    const std::string get = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string post = "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
    const std::vector<Case> cases = {
        {"client closes", get, Then::close, WaitEnd::peer},
        {"client resets", get, Then::reset, WaitEnd::peer},
        {"client closes after sending a body", post, Then::close, WaitEnd::peer},
        {"client waits for the answer", get, Then::wait, WaitEnd::timer},
        {"client sends its next request meanwhile", post, Then::next_request, WaitEnd::timer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both globals are reset per case, since all cases share one fixture.
        waits_started = 0;
        wait_end = WaitEnd::none;
        RawClient client(port_);
        client.send(c.request);
        // The handler has read its body and begun its 800 ms wait.
        ASSERT_TRUE(eventually([] { return waits_started == 1; }, 2s));
        auto start = Clock::now();
        if (c.then == Then::close) client.close();
        if (c.then == Then::reset) client.reset();
        // A pipelined request must not count as the client leaving.
        if (c.then == Then::next_request) client.get("/hello");
        ASSERT_TRUE(eventually([] { return wait_end != WaitEnd::none; }, 2s));
        EXPECT_EQ(wait_end, c.want);
        if (c.want == WaitEnd::peer) {
            // Well before the 800 ms timer, so the close or reset was noticed as it happened.
            EXPECT_LT(since(start), 500ms) << "noticed only when the handler's own timer ran out";
            continue;
        }
        // The handler's reply arrives first; a pipelined request's reply follows it.
        EXPECT_EQ(client.read_response().body, "timer");
        if (c.then == Then::next_request) {
            EXPECT_EQ(client.read_response().body, "hello");
        }
    }
}

// Completes the opening handshake for `path` on `client`.
void open_websocket(RawClient& client, const std::string& path) {
    // A fixed key is enough here, since only the 101 status is checked.
    client.get(path, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n");
    // A failed ASSERT returns only from this helper; the calling test goes on, with the failure
    // already recorded.
    ASSERT_EQ(client.read_response().status, 101u);
}

TEST_F(NetServer, WebSocketWriteToAPeerThatStopsReadingFails) {
    RawClient client(port_);
    open_websocket(client, "/ws-flood");  // the writer's limit: 300 ms
    // Up to 5 s for the 300 ms limit, leaving room on a loaded machine.
    ASSERT_TRUE(eventually([] { return flood.done.load(); }, 5s)) << "writer still blocked";
    EXPECT_GT(flood.writes, 0);
    // The writer's error must say the write timed out, not some other failure.
    EXPECT_NE(flood.error.find("timed out"), std::string::npos) << flood.error;
    // Reads up to 1 GiB until the server ends the connection.
    EXPECT_NE(client.read_until_close(size_t{1} << 30).end, RawClient::End::open) << "connection not dropped";
}

TEST_F(NetServer, WebSocketAbortEndsABlockedWriterAtOnce) {
    RawClient client(port_);
    open_websocket(client, "/ws-abort");  // the writer has the default 30 s limit
    ASSERT_TRUE(eventually([] { return flood.done.load(); }, 10s)) << "writer still blocked after abort()";
    ASSERT_NE(aborted_at, 0);
    // Both times are steady clock ticks, so their difference converts straight into a duration.
    auto waited = std::chrono::steady_clock::duration(flood.ended_at - aborted_at);
    // Far below the default 30 s limit, so abort() is what ended the write.
    EXPECT_LT(waited, 200ms);
    EXPECT_NE(client.read_until_close(size_t{1} << 30).end, RawClient::End::open);
}

// A message written from several parts arrives as one frame holding them end
// to end, whatever the lengths (each length encoding of the frame header, and
// a message far larger than one socket write).
TEST_F(NetServer, WebSocketGatherWriteSendsOneFrame) {
    RawClient client(port_);
    open_websocket(client, "/ws-parts");
    std::string large(300000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    // Sizes 1, 12, 200 and 300000 cover the 7-bit, 16-bit and 64-bit length forms of a frame
    // header, and the last one needs many socket writes.
    for (const std::string& payload : {std::string("x"), std::string("hello, parts"), std::string(200, 'm'), large}) {
        // Opcode 1 is text and 2 is binary; the echo must keep the type.
        for (int opcode : {1, 2}) {
            client.send(zel::test::ws_frame(opcode, payload));
            const std::string expected = zel::test::ws_frame(opcode, payload, false);
            EXPECT_EQ(client.read_exact(expected.size()), expected) << payload.size() << " bytes, opcode " << opcode;
        }
    }
}

// A read takes a whole message however its frames arrive: empty, cut into
// fragments (an empty one first, a ping between them), several in one
// segment, larger than the stream's frame buffer after a one-byte start, or
// many times the room a read adds at a time, in one frame or in fragments
// that end part way into that room.
TEST_F(NetServer, WebSocketReadsWholeMessagesHoweverTheyArrive) {
    auto first_fragment = [](int opcode, std::string_view payload) {
        std::string f = zel::test::ws_frame(opcode, payload);
        // Clearing the top bit of the first byte leaves the frame unfinished, so further fragments
        // must follow.
        f[0] = static_cast<char>(f[0] & 0x7f);  // FIN clear
        return f;
    };
    // Opcode 0 marks a continuation; this one is left unfinished as well.
    auto middle_fragment = [&](std::string_view payload) { return first_fragment(0, payload); };
    // A continuation with FIN set closes the message.
    auto last_fragment = [](std::string_view payload) { return zel::test::ws_frame(0, payload); };
    const std::string large(5000, 'L');
    std::string long_text(300'000, '\0');
    // The i * 7 % 26 pattern makes slices taken at the wrong offset differ from the right ones.
    for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i * 7 % 26);
    const std::string_view text(long_text);
    struct Case {
        const char* name;
        std::string sent;
        std::string echoed;  // the server's frames, unmasked
    };
    // A ping between fragments is answered at once with a pong (opcode 10) carrying its payload,
    // before the reassembled message is echoed.
    const Case cases[] = {
        {"empty message", masked_text_frame(""), unmasked_text_frame("")},
        {"two fragments", first_fragment(1, "frag") + last_fragment("mented"), unmasked_text_frame("fragmented")},
        {"empty first fragment, binary", first_fragment(2, "") + middle_fragment("a") + last_fragment("bc"),
         zel::test::ws_frame(2, "abc", false)},
        {"ping between fragments", first_fragment(1, "he") + zel::test::ws_frame(9, "p") + last_fragment("llo"),
         zel::test::ws_frame(10, "p", false) + unmasked_text_frame("hello")},
        {"two messages in one segment", masked_text_frame("one") + masked_text_frame("two"),
         unmasked_text_frame("one") + unmasked_text_frame("two")},
        {"one byte, then more than a frame buffer", first_fragment(1, "x") + last_fragment(large),
         unmasked_text_frame("x" + large)},
        {"one frame many read steps long", masked_text_frame(text), unmasked_text_frame(text)},
        {"fragments ending inside a read step",
         first_fragment(2, text.substr(0, 10'000)) + middle_fragment(text.substr(10'000, 3)) +
             last_fragment(text.substr(10'003, 70'000)),
         zel::test::ws_frame(2, text.substr(0, 80'003), false)},
        {"a UTF-8 character cut by the first byte", masked_text_frame("\xc3\xa9t\xc3\xa9"),
         unmasked_text_frame("\xc3\xa9t\xc3\xa9")},
    };
    // All cases share one connection, so a case that left bytes unread would make the next one
    // fail.
    RawClient client(port_);
    open_websocket(client, "/ws");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.sent);
        EXPECT_EQ(client.read_exact(c.echoed.size()), c.echoed);
    }
}

TEST_F(NetServer, WebSocketReadLimitClosesOnLargerMessages) {
    RawClient client(port_);
    open_websocket(client, "/ws-small");  // limit: 16 bytes
    client.send(masked_text_frame("sixteen bytes ok"));
    // 18 bytes: a two-byte header and the 16-byte payload, which equals the limit.
    EXPECT_EQ(client.read_exact(18), unmasked_text_frame("sixteen bytes ok"));
    // 17 bytes, one over the limit.
    client.send(masked_text_frame("seventeen bytes!!"));
    auto rest = client.read_until_close(1024);
    EXPECT_NE(rest.end, RawClient::End::open);
    // A close frame with status 1009 (message too big).
    ASSERT_GE(rest.bytes.size(), 4u);
    EXPECT_EQ(rest.bytes.substr(0, 4), std::string("\x88\x02\x03\xf1", 4));
}

// ---------------------------------------------------------------------------
// Server time limits, shortened

net::ServerOptions short_limits() {
    net::ServerOptions o;
    // Short limits so the tests see each one fire within a few seconds.
    o.idle_timeout = 1000ms;
    o.header_timeout = 300ms;
    o.body_timeout = 300ms;
    o.write_timeout = 500ms;
    return o;
}

class NetLimits : public ServerFixture {
protected:
    NetLimits() : ServerFixture(short_limits()) {}
};

TEST_F(NetLimits, UnfinishedHeadsAreClosedAtTheHeadLimit) {
    // Never finished: sent at once, and a byte at a time (which would keep a
    // limit on each read satisfied for ever).
    const std::string head = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(400, 'f');
    RawClient normal(port_);
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickled" : "sent at once");
        RawClient slow(port_);
        auto start = Clock::now();
        size_t sent = 0;
        if (!trickle) {
            slow.send(head);
            sent = head.size();
        }
        std::optional<std::chrono::milliseconds> closed_after;
        int round_trips = 0;
        while (since(start) < 3s) {
            // try_send does not block, so trickling never holds up the normal client's round
            // trips.
            if (sent < head.size() && slow.try_send(head.substr(sent, 1))) ++sent;
            // Meanwhile another client is served as usual.
            normal.get("/hello");
            ASSERT_EQ(normal.read_response().body, "hello");
            ++round_trips;
            // Each loop waits up to 20 ms for the close.
            if (slow.closed_by_peer(20ms)) {
                closed_after = since(start);
                break;
            }
        }
        ASSERT_TRUE(closed_after.has_value()) << "unfinished head still open after 3 s";
        // Close to the 300 ms head limit counted from the first byte, so a byte every round trip
        // does not renew it.
        EXPECT_GE(*closed_after, 250ms);
        EXPECT_LT(*closed_after, 1000ms);
        EXPECT_GE(round_trips, 1);
    }
}

TEST_F(NetLimits, IdleConnectionsAreClosedBusyOnesKept) {
    RawClient fresh(port_);  // never sends a byte
    RawClient used(port_);   // one request, then silence
    used.get("/hello");
    ASSERT_EQ(used.read_response().body, "hello");
    RawClient busy(port_);   // a request every 400 ms, for twice the idle limit
    auto start = Clock::now();
    // One second in the past, so the busy client sends its first request straight away.
    auto last_busy = start - 1s;
    std::optional<std::chrono::milliseconds> fresh_closed, used_closed;
    while (since(start) < 2200ms) {
        if (Clock::now() - last_busy >= 400ms) {
            last_busy = Clock::now();
            busy.get("/hello");
            ASSERT_EQ(busy.read_response().body, "hello");
        }
        if (!fresh_closed && fresh.closed_by_peer(10ms)) fresh_closed = since(start);
        if (!used_closed && used.closed_by_peer(10ms)) used_closed = since(start);
    }
    ASSERT_TRUE(fresh_closed.has_value());
    ASSERT_TRUE(used_closed.has_value());
    for (auto closed : {*fresh_closed, *used_closed}) {
        // Close to the 1000 ms idle limit, whether the connection never sent a byte or went quiet
        // after a request; the busy client, asking every 400 ms, stays open throughout.
        EXPECT_GE(closed, 800ms);
        EXPECT_LT(closed, 2000ms);
    }
}

TEST_F(NetLimits, StalledBodiesEndTheConnection) {
    // /json reads its body; /hello answers 405 and leaves the body to the server.
    for (std::string target : {"/json", "/hello"}) {
        SCOPED_TRACE(target);
        RawClient client(port_);
        // 100 bytes are announced and only 5 are sent.
        client.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n{\"a\":");
        auto start = Clock::now();
        auto rest = client.read_until_close(1 << 20, 3000ms);
        EXPECT_NE(rest.end, RawClient::End::open);
        // Close to the 300 ms body limit, whether the handler reads the body or the server drains
        // it.
        EXPECT_GE(since(start), 250ms);
        EXPECT_LT(since(start), 1500ms);
    }
}

TEST_F(NetLimits, BodyThatKeepsMovingOutlastsTheLimit) {
    // Each gap of 60 ms is below the 300 ms body limit, though the whole body takes three times as
    // long.
    const std::string body = R"({"a":"bcdefgh"})";  // 15 bytes, 60 ms apart: 900 ms in all
    RawClient client(port_);
    client.send("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    for (char ch : body) {
        std::this_thread::sleep_for(60ms);
        client.send(std::string(1, ch));
    }
    RawResponse res = client.read_response();
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, body);
}

TEST_F(NetLimits, ClientsThatStopReadingAreDropped) {
    {
        SCOPED_TRACE("streamed body without end");
        RawClient client(port_, 65536);
        client.get("/endless");
        // The server has taken the body and is writing it.
        ASSERT_TRUE(eventually([] { return endless_bodies == 1; }, 2s));
        // Given up once a piece has waited the write limit.
        EXPECT_TRUE(eventually([] { return endless_bodies == 0; }, 3s)) << "still writing to a client that stopped";
        auto rest = client.read_until_close(size_t{1} << 30);
        EXPECT_NE(rest.end, RawClient::End::open);
        // The body was cut off, so the zero-length last chunk must not appear.
        EXPECT_EQ(rest.bytes.find("\r\n0\r\n\r\n"), std::string::npos) << "cut-off body ended with a last chunk";
    }
    {
        SCOPED_TRACE("plain body larger than the socket buffers");
        RawClient client(port_, 65536);
        client.get("/big");
        // Two seconds without reading, four times the write limit.
        std::this_thread::sleep_for(2000ms);
        auto rest = client.read_until_close(2 * big_body_size);
        EXPECT_NE(rest.end, RawClient::End::open);
        // Fewer bytes than the body, so the server stopped writing before the end.
        EXPECT_LT(rest.bytes.size(), big_body_size);
    }
}

// The write limit at 2 s: a reader that takes a piece every 250 ms keeps a
// margin of more than a second and a half against a test thread the machine
// leaves waiting, where 60 ms pieces against the 500 ms limit left too little
// on a loaded machine.
class NetSlowReaders : public ServerFixture {
protected:
    NetSlowReaders() : ServerFixture(slow_reader_limits()) {}

    static net::ServerOptions slow_reader_limits() {
        // The same limits, except a 2 s write limit.
        net::ServerOptions o = short_limits();
        o.write_timeout = 2000ms;
        return o;
    }
};

TEST_F(NetSlowReaders, SlowSteadyReadersGetTheWholeBody) {
    // 32 MiB taken 2 MiB every 250 ms: twice the write limit in all, but the
    // limit holds for each piece, not for the whole response.
    RawClient client(port_);
    client.get("/big");
    RawResponse res = client.read_response(/*to_head=*/true);
    ASSERT_EQ(res.header("content-length"), std::to_string(big_body_size));
    auto start = Clock::now();
    size_t got = 0;
    while (got < big_body_size) {
        std::this_thread::sleep_for(250ms);
        // 2 << 20 is 2 MiB, so 16 reads 250 ms apart take about 4 s in all.
        std::string part = client.read_exact(std::min<size_t>(2 << 20, big_body_size - got));
        if (part.empty()) break;
        got += part.size();
    }
    EXPECT_EQ(got, big_body_size);
    // Over 4 s in all, twice the write limit, so the limit applies to each write and not to the
    // whole reply.
    EXPECT_GT(since(start), 4000ms);
}

// ---------------------------------------------------------------------------
// Spreading connections over worker threads

// Three workers, a thread each, the first reserved for shared tasks. "/where"
// answers the index of the worker running it; "/where-ws" opens an echoing
// WebSocket and notes its worker.
class NetWorkers : public testing::Test {
protected:
    NetWorkers() {
        for (auto& c : contexts_) {
            executors_.push_back(c.get_executor());
            // The work guards keep each context's run() from returning while it has nothing to do.
            guards_.push_back(asio::make_work_guard(c));
        }
        routes_.get("/where", [this](net::Request&) -> asio::awaitable<net::Response> {
            // The answer is the index of the context whose executor runs the handler.
            co_return net::Response::text(200, std::to_string(index_of(co_await asio::this_coro::executor)));
        });
        routes_.get("/where-ws", [this](net::Request&) -> asio::awaitable<net::Response> {
            net::Response res = net::Response::empty(200);
            res.upgrade = [this](net::WebSocket ws) -> asio::awaitable<void> {
                // Set once the upgraded connection starts, from the context it runs on.
                ws_worker_ = index_of(co_await asio::this_coro::executor);
                co_await echo_socket(std::move(ws));
            };
            co_return res;
        });
        net::ServerOptions options;
        options.workers = executors_;
        // Worker 0 is counted as holding one connection more than it has, so it is chosen after
        // the others.
        options.first_worker_reserve = 1;
        // The server's own tasks, including accepting, run on executor 0.
        server_.emplace(executors_[0], routes_.handler(), std::move(options));
    }

    void SetUp() override {
        ASSERT_TRUE(server_->bind("127.0.0.1", 0).has_value());
        // Runs on context 0, the reserved worker.
        asio::co_spawn(contexts_[0], server_->run(), [this](std::exception_ptr) { run_done_.set_value(); });
        // One thread per context; contexts_ is a member and outlives the threads joined in
        // TearDown.
        for (auto& c : contexts_) threads_.emplace_back([&c] { c.run(); });
    }

    // The clients have gone: once the server has drained, nothing is left
    // pending on one context that belongs to another.
    void TearDown() override {
        server_->shutdown();
        // Up to 5 s for run() to finish after shutdown.
        EXPECT_EQ(run_done_.get_future().wait_for(5s), std::future_status::ready);
        // Without the guards, each run() returns once its context has no work left, and the joins
        // below can end.
        guards_.clear();
        for (auto& t : threads_) t.join();
    }

    int index_of(const asio::any_io_executor& ex) const {
        for (size_t i = 0; i < executors_.size(); ++i)
            if (executors_[i] == ex) return static_cast<int>(i);
        // -1 marks an executor that belongs to none of the workers.
        return -1;
    }

    // Which worker serves a request on this connection.
    static std::string where(RawClient& client) {
        client.get("/where");
        return client.read_response().body;
    }

    // Ends a connection and waits until the server has let it go.
    static void hang_up(RawClient& client) {
        // Connection: close makes the server close after this reply, and the wait confirms it has
        // let the connection go before the test opens the next.
        client.get("/where", "Connection: close\r\n");
        EXPECT_EQ(client.read_response().status, 200u);
        EXPECT_TRUE(client.closed_by_peer(2000ms));
    }

    uint16_t port() const { return server_->local_port(); }

    // Each context gets a concurrency hint of 1, matching its one thread.
    std::array<asio::io_context, 3> contexts_{asio::io_context(1), asio::io_context(1), asio::io_context(1)};
    std::vector<asio::any_io_executor> executors_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    net::Router routes_;
    std::optional<net::Server> server_;
    std::atomic<int> ws_worker_{-1};
    std::promise<void> run_done_;
    std::vector<std::thread> threads_;
};

TEST_F(NetWorkers, ConnectionsGoToTheLeastLoadedWorkerAndTheReservedOneLast) {
    RawClient a(port()), b(port()), c(port());
    // With the reserve, the loads start at 1, 0, 0, so a and b go to the empty workers 1 and 2,
    // and c goes to worker 0 once all three count one.
    EXPECT_EQ(where(a), "1");
    EXPECT_EQ(where(b), "2");
    // The first worker counts one more: it is taken once the others hold one.
    EXPECT_EQ(where(c), "0");

    // A connection that has gone frees its place, even though the accept that
    // takes the next one began while it was still there.
    hang_up(b);
    RawClient d(port());
    // b has left worker 2, so its load drops to zero and d goes there.
    EXPECT_EQ(where(d), "2");

    // An upgraded connection counts until it closes, not just while it spoke
    // HTTP. Loads are now 2, 1, 1: the WebSocket goes to worker 1.
    RawClient ws(port());
    ASSERT_TRUE(ws.upgrade("/where-ws"));
    ws.send_ws_frame(1, "ping");
    auto echoed = ws.read_ws_message();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->payload, "ping");
    // The WebSocket handler recorded worker 1, the worker the comment above predicts.
    EXPECT_EQ(ws_worker_.load(), 1);
    hang_up(a);
    RawClient e(port());
    // Worker 1 still counts the WebSocket after a leaves; had it stopped counting, worker 1 would
    // be empty and e would go there.
    EXPECT_EQ(where(e), "2") << "worker 1 still holds the WebSocket";
}

}  // namespace
}  // namespace net_test
