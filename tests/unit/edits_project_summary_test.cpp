// The project panel's summary and identity of a repository.
#include "server/edits/project_summary.hpp"

#include <gtest/gtest.h>

#include <git2.h>
#include <unistd.h>

#include "edits_test_support.hpp"

namespace zel::server::edits {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace edits_project_summary_test {
namespace {

using namespace zel::edits_test;
using nlohmann::json;

// Uses EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
// On failure it gives null json, so later lookups fail instead of crashing.
json summary(const stdfs::path& p, std::optional<std::uint64_t> max = std::nullopt) {
    auto r = project_summary(p, max);
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : json();
}

// Linear search of the file list. On a miss it records a failure and returns a reference to a
// static null json, so callers can keep indexing it safely.
const json& file_named(const json& s, const std::string& path) {
    for (const auto& f : s["files"])
        if (f["path"] == path) return f;
    static const json none;
    ADD_FAILURE() << "no entry for " << path;
    return none;
}

// The files come in rank order, then by path within a rank. Here: modified (m.txt, z-mod.txt),
// renamed (old.txt), added (added.txt, new.txt, u.txt), deleted (gone.txt), typechange (link).
TEST(ProjectSummary, ListsEveryKindOfChangeInRankThenPathOrder) {
    TempDir dir;
    init_repo(dir.path());
    // All five start as regular committed files; "link" is replaced by a symlink below so its type
    // changes.
    for (const char* name : {"m.txt", "z-mod.txt", "gone.txt", "old.txt", "link"}) write(dir.path() / name, "one\ntwo\n");
    sh(dir.path(), "git add -A && git commit -q -m base");
    write(dir.path() / "z-mod.txt", "one\nTWO\nthree\n");       // modified in the work tree
    write(dir.path() / "m.txt", "one\n");                       // modified and staged
    sh(dir.path(), "git add m.txt");
    stdfs::remove(dir.path() / "gone.txt");                      // deleted
    sh(dir.path(), "git mv old.txt new.txt");                    // staged rename
    write(dir.path() / "added.txt", "a\n");                      // staged new
    sh(dir.path(), "git add added.txt");
    write(dir.path() / "u.txt", "u1\nu2\nu3\n");                 // untracked
    stdfs::remove(dir.path() / "link");                          // file become link
    stdfs::create_symlink("m.txt", dir.path() / "link");

    const json s = summary(dir.path());
    std::vector<std::tuple<std::string, std::string, bool, bool, bool>> got;
    for (const auto& f : s["files"])
        got.emplace_back(f["path"], f["status"], f["staged"], f["unstaged"], f["untracked"]);
    // The rename's new side has no status entry of its own: it reads as the
    // diff's "added", without flags. An untracked file is a work tree change.
    const decltype(got) expected{
        {"m.txt", "modified", true, false, false},   {"z-mod.txt", "modified", false, true, false},
        {"old.txt", "renamed", true, false, false},  {"added.txt", "added", true, false, false},
        {"new.txt", "added", false, false, false},   {"u.txt", "added", false, true, true},
        {"gone.txt", "deleted", false, true, false}, {"link", "typechange", false, true, false},
    };
    // Tuple order: path, status, staged, unstaged, untracked.
    EXPECT_EQ(got, expected);
    // Worked counts: staged covers m.txt, old.txt and added.txt (3). Unstaged covers z-mod.txt,
    // u.txt, gone.txt and link (4). new.txt is in neither, yet all 8 are changed.
    EXPECT_EQ(s["changed_files"], 8);
    EXPECT_EQ(s["staged_files"], 3);
    EXPECT_EQ(s["unstaged_files"], 4);
    EXPECT_EQ(s["untracked_files"], 1);
    EXPECT_EQ(s["dirty"], true);
    EXPECT_EQ(s["truncated_files"], false);
    EXPECT_EQ(s["branch"], "main");
    EXPECT_EQ(s["head"], sh(dir.path(), "git rev-parse HEAD").substr(0, 40));
    EXPECT_EQ(s["head_short"], s["head"].get<std::string>().substr(0, 12));
    EXPECT_EQ(s["root"], dir.path().native() + "/");
    // 15360 (15 × 1024) is the patch limit used when no maximum is passed.
    EXPECT_EQ(s["max_diff_bytes"], 15360);

    const json& mod = file_named(s, "z-mod.txt");
    // "one\ntwo\n" became "one\nTWO\nthree\n": TWO and three are added and two is removed. "bytes"
    // is the new file's size, 4 + 4 + 6 = 14.
    EXPECT_EQ(mod["additions"], 2);
    EXPECT_EQ(mod["deletions"], 1);
    EXPECT_EQ(mod["bytes"], 14);
    EXPECT_EQ(mod["diff_bytes"], mod["diff_text"].get<std::string>().size());
    EXPECT_NE(mod["diff_text"].get<std::string>().find("+TWO\n"), std::string::npos);
    EXPECT_EQ(mod["old_path"], nullptr);
    // A deleted file has no size in the work tree, so bytes is null.
    EXPECT_EQ(file_named(s, "gone.txt")["bytes"], nullptr);
    std::uint64_t additions = 0;
    for (const auto& f : s["files"]) additions += f["additions"].get<std::uint64_t>();
    // The top-level additions figure equals the sum over the listed files.
    EXPECT_EQ(s["additions"], additions);

    // An untracked file shows its counts and size but never its text.
    const json& u = file_named(s, "u.txt");
    // Untracked u.txt counts its three lines as additions and reports a nonzero diff size. Its
    // text is withheld without being marked truncated.
    EXPECT_EQ(u["additions"], 3);
    EXPECT_EQ(u["diff_text"], nullptr);
    EXPECT_GT(u["diff_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(u["diff_truncated"], false);
}

TEST(ProjectSummary, PatchTextIsSentUpToTheLimitInclusive) {
    TempDir dir;
    init_repo(dir.path());
    write(dir.path() / "f.txt", "one\n");
    sh(dir.path(), "git add -A && git commit -q -m base");
    write(dir.path() / "f.txt", "one\ntwo\n");
    // Measures the real patch size first, so each case below sits just at or just under it.
    const std::uint64_t size = file_named(summary(dir.path()), "f.txt")["diff_bytes"];
    ASSERT_GT(size, 1u);

    struct Case {
        std::optional<std::uint64_t> max;
        std::uint64_t in_effect;
        bool sent;
    };
    // The limit is inclusive: a patch of exactly `size` bytes is sent and one byte less withholds
    // it. 0 is raised to 1, and no value means 15360. diff_bytes and the counts never depend on
    // the limit.
    const Case cases[] = {{size, size, true}, {size - 1, size - 1, false}, {0, 1, false}, {std::nullopt, 15360, true}};
    for (const auto& c : cases) {
        const json s = summary(dir.path(), c.max);
        const json& f = file_named(s, "f.txt");
        EXPECT_EQ(s["max_diff_bytes"], c.in_effect);
        EXPECT_EQ(f["diff_text"].is_string(), c.sent) << c.in_effect;
        EXPECT_EQ(f["diff_truncated"], !c.sent);
        EXPECT_EQ(f["diff_bytes"], size);
        EXPECT_EQ(f["additions"], 1);
    }
}

TEST(ProjectSummary, TheListStopsAtFiveHundredAndSaysSoOnlyWhenSomethingWasLeftOut) {
    // 500 and 501 untracked files sit on either side of the cap.
    for (int count : {500, 501}) {
        SCOPED_TRACE(count);
        TempDir dir;
        init_repo(dir.path());
        // 1000 + i gives four-digit numbers, so name order matches creation order.
        for (int i = 0; i < count; ++i) write(dir.path() / ("f" + std::to_string(1000 + i) + ".txt"), "x\n");
        const json s = summary(dir.path());
        EXPECT_EQ(s["files"].size(), 500u);
        // changed_files counts only the listed entries, so it stays 500 when 501 changed.
        EXPECT_EQ(s["changed_files"], 500);
        EXPECT_EQ(s["truncated_files"], count > 500);
    }
}

// A file one byte over kSummaryPatchFileLimit gets no patch, counts or diff size; only its byte
// size is reported.
TEST(ProjectSummary, AHugeFileGetsNoPatch) {
    TempDir dir;
    init_repo(dir.path());
    write(dir.path() / "small.txt", "s\n");
    // Sparse: the size is what counts, reading it would cost the memory.
    const auto big = dir.path() / "big.log";
    write(big, "");
    // truncate grows the empty file to the size without writing data.
    ASSERT_EQ(::truncate(big.c_str(), kSummaryPatchFileLimit + 1), 0);
    sh(dir.path(), "git add small.txt && git commit -q -m base");
    const json s = summary(dir.path());
    const json& f = file_named(s, "big.log");
    EXPECT_EQ(f["diff_text"], nullptr);
    EXPECT_EQ(f["diff_truncated"], true);
    EXPECT_EQ(f["diff_bytes"], nullptr);
    EXPECT_EQ(f["additions"], 0);
    EXPECT_EQ(f["deletions"], 0);
    EXPECT_EQ(f["bytes"], kSummaryPatchFileLimit + 1);
}

TEST(ProjectSummary, HeadStatesAndPathsOutsideARepository) {
    TempDir dir;
    const auto repo = dir.path() / "proj";
    init_repo(repo);
    write(repo / "a.txt", "a\n");
    sh(repo, "git add a.txt");

    // No commit yet: no head, and the index reads as additions against nothing.
    json s = summary(repo);
    EXPECT_EQ(s["branch"], nullptr);
    EXPECT_EQ(s["head"], nullptr);
    EXPECT_EQ(s["head_short"], nullptr);
    EXPECT_EQ(file_named(s, "a.txt")["status"], "added");
    EXPECT_EQ(file_named(s, "a.txt")["staged"], true);
    // project_identity gives the folder, its last path component as name, and branch and
    // head_short, both null here.
    EXPECT_EQ(project_identity(repo), (json{{"cwd", repo.native()}, {"name", "proj"}, {"branch", nullptr}, {"head_short", nullptr}}));

    sh(repo, "git commit -q -m base && git checkout -q --detach");
    const std::string head = sh(repo, "git rev-parse HEAD").substr(0, 40);
    // A "." component in the path is accepted.
    s = summary(repo / ".");
    // Detached HEAD: the summary reports the branch as "HEAD", while the identity gives null. The
    // identity's short hash has 8 characters, against the summary's 12.
    EXPECT_EQ(s["branch"], "HEAD");
    EXPECT_EQ(s["head"], head);
    EXPECT_EQ(s["dirty"], false);
    EXPECT_EQ(s["files"], json::array());
    json id = project_identity(repo);
    EXPECT_EQ(id["branch"], nullptr);
    EXPECT_EQ(id["head_short"], head.substr(0, 8));

    sh(repo, "git checkout -q main");
    // A trailing slash still yields "proj" as the name.
    id = project_identity(repo.native() + "/");
    EXPECT_EQ(id["branch"], "main");
    EXPECT_EQ(id["name"], "proj");

    const auto outside = dir.path() / "plain";
    stdfs::create_directories(outside);
    // Outside a repository the summary fails, but the identity still answers with null branch and
    // head.
    auto none = project_summary(outside, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No git repository found from " + outside.native());
    EXPECT_EQ(project_identity(outside),
              (json{{"cwd", outside.native()}, {"name", "plain"}, {"branch", nullptr}, {"head_short", nullptr}}));
    // "/" has no last component, so its name is null.
    EXPECT_EQ(project_identity("/")["name"], nullptr);
}

TEST(ProjectSummary, StatusWordsAndTheirRanks) {
    // status_summary joins one word per set flag with ", ". Index and work-tree flags of the same
    // kind give the same word, and 0 reads "clean".
    const std::pair<std::uint32_t, const char*> words[] = {
        {0, "clean"},
        {GIT_STATUS_INDEX_NEW, "added"},
        {GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_MODIFIED, "added, modified"},
        {GIT_STATUS_CONFLICTED | GIT_STATUS_INDEX_MODIFIED, "conflicted, modified"},
        {GIT_STATUS_WT_DELETED | GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_UNREADABLE,
         "deleted, renamed, typechange, unreadable"},
    };
    for (const auto& [flags, text] : words) EXPECT_EQ(status_summary(flags), text);

    // Text holding several words takes the rank of its strongest word: any "modified" ranks 0, and
    // "renamed" outranks "deleted" even with a space before the comma.
    const std::pair<const char*, int> ranks[] = {
        {"added, modified", 0}, {"renamed", 1},  {"added", 2},      {"deleted", 3}, {"typechange", 4},
        {"conflicted", 5},      {"unreadable", 6}, {"clean", 7},    {"untracked", 8}, {"deleted , renamed", 1},
    };
    for (const auto& [text, rank] : ranks) EXPECT_EQ(status_sort_rank(text), rank) << text;
}

}  // namespace
}  // namespace edits_project_summary_test
}  // namespace zel::server::edits
