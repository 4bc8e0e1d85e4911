// Ask-user interactions on the conversation side: what a question stores in
// meta.json, how the payload's loose fields are read, which requestors are
// refused (an id not in sanitized form creates no conversation), a question
// for a conversation without metadata, supersession by a newer question, the
// invalidation event's fallbacks, and invalidation against the store.
#include "server/events/ask_user.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>

#include "server/conversations/conversation_store.hpp"
#include "tests/unit/conversation_rpc_test_support.hpp"

namespace zel::server::events {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// Each test gets a fresh temporary data folder with conversation conv_1 created for extension
// ext-a; the destructor deletes the folder.
class AskUser : public ::testing::Test {
protected:
    AskUser() {
        CreateConversationRequest req;
        req.conversation_id = "conv_1";
        req.extension_id = "ext-a";
        EXPECT_TRUE(store.create(req));
    }
    ~AskUser() override { stdfs::remove_all(dir_); }

    // Loads the conversation's pending_approvals. A failed load fails the test and yields null
    // Json, so the caller's comparison still runs.
    Json pending(const std::string& conversation_id) {
        auto meta = store.load_meta(conversation_id);
        EXPECT_TRUE(meta);
        return meta ? meta->pending_approvals : Json();
    }
    // Payloads use the requestId spelling and a padded question so that trimming is exercised;
    // update replaces any top-level key given in extra.
    static Json begin(std::string request_id, Json extra = Json::object()) {
        Json p = {{"requestId", std::move(request_id)}, {"requestor_id", "conv_1"}, {"question", "  Continue?  "}};
        p.update(extra);
        return p;
    }

    // mkdtemp fills the XXXXXX suffix in place, so the template must be a writable array rather
    // than a string literal.
    static stdfs::path make_dir() {
        char tmpl[] = "/tmp/zel-askuser-XXXXXX";
        return ::mkdtemp(tmpl);
    }

