/*
 * Exercises the conversation store against a temporary folder: the id rules (sanitizing,
 * validating, allocating), the exact text and parse rules of the meta.json record, and each store
 * operation, namely create, list, delete, transcript append and read, meta updates, pending
 * approvals, pins, drafts and forks. The Store fixture builds a fresh ConversationStore over a
 * TempDir for each test, and its append and meta helpers report the store's error text when a call
 * fails. Many tests damage files by hand (rows cut short, stale or corrupt records, leftover
 * temporary files) and then check how the store recovers. FileSizeLimit imitates a full disk
 * through the process file-size limit. The locking tests run store calls on several threads to
 * check that each conversation is locked on its own.
 */
#include "server/conversations/conversation_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "server/conversations/shell_output.hpp"
#include "tests/unit/temp_dir.hpp"
#include "tests/unit/test_files.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using zel::test::spit;
using zel::test::TempDir;

// The file's bytes, or "<missing>" when it cannot be read.
std::string read_or_missing(const stdfs::path& p) {
    // Tests can then compare contents directly, even for a file that must not exist, without a
    // separate exists check.
    auto r = fs::read_file(p);
    return r ? *r : std::string("<missing>");
}

// `depth` arrays, one inside the other.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// While alive, no file of this process may grow past `bytes`: a write past
// it fails (EFBIG, SIGXFSZ ignored), as writes fail on a full disk.
class FileSizeLimit {
public:
    // The current limit is saved before it is lowered so the destructor can put it back. SIGXFSZ
    // is ignored first so that a write past the limit returns an error instead of the signal's
    // default action ending the test process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit changes; copying old_ keeps the hard limit, so raising the soft
        // limit back later needs no privilege.
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is restored before the handler, so SIGXFSZ is never back at its default action
    // while the low limit still holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    // The limits as found at construction, written back by the destructor.
    rlimit old_{};
    // The SIGXFSZ disposition in place before the constructor set SIG_IGN.
    void (*handler_)(int) = SIG_DFL;
};

// The path helpers name where the store keeps each conversation (conversations/<id>/meta.json and
// transcript.jsonl) so that tests can read or damage those files directly.
class Store : public ::testing::Test {
protected:
    // Declared before store because members are built in declaration order, and store needs tmp's
    // path at construction.
    TempDir tmp;
    ConversationStore store{tmp.path()};
    stdfs::path root() const { return tmp.path() / "conversations"; }
    stdfs::path meta_file(const std::string& id) const { return root() / id / "meta.json"; }
    stdfs::path transcript(const std::string& id) const { return root() / id / "transcript.jsonl"; }

    // Returns the row as stored, with order_id and conversation_id stamped. On failure it records
    // a non-fatal failure with the full error and returns null JSON, so the test keeps going and
    // later checks fail on their own.
    Json append(const std::string& id, Json row) {
        auto r = store.append_transcript(id, std::move(row));
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return r ? *r : Json();
    }
    // load_meta makes a default draft record when none exists (see LoadCreateAndDelete), so tests
    // also call this helper just to create a conversation.
    ConversationMeta meta(const std::string& id) {
        auto r = store.load_meta(id);
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return r ? *r : ConversationMeta();
    }
};

// --- ids --------------------------------------------------------------------

TEST(ConversationIds, SanitizerTable) {
    // Each case is raw input and the expected id. Every space or slash becomes its own underscore,
    // underscores are trimmed from both ends, and an empty result becomes unknown. For example " a
    // / b " gives "_a___b_" and then trims to "a___b". A lone two-byte character becomes "_",
    // which trims away to unknown.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b", "a_b"},
        {"a/b", "a_b"},
        {" a / b ", "a___b"},
        {"__a b__", "a_b"},
        {"", "unknown"},
        {"\xC3\xA9", "unknown"},
        {"x\xE2\x82\xACy", "x_y"},  // one "_" per character, not per byte
        {"x\xF0\x9F\x98\x80y", "x_y"},
        {"x\xFFy", "x_y"},
        {"Az09-._", "Az09-."},
        {"..", ".."},
        {"___", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_conversation_id(c.in), c.out) << c.in;
}

// Only ids that sanitizing would leave unchanged pass, so a leading underscore or a space fails.
// Ids made only of dots are refused, yet an id may begin with a dot.
TEST(ConversationIds, SafeIdsRefuseDotsAndUnsanitized) {
    for (std::string bad : {".", "..", "...", "a/b", "_a", "a b", ""})
        EXPECT_FALSE(validate_safe_conversation_id(bad)) << bad;
    for (std::string good : {"a", "a.b", "conv_1_2", ".a"}) EXPECT_TRUE(validate_safe_conversation_id(good)) << good;
    // The refusal carries one fixed message, and later tests expect the same text from every store
    // call given a bad id.
    auto r = validate_safe_conversation_id("..");
    EXPECT_EQ(r.error().message(), "invalid conversation id");
}

// The limit is 255 bytes, measured after sanitizing. Each case goes through safe_conversation_id
// and also through validation of the sanitized text, and both must agree. Traced: "a" plus 128
// two-byte characters plus "b" sanitizes to 1 + 128 + 1 = 130 bytes, and 256 dots stay 256 bytes
// and fail.
TEST(ConversationIds, LengthIsThatOfAFileName) {
    const std::string two_byte = "\xC3\xA9";
    struct Case {
        std::string raw;
        bool accepted;
    } cases[] = {
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {std::string(1000, 'a'), false},
        {std::string(254, 'a') + ".", true},
        // Sanitizing comes first: 128 two-byte characters between letters
        // make 130 bytes of id.
        {"a" + [&] { std::string t; for (int i = 0; i < 128; ++i) t += two_byte; return t; }() + "b", true},
        {"_" + std::string(255, 'a') + "_", true},  // the trimmed ends do not count
        {std::string(256, '.'), false},
    };
    for (const auto& c : cases) {
        auto id = safe_conversation_id(c.raw);
        EXPECT_EQ(id.has_value(), c.accepted) << c.raw.size();
        EXPECT_EQ(validate_safe_conversation_id(sanitize_conversation_id(c.raw)).has_value(), c.accepted)
            << c.raw.size();
        // Every refusal must carry the same message as the dot-only refusal above.
        if (!c.accepted) {
            EXPECT_EQ(id.error().message(), "invalid conversation id");
        }
    }
}

// Four threads allocate 500 ids each. The mutex guards only the shared set, so any repeat must
// come from the allocator itself. Only the first id in sorted order is checked for the conv_
// prefix and the process id suffix.
TEST(ConversationIds, AllocatedIdsNeverRepeat) {
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    std::mutex m;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto id = allocate_conversation_id();
                std::lock_guard g(m);
                EXPECT_TRUE(seen.insert(id).second) << id;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_TRUE(seen.begin()->starts_with("conv_"));
    EXPECT_TRUE(seen.begin()->ends_with("_" + std::to_string(::getpid())));
}

// --- the record ---------------------------------------------------------------

