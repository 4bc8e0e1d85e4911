#include "server/ui_rpc/project_start.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr const char* kNoSuchFile = "No such file or directory (os error 2)";

// HOME and the working directory as a test sets them.
PathContext context(std::optional<std::string> home, std::optional<std::string> cwd = "/srv/app") {
    PathContext c;
    c.env = [home](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "HOME" ? home : std::nullopt;
    };
    c.current_dir = [cwd]() -> Result<std::string> {
        if (!cwd) return fail(Error::from_errno(ENOENT));
        return *cwd;
    };
    return c;
}

TEST(UiRpcLogicalPath, ResolvesAsTheClientMeantIt) {
    struct Case {
        std::optional<std::string> requested;
        std::string fallback;
        std::optional<std::string> home;
        std::string cwd;
        std::string want;
    } cases[] = {
        // "~" and "~/" are the home directory; "~user" is left alone.
        {"~", "/d", "/home/u", "/srv/app", "/home/u"},
        {"~/src", "/d", "/home/u", "/srv/app", "/home/u/src"},
        {"~/", "/d", "/home/u", "/srv/app", "/home/u/"},
        {"~/src", "/d", "/home/u/", "/srv/app", "/home/u/src"},
        {"~//etc", "/d", "/home/u", "/srv/app", "/etc"},
        {"~u/src", "/d", "/home/u", "/srv/app", "/srv/app/~u/src"},
        {"~~", "/d", "/home/u", "/srv/app", "/srv/app/~~"},
        // Without HOME "~" is "." under the working directory.
        {"~", "/d", std::nullopt, "/srv/app", "/srv/app/."},
        {"~/src", "/d", std::nullopt, "/srv/app", "/srv/app/./src"},
        // A HOME that is not valid UTF-8 is read lossily.
        {"~/x", "/d", "/home/\xff", "/srv/app", "/home/\xEF\xBF\xBD/x"},
        // Nothing is normalised: dots, doubled and trailing slashes stay.
        {"/a/../b/", "/d", "/home/u", "/srv/app", "/a/../b/"},
        {"//x//y", "/d", "/home/u", "/srv/app", "//x//y"},
        {"./a/..", "/d", "/home/u", "/srv/app", "/srv/app/./a/.."},
        // The request is trimmed; a blank one gives way to the default.
        {"  /tmp \n", "/d", "/home/u", "/srv/app", "/tmp"},
        {" \t\u3000", "/d", "/home/u", "/srv/app", "/d"},
        {"", "~/proj", "/home/u", "/srv/app", "/home/u/proj"},
        {std::nullopt, "rel", "/home/u", "/srv/app", "/srv/app/rel"},
        // The default is used as it is, padding and all.
        {std::nullopt, " /d ", "/home/u", "/srv/app", "/srv/app/ /d "},
        // Relative paths join the working directory with one slash.
        {"x", "/d", "/home/u", "/", "/x"},
        {"x", "/d", "/home/u", "/srv/app/", "/srv/app/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.value_or("<none>") + " | " + c.fallback);
        std::optional<std::string_view> requested;
        if (c.requested) requested = *c.requested;
        auto got = logical_absolute_path(requested, c.fallback, context(c.home, c.cwd));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->string(), c.want);
    }
}

TEST(UiRpcLogicalPath, AnUnreadableWorkingDirectoryFailsOnlyRelativePaths) {
    auto no_cwd = context("/home/u", std::nullopt);
    for (const char* relative : {"rel", "~u", "."}) {
        auto got = logical_absolute_path(relative, "/d", no_cwd);
        ASSERT_FALSE(got) << relative;
        EXPECT_EQ(got.error().message(), kNoSuchFile);
    }
    // HOME unset turns "~" into a relative path too.
    EXPECT_FALSE(logical_absolute_path("~", "/d", context(std::nullopt, std::nullopt)));
    for (const char* absolute : {"/x", "~", "~/x", " "}) {
        auto got = logical_absolute_path(absolute, "/d", no_cwd);
        EXPECT_TRUE(got) << absolute;
    }
}

