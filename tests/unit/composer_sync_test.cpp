/*
 * Drives ComposerSyncStore and ComposerSyncState through scripted composer sessions and checks the
 * counters each operation leaves behind. Every store call returns an optional snapshot, and an
 * empty one marks a stale write. A reply must match what `snapshot` reports afterwards. The tests
 * also cover the per-socket bound on claims made without metadata, counters that saturate at the
 * largest uint64_t, how `merge_composer_snapshot` folds a snapshot into stored JSON, and operation
 * ids shared by copies of one store.
 */
#include "server/conversation_rpc/composer_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace zel::server {
namespace {

using Json = nlohmann::json;
// Largest uint64_t, used to show that counters stop at it instead of wrapping round to 0.
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

// One step of a composer session and what it must leave behind: stale, or
// the conversation's epoch, selection revision and client sequence after it.
struct Step {
    const char* what;
    enum Op { claim, draft, select, server_draft, leave } op;
    const char* socket;
    const char* client;
    uint64_t sequence;
    uint64_t epoch;  // quoted by writes
    bool stale;
    // Checked only when stale is false; stale rows put zeros here that are never read.
    uint64_t want_epoch, want_selection_revision, want_sequence;
    // Passed to note_draft and note_server_draft; rows that leave it out use 0.
    uint64_t draft_revision = 0;
};

// All steps share one store and the single conversation "c", so each row's expectations depend on
// every row before it.
void run_steps(const std::vector<Step>& steps) {
    ComposerSyncStore store;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        std::optional<ComposerSyncSnapshot> after;
        switch (s.op) {
            case Step::claim: after = store.claim_author("c", s.socket, s.client, s.sequence, 1, 2); break;
            case Step::draft:
                // Drafts carry no selection here, only the row's draft revision.
                after = store.note_draft("c", s.socket, s.client, s.sequence, s.epoch, std::nullopt, s.draft_revision);
                break;
            case Step::select: after = store.note_selection("c", s.socket, s.client, s.sequence, s.epoch, 3, 4); break;
            // The server's draft ignores the row's socket, client, sequence and epoch.
            case Step::server_draft: after = store.note_server_draft("c", 0, 0, s.draft_revision); break;
            case Step::leave:
                // remove_socket returns nothing that is checked, so the state after leaving is
                // read back with snapshot.
                store.remove_socket(s.socket);
                after = store.snapshot("c");
                break;
        }
        // A stale step is one whose call returned an empty optional, or whose snapshot is empty.
        if (s.stale) {
            EXPECT_FALSE(after);
            continue;
        }
        ASSERT_TRUE(after);
        EXPECT_EQ(after->author_epoch, s.want_epoch);
        EXPECT_EQ(after->selection_revision, s.want_selection_revision);
        EXPECT_EQ(after->client_sequence, s.want_sequence);
        // The reply must be exactly what the store kept, so a caller can broadcast the reply
        // without re-reading the store.
        EXPECT_EQ(store.snapshot("c"), after) << "the reply differs from what the store kept";
    }
}

TEST(ComposerSync, AuthorshipAndSequences) {
    // Worked trace: a's first claim gives epoch 1, revision 1, sequence 5. Its second claim keeps
    // epoch 1 but raises the revision to 2. Client b on the same socket gets epoch 2. Leaving
    // moves the epoch from 3 to 4. A server draft moves it from 5 to 6 and the revision from 6 to
    // 7, and resets the sequence to 0.
    run_steps({
        {"first claim", Step::claim, "s1", "a", 5, 0, false, 1, 1, 5},
        {"same author claims again: epoch kept", Step::claim, "s1", "a", 6, 0, false, 1, 2, 6},
        {"same socket, other client: new epoch", Step::claim, "s1", "b", 1, 0, false, 2, 3, 1},
        {"b writes at its epoch", Step::draft, "s1", "b", 2, 2, false, 2, 3, 2, 1},
        {"a repeat of that sequence", Step::draft, "s1", "b", 2, 2, true, 0, 0, 0, 2},
        {"sequence 0 never writes", Step::draft, "s1", "b", 0, 2, true, 0, 0, 0, 3},
        {"an old epoch", Step::select, "s1", "b", 3, 1, true, 0, 0, 0},
        {"another socket with b's client id", Step::select, "s2", "b", 3, 2, true, 0, 0, 0},
        {"b selects", Step::select, "s1", "b", 3, 2, false, 2, 4, 3},
        {"claim with sequence 0 is accepted", Step::claim, "s2", "c", 0, 0, false, 3, 5, 0},
        {"c's write above 0", Step::draft, "s2", "c", 1, 3, false, 3, 5, 1, 4},
        {"a lower draft revision: unchanged but not stale", Step::draft, "s2", "c", 2, 3, false, 3, 5, 1, 1},
        {"its sequence was used all the same", Step::draft, "s2", "c", 2, 3, true, 0, 0, 0, 5},
        {"the author leaves: revoked", Step::leave, "s2", "", 0, 0, false, 4, 5, 1},
        {"the old epoch after leaving", Step::draft, "s2", "c", 9, 3, true, 0, 0, 0, 6},
        {"c, forgotten with its socket, claims from 1", Step::claim, "s3", "c", 1, 0, false, 5, 6, 1},
        {"the server writes the draft", Step::server_draft, "", "", 0, 0, false, 6, 7, 0, 3},
        {"the revoked author's write", Step::draft, "s3", "c", 2, 5, true, 0, 0, 0, 9},
        {"not even at the new epoch", Step::draft, "s3", "c", 2, 6, true, 0, 0, 0, 9},
    });
}

