/*
 * Tests the UI RPC handlers that accept, reject and reject-all agent diffs in the edit ledger,
 * along with the diff log preview, the removal notification and the per-conversation review locks.
 * The fixture builds a real git work tree in a temp dir and a conversation that tracks edits
 * there. It fills the ledger by editing a file, recording its `git diff` and publishing the
 * matching inline record. Each handler coroutine runs to completion on a fresh io_context through
 * run or run_all, and run_all starts several at once so racing reviews interleave. Assertions
 * check the bytes on disk, `git status`, the ledger entry, the inline edit count and the JSON
 * reply or RpcError.
 */
#include "server/ui_rpc/agent_diff_review.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "edits_test_support.hpp"
#include "server/conversations/conversation_meta.hpp"
#include "server/edits/agent_diff_payloads.hpp"
#include "server/ui_rpc/agent_diff_removal.hpp"

namespace zel::server::ui_rpc {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace ui_rpc_agent_diff_review_test {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using edits::TrackedAgentDiff;
using edits_test::TempDir;
using edits_test::read;
using edits_test::sh;
using edits_test::write;

// Runs request tasks to completion on one I/O thread; their blocking jobs go
// to the pool, so tasks started together interleave at every await.
template <class T>
std::vector<T> run_all(std::vector<asio::awaitable<T>> tasks) {
    // A fresh io_context per call keeps no state between calls; run() returns once every spawned
    // task has finished, since nothing else keeps it busy.
    asio::io_context io;
    std::vector<std::future<T>> futures;
    // Every task is spawned before run() starts, so none runs ahead of the others; use_future
    // carries each result or thrown exception back to the caller.
    for (auto& task : tasks) futures.push_back(asio::co_spawn(io, std::move(task), asio::use_future));
    io.run();
    std::vector<T> out;
    // get() rethrows an exception a task threw, so it fails the test; the results keep the order
    // in which the tasks were given.
    for (auto& f : futures) out.push_back(f.get());
    return out;
}

// The void overload; done.get() rethrows an exception from the coroutine instead of losing it.
void run(asio::awaitable<void> task) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    done.get();
}

// The single-task case goes through run_all so it shares the same future path; front() is its only
// result.
template <class T>
T run(asio::awaitable<T> task) {
    std::vector<asio::awaitable<T>> tasks;
    tasks.push_back(std::move(task));
    return std::move(run_all(std::move(tasks)).front());
}

// A git work tree with committed files, a conversation that tracks edits in
// it, and a ledger filled the way the adapter's diff events fill it: the
// edit is made in the work tree and its `git diff` is recorded.
class AgentDiffReview : public testing::Test {
protected:
    // Declared before repo, so repo's initializer can already use tmp.path(); stores for data and
    // cache live beside the repo.
    TempDir tmp;
    stdfs::path repo = tmp.path() / "repo";
    // Optional because the handles are built in SetUp after the repo exists, and emplace
    // constructs them in place.
    std::optional<UiRpcHandles> handles;

    void SetUp() override {
        edits_test::init_repo(repo);
        // With autocrlf off, git keeps CRLF bytes exactly as written, which the CRLF reject cases
        // compare byte for byte.
        sh(repo, "git config core.autocrlf false");
        handles.emplace(UiRpcHandles{
            .conversations = ConversationStore(tmp.path() / "data"),
            .ui_selection = UiSelectionStore::with_cache_dir(tmp.path() / "cache"),
            .host_ui = HostUiStore(),
            .focused_window = FocusedWindowStore(),
            .config = ServerConfig(),
            .agent_edits = edits::AgentEditLedger(),
            .inline_edits = edits::InlineAgentEditLedger(),
            .io = {},
        });
        // Conversation "c" tracks edits with its cwd at the repo; the edit helper and most tests
        // use it by default.
        conversation("c", Json{{"trackEdits", true}, {"cwd", repo.string()}});
    }