TEST(ConversationMetaRecord, FreshFileBytesAndRoundTrip) {
    // Fixing both timestamps makes the text exact. The expected text shows a two-space indent, a
    // fixed field order rather than sorted keys, and unset optional fields such as title left out
    // entirely.
    auto m = default_meta("c1");
    m.created_at = m.updated_at = "unix_ms:5";
    auto text = meta_file_text(m);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"conversation_id\": \"c1\",\n  \"pinned\": false,\n  \"pending_approvals\": {},\n"
              "  \"pending_approvals_revision\": 0,\n  \"status\": \"draft\",\n  \"created_at\": \"unix_ms:5\",\n"
              "  \"updated_at\": \"unix_ms:5\",\n  \"settings\": {},\n  \"draft_revision\": 0,\n"
              "  \"ask_user_msg_counter\": 0,\n  \"next_transcript_order_id\": 0,\n  \"transcript_line_count\": 0\n}");
    // Reading the written text back must give an equal record.
    auto back = parse_meta(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

// The expected object is built in nlohmann::ordered_json, which keeps insertion order, so the
// check fixes the order of all fields: optional ones sit among the required ones (title after
// conversation_id, last_preview after the approvals revision), not at the end. The file form is
// dump(2), and the JSON form is the compact dump().
TEST(ConversationMetaRecord, FullRecordMatchesNlohmannLayout) {
    ConversationMeta m = default_meta("c2");
    m.title = "t\u00e9\"\n\x01";
    m.pinned = true;
    m.pinned_order = 3;
    m.settings = Json::parse(R"({"b":[1,{"y":2,"x":[]}],"a":{"n":null,"f":1.5,"neg":-3}})");
    m.pending_approvals = Json::parse(R"({"r":{"z":true,"a":"q"}})");
    m.last_preview = Json::parse(R"({"text":"hi","type":"message"})");
    // An empty draft is still written as a field, unlike an unset one.
    m.draft = "";
    m.draft_selection = ComposerSelection{1, 2};
    m.forked_from_conversation_id = "src";
    nlohmann::ordered_json o;
    o["conversation_id"] = m.conversation_id;
    o["title"] = *m.title;
    o["pinned"] = true;
    o["pinned_order"] = 3;
    o["pending_approvals"] = m.pending_approvals;
    o["pending_approvals_revision"] = 0;
    o["last_preview"] = *m.last_preview;
    o["status"] = m.status;
    o["created_at"] = m.created_at;
    o["updated_at"] = m.updated_at;
    o["settings"] = m.settings;
    o["draft"] = "";
    o["draft_revision"] = 0;
    o["draft_selection"] = {{"anchor", 1}, {"focus", 2}};
    o["ask_user_msg_counter"] = 0;
    o["next_transcript_order_id"] = 0;
    o["transcript_line_count"] = 0;
    o["forked_from_conversation_id"] = "src";
    EXPECT_EQ(*meta_file_text(m), o.dump(2));
    EXPECT_EQ(*meta_json_text(m), o.dump());
    EXPECT_EQ(*parse_meta(*meta_file_text(m)), m);
    // A title that is not valid UTF-8 makes serializing return an error with the store's own
    // message.
    m.title = std::string("\xFF");
    auto bad = meta_file_text(m);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "failed to serialize conversation meta");
}