    // Declared before store: members initialise in declaration order, so store is built on the
    // folder already made.
    stdfs::path dir_ = make_dir();
    ConversationStore store{dir_};
};

// A stored question keeps the trimmed text and takes its agent from the conversation's
// extension_id. Its request_params use camelCase keys with defaults for choices and allowFreeform,
// and its payload is those params plus message.
TEST_F(AskUser, AQuestionIsStoredAsAPendingApprovalAndItsRenderEvent) {
    auto reg = prepare_ask_user_interaction(store, begin("q1"));
    ASSERT_TRUE(reg) << reg.error().full();
    EXPECT_EQ(reg->conversation_id, "conv_1");
    EXPECT_EQ(reg->request_id, "q1");
    EXPECT_EQ(reg->requestor_id, "conv_1");
    EXPECT_TRUE(reg->superseded.empty());

    const Json params = {{"allowFreeform", true},
                         {"choices", Json::array()},
                         {"question", "Continue?"},
                         {"requestId", "q1"},
                         {"requestorId", "conv_1"}};
    Json payload = params;
    payload["message"] = "Continue?";

    auto meta = store.load_meta("conv_1");
    ASSERT_TRUE(meta);
    const Json& d = meta->pending_approvals.at("q1");
    EXPECT_EQ(d.at("request_id"), "q1");
    EXPECT_EQ(d.at("requestor_id"), "conv_1");
    EXPECT_EQ(d.at("agent"), "ext-a");
    EXPECT_EQ(d.at("kind"), "user_input");
    EXPECT_EQ(d.at("request_method"), "spindle/ask-user");
    EXPECT_EQ(d.at("request_params"), params);
    EXPECT_EQ(d.at("payload"), payload);
    EXPECT_EQ(d.at("thread_id"), nullptr);
    EXPECT_EQ(d.at("transcript_anchor"), Json::object());
    EXPECT_EQ(d.at("source"), "ipc");
    EXPECT_EQ(d.at("status"), "pending");
    EXPECT_TRUE(d.at("created_at").get<std::string>().starts_with("unix_ms:"));
    EXPECT_TRUE(d.contains("updated_at"));
    EXPECT_EQ(d.at("pending_approvals_revision"), meta->pending_approvals_revision);

    // The registration's render event is the stored one: same keys, the
    // revision after the store.
    EXPECT_EQ(reg->render_event, d.at("render_event"));
    const Json& r = reg->render_event;
    EXPECT_EQ(r.at("type"), "approval");
    EXPECT_EQ(r.at("id"), "q1");
    EXPECT_EQ(r.at("card_id"), "q1");
    EXPECT_EQ(r.at("order_id"), -1);
    EXPECT_EQ(r.at("agent"), "ext-a");
    EXPECT_EQ(r.at("created_at"), d.at("created_at"));
    EXPECT_EQ(r.at("request_params"), params);
    EXPECT_EQ(r.at("pending_approvals_revision"), meta->pending_approvals_revision);
}

// choices keeps only strings that are non-empty after trimming, and anything but an array gives
// []. For freeform, allow_freeform decides whenever the key is present, even as null or a string,
// and then only boolean false turns freeform off. allowFreeform is read only when allow_freeform
// is absent, where 0 still leaves it on.
TEST_F(AskUser, ChoicesAndFreeFormAreReadLeniently) {
    struct Case {
        const char* extra;
        const char* choices;
        bool allow_freeform;
    };
    const Case cases[] = {
        {R"({"choices": [" yes ", 3, "", "no", null, "  "]})", R"(["yes", "no"])", true},
        {R"({"choices": "yes"})", "[]", true},
        {R"({"allow_freeform": false, "allowFreeform": true})", "[]", false},
        {R"({"allow_freeform": "no", "allowFreeform": false})", "[]", true},  // present: no fallback
        {R"({"allow_freeform": null, "allowFreeform": false})", "[]", true},
        {R"({"allowFreeform": false})", "[]", false},
        {R"({"allowFreeform": 0})", "[]", true},
    };
    // Distinct ids q0, q1 and so on make each case register its own question.
    int n = 0;
    for (const auto& c : cases) {
        auto id = "q" + std::to_string(n++);
        auto reg = prepare_ask_user_interaction(store, begin(id, Json::parse(c.extra)));
        ASSERT_TRUE(reg) << c.extra;
        const Json& params = reg->render_event.at("request_params");
        EXPECT_EQ(params.at("choices"), Json::parse(c.choices)) << c.extra;
        EXPECT_EQ(params.at("allowFreeform"), c.allow_freeform) << c.extra;
    }
}

// Each payload is refused with the listed message. The cases are a non-object, a request id that
// is blank or not a string (id is accepted as a key too), a blank requestor, a blank or missing
// question, and requestors such as "conv 1", "conv new" and "conv_new_" that fail the identity
// check.
TEST_F(AskUser, RefusedPayloadsChangeNothingAndCreateNoConversation) {
    struct Case {
        Json payload;
        const char* error;
    };
    const Case cases[] = {
        {Json::array({1}), "ask_user_begin payload must be an object"},
        {"q1", "ask_user_begin payload must be an object"},
        {{{"request_id", "  "}, {"requestor_id", "conv_1"}, {"question", "?"}}, "request_id is required"},
        {{{"id", 5}, {"requestor_id", "conv_1"}, {"question", "?"}}, "request_id is required"},
        {{{"id", "q"}, {"requestorId", ""}, {"question", "?"}}, "requestor_id is required"},
        {{{"id", "q"}, {"requestor_id", "conv_1"}, {"question", " "}}, "question is required"},
        {{{"id", "q"}, {"requestor_id", "conv_1"}}, "question is required"},
        // Sanitised to conv_1, which records another identity.
        {{{"id", "q"}, {"requestor_id", "conv 1"}, {"question", "?"}}, "requestor_id does not match conversation identity"},
        // Sanitised to a conversation that does not exist: refused before
        // the store could make it.
        {{{"id", "q"}, {"requestor_id", "conv new"}, {"question", "?"}},
         "requestor_id does not match conversation identity"},
        {{{"id", "q"}, {"requestor_id", "conv_new_"}, {"question", "?"}},
         "requestor_id does not match conversation identity"},
    };
    for (const auto& c : cases) {
        auto reg = prepare_ask_user_interaction(store, c.payload);
        ASSERT_FALSE(reg) << c.payload.dump();
        EXPECT_EQ(reg.error().message(), c.error) << c.payload.dump();
    }
    // Refusals happen before any write: conv_1 still has no pending approvals and no conv_new
    // folder appears, although a plain conv_new is accepted in the next test.
    EXPECT_EQ(pending("conv_1"), Json::object());
    EXPECT_FALSE(stdfs::exists(dir_ / "conversations" / "conv_new"));
}

// A requestor already in sanitised form with no metadata is accepted. The store creates a draft
// conversation, and with no extension recorded the agent is "unknown".
TEST_F(AskUser, AQuestionForAConversationWithoutMetadataMakesItsDraftRecord) {
    Json payload = begin("q1");
    payload["requestor_id"] = "conv_new";
    auto reg = prepare_ask_user_interaction(store, payload);
    ASSERT_TRUE(reg) << reg.error().full();
    EXPECT_EQ(reg->conversation_id, "conv_new");
    EXPECT_EQ(reg->render_event.at("agent"), "unknown");

    auto meta = store.load_meta_if_exists("conv_new");
    // load_meta_if_exists reports failure in the outer layer and absence in the inner optional, so
    // both must hold.
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->status, "draft");
    ASSERT_TRUE((*meta)->pending_approvals.contains("q1"));
    EXPECT_EQ((*meta)->pending_approvals.at("q1").at("conversation_id"), "conv_new");
    EXPECT_EQ(reg->render_event.at("pending_approvals_revision"), (*meta)->pending_approvals_revision);
}