    void conversation(const std::string& id, Json settings) {
        CreateConversationRequest request;
        request.conversation_id = id;
        request.settings = std::move(settings);
        auto created = handles->conversations.create(request);
        // An ASSERT inside a void helper only returns from the helper, so a failed create is
        // reported but the test carries on.
        ASSERT_TRUE(created) << created.error().full();
    }

    void commit(const std::string& name, std::string_view bytes) {
        write(repo / name, bytes);
        // `-A` stages every file, and `--allow-empty` keeps the commit from failing when nothing
        // changed since HEAD.
        sh(repo, "git add -A && git commit -q --allow-empty -m base");
    }

    // Makes the agent's edit of `name` and records its diff; the diff, its
    // inline records published as the adapter's fan-out would.
    TrackedAgentDiff edit(const std::string& id, const std::string& name, std::string_view after,
                          const std::string& conversation_id = "c", std::optional<std::string> event_path = {}) {
        write(repo / name, after);
        // The diff is taken against the index, which matches the last commit because commit stages
        // everything; the quotes keep a name with spaces as one path.
        std::string diff = sh(repo, "git diff -- '" + name + "'");
        // The event path defaults to the absolute file path; a caller passes a relative one to
        // model a conversation without a cwd.
        Json event{{"id", id}, {"text", diff}, {"path", event_path.value_or((repo / name).string())}};
        auto recorded = handles->agent_edits.record_live_diff(handles->conversations, conversation_id, event);
        EXPECT_TRUE(recorded && *recorded) << (recorded ? "not recorded" : recorded.error().full());
        // On failure, a default diff comes back so the test continues after the EXPECT above has
        // reported the problem.
        if (!recorded || !*recorded) return {};
        // An inline record is published only when a payload is derived from the recorded diff;
        // inline_count counts these records.
        if (auto payload = edits::inline_publish_payload(**recorded)) {
            auto published = handles->inline_edits.publish(*payload);
            EXPECT_TRUE(published) << published.error().full();
        }
        return **recorded;
    }

    // Each wrapper runs one handler coroutine synchronously and returns its reply or error.
    Outcome reject(Json params) { return run(project_agent_diff_reject(*handles, params)); }
    Outcome accept(Json params) { return run(project_agent_diff_accept(*handles, params)); }
    Outcome reject_all(Json params) { return run(project_agent_diff_reject_all(*handles, params)); }

    // Lists with an empty filter object; value() throws if the listing failed, which fails the
    // test.
    size_t inline_count() { return handles->inline_edits.list(Json::object()).value()["count"].get<size_t>(); }
    // Porcelain output is empty for a clean tree, so "" means every file matches HEAD.
    std::string status() { return sh(repo, "git status --porcelain"); }
};

// The exact error, code and message, that reject gives for an id the ledger does not hold.
RpcError not_found() { return rpc_error(not_found_code, "Tracked diff not found"); }

TEST_F(AgentDiffReview, RejectRestoresTheCommittedBytesOnceAndForgetsTheDiff) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"lf", "one\ntwo\nthree\nfour\n", "one\nTWO\nthree\nadded\nfour\n"},
        {"crlf", "one\r\ntwo\r\nthree\r\n", "one\r\nTWO\r\nthree\r\nadded\r\n"},
        {"no final newline", "one\ntwo\nlast", "one\ntwo\nlast changed"},
        {"crlf without final newline", "a\r\nb\r\nc", "a\r\nB\r\nc"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second initializer increments n after both names use it, so the first case gets
        // f0.txt and d0 and the next gets f1.txt and d1; separate files keep the cases apart.
        const std::string file = "f" + std::to_string(n) + ".txt", id = "d" + std::to_string(n++);
        commit(file, c.before);
        edit(id, file, c.after);
        ASSERT_EQ(inline_count(), 1u);

        // The padded conversation id comes back as "c" in the reply, so the handler trims it
        // before lookup.
        Json params{{"conversation_id", " c "}, {"diff_id", id}};
        auto first = reject(params);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(*first, (Json{{"ok", true}, {"conversation_id", "c"}, {"diff_id", id}, {"rejected", true},
                                {"transport", "rpc"}}));
        EXPECT_EQ(read(repo / file), c.before);
        // An empty status proves the restored bytes equal the committed ones, line endings and
        // missing final newline included.
        EXPECT_EQ(status(), "");
        EXPECT_FALSE(handles->agent_edits.get("c", id));
        // The editor's inline widget loses the edit with the ledger.
        EXPECT_EQ(inline_count(), 0u);

        // Once the ledger entry is gone, a second reject finds nothing and leaves the file alone.
        auto second = reject(params);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), not_found());
        EXPECT_EQ(read(repo / file), c.before);
    }
}