TEST(ConversationMetaRecord, ReadingRules) {
    // The four required fields plus one unknown field. Missing optional fields take their
    // defaults, transcript_line_count stays unset rather than zero, and the unknown field is
    // dropped on the next write.
    const std::string minimal = R"({"conversation_id":"c","status":"s","created_at":"a","updated_at":"b","zzz":1})";
    auto m = parse_meta(minimal);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->pinned);
    EXPECT_TRUE(m->settings.empty() && m->pending_approvals.empty());
    EXPECT_FALSE(m->transcript_line_count);
    // Writing, reading and writing again gives identical text.
    EXPECT_EQ(*meta_file_text(*m), *meta_file_text(*parse_meta(*meta_file_text(*m))));
    EXPECT_EQ(meta_file_text(*m)->find("zzz"), std::string::npos);

    // Each bad record and a piece of its error text: a missing required field, a repeated key
    // (refused rather than resolved in favour of the last one), a wrong type, a negative count,
    // settings that is not an object, a draft_selection without focus, and broken JSON.
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"conversation_id":"c","status":"s","created_at":"a"})", "missing field `updated_at`"},
        {R"({"conversation_id":"c","conversation_id":"d","status":"s","created_at":"a","updated_at":"b"})",
         "duplicate field `conversation_id`"},
        {R"({"conversation_id":"c","status":"s","created_at":"a","updated_at":"b","pinned":1})", "pinned"},
        {R"({"conversation_id":"c","status":"s","created_at":"a","updated_at":"b","draft_revision":-1})", "draft_revision"},
        {R"({"conversation_id":"c","status":"s","created_at":"a","updated_at":"b","settings":[]})", "settings"},
        {R"({"conversation_id":"c","status":"s","created_at":"a","updated_at":"b","draft_selection":{"anchor":1}})",
         "missing field `focus`"},
        {"{", "syntax error"},
    };
    for (const auto& c : cases) {
        auto r = parse_meta(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    }
    // A null optional field reads as unset, not as an error.
    auto nulls = parse_meta(R"({"conversation_id":"c","status":"s","created_at":"a","updated_at":"b","title":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->title);
}

TEST(ConversationMetaRecord, SettingsFunctions) {
    auto m = default_meta("c");
    // A setting of only spaces is removed rather than stored, and other values are stored trimmed.
    set_string_setting(m.settings, "cwd", std::string("  "));
    EXPECT_FALSE(m.settings.contains("cwd"));
    set_string_setting(m.settings, "cwd", std::string("  /p  "));
    EXPECT_EQ(m.settings["cwd"], "/p");
    // A blank extension changes nothing. A non-blank one is trimmed and written to extension_id,
    // agent_type and the agent setting together.
    set_conversation_extension(m, std::string(" "));
    EXPECT_FALSE(m.extension_id);
    set_conversation_extension(m, std::string(" ext "));
    EXPECT_EQ(m.extension_id, "ext");
    EXPECT_EQ(m.agent_type, "ext");
    EXPECT_EQ(m.settings["agent"], "ext");
    // sync_meta_from_settings rebuilds cwd and label from the settings alone: a cwd that is not a
    // string clears the field, a missing label setting clears the label, and extension_id is kept
    // even though no agent setting remains.
    m.cwd = "x";
    m.label = "y";
    m.settings = Json::object({{"cwd", 5}});
    sync_meta_from_settings(m);
    EXPECT_FALSE(m.cwd);
    EXPECT_FALSE(m.label);
    EXPECT_EQ(m.extension_id, "ext");
}

// Each row goes through update_meta_from_transcript_entry on a fresh draft record, and the test
// compares the status, session id and preview. A blank thread_id gives way to threadId, which sets
// provider_session_id and thread_id together. A role of error in any letter case sets status
// error. A debug_raw row leaves the draft as it was. An explicit status is trimmed but keeps its
// case.
TEST(ConversationMetaRecord, RowRules) {
    struct Case {
        Json row;
        std::string status;
        std::optional<std::string> session;
        std::optional<Json> preview;
    } cases[] = {
        {{{"thread_id", "  "}, {"threadId", "T"}}, "active", "T", std::nullopt},
        {{{"role", "ErRoR"}}, "error", std::nullopt, std::nullopt},
        {{{"type", "debug_raw"}}, "draft", std::nullopt, std::nullopt},
        {{{"status", "  Waiting "}}, "Waiting", std::nullopt, std::nullopt},
        {{{"role", "tool"}, {"text", "x"}}, "active", std::nullopt, std::nullopt},
        {{{"type", "message"}, {"message", "m"}, {"item_id", "i"}}, "active", std::nullopt,
         Json{{"source_id", "i"}, {"text", "m"}, {"type", "message"}}},
        {{{"role", "user"}, {"text", "  "}}, "active", std::nullopt, std::nullopt},
        {{{"type", "assistant_end"}, {"text", " done "}, {"id", 3}, {"card_id", "c"}}, "active", std::nullopt,
         Json{{"source_id", "c"}, {"text", "done"}, {"type", "assistant"}}},
    };
    // A tool row, or a user row with blank text, makes the conversation active without a preview.
    // A message row previews its message with item_id as source. assistant_end takes card_id over
    // id as source and trims its text into an assistant preview.
    for (const auto& c : cases) {
        auto m = default_meta("c");
        update_meta_from_transcript_entry(m, c.row);
        EXPECT_EQ(m.status, c.status) << c.row;
        EXPECT_EQ(m.provider_session_id, c.session) << c.row;
        EXPECT_EQ(m.thread_id, c.session) << c.row;
        EXPECT_EQ(m.last_preview, c.preview) << c.row;
    }
}

// --- lifecycle ------------------------------------------------------------------

TEST_F(Store, LoadCreateAndDelete) {
    // Asking about a missing conversation succeeds with an empty result and creates nothing, not
    // even the conversations folder.
    auto none = store.load_meta_if_exists("nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(stdfs::exists(root()));
    // load_meta sanitizes the id and creates a draft record. "_a/b_" sanitizes to the same a_b and
    // so loads the same record.
    auto a = meta("a b");
    EXPECT_EQ(a.conversation_id, "a_b");
    EXPECT_EQ(a.status, "draft");
    EXPECT_EQ(meta("_a/b_"), a);
    // The conversations folder gets owner-only permissions.
    EXPECT_EQ(stdfs::status(root()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

    // Without an id, create allocates a conv_ id. A thread id makes the conversation active with
    // that session, and pinning through create sets no pinned_order.
    CreateConversationRequest req;
    req.thread_id = "T";
    req.pinned = true;
    auto created = store.create(req);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->conversation_id.starts_with("conv_"));
    EXPECT_EQ(created->status, "active");
    EXPECT_EQ(created->provider_session_id, "T");
    EXPECT_TRUE(created->pinned);
    EXPECT_FALSE(created->pinned_order);

    // "/../" sanitizes to "_.._" and trims to "..". Each entry point refuses these, and the checks
    // below confirm that no meta.json appeared in the root or above it.
    for (std::string bad : {"..", ".", "/../"}) {
        EXPECT_FALSE(store.load_meta(bad)) << bad;
        EXPECT_FALSE(store.delete_conversation(bad)) << bad;
        CreateConversationRequest r;
        r.conversation_id = bad;
        EXPECT_FALSE(store.create(r)) << bad;
    }
    EXPECT_FALSE(stdfs::exists(root() / "meta.json"));
    EXPECT_FALSE(stdfs::exists(tmp.path() / "meta.json"));
    // The root exists because a_b was created above.
    EXPECT_TRUE(stdfs::exists(root()));

    // Cursors for two conversations under the same first key. Deleting a_b by its raw id must drop
    // only a_b's cursor, and the delete reports true and then false once nothing is left.
    append("a_b", Json{{"role", "user"}});
    ASSERT_TRUE(store.update_projection_cursor("c1", "a_b", TranscriptWindowMode::tail, 1, 1, 0, std::nullopt));
    ASSERT_TRUE(store.update_projection_cursor("c1", "other", TranscriptWindowMode::tail, 1, 1, 0, std::nullopt));
    EXPECT_EQ(store.delete_conversation("a b"), true);
    EXPECT_FALSE(stdfs::exists(root() / "a_b"));
    EXPECT_FALSE(store.projection_cursor("c1", "a_b"));
    EXPECT_TRUE(store.projection_cursor("c1", "other"));
    EXPECT_EQ(store.delete_conversation("a b"), false);
}

// Three appended rows and then a create with a title: the stored record comes back unchanged, so
// the request's title is ignored while the counter reflects the rows.
TEST_F(Store, CreateOverExistingKeepsRecordAndSeedsFromTranscript) {
    for (int i = 0; i < 3; ++i) append("k", Json{{"role", "user"}, {"text", "t"}});
    CreateConversationRequest req;
    req.conversation_id = "k";
    req.title = "other";
    auto again = store.create(req);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->next_transcript_order_id, 3u);
    EXPECT_FALSE(again->title);

    // meta.json lost: counters come back from the transcript.
    stdfs::remove(meta_file("k"));
    // With meta.json gone, create writes a new record from the request and rebuilds both counters
    // from the three transcript rows, so the next append gets order id 3.
    auto recreated = store.create(req);
    ASSERT_TRUE(recreated);
    EXPECT_EQ(recreated->title, "other");
    EXPECT_EQ(recreated->next_transcript_order_id, 3u);
    EXPECT_EQ(recreated->transcript_line_count, 3u);
    EXPECT_EQ(append("k", Json{{"role", "user"}})["order_id"], 3);

    // A corrupt meta.json is never overwritten by create or append.
    spit(meta_file("k"), "{");
    // With meta.json unreadable, both calls fail and the file stays byte for byte as found.
    EXPECT_FALSE(store.create(req));
    EXPECT_FALSE(store.append_transcript("k", Json{{"role", "user"}}));
    EXPECT_EQ(read_or_missing(meta_file("k")), "{");
}

TEST_F(Store, ListOrderAndCorruptEntries) {
    // Writes each record straight to disk through write_meta_unlocked, so pinned state,
    // pinned_order and updated_at are exactly as given.
    auto put = [&](const std::string& id, bool pinned, std::optional<uint64_t> order, const std::string& updated) {
        auto m = default_meta(id);
        m.pinned = pinned;
        m.pinned_order = order;
        m.updated_at = updated;
        ASSERT_TRUE(write_meta_unlocked(root(), m));
    };
    // Pinned records come before unpinned ones. Among pinned ones pinned_order rises, a tie goes
    // to the newer updated_at (p1b before p1), and a pinned record without an order comes after
    // those with one. Unpinned records are newest first.
    put("p2", true, 2, "unix_ms:1");
    put("pnone", true, std::nullopt, "unix_ms:9");
    put("p1", true, 1, "unix_ms:1");
    put("u_old", false, std::nullopt, "unix_ms:9000000000000");
    put("u_new", false, std::nullopt, "unix_ms:9000000000000x");  // longer text is greater
    put("p1b", true, 1, "unix_ms:2");
    spit(root() / "bad" / "meta.json", "{");
    stdfs::create_directories(root() / "no_meta");
    spit(root() / "plain_file", "x");
    // Folders without meta.json and plain files are left out, and a record that does not parse is
    // listed last.
    auto list = store.list();
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& s : *list) ids.push_back(s.meta.conversation_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"p1b", "p1", "p2", "pnone", "u_new", "u_old", "bad"}));
    // The corrupt entry carries integrity and status both set to corrupt, an error that names its
    // file, no line count, and a freshly made created_at.
    const auto& bad = list->back();
    EXPECT_EQ(bad.integrity, "corrupt");
    EXPECT_EQ(bad.meta.status, "corrupt");
    EXPECT_TRUE(bad.integrity_error->starts_with("invalid conversation meta " + meta_file("bad").string()));
    EXPECT_FALSE(bad.meta.transcript_line_count);
    EXPECT_TRUE(bad.meta.created_at.starts_with("unix_ms:"));
    // The integrity fields are written after the record's own fields, as the last keys of the
    // entry.
    auto text = summaries_json_text({bad});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("forked_from_conversation_id")"), 0u);
    EXPECT_TRUE(text->ends_with(R"("integrity":"corrupt","integrity_error":")" + *bad.integrity_error + "\"}]"));

    // Listing a store that has no conversations folder gives an empty list and does not create the
    // folder.
    TempDir empty;
    ConversationStore none(empty.path());
    EXPECT_TRUE(none.list()->empty());
    EXPECT_FALSE(stdfs::exists(empty.path() / "conversations"));
}

// --- transcript -----------------------------------------------------------------

TEST_F(Store, FirstAppendCreatesEverything) {
    // The caller's order_id and ts are kept on the first row, and conversation_id is stamped. The
    // record's counter still counts rows rather than following the given id, so the next append
    // gets order id 1, not 100.
    auto row = append("new", Json{{"role", "user"}, {"text", "hi"}, {"order_id", 99}, {"ts", 5}});
    EXPECT_EQ(row["order_id"], 99);
    EXPECT_EQ(row["ts"], 5);
    EXPECT_EQ(row["conversation_id"], "new");
    auto m = meta("new");
    EXPECT_EQ(m.next_transcript_order_id, 1u);
    EXPECT_EQ(m.transcript_line_count, 1u);
    EXPECT_EQ(m.status, "active");
    EXPECT_EQ(append("new", Json{{"role", "user"}})["order_id"], 1);
    // Rows are written compact, one per line, with their keys in sorted order.
    EXPECT_TRUE(read_or_missing(transcript("new"))
                    .starts_with(R"({"conversation_id":"new","order_id":99,"role":"user","text":"hi","ts":5})"
                                 "\n{\"conversation_id\":\"new\",\"order_id\":1,"));
}

