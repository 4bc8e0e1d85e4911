/*
 * Tests extension discovery over an ordered list of roots, the registry built on it, and the saved
 * enable state file. discover_extensions scans the folders of a root, or reads that root's
 * extensions.json index instead, merges entries by id so that a later root replaces an earlier
 * one, and fails as a whole on the first bad file. ExtensionRegistry::load adds a config folder
 * whose extensions_state.json overrides enabled; set_enabled rewrites that file; and
 * apply_runtime_extensions overlays dependency reports until the next reload. Each test builds its
 * folders in a TempDir with spit and reads files back with slurp. The thread and fork tests check
 * that concurrent or interrupted rewrites neither lose choices nor leave a torn file.
 */
#include "server/extensions/extension_registry.hpp"
#include "server/extensions/extension_state.hpp"
#include "tests/unit/temp_dir.hpp"
#include "tests/unit/test_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using zel::test::slurp;
using zel::test::spit;
using zel::test::TempDir;

// The ids are kept in list order, so one vector comparison checks both membership and order.
std::vector<std::string> ids(const std::vector<ExtensionRegistryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// The built-in root: b (id b), a (id z, padded version), hidden and private
// folders, a link to b, a folder without a manifest. The user root has an
// index that overrides b, skips unusable elements and names c by id only.
struct TwoRoots {
    // tmp is declared first so that it is constructed before the path members below, whose
    // initializers call tmp.path().
    TempDir tmp;
    stdfs::path builtin = tmp.path() / "builtin";
    stdfs::path user = tmp.path() / "user";
    // config is not created here; the tests show set_enabled creating it, with mode 0700, only
    // when a choice is saved.
    stdfs::path config = tmp.path() / "config";

    TwoRoots() {
        spit(builtin / "b/manifest.json", R"({"id":"b","version":"1"})");
        spit(builtin / "a/manifest.json", R"({"id":"z","version":" 2 ","ui":{"x":1}})");
        // The hidden ".h" and private "_x" folders are expected to give no entries: no h or x
        // appears in the discovered ids.
        spit(builtin / ".h/manifest.json", R"({"id":"h","version":"1"})");
        spit(builtin / "_x/manifest.json", R"({"id":"x","version":"1"})");
        stdfs::create_directory_symlink(builtin / "b", builtin / "l");
        stdfs::create_directories(builtin / "nomani");
        spit(user / "extensions.json",
             R"({"extensions":[{"path":"b2","id":"b"},"s",{"name":"n"},{"path":" ","id":"c"}]})");
        // The b2 manifest has no id, so the index id b is used. "has_install":"yes" is not a
        // boolean, so has_dependency_install comes out false.
        spit(user / "b2/manifest.json", R"({"version":"3","dependencies":{"has_check":true,"has_install":"yes"}})");
    }
    std::vector<stdfs::path> roots() const { return {builtin, user}; }
    ExtensionRegistry registry() const { return ExtensionRegistry::load(roots(), config, builtin); }
};

TEST(ExtensionDiscovery, OrdersScannedRootsByIdAndLetsLaterRootsReplace) {
    TwoRoots f;
    auto entries = discover_extensions(f.roots());
    ASSERT_TRUE(entries) << entries.error().full();
    // z comes from folder "a" and is listed first; b, replaced by the user root, follows it; c,
    // listed only in the index, comes last.
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"z", "b", "c"}));

    const auto& z = (*entries)[0];
    EXPECT_EQ(z.path, "a");
    // The padded manifest version " 2 " is trimmed. The name falls back to the id, and the type
    // falls back to the folder path "a". The entry is active because it is enabled and has a
    // version.
    EXPECT_EQ(z.version, "2");
    EXPECT_EQ(z.source_kind, "builtin");
    EXPECT_EQ(z.name, "z");
    EXPECT_EQ(z.type, "a");
    EXPECT_TRUE(z.active);
    EXPECT_EQ(z.dependency_status, "unchecked");
    EXPECT_EQ(z.ui, Json::parse(R"({"x":1})"));

    const auto& b = (*entries)[1];
    EXPECT_EQ(b.source_kind, "user");
    EXPECT_EQ(b.path, "b2");
    EXPECT_EQ(b.source_root, f.user);
    EXPECT_TRUE(b.has_dependency_check);
    EXPECT_FALSE(b.has_dependency_install);

    // With no manifest, c has an empty version, so discovery marks it inactive with an error
    // status and a message naming it.
    const auto& c = (*entries)[2];
    EXPECT_EQ(c.path, "c");
    EXPECT_EQ(c.version, "");
    EXPECT_FALSE(c.dependency_ok);
    EXPECT_FALSE(c.active);
    EXPECT_EQ(c.dependency_status, "error");
    EXPECT_EQ(c.dependency_message, "Extension manifest.version is required for c");
    EXPECT_EQ(c.manifest, Json::object());
}

