/*
 * Tests the UI state stores and the app state that bundles them. UiSelectionStore loads its
 * selection from cache/app_state.json; missing or bad files leave defaults, and bad ones log a
 * warning. Every change rewrites the file through a temporary file, and a failed write still keeps
 * the change in memory. FocusedWindowStore and HostUiStore hold reports in memory, and copies of
 * them share one state. AppState::create loads the selection without writing anything; copies
 * share every store but keep their own config. The StateTest fixture gives each test a fresh
 * temporary folder and captures stdout to inspect what loading logged.
 */
#include "server/app/state.hpp"
#include "server/ui/ui_stores.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;

// The exact bytes expected for the default selection: four keys in this order, two-space indent
// and a trailing newline. Tests compare against them byte for byte.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"active_conversation\": null,\n"
    "  \"active_view\": \"splash\",\n"
    "  \"user_name\": null,\n"
    "  \"show_console_worker_id\": false\n"
    "}\n";

// The log message for a file that exists but cannot be used. Its absence in captured stdout is how
// tests confirm a silent load.
constexpr const char* kWarning = "failed to load ZEL-RS app UI state";

// Fields go in order: conversation, view, user, flag. Passing {} for an optional means absent.
UiSelectionSnapshot selection(std::optional<std::string> conversation, std::string view,
                              std::optional<std::string> user, bool show_worker) {
    return UiSelectionSnapshot{std::move(conversation), std::move(view), std::move(user), show_worker};
}

// A failed read is recorded as a non-fatal expectation and returns an empty string, so the
// caller's comparison fails instead of the test crashing.
std::string read_bytes(const stdfs::path& p) {
    auto r = zel::fs::read_file(p);
    EXPECT_TRUE(r.has_value()) << p;
    return r ? *r : std::string();
}

// Binary mode with truncation writes the content exactly, including an empty file or invalid
// UTF-8. The ASSERT only returns from this helper.
void write_bytes(const stdfs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << p;
}