TEST_F(Store, RefusedRowsWriteNothing) {
    // Each row that is not an object is refused. One bad row refuses the whole batch before any
    // folder is made, and an empty batch succeeds with no rows and creates nothing.
    for (Json bad : {Json::array({1}), Json("s"), Json(3)}) {
        auto r = store.append_transcript("x", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "transcript entry must be a JSON object");
    }
    auto batch = store.append_transcript_batch("x", {Json{{"role", "user"}}, Json(1)});
    ASSERT_FALSE(batch);
    EXPECT_FALSE(stdfs::exists(root() / "x"));
    auto empty = store.append_transcript_batch("y", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(stdfs::exists(root()));
}

// A record that cannot be written (text that is not UTF-8 reaches the store
// from MessagePack clients) fails before its folder is made.
TEST_F(Store, RecordsThatCannotBeWrittenMakeNoFolder) {
    // Each bad field is tried both with a named id and with an allocated one. create must fail
    // while building the record's text, leaving no conversation folder and at most an empty root.
    struct Case {
        const char* what;
        std::function<void(CreateConversationRequest&)> fill;
    } cases[] = {
        {"title", [](auto& r) { r.title = "a\xFF" "b"; }},
        {"label", [](auto& r) { r.label = "\xC3"; }},
        {"setting", [](auto& r) { r.settings = Json{{"model", "\xED\xA0\x80"}}; }},
    };
    for (const auto& c : cases) {
        for (bool named : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (named ? " named" : " allocated"));
            CreateConversationRequest req;
            if (named) req.conversation_id = "bad";
            c.fill(req);
            auto created = store.create(req);
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().message(), "failed to serialize conversation meta");
            EXPECT_FALSE(stdfs::exists(root() / "bad"));
            EXPECT_TRUE(!stdfs::exists(root()) || stdfs::is_empty(root()));
        }
    }
    // The listing shows no trace of the failed creates either.
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST_F(Store, BatchStampsEachRow) {
    // A batch takes consecutive order ids from the record's counter and advances both counters by
    // the number of rows. The preview comes from the last row, and no projection_card_id is added
    // here.
    auto rows = store.append_transcript_batch("b", {Json{{"role", "user"}}, Json{{"role", "assistant"}, {"text", "x"}}});
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0]["order_id"], 0);
    EXPECT_EQ((*rows)[1]["order_id"], 1);
    EXPECT_FALSE((*rows)[1].contains("projection_card_id"));
    auto m = meta("b");
    EXPECT_EQ(m.next_transcript_order_id, 2u);
    EXPECT_EQ(m.transcript_line_count, 2u);
    EXPECT_EQ(m.last_preview->at("type"), "assistant");
}

TEST_F(Store, ReadTranscriptSkipsBlankAndCrlf) {
    // Lines are split on newlines with a trailing CR dropped, and blank or all-space lines are
    // skipped. A row that is not an object, such as a bare string, is kept, and the last line
    // needs no newline.
    spit(transcript("r"), "{\"a\":1}\r\n\n   \n\"str\"\n{\"b\":2}");
    auto rows = store.read_transcript("r");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<Json>{Json{{"a", 1}}, Json("str"), Json{{"b", 2}}}));
    // One line that is not JSON fails the whole read, while a transcript that does not exist reads
    // as empty.
    spit(transcript("r2"), "{\"a\":1}\n{\n");
    auto bad = store.read_transcript("r2");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid transcript JSONL row");
    EXPECT_TRUE(store.read_transcript("none")->empty());
}

TEST_F(Store, LineCountCountsFileWhenAbsent) {
    // With no line count in the record, the next append counts the file's rows: three non-blank
    // rows plus the new one give 4, so the blank line is not counted.
    auto m = default_meta("lc");
    m.transcript_line_count.reset();
    ASSERT_TRUE(write_meta_unlocked(root(), m));
    spit(transcript("lc"), "{\"a\":1}\n\n{\"a\":2}\n{\"a\":3}\n");
    append("lc", Json{{"role", "user"}});
    EXPECT_EQ(meta("lc").transcript_line_count, 4u);
}

TEST_F(Store, TornLastLineGetsItsNewline) {
    append("torn", Json{{"role", "user"}});
    {
        // A whole JSON row is written without its newline. The next append must add the newline
        // first, so both rows read back separately, three rows in all.
        std::ofstream f(transcript("torn"), std::ios::app | std::ios::binary);
        f << R"({"role":"user","text":"half"})";
    }
    append("torn", Json{{"role", "user"}, {"text", "next"}});
    auto rows = store.read_transcript("torn");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[2]["text"], "next");
}

TEST_F(Store, RowsOnDiskSurviveIndexFailure) {
    // A line that is no JSON: the index cannot be built, the row is stored
    // all the same and its order id is not handed out again.
    append("bad", Json{{"role", "user"}});
    {
        std::ofstream f(transcript("bad"), std::ios::app | std::ios::binary);
        f << "not json\n";
    }
    // One good row and one line that is not JSON: the new row takes order id 1 from the record's
    // counter, the count of 3 includes the bad line, and no projection_card_id is attached without
    // an index.
    auto r = store.append_transcript("bad", Json{{"role", "user"}});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ((*r)["order_id"], 1);
    EXPECT_FALSE(r->contains("projection_card_id"));
    auto m = meta("bad");
    EXPECT_EQ(m.next_transcript_order_id, 2u);
    EXPECT_EQ(m.transcript_line_count, 3u);
}

TEST_F(Store, RowsBehindTheRecordLiftOrderIds) {
    // A crash between a row and its record: the row's order id is taken.
    append("crash", Json{{"role", "user"}});
    // The record is saved after one row and written back after the second, as a crash between a
    // row and its record would leave it. The next append must still see the second row and hand
    // out order id 2.
    auto before = read_or_missing(meta_file("crash"));
    append("crash", Json{{"role", "user"}});
    spit(meta_file("crash"), before);
    EXPECT_EQ(append("crash", Json{{"role", "user"}})["order_id"], 2);
    EXPECT_EQ(meta("crash").transcript_line_count, 3u);
}