TEST(ExtensionDiscovery, EntryJsonCarriesEveryFieldInByteOrder) {
    TwoRoots f;
    auto entries = discover_extensions(f.roots());
    ASSERT_TRUE(entries);
    // nlohmann::json objects keep their keys sorted, so this list checks the exact set of the 20
    // fields, not the order in which they were set.
    auto j = (*entries)[0].to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "active", "capabilities", "dependency_details", "dependency_message", "dependency_ok",
                        "dependency_status", "enabled", "has_dependency_check", "has_dependency_install", "id",
                        "install_source", "installer_meta", "manifest", "name", "path", "source_kind", "source_root",
                        "type", "ui", "version"}));
    EXPECT_EQ(j["source_root"], f.builtin.string());
}

TEST(ExtensionDiscovery, FieldRulesFromIndexAndManifest) {
    struct Case {
        const char* what;
        const char* element;
        const char* manifest;  // nullptr: no manifest.json
        bool enabled;
        const char* id;
        const char* name;
        const char* type;
        const char* version;
    };
    const Case cases[] = {
        {"index enabled of another type wins over manifest false", R"({"path":"e","enabled":"no"})",
         R"({"enabled":false,"version":"1"})", true, "e", "e", "e", "1"},
        {"manifest false decides without an index key", R"({"path":"e"})", R"({"enabled":false,"version":"1"})",
         false, "e", "e", "e", "1"},
        {"index false wins", R"({"path":"e","enabled":false})", R"({"enabled":true,"version":"1"})", false, "e", "e",
         "e", "1"},
        {"blank index texts fall through to the manifest", R"({"path":"e","id":" ","name":"","type":3})",
         R"({"id":" m ","name":"N","type":"T","version":1})", true, "m", "N", "T", ""},
        {"index texts win and are trimmed", R"({"path":" e ","id":" i ","name":" n ","type":" t "})",
         R"({"id":"m","name":"N","type":"T","version":"v"})", true, "i", "n", "t", "v"},
        {"missing manifest: id and type from the path", R"({"path":"e"})", nullptr, true, "e", "e", "e", ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        spit(tmp.path() / "extensions.json", std::string(R"({"extensions":[)") + c.element + "]}");
        if (c.manifest) spit(tmp.path() / "e/manifest.json", c.manifest);
        auto entries = discover_extensions({tmp.path()});
        ASSERT_TRUE(entries) << c.what << ": " << entries.error().full();
        ASSERT_EQ(entries->size(), 1u) << c.what;
        const auto& e = entries->front();
        EXPECT_EQ(e.path, "e") << c.what;
        EXPECT_EQ(e.enabled, c.enabled) << c.what;
        EXPECT_EQ(e.id, c.id) << c.what;
        EXPECT_EQ(e.name, c.name) << c.what;
        EXPECT_EQ(e.type, c.type) << c.what;
        EXPECT_EQ(e.version, c.version) << c.what;
        // An entry is expected to be active exactly when it is enabled and has a non-empty
        // version.
        EXPECT_EQ(e.active, c.enabled && *c.version != '\0') << c.what;
    }
}

TEST(ExtensionDiscovery, FailuresEndTheWholeDiscovery) {
    struct Case {
        const char* what;
        const char* index;     // extensions.json of the second root, or nullptr
        const char* manifest;  // manifest.json of second-root/m, or nullptr
        std::string expected;  // outermost message; "{root}" and "{file}" filled in
    };
    // A valid first root is always present, so each case shows that one bad file in the second
    // root fails the whole discovery. A manifest that is not valid UTF-8 reports a read failure,
    // not a parse failure.
    const Case cases[] = {
        {"index is an array", "[]", nullptr, "extensions.json must contain an extensions array"},
        {"index is empty", "{}", nullptr, "extensions.json must contain an extensions array"},
        {"extensions is an object", R"({"extensions":{}})", nullptr,
         "extensions.json must contain an extensions array"},
        {"index does not parse", "{", nullptr, "failed to parse JSON file {root}/extensions.json"},
        {"scanned manifest does not parse", nullptr, "{nope", "failed to parse JSON file {root}/m/manifest.json"},
        {"manifest is not UTF-8", nullptr, "{\"id\":\"\xff\"}", "failed to read JSON file {root}/m/manifest.json"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        spit(tmp.path() / "first/ok/manifest.json", R"({"version":"1"})");
        auto root = tmp.path() / "second";
        stdfs::create_directories(root);
        if (c.index) spit(root / "extensions.json", c.index);
        if (c.manifest) spit(root / "m/manifest.json", c.manifest);
        auto entries = discover_extensions({tmp.path() / "first", root});
        ASSERT_FALSE(entries) << c.what;
        std::string expected = c.expected;
        // The 6 is the length of "{root}", which is replaced by the second root's real path.
        if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, root.string());
        EXPECT_EQ(entries.error().message(), expected) << c.what;
    }
}

TEST(ExtensionDiscovery, MissingRootsAndEmptyIndexesGiveNothing) {
    TempDir tmp;
    spit(tmp.path() / "idx/extensions.json", R"({"extensions":[]})");
    spit(tmp.path() / "idx/sub/manifest.json", R"({"id":"sub","version":"1"})");
    spit(tmp.path() / "scan/empty/manifest.json", "{}");
    spit(tmp.path() / "scan/array/manifest.json", "[1]");
    spit(tmp.path() / "scan/file", "x");
    // A missing root gives nothing. An index with an empty list gives nothing, even though its sub
    // folder holds a manifest, since the index takes the place of scanning. Scanned manifests of
    // {} and [1], and a plain file, give no entries either.
    auto entries = discover_extensions({tmp.path() / "missing", tmp.path() / "idx", tmp.path() / "scan"});
    ASSERT_TRUE(entries) << entries.error().full();
    EXPECT_TRUE(entries->empty());
}

TEST(ExtensionDiscovery, UnlistableRootNamesTheRoot) {
    // A process with effective uid 0 ignores the folder's mode, so the listing would not fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
    TempDir tmp;
    auto root = tmp.path() / "locked";
    stdfs::create_directories(root);
    ::chmod(root.c_str(), 0);
    auto entries = discover_extensions({root});
    ::chmod(root.c_str(), 0700);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), "failed to read extensions dir " + root.string());
}

