#include "server/conversation_rpc/conversation_list.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"
#include "tests/unit/conversation_rpc_test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace zel::server::conversation_rpc {
namespace {

namespace stdfs = std::filesystem;

TEST(ConversationRpcParams, Readers) {
    Json p = Json::parse(R"({
        "empty": "", "blank": " \u3000\t", "padded": " a b ", "num": 5, "obj": {}, "arr": [],
        "nested": {"i": -7, "big": 9223372036854775807, "over": 9223372036854775808, "f": 1.0, "s": "1"},
        "yes": true, "no": false, "str_true": "true", "one": 1
    })");
    struct Case {
        const char* key;
        std::optional<std::string> str, owned, trimmed;
        bool map;
    } cases[] = {
        {"empty", "", std::nullopt, std::nullopt, false},
        {"blank", " \u3000\t", " \u3000\t", std::nullopt, false},
        {"padded", " a b ", " a b ", "a b", false},
        {"num", std::nullopt, std::nullopt, std::nullopt, false},
        {"obj", std::nullopt, std::nullopt, std::nullopt, true},
        {"arr", std::nullopt, std::nullopt, std::nullopt, false},
        {"missing", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto str = optional_str(p, c.key);
        EXPECT_EQ(str ? std::optional<std::string>(*str) : std::nullopt, c.str);
        EXPECT_EQ(optional_owned(p, c.key), c.owned);
        EXPECT_EQ(string_from_map(p, c.key), c.trimmed);
        EXPECT_EQ(optional_map(p, c.key).has_value(), c.map);
    }
    struct IntCase {
        const char* outer;
        const char* inner;
        std::optional<int64_t> want;
    } ints[] = {{"nested", "i", -7},          {"nested", "big", INT64_MAX},  {"nested", "over", std::nullopt},
                {"nested", "f", std::nullopt}, {"nested", "s", std::nullopt}, {"num", "i", std::nullopt},
                {"nested", "none", std::nullopt}};
    for (const auto& c : ints) EXPECT_EQ(optional_i64(p, c.outer, c.inner), c.want) << c.outer << "." << c.inner;

    EXPECT_TRUE(adapter_bool(p, "yes"));
    for (const char* key : {"no", "str_true", "one", "missing"}) EXPECT_FALSE(adapter_bool(p, key)) << key;
    EXPECT_FALSE(adapter_bool(Json::array({true}), "0"));
    EXPECT_EQ(optional_bool(p, "no"), false);
    EXPECT_EQ(optional_bool(p, "str_true"), std::nullopt);
    EXPECT_EQ(optional_bool(p, "one"), std::nullopt);
    // Params that are not an object read as empty.
    EXPECT_FALSE(optional_str(Json("x"), "x"));
}

TEST(ConversationRpcList, PinnedIdsTakeOnlyBooleanTrue) {
    Json items = Json::parse(R"([
        {"conversation_id": "a", "pinned": true},
        {"conversation_id": "b", "pinned": "true"},
        {"conversation_id": "c", "pinned": false},
        {"conversation_id": 4, "pinned": true},
        {"pinned": true},
        {"conversation_id": "d"},
        {"conversation_id": "e", "pinned": true}
    ])");
    EXPECT_EQ(pinned_conversation_ids(items), Json::parse(R"(["a","e"])"));
    EXPECT_EQ(pinned_conversation_ids(Json::array()), Json::array());
}

TEST(ConversationRpcList, RpcOnlyMethodsAreExact) {
    for (const char* m : {"conversation.list.updated", "conversation.meta.updated", "conversation.draft.updated",
                          "conversation.preview.updated", "conversation.mention.inserted",
                          "conversation.draft.selection.updated"})
        EXPECT_TRUE(is_rpc_only_method(m)) << m;
    for (const char* m : {"conversation.list.update", "conversation.meta.updatee", "Conversation.meta.updated",
                          "conversation.projection.updated", "conversation.user.message", ""})
        EXPECT_FALSE(is_rpc_only_method(m)) << m;
}