// Adds `bytes` at the end of the file, as a writer killed part way leaves it.
void append_raw(const stdfs::path& p, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, before the next
    // store call.
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

TEST_F(Store, CountersCountWholeRowsAfterARowCutShort) {
    // A crash part way through a row's write leaves no record of it; the
    // next append cuts it off and counts the rows that are whole.
    for (int i = 0; i < 4; ++i) append("cut", Json{{"role", "user"}});
    // Four whole rows, then a row cut off in the middle of a key. The append drops those bytes,
    // the new row takes order id 4, and 5 whole rows are counted.
    append_raw(transcript("cut"), R"({"role":"user","te)");
    EXPECT_EQ(append("cut", Json{{"role", "user"}})["order_id"], 4);
    EXPECT_EQ(meta("cut").transcript_line_count, 5u);
    // Then a crash between a row and its record: the record is one row
    // behind, and the row's order id is taken all the same.
    const std::string record = read_or_missing(meta_file("cut"));
    // Same trace as a crash between row and record: the record is saved at 5 rows, a sixth row is
    // appended, and the record is rolled back. The next append still gets 6, with 7 rows counted.
    append("cut", Json{{"role", "user"}});
    spit(meta_file("cut"), record);
    EXPECT_EQ(append("cut", Json{{"role", "user"}})["order_id"], 6);
    EXPECT_EQ(meta("cut").transcript_line_count, 7u);
    auto rows = store.read_transcript("cut");
    ASSERT_TRUE(rows) << rows.error().full();
    std::vector<int> order_ids;
    for (const auto& row : *rows) order_ids.push_back(row["order_id"]);
    // The ids read back are 0 to 6 with no gap or repeat, so the cut bytes left no row behind.
    EXPECT_EQ(order_ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

    // The same when the transcript cannot be indexed (a line that is no
    // JSON) and its rows are counted by a plain scan: a record caught up
    // while a row is cut short counts the whole rows only.
    append("scan", Json{{"role", "user"}});
    // On disk now: a good row (id 0), a line that is not JSON, a good row (id 1) the record has
    // not seen, and a cut tail. Loading counts the three whole lines and sets the next order id to
    // 2, ignoring the cut bytes. The append then removes them and counts 4.
    append_raw(transcript("scan"), "not json\n");
    const std::string behind = read_or_missing(meta_file("scan"));
    append("scan", Json{{"role", "user"}});
    spit(meta_file("scan"), behind);
    append_raw(transcript("scan"), R"({"role":"user","te)");
    auto caught_up = meta("scan");
    EXPECT_EQ(caught_up.transcript_line_count, 3u);
    EXPECT_EQ(caught_up.next_transcript_order_id, 2u);
    EXPECT_EQ(append("scan", Json{{"role", "user"}})["order_id"], 2);
    EXPECT_EQ(meta("scan").transcript_line_count, 4u);
}

TEST_F(Store, ALongRowCutShortIsCutInLinearTime) {
    // A row of tens of MiB cut short is read back once and judged once: the
    // append that cuts it takes about as long as reading it a few times, not
    // one pass over what is read so far per 16 KiB of the row.
    append("long", Json{{"role", "user"}});
    // The tail is 48 MiB of one string with no closing quote or newline.
    append_raw(transcript("long"), "{\"role\":\"user\",\"text\":\"" + std::string(48u << 20, 'y'));
    // steady_clock is used so that a change of wall-clock time cannot skew the measured duration.
    const auto started = std::chrono::steady_clock::now();
    auto row = store.append_transcript("long", Json{{"role", "user"}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(row) << row.error().full().substr(0, 300);
    EXPECT_EQ((*row)["order_id"], 1);
    // The bounds are loose. The file shrinking back under 4 KiB shows the cut tail was removed,
    // not kept.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_LT(stdfs::file_size(transcript("long")), 4096u);
    EXPECT_EQ(meta("long").transcript_line_count, 2u);
}

TEST_F(Store, UpdateMeta) {
    append("u", Json{{"role", "user"}});
    ConversationMetaUpdate first;
    // The first update sets three settings and pins the conversation so the second update has
    // something to remove and unpin.
    first.settings = Json{{"a", 1}, {"b", 2}, {"c", 3}};
    first.pinned = true;
    ASSERT_TRUE(store.update_meta("u", first));
    ConversationMetaUpdate up;
    // Settings merge key by key: null and an empty string remove a key, and any other value
    // replaces it. extension_id wins over agent_type for the agent setting, cwd is stored trimmed
    // in the field and in the settings, a thread id makes the conversation active, unpinning
    // clears pinned_order, and the order counter is left alone.
    up.settings = Json{{"a", nullptr}, {"b", ""}, {"c", 1}};
    up.extension_id = "ext";
    up.agent_type = "other";
    up.thread_id = "T";
    up.pinned = false;
    up.cwd = " /d ";
    auto m = store.update_meta("u", up);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->settings, (Json{{"agent", "ext"}, {"c", 1}, {"cwd", "/d"}}));
    EXPECT_EQ(m->extension_id, "ext");
    EXPECT_EQ(m->cwd, "/d");
    EXPECT_EQ(m->status, "active");
    EXPECT_EQ(m->provider_session_id, "T");
    EXPECT_FALSE(m->pinned);
    EXPECT_FALSE(m->pinned_order);
    EXPECT_EQ(m->next_transcript_order_id, 1u);

    // Label and alias are kept trimmed in the settings; a blank one changes nothing.
    ConversationMetaUpdate names;
    names.label = " L ";
    names.alias = "A";
    ASSERT_TRUE(store.update_meta("u", names));
    ConversationMetaUpdate blank;
    blank.label = "  ";
    // The update with only a blank label still succeeds and returns the whole record.
    auto named = store.update_meta("u", blank);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->label, "L");
    EXPECT_EQ(named->alias, "A");
    EXPECT_EQ(named->settings["label"], "L");
    EXPECT_EQ(named->settings["alias"], "A");
}

// --- approvals --------------------------------------------------------------------

TEST_F(Store, PendingApprovals) {
    // The entry is keyed by the trimmed request id, which also overrides the request_id given in
    // the data, while other fields such as status are kept. conversation_id is stamped, and the
    // new revision is copied onto the entry and into its render_event.
    Json d = {{"status", "mine"}, {"request_id", "other"}, {"render_event", {{"x", 1}}}};
    auto m = store.upsert_pending_approval("ap", "  r1 ", d);
    ASSERT_TRUE(m);
    const auto& stored = m->pending_approvals["r1"];
    EXPECT_EQ(stored["request_id"], "r1");
    EXPECT_EQ(stored["status"], "mine");
    EXPECT_EQ(stored["conversation_id"], "ap");
    EXPECT_EQ(stored["pending_approvals_revision"], 1);
    EXPECT_EQ(stored["render_event"]["pending_approvals_revision"], 1);
    EXPECT_EQ(m->pending_approvals_revision, 1u);
    // Upserting the same id again keeps its created_at and raises the revision to 2.
    auto again = store.upsert_pending_approval("ap", "r1", stored);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pending_approvals["r1"]["created_at"], stored["created_at"]);
    EXPECT_EQ(again->pending_approvals_revision, 2u);
    auto blank = store.upsert_pending_approval("ap", "  ", Json::object());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "request_id is required");

    // Replace: same requestor and method (any letter case) goes, another method stays.
    ASSERT_TRUE(store.upsert_pending_approval("ap", "q1", {{"requestor_id", "w"}, {"request_method", "Ask"}}));
    ASSERT_TRUE(store.upsert_pending_approval("ap", "q2", {{"requestor_id", "w"}, {"request_method", "other"}}));
    ASSERT_TRUE(store.upsert_pending_approval("ap", "q3", {{"request_method", "ask"}}));  // requestor = conversation
    ASSERT_TRUE(store.upsert_pending_approval("ap", "q4", {{"requestor_id", nullptr}, {"requestorId", "w"},
                                                            {"request_method", "ask"}}));
    auto replaced = store.replace_pending_approval_for_requestor("ap", "q5", "w", " ASK ", Json::object());
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->second.size(), 1u);
    EXPECT_EQ(replaced->second[0]["request_id"], "q1");
    EXPECT_TRUE(replaced->first.pending_approvals.contains("q2"));
    EXPECT_TRUE(replaced->first.pending_approvals.contains("q4"));
    EXPECT_EQ(replaced->first.pending_approvals["q5"]["requestor_id"], "w");
    // For requestor ap, both q3 (no requestor given) and q4 go. Removing two entries still raises
    // the revision by exactly one.
    auto by_conv = store.replace_pending_approval_for_requestor("ap", "q6", "ap", "ask", Json::object());
    ASSERT_TRUE(by_conv);
    ASSERT_EQ(by_conv->second.size(), 2u);  // q3, and q4 whose requestor_id is null
    EXPECT_EQ(by_conv->first.pending_approvals_revision, replaced->first.pending_approvals_revision + 1);
    // A blank requestor is refused with its own message.
    EXPECT_EQ(store.replace_pending_approval_for_requestor("ap", "x", "", "m", {}).error().message(),
              "requestor_id is required");

    // Find skips a corrupt record; remove.
    spit(meta_file("aa_corrupt"), "{");
    // The search goes over every conversation and passes over the corrupt record instead of
    // failing. The id is trimmed, and a missing or blank id gives an empty result.
    auto found = store.find_pending_approval(" q2 ");
    ASSERT_TRUE(found) << found.error().full();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->first, "ap");
    EXPECT_FALSE(*store.find_pending_approval("missing"));
    EXPECT_FALSE(*store.find_pending_approval("  "));
    // Removing an unknown request leaves meta.json byte for byte the same.
    auto updated_before = read_or_missing(meta_file("ap"));
    EXPECT_FALSE(*store.remove_pending_approval("ap", "nope"));
    EXPECT_EQ(read_or_missing(meta_file("ap")), updated_before);
    // Nothing to remove where there is no record: none is made for it.
    EXPECT_FALSE(*store.remove_pending_approval("ghost", "q2"));
    EXPECT_FALSE(stdfs::exists(root() / "ghost"));
    // The removed entry comes back. Even after all these calls the corrupt record is untouched.
    auto removed = store.remove_pending_approval("ap", "q2");
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ((**removed)["request_id"], "q2");
    EXPECT_EQ(read_or_missing(meta_file("aa_corrupt")), "{");

    // Ids are handed out 0, 1, 2 and the next value is stored, with the record created by the
    // first call.
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(store.next_ask_user_msg_id("ask"), i);
    EXPECT_EQ(meta("ask").ask_user_msg_counter, 3u);
}

