/*
 * Tests the helpers that take an adapter approval event to a stored pending approval. They read
 * the conversation id, guard it for use as a folder name, pick the first usable string among
 * several keys, and merge recorded fields. They build a descriptor from the event, the
 * conversation meta and the extension registry, and persist it through ConversationStore.
 * Persisting keeps descriptors in the meta keyed by request id and counts each write in a revision
 * that is stamped into the stored entry.
 */
#include "server/events/event_values.hpp"
#include "server/events/pending_approvals.hpp"

#include "server/conversations/conversation_store.hpp"
#include "server/extensions/extension_registry.hpp"
#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zel::server::events {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using zel::test::TempDir;

// Sets only the id and active flag; the fallback test below reads nothing else from an entry.
ExtensionRegistryEntry extension(std::string id, bool active) {
    ExtensionRegistryEntry e;
    e.id = std::move(id);
    e.active = active;
    return e;
}

// The id must be a non-blank string under exactly "conversation_id", and is returned trimmed.
// Inner spaces survive here, since guarding the id is a separate step.
TEST(AdapterEventValues, ConversationObjectNeedsAUsableId) {
    struct Case {
        const char* event;
        std::optional<std::string> id;
    } cases[] = {
        {R"({"conversation_id": "c1", "type": "x"})", "c1"},
        {R"({"conversation_id": " \u3000c1\t\n"})", "c1"},
        {R"({"conversation_id": "a b"})", "a b"},
        {R"({"conversation_id": " \u3000\t"})", std::nullopt},
        {R"({"conversation_id": ""})", std::nullopt},
        {R"({"conversation_id": 5})", std::nullopt},
        {R"({"conversation_id": null})", std::nullopt},
        {R"({"conversationId": "c1"})", std::nullopt},
        {R"(["c1"])", std::nullopt},
        {R"("c1")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        Json event = Json::parse(c.event);
        auto got = adapter_conversation_object(event);
        ASSERT_EQ(got.has_value(), c.id.has_value());
        if (!got) continue;
        EXPECT_EQ(got->conversation_id, *c.id);
        // The event itself is passed on untouched, padding included.
        EXPECT_EQ(got->event, event);
    }
}

// Slashes and spaces become underscores, so "../x" turns into the harmless ".._x". Names made only
// of dots and an id of 300 characters are refused with code -32603.
TEST(AdapterEventValues, GuardKeepsIdsInsideTheConversationsFolder) {
    struct Case {
        std::string raw;
        std::optional<std::string> id;
    } cases[] = {
        {"c1", "c1"},
        {"../x", ".._x"},
        {"a/b", "a_b"},
        {"a b", "a_b"},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"...", std::nullopt},
        {std::string(300, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 20));
        auto got = guarded_conversation_id(c.raw);
        ASSERT_EQ(got.has_value(), c.id.has_value());
        if (got)
            EXPECT_EQ(*got, *c.id);
        else
            EXPECT_EQ(got.error().code, -32603);
    }
}

// Keys are tried in the order given, not the order in the document, and the hit is trimmed. Blank
// strings, numbers, objects and missing keys are skipped. An empty key list, or an event that is
// not an object, yields nothing.
TEST(PendingApprovalValues, FirstNonemptyString) {
    Json event = Json::parse(R"({"blank": " \u3000", "num": 7, "obj": {}, "empty": "", "padded": " r1 ", "b": "r2"})");
    EXPECT_EQ(first_nonempty_event_string(event, {"blank", "num", "obj", "empty", "missing", "padded", "b"}), "r1");
    EXPECT_EQ(first_nonempty_event_string(event, {"b", "padded"}), "r2");
    EXPECT_FALSE(first_nonempty_event_string(event, {"blank", "num", "obj", "empty"}));
    EXPECT_FALSE(first_nonempty_event_string(Json::object(), {"request_id", "id"}));
    EXPECT_FALSE(first_nonempty_event_string(event, {}));
    EXPECT_FALSE(first_nonempty_event_string(Json::array({"r1"}), {"0"}));
}

