"""The adapter as a pipe shell of the native process framework, on the built
binary: any Cairn setting starts the fake adapter through the framework (its
record, secret, logs and environment checked on disk); a shellspec
that cannot serve falls back to a direct child with exactly one adapter
left; a half-written reply fails the request and the next one starts a new
shell; and a shutdown leaves no adapter running, whatever the child ignores."""

import glob
import json
import os
import stat
import subprocess
import threading
import time
import unittest

from harness import Server, free_port, wait_until, fake_adapter
from test_socketio import NodeClient

NSP = "/rpc/settings"
PYTHON = "/usr/bin/python3"
SECRET = "s3cret"
MANIFESTS = {"alpha": {"id": "alpha", "version": "1"}, "beta": {"id": "beta", "version": "1"}}
SUBGROUPS = ["zel-rs", "extension-adapter", "jsonrpc", "observed"]


class BrineServer:
    """A server with the framework's settings, the fake adapter scripted by
    `script`, optionally a shellspec file, and a Node client on "/rpc/settings"."""

    def __init__(self, codec="json", script=None, shellspec=None, python=PYTHON, env=None, manifests=MANIFESTS):
        self.server = Server(env={"ZEL_RS_PYTHON_BIN": python, "ZEL_RS_ADAPTER_CODEC": codec,
                                  "STOA_SOCKETIO_SERIALIZER": "json", **(env or {})})
        self.tmp = self.server.tmp
        self.cairn = os.path.join(self.tmp, "c")
        self.server.env.update({"CAIRN_BASE_DIR": self.cairn, "CAIRN_REPO_FINGERPRINT": "fp1",
                                "CAIRN_SECRET": SECRET})
        self.server.env.update(env or {})
        for name, manifest in manifests.items():
            path = os.path.join(self.tmp, "extensions", name, "manifest.json")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                json.dump(manifest, f)
        self.fake_log = fake_adapter.install(self.tmp, script or {})
        if shellspec is not None:
            path = os.path.join(self.tmp, "stoa_server_rs", "shellspec", "extension_adapter.yaml")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(shellspec)
        self.client = None
        self.next_id = 0
        self.server.start()
        try:
            self.client = NodeClient(self.server.port, "json", transports=["websocket"])
            assert self.client.call("connect", nsp=NSP).get("connected")
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.client:
            self.client.close()
        self.server.stop()
        self.server.close()

    def call(self, method, params):
        self.next_id += 1
        reply = self.client.rpc(NSP, {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params},
                                ack_timeout=20000)
        assert "ack" in reply, (method, reply)
        return reply["ack"]

    def probe(self, extension_id="alpha"):
        return self.call("extension.debug.probe", {"extension_id": extension_id})

    def requests(self):
        return fake_adapter.requests(self.fake_log)

    def started_adapters(self):
        """The fake adapter's "start" records: one per process it ran as."""
        try:
            with open(self.fake_log) as f:
                return [r for r in map(json.loads, f) if r.get("event") == "start"]
        except FileNotFoundError:
            return []

    def records(self):
        """Every shell record the framework wrote, oldest first."""
        paths = glob.glob(os.path.join(self.cairn, "runtimes", "fp1", "*", "meta", "*", "meta.json"))
        records = []
        for p in paths:
            with open(p) as f:
                records.append(json.load(f))
        return sorted(records, key=lambda r: r["created_at_ms"])

    def live_adapters(self):
        """Pids of the server's children that run Python and are not zombies."""
        out = subprocess.run(["ps", "-o", "pid=,stat=,args=", "--ppid", str(self.server.proc.pid)],
                             capture_output=True, text=True).stdout
        pids = []
        for line in out.splitlines():
            pid, state, args = line.split(None, 2)
            if not state.startswith("Z") and "extension_adapter" in args:
                pids.append(int(pid))
        return pids

    def other_events(self, reply):
        return [(e["method"], e["params"]) for e in reply["result"]["adapter_events"]["other"]]


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