TEST(ComposerSync, ClaimingElsewhereGivesUpTheOldConversation) {
    ComposerSyncStore store;
    // The trailing two zeros are the same positional arguments run_steps fills with 1 and 2.
    store.claim_author("one", "s", "a", 1, 0, 0);
    // The same socket and client claiming a second conversation releases the first one.
    auto other = store.claim_author("two", "s", "a", 2, 0, 0);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->author_epoch, 1u);
    auto one = store.snapshot("one");
    // The released conversation loses its author socket and client, keeps its origin client, and
    // has its epoch raised from 1 to 2.
    EXPECT_FALSE(one->author_socket_id);
    EXPECT_FALSE(one->author_client_id);
    EXPECT_EQ(one->origin_client_id, "a");
    EXPECT_EQ(one->author_epoch, 2u);
    EXPECT_EQ(store.owner_socket_id("two"), "s");
    EXPECT_FALSE(store.owner_socket_id("one"));
    // A socket that another claimer took over keeps nothing to give up.
    store.claim_author("two", "t", "b", 1, 0, 0);
    // s no longer authors "two" after t took it over, so claiming "three" must leave two's socket
    // and epoch as t's claim set them.
    store.claim_author("three", "s", "a", 3, 0, 0);
    EXPECT_EQ(store.snapshot("two")->author_socket_id, "t");
    EXPECT_EQ(store.snapshot("two")->author_epoch, 2u);
}

TEST(ComposerSync, ClaimsWithoutMetadataAreBoundedPerSocket) {
    ComposerSyncStore store;
    auto ghost = [](size_t i) { return "ghost_" + std::to_string(i); };
    // Each claim here has no metadata, and the next one is asked about before it is made, until
    // the socket holds kMaxClaimsWithoutMetadata of them.
    for (size_t i = 0; i < kMaxClaimsWithoutMetadata; ++i) {
        ASSERT_TRUE(store.may_claim_without_metadata("s", ghost(i))) << i;
        ASSERT_TRUE(store.claim_author(ghost(i), "s", "a", 0, 0, 0));
    }
    EXPECT_FALSE(store.may_claim_without_metadata("s", "one_more"));
    // Reclaiming a conversation the socket already holds does not count as one more.
    EXPECT_TRUE(store.may_claim_without_metadata("s", ghost(0))) << "one it holds may be claimed again";
    EXPECT_TRUE(store.may_claim_without_metadata("t", "one_more")) << "the bound is per socket";
    // A stale claim holds nothing; one with metadata does not count.
    ComposerSyncStore other;
    other.claim_author("c", "u", "b", 5, 0, 0);
    // Sequence 4 after 5 is stale, so the claim fails and leaves nothing for release_socket to
    // report.
    EXPECT_FALSE(other.claim_author("stale", "u", "b", 4, 0, 0));
    // The seventh argument marks this claim as backed by metadata.
    EXPECT_TRUE(other.claim_author("backed", "u", "b", 6, 0, 0, true));
    auto unheld = other.release_socket("u");
    // release_socket's order is not relied on, so the ids are sorted before comparing.
    std::sort(unheld.begin(), unheld.end());
    EXPECT_EQ(unheld, std::vector<std::string>({"backed", "c"}));

    // Releasing the socket frees its whole quota, so a new claim without metadata is allowed
    // again.
    EXPECT_EQ(store.release_socket("s").size(), kMaxClaimsWithoutMetadata);
    EXPECT_TRUE(store.may_claim_without_metadata("s", "one_more"));
}

