// The MCP and developer-instructions contexts handed to the adapter: origins,
// default servers, the repository lookups over real folders and git
// repositories, the memory cap and the template composition.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "adapter_protocol/adapter_protocol.hpp"
#include "server/conversation_rpc/agent_context.hpp"
#include "tests/unit/temp_dir.hpp"
#include "tests/unit/test_files.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace agent_context_test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace zel::server;
using namespace zel::server::conversation_rpc;

using zel::test::spit;
using zel::test::TempDir;

// Runs git through the shell with the path in single quotes; a failing ASSERT_EQ here returns only
// from this helper, not from the calling test.
void git_init(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    std::string cmd = "git -C '" + dir.string() + "' init -q";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Inputs with a fixed environment and template candidates inside the fixture,
// so the developer's own HOME or a template in the source tree never leaks in.
AgentContextInputs inputs_with(std::map<std::string, std::string> env, std::vector<stdfs::path> candidates = {}) {
    AgentContextInputs in;
    // Looks names up only in the captured map, so any name not in it reads as unset.
    in.env = [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    // Templates are looked for only in this list.
    in.template_candidates = std::move(candidates);
    return in;
}

ServerConfig config_with(std::string host, uint16_t port) {
    ServerConfig cfg;
    cfg.host = std::move(host);
    cfg.port = port;
    // Fixed to Json so the spindle-blocks default reads json unless a test changes it.
    cfg.socketio_serializer = SocketIoSerializer::Json;
    return cfg;
}

TEST(AgentContext, AppserverOriginNamesAHostTheAgentCanReach) {
    struct Case {
        const char* host;
        const char* origin;
    };
    const Case cases[] = {
        {"127.0.0.1", "http://127.0.0.1:4100"},
        {"0.0.0.0", "http://127.0.0.1:4100"},
        {"", "http://127.0.0.1:4100"},
        {"  ", "http://127.0.0.1:4100"},
        {"::", "http://127.0.0.1:4100"},
        {"[::]", "http://127.0.0.1:4100"},
        {"::1", "http://[::1]:4100"},
        {"[::1]", "http://[::1]:4100"},
        {" fe80::2 ", "http://[fe80::2]:4100"},
        {" 10.1.2.3 ", "http://10.1.2.3:4100"},
        {"localhost", "http://localhost:4100"},
    };
    for (const auto& c : cases) EXPECT_EQ(appserver_origin(c.host, 4100), c.origin) << "host '" << c.host << "'";
}

TEST(AgentContext, McpContextWithoutHostIntegrationHasOnlyTheBlocksServer) {
    const json settings = {{"mcp_servers", {{"fs", {{"command", "fs-mcp"}}}}}, {"cwd", " /from/settings "},
                           {"ze2_mcp_integration", "true"}};
    auto ctx = build_mcp_context(config_with("0.0.0.0", 8123), "c1", settings, std::string("   "));
    auto wire = zel::adapter_protocol::to_json(ctx);
    ASSERT_TRUE(wire);
    // A blank given cwd falls back to the settings' cwd, trimmed; the string
    // "true" does not switch the host's server on.
    EXPECT_EQ(*wire, json::parse(R"({
        "conversation_id": "c1",
        "cwd": "/from/settings",
        "requested_servers": {"fs": {"command": "fs-mcp"}},
        "defaults": {"spindle-blocks": {
            "enabled_by_default": true, "eager_load_tools": true, "transport": "stdio",
            "appserver_origin": "http://127.0.0.1:8123", "socketio_serializer": "json",
            "conversation_id": "c1", "cwd": "/from/settings"}}
    })"));
}

TEST(AgentContext, McpContextWithHostIntegration) {
    struct Case {
        json base_url;  // null: left out
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "http://127.0.0.1:8089"},
        {"  ", "http://127.0.0.1:8089"},
        {42, "http://127.0.0.1:8089"},
        {" http://host.test:9000/mcp ", "http://host.test:9000/mcp"},
    };
    for (const auto& c : cases) {
        // mcp_servers is not an object, so no servers are requested.
        json settings = {{"ze2_mcp_integration", true}, {"mcp_servers", "not an object"}};
        if (!c.base_url.is_null()) settings["ze2_base_url"] = c.base_url;
        // An already bracketed IPv6 host keeps a single pair of brackets in the origin.
        auto cfg = config_with("[::1]", 9);
        cfg.socketio_serializer = SocketIoSerializer::MessagePack;
        // The given cwd is trimmed and goes into both ctx.cwd and the spindle-blocks default.
        auto ctx = build_mcp_context(cfg, "c2", settings, std::string(" /work "));
        EXPECT_EQ(ctx.cwd, stdfs::path("/work"));
        EXPECT_TRUE(ctx.requested_servers.empty());
        EXPECT_EQ(ctx.defaults["ze2-mcp"],
                  (json{{"enabled_by_default", true}, {"transport", "http"}, {"base_url", c.expected}}));
        EXPECT_EQ(ctx.defaults["spindle-blocks"]["appserver_origin"], "http://[::1]:9");
        // MessagePack is written as msgpack.
        EXPECT_EQ(ctx.defaults["spindle-blocks"]["socketio_serializer"], "msgpack");
        EXPECT_EQ(ctx.defaults["spindle-blocks"]["cwd"], "/work");
    }
    // Neither a cwd nor settings: no cwd anywhere.
    auto bare = build_mcp_context(config_with("127.0.0.1", 1), "c3", json(), std::nullopt);
    EXPECT_FALSE(bare.cwd);
    EXPECT_FALSE(bare.defaults["spindle-blocks"].contains("cwd"));
}

TEST(AgentContext, NothingToLookUpGivesAnEmptyContext) {
    auto in = inputs_with({});
    // Null, empty and blank-cwd settings each give no folder, so no lookup runs and every field
    // stays empty or false.
    for (const json& settings : {json(), json::object(), json{{"cwd", "   "}}}) {
        auto ctx = build_devins_context(settings, std::nullopt, in);
        ASSERT_TRUE(ctx) << ctx.error().full();
        EXPECT_FALSE(ctx->cwd || ctx->repo_root || ctx->repo_memory_path || ctx->effective || ctx->template_path);
        EXPECT_FALSE(ctx->repo_memory_exists || ctx->repo_memory_truncated || ctx->ze2_enabled);
    }
    // A blank given cwd is taken as given and says nothing, even when the
    // settings name a folder.
    TempDir t;
    auto ctx = build_devins_context(json{{"cwd", t.path().string()}}, std::string("  "), in);
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->cwd);
}