// Only the recorded fields this test expects (order_id, nid, ask_user_msg_id) are copied, and only
// where the target lacks them. So card_id stays "mine" and text and ts never arrive, while a null
// nid is still copied. A target or recorded value that is not an object changes nothing.
TEST(PendingApprovalValues, MergeRecordedFieldsKeepsTheTargetsOwn) {
    Json target = {{"card_id", "mine"}, {"type", "approval_handoff"}};
    Json recorded = {{"card_id", "theirs"}, {"order_id", 12},       {"nid", nullptr},
                     {"ask_user_msg_id", 3}, {"text", "not copied"}, {"ts", "t"}};
    merge_recorded_approval_fields(target, recorded);
    EXPECT_EQ(target, (Json{{"card_id", "mine"},
                            {"type", "approval_handoff"},
                            {"order_id", 12},
                            {"nid", nullptr},
                            {"ask_user_msg_id", 3}}));

    for (Json other : {Json::array({{{"order_id", 1}}}), Json("x"), Json(nullptr)}) {
        Json unchanged = {{"card_id", "mine"}};
        merge_recorded_approval_fields(unchanged, other);
        EXPECT_EQ(unchanged, (Json{{"card_id", "mine"}})) << other.dump();
    }
    Json not_object = "x";
    merge_recorded_approval_fields(not_object, recorded);
    EXPECT_EQ(not_object, "x");
}

// request_id wins over id, and every string field is trimmed. transcript_anchor carries the turn
// id, source is "live" and status is "pending". render_event is the event exactly as received.
TEST(PendingApprovalDescriptor, FullEvent) {
    Json event = Json::parse(R"({
        "type": "approval", "conversation_id": " c1 ", "request_id": " req-1 ", "id": "other",
        "agent": " codex ", "kind": " exec ", "request_method": " item/commandExecution/requestApproval ",
        "request_params": {"command": "ls"}, "payload": {"reason": "why"},
        "thread_id": " th ", "turn_id": " t1 ", "created_at": " unix_ms:5 "
    })");
    auto d = build_pending_approval_descriptor("c1", event, default_meta("c1"), ExtensionRegistry());
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(*d, (Json{
                      {"request_id", "req-1"},
                      {"agent", "codex"},
                      {"kind", "exec"},
                      {"request_method", "item/commandExecution/requestApproval"},
                      {"request_params", {{"command", "ls"}}},
                      {"payload", {{"reason", "why"}}},
                      {"conversation_id", "c1"},
                      {"thread_id", "th"},
                      {"turn_id", "t1"},
                      {"transcript_anchor", {{"turn_id", "t1"}}},
                      {"source", "live"},
                      {"created_at", "unix_ms:5"},
                      {"status", "pending"},
                      {"render_event", event},
                  }));
}

// A blank request_id falls back to id, and a blank kind or missing agent becomes "unknown". A
// non-object payload or request_params becomes {}, while render_event keeps the original "text". A
// non-string turn_id and an empty request_method are left out. A missing created_at is filled with
// a generated unix_ms: value.
TEST(PendingApprovalDescriptor, SparseEventFallsBackAndOmits) {
    Json event = Json::parse(R"({"request_id": " ", "id": " r2 ", "payload": "text", "request_params": [1],
                                 "kind": "  ", "turn_id": 4, "request_method": ""})");
    auto d = build_pending_approval_descriptor("c1", event, default_meta("c1"), ExtensionRegistry());
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["request_id"], "r2");
    EXPECT_EQ((*d)["kind"], "unknown");
    EXPECT_EQ((*d)["agent"], "unknown");
    EXPECT_EQ((*d)["payload"], Json::object());
    EXPECT_EQ((*d)["request_params"], Json::object());
    EXPECT_EQ((*d)["render_event"]["payload"], "text");
    EXPECT_EQ((*d)["transcript_anchor"], Json::object());
    for (const char* absent : {"thread_id", "turn_id", "request_method", "order_id"})
        EXPECT_FALSE(d->contains(absent)) << absent;
    EXPECT_TRUE((*d)["created_at"].get<std::string>().starts_with("unix_ms:"));
    EXPECT_NE((*d)["created_at"], "unix_ms:0");
}