TEST_F(AgentDiffReview, AMovedHunkIsAMismatchUntilForcedToSearchByContent) {
    commit("f.txt", "a\nb\nc\nd\n");
    auto diff = edit("d1", "f.txt", "a\nB\nc\nd\n");
    // Three lines arrive above the edit after it was recorded.
    const std::string moved = "x\ny\nz\na\nB\nc\nd\n";
    write(repo / "f.txt", moved);

    // Error data for the mismatch: line from the recorded diff, modified_start 1, and a detail
    // naming the first line that differs.
    Json expected_data{{"kind", "agent_diff_metadata_mismatch"},
                       {"diff_id", "d1"},
                       {"path", (repo / "f.txt").string()},
                       {"abs", (repo / "f.txt").string()},
                       {"rel", "f.txt"},
                       {"line", diff.line},
                       {"column", 1},
                       {"modified_start", 1},
                       {"detail", "line 1 mismatch: expected \"a\", found \"x\""},
                       {"message",
                        "The diff metadata does not match the file metadata on disk, probably because of a "
                        "recent change to the file."}};
    // Only the JSON value true forces.
    for (Json force : {Json(nullptr), Json(false), Json("true"), Json(1)}) {
        // dump() tells apart false, "true" and 1 in the failure trace.
        SCOPED_TRACE(force.dump());
        Json params{{"conversation_id", "c"}, {"diff_id", "d1"}};
        // The null case leaves force out of the params entirely.
        if (!force.is_null()) params["force"] = force;
        auto r = reject(params);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, agent_diff_mismatch_code);
        EXPECT_EQ(r.error().message, "The diff metadata does not match the file metadata on disk.");
        EXPECT_EQ(r.error().data, expected_data);
        EXPECT_EQ(read(repo / "f.txt"), moved);
        EXPECT_TRUE(handles->agent_edits.get("c", "d1"));
    }

    // Forced, the handler searches by content and reverts the B line where it now sits, below the
    // three added lines, which stay.
    auto forced = reject({{"conversation_id", "c"}, {"diff_id", "d1"}, {"force", true}});
    ASSERT_TRUE(forced) << forced.error().message;
    EXPECT_EQ((*forced)["rejected"], true);
    EXPECT_EQ(read(repo / "f.txt"), "x\ny\nz\na\nb\nc\nd\n");
    EXPECT_FALSE(handles->agent_edits.get("c", "d1"));
}