TEST(ConversationRpcReplies, MetaJsonMarksTheView) {
    auto meta = default_meta("c1");
    auto json = meta_json(meta);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["active_view"], "conversation");
    EXPECT_EQ((*json)["transport"], "rpc");
    EXPECT_EQ((*json)["conversation_id"], "c1");
    auto thrown = std::make_exception_ptr(std::runtime_error("pool stopped"));
    EXPECT_EQ(internal_rpc_error(thrown), jsonrpc::RpcError::make(-32603, "pool stopped"));
}

std::string msgpack_of(const Json& value) {
    std::string out;
    Json::to_msgpack(value, out);
    return out;
}

// The list is served from memory: once built, a write updates its own
// conversation's summary and nothing rereads the other records.
class Summaries : public ::testing::Test {
protected:
    static stdfs::path make_dir() {
        char tmpl[] = "/tmp/zel-summaries-XXXXXX";
        return ::mkdtemp(tmpl);
    }
    ~Summaries() override { stdfs::remove_all(dir_); }
    stdfs::path meta_file(const std::string& id) const { return dir_ / "conversations" / id / "meta.json"; }
    std::vector<std::string> ids() {
        auto list = store.list();
        EXPECT_TRUE(list) << list.error().full();
        std::vector<std::string> out;
        for (const auto& s : *list) out.push_back(s.meta.conversation_id + (s.integrity ? "!" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }
    void scribble(const std::string& id) { std::ofstream(meta_file(id), std::ios::trunc) << "{"; }

    stdfs::path dir_ = make_dir();
    ConversationStore store{dir_};
};

TEST_F(Summaries, WritesUpdateTheListWithoutRereading) {
    for (const char* id : {"a", "b", "c"}) {
        CreateConversationRequest req;
        req.conversation_id = id;
        ASSERT_TRUE(store.create(req));
    }
    ASSERT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
    // Records nobody wrote through the store since the listing are not read
    // again: a scribbled one still lists as it was.
    scribble("b");
    ASSERT_TRUE(store.append_transcript("a", Json{{"role", "user"}, {"text", "hi"}}));
    auto list = *store.list();
    EXPECT_EQ(list.front().meta.conversation_id, "a") << "the append did not reach the summary";
    EXPECT_EQ(list.front().meta.transcript_line_count, 1u);
    for (const auto& s : list) EXPECT_FALSE(s.integrity) << s.meta.conversation_id;

    // Every kind of write reaches the summary.
    ASSERT_TRUE(store.set_pinned_conversations({"c"}));
    EXPECT_EQ(store.list()->front().meta.conversation_id, "c");
    ConversationMetaUpdate update;
    update.title = "renamed";
    ASSERT_TRUE(store.update_meta("a", update));
    ASSERT_TRUE(store.set_draft("a", "draft", std::nullopt));
    auto renamed = store.list();
    for (const auto& s : *renamed)
        if (s.meta.conversation_id == "a") {
            EXPECT_EQ(s.meta.title, "renamed");
            EXPECT_EQ(s.meta.draft, "draft");
        }
    ASSERT_TRUE(store.load_meta("fresh"));
    ASSERT_TRUE(store.delete_conversation("c"));
    auto after = ids();
    EXPECT_EQ(std::count(after.begin(), after.end(), "fresh"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "c"), 0);
}

// A record read on an I/O thread comes from the list in memory, never from a
// file: nothing before the first listing, the stored record after it (also
// when the file changed behind the store's back), each write of the store,
// and nothing for what the list lacks or could not read.
TEST_F(Summaries, ListedMetaAnswersFromMemoryOnly) {
    CreateConversationRequest req;
    req.conversation_id = "a";
    req.extension_id = "alpha";
    req.settings = Json{{"model", "m1"}};
    ASSERT_TRUE(store.create(req));
    EXPECT_FALSE(store.listed_meta("a")) << "answered before any listing";

    ASSERT_EQ(ids(), std::vector<std::string>{"a"});
    auto loaded = store.load_meta_if_exists("a");
    ASSERT_TRUE(loaded && *loaded);
    auto listed = store.listed_meta("a");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, **loaded);
    scribble("a");
    listed = store.listed_meta("a");
    ASSERT_TRUE(listed) << "the file was read";
    EXPECT_EQ(listed->extension_id, "alpha");
    EXPECT_EQ(listed->settings["model"], "m1");

    ConversationMetaUpdate update;
    update.extension_id = "beta";
    update.settings = Json{{"model", "m2"}};
    ASSERT_TRUE(store.update_meta("fresh", update));
    listed = store.listed_meta("fresh");
    ASSERT_TRUE(listed) << "a write did not reach the list";
    EXPECT_EQ(listed->extension_id, "beta");
    EXPECT_EQ(listed->settings["model"], "m2");

    stdfs::create_directories(meta_file("broken").parent_path());
    scribble("broken");
    ASSERT_EQ(ids(), (std::vector<std::string>{"a", "broken!", "fresh"}));
    ASSERT_TRUE(store.delete_conversation("fresh"));
    for (const char* missing : {"broken", "fresh", "never", "../a", ""})
        EXPECT_FALSE(store.listed_meta(missing)) << missing;
}

// Holds a listing walk at its `hold_at`-th folder until released (or ten
// seconds pass, so a walk that others wait for still ends).
class WalkGate {
public:
    explicit WalkGate(int hold_at) : hold_at_(hold_at) {}

