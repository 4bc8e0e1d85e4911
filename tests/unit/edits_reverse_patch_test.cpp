// Reverting one agent edit: the diff applied backwards to its file.
#include "server/edits/reverse_patch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "edits_test_support.hpp"

namespace zel::server::edits {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace edits_reverse_patch_test {
namespace {

using namespace zel::edits_test;
using namespace std::chrono_literals;

// Argument order differs from this helper's: the target comes before the diff. force enables the
// content search when a hunk is not at its stated line.
ReversePatchResult revert(const stdfs::path& root, std::string_view diff, bool force = false,
                          std::optional<std::string> target = std::nullopt) {
    return apply_reverse_patch_with_mode(root, target, diff, force);
}

// before is the file as edited now, diff is the edit as applied, and after is what the revert must
// leave.
struct RevertCase {
    const char* name;
    std::string before;
    std::string diff;
    std::string after;
};

TEST(ReversePatch, RestoresTheOriginalAndKeepsTheFilesForm) {
    const RevertCase cases[] = {
        {"plain edit", "a\nB\nc\n", "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a\nb\nc\n"},
        {"crlf file, lf diff", "a\r\nB\r\nc\r\n", "+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a\r\nb\r\nc\r\n"},
        {"crlf diff", "a\r\nB\r\nc\r\n", "+++ b/f.txt\r\n@@ -1,3 +1,3 @@\r\n a\r\n-b\r\n+B\r\n c\r\n", "a\r\nb\r\nc\r\n"},
        {"mixed endings come back as crlf", "a\nB\r\nc\n", "+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
         "a\r\nb\r\nc\r\n"},
        {"no final newline stays without", "a\nB", "+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n\\ No newline at end of file\n",
         "a\nb"},
        // Context lines keep the file's current text; removed lines come back
        // as the diff has them.
        {"re-spaced since the edit", "  a   x\nB\nc\n", "+++ b/f.txt\n@@ -1,3 +1,3 @@\n a x\n-b\n+B\n c\n", "  a   x\nb\nc\n"},
        // Reverted bottom-up: the upper hunk's numbers hold.
        {"two hunks", "1\nX\n3\n4\n5\n6\n7\nY\nZ\n9\n",
         "+++ b/f.txt\n@@ -1,3 +1,3 @@\n 1\n-2\n+X\n 3\n@@ -7,3 +7,4 @@\n 7\n-8\n+Y\n+Z\n 9\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\n"},
        // "--- " inside a hunk is a removed line whose text begins "-- ".
        {"removed line that looks like a header", "a\nc\n", "+++ b/f.txt\n@@ -1,3 +1,2 @@\n a\n--- x\n c\n", "a\n-- x\nc\n"},
        {"added lines removed again", "a\nnew1\nnew2\nb\n", "+++ b/f.txt\n@@ -1,2 +1,4 @@\n a\n+new1\n+new2\n b\n", "a\nb\n"},
        {"file emptied by reverting its creation", "x\ny\n", "+++ b/f.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n", ""},
        // Empty modified range numbered by the line before it (git -U0).
        {"lines deleted after line 2", "a\nb\ne\n", "+++ b/f.txt\n@@ -3,2 +2,0 @@\n-c\n-d\n", "a\nb\nc\nd\ne\n"},
        {"lines deleted at the top", "c\n", "+++ b/f.txt\n@@ -1,2 +0,0 @@\n-a\n-b\n", "a\nb\nc\n"},
        {"no newline marker between changed lines", "a\nB\n",
         "+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+B\n", "a\nb\n"},
    };
    // Each case gets a fresh folder, so one case's result cannot feed the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir.path() / "f.txt", c.before);
        auto r = revert(dir.path(), c.diff);
        ASSERT_TRUE(r) << r.error().error.full();
        EXPECT_EQ(read(dir.path() / "f.txt"), c.after);
    }
}

// git's -U0 output numbers an empty range by the line before it; the revert
// must give back what `git apply -R` gives.
TEST(ReversePatch, ZeroContextHunksGiveWhatGitApplyReverseGives) {
    // original is committed; modified is the work tree, which git's diff turns into the edit.
    struct Case {
        const char* name;
        std::string original;
        std::string modified;
    };
    const Case cases[] = {
        {"insert at top", "b\nc\n", "a\nb\nc\n"},
        {"delete at top", "a\nb\nc\n", "b\nc\n"},
        {"delete at end", "a\nb\nc\n", "a\nb\n"},
        {"delete in the middle", "a\nb\nc\nd\n", "a\nd\n"},
        {"insert in the middle", "a\nd\n", "a\nb\nc\nd\n"},
        {"several hunks", "1\n2\n3\n4\n5\n6\n7\n8\n", "0\n1\n3\n4\nfive\n6\n8\n9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        init_repo(dir.path());
        write(dir.path() / "f.txt", c.original);
        sh(dir.path(), "git add f.txt && git commit -q -m base");
        write(dir.path() / "f.txt", c.modified);
        // -U0 gives hunks without context lines, which is where empty ranges appear.
        const std::string diff = sh(dir.path(), "git diff -U0 -- f.txt");
        ASSERT_NE(diff.find("@@"), std::string::npos);
        // git's own reverse apply of the same diff to a copy.
        write(dir.path() / "g.txt", c.modified);
        write(dir.path() / "g.diff", diff);
        // sed renames the paths so git reverses g.txt. --unidiff-zero is needed because git apply
        // refuses zero-context hunks without it.
        sh(dir.path(), "sed -i 's#a/f.txt#a/g.txt#; s#b/f.txt#b/g.txt#' g.diff && git apply -R --unidiff-zero g.diff");

        auto r = revert(dir.path(), diff);
        ASSERT_TRUE(r) << r.error().error.full();
        // The revert must equal git's reverse apply and the committed original.
        EXPECT_EQ(read(dir.path() / "f.txt"), read(dir.path() / "g.txt"));
        EXPECT_EQ(read(dir.path() / "f.txt"), c.original);
    }
}

TEST(ReversePatch, AHunkThatMovedIsAMismatchUnlessForcedToSearch) {
    const std::string diff = "+++ b/f.txt\n@@ -2,3 +2,3 @@\n a\n-b\n+B\n c\n";
    const std::string moved = "top1\ntop2\ntop3\nhead\na\nB\nc\n";  // three lines added above the edit
    TempDir dir;
    write(dir.path() / "f.txt", moved);

    auto strict = revert(dir.path(), diff);
    ASSERT_FALSE(strict);
    // Without force, a misplaced hunk is a mismatch: it reports the hunk's start and the first
    // differing line, and the file is left as it was.
    ASSERT_TRUE(strict.error().mismatch);
    EXPECT_EQ(strict.error().mismatch->modified_start, 2u);
    EXPECT_EQ(strict.error().mismatch->detail, "line 2 mismatch: expected \"a\", found \"top2\"");
    // The chain runs from the outer failure to its cause.
    EXPECT_EQ(strict.error().error.chain(),
              (std::vector<std::string>{"failed to reverse hunk at +2",
                                        "diff metadata does not match file contents at +2: line 2 mismatch: expected "
                                        "\"a\", found \"top2\""}));
    EXPECT_EQ(read(dir.path() / "f.txt"), moved);

    auto forced = revert(dir.path(), diff, true);
    ASSERT_TRUE(forced) << forced.error().error.full();
    EXPECT_EQ(read(dir.path() / "f.txt"), "top1\ntop2\ntop3\nhead\na\nb\nc\n");
}

TEST(ReversePatch, MismatchDetailsNameWhatIsWrong) {
    struct Case {
        const char* name;
        std::string file;
        std::string diff;
        std::string detail;
    };
    const Case cases[] = {
        {"file too short for the start", "a\n", "+++ b/f.txt\n@@ -5,1 +5,1 @@\n-x\n+y\n", "hunk starts at line 5, but file has 1 lines"},
        {"file too short for the hunk", "a\nb\n", "+++ b/f.txt\n@@ -2,2 +2,2 @@\n b\n-x\n+y\n",
         "hunk expects 2 lines at line 2, but file has 2 lines"},
        {"one line expected", "", "+++ b/f.txt\n@@ -2,1 +2,1 @@\n-x\n+y\n", "hunk expects 1 line at line 2, but file has 1 line"},
        {"escapes in the quoted lines", "say \"hi\"\ttab\\\n", "+++ b/f.txt\n@@ -1,1 +1,1 @@\n-x\n+y\x01\n",
         "line 1 mismatch: expected \"y\\u{1}\", found \"say \\\"hi\\\"\\ttab\\\\\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir.path() / "f.txt", c.file);
        auto r = revert(dir.path(), c.diff);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().mismatch);
        EXPECT_EQ(r.error().mismatch->detail, c.detail);
        // A mismatch leaves the file untouched.
        EXPECT_EQ(read(dir.path() / "f.txt"), c.file);
    }
}

TEST(ReversePatch, TheContentSearchNeedsExactlyOneMatchAndKeepsNoMismatch) {
    struct Case {
        const char* name;
        std::string file;
        std::string diff;
        std::string last_cause;
    };
    // Forced search gives up unless the modified side occurs exactly once, and it cannot search
    // for an empty side such as "+9,0". These failures carry no mismatch.
    const Case cases[] = {
        {"twice in the file", "x\nB\nx\nB\n", "+++ b/f.txt\n@@ -9,1 +9,1 @@\n-b\n+B\n",
         "content fallback found multiple possible hunk matches"},
        {"nowhere in the file", "x\ny\n", "+++ b/f.txt\n@@ -9,1 +9,1 @@\n-b\n+B\n",
         "content fallback could not find the modified hunk contents"},
        {"removed lines only", "x\n", "+++ b/f.txt\n@@ -9,1 +9,0 @@\n-b\n",
         "content fallback cannot locate an empty modified side"},
        {"file shorter than the side", "x\n", "+++ b/f.txt\n@@ -9,2 +9,2 @@\n-b\n+B\n+C\n",
         "content fallback expects 2 lines but file has 1 line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir.path() / "f.txt", c.file);
        auto r = revert(dir.path(), c.diff, true);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().mismatch);
        const auto& chain = r.error().error.chain();
        // With force the chain order differs from the strict case: the metadata mismatch leads,
        // then the hunk failure, then the search's own reason.
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_TRUE(chain[0].starts_with("diff metadata does not match file contents at +9: ")) << chain[0];
        EXPECT_EQ(chain[1], "failed to reverse hunk at +9");
        EXPECT_EQ(chain[2], c.last_cause);
        EXPECT_EQ(read(dir.path() / "f.txt"), c.file);
    }
}

TEST(ReversePatch, AFailingLaterHunkLeavesTheFileByteIdentical) {
    TempDir dir;
    // CRLF endings and no final newline, so any rewrite would be easy to detect.
    const std::string before = "1\r\nX\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8";
    write(dir.path() / "f.txt", before);
    struct stat st_before {};
    ::stat((dir.path() / "f.txt").c_str(), &st_before);
    // The lower hunk (reverted first) matches; the upper one does not.
    const std::string diff = "+++ b/f.txt\n@@ -1,2 +1,2 @@\n-1\n+one\n X\n@@ -7,2 +7,2 @@\n 7\n-eight\n+8\n";
    auto r = revert(dir.path(), diff);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().mismatch);
    EXPECT_EQ(read(dir.path() / "f.txt"), before);
    struct stat st_after {};
    ::stat((dir.path() / "f.txt").c_str(), &st_after);
    // The same inode shows the file was never replaced, not merely restored to the same bytes.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not even replaced by a copy
}

TEST(ReversePatch, PathsAreNormalisedUnderTheRootOrRefused) {
    TempDir dir;
    const auto root = dir.path().native() + "/";
    struct Case {
        std::string raw;
        std::string result;  // the relative path, or the error message
    };
    const Case cases[] = {
        {"src/a.rs", "src/a.rs"},
        // A caller's path names a file of the tree: "a/" and "b/" are folders.
        {"  b/src/a.rs  ", "b/src/a.rs"},
        {"././src/a.rs", "src/a.rs"},
        {"a/src/a.rs", "a/src/a.rs"},
        {"./a/x", "a/x"},
        {"src/./a.rs", "src/a.rs"},
        {"file://" + root + "src/a.rs", "src/a.rs"},
        {root + "src/a.rs", "src/a.rs"},
        {"../out.txt", "patch path contains parent traversal: ../out.txt"},
        {"src/../../out.txt", "patch path contains parent traversal: src/../../out.txt"},
        {"   ", "empty patch path"},
        {"/elsewhere/a.rs", "patch path /elsewhere/a.rs is outside repo root " + root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = reverse::normalize_rel_path(root, c.raw);
        EXPECT_EQ(r ? r->native() : r.error().message(), c.result);
    }
}

TEST(ReversePatch, RefusesTargetsOutsideTheRootLinksAndSpecialFiles) {
    TempDir outside;
    write(outside.path() / "f.txt", "a\nB\n");
    TempDir dir;
    const stdfs::path root = dir.path() / "repo";
    stdfs::create_directories(root);
    // "d" points to a folder outside the root, so d/f.txt lies outside after resolution even
    // though its path looks inside.
    stdfs::create_directory_symlink(outside.path(), root / "d");
    stdfs::create_symlink(outside.path() / "f.txt", root / "link.txt");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    write(outside.path() / "out.txt", "a\nB\n");

    const auto diff_for = [](const std::string& path) {
        return "--- a/" + path + "\n+++ b/" + path + "\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n";
    };
    struct Case {
        std::string path;
        std::string message;
        std::string cause;
    };
    // The first three fail while reading the target, with the reason as the last cause. The
    // message uses the canonical root, since the temporary folder's path may itself pass through
    // links. "../out.txt" is refused at path normalisation, before any read.
    const Case cases[] = {
        {"d/f.txt", "failed to read " + (root / "d/f.txt").native(),
         "patch target resolves outside repo root " + stdfs::canonical(root).native()},
        {"link.txt", "failed to read " + (root / "link.txt").native(), "patch target is a symbolic link"},
        {"fifo", "failed to read " + (root / "fifo").native(), "patch target is not a regular file"},
        {"../out.txt", "patch path contains parent traversal: ../out.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A FIFO opened for reading would wait for a writer for ever.
        auto job = std::async(std::launch::async, [&] { return revert(root, diff_for(c.path)); });
        // The revert must finish within 10s, so a blocking open would show as a failure.
        ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
        auto r = job.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error.message(), c.message);
        if (!c.cause.empty()) {
            EXPECT_EQ(r.error().error.chain().back(), c.cause);
        }
    }
    // Nothing outside the root changed, and no file was added there: it still holds exactly two.
    EXPECT_EQ(read(outside.path() / "f.txt"), "a\nB\n");
    EXPECT_EQ(read(outside.path() / "out.txt"), "a\nB\n");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside.path()), stdfs::directory_iterator()), 2);
}