TEST(ComposerSync, ServerDraftRevokesAndKeepsTheHigherRevision) {
    ComposerSyncStore store;
    EXPECT_FALSE(store.snapshot("c"));
    store.claim_author("c", "s", "a", 1, 0, 0);
    ASSERT_TRUE(store.note_draft("c", "s", "a", 2, 1, ComposerSelection{7, 8}, 10));
    // The server writes revision 4 while the stored draft is at 10, and the higher revision wins.
    auto after = store.note_server_draft("c", 1, 1, 4);
    EXPECT_EQ(after.draft_revision, 10u);
    EXPECT_FALSE(after.origin_client_id);
    EXPECT_FALSE(after.author_socket_id);
    EXPECT_EQ(after.selection, (ComposerSelection{1, 1}));
    EXPECT_EQ(after.client_sequence, 0u);
    // The revoked author cannot write at its old epoch 1, nor at epoch 2.
    EXPECT_FALSE(store.author_write_is_current("c", "s", "a", 3, 1));
    EXPECT_FALSE(store.author_write_is_current("c", "s", "a", 3, 2));
    // The client's sequence record survives the server's write.
    EXPECT_FALSE(store.claim_author("c", "s", "a", 2, 0, 0));
    EXPECT_TRUE(store.claim_author("c", "s", "a", 3, 0, 0));
}

TEST(ComposerSync, CountersStopAtTheTop) {
    ComposerSyncState state;
    state.client_sequences["a"] = kTop - 1;
    // Reaching the top itself is accepted once; the same value again is not greater, so it is
    // refused.
    EXPECT_TRUE(state.accept_client_sequence("a", kTop));
    EXPECT_FALSE(state.accept_client_sequence("a", kTop));
    // Sequence 0 is accepted without lowering the stored record.
    EXPECT_TRUE(state.accept_client_sequence("a", 0));
    EXPECT_EQ(state.client_sequences["a"], kTop) << "sequence 0 lowered the record";

    auto& entry = state.conversations["c"];
    entry.author_epoch = kTop;
    entry.selection_revision = kTop;
    // Both counters are already at kTop, so the claim leaves them there instead of adding 1.
    auto claimed = state.claim_author("c", "s", "b", 1, {});
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->author_epoch, kTop);
    EXPECT_EQ(claimed->selection_revision, kTop);
    // Stuck at the top, the epoch no longer tells authors apart, but it never
    // wraps to 0, which would disable every check.
    auto revoked = state.note_server_draft("c", {}, 0);
    EXPECT_EQ(revoked.author_epoch, kTop);
    state.remove_socket("s");
    EXPECT_EQ(state.conversations["c"].author_epoch, kTop);
}

TEST(ComposerSync, MergeWritesOnlyWhatIsSet) {
    // Only the counters are set; selection, author socket, author client and origin stay empty.
    ComposerSyncSnapshot bare;
    bare.author_epoch = 2;
    bare.selection_revision = 3;
    bare.client_sequence = 4;
    bare.draft_revision = 5;
    struct Case {
        Json stored_revision;
        uint64_t want;
    } cases[] = {{Json(9), 9}, {Json(1), 5}, {Json(-3), 5}, {Json("9"), 5}, {Json(9.5), 5}, {Json(), 5}};
    for (const auto& c : cases) {
        Json object = {{"draft_revision", c.stored_revision}, {"author_client_id", "kept"}};
        merge_composer_snapshot(object, bare);
        EXPECT_EQ(object["draft_revision"], c.want) << c.stored_revision.dump();
        // Unset optional fields neither add keys nor remove the stored author_client_id, and no
        // draft_selection or origin key appears.
        EXPECT_EQ(object, (Json{{"draft_revision", c.want}, {"selection_revision", 3}, {"client_sequence", 4},
                                {"author_epoch", 2}, {"author_client_id", "kept"}}));
    }
    ComposerSyncSnapshot full = bare;
    full.selection = ComposerSelection{1, 2};
    full.author_socket_id = "socket-secret";
    full.author_client_id = "a";
    full.origin_client_id = "o";
    Json object = Json::object();
    merge_composer_snapshot(object, full);
    EXPECT_EQ(object["draft_selection"].dump(), R"({"anchor":1,"focus":2})");
    EXPECT_EQ(object["origin_client_id"], "o");
    EXPECT_EQ(object["author_client_id"], "a");
    // The author socket id is set on the snapshot but never appears in the merged JSON.
    EXPECT_EQ(object.dump().find("socket-secret"), std::string::npos);
}

TEST(ComposerSync, OperationIdsCountUp) {
    // copy is made before any id is drawn; the test expects the two stores to draw from one shared
    // counter.
    ComposerSyncStore store, copy = store;
    std::regex form(R"(mention_(\d+)_(\d+))");
    std::smatch m1, m2;
    std::string a = store.next_operation_id(), b = copy.next_operation_id();
    ASSERT_TRUE(std::regex_match(a, m1, form)) << a;
    ASSERT_TRUE(std::regex_match(b, m2, form)) << b;
    // The second number counts from 1 across both stores, so the copy's first id gets 2.
    EXPECT_EQ(m1[2], "1");
    EXPECT_EQ(m2[2], "2") << "copies share one counter";
    // The first number is only checked to be above 1,600,000,000,000.
    EXPECT_GT(std::stoull(m1[1]), 1'600'000'000'000ull);
}

}  // namespace
}  // namespace zel::server
