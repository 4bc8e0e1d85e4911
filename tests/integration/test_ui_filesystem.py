"""The file browser's methods of "/rpc/ui" on the built binary, through the
npm socket.io-client with both parsers, on real folders: "filesystem.home"
and "filesystem.list"."""

import os
import shutil
import signal
import stat
import tempfile
import threading
import time
import unittest

from harness import Server, wait_until
from test_socketio import NodeClient
from test_ui_project_git import UiClient, error_of, make_repo, result_of, write

NSP = "/rpc/ui"
GIT = shutil.which("git")
RG = shutil.which("rg")


def items_of(reply):
    """The items as (type, path, is_symlink) in reply order."""
    return [(item["type"], item["path"], item["is_symlink"]) for item in reply["items"]]


def children_of(pid):
    """The processes whose parent is `pid`: {child pid: (command, state)}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        # The command sits in parentheses and may hold blanks.
        command = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found[int(entry)] = (command, fields[0])
    return found


def alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2:].split()[0] != "Z"


def bin_dir(parent, programs):
    """A folder for PATH holding `programs`: name -> a real program to link,
    or the text of a shell script."""
    path = os.path.join(parent, "bin")
    os.makedirs(path, exist_ok=True)
    for name, what in programs.items():
        target = os.path.join(path, name)
        if what.startswith("/"):
            os.symlink(what, target)
        else:
            write(target, what)
            os.chmod(target, 0o755)
    return path


class Listing:
    """"filesystem.home" and "filesystem.list"; run per parser below."""

    parser = None

    @classmethod
    def setUpClass(cls):
        cls.ui = UiClient(cls.parser)
        cls.addClassCleanup(cls.ui.close)

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="zel-uifs-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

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


if __name__ == "__main__":
    unittest.main()