TEST(ExtensionDiscovery, DuplicatesMoveToTheEnd) {
    TempDir tmp;
    for (const char* id : {"a", "b", "c"}) spit(tmp.path() / "one" / id / "manifest.json", R"({"version":"1"})");
    // The second index names b twice; the last element wins, and each replacement moves b behind
    // the entries that were not replaced, giving a, c, b with path q.
    spit(tmp.path() / "two/extensions.json", R"({"extensions":[{"id":"b"},{"path":"q","id":"b"}]})");
    auto entries = discover_extensions({tmp.path() / "one", tmp.path() / "two"});
    ASSERT_TRUE(entries);
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(entries->back().path, "q");
    EXPECT_EQ(entries->back().source_kind, "user");
}

TEST(ExtensionRegistry, LookupsCopyAndMatchExactly) {
    TwoRoots f;
    auto registry = f.registry();
    // get matches the id exactly, with no trimming or case folding.
    EXPECT_TRUE(registry.get("z"));
    EXPECT_FALSE(registry.get(" z"));
    EXPECT_FALSE(registry.get("Z"));
    // The default is the first active entry, z. enabled_overrides maps every id, c included even
    // though it is inactive, to its enabled flag.
    EXPECT_EQ(registry.default_extension_id(), "z");
    EXPECT_EQ(registry.enabled_overrides(), Json::parse(R"({"b":true,"c":true,"z":true})"));
    EXPECT_EQ(registry.config_dir(), f.config);
    // A default-constructed registry has no entries, so it has no overrides and no default.
    EXPECT_EQ(ExtensionRegistry().enabled_overrides(), Json::object());
    EXPECT_FALSE(ExtensionRegistry().default_extension_id());
}