// Asking again with the same id supersedes nothing. A new id supersedes the requestor's open
// question and returns its descriptor, and approvals of other methods are left alone.
TEST_F(AskUser, ANewerQuestionOfTheRequestorSupersedesTheOpenOneButNotItself) {
    ASSERT_TRUE(prepare_ask_user_interaction(store, begin("q1")));
    // An ordinary adapter approval of the same conversation is not an
    // ask-user question of this requestor.
    ASSERT_TRUE(store.upsert_pending_approval("conv_1", "adapter-1", Json{{"request_method", "item/approve"}}));

    auto again = prepare_ask_user_interaction(store, begin("q1"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->superseded.empty());

    auto second = prepare_ask_user_interaction(store, begin("q2"));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->superseded.size(), 1u);
    EXPECT_EQ(second->superseded[0].at("request_id"), "q1");
    auto meta = store.load_meta("conv_1");
    EXPECT_EQ(second->render_event.at("pending_approvals_revision"), meta->pending_approvals_revision);
    // nlohmann::json objects iterate in key order, so the expected list is alphabetical, not
    // insertion order.
    Json ids = Json::array();
    for (auto& [id, _] : meta->pending_approvals.items()) ids.push_back(id);
    EXPECT_EQ(ids, Json({"adapter-1", "q2"}));
}

// Completion is looked up by request id alone and returns an empty optional unless the descriptor
// is an ask-user question with submitted_resolution; an ordinary approval carrying one is ignored.
// Once the question is answered, the decision " DENY " becomes status declined, one transcript row
// is written and the approval is removed. A second call then finds nothing and the transcript
// stays at one row.
TEST_F(AskUser, OnlyAnAnsweredQuestionCompletesAndOnlyOnce) {
    ASSERT_TRUE(prepare_ask_user_interaction(store, begin("q1")));
    Json ordinary = {{"request_method", "item/approve"}, {"submitted_resolution", Json::object()}};
    ASSERT_TRUE(store.upsert_pending_approval("conv_1", "adapter-1", ordinary));

    // Not answered yet, and not an ask-user question: nothing happens.
    for (const char* id : {"q1", "adapter-1", "unknown"}) {
        auto none = complete_submitted_ask_user_interaction(store, id);
        ASSERT_TRUE(none) << id;
        EXPECT_FALSE(*none) << id;
    }
    EXPECT_TRUE(pending("conv_1").contains("q1"));
    EXPECT_TRUE(pending("conv_1").contains("adapter-1"));

    // The user's answer, as the approval response records it.
    Json answered = pending("conv_1").at("q1");
    answered["submitted_resolution"] = {{"decision", " DENY "}};
    ASSERT_TRUE(store.upsert_pending_approval("conv_1", "q1", answered));

    auto done = complete_submitted_ask_user_interaction(store, "q1");
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done);
    EXPECT_EQ((*done)->conversation_id, "conv_1");
    const Json& handoff = (*done)->handoff_event;
    EXPECT_EQ(handoff.at("request_id"), "q1");
    EXPECT_EQ(handoff.at("status"), "declined");
    EXPECT_EQ(handoff.at("ask_user_msg_id"), 0);
    const Json& row = (*done)->transcript_entry;
    EXPECT_EQ(row.at("request_id"), "q1");
    EXPECT_TRUE(row.contains("order_id"));
    EXPECT_FALSE(pending("conv_1").contains("q1"));
    auto transcript = store.read_transcript("conv_1");
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->size(), 1u);

    auto again = complete_submitted_ask_user_interaction(store, "q1");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(store.read_transcript("conv_1")->size(), 1u);
}