// A set makes the comparison independent of directory order; tests use it to prove no temporary
// file was left beside app_state.json.
std::set<std::string> entries(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The log goes to stdout, so capturing around f collects exactly the lines f logged.
std::string capture_stdout(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// With effective uid 0, permission bits are not enforced, so tests that rely on them are skipped
// or cut short.
bool running_as_root() { return ::geteuid() == 0; }

// A fresh folder under /tmp per test; `cache` is the cache directory, which a
// test creates only when it needs it to exist.
class StateTest : public testing::Test {
protected:
    // The info filter lets warnings reach stdout. mkdtemp replaces XXXXXX in place, which is why
    // it is given the string's own writable buffer. cache is only a path here; tests create it
    // themselves.
    void SetUp() override {
        zel::log::init();
        zel::log::set_filter("info");
        std::string tmpl = (stdfs::temp_directory_path() / "zel-state-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        cache = root / "cache";
    }
    void TearDown() override {
        // Undo any permission games so the folder can go.
        std::error_code ec;
        // Owner permissions are added back recursively so remove_all can enter folders or files
        // made unreadable. The error_code overloads keep teardown from throwing, and the walk
        // stops at the first error.
        for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
             it.increment(ec))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
        stdfs::remove_all(root, ec);
    }

    stdfs::path state_file() const { return cache / "app_state.json"; }

    // Loads the store from `cache`, returning it with what was logged.
    std::pair<UiSelectionStore, std::string> load() const {
        // The store is built inside the capture lambda, so it is held in an optional and returned
        // by copy alongside the logged text.
        std::optional<UiSelectionStore> store;
        std::string out = capture_stdout([&] { store.emplace(UiSelectionStore::with_cache_dir(cache)); });
        return {*store, out};
    }

    stdfs::path root;
    stdfs::path cache;
};

// --- normalized_nonempty ----------------------------------------------------

TEST(NormalizedNonempty, TrimsUnicodeWhiteSpaceOnly) {
    // Both ends are trimmed of Unicode White_Space only; inner spaces are kept. An empty or
    // all-space input gives nullopt, as does absence.
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n\v\f", std::nullopt},
        // NEL, NBSP, ogham space, en quad, hair space, line/paragraph
        // separators, narrow NBSP, medium math space, ideographic space.
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", std::nullopt},
        {"  conv_1  ", "conv_1"},
        {"\u00a0Zo\u00eb\u3000", "Zo\u00eb"},
        {"a b\u3000c", "a b\u3000c"},
        // Not White_Space: zero width space, byte order mark, Mongolian vowel
        // separator.
        {"\u200b", "\u200b"},
        {"\ufeffx\ufeff", "\ufeffx\ufeff"},
        {"\u180e", "\u180e"},
        // Broken UTF-8 is text: the trim stops at it, even right after a
        // white space lead byte.
        {" \xff ", "\xff"},
        {" \xe3\x80 ", "\xe3\x80"},
        {"x\xc2", "x\xc2"},
    };
    for (const auto& c : cases) {
        // The message prints the input in quotes, or "absent" for nullopt.
        EXPECT_EQ(text::normalized_nonempty(c.in), c.out) << (c.in ? "\"" + *c.in + "\"" : "absent");
    }
}

// --- loading app_state.json -------------------------------------------------

TEST_F(StateTest, LoadingAcceptsTheDocumentedShapesAndWarnsOnAnythingElse) {
    struct Case {
        const char* name;
        std::string content;
        // Absent: the file is malformed, a warning is logged and the default
        // selection is used.
        std::optional<UiSelectionSnapshot> expected;
        // For malformed files, text the logged error must contain.
        const char* error_part = "";
    };
    // The default selection: no conversation, view "splash", no user name, flag false — the same
    // as kDefaultFile.
    const UiSelectionSnapshot def;
    // In an object, text values are trimmed, a blank view or blank texts fall back to defaults,
    // and unknown keys are ignored even when repeated. A known key seen twice is an error, even
    // with the same value. An array is read by position, up to four entries; missing entries take
    // defaults and null texts are absent. A null view, however, is an error in both forms.
    const Case cases[] = {
        {"empty object", "{}", def},
        {"white space around the value", "\n  {}\n\n", def},
        {"padded user name", R"({"user_name": "  Ada  "})", selection({}, "splash", "Ada", false)},
        {"all keys padded",
         "{\"active_conversation\":\" conv_1 \",\"active_view\":\" conversation\\t\","
         "\"user_name\":\"Ada\",\"show_console_worker_id\":true}",
         selection("conv_1", "conversation", "Ada", true)},
        {"unknown keys are ignored, repeated or not",
         R"({"show_console_worker_id":true,"theme":{"a":1,"a":2},"theme":[1],"active_view":"settings"})",
         selection({}, "settings", {}, true)},
        {"blank view", R"({"active_view": "   "})", def},
        {"null texts", R"({"active_conversation":null,"user_name":null})", def},
        {"blank texts", R"({"active_conversation":"  ","user_name":"\u3000"})", def},
        {"escaped unicode white space", R"({"user_name":"\u00a0Zo\u00eb\u2003"})",
         selection({}, "splash", "Zo\u00eb", false)},
        {"full array", R"(["c1","conversation","Ada",true])", selection("c1", "conversation", "Ada", true)},
        {"short array", R"(["c1"])", selection("c1", "splash", {}, false)},
        {"empty array", "[]", def},
        {"array with nulls", R"([null," v ",null])", selection({}, "v", {}, false)},

        {"null view", R"({"active_view": null})", std::nullopt, "active_view"},
        {"numeric view", R"({"active_view": 3})", std::nullopt, "active_view"},
        {"numeric user name", R"({"user_name": 42})", std::nullopt, "user_name"},
        {"object conversation", R"({"active_conversation": {}})", std::nullopt, "active_conversation"},
        {"string flag", R"({"show_console_worker_id": "true"})", std::nullopt, "show_console_worker_id"},
        {"null flag", R"({"show_console_worker_id": null})", std::nullopt, "show_console_worker_id"},
        {"duplicate key", R"({"user_name":"a","user_name":"b"})", std::nullopt, "duplicate"},
        {"duplicate key, same value", R"({"active_view":"a","x":1,"active_view":"a"})", std::nullopt, "duplicate"},
        {"five values", R"(["c1","v",null,false,"extra"])", std::nullopt, "at most 4"},
        {"null view in array", "[null,null]", std::nullopt, "active_view"},
        {"null", "null", std::nullopt},
        {"string", "\"splash\"", std::nullopt},
        {"number", "42", std::nullopt},
        {"empty file", "", std::nullopt},
        {"truncated", "{\"user_name\": \"a\"", std::nullopt},
        {"two values", "{} {}", std::nullopt},
        {"single quotes", "{'user_name': 'x'}", std::nullopt},
        {"invalid UTF-8", "{\"user_name\":\"\xff\"}", std::nullopt, "UTF-8"},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"lone surrogate", R"({"user_name":"\ud800"})", std::nullopt},
    };
    // The folder is created once, and each case overwrites the same file.
    ASSERT_TRUE(stdfs::create_directory(cache));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(state_file(), c.content);
        auto [store, logged] = load();
        // A malformed file must leave exactly the default selection, nothing partly read.
        EXPECT_EQ(store.snapshot(), c.expected.value_or(def));
        if (c.expected) {
            EXPECT_EQ(logged.find(kWarning), std::string::npos) << logged;
        } else {
            // The warning line must carry WARN, the zel_server::ui target, path= with the file's
            // path, error=, and the case's own text. An empty error_part always matches, since
            // find("") returns 0.
            EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
            EXPECT_NE(logged.find(std::string("zel_server::ui: ") + kWarning), std::string::npos) << logged;
            EXPECT_NE(logged.find("path=" + state_file().string()), std::string::npos) << logged;
            EXPECT_NE(logged.find("error="), std::string::npos) << logged;
            EXPECT_NE(logged.find(c.error_part), std::string::npos) << logged;
        }
        // Loading never rewrites the file, not even a bad one.
        EXPECT_EQ(read_bytes(state_file()), c.content);
    }
}

