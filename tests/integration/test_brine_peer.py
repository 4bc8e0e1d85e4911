"""The native framework's KLV peer against a stand-in of the host's KLV
server (a real npm socket.io server, peers/klv_host.js). A small driver
builds the manager from CAIRN_* variables, as the server does, and spawns
and handles shells on command; the stand-in checks the peer's token with its
own HMAC, sends subscriptions and requests, and records what arrives."""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import MEMORY_FACTOR, NodePeer, require_npm_peers, runtime_env, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER_BIN = os.environ.get("BRINE_PEER_DRIVER_BIN") or os.path.join(
    HERE, "..", "..", "build", "tests", "brine_peer_driver")
HOST_SCRIPT = os.path.join(HERE, "peers", "klv_host.js")
SECRET = "brine_test_secret_5f2c8e1a9b"
FINGERPRINT = "peertest"
START_FAILED = "[brine-framework] klv parent peer connect failed: "


def token_label():
    return subprocess.check_output([DRIVER_BIN, "--token-label"], text=True).strip()


class Rig:
    """One stand-in host and the drivers started against it."""

    def __init__(self, test):
        require_npm_peers()
        self.test = test
        self.tmp = tempfile.mkdtemp(prefix="brine_peer_")
        test.addCleanup(shutil.rmtree, self.tmp, True)
        self.host = NodePeer(HOST_SCRIPT, name="klv host")
        test.addCleanup(self.host.close)
        self.port = self.host.call("start", secret=SECRET, label=token_label())["port"]

    def base_dir(self):
        return os.path.join(self.tmp, "base")

    def driver(self, secret=SECRET, url=None, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.tmp,
            "CAIRN_BASE_DIR": self.base_dir(),
            "CAIRN_REPO_FINGERPRINT": FINGERPRINT,
            "CAIRN_SECRET": secret,
            "CAIRN_KLV_CHILD": "1",
            "CAIRN_KLV_SOCKETIO_URL": url or f"http://127.0.0.1:{self.port}/",
            **runtime_env(),
            **(extra or {}),
        }
        driver = NodePeer(None, name="brine driver", command=[DRIVER_BIN], env=env)
        self.test.addCleanup(driver.close)
        driver.hello = driver.call("hello")
        return driver

    def log(self, since=0):
        return self.host.call("log", since=since)

    def wait_connections(self, count, timeout=10):
        got = wait_until(lambda: len(self.log()["connections"]) >= count, timeout=timeout, step=0.05)
        self.test.assertTrue(got, f"no connection #{count}: {self.log()}")

    def request(self, arg=None, ack=True):
        return self.host.call("request", arg=arg, ack=ack)

    def notes(self, method=None, since=0):
        return [n for n in self.log(since)["notes"] if method is None or n["method"] == method]

    def chunks(self, shell_id, stream=None, since=0):
        return [n["params"] for n in self.notes("klv.logs.chunk", since)
                if n["params"]["shell_id"] == shell_id and (stream is None or n["params"]["stream"] == stream)]

    def runtime_dir(self, driver):
        return os.path.join(self.base_dir(), "runtimes", FINGERPRINT, driver.hello["runtime_id"])


def shell_input(shell_id, **params):
    return {"method": "klv.shell.input", "params": {"shell_id": shell_id, **params}}


def plant_record(path, shell_id, pid):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"id": shell_id, "backend": "pipe", "pid": pid, "status": "running",
                   "command": ["sleep", "1000"]}, f)


