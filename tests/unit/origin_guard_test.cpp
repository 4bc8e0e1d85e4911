// The origin guard's route patterns for GETs that write.
#include <gtest/gtest.h>

#include "net/guard.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace origin_guard_test {
namespace {

using zel::net::path_matches;

TEST(OriginGuard, WritingGetPatternsMatchWholeSegments) {
    const char* pattern = "/api/conversations/{conversation_id}/meta";
    struct Case {
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"/api/conversations/abc/meta", true},
        {"/api/conversations/a%20b/meta", true},
        {"/api/conversations//meta", false},
        {"/api/conversations/abc/meta/", false},
        {"/api/conversations/abc/metadata", false},
        {"/api/conversations/abc/%6Deta", false},  // the router would not route it either
        {"/api/conversations/a/b/meta", false},
        {"/api/conversations/abc", false},
        {"/api/conversations", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_matches(pattern, c.path), c.matches) << c.path;
}

zel::net::Request get(std::string target, std::string origin) {
    zel::net::Request req;
    req.method = "GET";
    req.target = std::move(target);
    req.headers.add("host", "127.0.0.1:9000");
    if (!origin.empty()) req.headers.add("origin", std::move(origin));
    return req;
}

TEST(OriginGuard, AWritingGetNeedsAnAllowedOrigin) {
    zel::net::OriginPolicy policy;
    policy.host = "127.0.0.1";
    policy.port = std::make_shared<std::atomic<uint16_t>>(9000);
    policy.writing_gets = {"/api/conversations/{conversation_id}/meta"};
    EXPECT_FALSE(guard_allows(policy, get("/api/conversations/x/meta", "http://evil.example")));
    EXPECT_TRUE(guard_allows(policy, get("/api/conversations/x/meta", "http://127.0.0.1:9000")));
    EXPECT_TRUE(guard_allows(policy, get("/api/conversations/x/meta", "")));
    // Plain reads stay open to any page.
    EXPECT_TRUE(guard_allows(policy, get("/api/conversations", "http://evil.example")));
    EXPECT_TRUE(guard_allows(policy, get("/api/conversations/x/transcript", "http://evil.example")));
}

}  // namespace
}  // namespace origin_guard_test
