"""Starts the built zel-server on a free loopback port with temporary
directories, and talks to it the way its clients do."""

import atexit
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_adapter"))
import fake_adapter_setup as fake_adapter  # noqa: E402  (re-exported for the tests)

SERVER_BIN = os.environ.get("ZEL_SERVER_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "server", "zel-server")


PEERS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")

# What the build under test costs: CTest sets these for the sanitized build,
# whose binaries run a few times slower and hold more memory (shadow memory,
# redzones, the allocator's quarantine). A check of how long something may
# take or how much memory it may hold scales its limit by these; deadlines
# that only bound a wait for an event need no scaling.
TIME_FACTOR = float(os.environ.get("ZEL_TEST_TIME_FACTOR") or 1)
MEMORY_FACTOR = float(os.environ.get("ZEL_TEST_MEMORY_FACTOR") or 1)


def scaled(seconds):
    """A time limit of the Release build, as it holds for the build under test."""
    return seconds * TIME_FACTOR


def runtime_env():
    """The sanitizer settings the test run was given, for the environment of
    a process a test starts with an environment of its own."""
    return {k: os.environ[k] for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ}

# Every server started and not closed yet; whatever a test leaves running
# (a peer died first, set-up failed half-way) is killed when Python exits.
_live_servers = set()


@atexit.register
def _kill_leftover_servers():
    for server in list(_live_servers):
        server.close()


def require_npm_peers():
    """Fails with a set-up error, not a MODULE_NOT_FOUND in the middle of a
    test, when the npm peers of tests/peers are not installed."""
    with open(os.path.join(PEERS_DIR, "package.json")) as f:
        wanted = json.load(f)["dependencies"]
    missing = [name for name in wanted
               if not os.path.isfile(os.path.join(PEERS_DIR, "node_modules", name, "package.json"))]
    if shutil.which("node") is None:
        missing.insert(0, "node (Node.js)")
    if missing:
        raise RuntimeError("test set-up: npm test peers missing (" + ", ".join(missing) +
                           "); run scripts/setup to install them")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process. `env` adds to a clean environment whose HOME and
    directories point into a fresh temporary folder."""

    def __init__(self, env=None, args=(), port=None, static_files=None):
        self.tmp = tempfile.mkdtemp(prefix="zel-it-")
        self.home = os.path.join(self.tmp, "home")
        self.static_dir = os.path.join(self.tmp, "static")
        os.makedirs(self.home)
        os.makedirs(self.static_dir)
        for rel, content in (static_files or {}).items():
            path = os.path.join(self.static_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())
        self.port = port or free_port()
        # A port picked here may be taken (by another test's client
        # connection, say) before the server binds it: start() then moves on
        # to another one. A port the test chose is kept.
        self._port_picked = not port and "ZEL_RS_PORT" not in (env or {})
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "ZEL_RS_PORT": str(self.port),
            "ZEL_RS_STATIC_DIR": self.static_dir,
            "ZEL_RS_EXTENSIONS_DIR": os.path.join(self.tmp, "extensions"),
            "RH_FRAMEWORK_URL": "http://127.0.0.1:9",
            **runtime_env(),
        }
        self.env.update(env or {})
        self.env = {k: v for k, v in self.env.items() if v is not None}
        given = self.env["ZEL_RS_PORT"].lstrip("+")
        if given.isdigit() and int(given) != 0:
            self.port = int(given)
        self.args = list(args)
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()

    # -- process -----------------------------------------------------------
    def start(self, wait=True):
        for attempt in range(5):
            self.proc = subprocess.Popen([SERVER_BIN, *self.args], env=self.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
            _live_servers.add(self)
            self.stderr_lines = []
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
            # Standard error is drained too: a full pipe would stall the server.
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True).start()
            if not wait:
                return self
            try:
                self.wait_for_log("starting zel-rs server", timeout=scaled(15))
                self._wait_connectable(timeout=scaled(10))
                return self
            except BaseException:
                if attempt < 4 and self._lost_its_port():
                    self.port = free_port()
                    self.env["ZEL_RS_PORT"] = str(self.port)
                    with self._lock:
                        self.lines.clear()
                    continue
                self.close()
                raise

    def _lost_its_port(self):
        """The server exited because the port picked for it was taken."""
        if not self._port_picked or self.proc.poll() is None:
            return False
        time.sleep(0.1)  # the pumps read what is left
        return "Address already in use" in self.stderr_text()

    def _pump(self, stream, into):
        try:
            for line in stream:
                with self._lock:
                    into.append(line.rstrip("\n"))
        except (OSError, ValueError):
            pass  # a test closed the stream

    def stderr_text(self):
        with self._lock:
            return "\n".join(self.stderr_lines)

    def _wait_connectable(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("server did not accept connections")

    def log_text(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_for_log(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.log_text():
                return
            if self.proc.poll() is not None:
                time.sleep(0.1)
                if needle in self.log_text():
                    return
                time.sleep(0.1)
                raise AssertionError(f"server exited ({self.proc.returncode}) before logging {needle!r}:\n"
                                     f"{self.log_text()}\n{self.stderr_text()}")
            time.sleep(0.02)
        raise AssertionError(f"no {needle!r} in log:\n{self.log_text()}")

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Signals the server and returns (exit status, seconds taken)."""
        if self.proc is None or self.proc.poll() is not None:
            return (self.proc.returncode if self.proc else None), 0.0
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        return code, time.monotonic() - t0

    def close(self):
        _live_servers.discard(self)
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- HTTP --------------------------------------------------------------
    def request(self, method, path, body=None, headers=None):
        """One request on a fresh connection: (status, headers dict with
        lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, data
        finally:
            conn.close()

    def raw(self, data, read_timeout=5):
        """Sends raw bytes and returns everything the server sends back until
        it closes or goes quiet."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=read_timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                pass
            return b"".join(chunks)


class ServerTestCase(unittest.TestCase):
    """A test class sharing one running server across its tests."""

    server_env = None
    static_files = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env=cls.server_env, static_files=cls.static_files).start()
        # Runs even when a later part of a subclass's set-up fails.
        cls.addClassCleanup(cls.server.close)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()


