"""The project summary and identity of "/rpc/ui" on the built binary, through
the npm socket.io-client with both parsers, on real repositories made in
temporary folders: the order and fields of the changed files, the patch size
limit, the file limit, repositories without commits or with a detached head,
folders outside any repository and the conversation's agent diffs."""

import os
import shutil
import tempfile
import unittest

from fixtures import UiCase, UiClient, error_of, result_of, write
from test_ui_project_git import git, internal, make_repo

SUMMARY_KEYS = {"ok", "root", "branch", "head", "head_short", "dirty", "changed_files", "staged_files",
                "unstaged_files", "untracked_files", "additions", "deletions", "max_diff_bytes", "files",
                "truncated_files", "agent_diffs", "transport"}
FILE_KEYS = {"path", "old_path", "status", "staged", "unstaged", "untracked", "additions", "deletions", "bytes",
             "diff_bytes", "diff_truncated", "diff_text"}


class ProjectSummary(UiCase):
    """Run once per parser by the subclasses below."""

    scratch_prefix = "zel-uisummary-"

    def summary(self, params):
        return result_of(self.ui.call("project.summary.get", params))

    def test_changed_files_in_status_order(self):
        repo = make_repo(os.path.join(self.tmp, "repo"),
                         {"a_gone.txt": "g\n", "m.txt": "one\ntwo\n", "z.txt": "z\n"})
        write(os.path.join(repo, "m.txt"), "one\n2\nthree\n")
        os.remove(os.path.join(repo, "a_gone.txt"))
        write(os.path.join(repo, "z.txt"), "z2\n")
        git(repo, "add", "z.txt")
        write(os.path.join(repo, "staged.txt"), "s\n")
        git(repo, "add", "staged.txt")
        write(os.path.join(repo, "b_untracked.txt"), "u1\nu2\n")

        reply = self.summary({"path": os.path.join(repo, "")})
        self.assertEqual(set(reply), SUMMARY_KEYS)
        head = git(repo, "rev-parse", "HEAD").strip()
        self.assertEqual({k: reply[k] for k in ("ok", "root", "branch", "head", "head_short", "dirty",
                                                "changed_files", "truncated_files", "max_diff_bytes",
                                                "agent_diffs", "transport")},
                         {"ok": True, "root": repo + "/", "branch": "main", "head": head, "head_short": head[:12],
                          "dirty": True, "changed_files": 5, "truncated_files": False, "max_diff_bytes": 15360,
                          "agent_diffs": [], "transport": "rpc"})

        files = reply["files"]
        for f in files:
            self.assertEqual(set(f), FILE_KEYS, f)
        # Modified, added, deleted; by path within each, staged or not.
        self.assertEqual([(f["path"], f["status"]) for f in files],
                         [("m.txt", "modified"), ("z.txt", "modified"), ("b_untracked.txt", "added"),
                          ("staged.txt", "added"), ("a_gone.txt", "deleted")])
        by_path = {f["path"]: f for f in files}
        self.assertEqual((by_path["z.txt"]["staged"], by_path["z.txt"]["unstaged"]), (True, False))
        self.assertEqual((reply["staged_files"], reply["unstaged_files"]), (2, 3))
        self.assertEqual((by_path["m.txt"]["additions"], by_path["m.txt"]["deletions"]), (2, 1))
        self.assertIn("+three\n", by_path["m.txt"]["diff_text"])
        self.assertEqual(by_path["m.txt"]["bytes"], len("one\n2\nthree\n"))
        # The untracked file: counted and flagged, its content not shown.
        untracked = by_path["b_untracked.txt"]
        self.assertEqual((untracked["untracked"], untracked["staged"], untracked["unstaged"]), (True, False, True))
        self.assertIsNone(untracked["diff_text"])
        self.assertEqual((by_path["staged.txt"]["staged"], by_path["staged.txt"]["untracked"]), (True, False))
        self.assertEqual(reply["untracked_files"], 1)
        self.assertIsNone(by_path["a_gone.txt"]["bytes"])

    def test_patch_size_limit(self):
        repo = make_repo(os.path.join(self.tmp, "repo"), {"f.txt": "x\n"})
        write(os.path.join(repo, "f.txt"), "y\n" * 40)
        size = self.summary({"path": repo})["files"][0]["diff_bytes"]
        self.assertGreater(size, 80)
        # Each case: the limit sent, the limit the summary used, whether the
        # patch is shown.
        cases = [
            (size, size, True),
            (size - 1, size - 1, False),
            (size + 1, size + 1, True),
            (0, 1, False),
            (-1, 15360, True),
            (2.5, 15360, True),
            (str(size - 1), 15360, True),
            (None, 15360, True),
        ]
        for sent, used, shown in cases:
            with self.subTest(max_diff_bytes=sent):
                reply = self.summary({"path": repo, "max_diff_bytes": sent})
                self.assertEqual(reply["max_diff_bytes"], used)
                f = reply["files"][0]
                self.assertEqual(f["diff_bytes"], size)
                self.assertEqual(f["diff_truncated"], not shown)
                self.assertEqual(f["diff_text"] is not None, shown)
                # Line counts do not depend on the limit.
                self.assertEqual((f["additions"], f["deletions"]), (40, 1))

    def test_at_most_500_files_are_listed(self):
        repo = make_repo(os.path.join(self.tmp, "repo"))
        for i in range(501):
            write(os.path.join(repo, "many", f"f{i:03}.txt"), "x\n")
        reply = self.summary({"path": repo})
        self.assertEqual(len(reply["files"]), 500)
        self.assertEqual(reply["changed_files"], 500)
        self.assertTrue(reply["truncated_files"])

        os.remove(os.path.join(repo, "many", "f500.txt"))
        reply = self.summary({"path": repo})
        self.assertEqual(len(reply["files"]), 500)
        self.assertFalse(reply["truncated_files"])

    def test_repository_without_commits(self):
        repo = make_repo(os.path.join(self.tmp, "repo"), commit=False)
        empty = self.summary({"path": repo})
        self.assertEqual({k: empty[k] for k in ("head", "head_short", "dirty", "files", "changed_files")},
                         {"head": None, "head_short": None, "dirty": False, "files": [], "changed_files": 0})
        write(os.path.join(repo, "a.txt"), "a\n")
        git(repo, "add", "a.txt")
        reply = self.summary({"path": repo})
        self.assertEqual([(f["path"], f["status"], f["staged"]) for f in reply["files"]], [("a.txt", "added", True)])
        self.assertEqual(reply["additions"], 1)

        identity = result_of(self.ui.call("project.identity.get", {"path": repo}))
        self.assertEqual(identity["head_short"], None)

    def test_identity(self):
        repo = make_repo(os.path.join(self.tmp, "my project"), {"a.txt": "a\n"})
        head = git(repo, "rev-parse", "HEAD").strip()
        sub = os.path.join(repo, "sub")
        os.makedirs(sub)
        # Exactly these four keys: no "ok", no "transport".
        self.assertEqual(result_of(self.ui.call("project.identity.get", {"path": sub})),
                         {"cwd": sub, "name": "sub", "branch": "main", "head_short": head[:8]})
        git(repo, "checkout", "-q", "--detach")
        self.assertEqual(result_of(self.ui.call("project.identity.get", {"path": repo})),
                         {"cwd": repo, "name": "my project", "branch": None, "head_short": head[:8]})

    def test_outside_any_repository(self):
        plain = os.path.join(self.tmp, "plain")
        os.makedirs(plain)
        self.assertEqual(error_of(self.ui.call("project.summary.get", {"path": plain})),
                         internal("No git repository found from " + plain))
        # The identity reports it as data.
        self.assertEqual(result_of(self.ui.call("project.identity.get", {"path": plain})),
                         {"cwd": plain, "name": "plain", "branch": None, "head_short": None})
        missing = os.path.join(self.tmp, "missing")
        self.assertEqual(error_of(self.ui.call("project.summary.get", {"path": missing})),
                         internal("No git repository found from " + missing))

    def test_agent_diffs_of_a_conversation_without_tracked_diffs(self):
        repo = make_repo(os.path.join(self.tmp, "repo"), {"a.txt": "a\n"})
        for params in ({"path": repo}, {"path": repo, "conversation_id": "no-such-conversation"},
                       {"path": repo, "conversation_id": "   "}, {"path": repo, "conversation_id": 7}):
            with self.subTest(params=params):
                reply = self.summary(params)
                self.assertEqual((reply["agent_diffs"], reply["transport"], reply["root"]), ([], "rpc", repo + "/"))


class DefaultStartDirectory(unittest.TestCase):
    def test_without_a_path_the_configuration_directory_is_read(self):
        tmp = tempfile.mkdtemp(prefix="zel-uisummary-")
        self.addCleanup(shutil.rmtree, tmp, True)
        repo = make_repo(os.path.join(tmp, "config"), {"a.txt": "a\n"})
        ui = UiClient("json", env={"ZEL_RS_CONFIG_DIR": repo})
        self.addCleanup(ui.close)
        # A conversation that does not exist leaves the default in place.
        for params in ({}, {"conversation_id": "no-such-conversation"}):
            with self.subTest(params=params):
                reply = result_of(ui.call("project.summary.get", params))
                self.assertEqual((reply["root"], reply["agent_diffs"]), (repo + "/", []))
                identity = result_of(ui.call("project.identity.get", params))
                self.assertEqual((identity["cwd"], identity["name"], identity["branch"]), (repo, "config", "main"))


class ProjectSummaryJson(ProjectSummary, unittest.TestCase):
    parser = "json"


class ProjectSummaryMsgpack(ProjectSummary, unittest.TestCase):
    parser = "msgpack"


if __name__ == "__main__":
    unittest.main()