TEST(ExtensionState, SavedChoiceHasItsExactFormAndSurvivesReload) {
    TwoRoots f;
    auto registry = f.registry();
    // set_enabled returns an error, an empty optional for an unknown id, or the updated entry.
    auto z = registry.set_enabled("z", false);
    ASSERT_TRUE(z) << z.error().full();
    ASSERT_TRUE(*z);
    EXPECT_FALSE((*z)->enabled);
    EXPECT_FALSE((*z)->active);
    // The saved file is written with two-space indentation and ends with a newline.
    EXPECT_EQ(slurp(f.config / "extensions_state.json"),
              "{\n  \"extensions\": {\n    \"z\": {\n      \"enabled\": false\n    }\n  }\n}\n");
    struct stat st{};
    ASSERT_EQ(::stat(f.config.c_str(), &st), 0);
    // The config folder created for the file gets mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The default moves to the next active entry, and back.
    EXPECT_EQ(registry.default_extension_id(), "b");
    // b becomes the default because z is now disabled and b is the next active entry.
    EXPECT_EQ(registry.enabled_overrides(), Json::parse(R"({"b":true,"c":true,"z":false})"));
    auto reloaded = registry.reload();
    ASSERT_TRUE(reloaded);
    EXPECT_FALSE(registry.get("z")->enabled);
    // The choice is read back from the file, both by reload and by a fresh load from the same
    // folders.
    EXPECT_FALSE(f.registry().get("z")->active);
    ASSERT_TRUE(registry.set_enabled("z", true));
    EXPECT_EQ(registry.default_extension_id(), "z");

    // Enabling an extension whose dependencies fail leaves it inactive.
    auto c = registry.set_enabled("c", true);
    ASSERT_TRUE(c && *c);
    EXPECT_FALSE((*c)->active);
}

TEST(ExtensionState, RewriteKeepsForeignContent) {
    struct Case {
        const char* before;
        const char* after;
    };
    // Each case starts from a given file and disables b. A non-object file or extensions value is
    // replaced. Other top-level keys and other ids are kept. A non-object b is replaced by
    // {"enabled":false}, while an object b keeps its other keys.
    const Case cases[] = {
        {R"([1,2])", R"({"extensions":{"b":{"enabled":false}}})"},
        {R"({"extensions":"x","other":[]})", R"({"extensions":{"b":{"enabled":false}},"other":[]})"},
        {R"({"extensions":{"b":3,"gone":{"enabled":true,"k":1}},"v":1})",
         R"({"extensions":{"b":{"enabled":false},"gone":{"enabled":true,"k":1}},"v":1})"},
        {R"({"extensions":{"b":{"note":"keep","enabled":true}}})",
         R"({"extensions":{"b":{"enabled":false,"note":"keep"}}})"},
    };
    for (const auto& c : cases) {
        TwoRoots f;
        spit(f.config / "extensions_state.json", c.before);
        auto registry = f.registry();
        auto b = registry.set_enabled("b", false);
        ASSERT_TRUE(b) << c.before << ": " << b.error().full();
        auto text = slurp(f.config / "extensions_state.json");
        // Comparing against render_extensions_state makes the expected key order follow the
        // library's sorted keys, so "enabled" comes before "note".
        EXPECT_EQ(text, render_extensions_state(Json::parse(c.after))) << c.before;
    }
    // Pretty form of nested empties and arrays.
    EXPECT_EQ(render_extensions_state(Json::parse(R"({"a":{},"b":[],"c":[1,{}]})")),
              "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {}\n  ]\n}\n");
}