class KlvPeerTest(unittest.TestCase):
    def test_peer_joins_with_the_hmac_token_over_websocket_only(self):
        rig = Rig(self)
        driver = rig.driver()
        rig.wait_connections(1)
        log = rig.log()
        self.assertEqual(len(log["attempts"]), 1)
        auth = log["attempts"][0]["auth"]
        self.assertTrue(log["attempts"][0]["accepted"])
        self.assertEqual(auth["role"], "peer")
        self.assertEqual(auth["pid"], str(driver.hello["pid"]))  # text, not a number
        self.assertEqual(auth["runtime_id"], driver.hello["runtime_id"])
        self.assertEqual(sorted(auth), ["api_token", "pid", "role", "runtime_id"])
        self.assertEqual([h["transport"] for h in log["handshakes"]], ["websocket"])
        self.assertEqual([c["transport"] for c in log["connections"]], ["websocket"])

    def test_subscribed_output_and_lifecycle_reach_the_host(self):
        rig = Rig(self)
        driver = rig.driver()
        rig.wait_connections(1)
        # A byte that is not UTF-8 in every line.
        shell = driver.call("spawn", backend="proc",
                            sh="while :; do printf 'tick\\377\\n'; printf 'err\\n' >&2; sleep 0.1; done")["shell_id"]
        self.assertTrue(wait_until(lambda: any(n["params"]["shell"]["id"] == shell
                                               for n in rig.notes("klv.shell.spawned")), timeout=5))
        rig.host.call("subscribe", arg={"shell_ids": [shell, shell]})
        self.assertTrue(wait_until(lambda: rig.chunks(shell, "stdout") and rig.chunks(shell, "stderr"), timeout=5),
                        rig.log())
        out = rig.chunks(shell, "stdout")[0]
        self.assertIn("tick\ufffd\n", out["chunk"])
        self.assertEqual(out["dropped_before"], 0)

        # An empty list unsubscribes everything; an unreadable one too.
        for unsubscribe in ({"shell_ids": []}, {"wrong": 1}):
            rig.host.call("subscribe", arg={"shell_ids": [shell]})
            time.sleep(0.5)
            rig.host.call("subscribe", arg=unsubscribe)
            time.sleep(0.5)  # what was in flight lands
            mark = rig.log()["seq"]
            time.sleep(0.6)
            self.assertEqual(rig.chunks(shell, since=mark), [], unsubscribe)

    def test_requests_are_answered_by_code(self):
        rig = Rig(self)
        driver = rig.driver()
        rig.wait_connections(1)
        # Still running once its input is closed, so a later write meets the
        # closed input rather than an exited shell.
        shell = driver.call("spawn", backend="pipe", sh="cat >&2; exec sleep 60")["shell_id"]
        rig.host.call("subscribe", arg={"shell_ids": [shell]})
        time.sleep(0.5)

        # A path for an id, with a record where that path would lead, and a
        # record that another (live) process of the runtime left.
        meta = os.path.join(rig.runtime_dir(driver), "meta")
        plant_record(os.path.normpath(os.path.join(meta, "../../x", "meta.json")), "../../x", os.getpid())
        foreign = "brn_1700000000000_1_0_1"
        plant_record(os.path.join(meta, foreign, "meta.json"), foreign, os.getpid())

        cases = [
            ("write", shell_input(shell, data="hello", append_newline=True),
             {"ok": True, "data": {"shell_id": shell, "backend": "pipe", "accepted": True, "bytes_written": 6,
                                   "newline_appended": True, "eof_sent": False}}),
            ("unknown id", shell_input("nope", data="x"),
             {"ok": False, "code": "not_found", "error": "native shell nope not found or not live"}),
            ("path as id", shell_input("../../x", data="x"),
             {"ok": False, "code": "not_found", "error": "native shell ../../x not found or not live"}),
            ("another process's shell", shell_input(foreign, data="x"),
             {"ok": False, "code": "not_owner", "error": f"native shell {foreign} not found or not live"}),
            ("numeric method", {"method": 5, "params": {"shell_id": shell}},
             {"ok": False, "code": "method_not_found", "error": "Unsupported peer request: "}),
            ("no params", {"method": "klv.shell.input"},
             {"ok": False, "code": "invalid_request", "error": "Invalid peer request"}),
            ("no argument", None, {"ok": False, "code": "invalid_request", "error": "Invalid peer request"}),
        ]
        for name, arg, want in cases:
            with self.subTest(name):
                self.assertEqual(rig.request(arg)["reply"], want)
        self.assertTrue(wait_until(lambda: "hello\n" in "".join(c["chunk"] for c in rig.chunks(shell, "stderr")),
                                   timeout=5), rig.log())

        # Without an acknowledgement the write still happens.
        rig.request(shell_input(shell, data="silent\n"), ack=False)
        self.assertTrue(wait_until(lambda: "silent\n" in "".join(c["chunk"] for c in rig.chunks(shell, "stderr")),
                                   timeout=5))
        # End of input ignores the data; the input is gone afterwards.
        reply = rig.request(shell_input(shell, data="ignored", eof=True))["reply"]
        self.assertEqual(reply["data"]["eof_sent"], True)
        self.assertEqual(reply["data"]["bytes_written"], 0)
        again = rig.request(shell_input(shell, data="late"))["reply"]
        self.assertEqual((again["ok"], again["code"]), (False, "not_owner"), again)
        self.assertNotIn("ignored", "".join(c["chunk"] for c in rig.chunks(shell)))

    def test_refused_token_or_no_server_is_one_line_and_no_retry(self):
        rig = Rig(self)
        # A listener that takes each connection and drops it: no server there.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        accepted = []

        def accept():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                accepted.append(time.monotonic())
                conn.close()
        threading.Thread(target=accept, daemon=True).start()

        refused = rig.driver(secret="not_the_host_secret")
        unreachable = rig.driver(url=f"http://127.0.0.1:{listener.getsockname()[1]}")
        # Asked not to connect: no attempt, nothing written.
        disabled = rig.driver(extra={"CAIRN_DISABLE_KLV_SOCKETIO_PEER": "true"})
        time.sleep(10.5)
        self.assertEqual(disabled.errors, [])
        for driver in (refused, unreachable):
            lines = "".join(driver.errors).splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(START_FAILED + "failed to connect KLV peer to "), lines)
        self.assertIn("unauthorized", "".join(refused.errors))
        self.assertEqual(len(rig.log()["attempts"]), 1)
        self.assertEqual(rig.log()["connections"], [])
        self.assertEqual(len(accepted), 1)

    def test_plain_text_to_a_remote_host_is_refused(self):
        rig = Rig(self)
        driver = rig.driver(url="http://klv.example.invalid:9/")
        self.assertTrue(wait_until(lambda: driver.errors, timeout=5))
        line = "".join(driver.errors)
        self.assertTrue(line.startswith(START_FAILED), line)
        self.assertIn("non-loopback", line)

    def test_reconnects_with_growing_delays_and_after_a_restart(self):
        rig = Rig(self)
        rig.driver()
        rig.wait_connections(1)
        # The server drops the peer and refuses it for a while.
        rig.host.call("refuse", on=True)
        rig.host.call("kick")
        self.assertTrue(wait_until(lambda: len(rig.log()["attempts"]) >= 4, timeout=15))
        rig.host.call("refuse", on=False)
        times = [a["at"] / 1000 for a in rig.log()["attempts"][1:4]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, 0.9, gaps)
            self.assertLessEqual(gap, 5.5, gaps)
        self.assertGreater(gaps[1], gaps[0])  # backing off
        rig.wait_connections(2, timeout=10)

        # The server goes away and comes back on the same port.
        rig.host.call("stop")
        time.sleep(2)
        restarted = time.monotonic()
        rig.host.call("start", port=rig.port, secret=SECRET, label=token_label())
        rig.wait_connections(3, timeout=10)
        self.assertLess(time.monotonic() - restarted, 6.5)
        self.assertTrue(all(a["accepted"] for a in rig.log()["attempts"][-1:]))

    def test_exit_is_announced_before_the_disconnect(self):
        rig = Rig(self)
        driver = rig.driver()
        rig.wait_connections(1)
        shell = driver.call("spawn", backend="proc", sh="sleep 30")["shell_id"]
        self.assertEqual(driver.call("terminate", shell_id=shell), {"exited": True})
        driver.close()  # drops the manager: its peer goes with it
        self.assertEqual(driver.proc.returncode, 0)
        self.assertTrue(wait_until(lambda: rig.log()["disconnects"], timeout=5))
        log = rig.log()
        exited = [n for n in log["notes"] if n["method"] == "klv.shell.exited" and n["params"]["shell"]["id"] == shell]
        self.assertEqual(len(exited), 1, log["notes"])
        self.assertEqual(exited[0]["params"]["shell"]["status"], "exited")
        self.assertLess(exited[0]["seq"], log["disconnects"][0]["seq"])
        self.assertEqual(log["disconnects"][0]["reason"], "client namespace disconnect")

    def test_a_stalled_host_bounds_memory_and_drops_are_counted(self):
        rig = Rig(self)
        driver = rig.driver()
        rig.wait_connections(1)
        go = os.path.join(rig.tmp, "go")
        shell = driver.call("spawn", backend="proc", sh=(
            f"while [ ! -e {go} ]; do echo wait; sleep 0.1; done; "
            "head -c 100000000 /dev/zero | tr '\\0' x; while :; do echo tick; sleep 0.1; done"))["shell_id"]
        rig.host.call("subscribe", arg={"shell_ids": [shell]})
        self.assertTrue(wait_until(lambda: rig.chunks(shell, "stdout"), timeout=5))

        os.kill(rig.host.proc.pid, signal.SIGSTOP)
        try:
            open(go, "w").close()
            logs = os.path.join(rig.runtime_dir(driver), "logs", shell + ".stdout.log*")
            written = wait_until(lambda: sum(os.path.getsize(p) for p in glob.glob(logs)) >= 100_000_000,
                                 timeout=30, step=0.1)
            self.assertTrue(written, glob.glob(logs))
            time.sleep(1)
            memory = driver.call("rss")
        finally:
            os.kill(rig.host.proc.pid, signal.SIGCONT)
        self.assertLess(memory["hwm_kb"], 200 * 1024 * MEMORY_FACTOR, memory)

        # The relay that fell behind was cut off; once it has passed on what
        # it held, the next list starts a relay whose chunks count the drop.
        def counted():
            rig.host.call("subscribe", arg={"shell_ids": [shell]})
            return [c for c in rig.chunks(shell, "stdout") if c["dropped_before"] >= 1]
        self.assertTrue(wait_until(counted, timeout=40, step=1), rig.log()["seq"])