// --- pins and drafts ------------------------------------------------------------------

TEST_F(Store, PinsAndDrafts) {
    // With no conversations at all, pinning has nothing to pin and returns an empty list.
    EXPECT_TRUE(store.set_pinned_conversations({"a"})->empty());
    for (std::string id : {"a", "b", "c", "a_b"}) meta(id);
    spit(meta_file("zz"), "{");
    // The list is sanitized ("a b" becomes a_b), keeps only the first of repeated ids, and drops
    // ids with no conversation. pinned_order follows list position, conversations not listed are
    // unpinned, and the corrupt zz is left as it was.
    auto pinned = store.set_pinned_conversations({"b", "a", "b", "nobody", "a b"});
    ASSERT_TRUE(pinned) << pinned.error().full();
    EXPECT_EQ(*pinned, (std::vector<std::string>{"b", "a", "a_b"}));
    EXPECT_EQ(meta("b").pinned_order, 0u);
    EXPECT_EQ(meta("a").pinned_order, 1u);
    EXPECT_FALSE(meta("c").pinned);
    EXPECT_EQ(meta("a").updated_at, meta("c").updated_at);
    EXPECT_EQ(read_or_missing(meta_file("zz")), "{");
    // An empty list unpins every conversation.
    EXPECT_TRUE(store.set_pinned_conversations({})->empty());
    EXPECT_FALSE(meta("b").pinned);

    // set_draft creates the conversation as a draft, and each call raises draft_revision by one.
    // An empty draft is stored as empty text, and passing no selection keeps the previous one.
    auto d1 = store.set_draft("d", "text", ComposerSelection{1, 2});
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->status, "draft");
    auto d2 = store.set_draft("d", "", std::nullopt);
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->draft, "");
    EXPECT_EQ(d2->draft_revision, 2u);
    EXPECT_EQ(d2->draft_selection, (ComposerSelection{1, 2}));
}

// --- fork --------------------------------------------------------------------------------

TEST_F(Store, Fork) {
    CreateConversationRequest req;
    req.conversation_id = "src";
    req.title = "T";
    req.thread_id = "S";
    ASSERT_TRUE(store.create(req));
    ASSERT_TRUE(store.set_draft("src", "d", std::nullopt));
    // The source transcript holds a blank line, a row with shell_output, and a bare number. Its
    // shell-output folder holds one file and an owners subfolder.
    spit(transcript("src"), "{\"order_id\":0,\"conversation_id\":\"src\"}\n\n{\"order_id\":7,"
                            "\"shell_output\":{\"id\":\"x\",\"conversation_id\":\"src\"}}\n5\n");
    spit(root() / "src" / "shell-output" / "x.txt", "out");
    spit(root() / "src" / "shell-output" / "owners" / "aa" / "id", "x");

    ForkRequest f;
    f.source_conversation_id = "src";
    f.conversation_id = "dst";
    f.settings = Json{{"cwd", " /p "}, {"agent", "ext"}};
    // The title becomes "Fork of " plus the source title, and the source's session id carries
    // over, also as forked_from_provider_session_id.
    auto m = store.fork_from(f);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->title, "Fork of T");
    EXPECT_EQ(m->provider_session_id, "S");
    EXPECT_EQ(m->forked_from_conversation_id, "src");
    EXPECT_EQ(m->forked_from_provider_session_id, "S");
    // Counts come from the copied rows: 3 non-blank lines, and a next order id of 8, one past the
    // highest id 7. The draft is reset. cwd and extension are taken trimmed from the request's
    // settings, which themselves keep the raw text.
    EXPECT_EQ(m->transcript_line_count, 3u);
    EXPECT_EQ(m->next_transcript_order_id, 8u);
    EXPECT_EQ(m->status, "active");
    EXPECT_FALSE(m->draft);
    EXPECT_EQ(m->draft_revision, 0u);
    EXPECT_EQ(m->cwd, "/p");
    EXPECT_EQ(m->extension_id, "ext");
    EXPECT_EQ(m->settings, (Json{{"agent", "ext"}, {"cwd", " /p "}}));
    auto rows = store.read_transcript("dst");
    ASSERT_TRUE(rows);
    // Every conversation_id in a copied row is rewritten to the target, including the one inside
    // shell_output, and non-object rows are copied as they are.
    EXPECT_EQ((*rows)[1]["shell_output"]["conversation_id"], "dst");
    EXPECT_EQ((*rows)[0]["conversation_id"], "dst");
    EXPECT_EQ((*rows)[2], 5);
    // Shell output files are copied, but the owners folder is not.
    EXPECT_EQ(read_or_missing(root() / "dst" / "shell-output" / "x.txt"), "out");
    EXPECT_FALSE(stdfs::exists(root() / "dst" / "shell-output" / "owners"));

    // The three refusals each carry their own message: target equal to source, an existing target,
    // and a missing source.
    f.conversation_id = "src";
    EXPECT_EQ(store.fork_from(f).error().message(), "fork target conversation id must differ from source");
    f.conversation_id = "dst";
    EXPECT_EQ(store.fork_from(f).error().message(), "target conversation already exists: dst");
    f.source_conversation_id = "nothing";
    EXPECT_EQ(store.fork_from(f).error().message(), "source conversation does not exist: nothing");

    // A failing copy leaves no half-made target behind.
    spit(transcript("src"), "{\"a\":1}\n{broken\n");
    // The source now has a line that does not parse. The copy fails, and the half-made target
    // folder is removed.
    f.source_conversation_id = "src";
    f.conversation_id = "dst2";
    auto broken = store.fork_from(f);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "invalid source transcript JSONL row");
    EXPECT_FALSE(stdfs::exists(root() / "dst2"));

    // No session anywhere.
    meta("bare");
    // A source without a session needs one in the request. A blank one is refused and a given one
    // is trimmed. With no title and no transcript in the source, the fork has neither, and its id
    // is allocated.
    ForkRequest g;
    g.source_conversation_id = "bare";
    g.provider_session_id = "  ";
    EXPECT_EQ(store.fork_from(g).error().message(), "fork provider_session_id is required");
    g.provider_session_id = " P ";
    auto h = store.fork_from(g);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->provider_session_id, "P");
    EXPECT_FALSE(h->title);
    EXPECT_EQ(h->next_transcript_order_id, 0u);
    EXPECT_FALSE(stdfs::exists(transcript(h->conversation_id)));
}

TEST_F(Store, AForkLeavesOutASourceRowCutShort) {
    CreateConversationRequest req;
    req.conversation_id = "src";
    req.thread_id = "S";
    ASSERT_TRUE(store.create(req));
    // The second row has no newline and is cut short. The fork copies only the first row, with the
    // counts of that row alone and conversation_id rewritten.
    spit(transcript("src"), "{\"order_id\":0,\"conversation_id\":\"src\"}\n{\"order_id\":1,\"text\":\"cut he");
    ForkRequest f;
    f.source_conversation_id = "src";
    f.conversation_id = "dst";
    auto m = store.fork_from(f);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->transcript_line_count, 1u);
    EXPECT_EQ(m->next_transcript_order_id, 1u);
    EXPECT_EQ(read_or_missing(transcript("dst")), "{\"conversation_id\":\"dst\",\"order_id\":0}\n");
}

