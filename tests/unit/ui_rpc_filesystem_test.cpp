// The file browser's pieces without a socket: the order of items, path
// parents and names, listing types on a real folder.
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

}  // namespace
}  // namespace zel::server::ui_rpc
