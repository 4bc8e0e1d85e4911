// The file browser's pieces without a socket: the order of items, path
// parents and names, listing types on a real folder, the search's limit,
// pattern and collector, the fallback walk, and the checks of url.open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/ui_rpc/filesystem_methods.hpp"
#include "server/ui_rpc/filesystem_search.hpp"
#include "server/ui_rpc/url_open.hpp"
#include "temp_dir.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::TempDir;

void touch(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

std::vector<std::string> names(const std::vector<FilesystemItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.name);
    return out;
}

TEST(UiRpcFilesystemItems, SortPutsDirectoriesFirstThenFullyLowerCasedNames) {
    std::vector<FilesystemItem> items = {
        {"C", "/C", "file"},
        {"b", "/b", "file"},
        {"zeta", "/zeta", "directory"},
        {"Alpha", "/Alpha", "directory"},
        // A link is ranked with the files, whatever it points at.
        {"aaa", "/aaa", "symlink"},
        // The full mapping of U+0130 is "i" and a combining dot, so it sorts
        // after "iz"; a simple mapping ("i") or ASCII-only lowering ("İ" as
        // it is, after "j") would put it elsewhere.
        {"j", "/j", "file"},
        {"\xC4\xB0x", "/Ix", "file"},
        {"iz", "/iz", "file"},
        // The final sigma: "ΣΑΣ" lowers to "σας", whose ς (CF 82) sorts
        // before the σ (CF 83) of "σασ".
        {"\xCF\x83\xCE\xB1\xCF\x83", "/sas", "file"},
        {"\xCE\xA3\xCE\x91\xCE\xA3", "/SAS", "file"},
        // A prefix first; names equal once lowered keep the order found.
        {"abc", "/abc", "file"},
        {"AB", "/AB1", "file"},
        {"ab", "/ab2", "file"},
    };
    sort_items(items);
    EXPECT_EQ(names(items), (std::vector<std::string>{"Alpha", "zeta", "aaa", "AB", "ab", "abc", "b", "C", "iz",
                                                      "\xC4\xB0x", "j", "\xCE\xA3\xCE\x91\xCE\xA3",
                                                      "\xCF\x83\xCE\xB1\xCF\x83"}));
    EXPECT_EQ(items[3].path, "/AB1");
    EXPECT_EQ(items[4].path, "/ab2");
}

TEST(UiRpcFilesystemItems, ParentAndLastComponentReadPathsAsComponents) {
    struct Case {
        std::string path;
        std::optional<std::string> parent;
        std::optional<std::string> last;
    } cases[] = {
        {"/", std::nullopt, std::nullopt},
        {"//", std::nullopt, std::nullopt},
        {"/a", "/", "a"},
        {"/a/b", "/a", "b"},
        {"/a/b/", "/a", "b"},
        {"/a//b", "/a", "b"},
        // Trailing "." components are no components; ".." is one.
        {"/a/b/.", "/a", "b"},
        {"/a/./b", "/a", "b"},
        {"/a/..", "/a", std::nullopt},
        {"/t/a/../b/", "/t/a/..", "b"},
        // Relative paths, as the search's file list gives them.
        {"a/b/c.txt", "a/b", "c.txt"},
        {"a", "", "a"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent_path_text(c.path), c.parent);
        auto last = last_component(c.path);
        EXPECT_EQ(last ? std::optional<std::string>(*last) : std::nullopt, c.last);
    }
}