// Only the request_method key is read. Its string value is trimmed and compared ignoring ASCII
// case, so a trailing 2 or the requestMethod spelling fails, as do non-string values and
// non-object descriptors.
TEST(AskUserDescriptor, RecognisedByTrimmedMethodInAnyAsciiCase) {
    struct Case {
        Json descriptor;
        bool ask_user;
    };
    const Case cases[] = {
        {{{"request_method", "spindle/ask-user"}}, true},
        {{{"request_method", " Spindle/ASK-USER "}}, true},
        {{{"request_method", "spindle/ask-user2"}}, false},
        {{{"request_method", "item/approve"}}, false},
        {{{"request_method", 1}}, false},
        {{{"requestMethod", "spindle/ask-user"}}, false},
        {Json::object(), false},
        {"spindle/ask-user", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_spindle_ask_user_descriptor(c.descriptor), c.ask_user) << c.descriptor;
}

// request_id falls back to id and is trimmed, and requestor_id falls back to requestorId and then
// to the conversation id given. card_id is taken from render_event as card_id or cardId when
// render_event is an object and the value is not blank, then from the top-level card_id, then from
// the request id; a top-level cardId is never read, as the fourth case shows. With nothing at all,
// the request and card ids are empty strings.
TEST(AskUserInvalidation, IdsFallBackInTheirOrder) {
    struct Case {
        const char* descriptor;
        const char* request_id;
        const char* requestor_id;
        const char* card_id;
    };
    const Case cases[] = {
        {R"({"request_id": " r ", "requestor_id": "p", "render_event": {"card_id": " c "}, "card_id": "d"})", "r", "p",
         "c"},
        {R"({"id": "r", "requestorId": "p", "render_event": {"cardId": "c"}})", "r", "p", "c"},
        {R"({"request_id": "r", "render_event": {"card_id": " "}, "card_id": "d"})", "r", "conv_1", "d"},
        {R"({"request_id": "r", "render_event": "not an object", "cardId": "ignored"})", "r", "conv_1", "r"},
        {R"({"request_id": "r"})", "r", "conv_1", "r"},
        {R"({})", "", "conv_1", ""},
    };
    for (const auto& c : cases) {
        // The reason argument is copied as is, while type, request_method and status are fixed.
        auto event = build_ask_user_invalidation_event("conv_1", Json::parse(c.descriptor), "superseded");
        EXPECT_EQ(event, (Json{{"type", "approval_invalidated"},
                               {"conversation_id", "conv_1"},
                               {"request_id", c.request_id},
                               {"requestor_id", c.requestor_id},
                               {"card_id", c.card_id},
                               {"request_method", "spindle/ask-user"},
                               {"status", "invalidated"},
                               {"reason", "superseded"}}))
            << c.descriptor;
    }
}

// Invalidation returns true only when it removes an ask-user question. An ordinary approval, an
// unknown id and a question already removed each give false, and adapter-1 stays pending.
TEST_F(AskUser, InvalidationRemovesAskUserQuestionsOnly) {
    auto rpc = std::make_shared<const conversation_rpc::ConversationRpcHandles>(
        conversation_rpc::test::offline_handles(store, dir_));
    EventHandles handles{.conversation = rpc, .adapter_events = AdapterEventSink{}, .ipc_clients = IpcClientStore(),
                         .agent_edits = {}, .inline_edits = {}};
    asio::io_context io;
    // Runs the coroutine to completion on io; use_future carries its result, or any exception,
    // into done.get().
    auto invalidate = [&](const char* id) {
        auto done = asio::co_spawn(io, invalidate_ask_user_interaction(handles, id, "request_cancelled"),
                                   asio::use_future);
        // run() leaves the context stopped once it runs out of work, so each later call must
        // restart it first.
        io.restart();
        io.run();
        return done.get();
    };

    ASSERT_TRUE(prepare_ask_user_interaction(store, begin("q1")));
    ASSERT_TRUE(store.upsert_pending_approval("conv_1", "adapter-1", Json{{"request_method", "item/approve"}}));

    auto ordinary = invalidate("adapter-1");
    ASSERT_TRUE(ordinary);
    EXPECT_FALSE(*ordinary);
    auto unknown = invalidate("nope");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    auto removed = invalidate("q1");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    auto twice = invalidate("q1");
    ASSERT_TRUE(twice);
    EXPECT_FALSE(*twice);
    auto left = pending("conv_1");
    EXPECT_TRUE(left.contains("adapter-1"));
    EXPECT_FALSE(left.contains("q1"));
}

}  // namespace
}  // namespace zel::server::events