def memory_bytes(server, field="VmRSS"):
    """A memory figure of the server process from /proc (VmRSS, or VmHWM for
    its resident peak so far), in bytes."""
    with open(f"/proc/{server.proc.pid}/status") as f:
        for row in f:
            if row.startswith(field + ":"):
                return int(row.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def wait_until(predicate, timeout=5.0, step=0.02):
    """Polls `predicate` until it gives a true value or `timeout` passes; the
    last value either way."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class NodePeer:
    """A Node script that takes JSON commands on stdin ({"id", "op", ...}) and
    answers each with one JSON line carrying the same id; a "fault" key in an
    answer fails the call."""

    def __init__(self, script, name="node peer", command=None, env=None):
        """`command` runs another program that speaks the same protocol in
        place of `node script`, with `env` as its environment."""
        if command is None:
            require_npm_peers()
            command = ["node", script]
        self.name = name
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.replies = {}
        self.errors = []
        self.cond = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            reply = json.loads(line)
            with self.cond:
                self.replies[reply.pop("id")] = reply
                self.cond.notify_all()

    def call(self, op, timeout=20, **args):
        with self.cond:
            cid = self.next_id
            self.next_id += 1
        command = {"id": cid, "op": op, **{k: v for k, v in args.items() if v is not None}}
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: cid in self.replies, timeout):
                raise AssertionError(f"{self.name} gave no answer to {op} {args}: {''.join(self.errors)}")
            reply = self.replies.pop(cid)
        if "fault" in reply:
            raise AssertionError(f"{self.name} failed {op}: {reply['fault']}")
        return reply

    def close(self):
        try:
            self.call("close", timeout=5)
        except (AssertionError, OSError, ValueError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()