class ServerAsKlvChild(unittest.TestCase):
    """The server itself as a child of the host's framework: the manager of
    its adapter's pipe shell joins the stand-in, announces the adapter's
    shell, and at SIGTERM the shell's exit reaches the host before the peer
    leaves, and the server still exits 0."""

    def test_the_adapter_shell_is_announced_and_its_exit_precedes_the_disconnect(self):
        from test_adapter_brine import BrineServer, SECRET as SERVER_SECRET
        require_npm_peers()
        host = NodePeer(HOST_SCRIPT, name="klv host")
        self.addCleanup(host.close)
        port = host.call("start", secret=SERVER_SECRET, label=token_label())["port"]
        s = BrineServer(env={"CAIRN_KLV_CHILD": "1", "CAIRN_KLV_SOCKETIO_URL": f"http://127.0.0.1:{port}/"})
        self.addCleanup(s.close)
        self.assertTrue(wait_until(lambda: len(s.records()) == 1, 15), s.server.log_text())
        shell_id = s.records()[0]["id"]

        def notes(method):
            return [n for n in host.call("log")["notes"]
                    if n["method"] == method and n["params"]["shell"]["id"] == shell_id]
        self.assertTrue(wait_until(lambda: notes("klv.shell.spawned"), 10), host.call("log"))
        log = host.call("log")
        self.assertEqual([a["accepted"] for a in log["attempts"]], [True])
        self.assertEqual(log["attempts"][0]["auth"]["pid"], str(s.server.proc.pid))
        self.assertEqual([c["transport"] for c in log["connections"]], ["websocket"])

        code, took = s.server.stop()
        self.assertEqual(code, 0, s.server.log_text())
        self.assertLess(took, 15)
        log = host.call("log")
        exited = [n for n in log["notes"] if n["method"] == "klv.shell.exited"
                  and n["params"]["shell"]["id"] == shell_id]
        self.assertEqual(len(exited), 1, log["notes"])
        self.assertTrue(log["disconnects"], log)
        self.assertLess(exited[0]["seq"], log["disconnects"][0]["seq"])
        self.assertEqual(s.server.stderr_text().count("[brine-framework]"), 0, s.server.stderr_text())


if __name__ == "__main__":
    unittest.main()
