"""HTTP/2 with prior knowledge on the same listener as HTTP/1.1: the routes
answer alike over both, the browser checks hold, and a hostile or broken
HTTP/2 peer (rapid resets, too many streams, huge or endless header blocks,
a shut window, a stalled header block) is bounded. Node's own http2 client,
curl, nghttp and h2load are the peers; a few raw frames where a real client
refuses to misbehave."""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from harness import NodePeer, Server, ServerTestCase, scaled, wait_until

H2_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "h2_client.js")
JSON = {"content-type": "application/json"}
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
STATIC_BYTES = bytes((i * 7 + 3) % 251 for i in range(64 * 1024))
# A fixed modification time, so the 304 case knows its validator.
STATIC_MTIME = 1700000000
STATIC_MTIME_TEXT = "Tue, 14 Nov 2023 22:13:20 GMT"
ENHANCE_YOUR_CALM = 0x0b
REFUSED_STREAM = 0x07
CANCEL = 0x08

# --- raw frames, for peers that misbehave on purpose -----------------------

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def header_block(fields):
    """Literal fields without indexing, without Huffman coding."""
    out = bytearray()
    for name, value in fields:
        name, value = name.encode(), value.encode()
        out += b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    return bytes(out)


class RawH2:
    """One prior-knowledge connection that sends frames as told and collects
    what comes back."""

    def __init__(self, port, settings=b"", ack=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
        self.buf = b""
        self.frames = []
        self.closed = False
        self.read_until(lambda f: f[0] == SETTINGS and not f[1] & ACK)
        if ack:
            self.sock.sendall(frame(SETTINGS, ACK, 0))

    @staticmethod
    def request_fields(port, method="GET", path="/api/health", extra=()):
        return [(":method", method), (":scheme", "http"), (":path", path),
                (":authority", f"127.0.0.1:{port}"), *extra]

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, predicate, timeout=10):
        """Reads frames until one matches (returned) or the connection closes
        or the time is up (None)."""
        deadline = time.monotonic() + timeout
        while True:
            while len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) < 9 + length:
                    break
                f = (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7fffffff,
                     self.buf[9:9 + length])
                self.buf = self.buf[9 + length:]
                self.frames.append(f)
                if predicate(f):
                    return f
            left = deadline - time.monotonic()
            if self.closed or left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buf += chunk

    def close(self):
        self.sock.close()


def parse_raw(reply):
    """(status, headers with lower-case names, body) of one raw HTTP/1.1 answer."""
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def h2_sessions(port, *names):
    peer = NodePeer(H2_CLIENT, name="http2 client")
    for name in names:
        peer.call("connect", name=name, port=port)
    return peer


class RouteServer(ServerTestCase):
    server_env = {"SPDLOG_LEVEL": "debug", "STOA_SOCKETIO_SERIALIZER": "json"}
    static_files = {"page.html": "<!doctype html><p>hi</p>\n", "data.bin": STATIC_BYTES}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for rel in cls.static_files:
            os.utime(os.path.join(cls.server.static_dir, rel), (STATIC_MTIME, STATIC_MTIME))
        cls.peer = h2_sessions(cls.server.port, "main")
        cls.addClassCleanup(cls.peer.close)

    def h2(self, method, path, body=None, headers=None, **extra):
        """(status, headers, body bytes) over HTTP/2."""
        args = {"method": method, "path": path, "headers": headers or {}}
        if isinstance(body, bytes):
            args["body64"] = base64.b64encode(body).decode()
        elif body is not None:
            args["body"] = body
        r = self.peer.call("request", name="main", **args, **extra)
        self.assertNotIn("error", r, r)
        return r["status"], r["headers"], base64.b64decode(r["body64"])