TEST(UiRpcFilesystemList, TypesEveryKindOfEntryByWhatItLeadsTo) {
    TempDir tmp;
    const auto dir = tmp.path() / "d";
    stdfs::create_directories(dir / "real_dir");
    touch(dir / "real_file");
    stdfs::create_directory_symlink(dir / "real_dir", dir / "dir_link");
    stdfs::create_symlink(dir / "real_file", dir / "file_link");
    stdfs::create_symlink(dir / "missing", dir / "broken_link");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    // Asked with a trailing "/" and a "..": the path comes back as asked.
    const std::string asked = (tmp.path() / "d" / ".." / "d").string() + "/";
    auto reply = filesystem_list_sync(Json{{"path", "  " + asked + " "}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["path"], asked);
    EXPECT_EQ((*reply)["parent"], (tmp.path() / "d" / "..").string());
    std::vector<std::string> got;
    for (const auto& item : (*reply)["items"])
        got.push_back(item["name"].get<std::string>() + " " + item["type"].get<std::string>() + " " +
                      (item["is_symlink"].get<bool>() ? "link" : "-") + " " + item["path"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "dir_link directory link " + asked + "dir_link",
                       "real_dir directory - " + asked + "real_dir",
                       "broken_link symlink link " + asked + "broken_link",
                       "file_link file link " + asked + "file_link",
                       "pipe other - " + asked + "pipe",
                       "real_file file - " + asked + "real_file",
                   }));
}

TEST(UiRpcFilesystemList, RefusesWhatIsNoFolder) {
    TempDir tmp;
    touch(tmp.path() / "file");
    struct Case {
        std::string path;
        std::int64_t code;
        std::string message;
    } cases[] = {
        {(tmp.path() / "missing").string(), -32044, "Path not found"},
        {(tmp.path() / "file").string(), -32602, "Path is not a directory"},
        // Below a file is no "not found": the system's own error is told.
        {(tmp.path() / "file" / "x").string(), -32603, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = filesystem_list_sync(Json{{"path", c.path}});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code, c.code);
        EXPECT_EQ(reply.error().message, c.message);
        EXPECT_FALSE(reply.error().data);
    }
}

TEST(UiRpcFilesystemList, HomeAndTheRootFolder) {
    TempDir tmp;
    touch(tmp.path() / "in_home");
    PathContext context;
    context.env = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return tmp.path().string();
        return std::nullopt;
    };
    // No "path", or one that is no string, lists the home folder.
    for (const Json& params : {Json::object(), Json{{"path", 7}}, Json{{"path", "  "}}}) {
        auto reply = filesystem_list_sync(params, context);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["path"], tmp.path().string());
        ASSERT_EQ((*reply)["items"].size(), 1u);
        EXPECT_EQ((*reply)["items"][0]["name"], "in_home");
    }
    auto root = filesystem_list_sync(Json{{"path", "/"}});
    ASSERT_TRUE(root);
    EXPECT_EQ((*root)["parent"], nullptr);

    EXPECT_EQ(filesystem_home([](const char*) { return std::optional<std::string>(); })["home"], ".");
    EXPECT_EQ(filesystem_home([](const char*) { return std::optional<std::string>("/h/\xff"); })["home"],
              "/h/\xEF\xBF\xBD");
}