TEST(ExtensionState, UnknownIdOrNoConfigDirTouchesNothing) {
    TwoRoots f;
    auto registry = f.registry();
    // An unknown id returns an empty optional and creates no config folder.
    auto none = registry.set_enabled("nope", false);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(stdfs::exists(f.config));

    auto entries = discover_extensions(f.roots());
    // A registry built with no config folder refuses every choice, and the entry keeps its old
    // enabled value.
    ExtensionRegistry bare(f.roots(), std::nullopt, *entries);
    auto refused = bare.set_enabled("z", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ZEL-RS extension enablement requires a configured config dir");
    EXPECT_TRUE(bare.get("z")->enabled);
}

TEST(ExtensionState, BrokenStateFileEmptiesStartUpAndFailsReloads) {
    TwoRoots f;
    spit(f.config / "extensions_state.json", "{oops");
    auto registry = f.registry();
    // At start-up a state file that does not parse leaves the registry with no entries at all,
    // while a reload reports the parse error instead.
    EXPECT_TRUE(registry.list().empty());
    auto reloaded = registry.reload();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().message(), "failed to parse JSON file " + (f.config / "extensions_state.json").string());
    // A state file whose overrides name unknown ids or odd shapes is harmless.
    spit(f.config / "extensions_state.json", R"({"extensions":{"q":{"enabled":false},"z":{"enabled":"no"}}})");
    ASSERT_TRUE(registry.reload());
    EXPECT_EQ(ids(registry.list()), (std::vector<std::string>{"z", "b", "c"}));
    // A non-boolean enabled is ignored, so z stays enabled, and an override for the unknown id q
    // adds no entry.
    EXPECT_TRUE(registry.get("z")->enabled);
}

TEST(ExtensionState, ConcurrentChoicesAreAllKept) {
    TempDir tmp;
    std::string index = R"({"extensions":[)";
    // The index gives 16 entries by id only: e0 through e15.
    for (int i = 0; i < 16; ++i) index += (i ? "," : "") + std::string(R"({"id":"e)") + std::to_string(i) + "\"}";
    spit(tmp.path() / "root/extensions.json", index + "]}");
    auto registry = ExtensionRegistry::load({tmp.path() / "root"}, tmp.path() / "config", tmp.path());
    ASSERT_EQ(registry.list().size(), 16u);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { ASSERT_TRUE(registry.set_enabled("e" + std::to_string(i), false)); });
    for (auto& t : threads) t.join();
    auto saved = Json::parse(slurp(tmp.path() / "config/extensions_state.json"));
    // The test expects all 16 choices to be in the final file, so no rewrite may drop another
    // thread's choice.
    EXPECT_EQ(saved["extensions"].size(), 16u);
}

TEST(ExtensionState, KillDuringRewritesLeavesAWholeFile) {
    TwoRoots f;
    // Large enough that a rewrite in place would often be caught half-way.
    std::string padding(256 * 1024, 'p');
    // The keep, pad and c values must come through every interrupted rewrite unchanged.
    Json initial = {{"keep", {{"deep", {1, 2, 3}}}}, {"pad", padding}, {"extensions", {{"c", {{"enabled", true}}}}}};
    spit(f.config / "extensions_state.json", render_extensions_state(initial));
    auto registry = f.registry();
    bool rewritten = false;
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        const std::string before = slurp(f.config / "extensions_state.json");
        if (child == 0) {
            // The child only toggles z until it is killed, and never returns to the test. Starting
            // from the opposite value on odd rounds means the first write of each round changes
            // the file.
            for (bool on = round % 2 == 1;; on = !on) (void)registry.set_enabled("z", on);
        }
        // Once the child has replaced the file at least once (a slow or busy
        // machine may take a while to get it going), kill it at some point of
        // a later rewrite.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slurp(f.config / "extensions_state.json") == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The extra wait grows by 23 ms per round (60, 83, 106, 129, 152), so the kill lands at
        // different points of a rewrite.
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + 23 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto text = slurp(f.config / "extensions_state.json");
        // Passing false for allow_exceptions makes a parse failure return a discarded value
        // instead of throwing, so a torn file is reported by the next assertion.
        auto saved = Json::parse(text, nullptr, false);
        ASSERT_FALSE(saved.is_discarded()) << "round " << round << ": torn file of " << text.size() << " bytes";
        // A file equal to its own rendering is a whole, canonical file, not a new prefix followed
        // by the tail of an old one.
        EXPECT_TRUE(text == render_extensions_state(saved)) << "round " << round;
        EXPECT_EQ(saved["keep"], initial["keep"]);
        EXPECT_TRUE(saved["pad"] == padding);
        EXPECT_EQ(saved["extensions"]["c"], Json::parse(R"({"enabled":true})"));
        // z appears in the file only after a child has finished at least one rewrite.
        rewritten = rewritten || saved["extensions"].contains("z");
    }
    EXPECT_TRUE(rewritten) << "no rewrite finished before a kill";
    // A restart reads the last whole choice.
    EXPECT_TRUE(f.registry().get("z"));
}