TEST(ReversePatch, ChoosesItsTargetFromTheDiffOrTheCaller) {
    struct Case {
        const char* name;
        std::string diff;
        std::optional<std::string> target;
        std::string error;  // empty: succeeds and reverts f.txt
    };
    // The hunk turns "a\nB\n" back into "a\nb\n", so f.txt shows whether it was reverted.
    const std::string f_hunk = "@@ -1,2 +1,2 @@\n a\n-b\n+B\n";
    // The target comes from the diff's own path or from the caller. A file section without hunks
    // does not count. Several files, a caller target that disagrees with the diff, prefixes other
    // than a/ and b/, and reversed prefixes are all refused. An empty line or an "index" line
    // inside a hunk is rejected, and a header must have a + side.
    const Case cases[] = {
        {"diff --git names it", "diff --git a/f.txt b/f.txt\nindex 1..2 100644\n--- a/f.txt\n+++ b/f.txt\n" + f_hunk, {}, ""},
        {"caller names it, diff does not", f_hunk, "f.txt", ""},
        {"caller's absolute path", "+++ b/f.txt\n" + f_hunk, "ROOT/f.txt", ""},
        {"a second file without hunks does not count",
         "diff --git a/f.txt b/f.txt\n+++ b/f.txt\n" + f_hunk + "diff --git a/g.txt b/g.txt\n+++ b/g.txt\n", "f.txt", ""},
        {"no path anywhere", f_hunk, {}, "tracked diff has no file path"},
        {"two files", "+++ b/f.txt\n" + f_hunk + "diff --git a/g.txt b/g.txt\n+++ b/g.txt\n" + f_hunk, {},
         "tracked diff spans multiple files and has no explicit target path"},
        {"two files, one named", "+++ b/f.txt\n" + f_hunk + "diff --git a/g.txt b/g.txt\n+++ b/g.txt\n" + f_hunk, "f.txt",
         "tracked diff spans multiple files; refusing programmatic reverse apply"},
        {"caller names another file", "+++ b/f.txt\n" + f_hunk, "g.txt",
         "tracked diff spans multiple files; refusing programmatic reverse apply"},
        {"prefixes i/ and w/", "diff --git i/f.txt w/f.txt\n--- i/f.txt\n+++ w/f.txt\n" + f_hunk, "f.txt",
         "tracked diff names its paths with the prefixes \"i/\" and \"w/\" instead of \"a/\" and \"b/\"; "
         "refusing programmatic reverse apply"},
        {"b/ before a/, no diff --git line", "--- b/f.txt\n+++ a/f.txt\n" + f_hunk, "f.txt",
         "tracked diff names its paths with the prefixes \"b/\" and \"a/\" instead of \"a/\" and \"b/\"; "
         "refusing programmatic reverse apply"},
        {"a renamed file is another file", "--- a/g.txt\n+++ b/h.txt\n" + f_hunk, "f.txt",
         "tracked diff spans multiple files; refusing programmatic reverse apply"},
        {"headers only", "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n", {}, "tracked diff contains no unified hunks"},
        {"empty line inside a hunk", "+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", {}, "unsupported diff line inside hunk: "},
        {"index line after a hunk", "+++ b/f.txt\n" + f_hunk + "index 1..2 100644\n", {},
         "unsupported diff line inside hunk: index 1..2 100644"},
        {"header without a + side", "+++ b/f.txt\n@@ -1,2 @@\n a\n", {}, "invalid hunk header: @@ -1,2 @@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir.path() / "f.txt", "a\nB\n");
        write(dir.path() / "g.txt", "a\nB\n");
        std::optional<std::string> target = c.target;
        // "ROOT" stands for the temporary folder, which is only known once it exists.
        if (target && target->starts_with("ROOT")) target = dir.path().native() + target->substr(4);
        auto r = revert(dir.path(), c.diff, false, target);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().error.full();
            EXPECT_EQ(read(dir.path() / "f.txt"), "a\nb\n");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().error.message(), c.error);
            EXPECT_EQ(read(dir.path() / "f.txt"), "a\nB\n");
        }
        // g.txt holds the same edited text and must never be touched, whatever the case.
        EXPECT_EQ(read(dir.path() / "g.txt"), "a\nB\n");
    }
}