TEST(UiRpcFilesystemSearch, OnlyANonNegativeIntegerSetsTheLimit) {
    struct Case {
        Json params;
        std::size_t limit;
    } cases[] = {
        {Json::object(), 200},      {Json{{"limit", 0}}, 1},      {Json{{"limit", 7}}, 7},
        {Json{{"limit", 1000}}, 1000}, {Json{{"limit", 5000}}, 1000}, {Json{{"limit", -3}}, 200},
        {Json{{"limit", 2.5}}, 200}, {Json{{"limit", 5.0}}, 200},  {Json{{"limit", "5"}}, 200},
        {Json{{"limit", true}}, 200}, {Json{{"limit", nullptr}}, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(search_limit(c.params), c.limit) << c.params.dump();
}

TEST(UiRpcFilesystemSearch, PatternsAreCaseInsensitiveAndBadOnesAreTheClients) {
    auto bad = compile_search_pattern("(");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, -32602);
    EXPECT_EQ(bad.error().message, "Invalid regex: missing ): (");

    // Linear-time engine: what would backtrack for ever elsewhere is fine.
    ASSERT_TRUE(compile_search_pattern("(a+)+$"));

    SearchCollector collector(*compile_search_pattern("readme"), "/r", 10);
    for (const char* file : {"docs/readme/guide.txt", "docs/README.md", "docs/other/x.txt", "src/a.txt"})
        EXPECT_FALSE(collector.add(file));
    auto items = std::move(collector).finish();
    std::vector<std::string> got;
    for (const auto& item : items) got.push_back(item.type + " " + item.path);
    // The matching folder once, none of the folders that do not match.
    EXPECT_EQ(got, (std::vector<std::string>{"directory /r/docs/readme", "file /r/docs/readme/guide.txt",
                                             "file /r/docs/README.md"}));
}

TEST(UiRpcFilesystemSearch, CollectorTestsFoldersOfEveryFileAndStopsAtTheLimit) {
    struct Case {
        const char* what;
        std::string pattern;
        std::string root;
        std::size_t limit;
        std::vector<std::string> files;
        // The items found, in the order found, as "type name".
        std::vector<std::string> found;
        // How many files were taken before the collector was full.
        std::size_t taken;
    } cases[] = {
        {"a folder matches though none of its files does", "^a/b$", "/r", 10,
         {"a/b/x.txt", "a/b/y.txt", "a/c.txt"}, {"directory b"}, 3},
        {"the absolute text matches every file and folder", "needle", "/srv/needle", 3,
         {"a/b/c.txt", "d.txt"}, {"file c.txt", "directory b", "directory a"}, 1},
        {"a file listed twice is one item", "x", "/r", 10, {"x.txt", "x.txt"}, {"file x.txt"}, 2},
        {"the limit is counted over files and folders alike", "[a-z]", "/r", 2,
         {"a/b.txt", "c.txt"}, {"file b.txt", "directory a"}, 1},
        {"a root with a trailing slash is joined without a second", "^/r/a", "/r/", 10, {"a.txt"}, {"file a.txt"}, 1},
        {"names that are not UTF-8 are read lossily", "bad\xEF\xBF\xBD", "/r", 10, {"bad\xff.txt"},
         {"file bad\xEF\xBF\xBD.txt"}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        SearchCollector collector(*compile_search_pattern(c.pattern), c.root, c.limit);
        std::size_t taken = 0;
        for (const auto& file : c.files) {
            ++taken;
            if (collector.add(file)) break;
        }
        EXPECT_EQ(taken, c.taken);
        std::vector<std::string> found;
        auto items = std::move(collector).finish();
        std::multiset<std::string> got, want(c.found.begin(), c.found.end());
        for (const auto& item : items) got.insert(item.type + " " + item.name);
        EXPECT_EQ(got, want);
    }
}

TEST(UiRpcFilesystemSearch, CollectorReadsLinkFlagsAndSortsWhenFinished) {
    TempDir tmp;
    touch(tmp.path() / "target.txt");
    stdfs::create_symlink(tmp.path() / "target.txt", tmp.path() / "Link.txt");
    SearchCollector collector(*compile_search_pattern("txt"), tmp.path().string(), 10);
    collector.add("target.txt");
    collector.add("Link.txt");
    collector.add("sub/gone.txt");
    auto items = std::move(collector).finish();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(names(items), (std::vector<std::string>{"gone.txt", "Link.txt", "target.txt"}));
    EXPECT_FALSE(items[0].is_symlink);
    EXPECT_TRUE(items[1].is_symlink);
    EXPECT_FALSE(items[2].is_symlink);
}

TEST(UiRpcFilesystemWalk, FollowsLinksButNeverIntoItsOwnPath) {
    TempDir tmp;
    const auto base = tmp.path() / "tree";
    touch(base / "top.txt");
    touch(base / "a" / "one.txt");
    touch(base / ".git" / "HEAD");
    touch(base / "a" / ".git");  // a ".git" file is skipped as well
    // A loop back to the top, and one to itself: neither is entered.
    stdfs::create_directory_symlink(base, base / "a" / "up");
    stdfs::create_directory_symlink(base / "a" / "self", base / "a" / "self");
    // A link to a folder that is no ancestor is walked like a folder.
    stdfs::create_directory_symlink(base / "a", base / "b");
    stdfs::create_symlink(base / "top.txt", base / "top_link.txt");
    stdfs::create_symlink(base / "missing", base / "broken");

    std::atomic<bool> stop{false};
    const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto files = walk_files(base.string(), 100, stop, later);
    ASSERT_TRUE(files) << files.error().message();
    std::multiset<std::string> got(files->begin(), files->end());
    EXPECT_EQ(got, (std::multiset<std::string>{"top.txt", "top_link.txt", "a/one.txt", "b/one.txt"}));

    // The cap counts files; a set stop flag ends the walk at once.
    auto capped = walk_files(base.string(), 2, stop, later);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 2u);
    stop = true;
    auto stopped = walk_files(base.string(), 100, stop, later);
    ASSERT_TRUE(stopped);
    EXPECT_LE(stopped->size(), 1u);
}

TEST(UiRpcFilesystemWalk, AnUnreadableFolderFailsTheWalk) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir tmp;
    touch(tmp.path() / "locked" / "x.txt");
    stdfs::permissions(tmp.path() / "locked", stdfs::perms::none);
    std::atomic<bool> stop{false};
    auto files = walk_files(tmp.path().string(), 100, stop, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "Permission denied (os error 13)");
}

