// The pure steps of the "/rpc/settings" methods: how ids, conversations and
// sessions are resolved from the params, the package helpers, the Cairn probe
// and the confinement of schema paths. The wire behaviour is tested on the
// built binary (tests/integration/test_settings_rpc.py).
#include "server/extensions/settings_methods.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zel::server::settings {
namespace {

namespace stdfs = std::filesystem;

// A typed empty optional for the cases and EXPECT_EQ comparisons below.
std::optional<std::string> none() { return std::nullopt; }

TEST(SettingsParams, ExtensionIdParamReadsAgentOnlyWhenExtensionIdIsAbsent) {
    struct Case {
        const char* params;
        std::optional<std::string> expected;
    };
    // An extension_id key that is present in any form, even empty, blank, numeric or null, keeps
    // "agent" from being read. Trimming also removes the no-break and ideographic spaces around
    // "y".
    const Case cases[] = {
        {R"({"extension_id": "  x \t"})", "x"},
        {R"({"agent": "x"})", "x"},
        {R"({"agent": "x", "extension_id": ""})", none()},
        {R"({"agent": "x", "extension_id": "   "})", none()},
        {R"({"agent": "x", "extension_id": 5})", none()},
        {R"({"agent": "x", "extension_id": null})", none()},
        {R"({"agent": " "})", none()},
        {R"({"extension_id": "\u00a0y\u3000"})", "y"},  // Unicode white space is trimmed too
        {R"({})", none()},
    };
    for (const auto& c : cases) {
        auto params = Json::parse(c.params);
        EXPECT_EQ(extension_id_param(params), c.expected) << c.params;
        // The required form gives the same id, or the JSON-RPC invalid-params error (-32602) when
        // extension_id_param found none.
        auto required = require_extension_id(params);
        if (c.expected) {
            EXPECT_EQ(required, *c.expected);
        } else {
            ASSERT_FALSE(required) << c.params;
            EXPECT_EQ(required.error(), jsonrpc::RpcError::make(-32602, "extension_id is required"));
        }
    }
}

TEST(SettingsParams, InternalErrorsCarryTheOutermostMessageOnly) {
    // The outer context wraps the adapter's message; only the outer one should reach the client.
    auto error = Error("adapter RPC error -5: nope").context("failed to initialize extension");
    EXPECT_EQ(internal_rpc_error(error), jsonrpc::RpcError::make(-32603, "failed to initialize extension"));
    // No data field is attached, so the inner adapter text is not sent.
    EXPECT_FALSE(internal_rpc_error(error).data);
    try {
        // The unclosed brace makes the parser throw; FAIL only runs if it somehow did not.
        auto parsed = Json::parse("{");
        FAIL() << parsed.dump();
    } catch (const Json::exception& e) {
        auto rpc = internal_rpc_error(e);
        EXPECT_EQ(rpc.code, -32603);
        EXPECT_NE(rpc.message.find("line 1, column 2"), std::string::npos) << rpc.message;
    }
}

ConversationMeta meta_with(std::optional<std::string> extension, std::optional<std::string> agent_type,
                           Json settings = Json::object()) {
    // Only id, extension, agent type and settings are set; session fields stay at their defaults
    // unless a test sets them.
    ConversationMeta meta;
    meta.conversation_id = "c1";
    meta.extension_id = std::move(extension);
    meta.agent_type = std::move(agent_type);
    meta.settings = std::move(settings);
    return meta;
}

// A stored extension_id is trimmed and used; only when it is absent is agent_type tried. A blank
// extension_id skips agent_type but still falls to settings.agent, trimmed; an empty agent_type
// falls there too, and a non-string agent gives none.
TEST(SettingsConversation, ConversationExtensionDoesNotFallFromABlankIdToTheAgentType) {
    EXPECT_EQ(conversation_extension(meta_with(" e ", "a")), "e");
    EXPECT_EQ(conversation_extension(meta_with(std::nullopt, " a ")), "a");
    EXPECT_EQ(conversation_extension(meta_with(" ", "a")), none());
    EXPECT_EQ(conversation_extension(meta_with(" ", "a", {{"agent", " s "}})), "s");
    EXPECT_EQ(conversation_extension(meta_with(std::nullopt, "", {{"agent", "s"}})), "s");
    EXPECT_EQ(conversation_extension(meta_with(std::nullopt, std::nullopt, {{"agent", 3}})), none());
}

TEST(SettingsConversation, PlanTakesTheConversationsExtensionWhenExtensionIdIsBlank) {
    auto meta = meta_with("conv-ext", std::nullopt);
    auto params = Json::parse(R"({"extension_id": " ", "agent": "agent-ext"})");
    // A blank extension_id param counts as absent, so the conversation's extension "conv-ext" is
    // used, not the "agent" param; the adapter params then hold only the two ids.
    auto plan = plan_request(params, "c1", meta);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->to_adapter_params(), Json::parse(R"({"conversation_id": "c1", "extension_id": "conv-ext"})"));

