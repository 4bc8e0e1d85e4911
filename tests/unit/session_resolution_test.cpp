// Which extension, working directory and provider session the send and
// session methods take, and what an adapter reply announces.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/conversation_rpc/session_resolution.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace session_resolution_test {
namespace {

using nlohmann::json;
using namespace zel::server;
using namespace zel::server::conversation_rpc;
using Opt = std::optional<std::string>;

// Starts from default_meta("c1") and copies only the keys present in `fields`, so a case can leave
// a field unset rather than empty; "stored extension, even empty" depends on that difference. Each
// listed key except settings is read with get<std::string>(), so cases give those keys only string
// values.
ConversationMeta meta_with(json fields) {
    ConversationMeta m = default_meta("c1");
    if (fields.contains("extension_id")) m.extension_id = fields["extension_id"].get<std::string>();
    if (fields.contains("agent_type")) m.agent_type = fields["agent_type"].get<std::string>();
    if (fields.contains("cwd")) m.cwd = fields["cwd"].get<std::string>();
    if (fields.contains("thread_id")) m.thread_id = fields["thread_id"].get<std::string>();
    if (fields.contains("provider_session_id")) m.provider_session_id = fields["provider_session_id"].get<std::string>();
    if (fields.contains("settings")) m.settings = fields["settings"];
    return m;
}

// The cases fix this order: extension_id in params beats the other params and the stored meta;
// empty or non-string params are skipped but a kept one is not trimmed; then the stored
// extension_id, kept even when empty; then the stored agent_type; then settings.agent trimmed; and
// the fallback only when that trims to nothing.
TEST(SessionResolution, ExtensionIdTakesTheFirstCandidateThatYields) {
    struct Case {
        const char* name;
        json params;
        json meta;
        Opt fallback;
        Opt expected;
    };
    const Case cases[] = {
        {"params in order", {{"agent", "c"}, {"agent_type", "b"}, {"extension_id", "a"}}, {{"extension_id", "m"}},
         "d", "a"},
        {"empty and non-string params skipped", {{"extension_id", ""}, {"agent_type", 3}, {"agent", " x "}},
         json::object(), "d", " x "},
        {"stored extension, even empty", json::object(), {{"extension_id", ""}, {"agent_type", "t"}}, "d", ""},
        {"stored agent type", json::object(), {{"agent_type", "t"}, {"settings", {{"agent", "s"}}}}, "d", "t"},
        {"settings agent trimmed", json::object(), {{"settings", {{"agent", "  s  "}}}}, "d", "s"},
        {"blank settings agent: registry", json::object(), {{"settings", {{"agent", "  "}}}}, "d", "d"},
        {"nothing at all", json::object(), json::object(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The registry fallback is a callable built per case; in the last case it yields nullopt,
        // which comes back as the result.
        DefaultExtension fallback = [&] { return c.fallback; };
        EXPECT_EQ(resolve_extension_id(c.params, meta_with(c.meta), fallback), c.expected) << c.name;
    }
}

TEST(SessionResolution, WorkingDirectory) {
    struct Case {
        json params;
        json meta;
        Opt expected;
    };
    // A non-empty string cwd in params wins untrimmed; an empty one is skipped and the stored cwd
    // wins even when it is only spaces; a non-string one (7) is skipped, and with no stored cwd
    // settings.cwd is used trimmed; a blank settings cwd gives nullopt.
    const Case cases[] = {
        {{{"cwd", " /p "}}, {{"cwd", "/m"}}, " /p "},
        {{{"cwd", ""}}, {{"cwd", "  "}, {"settings", {{"cwd", "/s"}}}}, "  "},
        {{{"cwd", 7}}, {{"settings", {{"cwd", " /s "}}}}, "/s"},
        {json::object(), {{"settings", {{"cwd", "  "}}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_cwd(c.params, meta_with(c.meta)), c.expected) << c.params << c.meta;
}

TEST(SessionResolution, AnnouncedProviderSession) {
    struct Case {
        json result;
        Opt expected;
    };
    // The reply must be an object with ok or accepted set to boolean true; the string "true" does
    // not count. A present provider_session_id is trimmed and decides alone: equal to the
    // conversation id "c1" after trimming, non-string or null, it gives nullopt without falling to
    // thread_id. Only when it is absent are thread_id or session_id used.
    const Case cases[] = {
        {{{"ok", true}, {"provider_session_id", "  ps-1  "}}, "ps-1"},
        {{{"ok", false}, {"accepted", true}, {"provider_session_id", "ps-1"}}, std::nullopt},
        {{{"ok", true}, {"provider_session_id", "c1"}}, std::nullopt},
        {{{"ok", true}, {"provider_session_id", " c1 "}, {"thread_id", "t"}}, std::nullopt},
        {{{"accepted", true}, {"thread_id", "t-9"}}, "t-9"},
        {{{"ok", true}, {"provider_session_id", 5}, {"thread_id", "t"}}, std::nullopt},
        {{{"ok", true}, {"provider_session_id", nullptr}, {"thread_id", "t"}}, std::nullopt},
        {{{"ok", true}, {"session_id", "s"}}, "s"},
        {{{"ok", "yes"}, {"accepted", true}, {"session_id", "s"}}, "s"},
        {{{"accepted", "true"}, {"session_id", "s"}}, std::nullopt},
        {{{"provider_session_id", "ps"}}, std::nullopt},
        {json::array({"ok"}), std::nullopt},
        {"ps", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(adapter_provider_session_id(c.result, "c1"), c.expected) << c.result;
}

TEST(SessionResolution, SessionBindings) {
    struct TakeCase {
        json settings;
        Opt expected;
    };
    const TakeCase takes[] = {
        {{{"session", " s-1 "}, {"agent", "a"}}, "s-1"},
        {{{"session", 42}, {"agent", "a"}}, std::nullopt},
        {{{"session", "   "}, {"agent", "a"}}, std::nullopt},
        {{{"agent", "a"}}, std::nullopt},
    };
    // Whatever "session" holds, take_session_binding removes it; it returns the value only as a
    // trimmed, non-blank string.
    for (const auto& c : takes) {
        json settings = c.settings;
        EXPECT_EQ(take_session_binding(settings), c.expected) << c.settings;
        // The rest of the settings stays as it was, so only "agent" is left.
        EXPECT_EQ(settings, (json{{"agent", "a"}})) << c.settings;
    }

    struct ParamCase {
        json params;
        Opt expected;
    };
    // The cases show empty or non-string values skipped and kept values left untrimmed; camelCase
    // keys count, provider_session_id beats sessionId, and a bare "session" key is not read.
    const ParamCase params[] = {
        {{{"provider_session_id", ""}, {"threadId", "T"}}, "T"},
        {{{"thread_id", 5}, {"session_id", " s "}}, " s "},
        {{{"sessionId", "S"}, {"provider_session_id", "P"}}, "P"},
        {{{"session", "x"}}, std::nullopt},
    };
    for (const auto& c : params) EXPECT_EQ(binding_id_from_params(c.params), c.expected) << c.params;
}

}  // namespace
}  // namespace session_resolution_test
