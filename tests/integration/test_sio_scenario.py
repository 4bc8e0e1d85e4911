"""The Socket.IO library on its own, driven by the real npm client: acks in
both directions, binary payloads, broadcast, the per-client send buffer, a
server-side namespace disconnect and disconnect reasons, the bound on running
event handlers, for both parsers over WebSocket and over polling (with an
upgrade); and, on the raw wire, what a session's close does to a writer that
a peer no longer reads from."""

import base64
import contextlib
import http.client
import json
import os
import socket
import subprocess
import time
import unittest

from harness import free_port, wait_until

SCENARIO_BIN = os.environ.get("SIO_SCENARIO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "sio_scenario_server")
SCENARIO = os.path.join(os.path.dirname(__file__), "scenario")
CLIENT = os.path.join(SCENARIO, "chat_client.js")
HOLD_CLIENT = os.path.join(SCENARIO, "hold_client.js")
# The library's bound on one socket's running event handlers.
MAX_RUNNING_HANDLERS = 32


@contextlib.contextmanager
def scenario_server(parser, **env):
    port = free_port()
    server = subprocess.Popen([SCENARIO_BIN, str(port), parser], stdout=subprocess.PIPE, text=True,
                              env={**os.environ, **{k: str(v) for k, v in env.items()}})
    try:
        assert server.stdout.readline().startswith("listening")
        yield port, server.pid
    finally:
        server.terminate()
        server.wait(timeout=10)
        server.stdout.close()


def polling_call(port, method, query, body=None):
    """One Engine.IO polling request on its own connection: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, "/socket.io/?EIO=4&transport=polling" + query, body=body,
                     headers={"Content-Type": "text/plain;charset=UTF-8"} if body else {})
        res = conn.getresponse()
        return res.status, res.read().decode()
    finally:
        conn.close()


def open_polling(port):
    status, opened = polling_call(port, "GET", "")
    assert status == 200, (status, opened)
    return json.loads(opened[1:])["sid"]


def open_sockets(pid):
    """How many sockets the process holds open."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
    return count


class SlowReader:
    """A raw WebSocket client (JSON parser) with a tiny receive buffer, so
    that the server's writes block as soon as it stops reading."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, text):
        payload = text.encode()
        assert len(payload) < 126
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                          bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def recv_text(self):
        while True:
            if len(self.buf) >= 2:
                n, at = self.buf[1] & 0x7F, 2
                if n == 126:
                    n, at = int.from_bytes(self.buf[2:4], "big"), 4
                if len(self.buf) >= at + n:
                    payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
                    return payload.decode()
            self.buf += self.sock.recv(4096)

    def close(self):
        self.sock.close()


class ScenarioWithRealClient(unittest.TestCase):
    def run_scenario(self, parser, transports):
        with scenario_server(parser) as (port, _):
            result = subprocess.run(["node", CLIENT, str(port), parser, transports], capture_output=True, text=True,
                                    timeout=30)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            return json.loads(result.stdout)

    def test_scenario(self):
        for parser in ("json", "msgpack"):
            for transports in ("websocket", "polling,websocket"):
                with self.subTest(parser=parser, transports=transports):
                    out = self.run_scenario(parser, transports)
                    self.assertEqual(out["nope"], "Invalid namespace")
                    self.assertTrue(out["sameSocket"])
                    self.assertEqual(out["echo"], {"ok": True, "echo": {"text": "héllo", "n": 1}})
                    self.assertEqual(out["binaryEcho"], {"ok": True, "echo": [1, 2, 3]})
                    self.assertEqual(out["news"], {"seq": 1})
                    self.assertEqual(out["otherNews"], {"seq": 1})
                    self.assertEqual(out["gotAnswer"], "answer-42")
                    self.assertEqual(out["transport"], "websocket")
                    # 50 emits fit the 128-packet buffer: none fail, all arrive.
                    self.assertEqual(out["flood"], {"failed": 0})
                    self.assertEqual(out["drops"], 50)
                    self.assertEqual(out["kickReason"], "io server disconnect")
                    self.assertEqual(len(out["reasons"]), 1, out["reasons"])
                    self.assertTrue(out["reasons"][0].endswith(" server namespace disconnect"), out["reasons"])

    def test_running_handlers_are_bounded(self):
        """Three times as many events as handlers may run: at most that many
        run at once, the rest wait unread, and every one is handled, in the
        order sent, over WebSocket and over polling."""
        count = 3 * MAX_RUNNING_HANDLERS + 5
        for parser in ("json", "msgpack"):
            for transports in ("websocket", "polling"):
                with self.subTest(parser=parser, transports=transports), scenario_server(parser) as (port, _):
                    result = subprocess.run(["node", HOLD_CLIENT, str(port), parser, transports, str(count), "150"],
                                            capture_output=True, text=True, timeout=40)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    out = json.loads(result.stdout)
                    self.assertEqual(out["transport"], transports)
                    self.assertEqual(sorted(out["acks"]), list(range(count)))
                    self.assertEqual(out["stats"], {"order": list(range(count)), "most": MAX_RUNNING_HANDLERS})
                    self.assertNotIn("disconnect", out)

    def test_handler_wait_is_limited_over_polling(self):
        """A POST whose events wait for handlers that do not finish is not
        held past the wait limit: the session is closed instead."""
        with scenario_server("json", SCENARIO_HANDLER_WAIT_MS=300) as (port, _):
            sid = open_polling(port)
            self.assertEqual(polling_call(port, "POST", "&sid=" + sid, "40/chat,")[1], "ok")
            self.assertTrue(polling_call(port, "GET", "&sid=" + sid)[1].startswith("40/chat,"))
            holds = "\x1e".join(f'42/chat,{i}["hold",{i},5000]' for i in range(MAX_RUNNING_HANDLERS + 1))
            t0 = time.monotonic()
            status, _ = polling_call(port, "POST", "&sid=" + sid, holds)
            took = time.monotonic() - t0
            self.assertEqual(status, 200)
            self.assertGreaterEqual(took, 0.25)
            self.assertLess(took, 3)
            status, body = polling_call(port, "GET", "&sid=" + sid)
            self.assertIn((status, body[-1:]), [(200, "1"), (400, "}")], body)

    def test_close_ends_a_blocked_writer(self):
        """A peer that stops reading blocks its session's writer; closing the
        session (by the server, or on a ping timeout) ends the connection at
        once instead of leaving the writer blocked."""
        # The ping timeout falls about 2 s after the handshake: after the
        # writer has blocked, well before the WebSocket send limit.
        cases = {"server close": {},
                 "ping timeout": {"SCENARIO_PING_INTERVAL_MS": 1500, "SCENARIO_PING_TIMEOUT_MS": 500}}
        for name, env in cases.items():
            with self.subTest(case=name), scenario_server("json", **env) as (port, pid):
                baseline = open_sockets(pid)
                reader = SlowReader(port)
                try:
                    self.assertEqual(reader.recv_text()[:1], "0")
                    reader.send("40/chat,")
                    self.assertTrue(reader.recv_text().startswith("40/chat,"))
                    # 128 messages of 64 kB: far more than the socket buffers hold.
                    reader.send('42/chat,["flood",128,65536]')
                    time.sleep(0.5)
                    self.assertEqual(open_sockets(pid), baseline + 1)
                    if name == "server close":
                        sid = open_polling(port)
                        polling_call(port, "POST", "&sid=" + sid, "40")
                        polling_call(port, "POST", "&sid=" + sid, '42["close_all"]')
                    t0 = time.monotonic()
                    closed = wait_until(lambda: open_sockets(pid) == baseline, 5)
                    self.assertTrue(closed, "the blocked connection is still open")
                    self.assertLess(time.monotonic() - t0, 3)
                finally:
                    reader.close()

    def test_send_buffer_limit_over_polling(self):
        """A polling client that does not fetch lets at most the limit of
        packets wait (128 here); an emit beyond it fails for the emitter and
        disconnects the client, so it never reads a stream with holes."""
        import http.client
        port = free_port()
        env = dict(os.environ, SCENARIO_MAX_BUFFERED_PACKETS="128")
        server = subprocess.Popen([SCENARIO_BIN, str(port), "json"], stdout=subprocess.PIPE, text=True, env=env)
        try:
            self.assertTrue(server.stdout.readline().startswith("listening"))

            def call(method, query, body=None):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request(method, "/socket.io/?EIO=4&transport=polling" + query, body=body,
                             headers={"Content-Type": "text/plain;charset=UTF-8"} if body else {})
                res = conn.getresponse()
                data = res.read().decode()
                conn.close()
                return res.status, data

            status, opened = call("GET", "")
            sid = json.loads(opened[1:])["sid"]
            self.assertEqual(call("POST", "&sid=" + sid, "40/chat,")[1], "ok")
            self.assertTrue(call("GET", "&sid=" + sid)[1].startswith("40/chat,"))
            self.assertEqual(call("POST", "&sid=" + sid, '42/chat,["flood",200]')[1], "ok")
            # The session is gone: the client must open a new one, and learns
            # how many emits failed from there.
            self.assertEqual(call("GET", "&sid=" + sid)[0], 400)
            self.assertEqual(call("POST", "&sid=" + sid, '42/chat,1["flood_result"]')[0], 400)
            status, opened = call("GET", "")
            sid = json.loads(opened[1:])["sid"]
            self.assertEqual(call("POST", "&sid=" + sid, "40/chat,")[1], "ok")
            self.assertTrue(call("GET", "&sid=" + sid)[1].startswith("40/chat,"))
            self.assertEqual(call("POST", "&sid=" + sid, '42/chat,1["flood_result"]')[1], "ok")
            self.assertEqual(call("GET", "&sid=" + sid)[1], '43/chat,1[{"failed":72}]')
        finally:
            server.terminate()
            server.wait(timeout=10)
            server.stdout.close()


if __name__ == "__main__":
    unittest.main()