// A missing file is not an error: no log line is written and the cache folder is not created.
TEST_F(StateTest, MissingOrUnreachableFileGivesDefaultsSilently) {
    // No cache directory at all: nothing is created.
    auto [store, logged] = load();
    EXPECT_EQ(store.snapshot(), UiSelectionSnapshot{});
    EXPECT_EQ(logged, "");
    EXPECT_FALSE(stdfs::exists(cache));

    // A cache "directory" that is a file: the metadata cannot be read either.
    write_bytes(cache, "not a folder");
    std::tie(store, logged) = load();
    EXPECT_EQ(store.snapshot(), UiSelectionSnapshot{});
    EXPECT_EQ(logged, "");
}

TEST_F(StateTest, PresentButUnreadableFileWarns) {
    // A folder in the file's place counts as present but unreadable, so this load warns.
    ASSERT_TRUE(stdfs::create_directories(state_file()));
    auto [store, logged] = load();
    EXPECT_EQ(store.snapshot(), UiSelectionSnapshot{});
    EXPECT_NE(logged.find(kWarning), std::string::npos) << logged;
    EXPECT_NE(logged.find("Is a directory"), std::string::npos) << logged;

    if (running_as_root()) return;  // root reads files whatever their mode
    // The folder is still empty, so remove succeeds before a real file is written with no
    // permissions.
    stdfs::remove(state_file());
    write_bytes(state_file(), R"({"user_name":"Ada"})");
    stdfs::permissions(state_file(), stdfs::perms::none);
    std::tie(store, logged) = load();
    EXPECT_EQ(store.snapshot(), UiSelectionSnapshot{});
    EXPECT_NE(logged.find("Permission denied"), std::string::npos) << logged;
}

// --- writing app_state.json -------------------------------------------------

TEST_F(StateTest, FirstChangeCreatesPrivateFoldersAndWritesExactBytes) {
    // None of a, b or cache exist yet. Even a change that alters nothing, like set_view(nullopt),
    // writes the defaults and creates each missing folder with mode 0700.
    cache = root / "a" / "b" / "cache";
    auto [store, logged] = load();
    ASSERT_TRUE(store.set_view(std::nullopt).has_value());
    EXPECT_EQ(read_bytes(state_file()), kDefaultFile);
    for (const auto& dir : {root / "a", root / "a" / "b", cache}) {
        // Masking with 0777 keeps only the permission bits, dropping the file type.
        struct stat st{};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }

    ASSERT_TRUE(store.select("conv_1", "conversation").has_value());
    ASSERT_TRUE(store.update_app_config(UserNameUpdate::set("Zo\u00eb \"Z\"\\\t"), true).has_value());
    EXPECT_EQ(read_bytes(state_file()),
              "{\n"
              "  \"active_conversation\": \"conv_1\",\n"
              "  \"active_view\": \"conversation\",\n"
              "  \"user_name\": \"Zo\u00eb \\\"Z\\\"\\\\\",\n"
              "  \"show_console_worker_id\": true\n"
              "}\n");
    // The temporary files of the atomic writes are gone.
    EXPECT_EQ(entries(cache), std::set<std::string>{"app_state.json"});

    // What was written reads back as the same selection.
    auto [reloaded, relogged] = load();
    EXPECT_EQ(reloaded.snapshot(), store.snapshot());
    EXPECT_EQ(relogged, "");
}