// When a forced search finds nothing, the reply is an internal error with no data, and the file,
// ledger entry and inline record are all kept.
TEST_F(AgentDiffReview, AForcedRejectThatCannotFindTheEditIsAnInternalErrorAndKeepsTheDiff) {
    commit("f.txt", "a\nb\nc\n");
    edit("d1", "f.txt", "a\nB\nc\n");
    write(repo / "f.txt", "something else entirely\n");
    auto r = reject({{"conversation_id", "c"}, {"diff_id", "d1"}, {"force", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, jsonrpc::internal_error_code);
    EXPECT_FALSE(r.error().data);
    EXPECT_EQ(read(repo / "f.txt"), "something else entirely\n");
    EXPECT_TRUE(handles->agent_edits.get("c", "d1"));
    EXPECT_EQ(inline_count(), 1u);
}

TEST_F(AgentDiffReview, RacingReviewsOfOneDiffRevertItOnce) {
    // Reverting "+x" twice would take out a second, older "x" line; a second
    // strict revert may also just fail. Either way it must not run.
    const std::string before = "x\nx\nx\n", after = "x\nx\nx\nx\n";
    // Twenty rounds give the interleavings more chances to vary; each round commits `before` again
    // and reuses id "d", which the previous round removed.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        commit("f.txt", before);
        edit("d", "f.txt", after);
        Json params{{"conversation_id", "c"}, {"diff_id", "d"}};
        std::vector<asio::awaitable<Outcome>> tasks;
        tasks.push_back(project_agent_diff_reject(*handles, params));
        tasks.push_back(project_agent_diff_reject(*handles, params));
        tasks.push_back(project_agent_diff_reject(*handles, params));
        // Three rejects of the same diff run concurrently on one I/O thread.
        auto replies = run_all(std::move(tasks));
        int rejected = 0;
        for (const auto& r : replies) {
            if (r) {
                EXPECT_EQ((*r)["rejected"], true);
                ++rejected;
            } else {
                EXPECT_EQ(r.error(), not_found());
            }
        }
        EXPECT_EQ(rejected, 1);
        EXPECT_EQ(read(repo / "f.txt"), before);
        // Lock entries for a conversation are dropped once no review holds or waits on them, so
        // the lock map is empty after every round.
        EXPECT_EQ(handles->diff_review_locks->size(), 0u);
    }

    // An accept racing a reject: one of them takes the diff, the other finds
    // it gone, and the file is whatever the winner leaves.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        commit("f.txt", before);
        edit("d", "f.txt", after);
        Json params{{"conversation_id", "c"}, {"diff_id", "d"}};
        std::vector<asio::awaitable<Outcome>> tasks;
        // Whether the reject or the accept takes the diff first can change from round to round.
        tasks.push_back(project_agent_diff_reject(*handles, params));
        tasks.push_back(project_agent_diff_accept(*handles, params));
        auto replies = run_all(std::move(tasks));
        // Accept never errors: when it loses, it reports accepted false as for an unknown id, so
        // the second reply always holds a value.
        ASSERT_TRUE(replies[1]);
        if (replies[0]) {
            EXPECT_EQ((*replies[0])["rejected"], true);
            EXPECT_EQ((*replies[1])["accepted"], false);
            EXPECT_EQ(read(repo / "f.txt"), before);
        } else {
            EXPECT_EQ(replies[0].error(), not_found());
            EXPECT_EQ((*replies[1])["accepted"], true);
            EXPECT_EQ(read(repo / "f.txt"), after);
        }
    }
}