    // The provider-info request reads "agent" itself when the id is blank.
    auto info = provider_info_request(params, std::string("c1"), meta);
    // Unlike plan_request, this request takes "agent-ext" from the params before the
    // conversation's extension.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->extension_id, "agent-ext");

    // With no conversation meta the id is named in the error; with meta but no extension anywhere
    // the required-extension message comes back.
    EXPECT_EQ(plan_request(params, "gone", std::nullopt).error().message, "Conversation not found: gone");
    EXPECT_EQ(plan_request(Json::object(), "c1", meta_with(std::nullopt, std::nullopt)).error().message,
              "extension_id or conversation extension is required");
}

TEST(SettingsConversation, ProviderSessionIdComesFromTheFirstKeyPresentThenTheStoredSession) {
    auto meta = meta_with("e", std::nullopt, {{"model", "m"}});
    meta.thread_id = "stored-thread";
    meta.provider_session_id = "stored-session";
    struct Case {
        const char* params;
        bool with_meta;
        Json expected;
    };
    // Each case's expected params repeat the chosen id under both provider_session_id and
    // thread_id, and copy the stored settings. A present but blank provider_session_id stops the
    // param search, so the stored session is used; a param thread_id is trimmed.
    const Case cases[] = {
        // A blank provider_session_id hides thread_id: the stored session is used.
        {R"({"provider_session_id": "", "thread_id": "t"})", true,
         Json::parse(R"({"conversation_id": "c1", "extension_id": "e", "provider_session_id": "stored-session",
                         "settings": {"model": "m"}, "thread_id": "stored-session"})")},
        {R"({"thread_id": " t "})", true,
         Json::parse(R"({"conversation_id": "c1", "extension_id": "e", "provider_session_id": "t",
                         "settings": {"model": "m"}, "thread_id": "t"})")},
        // A conversation that does not exist: the id still goes, no session.
        {R"({"extension_id": "e"})", false,
         Json::parse(R"({"conversation_id": "c1", "extension_id": "e", "settings": {}})")},
    };
    for (const auto& c : cases) {
        auto request = provider_info_request(Json::parse(c.params), std::string("c1"),
                                             c.with_meta ? std::optional(meta) : std::nullopt);
        ASSERT_TRUE(request) << c.params;
        EXPECT_EQ(request->to_adapter_params(), c.expected) << c.params;
    }
    // With no stored provider_session_id, the stored thread_id is the fallback.
    meta.provider_session_id.reset();
    auto request = provider_info_request(Json::object(), std::string("c1"), meta);
    EXPECT_EQ(request->provider_session_id, "stored-thread");
}