TEST_F(StateTest, ChangesApplyAndEveryCallRewritesTheFile) {
    using Op = std::function<Result<UiSelectionSnapshot>(const UiSelectionStore&)>;
    struct Step {
        const char* name;
        Op op;
        UiSelectionSnapshot expected;
    };
    // Each step starts from the previous one's result.
    const Step steps[] = {
        {"select padded id, no view", [](auto& s) { return s.select("  conv_1 ", std::nullopt); },
         selection("conv_1", "splash", {}, false)},
        {"select no id, a view", [](auto& s) { return s.select(std::nullopt, "conversation"); },
         selection({}, "conversation", {}, false)},
        {"select id, blank view keeps view", [](auto& s) { return s.select("conv_2", "   "); },
         selection("conv_2", "conversation", {}, false)},
        {"select blank id clears, padded view", [](auto& s) { return s.select(" \t", "\u3000settings "); },
         selection({}, "settings", {}, false)},
        {"set_view blank changes nothing", [](auto& s) { return s.set_view("  "); },
         selection({}, "settings", {}, false)},
        {"set_view absent changes nothing", [](auto& s) { return s.set_view(std::nullopt); },
         selection({}, "settings", {}, false)},
        {"set_view padded", [](auto& s) { return s.set_view(" diff "); }, selection({}, "diff", {}, false)},
        {"set_view keeps conversation",
         [](auto& s) {
             if (auto r = s.select("c", std::nullopt); !r) return r;
             return s.set_view("splash");
         },
         selection("c", "splash", {}, false)},
        {"name set, normalised", [](auto& s) { return s.update_app_config(UserNameUpdate::set("  Ada "), std::nullopt); },
         selection("c", "splash", "Ada", false)},
        {"flag only", [](auto& s) { return s.update_app_config(UserNameUpdate::keep(), true); },
         selection("c", "splash", "Ada", true)},
        {"blank name clears", [](auto& s) { return s.update_app_config(UserNameUpdate::set("   "), std::nullopt); },
         selection("c", "splash", {}, true)},
        {"name and flag", [](auto& s) { return s.update_app_config(UserNameUpdate::set("Bob"), false); },
         selection("c", "splash", "Bob", false)},
        {"clear", [](auto& s) { return s.update_app_config(UserNameUpdate::clear(), std::nullopt); },
         selection("c", "splash", {}, false)},
        {"keep and no flag changes nothing", [](auto& s) { return s.update_app_config(UserNameUpdate::keep(), std::nullopt); },
         selection("c", "splash", {}, false)},
    };
    auto [store, logged] = load();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::error_code ec;
        // Deleting the file first means the reload can only succeed if this very call wrote it,
        // including calls that changed nothing.
        stdfs::remove(state_file(), ec);
        auto r = step.op(store);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_EQ(*r, step.expected);
        EXPECT_EQ(store.snapshot(), step.expected);
        // Rewritten even when nothing changed.
        auto [reloaded, relogged] = load();
        EXPECT_EQ(reloaded.snapshot(), step.expected);
    }
}

// In both cases the call returns an error, yet the snapshot already holds the new selection.
TEST_F(StateTest, FailedWriteReturnsTheErrorAndKeepsTheChangeInMemory) {
    const auto wanted = selection("conv_9", "conversation", {}, false);
    {
        SCOPED_TRACE("the cache folder cannot be created: its parent is a file");
        // The parent of cache is a plain file, so creating the folder fails with an OS error whose
        // text includes "(os error".
        write_bytes(root / "file", "x");
        cache = root / "file" / "cache";
        auto [store, logged] = load();
        auto r = store.select("conv_9", "conversation");
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().full().find("(os error"), std::string::npos) << r.error().full();
        EXPECT_EQ(store.snapshot(), wanted);
    }
    {
        SCOPED_TRACE("the file cannot be replaced: a folder is in its place");
        cache = root / "cache";
        // A non-empty folder sits where the file goes, so it cannot be replaced. No temporary file
        // may remain next to it afterwards.
        ASSERT_TRUE(stdfs::create_directories(state_file() / "inside"));
        auto [store, logged] = load();
        auto r = store.select("conv_9", "conversation");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(store.snapshot(), wanted);
        EXPECT_EQ(entries(cache), std::set<std::string>{"app_state.json"});
        // Removes the folder so nothing of this case remains in cache.
        stdfs::remove_all(state_file());
    }
}

