"""The start-up that the tests share: the built server with the fake adapter,
the extensions it knows, and Node web clients joined to the namespaces under
test; the server with one client on "/rpc/ui"; temporary folders, the git work
tree the agent edit tests track, and the server's child processes."""

import json
import os
import shutil
import subprocess
import tempfile

from harness import Server, wait_until, fake_adapter
from test_socketio import NodeClient

UI_NSP = "/rpc/ui"


def write(path, content):
    """Writes text, or a value as JSON, making the folders on the way."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content if isinstance(content, str) else json.dumps(content))


def scratch_dir(prefix, cleanup):
    """A new temporary folder (by its real path), removed by `cleanup`: a
    test's addCleanup or a class's addClassCleanup."""
    path = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
    cleanup(shutil.rmtree, path, True)
    return path


class AdapterServer:
    """The server with `manifests` in its extensions folder and the fake
    adapter scripted by `script`, and `clients` Node clients, each joined to
    every namespace of `namespaces` (and watching them when `watch`).

    `env` adds to the server's environment; with `data` the server keeps its
    conversations in the temporary folder's "data". `prepare(self)` runs
    before the server starts. Start-up waits for the adapter as `ready` says:
    "warm_up" for its start-up warm-up request, "feed" for the feed file of an
    adapter that follows one, None for no wait."""

    def __init__(self, parser, namespaces, manifests, script, clients=2, watch=True, env=None, data=True,
                 prepare=None, ready="warm_up"):
        self.server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser, "ZEL_RS_PYTHON_BIN": "/usr/bin/python3",
                                  "ZEL_RS_ADAPTER_CODEC": "json", **(env or {})})
        self.tmp = self.server.tmp
        self.parser = parser
        self.namespaces = list(namespaces)
        self.watch = watch
        if data:
            self.data = os.path.join(self.tmp, "data")
            self.server.env["ZEL_RS_DATA_DIR"] = self.data
        self.extensions = os.path.join(self.tmp, "extensions")
        os.makedirs(self.extensions, exist_ok=True)
        for name, manifest in manifests.items():
            write(os.path.join(self.extensions, name, "manifest.json"), manifest)
        # The adapter runs as a module of the extensions folder's parent.
        self.fake_log = fake_adapter.install(self.tmp, script)
        self.feed_path = os.path.join(self.tmp, "fake_feed.jsonl")
        if prepare:
            prepare(self)
        self.server.start()
        self.clients = []
        self.next_id = 0
        try:
            for _ in range(clients):
                self.clients.append(self.connect())
            if ready == "warm_up":
                # The tests count what their own requests send after it.
                assert wait_until(lambda: any(m == "extension.warm_up" for m, _ in self.adapter_requests()), 15)
            elif ready == "feed":
                assert wait_until(lambda: os.path.exists(self.feed_path), 15), "the fake adapter never started"
        except BaseException:
            self.close()
            raise

    def connect(self):
        """One more Node client, joined to the namespaces."""
        client = NodeClient(self.server.port, self.parser, transports=["websocket"])
        try:
            for nsp in self.namespaces:
                assert client.call("connect", nsp=nsp).get("connected")
                if self.watch:
                    client.call("watch", nsp=nsp)
        except BaseException:
            client.close()
            raise
        return client

    def restart(self):
        """Stops the server and starts it again on the same folders, with as
        many clients as before."""
        count = len(self.clients)
        for c in self.clients:
            c.close()
        self.server.stop()
        self.server.start()
        self.clients = [self.connect() for _ in range(count)]

    def close(self):
        for c in self.clients:
            c.close()
        self.server.stop()
        self.server.close()

    def rpc(self, method, params=None, client=0, nsp=None, **envelope):
        """The acknowledgement of one JSON-RPC request ("params" left out when
        None; `envelope` adds other members)."""
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method, **envelope}
        if params is not None:
            request["params"] = params
        reply = self.clients[client].rpc(nsp or self.namespaces[0], request, ack_timeout=10000)
        assert "ack" in reply, (method, params, reply)
        return reply["ack"]

    def adapter_requests(self):
        return fake_adapter.requests(self.fake_log)

    def new_requests(self, action):
        return fake_adapter.new_requests(self.fake_log, action)

    def feed(self, *notifications):
        """The adapter writes these in one write, in order."""
        with open(self.feed_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(list(notifications)) + "\n")

    def notifications(self, client, nsp=None, timed=False):
        """(method, params) of every "rpc.notify" the client got so far on
        `nsp` (the first namespace by default); with `timed`, the arrival in
        ms first."""
        events = self.clients[client].call("events", nsp=nsp or self.namespaces[0])["events"]
        return [((e["at"],) if timed else ()) + (e["args"][0]["method"], e["args"][0]["params"])
                for e in events if e["event"] == "rpc.notify"]

    def create_conversation(self, **fields):
        """A conversation made over HTTP; its record."""
        status, _, body = self.server.request("POST", "/api/conversations", json.dumps(fields),
                                              {"Content-Type": "application/json"})
        assert status == 200, (status, body)
        return json.loads(body)

    def path(self, *parts):
        """A conversation's folder, or a file in it: path(cid, "meta.json")."""
        return os.path.join(self.data, "conversations", *parts)

    def meta(self, cid):
        """A conversation's stored record."""
        with open(self.path(cid, "meta.json"), encoding="utf-8") as f:
            return json.load(f)

    def transcript(self, cid):
        """A conversation's stored rows; none before the file exists."""
        try:
            # Complete lines only: a large append can be read while the
            # server is still writing it.
            with open(self.path(cid, "transcript.jsonl"), "rb") as f:
                lines = f.read().split(b"\n")[:-1]
            return [json.loads(line) for line in lines if line.strip()]
        except FileNotFoundError:
            return []