// A repository may have top-level folders "a" and "b", or files of those
// names: only a diff's own git prefixes are dropped, never a caller's path,
// and only the file the edit changed is put back. Every file holds the edited
// text, so a revert of the wrong one would succeed quietly.
TEST(ReversePatch, TopLevelFoldersNamedLikeDiffPrefixesAreRevertedInPlace) {
    // In the first layout, x.txt also exists under folders "a" and "b". In the second, "a" and "b"
    // are themselves files. Each file is edited in turn, with git's prefixes and with --no-prefix,
    // and reverted with and without a caller target.
    const std::vector<std::vector<std::string>> layouts = {{"x.txt", "a/x.txt", "b/x.txt"}, {"a", "b", "x.txt"}};
    for (const auto& files : layouts) {
        TempDir dir;
        init_repo(dir.path());
        for (const auto& f : files) write(dir.path() / f, "a\nb\n");
        sh(dir.path(), "git add -A && git commit -q -m base");
        for (const auto& edited : files) {
            for (const char* prefix_flag : {"", "--no-prefix"}) {
                for (const auto& f : files) write(dir.path() / f, "a\nB\n");
                // Under --no-prefix, a change to a/x.txt reads "--- a/x.txt", just like git's
                // prefixed form for x.txt.
                const std::string diff = sh(dir.path(), std::string("git diff ") + prefix_flag + " -- " + edited);
                ASSERT_NE(diff.find("@@"), std::string::npos);
                for (bool named_by_caller : {true, false}) {
                    SCOPED_TRACE(edited + " " + prefix_flag + (named_by_caller ? " target" : " no target"));
                    // Every file is set back to the edited text, because the previous round
                    // reverted one of them.
                    for (const auto& f : files) write(dir.path() / f, "a\nB\n");
                    auto r = revert(dir.path(), diff, false, named_by_caller ? std::optional(edited) : std::nullopt);
                    ASSERT_TRUE(r) << r.error().error.full() << "\n" << diff;
                    // Only the edited file may change.
                    for (const auto& f : files) EXPECT_EQ(read(dir.path() / f), f == edited ? "a\nb\n" : "a\nB\n") << f;
                }
            }
        }
    }
}