class SameAnswers(RouteServer):
    def test_every_route_answers_alike_over_both_protocols(self):
        big = "x" * (2 * 1024 * 1024 + 1)
        # (name, method, path, body, headers, how the bodies compare). "{p}"
        # becomes the protocol, so that routes that create things create one
        # each; "exact" bodies must be equal, "keys" JSON bodies must have
        # the same keys (ids and times differ), "lines" the same line count.
        cases = [
            ("health", "GET", "/api/health", None, {}, "keys"),
            ("page shell", "GET", "/", None, {}, "exact"),
            ("manifest", "GET", "/manifest.json", None, {}, "exact"),
            ("service worker", "GET", "/sw.js", None, {}, "exact"),
            ("static file", "GET", "/static/data.bin", None, {}, "exact"),
            ("static HEAD", "HEAD", "/static/data.bin", None, {}, "exact"),
            ("static range", "GET", "/static/data.bin", None, {"range": "bytes=100-4195"}, "exact"),
            ("static suffix range", "GET", "/static/data.bin", None, {"range": "bytes=-10"}, "exact"),
            ("static range past the end", "GET", "/static/data.bin", None, {"range": "bytes=70000-"}, "exact"),
            ("static not modified", "GET", "/static/page.html", None,
             {"if-modified-since": STATIC_MTIME_TEXT}, "exact"),
            ("static missing", "GET", "/static/none.txt", None, {}, "exact"),
            ("unknown path", "GET", "/no/such/route", None, {}, "exact"),
            ("wrong method", "DELETE", "/api/health", None, {}, "exact"),
            ("create conversation", "POST", "/api/conversations", '{"conversation_id": "c-{p}"}', JSON, "keys"),
            ("conversation meta", "GET", "/api/conversations/c-{p}/meta", None, {}, "keys"),
            ("append", "POST", "/api/conversations/c-{p}/transcript", '{"role": "user", "text": "hi"}', JSON,
             "keys"),
            ("transcript", "GET", "/api/conversations/c-{p}/transcript", None, {}, "lines"),
            ("post message", "POST", "/api/messages", '{"who": "{p}", "message": "m"}', JSON, "keys"),
            ("list messages", "GET", "/api/messages?limit=1", None, {}, "keys"),
            ("await answered at once", "POST", "/api/messages/await", '{"after_msg_num": 0}', JSON, "keys"),
            ("await times out", "POST", "/api/messages/await", '{"after_msg_num": 99, "timeout_ms": 1}', JSON,
             "exact"),
            ("body not JSON typed", "POST", "/api/messages", '{"who": "a", "message": "b"}',
             {"content-type": "text/plain"}, "exact"),
            ("body too large", "POST", "/api/messages", "BIG", JSON, "exact"),
            ("body not JSON", "POST", "/api/messages", '{"who":', JSON, "exact"),
            ("body of the wrong shape", "POST", "/api/messages", '{"who": "a"}', JSON, "exact"),
        ]
        matter = ("content-type", "allow", "content-range", "last-modified", "content-length")
        for name, method, path, body, headers, compare in cases:
            with self.subTest(name):
                got = {}
                for proto in ("h1", "h2"):
                    p = path.replace("{p}", proto)
                    b = body.replace("{p}", proto) if body is not None else None
                    if b == "BIG" and proto == "h1":
                        # Refused from its announced length, before the body.
                        status, hdrs, data = parse_raw(self.server.raw(
                            b"POST /api/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                            b"\r\nContent-Length: 2097153\r\n\r\n{", read_timeout=2))
                    elif b == "BIG":
                        # Sent whole, without a length: refused once past the limit.
                        status, hdrs, data = self.h2(method, p, body=big, headers=headers)
                    elif proto == "h1":
                        status, hdrs, data = self.server.request(method, p, body=b, headers=headers)
                    else:
                        status, hdrs, data = self.h2(method, p, body=b, headers=headers)
                    hdrs = {k: v for k, v in hdrs.items() if k in matter}
                    if compare == "keys":
                        data = json.loads(data)
                        data = sorted(data[0] if isinstance(data, list) and data else data)
                    elif compare == "lines":
                        data = len(data.splitlines())
                    got[proto] = (status, hdrs, data)
                self.assertEqual(got["h1"], got["h2"])
                # The table is worth as much as its cases: each answered as meant.
                self.assertNotEqual(got["h2"][0], 500)
        # A few that must be what they are, not merely alike.
        self.assertEqual(self.h2("GET", "/static/data.bin", headers={"range": "bytes=100-4195"})[2],
                         STATIC_BYTES[100:4196])
        self.assertEqual(self.h2("HEAD", "/static/data.bin")[:3:2], (200, b""))
        status, hdrs, _ = self.h2("DELETE", "/api/health")
        self.assertEqual((status, hdrs.get("allow")), (405, "GET,HEAD"))
        status, _, data = self.h2("GET", "/no/such/route")
        self.assertEqual((status, data), (404, b""))
        # Refused from an announced length as well.
        status, _, data = self.h2("POST", "/api/messages", big, {**JSON, "content-length": str(len(big))})
        self.assertEqual((status, data), (413, b"Failed to buffer the request body: length limit exceeded"))

    def test_browser_checks_hold_over_http2(self):
        for name, headers, path, want in [
            ("foreign origin", {"origin": "http://evil.example", **JSON}, "/api/messages", 403),
            ("own origin", {"origin": f"http://127.0.0.1:{self.server.port}", **JSON}, "/api/messages", 201),
            ("foreign authority", {":authority": "evil.example", **JSON}, "/api/messages", 403),
            ("foreign authority on a read", {":authority": "rebind.example:80"}, "/api/health", 403),
        ]:
            with self.subTest(name):
                body = '{"who": "o", "message": "m"}' if path == "/api/messages" else None
                self.assertEqual(self.h2("POST" if body else "GET", path, body=body, headers=headers)[0], want)

    def test_engine_io_long_polling(self):
        status, _, body = self.h2("GET", "/socket.io/?EIO=4&transport=polling")
        self.assertEqual((status, body[:1]), (200, b"0"), body)
        path = f"/socket.io/?EIO=4&transport=polling&sid={json.loads(body[1:])['sid']}"
        # The poll waits on its stream while the connect goes up on another.
        self.peer.call("start", name="main", ticket="eio-poll", path=path)
        time.sleep(0.2)
        self.assertEqual(self.h2("POST", path, body="40", headers={"content-type": "text/plain;charset=UTF-8"})[::2],
                         (200, b"ok"))
        poll = self.peer.call("result", ticket="eio-poll")
        self.assertEqual(poll.get("status"), 200, poll)
        self.assertTrue(base64.b64decode(poll["body64"]).startswith(b"40{"), poll)

    def test_request_log_records_each_stream(self):
        self.h2("GET", "/api/health?from=h2-log")
        self.server.wait_for_log("uri=/api/health?from=h2-log version=HTTP/2.0")


class Concurrency(RouteServer):
    def test_fifty_long_polls_on_one_connection_wake_on_one_post(self):
        last = json.loads(self.server.request("POST", "/api/messages", body='{"who": "a", "message": "0"}',
                                              headers=JSON)[2])["msg_num"]
        body = json.dumps({"after_msg_num": last, "timeout_ms": 20000})
        for i in range(50):
            self.peer.call("start", name="main", ticket=f"poll{i}", method="POST", path="/api/messages/await",
                           body=body, headers=JSON)
        # The polls hold their streams while other streams go on.
        t0 = time.monotonic()
        self.assertEqual(self.h2("GET", "/api/health")[0], 200)
        self.assertLess(time.monotonic() - t0, 1.0)
        time.sleep(0.5)
        self.server.request("POST", "/api/messages", body='{"who": "b", "message": "wake"}', headers=JSON)
        t0 = time.monotonic()
        results = [self.peer.call("result", ticket=f"poll{i}", timeout=10) for i in range(50)]
        self.assertLess(time.monotonic() - t0, 3.0)
        for r in results:
            self.assertEqual(r.get("status"), 200, r)
            self.assertEqual(json.loads(base64.b64decode(r["body64"]))["message"], "wake")

    def test_a_reset_stream_cancels_its_handler(self):
        last = json.loads(self.server.request("POST", "/api/messages", body='{"who": "a", "message": "0"}',
                                              headers=JSON)[2])["msg_num"]
        body = json.dumps({"after_msg_num": last, "timeout_ms": 20000})
        for tag in ("kept", "reset"):
            self.peer.call("start", name="main", ticket=tag, method="POST", path=f"/api/messages/await?{tag}",
                           body=body, headers=JSON)
        self.server.wait_for_log("uri=/api/messages/await?reset version=HTTP/2.0")
        self.peer.call("reset", ticket="reset")
        time.sleep(0.3)
        self.server.request("POST", "/api/messages", body='{"who": "b", "message": "wake"}', headers=JSON)
        self.assertEqual(self.peer.call("result", ticket="kept")["status"], 200)
        self.server.wait_for_log("finished processing request")
        time.sleep(0.3)
        # The waiter of the reset stream was cancelled where it waited: it
        # never answers, so it never logs an answer.
        finished = [line for line in self.server.log_text().splitlines()
                    if "finished processing request" in line and "uri=/api/messages/await?" in line]
        self.assertEqual(len(finished), 1, finished)
        self.assertIn("await?kept", finished[0])

    def test_a_large_transcript_streams_while_other_streams_answer(self):
        root = os.path.join(self.server.home, ".local", "share", "zel-rs", "conversations", "huge")
        os.makedirs(root)
        row = json.dumps({"id": "m", "order_id": 0, "role": "assistant", "text": "lorem ipsum " * 80},
                         separators=(",", ":"), sort_keys=True) + "\n"
        rows = 200 * 1024 * 1024 // len(row) + 1
        with open(os.path.join(root, "transcript.jsonl"), "w") as f:
            for _ in range(rows // 1000):
                f.write(row * 1000)
            f.write(row * (rows % 1000))
        size = rows * len(row)
        self.peer.call("start", name="main", ticket="huge", path="/api/conversations/huge/transcript",
                       count_only=True)
        # Wait until the body is on its way, then ask for health on the same
        # connection, again and again, while it streams.
        time.sleep(0.2)
        times = []
        for _ in range(20):
            r = self.peer.call("request", name="main", path="/api/health")
            self.assertEqual(r["status"], 200)
            times.append(r["ms"])
        done = self.peer.call("result", ticket="huge", timeout=scaled(120) + 5, wait_ms=scaled(120) * 1000)
        # The rows come back as one JSON array: brackets, and commas in place of newlines.
        self.assertEqual((done.get("status"), done.get("bytes")), (200, size + 1), done)
        self.assertLess(max(times), 500, times)
        self.assertLess(sorted(times)[len(times) // 2], 100, times)
        self.assertGreater(done["ms"], sorted(times)[len(times) // 2])  # it really ran beside them


class RealClients(RouteServer):
    def test_curl_nghttp_and_h2load(self):
        port = self.server.port
        for tool in ("curl", "nghttp", "h2load"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"test set-up: {tool} missing; run scripts/setup")
        out = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                              "%{http_version} %{http_code} %{size_download}",
                              f"http://127.0.0.1:{port}/static/data.bin"], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.stdout, f"2 200 {len(STATIC_BYTES)}", out.stderr)
        out = subprocess.run(["nghttp", "-nv", f"http://127.0.0.1:{port}/api/health",
                              f"http://127.0.0.1:{port}/static/page.html"], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout.count(":status: 200"), 2, out.stdout)
        out = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "32", f"http://127.0.0.1:{port}/api/health"],
                             capture_output=True, text=True, timeout=60)
        self.assertIn("2000 succeeded, 0 failed, 0 errored", out.stdout, out.stdout + out.stderr)
        self.assertIn("status codes: 2000 2xx", out.stdout)


class HostilePeers(RouteServer):
    def assert_alive(self):
        self.assertEqual(self.server.request("GET", "/api/health")[0], 200)
        peer = h2_sessions(self.server.port, "fresh")
        try:
            self.assertEqual(peer.call("request", name="fresh", path="/api/health").get("status"), 200)
        finally:
            peer.close()

    def test_rapid_reset_gets_goaway_while_others_are_served(self):
        # Two client processes, so that the calm one's requests go on while
        # the other floods.
        flooder = h2_sessions(self.server.port, "flood")
        calm = h2_sessions(self.server.port, "calm")
        try:
            answers = []
            stop = threading.Event()

            def ask():
                while not stop.is_set():
                    answers.append(calm.call("request", name="calm", path="/api/health").get("status"))

            worker = threading.Thread(target=ask)
            worker.start()
            try:
                flood = flooder.call("reset_flood", name="flood", count=10000, timeout=60)
            finally:
                stop.set()
                worker.join(10)
            self.assertEqual(flood["goaway"], ENHANCE_YOUR_CALM, flood)
            self.assertLess(flood["sent"], 10000)
            self.assertTrue(wait_until(lambda: flooder.call("state", name="flood")["closed"]))
            self.assertTrue(answers and set(answers) == {200}, answers)
            self.assertEqual(calm.call("request", name="calm", path="/api/health")["status"], 200)
        finally:
            flooder.close()
            calm.close()
        self.assert_alive()

    def test_stream_and_header_bounds(self):
        port = self.server.port
        # 100 streams held open (a POST whose body never comes), then one more.
        # Sent before our SETTINGS was acknowledged (a burst right after the
        # preface), the 101st is refused and the 100 go on; sent after it,
        # the client broke the limit it was told: the connection ends.
        fields = RawH2.request_fields(port, "POST", "/api/messages", [("content-type", "application/json")])
        burst = RawH2(port, ack=False)
        try:
            for i in range(101):
                burst.send(frame(HEADERS, END_HEADERS, 1 + 2 * i, header_block(fields)))
            refused = burst.read_until(lambda f: f[0] in (RST_STREAM, GOAWAY))
            self.assertIsNotNone(refused, burst.frames)
            self.assertEqual((refused[0], refused[2], int.from_bytes(refused[3], "big")),
                             (RST_STREAM, 201, REFUSED_STREAM))
            # The others are alive: the first one's body comes and it is answered.
            burst.send(frame(DATA, END_STREAM, 1, b'{"who": "a", "message": "b"}'))
            self.assertIsNotNone(burst.read_until(lambda f: f[0] == DATA and f[2] == 1), burst.frames[-3:])
        finally:
            burst.close()
        conn = RawH2(port)
        try:
            for i in range(101):
                conn.send(frame(HEADERS, END_HEADERS, 1 + 2 * i, header_block(fields)))
            away = conn.read_until(lambda f: f[0] in (RST_STREAM, GOAWAY))
            self.assertIsNotNone(away, conn.frames)
            self.assertEqual(away[0], GOAWAY)
            conn.read_until(lambda f: False, timeout=5)
            self.assertTrue(conn.closed)
        finally:
            conn.close()

        conn = RawH2(port)
        try:
            # A header list of 100 KiB over CONTINUATION frames: 431, and the
            # connection goes on.
            block = header_block(conn.request_fields(port) + [(f"x-big-{i}", "v" * 4000) for i in range(25)])
            pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
            conn.send(frame(HEADERS, END_STREAM if len(pieces) > 1 else END_STREAM | END_HEADERS, 1, pieces[0]))
            for i, piece in enumerate(pieces[1:], 1):
                conn.send(frame(CONTINUATION, END_HEADERS if i == len(pieces) - 1 else 0, 1, piece))
            answer = conn.read_until(lambda f: f[0] == DATA and f[2] == 1)
            self.assertIsNotNone(answer, conn.frames[-5:])
            self.assertEqual(answer[3], b"Request header fields too large")
            conn.send(frame(HEADERS, END_STREAM | END_HEADERS, 3, header_block(conn.request_fields(port))))
            self.assertIsNotNone(conn.read_until(lambda f: f[0] == DATA and f[2] == 3))
            # Host and :authority naming two different hosts leave the checks to guess: 400.
            conn.send(frame(HEADERS, END_STREAM | END_HEADERS, 5, header_block(
                conn.request_fields(port, extra=[("host", "evil.example")]))))
            answer = conn.read_until(lambda f: f[0] == DATA and f[2] == 5)
            self.assertEqual(answer and answer[3], b"Bad request")
        finally:
            conn.close()

        # A header block that never ends (CONTINUATION after CONTINUATION):
        # GOAWAY and the connection closed.
        conn = RawH2(port)
        try:
            conn.send(frame(HEADERS, 0, 1, header_block(conn.request_fields(port))))
            for _ in range(100):
                conn.send(frame(CONTINUATION, 0, 1, header_block([("x-more", "y" * 100)])))
        except OSError:
            pass  # closed while we were still sending
        try:
            self.assertIsNotNone(conn.read_until(lambda f: f[0] == GOAWAY), conn.frames)
            conn.read_until(lambda f: False, timeout=5)
            self.assertTrue(conn.closed)
        finally:
            conn.close()
        self.assert_alive()

    def test_stalled_header_block_and_shut_window_are_given_up(self):
        port = self.server.port
        # A header block begun and never finished.
        stalled = RawH2(port)
        stalled.send(frame(HEADERS, 0, 1, header_block(stalled.request_fields(port))))
        # A request body that never comes.
        silent = RawH2(port)
        silent.send(frame(HEADERS, END_HEADERS, 1, header_block(silent.request_fields(
            port, "POST", "/api/messages", [("content-type", "application/json")]))))
        # A client that never opens its window (initial window 0) for a 64 KiB body.
        shut = RawH2(port, settings=struct.pack(">HI", 0x4, 0))
        shut.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, header_block(
            shut.request_fields(port, path="/static/data.bin"))))
        try:
            t0 = time.monotonic()
            stalled.read_until(lambda f: False, timeout=25)
            self.assertTrue(stalled.closed)
            self.assertGreater(time.monotonic() - t0, 13)  # the 15 s header limit, not at once
            reset = silent.read_until(lambda f: f[0] == RST_STREAM, timeout=10)
            self.assertIsNotNone(reset, silent.frames)  # the 15 s body limit: that stream only
            self.assertEqual((reset[2], int.from_bytes(reset[3], "big")), (1, CANCEL))
            self.assertFalse(silent.closed)
            reset = shut.read_until(lambda f: f[0] == RST_STREAM, timeout=40)
            self.assertIsNotNone(reset, shut.frames)
            self.assertEqual((reset[2], int.from_bytes(reset[3], "big")), (1, CANCEL))
            self.assertGreater(time.monotonic() - t0, 28)  # the 30 s write limit
            self.assertFalse(any(f[0] == DATA for f in shut.frames))
        finally:
            stalled.close()
            silent.close()
            shut.close()
        self.assert_alive()


class Shutdown(unittest.TestCase):
    def test_sigterm_sends_goaway_and_lets_streams_finish(self):
        with Server(static_files={"data.bin": STATIC_BYTES}) as server:
            server.start()
            peer = h2_sessions(server.port, "main")
            try:
                # A long poll (released at shutdown) and a request body still
                # on its way, both in flight when the signal comes.
                body = json.dumps({"after_msg_num": 50, "timeout_ms": 60000})
                peer.call("start", name="main", ticket="poll", method="POST", path="/api/messages/await",
                          body=body, headers=JSON)
                peer.call("start", name="main", ticket="file", path="/static/data.bin")
                time.sleep(0.5)
                t0 = time.monotonic()
                server.proc.send_signal(signal.SIGTERM)
                self.assertTrue(wait_until(lambda: peer.call("state", name="main")["goaways"], 10))
                self.assertEqual(peer.call("state", name="main")["goaways"][0], 0)
                poll = peer.call("result", ticket="poll", timeout=15)
                self.assertIn("status", poll, poll)
                self.assertNotIn("error", poll, poll)
                self.assertEqual(base64.b64decode(peer.call("result", ticket="file")["body64"]), STATIC_BYTES)
                # New streams are refused once GOAWAY is out.
                late = peer.call("request", name="main", path="/api/health")
                self.assertNotEqual(late.get("status"), 200, late)
                self.assertEqual(server.proc.wait(timeout=12), 0)
                self.assertLess(time.monotonic() - t0, 10.5)
            finally:
                peer.close()


if __name__ == "__main__":
    unittest.main()
