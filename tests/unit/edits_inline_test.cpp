// The inline agent edit ledger: publishing (revisions, replacement, the
// all-or-nothing check), deciding (stale revisions, hunks), clearing,
// listing and the per-document state with its sources.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/edits/inline_edit_ledger.hpp"

namespace zel::server::edits {
namespace {

using Json = nlohmann::json;

// One edit object as a publisher sends it.
Json edit(const std::string& id, const std::string& uri = "a", Json extra = Json::object()) {
    Json e = {{"editId", id}, {"uri", uri}};
    e.update(extra);
    return e;
}

class InlineTest : public testing::Test {
protected:
    InlineAgentEditLedger ledger;

    Json ok(Result<Json> r) {
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
        return r ? *r : Json();
    }
    std::string error(Result<Json> r) { return r ? "<ok>" : r.error().message(); }

    Json publish(Json params) { return ok(ledger.publish(params)); }
    Json all() { return ok(ledger.list(Json::object()))["edits"]; }
    uint64_t revision() { return ok(ledger.list(Json::object()))["ledgerRevision"].get<uint64_t>(); }

    // "conversation:editId" of every record, in ledger order.
    std::string records() {
        std::string out;
        for (const auto& e : all()) {
            if (!out.empty()) out += " ";
            out += e.value("conversationId", "-") + ":" + e["editId"].get<std::string>();
        }
        return out;
    }
};

TEST_F(InlineTest, PublishCompletesEditsAndReportsCounts) {
    Json reply = publish({{"conversationId", "  "},
                          {"conversation_id", "c1"},
                          {"projectPath", "/p"},
                          {"uri", "doc"},
                          {"edits",
                           {{{"id", " e1 "}, {"hunks", {{{"id", "h1"}}, {{"hunkId", "h2"}, {"state", "accepted"}}, 7}}},
                            edit("e2", "other", {{"state", "accepted"}, {"conversationId", "ignored"}}),
                            edit("e1", "doc", {{"state", ""}})}}});
    EXPECT_EQ(reply, Json::parse(R"({"ok": true, "ledgerRevision": 1, "conversationId": "c1", "sessionId": null,
        "threadId": null, "projectPath": "/p", "acceptedCount": 1, "visibleCount": 2,
        "affectedUris": ["doc", "other"], "transport": "rpc"})"));

    // Two edits of one source and id: one record, the later one, in the
    // first one's place; the edit's fields written from the call's source.
    Json edits = all();
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0], Json::parse(R"({"editId": "e1", "uri": "doc", "state": "", "revision": 1,
        "conversationId": "c1", "projectPath": "/p"})"));
    EXPECT_EQ(edits[1]["conversationId"], "c1");
    EXPECT_EQ(edits[1]["state"], "accepted");

    // Hunks get their id as hunkId and a pending state; other elements stay.
    publish({{"edits", {{{"id", "e3"}, {"uri", "d"}, {"hunks", {{{"id", "h1"}}, {{"hunkId", "h2"}, {"state", "accepted"}}, 7}}}}}});
    EXPECT_EQ(ok(ledger.list({{"editId", "e3"}}))["edits"][0]["hunks"],
              Json::parse(R"([{"id": "h1", "hunkId": "h1", "state": "pending"}, {"hunkId": "h2", "state": "accepted"}, 7])"));
}