TEST(SettingsConversation, RuntimeOptionsFallBackToTheActiveExtension) {
    // With no params and no conversation, the active extension passed last is used; the request
    // carries empty settings.
    auto request = runtime_options_request(Json::object(), std::nullopt, std::nullopt, std::string("first-active"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->to_adapter_params(), Json::parse(R"({"extension_id": "first-active", "settings": {}})"));
    // With no active extension either, the error is JSON-RPC invalid params (-32602).
    EXPECT_EQ(runtime_options_request(Json::object(), std::nullopt, std::nullopt, std::nullopt).error(),
              jsonrpc::RpcError::make(-32602, "extension_id or active extension is required"));
}

ExtensionRegistryEntry entry_with(std::string id, Json capabilities = Json::object(), bool active = true) {
    ExtensionRegistryEntry entry;
    entry.id = std::move(id);
    entry.capabilities = std::move(capabilities);
    entry.active = active;
    return entry;
}

TEST(SettingsLiveSession, ThreadIdComesBeforeTheStoredProviderSession) {
    auto meta = meta_with("e", std::nullopt, {{"k", 1}});
    meta.thread_id = "thread";
    meta.provider_session_id = "session";
    // Stands in for the registry: only "e" is known.
    auto lookup = [](const std::string& id) -> std::optional<ExtensionRegistryEntry> {
        if (id == "e") return entry_with("e");
        return std::nullopt;
    };
    // Here the stored thread_id comes before the stored provider_session_id, the opposite of
    // provider_info_request's order, and again the same id goes under both keys.
    auto request = live_session_request(Json::object(), "c1", meta, lookup);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->to_adapter_params(),
              Json::parse(R"({"conversation_id": "c1", "extension_id": "e", "provider_session_id": "thread",
                              "settings": {"k": 1}, "thread_id": "thread"})"));
    // An extension named in the params must be found through the lookup.
    EXPECT_EQ(live_session_request(Json{{"extension_id", "nope"}}, "c1", meta, lookup).error().message,
              "Extension not found: nope");

    // The unsupported reply echoes the request's ids and adds fixed flags: ok true, not supported,
    // not loaded, transport "rpc".
    auto unsupported = unsupported_live_session_response(*request);
    EXPECT_EQ(unsupported, Json::parse(R"({"conversation_id": "c1", "extension_id": "e", "loaded": false, "ok": true,
                                           "provider_session_id": "thread", "state": "unsupported",
                                           "supported": false, "transport": "rpc", "unload_supported": false})"));
}

TEST(SettingsLiveSession, CapabilityFlagReadsTheCamelCaseKeyOnlyWhenSnakeCaseIsAbsent) {
    // Only boolean true enables the flag; a present snake_case key, even false, hides the
    // camelCase key.
    const std::pair<const char*, bool> cases[] = {
        {R"({"live_session_request": true})", true},
        {R"({"liveSessionRequest": true})", true},
        {R"({"live_session_request": false, "liveSessionRequest": true})", false},
        {R"({"live_session_request": "true"})", false},
        {R"({"live_session_request": 1})", false},
        {R"({})", false},
    };
    for (const auto& [caps, expected] : cases)
        EXPECT_EQ(live_session_request_enabled(entry_with("e", Json::parse(caps))), expected) << caps;
}

