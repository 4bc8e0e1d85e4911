// The draft methods' readers and reply builders: which selections and client
// ids count, and how the metadata and the composer snapshot combine into the
// notification and the stale answer.
#include "server/conversation_rpc/draft_methods.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zel::server::conversation_rpc {
namespace {

// Only an object holding both anchor and focus as non-negative integers yields a selection, and
// extra keys such as "extra" are ignored. A negative or fractional value, a missing focus, an
// array, a string or an absent key each give nullopt rather than an error.
TEST(DraftParams, Selections) {
    std::vector<std::pair<Json, std::optional<ComposerSelection>>> cases = {
        {{{"selection", {{"anchor", 1}, {"focus", 4}}}}, ComposerSelection{1, 4}},
        {{{"selection", {{"anchor", 0}, {"focus", 0}, {"extra", "x"}}}}, ComposerSelection{0, 0}},
        {{{"selection", {{"anchor", -1}, {"focus", 0}}}}, std::nullopt},
        {{{"selection", {{"anchor", 1.5}, {"focus", 0}}}}, std::nullopt},
        {{{"selection", {{"anchor", 1}}}}, std::nullopt},
        {{{"selection", {1, 2}}}, std::nullopt},
        {{{"selection", "1,2"}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& [params, want] : cases) {
        // The loop has no message of its own, so the trace prints the params of whichever case
        // fails.
        SCOPED_TRACE(params.dump());
        EXPECT_EQ(composer_selection_from_params(params, "selection"), want);
    }
}

// A string client id is trimmed, so "  tab-1 " gives "tab-1". A value that is blank after
// trimming, empty, not a string or absent falls back to the socket id given as the second
// argument.
TEST(DraftParams, ClientIdFallsBackToTheSocket) {
    std::vector<std::pair<Json, std::string>> cases = {
        {{{"client_id", "  tab-1 "}}, "tab-1"},
        {{{"client_id", "   "}}, "sock"},
        {{{"client_id", ""}}, "sock"},
        {{{"client_id", 3}}, "sock"},
        {Json::object(), "sock"},
    };
    for (const auto& [params, want] : cases) EXPECT_EQ(composer_client_id(params, "sock"), want) << params.dump();
}

// The event takes only the conversation id from the metadata. The revisions, sequence, epoch,
// author client id and selection come from the snapshot, so meta's draft_revision 4 gives way to
// 6. The author socket id does not appear, and "draft" is empty because meta's draft text is never
// set.
TEST(DraftEvents, MetadataAndSnapshotCombine) {
    ConversationMeta meta;
    meta.conversation_id = "c";
    meta.draft_revision = 4;
    meta.draft_selection = ComposerSelection{9, 9};  // the snapshot's selection wins
    ComposerSyncSnapshot snap;
    snap.author_socket_id = "sock";
    snap.author_client_id = "A";
    snap.author_epoch = 2;
    snap.selection_revision = 3;
    snap.draft_revision = 6;
    snap.client_sequence = 11;
    snap.selection = ComposerSelection{1, 2};
    EXPECT_EQ(draft_updated_event(meta, snap), (Json{{"conversation_id", "c"},
                                                     {"draft", ""},
                                                     {"draft_revision", 6},
                                                     {"selection_revision", 3},
                                                     {"client_sequence", 11},
                                                     {"author_epoch", 2},
                                                     {"author_client_id", "A"},
                                                     {"draft_selection", {{"anchor", 1}, {"focus", 2}}}}));
    // With no snapshot, every counter in the stale answer is 0, yet it still reports ok true
    // alongside stale true and names "rpc" as the transport.
    EXPECT_EQ(stale_composer_write_result("c", std::nullopt), (Json{{"conversation_id", "c"},
                                                                     {"draft_revision", 0},
                                                                     {"selection_revision", 0},
                                                                     {"client_sequence", 0},
                                                                     {"author_epoch", 0},
                                                                     {"ok", true},
                                                                     {"stale", true},
                                                                     {"transport", "rpc"}}));
}

}  // namespace
}  // namespace zel::server::conversation_rpc