TEST_F(InlineTest, EditRevisionIsThePublishersOrTheCallsLedgerRevision) {
    // Nothing expected: the call's own ledger revision.
    const std::vector<std::pair<Json, std::optional<uint64_t>>> cases = {
        {7, 7}, {0, 0}, {"7", std::nullopt}, {-1, std::nullopt}, {1.5, std::nullopt}, {nullptr, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Json e = edit("e" + std::to_string(i));
        e["revision"] = cases[i].first;
        uint64_t call_revision = publish({{"edits", {e}}})["ledgerRevision"].get<uint64_t>();
        EXPECT_EQ(call_revision, i + 1);
        EXPECT_EQ(all()[i]["revision"], cases[i].second.value_or(call_revision)) << cases[i].first.dump();
    }
    EXPECT_EQ(revision(), cases.size());
}

TEST_F(InlineTest, AFailedPublishChangesNothing) {
    publish({{"conversationId", "c1"}, {"edits", {edit("keep")}}});
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"edits", "x"}}, "edits is required"},
        {Json::object(), "edits is required"},
        {{{"conversationId", "c1"}, {"replace", true}, {"edits", {edit("new"), "text"}}}, "each edit must be an object"},
        {{{"conversationId", "c1"}, {"replace", true}, {"edits", {edit("new"), {{"editId", "x"}}}}}, "edit.uri is required"},
        {{{"conversationId", "c1"}, {"replace", true}, {"edits", {edit("new"), {{"uri", "a"}, {"editId", " "}}}}},
         "edit.editId is required"},
        // The params supply a URI, never an edit id.
        {{{"uri", "a"}, {"editId", "p"}, {"edits", {{{"state", "x"}}}}}, "edit.editId is required"},
    };
    for (const auto& [params, message] : cases) {
        EXPECT_EQ(error(ledger.publish(params)), message) << params.dump();
        EXPECT_EQ(records(), "c1:keep") << params.dump();
        EXPECT_EQ(revision(), 1u) << params.dump();
    }
    // An edit without a URI takes the params' one.
    publish({{"uri", " doc "}, {"edits", {{{"editId", "u"}}}}});
    EXPECT_EQ(ok(ledger.list({{"editId", "u"}}))["edits"][0]["uri"], "doc");
}

TEST_F(InlineTest, ReplaceRemovesExactlyThePublishingSourcesRecords) {
    publish({{"conversationId", "c1"}, {"sessionId", "s"}, {"edits", {edit("a"), edit("b")}}});
    publish({{"conversationId", "c1"}, {"edits", {edit("c")}}});
    publish({{"conversationId", "c2"}, {"sessionId", "s"}, {"edits", {edit("a")}}});
    // Only JSON true replaces.
    publish({{"conversationId", "c1"}, {"sessionId", "s"}, {"replace", "true"}, {"edits", Json::array()}});
    EXPECT_EQ(records(), "c1:a c1:b c1:c c2:a");

    Json reply = publish({{"conversationId", "c1"}, {"sessionId", "s"}, {"replace", true}, {"edits", Json::array()}});
    EXPECT_EQ(reply["ledgerRevision"], 5);
    EXPECT_EQ(reply["acceptedCount"], 0);
    EXPECT_EQ(reply["visibleCount"], 0);
    EXPECT_EQ(reply["affectedUris"], Json::array());
    EXPECT_EQ(records(), "c1:c c2:a");

    // Replacing and republishing: the new record goes to the end.
    publish({{"conversationId", "c1"}, {"replace", true}, {"edits", {edit("d"), edit("c")}}});
    EXPECT_EQ(records(), "c2:a c1:d c1:c");
}