    void pass(const std::string&) {
        std::unique_lock lock(mutex_);
        if (++passed_ != hold_at_) return;
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    bool reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int hold_at_;
    int passed_ = 0;
    bool reached_ = false;
    bool released_ = false;
};

// A listing walk holds no lock that listed_meta (made on I/O threads) or a
// write takes: while a walk is held after reading every folder, listed_meta
// answers at once (nothing during the first walk, the list it had during a
// later one), and the writes and removals that land meanwhile win over what
// the walk read when its list is swapped in.
TEST_F(Summaries, ListingWalkHoldsUpNeitherReadersNorWrites) {
    auto titled = [&](const char* id, const char* title) {
        ConversationMetaUpdate update;
        update.title = title;
        return store.update_meta(id, update).has_value();
    };
    // Runs `fn` on a thread of its own; false when it is still running after
    // five seconds (it waits for the walk).
    auto prompt = [](auto fn) {
        auto done = std::async(std::launch::async, fn);
        bool in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        done.wait();
        return in_time;
    };
    auto title_of = [&](const char* id) { return store.listed_meta(id).value_or(ConversationMeta{}).title; };
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(titled(id, "old"));

    struct Phase {
        const char* name;
        int folders;       // the walk is held after reading this many
        bool listed_before;  // listed_meta("a") answers during the walk
        std::function<void()> writes;
        std::vector<std::string> listed_after;
    } phases[] = {
        {"first walk", 3, false,
         [&] {
             EXPECT_TRUE(titled("b", "new"));
             EXPECT_TRUE(store.delete_conversation("c"));
             EXPECT_TRUE(titled("d", "new"));
         },
         {"a", "b", "d"}},
        // A folder made behind the store's back makes the next listing walk.
        {"later walk", 4, true,
         [&] {
             EXPECT_TRUE(titled("b", "newer"));
             EXPECT_TRUE(store.delete_conversation("d"));
         },
         {"a", "b", "e!"}},
    };
    for (auto& phase : phases) {
        SCOPED_TRACE(phase.name);
        if (phase.listed_before) {
            stdfs::create_directories(meta_file("e").parent_path());
            scribble("e");
        }
        WalkGate gate(phase.folders);
        store.set_listing_walk_hook([&](const std::string& folder) { gate.pass(folder); });
        auto listing = std::async(std::launch::async, [&] { return ids(); });
        ASSERT_TRUE(gate.reached());
        EXPECT_TRUE(prompt([&] { EXPECT_EQ(store.listed_meta("a").has_value(), phase.listed_before); }))
            << "listed_meta waited for the walk";
        EXPECT_TRUE(prompt(phase.writes)) << "a write waited for the walk";
        gate.release();
        EXPECT_EQ(listing.get(), phase.listed_after);
        store.set_listing_walk_hook(nullptr);
    }
    EXPECT_EQ(title_of("a"), "old");
    EXPECT_EQ(title_of("b"), "newer");
    EXPECT_FALSE(store.listed_meta("c"));
    EXPECT_FALSE(store.listed_meta("d"));
    // A fresh store reading every record agrees.
    ConversationStore fresh(dir_);
    auto fresh_list = fresh.list();
    ASSERT_TRUE(fresh_list);
    EXPECT_EQ(fresh_list->size(), 3u);
    EXPECT_EQ(fresh.listed_meta("b").value_or(ConversationMeta{}).title, "newer");
}

TEST_F(Summaries, FoldersMadeOrRemovedByOthersAreFound) {
    CreateConversationRequest req;
    req.conversation_id = "mine";
    ASSERT_TRUE(store.create(req));
    ASSERT_EQ(ids(), std::vector<std::string>{"mine"});
    // Another writer adds a folder with a broken record, and removes one.
    stdfs::create_directories(meta_file("broken").parent_path());
    scribble("broken");
    EXPECT_EQ(ids(), (std::vector<std::string>{"broken!", "mine"}));
    stdfs::remove_all(meta_file("mine").parent_path());
    EXPECT_EQ(ids(), std::vector<std::string>{"broken!"});
    // A record the store cannot read is not written over, and stays listed
    // as corrupt.
    EXPECT_FALSE(store.set_draft("broken", "x", std::nullopt));
    EXPECT_EQ(ids(), std::vector<std::string>{"broken!"});
}

// A list update splices the items from texts the store wrote at each write,
// in an order it keeps as it goes. After every kind of write the spliced
// list must be, byte for byte, the list that a fresh store reading every
// meta.json builds and writes whole.
TEST_F(Summaries, SplicedListIsTheFreshListAfterEveryWrite) {
    auto create = [&](const char* id, bool pinned) {
        CreateConversationRequest req;
        req.conversation_id = id;
        req.title = std::string("title ") + id;
        req.pinned = pinned;
        return store.create(req).has_value();
    };
    auto update = [&](const char* id, auto change) {
        ConversationMetaUpdate u;
        change(u);
        return store.update_meta(id, u).has_value();
    };
    auto made_by_others = [&](const char* id, const std::string& text) {
        stdfs::create_directories(meta_file(id).parent_path());
        std::ofstream(meta_file(id)) << text;
        return true;
    };
    // A record written by another writer, pinned ahead of every other.
    auto outside = [] {
        auto m = default_meta("o");
        m.pinned = true;
        m.pinned_order = 0;
        return *meta_file_text(m);
    };
    struct Step {
        const char* what;
        std::function<bool()> write;
    } steps[] = {
        {"create", [&] { return create("a", false) && create("b", false) && create("p", true); }},
        {"first listing", [] { return true; }},
        {"create after the listing", [&] { return create("c", false); }},
        {"send (append a row)", [&] { return store.append_transcript("a", Json{{"role", "user"}, {"text", "hi"}}).has_value(); }},
        {"append a batch", [&] { return store.append_transcript_batch("b", {Json{{"role", "user"}}, Json{{"role", "assistant"}}}).has_value(); }},
        {"rename", [&] { return update("c", [](auto& u) { u.title = "renamed"; }); }},
        {"bind a session", [&] { return update("a", [](auto& u) { u.thread_id = "S"; }); }},
        {"pin", [&] { return update("b", [](auto& u) { u.pinned = true; }); }},
        {"reorder pins", [&] { return store.set_pinned_conversations({"b", "c", "p"}).has_value(); }},
        {"unpin", [&] { return update("p", [](auto& u) { u.pinned = false; }); }},
        {"draft", [&] { return store.set_draft("c", "typing", ComposerSelection{1, 2}).has_value(); }},
        {"approval asked", [&] { return store.upsert_pending_approval("a", "r1", Json{{"kind", "ask"}}).has_value(); }},
        {"approval answered", [&] { return store.remove_pending_approval("a", "r1").has_value(); }},
        {"ask-user counter", [&] { return store.next_ask_user_msg_id("b").has_value(); }},
        {"fork", [&] {
             ForkRequest f;
             f.source_conversation_id = "a";
             f.conversation_id = "f";
             return store.fork_from(f).has_value();
         }},
        {"load makes a draft", [&] { return store.load_meta("fresh").has_value(); }},
        {"delete", [&] { return store.delete_conversation("b").has_value(); }},
        {"folder made by others", [&] { return made_by_others("o", outside()); }},
        {"unreadable folder made by others", [&] { return made_by_others("x", "{"); }},
        {"pin beside a pin from outside", [&] { return update("f", [](auto& u) { u.pinned = true; }); }},
    };
    UiSelectionSnapshot selection;
    selection.active_conversation = "a";
    selection.active_view = "conversation";
    const Json extra = {{"reason", "meta_changed"}, {"conversation_id", "a"}, {"changed_conversation_id", "a"}};
    {
        // Nothing to list yet: the items are an empty array in their place.
        auto none = ConversationStore(dir_ / "none").list_shared();
        ASSERT_TRUE(none);
        std::string text;
        append_conversation_list_text(text, ListSnapshot{*none, {}, 0}, Json{{"reason", "created"}});
        EXPECT_EQ(text, R"({"active_conversation":null,"active_conversation_id":null,"active_view":"splash",)"
                        R"("items":[],"pinned_conversations":[],"reason":"created","revision":0,"transport":"rpc"})");
    }
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.write());
        auto shared = store.list_shared();
        ASSERT_TRUE(shared) << shared.error().full();
        ListSnapshot list{*shared, selection, 7};