TEST(UiRpcUrlOpen, ChecksTheUrlInOrder) {
    const std::string required(kUrlRequired), scheme(kUrlSchemeRefused), characters(kUrlCharactersRefused);
    struct Case {
        Json params;
        std::string want;  // the URL opened, or the refusal
    } cases[] = {
        {Json{{"url", " HTTP://Example.com/a "}}, "HTTP://Example.com/a"},
        {Json{{"url", "https://x.test/p?q=1#f"}}, "https://x.test/p?q=1#f"},
        {Json{{"url", "\xE2\x80\x83https://x.test\xC2\xA0"}}, "https://x.test"},  // trimmed by Unicode's rules
        {Json::object(), required},
        {Json{{"url", 5}}, required},
        {Json{{"url", " \t "}}, required},
        {Json{{"url", "file:///etc/passwd"}}, scheme},
        {Json{{"url", "javascript:alert(1)"}}, scheme},
        {Json{{"url", "ftp://x.test"}}, scheme},
        {Json{{"url", "http:/x"}}, scheme},
        // The scheme is checked before the characters.
        {Json{{"url", "ftp://a b"}}, scheme},
        {Json{{"url", "http://a b"}}, characters},
        {Json{{"url", "http://a\tb"}}, characters},
        {Json{{"url", "http://a\xC2\xA0" "b"}}, characters},      // U+00A0
        {Json{{"url", "http://a\xE2\x80\xA8" "b"}}, characters},  // U+2028
        {Json{{"url", "http://a\xE3\x80\x80" "b"}}, characters},  // U+3000
        {Json{{"url", std::string("http://a\0b", 10)}}, characters},
        {Json{{"url", "http://a\x7f" "b"}}, characters},
        {Json{{"url", "http://a\xC2\x85" "b"}}, characters},  // U+0085, C1 and white space
        {Json{{"url", "http://a\xC2\x9F" "b"}}, characters},  // U+009F, the last C1
        {Json{{"url", "http://a\xC2\xA1" "b"}}, "http://a\xC2\xA1" "b"},  // U+00A1 is neither
        {Json{{"url", "http://a\xff"}}, characters},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump(-1, ' ', true, Json::error_handler_t::replace));
        auto url = checked_open_url(c.params);
        if (url) {
            EXPECT_EQ(*url, c.want);
        } else {
            EXPECT_EQ(url.error().code, -32602);
            EXPECT_EQ(url.error().message, c.want);
        }
    }
}

}  // namespace
}  // namespace zel::server::ui_rpc
