#include "server/ui_rpc/ui_params.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace zel::server::ui_rpc {
namespace {

// "required" as the client sees it: -32602 with the text and no data.
RpcError required(const std::string& keys) {
    return RpcError{jsonrpc::invalid_params_code, keys + " is required", std::nullopt};
}

TEST(UiRpcParams, RequiredStringTakesOnlyUsableText) {
    Json params = Json::parse(R"({
        "padded": "  commit message \n", "blank": " \t\u3000 ", "empty": "", "number": 5, "null": null,
        "array": ["a"], "object": {"a": "b"}, "inner": "a  b"
    })");
    struct Case {
        const char* key;
        std::optional<std::string> want;  // nothing: "{key} is required"
    } cases[] = {
        {"padded", "commit message"}, {"inner", "a  b"},    {"blank", std::nullopt}, {"empty", std::nullopt},
        {"number", std::nullopt},     {"null", std::nullopt}, {"array", std::nullopt}, {"object", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto got = required_string(params, c.key);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), required(c.key));
        }
    }
    // Params that are not an object hold no keys.
    EXPECT_EQ(required_string(Json::array({"message"}), "message").error(), required("message"));
}

TEST(UiRpcParams, AnyKeyTakesTheFirstUsableInTheGivenOrder) {
    struct Case {
        const char* params;
        std::optional<std::string> want;
    } cases[] = {
        // The snake-case key wins when both are usable ...
        {R"({"host_id": " h1 ", "hostId": "h2"})", "h1"},
        // ... and is passed over when it holds only blanks or no text.
        {R"({"host_id": "   ", "hostId": " h2 "})", "h2"},
        {R"({"host_id": 7, "hostId": "h2"})", "h2"},
        {R"({"host_id": null, "hostId": "h2"})", "h2"},
        {R"({"hostId": "h2"})", "h2"},
        {R"({"host_id": "", "hostId": " "})", std::nullopt},
        {R"({"HOST_ID": "h3"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        Json params = Json::parse(c.params);
        EXPECT_EQ(optional_string_any(params, {"host_id", "hostId"}), c.want);
        auto got = required_string_any(params, {"host_id", "hostId"});
        if (c.want)
            EXPECT_EQ(got, *c.want);
        else
            EXPECT_EQ(got.error(), required("host_id or hostId"));
    }
    // The message names every key in the caller's order.
    EXPECT_EQ(required_string_any(Json::object(), {"window_id", "windowId", "id"}).error(),
              required("window_id or windowId or id"));
}

TEST(UiRpcParams, PathsKeepUsableStringsInArrayOrder) {
    struct Case {
        const char* params;
        std::vector<std::string> want;
    } cases[] = {
        {R"({"paths": ["  src/a.txt ", 5, "", "b.txt", null, ["c"], {"p": "d"}, "\t"]})", {"src/a.txt", "b.txt"}},
        // Not sorted nor made unique here: that is the git services' business.
        {R"({"paths": ["z", "a", "z"]})", {"z", "a", "z"}},
        {R"({"paths": "src/a.txt"})", {}},
        {R"({"paths": {"0": "a"}})", {}},
        {R"({"paths": null})", {}},
        {R"({"path": ["a"]})", {}},
        {R"({"paths": []})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_from_params(Json::parse(c.params)), c.want) << c.params;
    EXPECT_EQ(paths_from_params(Json::array({"a"})), std::vector<std::string>{});
}

// --- The notification emitter ---------------------------------------------------

std::string capture_stdout(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(UiRpcNotify, AMissingNamespaceIsLoggedNotFailed) {
    log::init();
    log::set_filter("info");
    boost::asio::io_context io;
    // A server without "/rpc/ui" (one being built or torn down).
    sio::Server without(io.get_executor(), sio::ServerOptions{});
    without.add_namespace("/rpc/conversations",
                          [](sio::Socket, std::optional<sio::Json>) -> boost::asio::awaitable<void> { co_return; });
    std::string logged =
        capture_stdout([&] { emit_rpc_notification(without, "project.agentDiff.added", Json::object()); });
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    EXPECT_NE(logged.find("zel_server::ui_rpc: UI RPC namespace is unavailable for project event fanout"),
              std::string::npos)
        << logged;

    // With the namespace and nobody on it there is nobody to tell, and
    // nothing to warn about.
    sio::Server with(io.get_executor(), sio::ServerOptions{});
    with.add_namespace(std::string(namespace_path),
                       [](sio::Socket, std::optional<sio::Json>) -> boost::asio::awaitable<void> { co_return; });
    logged = capture_stdout([&] { emit_rpc_notification(with, "project.agentDiff.added", Json::object()); });
    EXPECT_EQ(logged, "");
}

}  // namespace
}  // namespace zel::server::ui_rpc