// Diffs written by hand: the prefixes are git's only when both sides carry
// them (or one side is /dev/null); a lone "+++ b/" line may be either form.
TEST(ReversePatch, DiffHeaderPrefixesAreDroppedOnlyInGitsForm) {
    struct Case {
        const char* name;
        std::string headers;
        std::optional<std::string> target;
        std::string reverted;  // empty: refused as another file's diff
    };
    // Prefixes count as git's only when the old side starts "a/" and the new side "b/", or the old
    // side is /dev/null. Otherwise the new side's path is taken whole. A lone "+++ b/" line is
    // read as git's unless the caller names the folder's file. A git-form diff of b/x.txt with
    // caller target x.txt is refused as another file's diff.
    const Case cases[] = {
        {"git form", "--- a/a/x.txt\n+++ b/a/x.txt\n", {}, "a/x.txt"},
        {"git form, new file", "--- /dev/null\n+++ b/b/x.txt\n", {}, "b/x.txt"},
        {"no prefixes, folder a", "--- a/x.txt\n+++ a/x.txt\n", {}, "a/x.txt"},
        {"no prefixes, folder b", "--- b/x.txt\n+++ b/x.txt\n", {}, "b/x.txt"},
        {"no prefixes, a to b", "--- x.txt\n+++ b/x.txt\n", {}, "b/x.txt"},
        {"no prefixes, root file", "--- x.txt\n+++ x.txt\n", {}, "x.txt"},
        {"lone new side read as git's", "+++ b/x.txt\n", {}, "x.txt"},
        {"lone new side, caller names the folder's file", "+++ b/x.txt\n", "b/x.txt", "b/x.txt"},
        {"lone new side, caller names the root file", "+++ b/x.txt\n", "x.txt", "x.txt"},
        {"git form, caller names the root file", "--- a/b/x.txt\n+++ b/b/x.txt\n", "x.txt", ""},
        {"diff --git line alone", "diff --git a/b/x.txt b/b/x.txt\nindex 1..2 100644\n", {}, "b/x.txt"},
        {"diff --git line without prefixes", "diff --git a/x.txt a/x.txt\n", {}, "a/x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Three files a header could plausibly name.
        const char* files[] = {"x.txt", "a/x.txt", "b/x.txt"};
        for (const char* f : files) write(dir.path() / f, "a\nB\n");
        // The same hunk is appended to every case's headers, so only path handling differs between
        // cases.
        auto r = revert(dir.path(), c.headers + "@@ -1,2 +1,2 @@\n a\n-b\n+B\n", false, c.target);
        if (c.reverted.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().error.message(), "tracked diff spans multiple files; refusing programmatic reverse apply");
        } else {
            ASSERT_TRUE(r) << r.error().error.full();
        }
        // Exactly one file, the expected one, may hold the reverted text.
        for (const char* f : files) EXPECT_EQ(read(dir.path() / f), f == c.reverted ? "a\nb\n" : "a\nB\n") << f;
    }
}