TEST_F(StateTest, ReadOnlyCacheFolderFailsSelectButKeepsTheSelection) {
    // With the folder read-only no temporary file can be created, so the write fails with
    // "Permission denied" and the file on disk keeps the defaults.
    if (running_as_root()) GTEST_SKIP() << "root ignores the read-only mode of the cache folder";
    auto [store, logged] = load();
    ASSERT_TRUE(store.set_view(std::nullopt).has_value());
    stdfs::permissions(cache, stdfs::perms::owner_read | stdfs::perms::owner_exec);

    auto r = store.select("conv_9", "conversation");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().full().find("Permission denied"), std::string::npos) << r.error().full();
    const auto wanted = selection("conv_9", "conversation", {}, false);
    EXPECT_EQ(store.snapshot(), wanted);
    EXPECT_EQ(read_bytes(state_file()), kDefaultFile);

    // The file catches up with the next write that succeeds.
    stdfs::permissions(cache, stdfs::perms::owner_all);
    // Even a no-op set_view rewrites the whole in-memory selection, so conv_9 reaches the disk
    // once writing works again.
    ASSERT_TRUE(store.set_view(std::nullopt).has_value());
    auto [reloaded, relogged] = load();
    EXPECT_EQ(reloaded.snapshot(), wanted);
}