TEST_F(InlineTest, DecideSetsStatesAndDetectsStaleRevisions) {
    publish({{"conversationId", "c1"},
             {"edits", {edit("e", "doc", {{"revision", 7}, {"message", "old"}, {"hunks", {{{"hunkId", "h1"}}, {{"id", "h2"}}}}})}}});
    publish({{"conversationId", "c2"}, {"edits", {edit("e", "doc")}}});

    const std::vector<std::pair<Json, std::string>> refused = {
        {{{"editId", "e"}}, "decision is required"},
        {{{"editId", "e"}, {"decision", "Accept"}}, "decision must be accept or reject"},
        {{{"decision", "accept"}, {"diffId", "e"}}, "editId is required"},
        {{{"decision", "accept"}, {"editId", "nope"}}, "edit not found"},
        {{{"decision", "accept"}, {"editId", "e"}, {"uri", "other"}}, "edit not found"},
        {{{"decision", "accept"}, {"editId", "e"}, {"conversationId", "c3"}}, "edit not found"},
    };
    for (const auto& [params, message] : refused) EXPECT_EQ(error(ledger.decide(params)), message) << params.dump();
    EXPECT_EQ(revision(), 2u);

    // Accepting by the right revision: the edit and the named hunk change,
    // the old message goes, and the edit takes the ledger revision.
    Json state = ok(ledger.decide({{"decision", "accept"}, {"editId", "e"}, {"conversationId", "c1"}, {"hunkId", "h2"},
                                   {"knownRevision", 7}}));
    EXPECT_EQ(state["ledgerRevision"], 3);
    ASSERT_EQ(state["edits"].size(), 1u);  // the reply is filtered by decide's own params
    Json e = state["edits"][0];
    EXPECT_EQ(e["state"], "accepted");
    EXPECT_EQ(e["revision"], 3);
    EXPECT_FALSE(e.contains("message"));
    EXPECT_EQ(e["hunks"], Json::parse(R"([{"hunkId": "h1", "state": "pending"}, {"id": "h2", "hunkId": "h2", "state": "accepted"}])"));

    // A decision on an older revision is not applied: stale, with a message,
    // and still a new revision, so the old known revision stays stale while
    // the new one is accepted.
    const std::vector<std::pair<uint64_t, std::string>> rounds = {{7, "stale"}, {7, "stale"}, {5, "rejected"}};
    for (auto [known, expected] : rounds) {
        e = ok(ledger.decide({{"decision", "rejected"}, {"editId", "e"}, {"conversationId", "c1"}, {"hunkId", "h1"},
                              {"known_revision", known}}))["edits"][0];
        EXPECT_EQ(e["state"], expected) << known;
        EXPECT_EQ(e["hunks"][0]["state"], expected) << known;
        EXPECT_EQ(e.contains("message"), expected == "stale");
        EXPECT_EQ(e["hunks"][0].contains("message"), expected == "stale");
    }
    EXPECT_EQ(e["revision"], 6);

    // A hunk id that names no hunk changes only the edit; without a source
    // filter the first record in ledger order is decided.
    e = ok(ledger.decide({{"decision", "accept"}, {"editId", "e"}, {"hunkId", "none"}}))["edits"][0];
    EXPECT_EQ(e["conversationId"], "c1");
    EXPECT_EQ(e["state"], "accepted");
    EXPECT_EQ(e["hunks"][0]["state"], "rejected");
}

TEST_F(InlineTest, ClearRemovesWhatTheFiltersMatch) {
    auto fill = [&] {
        ok(ledger.clear(Json::object()));
        publish({{"conversationId", "c1"}, {"edits", {edit("x", "a"), edit("y", "b"), edit("z", "c")}}});
        publish({{"conversationId", "c2"}, {"edits", {edit("x", "a"), edit("w", "b")}}});
    };
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), ""},
        {{{"uris", {"a"}}, {"conversationId", "c1"}}, "c1:y c1:z c2:x c2:w"},
        {{{"uris", {" a ", "b", "a", 3, " "}}}, "c1:z"},
        {{{"uris", "a"}}, ""},  // not a list: no URI filter
        {{{"diffId", "x"}}, "c1:y c1:z c2:w"},
        {{{"uri", "b"}, {"conversation_id", "c2"}}, "c1:x c1:y c1:z c2:x"},
        {{{"uris", {"a", "b"}}, {"uri", "b"}}, "c1:x c1:z c2:x"},
        {{{"sessionId", "s"}}, "c1:x c1:y c1:z c2:x c2:w"},
    };
    for (const auto& [params, left] : cases) {
        fill();
        uint64_t before = revision();
        Json reply = ok(ledger.clear(params));
        EXPECT_EQ(records(), left) << params.dump();
        uint64_t removed = 5 - all().size();
        EXPECT_EQ(reply["removedCount"], removed) << params.dump();
        // Only a clear that removed something moves the revision.
        EXPECT_EQ(reply["ledgerRevision"], before + (removed ? 1 : 0)) << params.dump();
    }
}