TEST(AgentContext, RepositoryRootComesFromGitThenFromMarkers) {
    TempDir t;
    const stdfs::path repo = t.path() / "repo";
    git_init(repo);
    spit(repo / "src" / "main.cpp", "int main() {}\n");
    // The memory text has blanks around it.
    spit(repo / ".repo_memory.md", "\n  remember the build flags  \n");

    const stdfs::path plain = t.path() / "plain" / "deep";
    stdfs::create_directories(plain);

    // Nested folders outside any repository: the nearest folder holding
    // either marker wins; the memory file counts as a marker too.
    const stdfs::path marked = t.path() / "marked";
    spit(marked / ".spindle.toml", "");
    spit(marked / "a" / ".repo_memory.md", "inner memory");
    stdfs::create_directories(marked / "a" / "b" / "c");
    stdfs::create_directories(marked / "x" / "y");

    struct Case {
        stdfs::path given;
        stdfs::path cwd;
        stdfs::path root;
        bool memory_exists;
    };
    // A file given as cwd yields its folder; the git root is compared in canonical form; with
    // neither git nor a marker the cwd is its own root; for c, marked/a wins over marked because
    // it holds the memory file.
    const Case cases[] = {
        {repo / "src" / "main.cpp", repo / "src", stdfs::canonical(repo), true},
        {repo / "src", repo / "src", stdfs::canonical(repo), true},
        {plain, plain, plain, false},
        {marked / "a" / "b" / "c", marked / "a" / "b" / "c", marked / "a", true},
        {marked / "x" / "y", marked / "x" / "y", marked, false},
    };
    auto in = inputs_with({});
    for (const auto& c : cases) {
        auto ctx = build_devins_context(json::object(), c.given.string(), in);
        ASSERT_TRUE(ctx) << ctx.error().full();
        EXPECT_EQ(ctx->cwd, c.cwd) << c.given;
        EXPECT_EQ(ctx->repo_root, c.root) << c.given;
        // The memory path is root/.repo_memory.md in every case, whether or not the file exists.
        EXPECT_EQ(ctx->repo_memory_path, c.root / ".repo_memory.md") << c.given;
        EXPECT_EQ(ctx->repo_memory_exists, c.memory_exists) << c.given;
        // Without the host integration the memory never reaches the agent.
        EXPECT_FALSE(ctx->effective) << c.given;
        // With integration off, no template is looked up.
        EXPECT_FALSE(ctx->template_path) << c.given;
    }
}

