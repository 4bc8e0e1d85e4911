"""The project git actions of "/rpc/ui" on the built binary, through the npm
socket.io-client with both parsers, on real repositories made in temporary
folders: which targets reach git, what the repository looks like afterwards,
the commit, the remote actions and their cap, and the failures."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from fixtures import UiCase, UiClient, error_of, result_of, write

NSP = "/rpc/ui"
PARSERS = ("json", "msgpack")

# What the test's own git commands see: no machine or user configuration.
GIT_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_TERMINAL_PROMPT": "0", "LC_ALL": "C"}


def git(repo, *args, check=True):
    out = subprocess.run(["git", "-C", repo, *args], env=GIT_ENV, capture_output=True, text=True)
    if check and out.returncode != 0:
        raise AssertionError(f"git {' '.join(args)}: {out.stderr}")
    return out.stdout


def make_repo(path, files=None, commit=True):
    """A repository with an identity of its own and, unless told otherwise,
    one commit holding `files`."""
    os.makedirs(path, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "user.name", "Tester")
    git(path, "config", "user.email", "t@example.com")
    git(path, "config", "commit.gpgsign", "false")
    for rel, text in (files or {}).items():
        write(os.path.join(path, rel), text)
    if commit:
        git(path, "add", "-A")
        git(path, "commit", "-q", "--allow-empty", "-m", "start")
    return path


def porcelain(repo):
    return git(repo, "status", "--porcelain", "--untracked-files=all").splitlines()


def internal(message):
    return {"code": -32603, "message": message}


class ProjectGitActions(UiCase):
    """The local actions; run once per parser by the subclasses below."""

    scratch_prefix = "zel-uigit-"

    def repo(self, files=None, commit=True):
        return make_repo(os.path.join(self.tmp, "repo"), files, commit)

    def test_stage_takes_only_the_named_files_literally(self):
        # Each case: the paths sent, the paths the reply lists, and the
        # porcelain status afterwards (staged entries start in column one).
        cases = [
            (["a.txt", " a.txt ", ""], ["a.txt"], ["M  a.txt", " M b.txt", "?? *.txt", "?? new/c.txt"]),
            # A glob is a file name: only the file called "*.txt" is staged.
            (["*.txt"], ["*.txt"], ["A  *.txt", " M a.txt", " M b.txt", "?? new/c.txt"]),
            # Sorted, repeats dropped, folders taken whole.
            (["new", "b.txt", "\tb.txt"], ["b.txt", "new"], [" M a.txt", "M  b.txt", "A  new/c.txt", "?? *.txt"]),
            ([], [], ["A  *.txt", "M  a.txt", "M  b.txt", "A  new/c.txt"]),
        ]
        for sent, listed, status in cases:
            with self.subTest(paths=sent):
                repo = self.repo({"a.txt": "a\n", "b.txt": "b\n"})
                write(os.path.join(repo, "a.txt"), "a2\n")
                write(os.path.join(repo, "b.txt"), "b2\n")
                write(os.path.join(repo, "*.txt"), "glob\n")
                write(os.path.join(repo, "new", "c.txt"), "c\n")
                reply = result_of(self.ui.call("project.git.stage", {"path": repo, "paths": sent}))
                self.assertEqual(reply, {"ok": True, "root": repo + "/", "paths": listed, "transport": "rpc"})
                self.assertEqual(sorted(porcelain(repo)), sorted(status))
                shutil.rmtree(repo)

    def test_targets_outside_the_repository_are_refused_before_git_runs(self):
        repo = self.repo({"a.txt": "a\n"})
        write(os.path.join(repo, "a.txt"), "a2\n")
        cases = [
            (["../x"], "Project git target escapes the repository"),
            (["a.txt", "sub/../../x"], "Project git target escapes the repository"),
            (["/etc/passwd"], "Project git targets must be repo-relative paths"),
            ([" /etc/passwd"], "Project git targets must be repo-relative paths"),
        ]
        for method in ("project.git.stage", "project.git.unstage", "project.git.restore"):
            for sent, message in cases:
                with self.subTest(method=method, paths=sent):
                    ack = self.ui.call(method, {"path": repo, "paths": sent})
                    self.assertEqual(error_of(ack), internal(message))
                    # Nothing was staged, unstaged or discarded.
                    self.assertEqual(porcelain(repo), [" M a.txt"])

    def test_unstage_and_restore_without_paths(self):
        # A clean repository: nothing to do, no git command, empty lists.
        repo = self.repo({"a.txt": "a\n"})
        self.assertEqual(result_of(self.ui.call("project.git.unstage", {"path": repo})),
                         {"ok": True, "root": repo + "/", "paths": [], "transport": "rpc"})
        self.assertEqual(result_of(self.ui.call("project.git.restore", {"path": repo, "paths": []})),
                         {"ok": True, "root": repo + "/", "paths": [], "restored": 0, "transport": "rpc"})
        shutil.rmtree(repo)

        # Every kind of change at once: no paths means every path with a status.
        repo = self.repo({"a.txt": "a\n", "b.txt": "b\n", "gone.txt": "g\n"})
        write(os.path.join(repo, "a.txt"), "a2\n")
        write(os.path.join(repo, "b.txt"), "b2\n")
        write(os.path.join(repo, "staged_new.txt"), "n\n")
        write(os.path.join(repo, "dir", "untracked.txt"), "u\n")
        os.remove(os.path.join(repo, "gone.txt"))
        git(repo, "add", "b.txt", "staged_new.txt")

        reply = result_of(self.ui.call("project.git.unstage", {"path": repo, "paths": ["  "]}))
        self.assertEqual(reply["paths"], ["a.txt", "b.txt", "dir/untracked.txt", "gone.txt", "staged_new.txt"])
        self.assertEqual(sorted(porcelain(repo)),
                         [" D gone.txt", " M a.txt", " M b.txt", "?? dir/untracked.txt", "?? staged_new.txt"])

        git(repo, "add", "b.txt", "staged_new.txt")
        reply = result_of(self.ui.call("project.git.restore", {"path": repo, "paths": []}))
        self.assertEqual(reply["paths"], ["a.txt", "b.txt", "dir/untracked.txt", "gone.txt", "staged_new.txt"])
        self.assertEqual(reply["restored"], 5)
        self.assertEqual(porcelain(repo), [])
        self.assertFalse(os.path.exists(os.path.join(repo, "dir")))
        with open(os.path.join(repo, "gone.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "g\n")

    def test_restore_of_named_paths_leaves_the_others(self):
        repo = self.repo({"a.txt": "a\n", "b.txt": "b\n"})
        write(os.path.join(repo, "a.txt"), "a2\n")
        write(os.path.join(repo, "b.txt"), "b2\n")
        write(os.path.join(repo, "n.txt"), "n\n")
        reply = result_of(self.ui.call("project.git.restore", {"path": repo, "paths": ["n.txt", "a.txt", "a.txt "]}))
        self.assertEqual(reply, {"ok": True, "root": repo + "/", "paths": ["a.txt", "n.txt"], "restored": 2,
                                 "transport": "rpc"})
        self.assertEqual(porcelain(repo), [" M b.txt"])

    def test_commit(self):
        repo = self.repo(commit=False)
        sub = os.path.join(repo, "sub")
        write(os.path.join(sub, "a.txt"), "a\n")
        for params, error in [
            ({"path": repo}, {"code": -32602, "message": "message is required"}),
            ({"path": repo, "message": "   "}, {"code": -32602, "message": "message is required"}),
            ({"path": repo, "message": 5}, {"code": -32602, "message": "message is required"}),
            # Nothing staged, in a repository without commits yet.
            ({"path": repo, "message": "first"}, internal("Nothing is staged")),
        ]:
            with self.subTest(params=params):
                self.assertEqual(error_of(self.ui.call("project.git.commit", params)), error)
        self.assertEqual(git(repo, "rev-list", "--all"), "")

        # The first commit, asked for from a folder inside the work tree; the
        # message is trimmed.
        result_of(self.ui.call("project.git.stage", {"path": sub}))
        reply = result_of(self.ui.call("project.git.commit", {"path": sub, "message": "  first commit \n"}))
        head = git(repo, "rev-parse", "HEAD").strip()
        self.assertEqual(set(reply), {"ok", "root", "commit", "commit_short", "stdout", "stderr", "transport"})
        self.assertEqual((reply["ok"], reply["root"], reply["transport"]), (True, repo + "/", "rpc"))
        self.assertEqual(reply["commit"], head)
        self.assertEqual(reply["commit_short"], head[:12])
        self.assertIn("first commit", reply["stdout"])
        self.assertEqual(git(repo, "log", "-1", "--format=%s"), "first commit\n")
        self.assertEqual(porcelain(repo), [])

    def test_outside_any_repository(self):
        plain = os.path.join(self.tmp, "plain")
        os.makedirs(plain)
        for method, params in [("project.git.stage", {"paths": ["a"]}), ("project.git.unstage", {}),
                               ("project.git.restore", {}), ("project.git.commit", {"message": "m"}),
                               ("project.git.remote", {"action": "fetch"})]:
            with self.subTest(method=method):
                ack = self.ui.call(method, {"path": plain, **params})
                self.assertEqual(error_of(ack), internal("No git repository found from " + plain))


class ProjectGitJson(ProjectGitActions, unittest.TestCase):
    parser = "json"


class ProjectGitMsgpack(ProjectGitActions, unittest.TestCase):
    parser = "msgpack"


class AskForPassword(http.server.BaseHTTPRequestHandler):
    """A git remote over HTTP that wants credentials for everything."""

    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="git"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET

    def log_message(self, *args):
        pass


class RemoteActions(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zel-uigit-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self, env=None, parser="json"):
        ui = UiClient(parser, env)
        self.addCleanup(ui.close)
        return ui

    def test_pull_fetch_push_and_refused_actions(self):
        ui = self.start()
        origin = os.path.join(self.tmp, "origin.git")
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", origin], env=GIT_ENV, check=True)
        seed = make_repo(os.path.join(self.tmp, "seed"), {"a.txt": "a\n"})
        git(seed, "push", "-q", origin, "main")
        work = os.path.join(self.tmp, "work")
        subprocess.run(["git", "clone", "-q", origin, work], env=GIT_ENV, check=True)
        git(work, "config", "user.name", "Tester")
        git(work, "config", "user.email", "t@example.com")
        write(os.path.join(seed, "a.txt"), "a2\n")
        git(seed, "commit", "-q", "-am", "second")
        git(seed, "push", "-q", origin, "main")

        for action in ("Pull", "pul", "fetch --all", "push -f"):
            with self.subTest(action=action):
                self.assertEqual(error_of(ui.call("project.git.remote", {"path": work, "action": action})),
                                 internal("Unsupported remote Git action"))
        for params in ({"path": work}, {"path": work, "action": "  "}, {"path": work, "action": ["pull"]}):
            self.assertEqual(error_of(ui.call("project.git.remote", params)),
                             {"code": -32602, "message": "action is required"})

        # The trimmed action is the one run and the one named in the reply.
        reply = result_of(ui.call("project.git.remote", {"path": work, "action": "  pull \n"}))
        self.assertEqual(set(reply), {"ok", "root", "action", "stdout", "stderr", "transport"})
        self.assertEqual((reply["ok"], reply["root"], reply["action"], reply["transport"]),
                         (True, work + "/", "pull", "rpc"))
        self.assertEqual(git(work, "rev-parse", "HEAD"), git(seed, "rev-parse", "HEAD"))

        # A pull that cannot fast-forward fails with git's own words.
        write(os.path.join(seed, "a.txt"), "a3\n")
        git(seed, "commit", "-q", "-am", "third")
        git(seed, "push", "-q", origin, "main")
        write(os.path.join(work, "b.txt"), "b\n")
        git(work, "add", "b.txt")
        git(work, "commit", "-q", "-m", "local")
        error = error_of(ui.call("project.git.remote", {"path": work, "action": "pull"}))
        self.assertEqual(error["code"], -32603)
        self.assertTrue(error["message"].startswith("git pull --ff-only failed: "), error)

        self.assertEqual(result_of(ui.call("project.git.remote", {"path": work, "action": "fetch"}))["action"],
                         "fetch")
        git(work, "rebase", "-q", "origin/main")
        self.assertEqual(result_of(ui.call("project.git.remote", {"path": work, "action": "push"}))["action"], "push")
        self.assertEqual(git(origin, "rev-parse", "main"), git(work, "rev-parse", "HEAD"))

    def test_a_remote_asking_for_a_password_fails_at_once(self):
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AskForPassword)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        ui = self.start()
        work = make_repo(os.path.join(self.tmp, "work"), {"a.txt": "a\n"})
        git(work, "remote", "add", "origin", f"http://127.0.0.1:{httpd.server_address[1]}/repo.git")
        git(work, "config", "branch.main.remote", "origin")
        git(work, "config", "branch.main.merge", "refs/heads/main")
        for action in ("push", "fetch"):
            with self.subTest(action=action):
                began = time.monotonic()
                error = error_of(ui.call("project.git.remote", {"path": work, "action": action}))
                self.assertLess(time.monotonic() - began, 10)
                self.assertEqual(error["code"], -32603)
                self.assertTrue(error["message"].startswith(f"git {action} failed: "), error)
                self.assertIn("terminal prompts disabled", error["message"])

    def test_remote_actions_running_at_once_are_capped(self):
        # An ssh transport that stays silent for a while: each fetch holds its
        # place until the helper ends.
        ui = self.start(env={"GIT_SSH_COMMAND": "sh -c 'sleep 3' ssh"})
        work = make_repo(os.path.join(self.tmp, "work"), {"a.txt": "a\n"})
        git(work, "remote", "add", "origin", "ssh://example.invalid/repo.git")

        fetch = ("project.git.remote", {"path": work, "action": "fetch"})
        began = time.monotonic()
        acks = ui.burst([fetch] * 5)
        errors = [error_of(ack) for ack in acks]
        busy = [e for e in errors if e["message"].startswith("Too many remote Git operations are running")]
        ran = [e for e in errors if e["message"].startswith("git fetch failed")]
        self.assertEqual((len(busy), len(ran)), (1, 4), errors)
        self.assertGreater(time.monotonic() - began, 2.5)
        # The places are given back when git ends: all run again, and the
        # waits overlap rather than queue.
        began = time.monotonic()
        acks = ui.burst([fetch] * 4)
        self.assertTrue(all(error_of(a)["message"].startswith("git fetch failed") for a in acks), acks)
        self.assertLess(time.monotonic() - began, 8)

    def test_the_server_stops_without_waiting_for_a_hanging_remote(self):
        ui = self.start(env={"GIT_SSH_COMMAND": "sh -c 'sleep 12' ssh"})
        work = make_repo(os.path.join(self.tmp, "work"), {"a.txt": "a\n"})
        git(work, "remote", "add", "origin", "ssh://example.invalid/repo.git")
        # Sent, not answered yet.
        frame = {"nsp": NSP, "event": "rpc", "args": [ui.request("project.git.remote", {"path": work, "action": "fetch"})]}
        self.assertEqual(ui.client.call("burst", calls=[frame], ack_timeout=1000)["acks"], [None])
        began = time.monotonic()
        ui.server.stop()
        self.assertLess(time.monotonic() - began, 8)

    def test_git_variables_of_the_server_do_not_steer_the_actions(self):
        # The server runs with another repository named in its environment;
        # the actions still work on the repository holding the start folder.
        decoy = make_repo(os.path.join(self.tmp, "decoy"), {"d.txt": "d\n"})
        write(os.path.join(decoy, "d.txt"), "d2\n")
        ui = self.start(env={"GIT_DIR": os.path.join(decoy, ".git"), "GIT_WORK_TREE": decoy,
                             "GIT_INDEX_FILE": os.path.join(decoy, ".git", "index")})
        repo = make_repo(os.path.join(self.tmp, "repo"), {"a.txt": "a\n"})
        write(os.path.join(repo, "a.txt"), "a2\n")
        write(os.path.join(repo, "n.txt"), "n\n")

        self.assertEqual(result_of(ui.call("project.git.stage", {"path": repo, "paths": ["a.txt"]}))["root"],
                         repo + "/")
        self.assertEqual(sorted(porcelain(repo)), ["?? n.txt", "M  a.txt"])
        result_of(ui.call("project.git.commit", {"path": repo, "message": "m"}))
        self.assertEqual(git(repo, "log", "-1", "--format=%s"), "m\n")
        result_of(ui.call("project.git.restore", {"path": repo}))
        self.assertEqual(porcelain(repo), [])
        # The decoy is as it was.
        self.assertEqual(porcelain(decoy), [" M d.txt"])
        self.assertEqual(git(decoy, "log", "--format=%s"), "start\n")


if __name__ == "__main__":
    unittest.main()