TEST_F(Store, ForksOfForksKeepTheirTitleWithinTheLimit) {
    // "Fork of " and this title end in a two-byte character across the
    // limit: the fork's title is cut before it, and forks of the fork stay
    // at the limit.
    CreateConversationRequest req;
    req.conversation_id = "f0";
    // The title is kMaxMetaTextBytes - 9 bytes plus one two-byte character, so kMaxMetaTextBytes -
    // 7 in all. With the 8 bytes of "Fork of " it reaches kMaxMetaTextBytes + 1, and cutting the
    // whole character gives kMaxMetaTextBytes - 1. Later forks have only one-byte characters and
    // are cut to exactly the limit.
    req.title = std::string(kMaxMetaTextBytes - 9, 't') + "\xc3\xa9";
    req.thread_id = "S";
    ASSERT_TRUE(store.create(req));
    for (int i = 1; i <= 3; ++i) {
        ForkRequest f;
        f.source_conversation_id = "f" + std::to_string(i - 1);
        f.conversation_id = "f" + std::to_string(i);
        auto m = store.fork_from(f);
        ASSERT_TRUE(m) << m.error().full();
        ASSERT_TRUE(m->title);
        EXPECT_TRUE(m->title->starts_with("Fork of "));
        EXPECT_EQ(m->title->size(), i == 1 ? kMaxMetaTextBytes - 1 : kMaxMetaTextBytes);
        EXPECT_TRUE(text::valid_utf8(*m->title));
    }
}


// --- ids too long for a file name --------------------------------------------------

TEST_F(Store, OverlongIdsAreRefusedBeforeTheDisk) {
    // 256 bytes is one past the id limit. Every call must be refused with the id message before
    // touching the disk, as the final exists check on the root shows.
    const std::string id(256, 'x');
    auto expect_refused = [&](auto result, const char* what) {
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().message(), "invalid conversation id") << what;
    };
    expect_refused(store.load_meta(id), "load_meta");
    expect_refused(store.load_meta_if_exists(id), "load_meta_if_exists");
    expect_refused(store.append_transcript(id, Json{{"role", "user"}}), "append");
    expect_refused(store.append_transcript_batch(id, {Json{{"role", "user"}}}), "batch");
    expect_refused(store.read_transcript(id), "read_transcript");
    expect_refused(store.open_transcript(id), "open_transcript");
    expect_refused(store.read_transcript_range(id, true, 0, 1, 1), "range");
    expect_refused(store.update_meta(id, {}), "update_meta");
    expect_refused(store.set_draft(id, "d", std::nullopt), "set_draft");
    expect_refused(store.delete_conversation(id), "delete");
    expect_refused(store.upsert_pending_approval(id, "r", Json::object()), "approval");
    CreateConversationRequest req;
    req.conversation_id = id;
    expect_refused(store.create(req), "create");
    ForkRequest f;
    f.source_conversation_id = "src";
    f.conversation_id = id;
    expect_refused(store.fork_from(f), "fork");
    EXPECT_FALSE(stdfs::exists(root()));
    // Shell output capture refuses the same id.
    ShellOutputStore shell(tmp.path());
    Json row = {{"type", "shell_delta"}, {"id", "x"}, {"delta", "a"}};
    EXPECT_FALSE(shell.capture(id, row));

    // The longest id is a working conversation.
    const std::string longest(255, 'x');
    // 255 bytes, the limit itself, works for append and load.
    append(longest, Json{{"role", "user"}});
    EXPECT_EQ(meta(longest).transcript_line_count, 1u);
}

// --- locking ---------------------------------------------------------------------------

TEST_F(Store, ConversationsDoNotWaitForEachOther) {
    using namespace std::chrono_literals;
    append("a", Json{{"role", "user"}});
    append("b", Json{{"role", "user"}});
    // Hold conversation a, as a long read of it would.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // The holder keeps conversation a's lock inside with_transcript_index until released. entered
    // makes the main thread wait until the lock is really held.
    std::thread holder([&] {
        auto r = store.with_transcript_index("a", [&](const TranscriptLineIndex*) {
            entered.set_value();
            released.wait();
        });
        EXPECT_TRUE(r);
    });
    entered.get_future().wait();

    // Calls on other conversations, a listing, a create and a search across all conversations must
    // each finish within five seconds while a is held. An append to a must still be waiting after
    // 200 ms.
    auto append_b = std::async(std::launch::async, [&] { return store.append_transcript("b", Json{{"role", "user"}}); });
    auto meta_b = std::async(std::launch::async, [&] { return store.load_meta("b"); });
    auto listed = std::async(std::launch::async, [&] { return store.list(); });
    auto created = std::async(std::launch::async, [&] {
        CreateConversationRequest req;
        req.conversation_id = "c";
        return store.create(req);
    });
    auto found = std::async(std::launch::async, [&] { return store.find_pending_approval("nothing"); });
    auto append_a = std::async(std::launch::async, [&] { return store.append_transcript("a", Json{{"role", "user"}}); });
    bool others_done = append_b.wait_for(5s) == std::future_status::ready &&
                       meta_b.wait_for(5s) == std::future_status::ready &&
                       listed.wait_for(5s) == std::future_status::ready &&
                       created.wait_for(5s) == std::future_status::ready &&
                       found.wait_for(5s) == std::future_status::ready;
    bool a_waited = append_a.wait_for(200ms) == std::future_status::timeout;
    // Released only after both checks and joined before results are read, so the waiting append to
    // a can finish.
    release.set_value();
    holder.join();

    EXPECT_TRUE(others_done);
    EXPECT_TRUE(a_waited) << "an append to the held conversation went ahead of its holder";
    EXPECT_TRUE(append_b.get());
    EXPECT_EQ(meta_b.get()->conversation_id, "b");
    // The listing runs beside the create of "c", so it may or may not hold it.
    auto listing = listed.get();
    ASSERT_TRUE(listing);
    std::set<std::string> listed_ids;
    for (const auto& m : *listing)
        listed_ids.insert(m.meta.conversation_id);
    listed_ids.erase("c");
    EXPECT_EQ(listed_ids, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(created.get());
    EXPECT_TRUE(found.get());
    auto row = append_a.get();
    ASSERT_TRUE(row);
    // The append to a ran after the holder and took the next order id.
    EXPECT_EQ((*row)["order_id"], 1);
    // Locks nobody holds are not kept.
    EXPECT_EQ(store.conversation_lock_count(), 0u);
}

TEST_F(Store, ConcurrentAppendsKeepOrderIdsUnique) {
    std::vector<std::thread> threads;
    // Two threads append to each conversation while loading the other one's record, so appends
    // race with each other and with reads.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(store.append_transcript(t % 2 ? "odd" : "even", Json{{"role", "user"}}));
                EXPECT_TRUE(store.load_meta(t % 2 ? "even" : "odd"));
            }
        });
    for (auto& t : threads) t.join();
    // Each conversation ends with 100 rows, ids 0 to 99 with none repeated, and a matching line
    // count.
    for (std::string id : {"odd", "even"}) {
        auto rows = store.read_transcript(id);
        ASSERT_TRUE(rows);
        std::set<uint64_t> ids;
        for (const auto& r : *rows) ids.insert(r["order_id"].get<uint64_t>());
        EXPECT_EQ(ids.size(), 100u) << id;
        EXPECT_EQ(*ids.rbegin(), 99u) << id;
        EXPECT_EQ(meta(id).transcript_line_count, 100u) << id;
    }
    EXPECT_EQ(store.conversation_lock_count(), 0u);
}

// --- a record that cannot be written after its rows are --------------------------------------

