// What the host's acknowledgements mean: the JSON-RPC envelope is looked for
// in the argument list, its error or result read; and the log previews of
// requests and answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "base/text.hpp"
#include "server/host/sidebar_ipc.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

using Json = nlohmann::json;

// The acknowledgement value is the host's argument list as one array.
Json nest(Json value, int arrays) {
    for (int i = 0; i < arrays; ++i) value = Json::array({std::move(value)});
    return value;
}

struct EnvelopeCase {
    const char* name;
    Json ack_value;
    // A result, or the error's message.
    std::variant<Json, std::string> expected;
};

TEST(SidebarRpcResult, ReadsTheEnvelopeOfAnAcknowledgement) {
    const std::string not_envelope = "sidebar RPC sidebar.cwd.get ack is not a JSON-RPC envelope";
    const std::string failed = "sidebar RPC sidebar.cwd.get failed";
    const Json result{{"cwd", "/w"}};
    const Json full{{"jsonrpc", "2.0"}, {"id", "zel-rs-sidebar-1"}, {"result", result}};
    const EnvelopeCase cases[] = {
        {"one envelope argument", Json::array({full}), result},
        {"four arrays counting the argument list", nest(Json{{"result", 7}}, 4), Json(7)},
        {"five arrays", nest(Json{{"result", 7}}, 5), not_envelope},
        {"arguments before the envelope are skipped", Json::array({"hello", Json{{"result", 1}}}), Json(1)},
        {"the first envelope in document order wins",
         Json::array({Json::array({Json{{"result", "inner"}}}), Json{{"result", "outer"}}}), Json("inner")},
        {"jsonrpc alone gives null", Json::array({Json{{"jsonrpc", "2.0"}}}), Json(nullptr)},
        {"jsonrpc with a trailing blank is no envelope", Json::array({Json{{"jsonrpc", "2.0 "}}}), not_envelope},
        {"jsonrpc as a number is no envelope", Json::array({Json{{"jsonrpc", 2}}}), not_envelope},
        {"a result of null is a null result", Json::array({Json{{"result", nullptr}}}), Json(nullptr)},
        {"an error of null fails even beside a result", Json::array({Json{{"error", nullptr}, {"result", 1}}}), failed},
        {"an error message is trimmed", Json::array({Json{{"error", {{"code", 1}, {"message", "  no cwd \n"}}}}}),
         std::string("no cwd")},
        {"a blank error message", Json::array({Json{{"error", {{"message", "   "}}}}}), failed},
        {"an error message that is not a string", Json::array({Json{{"error", {{"message", 5}}}}}), failed},
        {"an error that is a string", Json::array({Json{{"error", "boom"}}}), failed},
        {"an envelope nested under a member is not searched", Json::array({Json{{"data", {{"result", 1}}}}}),
         not_envelope},
        {"an empty argument list", Json::array(), not_envelope},
        {"a bare string", Json("text"), not_envelope},
        {"an unsuccessful result is still a result", Json::array({Json{{"result", {{"ok", false}}}}}),
         Json{{"ok", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = sidebar_rpc_result("sidebar.cwd.get", c.ack_value);
        if (const Json* want = std::get_if<Json>(&c.expected)) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *want);
        } else {
            ASSERT_FALSE(got) << got->dump();
            EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
        }
    }
}

TEST(SidebarRpcResult, ExplicitlyNotOkOnlyForTheBooleanFalse) {
    const std::pair<Json, bool> cases[] = {
        {Json{{"ok", false}}, true},
        {Json{{"ok", false}, {"error", "x"}}, true},
        {Json{{"ok", true}}, false},
        {Json{{"ok", "false"}}, false},
        {Json{{"ok", 0}}, false},
        {Json{{"ok", nullptr}}, false},
        {Json::object(), false},
        {Json::array({Json{{"ok", false}}}), false},
        {Json(false), false},
        {Json(nullptr), false},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(rpc_result_explicitly_not_ok(value), expected) << value;
}

TEST(SidebarRpcResult, AckPayloadIsTheArgumentListUnlessBinary) {
    sio::AckPayload text{Json::array({Json{{"result", 1}}, "more"}), false};
    EXPECT_EQ(payload_first_value(text), text.args);
    sio::AckPayload empty{Json::array(), false};
    EXPECT_EQ(payload_first_value(empty), Json::array());
    sio::AckPayload binary{Json::array({Json::binary({1, 2, 3})}), true};
    EXPECT_EQ(payload_first_value(binary), std::nullopt);
}

TEST(SidebarLogPreview, CutsLongValuesOnACharacterBoundaryAndTellsTheSize) {
    Json small{{"path", "/a"}};
    EXPECT_EQ(log_preview(small), small.dump());

    // 1,020 bytes of text then a run of three-byte characters: the cut at
    // 1 KiB falls inside one of them and must step back before it.
    std::string text(1020, 'a');
    for (int i = 0; i < 200; ++i) text += "\xE2\x82\xAC";  // U+20AC
    Json big = text;
    const std::string full = big.dump();
    const std::string preview = log_preview(big);
    const std::string suffix = "… (" + std::to_string(full.size()) + " bytes)";
    ASSERT_GT(preview.size(), suffix.size());
    EXPECT_EQ(preview.substr(preview.size() - suffix.size()), suffix);
    const std::string head = preview.substr(0, preview.size() - suffix.size());
    EXPECT_LE(head.size(), 1024u);
    EXPECT_GE(head.size(), 1022u);
    EXPECT_EQ(full.substr(0, head.size()), head);
    EXPECT_TRUE(text::valid_utf8(preview));

    // Text that is not UTF-8 is shown, not thrown over.
    Json invalid = std::string("\xFF\xFE");
    EXPECT_FALSE(log_preview(invalid).empty());
}

TEST(SidebarRegistration, ParamsNameTheServerAndItsCapabilitiesOnly) {
    EXPECT_EQ(sidebar_registration_params(),
              Json::parse(R"({"role": "iframe", "app": "zel-rs", "app_id": "zel-rs", "appId": "zel-rs",
                              "client_id": "zel-rs-backend", "clientId": "zel-rs-backend", "agentEdits": true,
                              "capabilities": ["agentEdits", "sidebar.agentEdits", "sidebar.window.focused"]})"));
}

}  // namespace
}  // namespace zel::server::host