// 8 threads × 40 rounds × 2 calls gives 640 writes. The reader counts any missing file, or any
// text that is not a four-key object ending in a newline, as a failure — proving that each
// replacement is atomic.
TEST_F(StateTest, ConcurrentPersistsLeaveTheNewestWholeSnapshot) {
    auto [store, logged] = load();
    ASSERT_TRUE(store.set_view(std::nullopt).has_value());

    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    // A reader checks the file while the writers race: it must never see a
    // torn or missing file.
    std::thread reader([&] {
        while (writing.load()) {
            auto text = zel::fs::read_file(state_file());
            if (!text) {
                ++failures;
                continue;
            }
            auto j = nlohmann::json::parse(*text, nullptr, false);
            // With allow_exceptions false, a parse error gives a discarded value instead of
            // throwing.
            if (j.is_discarded() || !j.is_object() || j.size() != 4 || text->back() != '\n') ++failures;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string id = "conv_" + std::to_string(t) + "_" + std::to_string(i);
                // Names of varying length so a mixed file would not parse.
                std::string name(static_cast<size_t>(1 + (t * 37 + i) % 200), static_cast<char>('a' + t));
                if (!store.select(id, "conversation").has_value()) ++failures;
                if (!store.update_app_config(UserNameUpdate::set(name), i % 2 == 0).has_value()) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    // The reader stops only after every writer has joined, so it watches the whole race.
    writing = false;
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    auto [reloaded, relogged] = load();
    EXPECT_EQ(relogged, "");
    auto on_disk = reloaded.snapshot();
    // Every write sets both fields, so a file missing either one would not be any writer's
    // snapshot.
    ASSERT_TRUE(on_disk.active_conversation && on_disk.user_name);
    // Not merely some whole snapshot: the newest one. A writer that lost the
    // race must never put its older copy over a newer file.
    EXPECT_EQ(on_disk, store.snapshot());
    EXPECT_EQ(on_disk.active_view, "conversation");
    EXPECT_EQ(entries(cache), std::set<std::string>{"app_state.json"});
}

// --- focused window and host UI ---------------------------------------------

TEST(FocusedWindowStore, EachReportReplacesTheWholeSnapshot) {
    // A new store has no snapshot, and therefore no conversation id.
    FocusedWindowStore store;
    EXPECT_EQ(store.snapshot(), std::nullopt);
    EXPECT_EQ(store.conversation_id(), std::nullopt);

    FocusedWindowSnapshot first{"client-1", "host-1", "conv_a", "open", "http://u", "http://r", "tok",
                                "worker-1", "sidebar", 1700000000000};
    FocusedWindowSnapshot second;
    second.conversation_id = "conv_b";
    second.ts = -5;

    // The copy is taken before any set, yet it sees first and its own set is visible through
    // store: the copies share one state.
    FocusedWindowStore copy = store;
    store.set(first);
    EXPECT_EQ(copy.snapshot(), first);
    copy.set(second);
    // Nothing of the first report survives in fields the second left out.
    EXPECT_EQ(store.snapshot(), second);
    EXPECT_EQ(store.conversation_id(), "conv_b");
}

TEST(HostUiStore, ProjectRootIsNormalisedAndIdeModeOnlyTurnsOn) {
    HostUiStore store;
    HostUiStore copy = store;
    EXPECT_EQ(store.snapshot(), HostUiSnapshot{});

    // The root is trimmed, and a blank or absent root clears it. The fourth field turns on with
    // true and stays on when false is passed later. The copy sees every change.
    auto s = store.set_project_root("  /work/p\n", false);
    EXPECT_EQ(s, (HostUiSnapshot{std::nullopt, "/work/p", false, false}));
    s = store.set_project_root("/work/q", true);
    EXPECT_EQ(s, (HostUiSnapshot{std::nullopt, "/work/q", false, true}));
    s = store.set_project_root("   ", false);
    EXPECT_EQ(s, (HostUiSnapshot{std::nullopt, std::nullopt, false, true}));
    s = store.set_project_root(std::nullopt, true);
    EXPECT_EQ(s, (HostUiSnapshot{std::nullopt, std::nullopt, false, true}));
    EXPECT_EQ(copy.snapshot(), s);
}

// --- application state ------------------------------------------------------

TEST_F(StateTest, AppStateLoadsTheSelectionAndCopiesShareEveryStore) {
    // create loads the selection from config.roots.cache_dir with the same trimming as the store,
    // and logs nothing for a valid file.
    ASSERT_TRUE(stdfs::create_directory(cache));
    const std::string file = R"({"user_name": " Ada ", "active_view": "conversation"})";
    write_bytes(state_file(), file);
    ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 12459;
    config.roots.cache_dir = cache;
    config.roots.data_dir = root / "data";

    std::optional<AppState> state;
    std::string logged = capture_stdout([&] { state.emplace(AppState::create(config)); });
    EXPECT_EQ(logged, "");
    EXPECT_EQ(state->config.port, 12459);
    EXPECT_EQ(state->config.roots.cache_dir, cache);
    EXPECT_EQ(state->ui_selection.snapshot(), selection({}, "conversation", "Ada", false));
    EXPECT_EQ(state->ui_selection.path(), state_file());
    // Building the state writes nothing and creates no folders.
    EXPECT_EQ(read_bytes(state_file()), file);
    EXPECT_FALSE(stdfs::exists(root / "data"));

    // The copy's changes to all three stores show through state, so the stores are shared between
    // copies.
    AppState copy = *state;
    ASSERT_TRUE(copy.ui_selection.select("conv_1", std::nullopt).has_value());
    FocusedWindowSnapshot focus;
    focus.conversation_id = "conv_2";
    copy.focused_window.set(focus);
    copy.host_ui.set_project_root("/p", true);
    EXPECT_EQ(state->ui_selection.snapshot().active_conversation, "conv_1");
    EXPECT_EQ(state->focused_window.conversation_id(), "conv_2");
    EXPECT_EQ(state->host_ui.snapshot().project_root, "/p");

    // The configuration is a value of each copy's own.
    copy.config.port = 1;
    EXPECT_EQ(state->config.port, 12459);
}

// With no cache folder, create still succeeds silently with default selection, no focused window
// and a default host UI.
TEST_F(StateTest, AppStateWithoutStateFileStartsFromDefaults) {
    ServerConfig config;
    config.roots.cache_dir = cache;
    std::optional<AppState> state;
    std::string logged = capture_stdout([&] { state.emplace(AppState::create(config)); });
    EXPECT_EQ(logged, "");
    EXPECT_EQ(state->ui_selection.snapshot(), UiSelectionSnapshot{});
    EXPECT_EQ(state->focused_window.snapshot(), std::nullopt);
    EXPECT_EQ(state->host_ui.snapshot(), HostUiSnapshot{});
    // Loading the selection writes nothing (the message log may prepare its
    // own file under the cache folder, which is its business).
    EXPECT_FALSE(stdfs::exists(cache / "app_state.json"));
}

}  // namespace
}  // namespace zel::server