TEST(ExtensionState, RuntimeReportsMergeByTrimmedId) {
    TwoRoots f;
    auto registry = f.registry();
    const auto before = ids(registry.list());
    // Shapes that change nothing.
    for (const char* report : {R"("x")", R"({})", R"({"extensions":"s"})", R"([1])", R"({"extensions":[1,{"id":" "},{"id":"q"}]})"}) {
        auto after = registry.apply_runtime_extensions(Json::parse(report));
        EXPECT_EQ(ids(after), before) << report;
        EXPECT_TRUE(registry.get("z")->active) << report;
        EXPECT_EQ(registry.get("z")->dependency_status, "unchecked") << report;
    }

    // " z " is trimmed and matches z. A later report for z ignores a blank status but does take an
    // empty message, so z ends with status "missing" and message "". b's report disables it. c is
    // reported as satisfied, and its non-object details leave an empty object.
    auto after = registry.apply_runtime_extensions(Json::parse(R"({"extensions":[
        {"id":" z ","dependency_ok":false,"dependency_status":"missing","dependency_message":"needs x",
         "dependency_details":{"x":1},"has_dependency_check":true,"has_dependency_install":true},
        {"id":"z","dependency_status":"  ","dependency_message":""},
        {"id":"b","enabled":false,"dependency_ok":true},
        {"id":"c","dependency_ok":true,"dependency_details":[1]}]})"));
    ASSERT_EQ(after.size(), 3u);
    const auto& z = after[0];
    EXPECT_FALSE(z.dependency_ok);
    EXPECT_FALSE(z.active);
    EXPECT_EQ(z.dependency_status, "missing");
    EXPECT_EQ(z.dependency_message, "");
    EXPECT_EQ(z.dependency_details, Json::parse(R"({"x":1})"));
    EXPECT_TRUE(z.has_dependency_check && z.has_dependency_install);
    EXPECT_FALSE(after[1].active);
    EXPECT_TRUE(after[2].active);
    EXPECT_EQ(after[2].dependency_details, Json::object());
    // z and b are now inactive, so the default moves to c, which the report made active.
    EXPECT_EQ(registry.default_extension_id(), "c");

    // A reload forgets the adapter's view and restores discovery.
    ASSERT_TRUE(registry.reload());
    EXPECT_TRUE(registry.get("z")->dependency_ok);
    EXPECT_TRUE(registry.get("b")->enabled);
    EXPECT_EQ(registry.default_extension_id(), "z");
}

TEST(ExtensionRegistry, FailedReloadKeepsEntries) {
    TwoRoots f;
    auto registry = f.registry();
    spit(f.builtin / "broken/manifest.json", "{");
    // The unparsable manifest fails the reload, and the entries loaded earlier are kept.
    auto reloaded = registry.reload();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().message(),
              "failed to parse JSON file " + (f.builtin / "broken/manifest.json").string());
    EXPECT_EQ(ids(registry.list()), (std::vector<std::string>{"z", "b", "c"}));
    // A copy keeps its own value while the registry changes.
    auto copy = registry.get("z");
    stdfs::remove_all(f.builtin / "broken");
    stdfs::remove_all(f.builtin / "a");
    ASSERT_TRUE(registry.reload());
    EXPECT_EQ(ids(registry.list()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(copy->id, "z");
    // With folder "a" removed, z is gone, and b is now the first active entry.
    EXPECT_EQ(registry.default_extension_id(), "b");
}

}  // namespace
}  // namespace zel::server