TEST_F(InlineTest, ListFiltersByDocumentEditAndSource) {
    publish({{"conversationId", "c1"}, {"threadId", "t"}, {"edits", {edit("x", "a"), edit("y", "b")}}});
    publish({{"conversationId", "c2"}, {"edits", {edit("x", "b")}}});
    auto listed = [&](const Json& params) {
        Json reply = ok(ledger.list(params));
        EXPECT_EQ(reply["count"], reply["edits"].size());
        std::string out;
        for (const auto& e : reply["edits"])
            out += (out.empty() ? "" : " ") + e["conversationId"].get<std::string>() + ":" + e["editId"].get<std::string>();
        return out;
    };
    EXPECT_EQ(listed(Json::object()), "c1:x c1:y c2:x");
    EXPECT_EQ(listed({{"editId", "x"}}), "c1:x c2:x");
    EXPECT_EQ(listed({{"uri", " b "}}), "c1:y c2:x");
    EXPECT_EQ(listed({{"uri", "b"}, {"id", "x"}}), "c2:x");
    EXPECT_EQ(listed({{"thread_id", "t"}}), "c1:x c1:y");
    EXPECT_EQ(listed({{"conversationId", "c3"}}), "");
}

TEST_F(InlineTest, DocumentStateGroupsByOrderedSource) {
    EXPECT_EQ(error(ledger.document_state({{"uri", " "}})), "uri is required");
    Json empty = ok(ledger.document_state({{"uri", "nothing"}}));
    EXPECT_EQ(empty, Json::parse(R"({"ok": true, "uri": "nothing", "projectPath": null, "ledgerRevision": 0,
        "notModified": false, "sources": [], "edits": [], "transport": "rpc"})"));

    publish({{"conversationId", "b"}, {"edits", {edit("1", "doc")}}});
    publish({{"edits", {edit("2", "doc")}}});
    publish({{"conversationId", "a"}, {"sessionId", "s"}, {"edits", {edit("3", "doc"), edit("4", "elsewhere")}}});
    publish({{"conversationId", "b"}, {"edits", {edit("5", "doc")}}});
    publish({{"conversationId", "a"}, {"edits", {edit("6", "doc")}}});

    // The reply's projectPath is the request's; as a source field it also
    // filters, and none of these records has one.
    Json other_project = ok(ledger.document_state({{"uri", "doc"}, {"project_path", "/p"}}));
    EXPECT_EQ(other_project["projectPath"], "/p");
    EXPECT_EQ(other_project["edits"], Json::array());

    Json state = ok(ledger.document_state({{"uri", "doc"}}));
    EXPECT_EQ(state["projectPath"], nullptr);
    EXPECT_EQ(state["ledgerRevision"], 5);
    EXPECT_EQ(state["notModified"], false);
    std::string edits, sources;
    for (const auto& e : state["edits"]) edits += e["editId"].get<std::string>();
    for (const auto& s : state["sources"]) {
        sources += "(" + (s["conversationId"].is_null() ? std::string("null") : s["conversationId"].get<std::string>()) +
                   (s["sessionId"].is_null() ? "" : "/" + s["sessionId"].get<std::string>()) + ":";
        for (const auto& e : s["edits"]) sources += e["editId"].get<std::string>();
        sources += ")";
    }
    EXPECT_EQ(edits, "12356");
    // Absent sorts first, then texts byte-wise; an absent session before one.
    EXPECT_EQ(sources, "(null:2)(a:6)(a/s:3)(b:15)");

    // Known ledger revisions: current or ahead means not modified.
    const std::vector<std::pair<Json, bool>> known = {{5, true}, {9, true}, {4, false}, {-1, false}, {"5", false}};
    for (const auto& [value, not_modified] : known) {
        Json reply = ok(ledger.document_state({{"uri", "doc"}, {"knownLedgerRevision", value}}));
        EXPECT_EQ(reply["notModified"], not_modified) << value.dump();
        EXPECT_EQ(reply["edits"].size(), not_modified ? 0u : 5u) << value.dump();
        EXPECT_EQ(reply["sources"].empty(), not_modified) << value.dump();
    }
    // Filters apply within the document.
    Json filtered = ok(ledger.document_state({{"uri", "doc"}, {"conversationId", "a"}}));
    EXPECT_EQ(filtered["edits"].size(), 2u);
}

TEST_F(InlineTest, CopiesShareOneLedgerAcrossThreads) {
    InlineAgentEditLedger copy = ledger;
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([copy, t] {
            for (int i = 0; i < kEach; ++i)
                (void)copy.publish({{"conversationId", std::to_string(t)}, {"edits", {edit(std::to_string(i))}}});
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(all().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(revision(), static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zel::server::edits