// The server's own working directory, removed from under it.
TEST(UiRpcLogicalPath, TheProcessWorkingDirectoryIsReadAtEachCall) {
    auto here = stdfs::current_path();
    auto gone = stdfs::temp_directory_path() / ("zel-ui-rpc-cwd-" + std::to_string(::getpid()));
    stdfs::create_directories(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    auto before = logical_absolute_path("x", "/d");
    stdfs::remove(gone);
    auto after = logical_absolute_path("x", "/d");
    auto absolute = logical_absolute_path("/x", "/d");
    ASSERT_EQ(::chdir(here.c_str()), 0);

    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(*before, gone / "x");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), kNoSuchFile);
    EXPECT_TRUE(absolute);
}

// A data directory with conversations whose records name working
// directories in each of the ways the start directory reads them.
class UiRpcProjectStart : public testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() /
               ("zel-ui-rpc-start-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "cache");
        ServerConfig config;
        config.roots.config_dir = "/cfg/zel";
        handles_.emplace(UiRpcHandles{
            .conversations = ConversationStore(dir_ / "data"),
            .ui_selection = UiSelectionStore::with_cache_dir(dir_ / "cache"),
            .host_ui = HostUiStore(),
            .focused_window = FocusedWindowStore(),
            .config = config,
            .io = {},
        });
        create("c-settings", "/meta/a", Json{{"cwd", "  /work/x \t"}});
        create("c-blank", " /meta/y ", Json{{"cwd", "   "}});
        create("c-number", "/meta/z", Json{{"cwd", 5}});
        create("c-none", std::nullopt, Json::object());
        create("c-corrupt", "/meta/c", Json::object());
        std::ofstream(handles_->conversations.root() / "c-corrupt" / "meta.json", std::ios::trunc) << "{not json";
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    // A record as it may lie on disk: the store keeps its own `cwd` in step
    // with the settings' "cwd", but records written otherwise (by hand, by an
    // older server) need not be.
    void create(const std::string& id, std::optional<std::string> cwd, Json settings) {
        CreateConversationRequest request;
        request.conversation_id = id;
        auto created = handles_->conversations.create(request);
        ASSERT_TRUE(created) << created.error().full();
        ConversationMeta meta = *created;
        meta.cwd = std::move(cwd);
        meta.settings = std::move(settings);
        std::ofstream(handles_->conversations.root() / id / "meta.json", std::ios::trunc) << meta_to_json(meta).dump();
        auto stored = handles_->conversations.load_meta_if_exists(id);
        ASSERT_TRUE(stored && *stored);
        ASSERT_EQ((*stored)->cwd, meta.cwd);
    }

    std::expected<stdfs::path, RpcError> start(const char* params, const PathContext& ctx = context("/home/u")) {
        return project_start_from_params_blocking(*handles_, Json::parse(params), ctx);
    }

    stdfs::path dir_;
    std::optional<UiRpcHandles> handles_;
};