TEST(ReversePatch, TheRewrittenFileKeepsItsModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto file = dir.path() / "run.sh";
    write(file, "#!/bin/sh\necho NEW\n");
    // Group-writable: a umask of 022 would take that bit from a new file.
    ASSERT_EQ(::chmod(file.c_str(), 0775), 0);
    // With a 022 umask in force, the group-write bit survives only if the mode is copied from the
    // old file.
    const mode_t old_mask = ::umask(022);
    auto r = revert(dir.path(), "+++ b/run.sh\n@@ -2,1 +2,1 @@\n-echo old\n+echo NEW\n");
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().error.full();
    EXPECT_EQ(read(file), "#!/bin/sh\necho old\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    // The folder holds only run.sh afterwards, so no temporary file was left behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(ReversePatch, RangePartsAndWhitespaceTolerance) {
    using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // A range is "start,count", with count 1 when it is missing or unreadable. A leading "+" is
    // allowed. An empty or non-numeric start fails, and so does a start above 2^64 − 1 (the twenty
    // nines).
    const std::pair<std::string, Range> ranges[] = {
        {"12,4", std::pair{12u, 4u}}, {"7", std::pair{7u, 1u}},   {"0,0", std::pair{0u, 0u}},
        {"+3,2", std::pair{3u, 2u}},  {"5,x", std::pair{5u, 1u}}, {"5,", std::pair{5u, 1u}},
        {"x,1", std::nullopt},        {"", std::nullopt},         {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : ranges) EXPECT_EQ(reverse::parse_range_part(text), expected) << text;

    // Whitespace runs, including tabs and U+00A0, collapse to one space and the ends are trimmed.
    // Matching therefore tolerates different amounts of spacing, but not spacing added or removed
    // between tokens.
    EXPECT_EQ(reverse::normalize_whitespace("  a \t b\u00a0 c  "), "a b c");
    EXPECT_TRUE(reverse::line_matches_whitespace_tolerant("if (x)  {", "if (x) {"));
    EXPECT_FALSE(reverse::line_matches_whitespace_tolerant("if(x){", "if (x) {"));
}

}  // namespace
}  // namespace edits_reverse_patch_test
}  // namespace zel::server::edits
