// The project panel's git actions, on real repositories in temporary folders.
#include "server/edits/project_git.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <thread>

#include "edits_test_support.hpp"

namespace zel::server::edits {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace edits_project_git_test {
namespace {

using namespace zel::edits_test;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs git's porcelain status with every untracked file listed on its own line, so a test can
// compare the whole state as text: two status columns (index, then work tree) and the path.
std::string porcelain(const stdfs::path& repo) { return sh(repo, "git status --porcelain --untracked-files=all"); }

// A repository with one commit holding a.txt, b.txt and c.txt.
void committed_repo(const stdfs::path& dir) {
    // The base commit made here is the state that restore goes back to, and the reference that
    // staged and unstaged changes are measured against.
    init_repo(dir);
    write(dir / "a.txt", "a\n");
    write(dir / "b.txt", "b\n");
    write(dir / "c.txt", "c\n");
    sh(dir, "git add -A && git commit -q -m base");
}

// True while the process exists and is not a zombie. It reads the state letter from /proc, which
// comes one space after the closing parenthesis of the command name; rfind is used because the
// name itself may contain ')'. A missing or unreadable stat file counts as not running.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// validate_targets trims each entry, drops blank ones, removes duplicates and sorts by byte value.
// It does not normalise, so "./b" and "b" stay distinct. One bad entry fails the whole list, even
// beside a good one like "ok".
TEST(ProjectGit, TargetsAreTrimmedSortedUniqueAndConfinedToTheRepository) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> targets;
        std::string error;
    };
    // Worked order for the second case: '.' sorts before 'a' and 'a' before 'b', so {"b", "./b",
    // "a/b"} comes back as {"./b", "a/b", "b"}. Absolute paths are tested both bare and with
    // leading space, which shows trimming happens before the absolute check.
    const Case cases[] = {
        {{"a.txt", " a.txt ", ""}, {"a.txt"}, ""},
        {{"b", "./b", "a/b"}, {"./b", "a/b", "b"}, ""},
        {{"  ", "\t"}, {}, ""},
        {{"ok", "../x"}, {}, "Project git target escapes the repository"},
        {{"a/../../x"}, {}, "Project git target escapes the repository"},
        {{"/etc/passwd"}, {}, "Project git targets must be repo-relative paths"},
        {{" /etc/passwd"}, {}, "Project git targets must be repo-relative paths"},
        {{std::string("a\0b", 3)}, {}, "Project git target escapes the repository"},
    };
    // An empty expected error means the call must succeed with exactly the listed targets.
    for (const auto& c : cases) {
        auto r = validate_targets(c.paths);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(*r, c.targets);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(ProjectGit, StagesExactlyTheNamedFilesLiterally) {
    TempDir dir;
    committed_repo(dir.path());
    write(dir.path() / "*.txt", "star\n");
    write(dir.path() / "new.txt", "new\n");
    write(dir.path() / "a.txt", "a2\n");
    ProjectGit git;

    // The three entries collapse to one target: the padded copy trims to a duplicate and the empty
    // one is dropped.
    auto r = git.stage_paths(dir.path(), {"*.txt", " *.txt ", ""});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ((*r)["paths"], json::array({"*.txt"}));
    EXPECT_EQ((*r)["root"], dir.path().native() + "/");
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["transport"], "rpc");
    // Only "*.txt" moved into the index ("A " in column one). a.txt stays modified in the work
    // tree and new.txt stays untracked.
    EXPECT_EQ(porcelain(dir.path()), "A  *.txt\n M a.txt\n?? new.txt\n");

    // A refused target stops the call before git runs for the others.
    auto refused = git.stage_paths(dir.path(), {"new.txt", "../x"});
    // The unchanged status shows that new.txt, the valid target listed first, was not staged
    // either.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Project git target escapes the repository");
    EXPECT_EQ(porcelain(dir.path()), "A  *.txt\n M a.txt\n?? new.txt\n");

    // Blank texts only: the whole work tree.
    r = git.stage_paths(dir.path(), {" "});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ((*r)["paths"], json::array());
    EXPECT_EQ(porcelain(dir.path()), "A  *.txt\nM  a.txt\nA  new.txt\n");
}

// With these variables set, a plain git command would act on the decoy repository whatever folder
// it runs in. The test requires both actions to reach the project repository anyway.
TEST(ProjectGit, TheServersGitVariablesDoNotRedirectTheActions) {
    TempDir dir;
    committed_repo(dir.path() / "project");
    committed_repo(dir.path() / "decoy");
    const auto decoy = dir.path() / "decoy";
    write(dir.path() / "project" / "a.txt", "changed\n");
    write(decoy / "a.txt", "decoy change\n");
    ::setenv("GIT_DIR", (decoy / ".git").c_str(), 1);
    ::setenv("GIT_WORK_TREE", decoy.c_str(), 1);
    ::setenv("GIT_INDEX_FILE", (decoy / ".git" / "index").c_str(), 1);
    ::setenv("GIT_OBJECT_DIRECTORY", (decoy / ".git" / "objects").c_str(), 1);
    ProjectGit git;
    auto staged = git.stage_paths(dir.path() / "project", {"a.txt"});
    auto committed = git.commit_staged(dir.path() / "project", "change a");
    // The variables are unset before any ASSERT, because a failing ASSERT returns early and would
    // leave them set for every later test in the process.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"}) ::unsetenv(name);
    ASSERT_TRUE(staged) << staged.error().full();
    ASSERT_TRUE(committed) << committed.error().full();
    // The project is clean and carries the new commit. The decoy keeps its change and its base
    // commit, so nothing leaked into it.
    EXPECT_EQ(porcelain(dir.path() / "project"), "");
    EXPECT_EQ(sh(dir.path() / "project", "git log --format=%s -1"), "change a\n");
    EXPECT_EQ(porcelain(decoy), " M a.txt\n");
    EXPECT_EQ(sh(decoy, "git log --format=%s -1"), "base\n");
}

// An empty target list restores the whole repository.
TEST(ProjectGit, RestoringEverythingDiscardsEveryKindOfChange) {
    TempDir dir;
    const auto repo = dir.path() / "repo";
    committed_repo(repo);
    TempDir outside;
    write(outside.path() / "keep.txt", "outside\n");

    write(repo / "staged-new.txt", "n\n");
    sh(repo, "git add staged-new.txt");
    stdfs::remove(repo / "b.txt");                              // deleted
    write(repo / "c.txt", "c2\n");                               // modified
    // The index holds "c2" and the work tree "c3"; restore must return both to the committed "c".
    sh(repo, "git add c.txt && echo c3 > c.txt");                // staged and modified again
    write(repo / "untracked" / "deep" / "u.txt", "u\n");         // untracked folder
    sh(repo, "git mv a.txt renamed.txt");                        // staged rename
    // A link that points outside the repository. Restore must remove the link itself, and the
    // check on keep.txt below shows the target folder's contents survive.
    stdfs::create_directory_symlink(outside.path(), repo / "out");  // untracked link out of the root
    init_repo(repo / "sub");                                     // nested repository
    write(repo / "sub" / "inner.txt", "inner\n");
    // Guards the setup: if nothing were dirty, the checks below would pass without restore doing
    // anything.
    ASSERT_NE(porcelain(repo), "");

    ProjectGit git;
    auto r = git.restore_paths(repo, {});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(porcelain(repo), "?? sub/\n");
    EXPECT_EQ(read(repo / "a.txt"), "a\n");
    EXPECT_EQ(read(repo / "b.txt"), "b\n");
    EXPECT_EQ(read(repo / "c.txt"), "c\n");
    EXPECT_FALSE(stdfs::exists(repo / "renamed.txt"));
    EXPECT_FALSE(stdfs::exists(repo / "untracked"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo / "out")));
    // The nested repository is kept, and not counted as restored.
    EXPECT_EQ(read(repo / "sub" / "inner.txt"), "inner\n");
    EXPECT_TRUE(stdfs::exists(repo / "sub" / ".git"));
    EXPECT_EQ(read(outside.path() / "keep.txt"), "outside\n");
    // a.txt, b.txt, c.txt restored; staged-new.txt, renamed.txt, out and the
    // untracked file deleted.
    EXPECT_EQ((*r)["restored"], 7);
    std::vector<std::string> paths = (*r)["paths"];
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

// Unstaging or restoring the new name of a staged rename also acts on its old name.
TEST(ProjectGit, RestoreAndUnstageOfOnePathTakeBothSidesOfARename) {
    TempDir dir;
    committed_repo(dir.path());
    ProjectGit git;

    sh(dir.path(), "git mv a.txt moved.txt");
    // The summary lists the rename under its new path, so that is what comes.
    auto un = git.unstage_paths(dir.path(), {"moved.txt"});
    ASSERT_TRUE(un) << un.error().full();
    EXPECT_EQ((*un)["paths"], json::array({"moved.txt"}));
    // After unstaging, the deletion of a.txt and the file moved.txt both leave the index. a.txt
    // now reads as deleted in the work tree and moved.txt as untracked.
    EXPECT_EQ(porcelain(dir.path()), " D a.txt\n?? moved.txt\n");

    sh(dir.path(), "git add -A");
    // Restoring moved.txt brings back a.txt with its committed text and removes moved.txt, leaving
    // a clean status.
    auto re = git.restore_paths(dir.path(), {"moved.txt"});
    ASSERT_TRUE(re) << re.error().full();
    EXPECT_EQ(porcelain(dir.path()), "");
    EXPECT_EQ(read(dir.path() / "a.txt"), "a\n");

    // A path without a status entry of its own is listed and left alone.
    write(dir.path() / "dir" / "x.txt", "x\n");
    sh(dir.path(), "git add dir && git commit -q -m dir");
    // "dir" is committed and unchanged, so it is echoed in paths but counts 0 restored; the blank
    // entry is dropped.
    re = git.restore_paths(dir.path(), {"dir", "  "});
    ASSERT_TRUE(re) << re.error().full();
    EXPECT_EQ((*re)["paths"], json::array({"dir"}));
    EXPECT_EQ((*re)["restored"], 0);

    // Blank texts only: nothing to do, nothing done.
    write(dir.path() / "b.txt", "b2\n");
    sh(dir.path(), "git add b.txt");
    // Unlike stage_paths, unstaging with only blank entries is a no-op, while an empty list below
    // unstages everything staged.
    un = git.unstage_paths(dir.path(), {" "});
    ASSERT_TRUE(un);
    EXPECT_EQ((*un)["paths"], json::array());
    EXPECT_EQ(porcelain(dir.path()), "M  b.txt\n");
    un = git.unstage_paths(dir.path(), {});
    ASSERT_TRUE(un);
    EXPECT_EQ((*un)["paths"], json::array({"b.txt"}));
    EXPECT_EQ(porcelain(dir.path()), " M b.txt\n");
}

// Commit checks run in order: message, then staged content, then the commit.
TEST(ProjectGit, CommitsWhatIsStaged) {
    TempDir dir;
    committed_repo(dir.path());
    ProjectGit git;

    // The blank message is refused even for a path that does not exist, so the message check comes
    // before any repository lookup.
    auto blank = git.commit_staged("/nonexistent/anywhere", "   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "Commit message is required");

    auto nothing = git.commit_staged(dir.path(), "msg");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "Nothing is staged");

    write(dir.path() / "a.txt", "a2\n");
    ASSERT_TRUE(git.stage_paths(dir.path(), {"a.txt"}));
    // Surrounding spaces are trimmed from the message. The result gives the full 40-character hash
    // and a 12-character short form, both checked against HEAD.
    auto r = git.commit_staged(dir.path(), "  change a  ");
    ASSERT_TRUE(r) << r.error().full();
    const std::string head = sh(dir.path(), "git rev-parse HEAD");
    EXPECT_EQ((*r)["commit"], head.substr(0, 40));
    EXPECT_EQ((*r)["commit_short"], head.substr(0, 12));
    EXPECT_NE((*r)["stdout"].get<std::string>().find("change a"), std::string::npos);
    EXPECT_EQ(sh(dir.path(), "git log --format=%s -1"), "change a\n");
}

TEST(ProjectGit, FailuresNameTheCommandAndGitsOwnWords) {
    TempDir dir;
    committed_repo(dir.path());
    ProjectGit git;

    // The filesystem root has no repository above it. The error carries at least one cause under
    // its message.
    auto none = git.stage_paths("/", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No git repository found from /");
    EXPECT_GE(none.error().chain().size(), 2u);

    // A leftover index.lock makes git add fail. The error message starts with the command run
    // ("git add -A --") and then git's own stderr.
    write(dir.path() / ".git" / "index.lock", "");
    write(dir.path() / "a.txt", "a2\n");
    auto locked = git.stage_paths(dir.path(), {"a.txt"});
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().message().starts_with("git add -A -- failed: fatal: Unable to create")) << locked.error().message();
    stdfs::remove(dir.path() / ".git" / "index.lock");

    // Action names are compared case-sensitively after trimming, so "Pull" is refused while " push
    // " is accepted and reaches git. git then fails because no remote is configured.
    auto pull_caps = git.remote_action(dir.path(), "Pull");
    ASSERT_FALSE(pull_caps);
    EXPECT_EQ(pull_caps.error().message(), "Unsupported remote Git action");
    auto no_remote = git.remote_action(dir.path(), " push ");
    ASSERT_FALSE(no_remote);
    EXPECT_TRUE(no_remote.error().message().starts_with("git push failed: fatal: No configured push destination"))
        << no_remote.error().message();
}

// A bare repository serves as origin. The first push sets main's upstream, so the later push and
// pull need no arguments.
TEST(ProjectGit, RemoteActionsRunAgainstARemote) {
    TempDir dir;
    committed_repo(dir.path() / "work");
    sh(dir.path(), "git init -q --bare remote.git");
    sh(dir.path() / "work", "git remote add origin ../remote.git && git push -q -u origin main");
    write(dir.path() / "work" / "a.txt", "a2\n");
    sh(dir.path() / "work", "git commit -q -am second");
    ProjectGit git;
    auto pushed = git.remote_action(dir.path() / "work", "push");
    ASSERT_TRUE(pushed) << pushed.error().full();
    EXPECT_EQ((*pushed)["action"], "push");
    // The remote's main now holds the local commit made after the first push.
    EXPECT_EQ(sh(dir.path() / "remote.git", "git log --format=%s -1 main"), "second\n");
    auto pulled = git.remote_action(dir.path() / "work", "  pull ");
    ASSERT_TRUE(pulled) << pulled.error().full();
    EXPECT_EQ((*pulled)["action"], "pull");
}

// The pre-commit hook starts a background sleep, records that helper's pid and its own, then
// blocks. The helper is not git's direct child, so the limit counts only if the whole tree of
// processes is ended.
TEST(ProjectGit, AHangingHookEndsAtTheLimitWithNothingLeftRunning) {
    TempDir dir;
    committed_repo(dir.path());
    const auto hook = dir.path() / ".git" / "hooks" / "pre-commit";
    const std::string at = dir.path().native();
    write(hook, "#!/bin/sh\nsleep 300 &\necho $! > " + at + "/helper.pid\necho $$ > " + at + "/hook.pid\nsleep 300\n");
    // git runs only hooks that are executable.
    stdfs::permissions(hook, stdfs::perms::owner_all);
    write(dir.path() / "a.txt", "a2\n");
    ProjectGit git(1s);
    // Staging must succeed under the 1-second limit; without a staged change, commit would stop at
    // "Nothing is staged" before the hook ran.
    ASSERT_TRUE(git.stage_paths(dir.path(), {"a.txt"}));

    const auto start = std::chrono::steady_clock::now();
    auto r = git.commit_staged(dir.path(), "never");
    // 10s bounds the wait far below the hook's 300s sleep, so a missed timeout fails here instead
    // of stalling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Local Git operation timed out after 1 seconds");
    for (const char* name : {"helper.pid", "hook.pid"}) {
        std::ifstream f(dir.path() / name);
        pid_t pid = 0;
        f >> pid;
        ASSERT_GT(pid, 0) << name;
        // Polls for up to 2s, because a killed process may take a moment to exit and be reaped.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(running(pid)) << name;
    }
}

}  // namespace
}  // namespace edits_project_git_test
}  // namespace zel::server::edits