TEST_F(UiRpcProjectStart, DefaultsInOrderAndPathWins) {
    struct Case {
        const char* params;
        std::optional<std::string> host_root;
        std::string want;
    } cases[] = {
        // The conversation's settings "cwd", trimmed, before everything else.
        {R"({"conversation_id": "c-settings"})", "/proj", "/work/x"},
        {R"({"conversation_id": "  c-settings "})", std::nullopt, "/work/x"},
        // A blank or non-text settings "cwd" falls back to the record's own.
        {R"({"conversation_id": "c-blank"})", "/proj", "/meta/y"},
        {R"({"conversation_id": "c-number"})", "/proj", "/meta/z"},
        // No directory, no conversation, an unreadable record or an id that is
        // no usable text: the host's project root, else the configuration.
        {R"({"conversation_id": "c-none"})", "/proj", "/proj"},
        {R"({"conversation_id": "nope"})", "/proj", "/proj"},
        {R"({"conversation_id": "nope"})", std::nullopt, "/cfg/zel"},
        {R"({"conversation_id": "c-corrupt"})", "/proj", "/proj"},
        {R"({"conversation_id": ".."})", "/proj", "/proj"},
        {R"({"conversation_id": "   "})", "/proj", "/proj"},
        {R"({"conversation_id": 7})", std::nullopt, "/cfg/zel"},
        {R"({})", std::nullopt, "/cfg/zel"},
        // A "path" string wins over every default ...
        {R"({"conversation_id": "c-settings", "path": "/tmp"})", "/proj", "/tmp"},
        {R"({"path": " ~/src "})", "/proj", "/home/u/src"},
        {R"({"conversation_id": "c-settings", "path": "sub"})", "/proj", "/srv/app/sub"},
        // ... unless it is blank or of another type.
        {R"({"conversation_id": "c-settings", "path": "  "})", "/proj", "/work/x"},
        {R"({"path": 5})", "/proj", "/proj"},
        {R"({"path": null})", std::nullopt, "/cfg/zel"},
        {R"({"path": ["/tmp"]})", "/proj", "/proj"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        handles_->host_ui.set_project_root(c.host_root, false);
        auto got = start(c.params);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->string(), c.want);
    }
}

TEST_F(UiRpcProjectStart, DefaultsAreResolvedTooAndTheConfigDirectoryIsReadLossily) {
    // A default that is relative or starts with "~" goes the same way as a
    // requested path.
    create("c-relative", std::nullopt, Json{{"cwd", "~/code"}});
    create("c-dot", std::nullopt, Json{{"cwd", "repo"}});
    EXPECT_EQ(start(R"({"conversation_id": "c-relative"})")->string(), "/home/u/code");
    EXPECT_EQ(start(R"({"conversation_id": "c-dot"})")->string(), "/srv/app/repo");

    ServerConfig config = handles_->config;
    config.roots.config_dir = "/cfg/\xff";
    handles_->config = config;
    EXPECT_EQ(start("{}")->string(), "/cfg/\xEF\xBF\xBD");
}

TEST_F(UiRpcProjectStart, AnUnreadableWorkingDirectoryIsAnInternalError) {
    auto no_cwd = context("/home/u", std::nullopt);
    auto failed = start(R"({"path": "relative"})", no_cwd);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (RpcError{jsonrpc::internal_error_code, kNoSuchFile, std::nullopt}));
    // A relative default fails the same way; an absolute start needs no
    // working directory.
    create("c-dot", std::nullopt, Json{{"cwd", "repo"}});
    EXPECT_FALSE(start(R"({"conversation_id": "c-dot"})", no_cwd));
    EXPECT_TRUE(start(R"({"conversation_id": "c-settings"})", no_cwd));
}

TEST_F(UiRpcProjectStart, RequestTasksReadTheRecordOnTheBlockingPool) {
    handles_->host_ui.set_project_root("/proj", false);
    // Keys the start directory does not read are not carried to the pool.
    Json params = Json::parse(R"({"conversation_id": "c-settings", "edits": [1, 2, 3]})");
    asio::io_context io;
    auto cwd = asio::co_spawn(io, conversation_cwd_from_params(*handles_, params), asio::use_future);
    auto from_conversation = asio::co_spawn(io, project_start_from_params(*handles_, params), asio::use_future);
    Json with_path = Json::parse(R"({"conversation_id": "c-settings", "path": "/tmp"})");
    auto from_path = asio::co_spawn(io, project_start_from_params(*handles_, with_path), asio::use_future);
    Json unknown = Json::parse(R"({"conversation_id": "nope"})");
    auto none = asio::co_spawn(io, conversation_cwd_from_params(*handles_, unknown), asio::use_future);
    io.run();
    EXPECT_EQ(cwd.get(), "/work/x");
    EXPECT_EQ(from_conversation.get().value(), "/work/x");
    EXPECT_EQ(from_path.get().value(), "/tmp");
    EXPECT_EQ(none.get(), std::nullopt);
}

}  // namespace
}  // namespace zel::server::ui_rpc