TEST(AgentContext, HomeExpansion) {
    TempDir t;
    struct Case {
        std::map<std::string, std::string> env;
        std::string given;
        stdfs::path cwd;
    };
    // ~ and ~/ expand from HOME after trimming, or from . when HOME is unset; ~user is left as
    // written.
    const Case cases[] = {
        {{{"HOME", t.path().string()}}, "~", t.path()},
        {{{"HOME", t.path().string()}}, " ~/proj ", t.path() / "proj"},
        {{}, "~", stdfs::path(".")},
        {{}, "~/proj", stdfs::path(".") / "proj"},
        {{{"HOME", t.path().string()}}, "~user", stdfs::path("~user")},
    };
    for (const auto& c : cases) {
        auto ctx = build_devins_context(json::object(), c.given, inputs_with(c.env));
        ASSERT_TRUE(ctx) << ctx.error().full();
        EXPECT_EQ(ctx->cwd, c.cwd) << c.given;
    }
}

TEST(AgentContext, RepoMemoryIsCappedOnACharacterBoundary) {
    struct Case {
        std::string content;
        bool truncated;
        std::string kept;  // the memory as the template composition shows it
    };
    // limit - 1 bytes of m, so one more byte reaches the limit exactly.
    const std::string fill(repo_memory_limit - 1, 'm');
    // In case two the two bytes of é sit at offsets limit-1 and limit, crossing the cap, so both
    // are dropped; in case three the four bytes span limit-2 to limit+1, so all four are dropped
    // and limit-2 bytes are kept.
    const Case cases[] = {
        // Exactly at the limit: whole.
        {fill + "z", false, fill + "z"},
        // A two-byte character straddles the limit: it goes whole.
        {fill + "\xC3\xA9" + "tail", true, fill},
        // A four-byte character that starts two bytes before the limit.
        {std::string(repo_memory_limit - 2, 'm') + "\xF0\x9F\x98\x80", true, std::string(repo_memory_limit - 2, 'm')},
        // Blanks only: the file exists and says nothing.
        {" \n\t \n", false, ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        // The marker makes the temporary folder the repository root, so the memory is read from
        // it.
        spit(t.path() / ".spindle.toml", "");
        spit(t.path() / ".repo_memory.md", c.content);
        spit(t.path() / "tmpl.md", "T");
        // The template is named through the environment variable.
        auto in = inputs_with({{"ZE2_DEVELOPER_MESSAGE_TEMPLATE_PATH", (t.path() / "tmpl.md").string()}});
        // Only the boolean true turns the integration on, and with it the memory is added to the
        // effective text.
        auto ctx = build_devins_context(json{{"ze2_mcp_integration", true}}, t.path().string(), in);
        ASSERT_TRUE(ctx) << ctx.error().full();
        EXPECT_TRUE(ctx->repo_memory_exists);
        EXPECT_EQ(ctx->repo_memory_truncated, c.truncated) << c.content.size();
        ASSERT_TRUE(ctx->effective);
        // The result is the template, a blank line, then the memory; blank memory adds nothing and
        // leaves just T.
        EXPECT_EQ(*ctx->effective, c.kept.empty() ? std::string("T") : "T\n\n" + c.kept) << c.content.size();
    }
}

TEST(AgentContext, UnreadableMemoryFailsTheBuild) {
    TempDir t;
    // 0xFF and 0xFE never occur in UTF-8, so reading fails, and the error names the file.
    spit(t.path() / ".repo_memory.md", "ok \xFF\xFE not text");
    auto ctx = build_devins_context(json::object(), t.path().string(), inputs_with({}));
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message(), "failed to read repo memory " + (t.path() / ".repo_memory.md").string());
}