TEST_F(AgentDiffReview, AcceptKeepsTheChangeAndAnUnknownIdIsNoError) {
    commit("f.txt", "a\nb\n");
    commit("g.txt", "g\n");
    edit("d1", "f.txt", "a\nB\n");
    edit("d2", "g.txt", "G\n");
    ASSERT_EQ(inline_count(), 2u);

    // An unknown id on accept is a success with accepted false, and no inline record is touched.
    auto unknown = accept({{"conversation_id", "c"}, {"diff_id", "nope"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, (Json{{"ok", true}, {"conversation_id", "c"}, {"diff_id", "nope"}, {"accepted", false},
                              {"transport", "rpc"}}));
    EXPECT_EQ(inline_count(), 2u);

    auto accepted = accept({{"conversation_id", "c"}, {"diff_id", "d1"}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["accepted"], true);
    EXPECT_EQ(read(repo / "f.txt"), "a\nB\n");
    EXPECT_FALSE(handles->agent_edits.get("c", "d1"));
    // Only the accepted diff's inline edit goes.
    auto left = handles->inline_edits.list(Json::object()).value();
    ASSERT_EQ(left["count"], 1);
    EXPECT_EQ(left["edits"][0]["editId"], "d2");

    auto unknown_reject = reject({{"conversation_id", "c"}, {"diff_id", "nope"}});
    ASSERT_FALSE(unknown_reject);
    EXPECT_EQ(unknown_reject.error(), not_found());
    // Accept keeps the edit in the work tree, and the failed reject changes nothing, so both files
    // still differ from HEAD.
    EXPECT_EQ(status(), " M f.txt\n M g.txt\n");
}

TEST_F(AgentDiffReview, RejectAllRevertsNewestFirstAndStopsAtTheFirstFailure) {
    // With nothing tracked, reject_all succeeds with zero counts and an empty id list.
    auto empty = reject_all({{"conversation_id", "c"}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Json{{"ok", true}, {"conversation_id", "c"}, {"requested_count", 0}, {"rejected_count", 0},
                            {"rejected_ids", Json::array()}, {"transport", "rpc"}}));

    commit("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    // Three edits of one file, each recorded against the file as the one
    // before left it: only newest first do they revert cleanly.
    edit("old", "f.txt", "1\nTWO\n3\n4\n5\n6\n7\n8\n9\n");
    // Committing after each edit makes the next `git diff` hold only that edit, so each hunk is
    // relative to the file as the previous edit left it.
    sh(repo, "git commit -qam step1");
    edit("mid", "f.txt", "1\nTWO\n3\n4\nFIVE\n6\n7\n8\n9\n");
    sh(repo, "git commit -qam step2");
    edit("new", "f.txt", "1\nTWO\n3\n4\nFIVE\n6\n7\n8\nNINE\n");
    auto all = reject_all({{"conversation_id", "c"}});
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(*all, (Json{{"ok", true}, {"conversation_id", "c"}, {"requested_count", 3}, {"rejected_count", 3},
                          {"rejected_ids", {"new", "mid", "old"}}, {"transport", "rpc"}}));
    EXPECT_EQ(read(repo / "f.txt"), "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    EXPECT_TRUE(handles->agent_edits.list("c").empty());
    EXPECT_EQ(inline_count(), 0u);
}

TEST_F(AgentDiffReview, RejectAllLeavesTheFailingDiffAndTheOlderOnesTracked) {
    commit("a.txt", "a\n");
    commit("b.txt", "b\n");
    commit("c.txt", "c\n");
    edit("oldest", "a.txt", "A\n");
    edit("middle", "b.txt", "B\n");
    edit("newest", "c.txt", "C\n");
    // b.txt changes after its diff was recorded, so reverting "middle" hits a mismatch.
    write(repo / "b.txt", "changed since\n");

    auto r = reject_all({{"conversation_id", "c"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, agent_diff_mismatch_code);
    EXPECT_EQ(r.error().data->at("diff_id"), "middle");
    // The newest diff is reverted before the failure and stays reverted; the oldest is never
    // attempted and keeps its edit.
    EXPECT_EQ(read(repo / "c.txt"), "c\n");
    EXPECT_EQ(read(repo / "b.txt"), "changed since\n");
    EXPECT_EQ(read(repo / "a.txt"), "A\n");
    std::vector<std::string> tracked;
    for (const auto& d : handles->agent_edits.list("c")) tracked.push_back(d.id);
    // Only the reverted newest diff leaves the ledger; list gives the rest oldest first.
    EXPECT_EQ(tracked, (std::vector<std::string>{"oldest", "middle"}));
    // The inline records of the two diffs still tracked remain published.
    EXPECT_EQ(inline_count(), 2u);
}

TEST_F(AgentDiffReview, TheRepositoryComesFromTheDiffThePathOrTheConversation) {
    // A conversation without a working directory records a relative path
    // and no repository.
    conversation("bare", Json{{"trackEdits", true}});
    commit("f.txt", "a\nb\n");
    // The relative path "f.txt" in conversation "bare", which has no cwd, records a diff without
    // repo_root.
    auto diff = edit("d", "f.txt", "a\nB\n", "bare", "f.txt");
    ASSERT_FALSE(diff.repo_root);

    auto no_root = reject({{"conversation_id", "bare"}, {"diff_id", "d"}});
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error(), rpc_error(jsonrpc::invalid_params_code, "Tracked diff has no project root"));
    // A blank path counts as none.
    auto blank = reject({{"conversation_id", "bare"}, {"diff_id", "d"}, {"path", " \t"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, jsonrpc::invalid_params_code);
    EXPECT_EQ(read(repo / "f.txt"), "a\nB\n");

    // A path param, trimmed of its spaces, supplies the repository for the revert.
    auto with_path = reject({{"conversation_id", "bare"}, {"diff_id", "d"}, {"path", " " + repo.string() + " "}});
    ASSERT_TRUE(with_path) << with_path.error().message;
    EXPECT_EQ(read(repo / "f.txt"), "a\nb\n");

    // A conversation whose settings name the repository gives it when the
    // diff has none.
    conversation("cwd-only", Json{{"trackEdits", true}});
    // After the previous revert, f.txt matches HEAD again, so this diff holds only the b to b2
    // change.
    edit("e", "f.txt", "a\nb2\n", "cwd-only", "f.txt");
    auto meta = handles->conversations.load_meta_if_exists("cwd-only");
    ASSERT_TRUE(meta && *meta);
    ConversationMeta m = **meta;
    m.settings["cwd"] = repo.string();
    // trunc replaces the whole meta file; the stream is a temporary, so it is flushed and closed
    // before the reject reads the new cwd.
    std::ofstream(handles->conversations.root() / "cwd-only" / "meta.json", std::ios::trunc) << meta_to_json(m).dump();
    auto from_conversation = reject({{"conversation_id", "cwd-only"}, {"diff_id", "e"}});
    ASSERT_TRUE(from_conversation) << from_conversation.error().message;
    EXPECT_EQ(read(repo / "f.txt"), "a\nb\n");
}

// Missing, blank, non-string or camelCase ids are invalid params, and conversation_id is checked
// before diff_id.
TEST_F(AgentDiffReview, MissingIdsAreInvalidParamsConversationFirst) {
    struct Case {
        Json params;
        const char* message;
    } cases[] = {
        {Json::object(), "conversation_id is required"},
        {{{"diff_id", "d"}}, "conversation_id is required"},
        {{{"conversation_id", " "}, {"diff_id", "d"}}, "conversation_id is required"},
        {{{"conversationId", "c"}, {"diff_id", "d"}}, "conversation_id is required"},
        {{{"conversation_id", "c"}}, "diff_id is required"},
        {{{"conversation_id", "c"}, {"diff_id", 7}}, "diff_id is required"},
        {{{"conversation_id", "c"}, {"diffId", "d"}}, "diff_id is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const RpcError want = rpc_error(jsonrpc::invalid_params_code, c.message);
        EXPECT_EQ(accept(c.params).error(), want);
        EXPECT_EQ(reject(c.params).error(), want);
        // reject_all takes no diff_id, so only the conversation_id cases apply to it.
        if (std::string_view(c.message).starts_with("conversation_id")) {
            EXPECT_EQ(reject_all(c.params).error(), want);
        }
    }
}

// diff_log_preview joins lines with a literal backslash-n, drops CRs and a final newline, keeps 24
// lines with a count of the rest, and cuts lines past 220 characters with "...".
TEST(AgentDiffPreview, KeepsTwentyFourLinesOfTwoHundredTwentyCharacters) {
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
    std::string expected_thirty;
    // "\\n" is the two characters backslash and n, not a newline.
    for (int i = 1; i <= 24; ++i) expected_thirty += "line " + std::to_string(i) + "\\n";
    // 30 lines minus the 24 kept leaves 6 in the count.
    expected_thirty += "... (6 more lines)";

    const std::string a220(220, 'a'), e220 = [] {
        std::string s;
        for (int i = 0; i < 220; ++i) s += "\xC3\xA9";  // é, two bytes, one character
        return s;
    }();
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"empty", "", "<empty>"},
        {"one line", "+x", "+x"},
        {"crlf and final newline", "a\r\nb\r\n", "a\\nb"},
        {"blank lines stay", "a\n\nb", "a\\n\\nb"},
        {"thirty lines", thirty, expected_thirty},
        {"exactly 220", a220, a220},
        {"221 cut", a220 + "b", a220 + "..."},
        {"characters not bytes", e220 + "\xC3\xA9", e220 + "..."},
        {"220 two-byte characters kept", e220, e220},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diff_log_preview(c.text), c.want);
    }
    std::string twenty_four;
    for (int i = 0; i < 24; ++i) twenty_four += "x\n";
    // Exactly 24 lines fit, so no "more lines" suffix is added.
    EXPECT_EQ(diff_log_preview(twenty_four).find("more lines"), std::string::npos);
}

TEST(AgentDiffRemoval, NotifiesWithNullsAndClearsOnlyADiffThatNamesAFile) {
    TrackedAgentDiff diff;
    diff.id = "d";
    diff.conversation_id = "c";
    diff.rel = "a b.txt";
    // Members never set appear as JSON null in the removal notification.
    EXPECT_EQ(agent_diff_removed_params(diff), (Json{{"id", "d"}, {"conversation_id", "c"}, {"path", nullptr},
                                                      {"abs", nullptr}, {"rel", "a b.txt"}, {"repo_root", nullptr}}));

    // The paths do not exist; only the inline ledger is used here.
    UiRpcHandles handles{.conversations = ConversationStore("/nonexistent"),
                         .ui_selection = UiSelectionStore::with_cache_dir("/nonexistent"),
                         .host_ui = HostUiStore(),
                         .focused_window = FocusedWindowStore(),
                         .config = ServerConfig(),
                         .agent_edits = edits::AgentEditLedger(),
                         .inline_edits = edits::InlineAgentEditLedger(),
                         .io = {}};
    // The same edit id published for a file whose name has a space.
    Json published{{"uri", "file:///r/a%20b.txt"},
                   {"conversationId", "c"},
                   {"edits", Json::array({Json{{"editId", "d"}, {"hunks", Json::array()}}})}};
    ASSERT_TRUE(handles.inline_edits.publish(published));

    // Without abs or path there is no file: the record stays.
    run(clear_inline_agent_edit_widget(handles, diff));
    EXPECT_EQ(handles.inline_edits.list(Json::object()).value()["count"], 1);

    diff.abs = "/r/a b.txt";
    // The removal notification with abs set also clears the inline record for the same edit id and
    // file.
    run(emit_project_agent_diff_removed(handles, diff));
    EXPECT_EQ(handles.inline_edits.list(Json::object()).value()["count"], 0);
}

TEST(AgentDiffReviewLocks, HandsTheLockOnInOrderGivesUpOnTimeAndForgetsIdleConversations) {
    AgentDiffReviewLocks locks;
    asio::io_context io;
    std::vector<std::string> order;
    auto holder = [&]() -> asio::awaitable<void> {
        auto g = co_await locks.lock("c", std::chrono::seconds(5));
        EXPECT_TRUE(g);
        order.push_back("holder");
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        order.push_back("holder done");
    };
    auto waiter = [&](std::string name, std::chrono::milliseconds limit) -> asio::awaitable<void> {
        auto g = co_await locks.lock("c", limit);
        order.push_back(name + (g ? " got it" : " gave up"));
    };
    auto other = [&]() -> asio::awaitable<void> {
        // Another conversation is never held up.
        auto g = co_await locks.lock("other", std::chrono::milliseconds(1));
        order.push_back(g ? "other got it" : "other gave up");
    };
    asio::co_spawn(io, holder(), asio::detached);
    asio::co_spawn(io, waiter("impatient", std::chrono::milliseconds(10)), asio::detached);
    asio::co_spawn(io, waiter("first", std::chrono::seconds(5)), asio::detached);
    asio::co_spawn(io, waiter("second", std::chrono::seconds(5)), asio::detached);
    asio::co_spawn(io, other(), asio::detached);
    io.run();
    // The holder locks at once, and "other" uses another key, so it is not held up; impatient's 10
    // ms runs out during the holder's 100 ms wait; then first and second get the lock in the order
    // they queued.
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "other got it", "impatient gave up", "holder done",
                                               "first got it", "second got it"}));
    // Every lock entry is dropped once nothing holds or waits for it.
    EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace ui_rpc_agent_diff_review_test
}  // namespace zel::server::ui_rpc