TEST_F(Store, RowsOnDiskSurviveAFailedRecordWrite) {
    CreateConversationRequest req;
    req.conversation_id = "full";
    // Under a 1024-byte file limit, the few short transcript rows still fit, while a rewrite of
    // the record does not.
    req.title = std::string(2000, 't');  // the record is far larger than a row
    ASSERT_TRUE(store.create(req));
    append("full", Json{{"role", "user"}, {"text", "one"}});
    const std::string record = read_or_missing(meta_file("full"));
    {
        // While the limit holds, single appends and a batch still succeed and hand out ids 1, 2
        // and 3, though the record cannot be rewritten.
        FileSizeLimit disk_full(1024);
        for (int i = 0; i < 2; ++i) {
            auto r = store.append_transcript("full", Json{{"role", "user"}, {"text", "more"}});
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ((*r)["order_id"], i + 1);
        }
        auto batch = store.append_transcript_batch("full", {Json{{"role", "user"}}});
        ASSERT_TRUE(batch) << batch.error().full();
        EXPECT_EQ((*batch)[0]["order_id"], 3);
    }
    // The record on disk fell behind and no temporary file was left.
    EXPECT_EQ(read_or_missing(meta_file("full")), record);
    // The failed record writes leave no meta.json.tmp- file behind.
    for (const auto& e : stdfs::directory_iterator(root() / "full"))
        EXPECT_FALSE(e.path().filename().string().starts_with("meta.json.tmp-")) << e.path();
    // A store made afresh (a restart) catches the record up from the rows.
    ConversationStore restarted(tmp.path());
    // A new store loading the record counts the 4 rows, writes the caught-up counts back to
    // meta.json, and then hands out order id 4.
    auto m = restarted.load_meta("full");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transcript_line_count, 4u);
    EXPECT_EQ(m->next_transcript_order_id, 4u);
    EXPECT_EQ(parse_meta(read_or_missing(meta_file("full")))->transcript_line_count, 4u);
    EXPECT_EQ(restarted.append_transcript("full", Json{{"role", "user"}})->at("order_id"), 4);
}

TEST_F(Store, LoadingCatchesAStaleRecordUp) {
    // The record is rolled back to before the second row (which carries order id 9) and dated a
    // second before the transcript. Loading sees it as stale, recounts 2 rows, sets the next id to
    // 10 (one past 9), and writes the record back.
    append("stale", Json{{"role", "user"}});
    const std::string behind = read_or_missing(meta_file("stale"));
    append("stale", Json{{"role", "user"}, {"order_id", 9}});
    // The record as it was before the last row, written before it.
    spit(meta_file("stale"), behind);
    stdfs::last_write_time(meta_file("stale"), stdfs::last_write_time(transcript("stale")) - std::chrono::seconds(1));
    auto loaded = store.load_meta_if_exists("stale");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->transcript_line_count, 2u);
    EXPECT_EQ((*loaded)->next_transcript_order_id, 10u);
    EXPECT_NE(read_or_missing(meta_file("stale")), behind);

    // A record written after its last row is current: loading it (as after a
    // restart) does not read the transcript.
    ConversationStore restarted(tmp.path());
    // The record is now newer than the transcript, so a fresh store loads it without building any
    // transcript index.
    ASSERT_TRUE(restarted.load_meta("stale"));
    EXPECT_TRUE(restarted.cached_transcript_indexes().empty());
}

// --- temporary files of killed writers ----------------------------------------------------

TEST_F(Store, StaleTempFilesGoAtTheNextAppend) {
    append("t", Json{{"role", "user"}});
    stdfs::path old_temp = root() / "t" / "meta.json.tmp-0123456789abcdef";
    stdfs::path fresh_temp = root() / "t" / "meta.json.tmp-fedcba9876543210";
    spit(old_temp, "{");
    spit(fresh_temp, "{");
    // Only one file is backdated five minutes; the other keeps its fresh time, so the two differ
    // only in age.
    stdfs::last_write_time(old_temp, stdfs::file_time_type::clock::now() - std::chrono::minutes(5));
    append("t", Json{{"role", "user"}});
    EXPECT_FALSE(stdfs::exists(old_temp));
    // One this young may belong to a write still going on.
    EXPECT_TRUE(stdfs::exists(fresh_temp));
}

// --- deep nesting from outside -----------------------------------------------------------------

TEST_F(Store, DeepNestingIsRefusedWhereverJsonIsRead) {
    // As deep as the reader allows, and one level more, in every place the
    // store reads JSON that a user may have edited.
    const std::string at_limit = "{\"role\":\"user\",\"x\":" + nested(127) + "}";
    // nested(127) inside the row object gives a depth of 128, which reads. nested(128) gives 129
    // and is refused, as is a nesting 60000 deep. The error text names the limit of 128.
    const std::string past_limit = "{\"role\":\"user\",\"x\":" + nested(128) + "}";
    const std::string far_past = "{\"role\":\"user\",\"x\":" + nested(60000) + "}";

    // A row at the limit passes both a plain read and an index build.
    spit(transcript("ok"), at_limit + "\n");
    auto rows = store.read_transcript("ok");
    ASSERT_TRUE(rows) << rows.error().full();
    EXPECT_EQ(rows->size(), 1u);
    ASSERT_TRUE(store.with_transcript_index("ok", [](const TranscriptLineIndex*) {}));

    for (const auto& row : {past_limit, far_past}) {
        // Each too-deep row fails a plain read, an index build and a fork (with the fork's
        // message). An append afterwards still succeeds and counts that row as a line, giving 3.
        spit(transcript("deep"), "{\"role\":\"user\"}\n" + row + "\n");
        auto read = store.read_transcript("deep");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "invalid transcript JSONL row");
        EXPECT_NE(read.error().full().find("nesting depth exceeds 128"), std::string::npos) << read.error().full();
        auto indexed = store.with_transcript_index("deep", [](const TranscriptLineIndex*) {});
        ASSERT_FALSE(indexed);
        EXPECT_NE(indexed.error().full().find("nesting depth exceeds 128"), std::string::npos);
        ForkRequest f;
        f.source_conversation_id = "deep";
        f.provider_session_id = "s";
        // Makes the record so the fork finds an existing source, and it must then fail on the
        // rows.
        meta("deep");
        auto forked = store.fork_from(f);
        ASSERT_FALSE(forked);
        EXPECT_EQ(forked.error().message(), "invalid source transcript JSONL row");
        // The row still counts: the next append takes the next order id.
        auto next = store.append_transcript("deep", Json{{"role", "user"}});
        ASSERT_TRUE(next) << next.error().full();
        EXPECT_EQ(meta("deep").transcript_line_count, 3u);
        // Removed so the next case starts with no conversation.
        stdfs::remove_all(root() / "deep");
    }

    // meta.json edited by hand.
    auto record = *meta_file_text(default_meta("m"));
    std::string deep_record = record;
    // The 14 characters of "settings": {} in a default record are replaced by a settings object
    // nested 60000 deep. Loading that record fails, and listing marks it corrupt.
    deep_record.replace(deep_record.find("\"settings\": {}"), 14, "\"settings\": {\"x\": " + nested(60000) + "}");
    spit(meta_file("m"), deep_record);
    auto loaded = store.load_meta("m");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().full().find("nesting depth exceeds 128"), std::string::npos) << loaded.error().full();
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at(0).integrity, "corrupt");

    // Values built in memory are written only while they stay shallow enough
    // for the writer's recursion.
    Json deep_value = Json::array();
    // 300 levels of arrays built in memory. Writing caps nesting at 256, so both compact_json_text
    // and an append carrying this value fail, and no transcript is made.
    for (int i = 0; i < 300; ++i) deep_value = Json::array({std::move(deep_value)});
    auto text = compact_json_text(deep_value);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "nesting depth exceeds 256");
    EXPECT_FALSE(store.append_transcript("mem", Json{{"role", "user"}, {"x", deep_value}}));
    EXPECT_FALSE(stdfs::exists(transcript("mem")));
}

}  // namespace
}  // namespace zel::server