TEST(AgentContext, EffectiveInstructionsCompose) {
    struct Case {
        const char* name;
        std::string templ;
        json user;  // null: no developer_instructions
        std::string memory;
        std::string effective;
    };
    // Each part is trimmed and the parts are joined by a blank line; a part whose text already
    // appears in the user text is not added again.
    const Case cases[] = {
        {"template alone", "  TEMPLATE  ", nullptr, "", "TEMPLATE"},
        {"blank user", "TEMPLATE", "   ", "", "TEMPLATE"},
        {"template then user", "TEMPLATE", " be brief ", "", "TEMPLATE\n\nbe brief"},
        {"user already holds template", "TEMPLATE", "first\nTEMPLATE\nlast", "", "first\nTEMPLATE\nlast"},
        {"memory appended", "TEMPLATE", "be brief", "  MEM  ", "TEMPLATE\n\nbe brief\n\nMEM"},
        {"memory already present", "TEMPLATE", "see MEM here", "MEM", "TEMPLATE\n\nsee MEM here"},
        {"memory without user", "TEMPLATE", nullptr, "MEM", "TEMPLATE\n\nMEM"},
    };
    for (const auto& c : cases) {
        TempDir t;
        spit(t.path() / ".spindle.toml", "");
        if (!c.memory.empty()) spit(t.path() / ".repo_memory.md", c.memory);
        spit(t.path() / "tmpl.md", c.templ);
        json settings = {{"ze2_mcp_integration", true}};
        if (!c.user.is_null()) settings["developer_instructions"] = c.user;
        // Candidates are tried in order, so the missing one is skipped and tmpl.md is used.
        auto in = inputs_with({}, {t.path() / "missing.md", t.path() / "tmpl.md"});
        auto ctx = build_devins_context(settings, t.path().string(), in);
        ASSERT_TRUE(ctx) << c.name << ": " << ctx.error().full();
        EXPECT_EQ(ctx->effective, c.effective) << c.name;
        EXPECT_EQ(ctx->template_path, t.path() / "tmpl.md") << c.name;
        EXPECT_TRUE(ctx->ze2_enabled) << c.name;
    }

    // Without the integration the user text stands alone and no template is
    // looked for, even when none exists.
    TempDir t;
    spit(t.path() / ".repo_memory.md", "MEM");
    // The string true leaves the integration off, so neither the template nor the memory is added.
    auto ctx = build_devins_context(json{{"developer_instructions", " mine "}, {"ze2_mcp_integration", "true"}},
                                    t.path().string(), inputs_with({}));
    ASSERT_TRUE(ctx) << ctx.error().full();
    EXPECT_EQ(ctx->effective, "mine");
    EXPECT_EQ(ctx->user, "mine");
    EXPECT_FALSE(ctx->ze2_enabled);
    EXPECT_FALSE(ctx->template_path);
}

TEST(AgentContext, TemplateFailures) {
    TempDir t;
    spit(t.path() / "empty.md", " \n\n ");
    spit(t.path() / "good.md", "T");
    const std::string missing = (t.path() / "nope.md").string();
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<stdfs::path> candidates;
        std::string message;  // empty: success
    };
    // An environment path wins over the candidates even when it is missing; a folder counts as not
    // found; with no environment path the message carries no path; an empty variable falls through
    // to the candidates, where the first existing one is used; a blank template fails and names
    // its path.
    const Case cases[] = {
        {{{"ZE2_DEVELOPER_MESSAGE_TEMPLATE_PATH", missing}}, {t.path() / "good.md"},
         "ZE2 developer message template not found: " + missing},
        {{{"ZE2_DEVELOPER_MESSAGE_TEMPLATE_PATH", t.path().string()}}, {}, 
         "ZE2 developer message template not found: " + t.path().string()},
        {{}, {t.path() / "nope.md"}, "ZE2 developer message template not found"},
        {{{"ZE2_DEVELOPER_MESSAGE_TEMPLATE_PATH", ""}}, {t.path() / "empty.md"},
         "ZE2 developer message template is empty: " + (t.path() / "empty.md").string()},
        {{{"ZE2_DEVELOPER_MESSAGE_TEMPLATE_PATH", ""}}, {t.path() / "nope.md", t.path() / "good.md"}, ""},
    };
    for (const auto& c : cases) {
        // There is no cwd, so only the template lookup can fail.
        auto ctx = build_devins_context(json{{"ze2_mcp_integration", true}}, std::nullopt, inputs_with(c.env, c.candidates));
        if (c.message.empty()) {
            ASSERT_TRUE(ctx) << ctx.error().full();
            EXPECT_EQ(ctx->template_path, t.path() / "good.md");
        } else {
            ASSERT_FALSE(ctx) << c.message;
            EXPECT_EQ(ctx.error().message(), c.message);
        }
    }
}

// A git that hangs must not hold the request: it is killed at the limit and
// the marker walk decides.
TEST(AgentContext, HangingGitIsCutOffAtTheLimit) {
    TempDir t;
    // A fake git on PATH that sleeps for 30 seconds.
    spit(t.path() / "bin" / "git", "#!/bin/sh\nexec /bin/sleep 30\n");
    ::chmod((t.path() / "bin" / "git").c_str(), 0755);
    spit(t.path() / "work" / ".spindle.toml", "");
    stdfs::create_directories(t.path() / "work" / "sub");
    // PATH is saved so it can be restored after the build.
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (t.path() / "bin").c_str(), 1);

    auto in = inputs_with({});
    // Git gets 200ms before it is killed.
    in.git_limit = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    auto ctx = build_devins_context(json::object(), (t.path() / "work" / "sub").string(), in);
    const auto took = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", saved.c_str(), 1);

    ASSERT_TRUE(ctx) << ctx.error().full();
    // The marker walk finds .spindle.toml in work, one folder above sub.
    EXPECT_EQ(ctx->repo_root, t.path() / "work");
    // At least the limit and well under the 30 second sleep, so git was cut off.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace agent_context_test