TEST(SettingsPackages, AffectedExtensionIsTheFirstStringFound) {
    struct Case {
        const char* result;
        const char* params;
        std::optional<std::string> expected;
    };
    // The search runs top-level extension_id, then result.extension_id, then the params;
    // non-string values and a non-object result are skipped, and the first string found is
    // trimmed.
    const Case cases[] = {
        {R"({"extension_id": "a", "result": {"extension_id": "b"}})", R"({"extension_id": "c"})", "a"},
        {R"({"ok": true, "result": {"extension_id": " b "}})", R"({"extension_id": "c"})", "b"},
        {R"({"extension_id": 7})", R"({"extension_id": "c"})", "c"},
        // A blank string found first ends the search.
        {R"({"extension_id": "  ", "result": {"extension_id": "b"}})", R"({"extension_id": "c"})", none()},
        {R"({"result": "x"})", R"({})", none()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(package_result_extension_id(Json::parse(c.result), Json::parse(c.params)), c.expected) << c.result;
}

TEST(SettingsPackages, GatewayIsTheFirstActiveEntryElseTheFirst) {
    // An empty registry has no gateway; otherwise the first active entry's id wins, else the first
    // entry's.
    EXPECT_EQ(package_gateway({}), none());
    EXPECT_EQ(package_gateway({entry_with("a", {}, false), entry_with("b", {}, true), entry_with("c", {}, true)}), "b");
    EXPECT_EQ(package_gateway({entry_with("a", {}, false), entry_with("b", {}, false)}), "a");
}

TEST(SettingsProbe, SecretShowsOnlyPresenceAndLength) {
    CairnConfig cairn;
    // The probe must report the secret's length without echoing it; the dump is searched for a run
    // of its characters.
    cairn.secret = std::string(64, 'S');
    cairn.base_dir = "";
    cairn.run_id = "run-1";
    auto probe = cairn_config_probe(cairn);
    EXPECT_EQ(probe["CAIRN_SECRET"], Json::parse(R"({"length": 64, "present": true})"));
    EXPECT_EQ(probe.dump().find("SSSS"), std::string::npos);
    // An empty value is reported as not present but keeps the empty string; an unset one (repo
    // fingerprint) has a null value.
    EXPECT_EQ(probe["CAIRN_BASE_DIR"], Json::parse(R"({"present": false, "value": ""})"));
    EXPECT_EQ(probe["CAIRN_RUN_ID"], Json::parse(R"({"present": true, "value": "run-1"})"));
    EXPECT_EQ(probe["CAIRN_REPO_FINGERPRINT"], Json::parse(R"({"present": false, "value": null})"));
    EXPECT_EQ(cairn_config_probe(CairnConfig{})["CAIRN_SECRET"], Json::parse(R"({"length": 0, "present": false})"));
    // The probe holds six keys; four are checked above.
    EXPECT_EQ(probe.size(), 6u);
}

// An extension root with one extension "ext" holding forms/a.json, a linked
// directory and a linked file, and a file outside the extension.
class SchemaPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place with a unique directory name, so the fixture never
        // shares files with another run.
        char tmpl[] = "/tmp/zel-settings-schema-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        stdfs::create_directories(root_ / "ext" / "forms");
        std::ofstream(root_ / "ext" / "forms" / "a.json") << "{}";
        std::ofstream(root_ / "outside.json") << "{}";
        // Three links: ext/linked points at the forms directory, ext/file_link.json at the outside
        // file, and ext_link at the whole extension directory.
        stdfs::create_directory_symlink(root_ / "ext" / "forms", root_ / "ext" / "linked");
        stdfs::create_symlink(root_ / "outside.json", root_ / "ext" / "file_link.json");
        stdfs::create_directory_symlink(root_ / "ext", root_ / "ext_link");
        entry_.id = "ext";
        // The entry's path is relative and resolved against source_root.
        entry_.path = "ext";
        entry_.source_root = root_;
    }
    // remove_all deletes the links themselves, not what they point at.
    void TearDown() override { stdfs::remove_all(root_); }

    stdfs::path root_;
    ExtensionRegistryEntry entry_;
};

TEST_F(SchemaPaths, TargetsStayInsideTheExtensionDirectory) {
    const auto forms_a = root_ / "ext" / "forms" / "a.json";
    // Paths are normalised lexically ("./" and double slashes) and each segment is trimmed, so
    // "forms/ a.json " is accepted; a blank segment, a segment " .. ", any climb out of ext, an
    // absolute path and any path through a symlink, directory or file, are refused. A missing file
    // is still accepted.
    const std::pair<const char*, std::optional<stdfs::path>> cases[] = {
        {"forms/a.json", forms_a},
        {"./forms//a.json", forms_a},
        {"forms/ a.json ", forms_a},
        {"../outside.json", std::nullopt},
        {"forms/../../outside.json", std::nullopt},
        {"forms/ .. /a.json", std::nullopt},
        {"/etc/hosts", std::nullopt},
        {"forms/ /a.json", std::nullopt},
        {"linked/a.json", std::nullopt},
        {"file_link.json", std::nullopt},
        {"   ", std::nullopt},
        {"missing/x.json", root_ / "ext" / "missing" / "x.json"},  // existence is checked later
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(extension_root_relative_file_path(entry_, target), expected) << target;
}

TEST_F(SchemaPaths, AnExtensionPathThatClimbsOrLinksHasNoSchemaDirectory) {
    // An entry path that climbs, is absolute or is a symlink has no root directory; "ext/../ext"
    // is refused too although it lands back on ext, and with no root no file path resolves either.
    for (const char* path : {"../ext", "/etc", "ext_link", "ext/../ext"}) {
        entry_.path = path;
        EXPECT_EQ(extension_root_dir(entry_), std::nullopt) << path;
        EXPECT_EQ(extension_root_relative_file_path(entry_, "forms/a.json"), std::nullopt) << path;
    }
}

}  // namespace
}  // namespace zel::server::settings