class PipeTransport(unittest.TestCase):

    def test_started_through_the_framework_with_both_codecs(self):
        for codec in ("json", "messagepack"):
            with self.subTest(codec=codec):
                s = BrineServer(codec, script={"on_start": {"stderr": ["to the stderr log only"]}})
                try:
                    self.check_started(s, codec)
                finally:
                    s.close()

    def check_started(self, s, codec):
        # The start-up warm-up initializes the first extension through the pipe.
        self.assertTrue(wait_until(lambda: ("extension.warm_up" in [m for m, _ in s.requests()]), 15),
                        s.server.log_text())
        self.assertEqual([m for m, _ in s.requests()][:2], ["extension.initialize", "extension.warm_up"])
        reply = s.probe()
        self.assertIn("result", reply, reply)

        secret = os.path.join(s.cairn, "runtimes", "fp1", "secret")
        with open(secret) as f:
            self.assertEqual(f.read(), SECRET)
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)

        records = s.records()
        self.assertEqual(len(records), 1, records)
        record = records[0]
        pid = reply["result"]["adapter"]["pid"]
        self.assertEqual(record["pid"], pid)
        self.assertEqual(record["backend"], "pipe")
        self.assertEqual(record["status"], "running")
        self.assertEqual((record["label"], record["spec_id"]), ("extension_adapter", "extension_adapter"))
        self.assertEqual(record["command"], [PYTHON, "-m", "stoa_server_rs.adapters.extension_adapter"])
        self.assertEqual(record["cwd"], s.tmp)
        self.assertEqual(record["subgroups"], SUBGROUPS)
        self.assertEqual(record["log_codecs"], {"stdout": codec, "stderr": "text"})
        self.assertEqual(record["env_overrides"]["CAIRN_SECRET"], "[redacted]")
        self.assertEqual(record["env_overrides"]["ZEL_RS_ADAPTER_CODEC"], codec)
        self.assertNotIn(SECRET, json.dumps(record))
        child = environ(pid)
        self.assertEqual(child[b"CAIRN_SECRET"], SECRET.encode())
        self.assertEqual(child[b"CAIRN_KLV_CHILD"], b"1")

        # The child's stderr goes to its log, not through the server.
        self.assertTrue(wait_until(lambda: "to the stderr log only" in read(record["stderr_log"]), 5))
        self.assertNotIn("to the stderr log only", s.server.log_text() + s.server.stderr_text())
        self.assertNotIn("adapter.stderr", [m for m, _ in s.other_events(reply)])
        # The replies went through the framework's stdout log as well. The log
        # is flushed in bursts: once 250 ms have passed, the next reply that
        # is read flushes what came before it.
        time.sleep(0.3)
        s.probe()
        self.assertGreater(os.path.getsize(record["stdout_log"]), 0)

        started = [p for m, p in s.other_events(reply) if m == "adapter.transport.started"]
        self.assertEqual(started, [{"transport": "brine_framework", "shell_id": record["id"],
                                    "label": "extension_adapter", "spec_id": "extension_adapter"}])
        self.assertEqual(s.live_adapters(), [pid])

    def test_a_shellspec_file_keeps_its_own_choices_but_not_its_log_codecs(self):
        shellspec = "\n".join([
            "version: '1'",
            "shells:",
            "  extension_adapter:",
            "    backend: pipe",
            "    command: ['${PYTHON}', '-m', 'stoa_server_rs.adapters.extension_adapter']",
            "    cwd: '${CWD}/extensions'",
            "    subgroups: [mine]",
            "    env: {STOA_SOCKETIO_SERIALIZER: from-file, FINGERPRINT_SEEN: '${env:CAIRN_REPO_FINGERPRINT}'}",
            "    log_codecs: {stdout: text, stderr: json}",
            ""])
        s = BrineServer(codec="messagepack", shellspec=shellspec)
        try:
            reply = s.probe()
            self.assertIn("result", reply, reply)
            [record] = s.records()
            self.assertEqual(record["log_codecs"], {"stdout": "messagepack", "stderr": "text"})
            self.assertEqual(record["subgroups"], ["mine"])
            self.assertEqual(record["cwd"], os.path.join(s.tmp, "extensions"))
            self.assertEqual(record["command"][0], PYTHON)
            self.assertEqual(record["env_overrides"]["STOA_SOCKETIO_SERIALIZER"], "from-file")
            self.assertEqual(record["env_overrides"]["FINGERPRINT_SEEN"], "fp1")
            # The overrides the entry leaves alone still reach the child.
            s.fake_log = os.path.join(s.tmp, "extensions", "fake_log.jsonl")
            [start] = s.started_adapters()
            self.assertEqual(start["cwd"], os.path.join(s.tmp, "extensions"))
            self.assertEqual(start["env"]["STOA_SOCKETIO_SERIALIZER"], "from-file")
            self.assertEqual(start["env"]["ZEL_RS_ADAPTER_CODEC"], "messagepack")
            self.assertEqual(start["env"]["PYTHONPATH"].split(":")[0], s.tmp)
        finally:
            s.close()

    def test_an_interpreter_path_with_a_space_starts(self):
        s = None
        try:
            base = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"zel py {os.getpid()}")
            os.makedirs(base, exist_ok=True)
            python = os.path.join(base, "python 3")
            if not os.path.exists(python):
                os.symlink(PYTHON, python)
            s = BrineServer(python=python)
            reply = s.probe()
            self.assertIn("result", reply, reply)
            records = s.records()
            self.assertEqual(len(records), 1)
            self.assertEqual(records[0]["command"][0], python)
            self.assertIn("adapter.transport.started", [m for m, _ in s.other_events(reply)])
        finally:
            if s:
                s.close()
            if os.path.lexists(python):
                os.unlink(python)
            os.rmdir(base)

    def test_half_a_frame_then_exit_fails_the_request_and_the_next_starts_a_new_shell(self):
        script = {"methods": {"extension.debug_probe": {"by_param": "extension_id",
                                                        "cases": {"alpha": {"exit_mid_frame": True}}}}}
        s = BrineServer(script=script)
        try:
            self.assertTrue(wait_until(lambda: len(s.records()) == 1, 15))
            first = s.records()[0]
            self.assertEqual(s.probe("alpha"), {"jsonrpc": "2.0", "id": s.next_id, "error": {
                "code": -32603, "message": "adapter RPC error -32000: brine_framework adapter pipe closed"}})

            reply = s.probe("beta")
            self.assertIn("result", reply, reply)
            records = s.records()
            self.assertEqual(len(records), 2, records)
            self.assertNotEqual(records[1]["id"], first["id"])
            self.assertEqual(reply["result"]["adapter"]["pid"], records[1]["pid"])
            self.assertTrue(wait_until(lambda: not alive(first["pid"]), 5))
            self.assertEqual(s.live_adapters(), [records[1]["pid"]])

            events = s.other_events(reply)
            ends = [(m, p) for m, p in events if m in ("adapter.stdout.invalid_frame", "adapter.brine_framework.closed")]
            self.assertEqual(ends, [("adapter.stdout.invalid_frame", {"error": "truncated adapter frame at EOF"}),
                                    ("adapter.brine_framework.closed", {})])
            self.assertEqual([p["shell_id"] for m, p in events if m == "adapter.transport.started"],
                             [first["id"], records[1]["id"]])
        finally:
            s.close()