        auto fresh = ConversationStore(dir_).list();
        ASSERT_TRUE(fresh) << fresh.error().full();
        Json items = Json::array();
        for (const auto& s : *fresh) items.push_back(summary_to_json(s));
        Json want = extra;
        want["items"] = items;
        want["pinned_conversations"] = pinned_conversation_ids(items);
        want["active_conversation"] = "a";
        want["active_conversation_id"] = "a";
        want["active_view"] = "conversation";
        want["revision"] = 7;
        want["transport"] = "rpc";
        std::string text = "[";
        append_conversation_list_text(text, list, extra);
        EXPECT_EQ(text, "[" + want.dump());
        EXPECT_EQ(conversation_list_json(list, extra), want);
        std::string packed = "\x92";
        append_conversation_list_msgpack(packed, list, extra);
        EXPECT_EQ(packed, "\x92" + msgpack_of(want));
        // Time stamps are in milliseconds: the next write must be able to
        // move its conversation up the list.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// With the MessagePack parser the items are spliced from the bytes each
// summary was packed into when it was written. The list must be the one the
// parser packed from the whole object before, byte for byte: the same keys,
// order and types, for every kind of value a record can hold, and across the
// array's header widths (a list of more than 15 items).
TEST_F(Summaries, SplicedMessagePackIsTheWholeListPacked) {
    const Json small_ints = {{"zero", 0}, {"fix", 127}, {"u8", 255}, {"u16", 65535}, {"u32", 4294967295u},
                             {"u64", 18446744073709551615u}, {"neg_fix", -32}, {"i8", -128}, {"i16", -32768},
                             {"i32", -2147483648LL}, {"i64", INT64_MIN}};
    Json sixteen = Json::object();
    for (int i = 0; i < 16; ++i) sixteen["k" + std::to_string(i)] = i;
    struct Case {
        const char* id;
        std::optional<std::string> title;
        Json settings;
    } cases[] = {
        {"plain", "plain", Json::object()},
        {"untitled", std::nullopt, Json::object()},
        {"unicode", "日本語 ☃ \U0001F600 e\u0301 \"quoted\" \\ \n\t\u0001", {{"label", "ünï"}, {"ключ", "значение"}}},
        {"integers", "ints", small_ints},
        {"integer edges", "edges", {{"u8", 128}, {"u16", 256}, {"u32", 65536}, {"u64", 4294967296u},
                                    {"neg_fix", -1}, {"i8", -33}, {"i16", -129}, {"i32", -32769},
                                    {"i64", -2147483649LL}}},
        {"floats", "floats", {{"half", 0.5}, {"tenth", 0.1}, {"whole", 2.0}, {"neg", -1e300}}},
        {"nulls", "nulls", {{"none", nullptr}, {"list", {nullptr, 1, nullptr}}, {"cwd", nullptr}}},
        {"nested", "nested", {{"a", Json::parse(R"({"b": {"c": [1, {"d": true}, [], {}]}})")},
                              {"wide", sixteen}, {"long", Json::array()}}},
        {"string widths", std::string(31, 'a'), {{"s32", std::string(32, 'b')}, {"s255", std::string(255, 'c')},
                                                 {"s256", std::string(256, 'd')}, {"s40000", std::string(40000, 'e')}}},
        {"title str16", std::string(256, 't'), {{"booleans", {true, false}}}},
    };
    for (int i = 0; i < 16; ++i) cases[7].settings["long"].push_back(i);
    UiSelectionSnapshot selection;
    const Json extra = {{"reason", "created"}, {"conversation_id", "x"}, {"changed_conversation_id", "x"},
                        {"deleted_conversation_id", "y"}};
    auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        auto shared = store.list_shared();
        ASSERT_TRUE(shared) << shared.error().full();
        ListSnapshot list{*shared, selection, 70000};
        // The whole list as it was packed before: from records read afresh.
        auto fresh = ConversationStore(dir_).list_shared();
        ASSERT_TRUE(fresh) << fresh.error().full();
        std::string packed;
        append_conversation_list_msgpack(packed, list, extra);
        EXPECT_EQ(packed, msgpack_of(conversation_list_json(ListSnapshot{*fresh, selection, 70000}, extra)));
    };
    check("empty");
    for (const auto& c : cases) {
        CreateConversationRequest req;
        req.conversation_id = c.id;
        req.title = c.title;
        req.settings = c.settings;
        req.pinned = c.settings.contains("label");
        auto created = store.create(req);
        ASSERT_TRUE(created) << c.id << ": " << created.error().full();
        check(c.id);
    }
    // Approvals are free-form too; then enough conversations for a wider array header.
    ASSERT_TRUE(store.upsert_pending_approval("integers", "r1", small_ints));
    check("approval");
    for (int i = 0; i < 8; ++i) {
        CreateConversationRequest req;
        req.conversation_id = "filler" + std::to_string(i);
        ASSERT_TRUE(store.create(req));
        check(*req.conversation_id);
    }
}

// The one reading of a requested id: the stored spelling, an invalid
// parameter for ids that name no folder, and never a conversation made on
// the spot.
TEST_F(Summaries, RequestedIdsNameOnlyExistingConversations) {
    for (const char* id : {"a_b", "unknown"}) {
        CreateConversationRequest req;
        req.conversation_id = id;
        ASSERT_TRUE(store.create(req));
    }
    struct Case {
        std::string requested;
        std::optional<std::string> found;  // else the error
        int64_t code = 0;
        std::string message = "";
    } cases[] = {
        {" a b", "a_b"},
        {"a_b", "a_b"},
        {"ghost", std::nullopt, -32603, "Conversation not found: ghost"},
        // Not the stored "unknown" that sanitizing would make of it.
        {"", std::nullopt, -32603, "Conversation not found: "},
        {".", std::nullopt, -32602, "invalid conversation id"},
        {"..", std::nullopt, -32602, "invalid conversation id"},
        {std::string(256, 'x'), std::nullopt, -32602, "invalid conversation id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto meta = existing_conversation_meta(store, c.requested);
        if (c.found) {
            ASSERT_TRUE(meta) << meta.error().message;
            EXPECT_EQ(meta->conversation_id, *c.found);
            EXPECT_EQ(stored_conversation_id(c.requested), *c.found);
        } else {
            ASSERT_FALSE(meta);
            EXPECT_EQ(meta.error(), jsonrpc::RpcError::make(c.code, c.message));
        }
    }
    EXPECT_EQ(ids(), (std::vector<std::string>{"a_b", "unknown"}));
}

// What a socket held goes with it, and only what it held.
TEST_F(Summaries, LeavingReleasesAuthorshipAndCursors) {
    ConversationRpcHandles handles = test::offline_handles(store, dir_);
    for (const char* client : {"s1", "s2"}) {
        CreateConversationRequest req;
        req.conversation_id = std::string("c_") + client;
        ASSERT_TRUE(store.create(req));
        ASSERT_TRUE(handles.composer.claim_author(std::string("c_") + client, client, client, 1, 0, 0));
        ASSERT_TRUE(store.update_projection_cursor(client, "c_s1", TranscriptWindowMode::tail, 1, 1, 0, std::nullopt));
    }
    release_client(handles, "s1");
    auto left = handles.composer.snapshot("c_s1");
    EXPECT_FALSE(left->author_socket_id);
    EXPECT_EQ(left->author_epoch, 2u);
    EXPECT_FALSE(store.projection_cursor("s1", "c_s1"));
    // The client's sequences went too: it may start again from 1.
    EXPECT_TRUE(handles.composer.claim_author("c_s1", "s1b", "s1", 1, 0, 0));
    EXPECT_EQ(handles.composer.owner_socket_id("c_s2"), "s2");
    EXPECT_TRUE(store.projection_cursor("s2", "c_s1"));
    // A socket that held nothing leaves without effect.
    auto before = handles.composer.snapshot("c_s2");
    release_client(handles, "never-touched");
    EXPECT_EQ(handles.composer.snapshot("c_s2"), before);
}

// An entry goes with the last socket that held it unless its conversation
// has metadata; whatever another socket still holds or authors stays.
TEST_F(Summaries, EntriesWithoutMetadataGoWithTheirLastSocket) {
    ConversationRpcHandles handles = test::offline_handles(store, dir_);
    auto& composer = handles.composer;
    for (const char* id : {"kept", "unreadable"}) {
        CreateConversationRequest req;
        req.conversation_id = id;
        ASSERT_TRUE(store.create(req));
    }
    scribble("unreadable");
    constexpr int kGhosts = 500;
    for (int i = 0; i < kGhosts; ++i) {
        std::string client = "client-" + std::to_string(i % 3);
        ASSERT_TRUE(composer.claim_author("ghost_" + std::to_string(i), "s1", client, 0, 0, 0));
    }
    ASSERT_TRUE(composer.claim_author("shared", "s2", "B", 1, 0, 0));
    ASSERT_TRUE(composer.claim_author("shared", "s1", "A", 1, 0, 0));  // s1 authors it, s2 still holds it
    ASSERT_TRUE(composer.claim_author("taken", "s1", "A", 2, 0, 0));
    ASSERT_TRUE(composer.claim_author("taken", "s2", "B", 2, 0, 0));  // s2 authors it
    ASSERT_TRUE(composer.claim_author("kept", "s1", "A", 3, 0, 0, true));
    ASSERT_TRUE(composer.claim_author("unreadable", "s1", "A", 4, 0, 0, true));
    ASSERT_TRUE(composer.claim_author("late", "s1", "A", 5, 0, 0));
    // Created after its claim: its metadata is looked for when s1 leaves.
    CreateConversationRequest late;
    late.conversation_id = "late";
    ASSERT_TRUE(store.create(late));
    ASSERT_EQ(composer.size(), kGhosts + 5u);

    release_client(handles, "s1");
    EXPECT_EQ(composer.size(), 5u);
    EXPECT_FALSE(composer.snapshot("ghost_0"));
    EXPECT_EQ(composer.owner_socket_id("taken"), "s2");
    EXPECT_FALSE(composer.snapshot("shared")->author_socket_id);
    for (const char* id : {"kept", "unreadable", "late"}) {
        auto entry = composer.snapshot(id);
        ASSERT_TRUE(entry) << id;
        EXPECT_FALSE(entry->author_socket_id) << id;
    }
    // Every client id s1 claimed with was forgotten: each may start from 1.
    for (const char* client : {"client-0", "client-1", "client-2", "A"})
        EXPECT_TRUE(composer.claim_author("elsewhere", "s3", client, 1, 0, 0)) << client;

    release_client(handles, "s2");
    EXPECT_FALSE(composer.snapshot("shared"));
    EXPECT_FALSE(composer.snapshot("taken"));
    EXPECT_EQ(composer.owner_socket_id("elsewhere"), "s3") << "a socket still here keeps what it holds";
    EXPECT_EQ(composer.size(), 4u);
    // A conversation whose entry went is new to the next claimer.
    EXPECT_EQ(composer.claim_author("ghost_0", "s4", "D", 1, 0, 0)->author_epoch, 1u);
}

}  // namespace
}  // namespace zel::server::conversation_rpc