class UiClient:
    """A server and one Node client on "/rpc/ui"; `env` adds to the server's
    environment."""

    def __init__(self, parser, env=None):
        self.server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser, **(env or {})}).start()
        try:
            self.client = NodeClient(self.server.port, parser, transports=["websocket"])
            assert self.client.call("connect", nsp=UI_NSP).get("connected")
        except BaseException:
            self.server.close()
            raise
        self.next_id = 0

    def request(self, method, params):
        self.next_id += 1
        return {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}

    def call(self, method, params, timeout_ms=20000):
        reply = self.client.rpc(UI_NSP, self.request(method, params), ack_timeout=timeout_ms)
        assert "ack" in reply, (method, params, reply)
        return reply["ack"]

    def burst(self, calls, timeout_ms=30000):
        """Sends the requests at once; their acknowledgements in order."""
        frames = [{"nsp": UI_NSP, "event": "rpc", "args": [self.request(m, p)]} for m, p in calls]
        return self.client.call("burst", calls=frames, ack_timeout=timeout_ms, timeout=timeout_ms / 1000 + 10)["acks"]

    def close(self):
        self.client.close()
        self.server.stop()
        self.server.close()


class UiCase:
    """A test class's one UI client, on the parser its subclass names, and a
    scratch folder (`tmp`) for each test, named after `scratch_prefix`."""

    parser = None
    scratch_prefix = "zel-ui-"

    @classmethod
    def setUpClass(cls):
        cls.ui = UiClient(cls.parser)
        cls.addClassCleanup(cls.ui.close)

    def setUp(self):
        self.tmp = scratch_dir(self.scratch_prefix, self.addCleanup)


def result_of(ack):
    assert "result" in ack, ack
    return ack["result"]


def error_of(ack):
    assert "error" in ack, ack
    return ack["error"]


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout


def committed_repo(parent):
    """A git work tree "repo" under `parent` with src/x.txt committed: the
    tree's path, the file's path and its committed bytes."""
    repo = os.path.realpath(os.path.join(parent, "repo"))
    os.makedirs(os.path.join(repo, "src"))
    git(repo, "init", "-q")
    target = os.path.join(repo, "src", "x.txt")
    with open(target, "w") as f:
        f.write("one\ntwo\nthree\n")
    git(repo, "add", ".")
    git(repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "first")
    with open(target, "rb") as f:
        return repo, target, f.read()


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
