"""The file browser's methods of "/rpc/ui" on the built binary, through the
npm socket.io-client with both parsers, on real folders, git repositories
and `rg`: "filesystem.home", "filesystem.list" and "filesystem.search",
the search without rg, on a 100,000-file tree, and its children when the
client leaves or the server stops."""

import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

from fixtures import UiCase, UiClient, alive, bin_dir, children_of, error_of, result_of, scratch_dir, write
from harness import wait_until
from test_ui_project_git import make_repo

NSP = "/rpc/ui"
GIT = shutil.which("git")
RG = shutil.which("rg")


def items_of(reply):
    """The items as (type, path, is_symlink) in reply order."""
    return [(item["type"], item["path"], item["is_symlink"]) for item in reply["items"]]


class Listing(UiCase):
    """"filesystem.home" and "filesystem.list"; run per parser below."""

    scratch_prefix = "zel-uifs-"

    def call(self, method, params):
        return self.ui.call(method, params)

    def test_home_is_the_servers_home(self):
        self.assertEqual(result_of(self.call("filesystem.home", {})),
                         {"ok": True, "home": self.ui.server.home, "transport": "rpc"})

    def test_entries_are_typed_by_what_they_lead_to_and_sorted(self):
        d = os.path.join(self.tmp, "list")
        os.makedirs(os.path.join(d, "sub_dir"))
        for name in ("file.txt", "b", "C"):
            write(os.path.join(d, name), "x")
        os.symlink(os.path.join(d, "sub_dir"), os.path.join(d, "dir_link"))
        os.symlink(os.path.join(d, "file.txt"), os.path.join(d, "file_link"))
        os.symlink(os.path.join(d, "missing"), os.path.join(d, "broken"))
        os.mkfifo(os.path.join(d, "fifo"))

        reply = result_of(self.call("filesystem.list", {"path": d}))
        self.assertEqual(reply["path"], d)
        self.assertEqual(reply["parent"], self.tmp)
        self.assertEqual(reply["transport"], "rpc")
        self.assertEqual(
            [(i["name"], i["type"], i["is_symlink"]) for i in reply["items"]],
            [("dir_link", "directory", True), ("sub_dir", "directory", False),
             ("b", "file", False), ("broken", "symlink", True), ("C", "file", False), ("fifo", "other", False),
             ("file.txt", "file", False), ("file_link", "file", True)])
        self.assertEqual(reply["items"][0], {"name": "dir_link", "path": os.path.join(d, "dir_link"),
                                             "type": "directory", "is_symlink": True})

    def test_paths_resolve_as_asked(self):
        home = self.ui.server.home
        os.makedirs(os.path.join(home, "src"), exist_ok=True)
        write(os.path.join(self.tmp, "b", "in_b.txt"), "x")
        os.makedirs(os.path.join(self.tmp, "a"))
        dotted = self.tmp + "/a/../b/"
        cases = [
            ({}, home, os.path.dirname(home)),
            ({"path": "~"}, home, os.path.dirname(home)),
            ({"path": " ~/src "}, home + "/src", home),
            ({"path": 42}, home, os.path.dirname(home)),
            # Dots and the trailing slash stay as sent.
            ({"path": dotted}, dotted, self.tmp + "/a/.."),
            ({"path": "/"}, "/", None),
        ]
        for params, path, parent in cases:
            with self.subTest(params=params):
                reply = result_of(self.call("filesystem.list", params))
                self.assertEqual((reply["path"], reply["parent"]), (path, parent))
        reply = result_of(self.call("filesystem.list", {"path": dotted}))
        self.assertEqual(items_of(reply), [("file", dotted + "in_b.txt", False)])

    def test_what_is_no_folder_is_refused(self):
        write(os.path.join(self.tmp, "file"), "x")
        cases = [
            (os.path.join(self.tmp, "missing"), {"code": -32044, "message": "Path not found"}),
            (os.path.join(self.tmp, "file"), {"code": -32602, "message": "Path is not a directory"}),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                self.assertEqual(error_of(self.call("filesystem.list", {"path": path})), error)


class ListingJson(Listing, unittest.TestCase):
    parser = "json"


class ListingMsgpack(Listing, unittest.TestCase):
    parser = "msgpack"


class Search:
    """"filesystem.search" with rg; run per parser below."""

    parser = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch_dir("zel-uifs-search-", cls.addClassCleanup)
        # 1,100 matching files, no folder matching: the limits show exactly.
        cls.plain = os.path.join(cls.tmp, "plain")
        for i in range(1100):
            write(os.path.join(cls.plain, f"d{i % 10}", f"f{i:04}.txt"), "")
        cls.config = os.path.join(cls.tmp, "config")
        write(os.path.join(cls.config, "config-marker.txt"), "")
        cls.ui = UiClient(cls.parser, {"ZEL_RS_CONFIG_DIR": cls.config})
        cls.addClassCleanup(cls.ui.close)

    def search(self, params):
        return self.ui.call("filesystem.search", params)

    def test_a_blank_query_answers_nothing_before_looking(self):
        empty = {"ok": True, "root": None, "items": [], "transport": "rpc"}
        for params in ({}, {"query": "  "}, {"query": 5}, {"query": "", "root": "/nowhere/at/all"}):
            with self.subTest(params=params):
                self.assertEqual(result_of(self.search(params)), empty)

    def test_refusals(self):
        write(os.path.join(self.tmp, "a_file"), "")
        cases = [
            ({"query": "("}, -32602, "Invalid regex: "),
            ({"query": "x", "root": os.path.join(self.tmp, "missing")}, -32044, "Root not found"),
            ({"query": "x", "root": os.path.join(self.tmp, "a_file")}, -32602, "Root is not a directory"),
        ]
        for params, code, message in cases:
            with self.subTest(params=params):
                error = error_of(self.search(params))
                self.assertEqual(error["code"], code)
                self.assertTrue(error["message"].startswith(message), error)
                self.assertNotIn("data", error)

    def test_the_limit_is_a_non_negative_integer(self):
        cases = [(None, 200), (0, 1), (1, 1), (5000, 1000), (-3, 200), (2.5, 200), ("7", 200)]
        for limit, count in cases:
            with self.subTest(limit=limit):
                params = {"query": r"\.txt$", "root": self.plain}
                if limit is not None:
                    params["limit"] = limit
                reply = result_of(self.search(params))
                self.assertEqual(reply["root"], self.plain)
                self.assertEqual(len(reply["items"]), count)
                paths = [item["path"] for item in reply["items"]]
                self.assertEqual(len(set(paths)), count)
                self.assertEqual([i["name"].lower() for i in reply["items"]],
                                 sorted(i["name"].lower() for i in reply["items"]))

    def test_a_repository_is_searched_from_its_top(self):
        repo = make_repo(os.path.join(self.tmp, "repo"), {
            "README.md": "", "docs/readme/guide.txt": "", "docs/notes.txt": "", "src/main.c": ""})
        reply = result_of(self.search({"query": "readme", "root": os.path.join(repo, "src")}))
        self.assertEqual(reply["root"], repo)
        # The folder that matches once, though two files lie under docs/;
        # docs/ itself does not match and is not listed.
        self.assertEqual(items_of(reply), [
            ("directory", f"{repo}/docs/readme", False),
            ("file", f"{repo}/docs/readme/guide.txt", False),
            ("file", f"{repo}/README.md", False)])
        self.assertEqual(reply["items"][1]["name"], "guide.txt")

    def test_the_root_defaults_to_the_configuration_folder(self):
        reply = result_of(self.search({"query": "marker"}))
        self.assertEqual(reply["root"], self.config)
        self.assertEqual(items_of(reply), [("file", f"{self.config}/config-marker.txt", False)])

    def test_a_match_in_the_roots_own_path_matches_everything_up_to_the_limit(self):
        reply = result_of(self.search({"query": os.path.basename(self.plain), "root": self.plain, "limit": 15}))
        self.assertEqual(len(reply["items"]), 15)
        kinds = [item["type"] for item in reply["items"]]
        # Sorted: folders first.
        self.assertEqual(kinds, sorted(kinds, key=lambda kind: kind != "directory"))


class SearchJson(Search, unittest.TestCase):
    parser = "json"


class SearchMsgpack(Search, unittest.TestCase):
    parser = "msgpack"


class SearchWithoutRg(unittest.TestCase):
    """The walk that stands in for rg: the same items, never inside .git, and
    an answer through a link loop."""

    def setUp(self):
        self.tmp = scratch_dir("zel-uifs-walk-", self.addCleanup)

    def test_the_walk_finds_what_rg_finds(self):
        repo = make_repo(os.path.join(self.tmp, "repo"), {
            "README.md": "", "docs/readme/guide.txt": "", "src/engine.c": "", "src/deep/er/file.h": ""})
        no_rg = bin_dir(self.tmp, {"git": GIT})
        for query in ("e", "readme", "^src/"):
            with self.subTest(query=query):
                found = {}
                for name, env in (("rg", None), ("walk", {"PATH": no_rg})):
                    ui = UiClient("json", env)
                    try:
                        found[name] = result_of(ui.call("filesystem.search", {"query": query, "root": repo}))
                    finally:
                        ui.close()
                self.assertEqual(found["walk"], found["rg"])
                self.assertTrue(found["walk"]["items"])
                for item in found["walk"]["items"]:
                    self.assertNotIn("/.git", item["path"])

    def test_a_link_loop_answers(self):
        root = os.path.join(self.tmp, "loop")
        write(os.path.join(root, "a", "one.txt"), "")
        os.symlink(root, os.path.join(root, "a", "back_to_top"))
        os.symlink(os.path.join(root, "b"), os.path.join(root, "c"))
        os.symlink(os.path.join(root, "c"), os.path.join(root, "b"))
        ui = UiClient("msgpack", {"PATH": bin_dir(self.tmp, {"git": GIT})})
        try:
            started = time.monotonic()
            # The query is matched against whole paths, so it must not be
            # something a random temporary folder name could hold.
            reply = result_of(ui.call("filesystem.search", {"query": r"one\.txt$", "root": root},
                                      timeout_ms=10000))
        finally:
            ui.close()
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(items_of(reply), [("file", f"{root}/a/one.txt", False)])


def slow_search_bin(parent, slow):
    """PATH for a search whose `slow` child ("git" or "rg") never finishes:
    it prints what it must and then sleeps in its own place."""
    scripts = {
        "git": "#!/bin/sh\nexec /bin/sleep 60\n",
        "rg": "#!/bin/sh\necho one.txt\nexec /bin/sleep 60\n",
    }
    return bin_dir(parent, {"git": GIT, "rg": RG, slow: scripts[slow]})


class LargeTree(unittest.TestCase):
    """A git tree of 100,000 files: a small limit stops rg early, a long
    search does not hold up a quick method, and a search's children go with
    its client or the server."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch_dir("zel-uifs-large-", cls.addClassCleanup)
        cls.tree = make_repo(os.path.join(cls.tmp, "tree"), commit=False)
        for d in range(100):
            folder = os.path.join(cls.tree, f"dir{d:03}")
            os.makedirs(folder)
            for f in range(1000):
                open(os.path.join(folder, f"file{f:04}.txt"), "w").close()

    def test_limit_one_answers_without_listing_everything(self):
        ui = UiClient("json")
        try:
            def timed(params):
                started = time.monotonic()
                reply = result_of(ui.call("filesystem.search", {"root": self.tree, **params}, timeout_ms=60000))
                return reply, time.monotonic() - started

            timed({"query": "nothing-matches-this", "limit": 1})  # warm the disk cache
            # The quickest of three each: a busy machine slows single runs
            # by more than the difference this test looks for.
            fulls = [timed({"query": "nothing-matches-this", "limit": 1}) for _ in range(3)]
            firsts = [timed({"query": "file", "limit": 1}) for _ in range(3)]
        finally:
            ui.close()
        everything, full_time = min(fulls, key=lambda r: r[1])
        first, first_time = min(firsts, key=lambda r: r[1])
        self.assertEqual(everything["items"], [])
        self.assertEqual(len(first["items"]), 1)
        # One match ends the listing: well under the time of a search that
        # goes through all 100,000 names.
        self.assertLess(first_time, full_time * 0.6, (first_time, full_time))
        self.assertLess(first_time, 2.0)

    def test_a_long_search_does_not_hold_up_a_quick_method(self):
        ui = UiClient("msgpack")
        try:
            done = {}

            def search():
                ui.call("filesystem.search", {"query": "nothing-matches-this", "root": self.tree}, timeout_ms=60000)
                done["search"] = time.monotonic()

            worker = threading.Thread(target=search)
            worker.start()
            time.sleep(0.05)
            self.assertEqual(result_of(ui.call("filesystem.home", {}))["home"], ui.server.home)
            done["home"] = time.monotonic()
            worker.join(60)
        finally:
            ui.close()
        self.assertLess(done["home"], done["search"])

    def run_until_children(self, slow, end):
        """Starts a search whose `slow` child hangs, ends it by `end` ("leave"
        or "stop") once the child runs, and returns the server's search
        children seen while it ran."""
        scratch = tempfile.mkdtemp(dir=self.tmp)
        ui = UiClient("json", {"PATH": slow_search_bin(scratch, slow)})
        server, client = ui.server, ui.client
        try:
            request = ui.request("filesystem.search", {"query": "one", "root": self.tree})
            worker = threading.Thread(target=lambda: client.rpc(NSP, request, ack_timeout=10000), daemon=True)
            worker.start()
            running = wait_until(lambda: {pid for pid, (_, state) in children_of(server.proc.pid).items()
                                          if state != "Z"}, 10)
            self.assertTrue(running, "the search started no child")
            if end == "leave":
                client.call("disconnect", nsp=NSP)
            else:
                server.stop(signal.SIGTERM)
            time.sleep(1)
            return running, server
        except BaseException:
            server.close()
            raise
        finally:
            client.close()

    def test_the_children_go_when_the_client_leaves_or_the_server_stops(self):
        for slow in ("git", "rg"):
            for end in ("leave", "stop"):
                with self.subTest(slow=slow, end=end):
                    running, server = self.run_until_children(slow, end)
                    try:
                        self.assertEqual([pid for pid in running if alive(pid)], [])
                        if end == "leave":
                            self.assertEqual(children_of(server.proc.pid), {})
                    finally:
                        server.close()


if __name__ == "__main__":
    unittest.main()