// Agent order, as the rows show: event agent, event extension_id, the meta's extension_id even
// when blank, meta agent_type, the trimmed settings agent, then the first active registry
// extension, then "unknown". Thread order: event thread_id, provider_session_id, session_id, then
// meta thread_id and meta provider_session_id; with none of them the key is absent.
TEST(PendingApprovalDescriptor, AgentAndThreadFallbacks) {
    ExtensionRegistry registry({}, std::nullopt, {extension("off", false), extension("on", true)});
    ConversationMeta bound = default_meta("c1");
    bound.extension_id = "";  // stored blank: still the answer
    bound.agent_type = "typed";
    ConversationMeta typed = default_meta("c1");
    typed.agent_type = "typed";
    ConversationMeta set = default_meta("c1");
    set.settings = {{"agent", " set "}};
    ConversationMeta blank_setting = default_meta("c1");
    blank_setting.settings = {{"agent", " "}};
    struct Case {
        const char* name;
        const char* event;
        const ConversationMeta& meta;
        const ExtensionRegistry& registry;
        const char* agent;
    } cases[] = {
        {"event agent", R"({"agent": "a", "extension_id": "e"})", bound, registry, "a"},
        {"blank agent, extension id", R"({"agent": " ", "extension_id": " e "})", bound, registry, "e"},
        {"meta extension id, even blank", R"({"agent": 5})", bound, registry, ""},
        {"meta agent type", "{}", typed, registry, "typed"},
        {"settings agent", "{}", set, registry, "set"},
        {"first active extension", "{}", blank_setting, registry, "on"},
        {"nothing at all", "{}", blank_setting, ExtensionRegistry(), "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json event = Json::parse(c.event);
        // Every row gets a request id so the descriptor does not fail for lack of one, and only
        // the fallbacks under test vary.
        event["request_id"] = "r";
        auto d = build_pending_approval_descriptor("c1", event, c.meta, c.registry);
        ASSERT_TRUE(d);
        EXPECT_EQ((*d)["agent"], c.agent);
    }

    ConversationMeta threaded = default_meta("c1");
    threaded.provider_session_id = "meta-session";
    ConversationMeta both = threaded;
    both.thread_id = "meta-thread";
    struct ThreadCase {
        const char* event;
        const ConversationMeta& meta;
        std::optional<std::string> thread;
    } threads[] = {
        {R"({"thread_id": " t ", "provider_session_id": "p", "session_id": "s"})", both, "t"},
        {R"({"thread_id": " ", "provider_session_id": " p ", "session_id": "s"})", both, "p"},
        {R"({"thread_id": 1, "session_id": " s "})", both, "s"},
        {"{}", both, "meta-thread"},
        {"{}", threaded, "meta-session"},
        {"{}", bound, std::nullopt},
    };
    for (const auto& c : threads) {
        SCOPED_TRACE(c.event);
        Json event = Json::parse(c.event);
        event["request_id"] = "r";
        auto d = build_pending_approval_descriptor("c1", event, c.meta, registry);
        ASSERT_TRUE(d);
        if (c.thread)
            EXPECT_EQ((*d)["thread_id"], *c.thread);
        else
            EXPECT_FALSE(d->contains("thread_id"));
    }
}

// For the exact ask-user method, after trimming, render_event gets order_id -1 so it sorts first.
// An order_id already present is kept (9). Any orderId key leaves render_event without order_id. A
// different case or another method adds nothing.
TEST(PendingApprovalDescriptor, AskUserRenderEventSortsFirst) {
    struct Case {
        const char* event;
        Json order_id;  // null: no order_id key expected
    } cases[] = {
        {R"({"request_method": " spindle/ask-user "})", -1},
        {R"({"request_method": "spindle/ask-user", "orderId": 4})", nullptr},
        {R"({"request_method": "spindle/ask-user", "order_id": 9})", 9},
        // Only the exact spelling is the ask-user method.
        {R"({"request_method": "Spindle/Ask-User"})", nullptr},
        {R"({"request_method": "other"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        Json event = Json::parse(c.event);
        event["request_id"] = "r";
        auto d = build_pending_approval_descriptor("c1", event, default_meta("c1"), ExtensionRegistry());
        ASSERT_TRUE(d);
        const Json& render = (*d)["render_event"];
        if (c.order_id.is_null())
            EXPECT_FALSE(render.contains("order_id"));
        else
            EXPECT_EQ(render["order_id"], c.order_id);
    }
}

// Each test gets a fresh store rooted in its own temporary directory; meta_file gives where a
// conversation's meta.json lands.
class PersistPendingApproval : public ::testing::Test {
protected:
    TempDir dir;
    ConversationStore store{dir.path()};
    ExtensionRegistry registry;

    stdfs::path meta_file(const std::string& id) const { return dir.path() / "conversations" / id / "meta.json"; }
};

// A non-object event, or one with no usable request id, is refused with code -32603, a fixed
// message and no data. Because that happens before the store is consulted, no conversation c1
// appears.
TEST_F(PersistPendingApproval, RefusedEventsStoreNothing) {
    struct Case {
        Json event;
        const char* message;
    } cases[] = {
        {Json::array({1}), "approval event must be an object"},
        {Json{{"request_id", 5}}, "approval event is missing request_id"},
        {Json{{"request_id", " "}, {"id", ""}}, "approval event is missing request_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.dump());
        auto got = persist_pending_approval_event(store, registry, "c1", c.event);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, -32603);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_FALSE(got.error().data);
    }
    // Refused before the store was asked: no conversation was made.
    EXPECT_FALSE(stdfs::exists(meta_file("c1")));
}

// The first write makes the conversation and sets revision 1 on the meta, the stored entry and its
// render_event, adding updated_at. The second event's id " r1 " trims to the same key, so it
// replaces that entry instead of adding one, and the revision becomes 2.
TEST_F(PersistPendingApproval, StoresReplacesAndCountsRevisions) {
    Json first = {{"type", "approval"}, {"request_id", "r1"}, {"created_at", "unix_ms:1"}, {"payload", {{"n", 1}}}};
    auto meta = persist_pending_approval_event(store, registry, "fresh", first);
    ASSERT_TRUE(meta) << meta.error().message;
    // A conversation without meta.json is made on the way.
    EXPECT_TRUE(stdfs::exists(meta_file("fresh")));
    EXPECT_EQ(meta->pending_approvals_revision, 1u);
    const Json& stored = meta->pending_approvals["r1"];
    EXPECT_EQ(stored["pending_approvals_revision"], 1);
    EXPECT_EQ(stored["render_event"]["pending_approvals_revision"], 1);
    EXPECT_EQ(stored["conversation_id"], "fresh");
    EXPECT_EQ(stored["status"], "pending");
    EXPECT_TRUE(stored.contains("updated_at"));

    Json second = {{"type", "approval"}, {"id", " r1 "}, {"created_at", "unix_ms:2"}, {"payload", {{"n", 2}}}};
    meta = persist_pending_approval_event(store, registry, "fresh", second);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->pending_approvals_revision, 2u);
    EXPECT_EQ(meta->pending_approvals.size(), 1u);
    EXPECT_EQ(meta->pending_approvals["r1"]["created_at"], "unix_ms:2");
    EXPECT_EQ(meta->pending_approvals["r1"]["payload"], (Json{{"n", 2}}));

    // What was returned is what meta.json holds.
    auto reread = store.load_meta_if_exists("fresh");
    ASSERT_TRUE(reread && *reread);
    EXPECT_EQ((*reread)->pending_approvals, meta->pending_approvals);
    EXPECT_EQ((*reread)->pending_approvals_revision, 2u);
}

// ".." passes the event checks but is refused by the store. Its message "invalid conversation id"
// surfaces unwrapped, and nothing is written at the root.
TEST_F(PersistPendingApproval, StoreRefusalIsTheOutermostMessage) {
    auto got = persist_pending_approval_event(store, registry, "..", Json{{"request_id", "r"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, -32603);
    EXPECT_EQ(got.error().message, "invalid conversation id");
    EXPECT_FALSE(stdfs::exists(dir.path() / "meta.json"));
}

}  // namespace
}  // namespace zel::server::events