class OneStartAtATime(unittest.TestCase):

    def test_two_first_requests_start_one_shell(self):
        # Without a version no extension is active, so nothing starts the
        # adapter before the two requests race to.
        inactive = {name: {"id": name} for name in MANIFESTS}
        s = BrineServer(manifests=inactive, script={"methods": {"extension.initialize": {"delay": 0.3}}})
        second = None
        try:
            self.assertEqual(s.records(), [])
            second = NodeClient(s.server.port, "json", transports=["websocket"])
            self.assertTrue(second.call("connect", nsp=NSP).get("connected"))
            replies = {}

            def probe(client, key):
                replies[key] = client.rpc(NSP, {"jsonrpc": "2.0", "id": 1, "method": "extension.debug.probe",
                                                "params": {"extension_id": key}}, ack_timeout=20000)

            threads = [threading.Thread(target=probe, args=(c, k)) for c, k in ((s.client, "alpha"),
                                                                                 (second, "beta"))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            pids = {k: r["ack"]["result"]["adapter"]["pid"] for k, r in replies.items()}
            self.assertEqual(len(set(pids.values())), 1, replies)
            self.assertEqual(len(s.records()), 1)
            self.assertEqual(len(s.started_adapters()), 1)
        finally:
            if second:
                second.close()
            s.close()


class Fallback(unittest.TestCase):
    """A framework start that fails is logged, reported and replaced by a
    direct child; whatever the framework started is gone by then."""

    CASES = {
        "no backend": ("shells:\n  extension_adapter:\n    command: ['${PYTHON}', '-m',"
                       " 'stoa_server_rs.adapters.extension_adapter']\n",
                       "extension adapter shellspec rendered backend 'proc', expected pipe"),
        "closed readiness port": ("shells:\n  extension_adapter:\n    backend: pipe\n"
                                  "    command: ['${PYTHON}', '-m', 'stoa_server_rs.adapters.extension_adapter']\n"
                                  "    readiness: {type: tcp_port, port: PORT, timeout: 0.5}\n",
                                  "shellspec 'extension_adapter' failed readiness (tcp_port)"),
    }

    def test_fallback_to_a_direct_child(self):
        for name, (shellspec, error) in self.CASES.items():
            with self.subTest(name):
                s = BrineServer(shellspec=shellspec.replace("PORT", str(free_port())))
                try:
                    reply = s.probe()
                    self.assertIn("result", reply, reply)
                    log = s.server.log_text()
                    warning = [line for line in log.splitlines()
                               if "falling back to direct extension adapter child" in line]
                    self.assertTrue(warning and "WARN" in warning[0].upper(), log)
                    self.assertIn(error, warning[0])
                    events = s.other_events(reply)
                    self.assertIn(("adapter.transport.fallback",
                                   {"from": "brine_framework", "to": "direct_child", "error": error}), events)
                    self.assertNotIn("adapter.transport.started", [m for m, _ in events])
                    # Exactly one adapter: the direct child that answered.
                    pid = reply["result"]["adapter"]["pid"]
                    self.assertTrue(wait_until(lambda: s.live_adapters() == [pid], 5), s.live_adapters())
                    for record in s.records():
                        self.assertFalse(alive(record["pid"]), record)
                finally:
                    s.close()


class Shutdown(unittest.TestCase):
    """SIGTERM ends the server within its limits and leaves no adapter."""

    SCRIPTS = {
        "ignores SIGTERM and the shutdown request": {"ignore_sigterm": True, "on_eof": "stay",
                                                     "methods": {"extension.shutdown": {"no_reply": True}}},
        "never reads its input": {"stall_input": 60, "ignore_sigterm": True},
        "answers and exits": {},
    }

    def test_nothing_is_left_running(self):
        for name, script in self.SCRIPTS.items():
            with self.subTest(name):
                s = BrineServer(script=script)
                try:
                    self.assertTrue(wait_until(lambda: len(s.records()) == 1 and s.live_adapters(), 15))
                    pid = s.records()[0]["pid"]
                    code, took = s.server.stop()
                    self.assertEqual(code, 0, s.server.log_text())
                    self.assertLess(took, 15)
                    self.assertTrue(wait_until(lambda: not alive(pid), 2), name)
                    self.assertNotIn("brine_framework adapter close failed", s.server.log_text())
                finally:
                    s.close()

    def test_an_adapter_that_exited_by_itself_is_shut_down_quietly(self):
        s = BrineServer(script={"on_start": {"exit": 0}})
        try:
            self.assertTrue(wait_until(lambda: [r["status"] for r in s.records()] == ["exited"], 15), s.records())
            code, took = s.server.stop()
            self.assertEqual(code, 0)
            self.assertLess(took, 3)
            self.assertNotIn("brine_framework adapter close failed", s.server.log_text())
        finally:
            s.close()


class KilledServer(unittest.TestCase):
    """A server killed with SIGKILL mid-run leaves whole records and no
    temporary files; the next start marks the shell whose process is gone
    exited, and leaves a live one alone."""

    def stray_temps(self, s):
        return [p for p in glob.glob(os.path.join(s.cairn, "**", "*"), recursive=True) if ".tmp-" in p]

    def test_records_outlive_a_kill_and_the_next_start_closes_the_dead_shell(self):
        s = BrineServer(script={"on_eof": "stay"})
        try:
            self.assertIn("result", s.probe())
            first = s.records()
            self.assertEqual([r["status"] for r in first], ["running"])
            old_pid = first[0]["pid"]
            s.server.proc.kill()
            s.server.proc.wait()
            s.client.close()
            s.client = None
            self.assertEqual(self.stray_temps(s), [])
            self.assertEqual([r["status"] for r in s.records()], ["running"])  # every record still parses
            # The orphaned adapter stays (it ignores the end of its input): a
            # live shell is left to the host, even across the next start.
            self.assertTrue(alive(old_pid))
            s.server.start()
            self.assertTrue(wait_until(lambda: len(s.records()) == 2, 15), len(s.records()))
            self.assertEqual(s.records()[0]["status"], "running")
            # Once it is gone, the next start marks it exited.
            os.kill(old_pid, 9)
            self.assertTrue(wait_until(lambda: not alive(old_pid), 5))
            s.server.stop()
            s.server.start()
            self.assertTrue(wait_until(lambda: len(s.records()) == 3, 15), len(s.records()))
            self.assertTrue(wait_until(lambda: s.records()[0]["status"] == "exited", 5),
                            [r["status"] for r in s.records()])
            self.assertIsNone(s.records()[0]["exit_code"])
            self.assertEqual(self.stray_temps(s), [])
        finally:
            try:
                if "old_pid" in locals() and alive(old_pid):
                    os.kill(old_pid, 9)
            finally:
                s.close()


if __name__ == "__main__":
    unittest.main()
