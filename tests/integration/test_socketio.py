"""The Socket.IO endpoint with real peers: the npm socket.io-client (driven
through peers/sio_client.js), the Debian python-socketio client, and raw
Engine.IO over HTTP and WebSocket for the error replies and timers a library
client never shows. Every group runs against both serializers."""

import base64
import http.client
import json
import os
import re
import socket
import struct
import threading
import time
import unittest
from urllib.parse import urlencode

import msgpack

from harness import NodePeer, Server, wait_until

PARSERS = ("json", "msgpack")
PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "sio_client.js")
RPC_NAMESPACES = ("/rpc/conversations", "/rpc/settings", "/rpc/ui")
ALL_NAMESPACES = ("/", "/appserver", "/ipc") + RPC_NAMESPACES
PING_INTERVAL, PING_TIMEOUT, JOIN_LIMIT = 25.0, 20.0, 45.0
MAX_PAYLOAD = 100000
RS = "\x1e"
CONNECT, DISCONNECT, EVENT, ACK, CONNECT_ERROR = 0, 1, 2, 3, 4


def start_server(parser, **env):
    return Server(env={"STOA_SOCKETIO_SERIALIZER": parser, **env}).start()


def ipc_auth(server):
    """What "/ipc" admits: the per-user secret under the server's HOME (made
    here when the server has not made one yet)."""
    path = os.path.join(server.home, ".cache", "app_server", "ipc_secret")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("flow-test-secret")
    with open(path) as f:
        return {"secret": f.read().strip()}


def stop_server(server):
    server.stop()
    server.close()


def unsupported(request_id, method):
    return {"jsonrpc": "2.0", "id": request_id, "error": {"code": -32601, "message": f"Unsupported method: {method}"}}


def bad_version(request_id):
    return {"jsonrpc": "2.0", "id": request_id, "error": {"code": -32600, "message": "Invalid JSON-RPC version"}}


# Each case: the request sent with "rpc" and the acknowledgement expected.
RPC_CASES = [
    ({"jsonrpc": "2.0", "id": 7, "method": "x"}, unsupported(7, "x")),
    ({"jsonrpc": "2.0", "id": "req-a", "method": "settings.get", "params": {"key": "theme"}},
     unsupported("req-a", "settings.get")),
    ({"jsonrpc": "2.0", "id": None, "method": "x"}, unsupported(None, "x")),
    ({"jsonrpc": "2.0", "id": 2**53 - 1, "method": "méthode/ü"}, unsupported(2**53 - 1, "méthode/ü")),
    ({"jsonrpc": "1.0", "id": 8, "method": "x"}, bad_version(8)),
]
# Payloads of "rpc" that are no request: the server must not acknowledge them.
NOT_REQUESTS = [[], ["hello"], [42], [{"foo": 1}]]


# -- Socket.IO packets on the raw wire ---------------------------------------------

def sio_encode(parser, ptype, nsp="/", data=None, ack_id=None):
    """One Socket.IO packet as an Engine.IO message in its polling form."""
    if parser == "json":
        text = f"4{ptype}"
        if nsp != "/":
            text += nsp + ","
        if ack_id is not None:
            text += str(ack_id)
        if data is not None:
            text += json.dumps(data, separators=(",", ":"))
        return text
    packet = {"type": ptype, "nsp": nsp}
    if data is not None:
        packet["data"] = data
    if ack_id is not None:
        packet["id"] = ack_id
    return "b" + base64.b64encode(msgpack.packb(packet)).decode()


def sio_frame(parser, ptype, nsp="/", data=None, ack_id=None):
    """The same packet as a WebSocket message: text, or the raw msgpack bytes."""
    message = sio_encode(parser, ptype, nsp, data, ack_id)
    return message if parser == "json" else base64.b64decode(message[1:])


def rpc_with_pairs(parser, nsp, pairs, ack_id):
    """An "rpc" event whose request object has the given (key, value) pairs
    in that order, repeats included, as an Engine.IO message in its polling
    form. Neither JSON nor MessagePack libraries write a key twice."""
    if parser == "json":
        members = ",".join(json.dumps(k) + ":" + json.dumps(v, separators=(",", ":")) for k, v in pairs)
        return f"42{nsp},{ack_id}" + '["rpc",{' + members + "}]"
    pack = msgpack.packb
    request = bytes([0x80 | len(pairs)]) + b"".join(pack(k) + pack(v) for k, v in pairs)
    packet = (bytes([0x84]) + pack("type") + pack(EVENT) + pack("nsp") + pack(nsp) + pack("data")
              + bytes([0x92]) + pack("rpc") + request + pack("id") + pack(ack_id))
    return "b" + base64.b64encode(packet).decode()


def largest_event(encode, limit):
    """The largest "/" event that `encode` (data -> message) keeps within
    `limit` bytes; "/" has no handlers, so the server reads it and drops it."""
    lo, hi = 0, limit
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if len(encode(["noise", "y" * mid])) <= limit:
            lo = mid
        else:
            hi = mid - 1
    return encode(["noise", "y" * lo])


def parse_sio_text(text):
    ptype, i = int(text[0]), 1
    nsp = "/"
    if text[i:i + 1] == "/":
        end = text.find(",", i)
        end = len(text) if end < 0 else end
        nsp, i = text[i:end], end + 1
    digits = re.match(r"\d*", text[i:]).group()
    i += len(digits)
    packet = {"type": ptype, "nsp": nsp}
    if digits:
        packet["id"] = int(digits)
    if i < len(text):
        packet["data"] = json.loads(text[i:])
    return packet


def parse_msgpack(raw):
    value = msgpack.unpackb(raw, raw=False)
    return {k: value[k] for k in ("type", "nsp", "id", "data") if k in value and value[k] is not None}


def decode_payload(body):
    """A polling body as a list of Engine.IO packets: Socket.IO packets as
    dicts, Engine.IO control packets as their text ("2", "6", "1" ...)."""
    out = []
    for record in body.decode().split(RS):
        if record.startswith("b"):
            out.append(parse_msgpack(base64.b64decode(record[1:])))
        elif record.startswith("4"):
            out.append(parse_sio_text(record[1:]))
        else:
            out.append(record)
    return out


def decode_frame(opcode, payload):
    if opcode == 2:
        return parse_msgpack(payload)
    text = payload.decode()
    return parse_sio_text(text[1:]) if text.startswith("4") else text


# -- raw HTTP and WebSocket ----------------------------------------------------------

def eio_path(**query):
    return "/socket.io/?" + urlencode({k: v for k, v in query.items() if v is not None})


def http_call(port, method, path, body=None, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers={"Connection": "close", **(headers or {})})
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        conn.close()


class Polling:
    """A raw long-polling session, the way the JS client drives one."""

    def __init__(self, port, parser):
        self.port, self.parser = port, parser
        status, self.headers, body = http_call(port, "GET", eio_path(EIO=4, transport="polling"))
        assert status == 200, (status, body)
        assert body[:1] == b"0", body
        self.open = json.loads(body[1:])
        self.sid = self.open["sid"]

    def path(self):
        return eio_path(EIO=4, transport="polling", sid=self.sid)

    def get(self, timeout=10):
        return http_call(self.port, "GET", self.path(), timeout=timeout)

    def post(self, *messages, raw=None):
        body = raw if raw is not None else RS.join(messages).encode()
        return http_call(self.port, "POST", self.path(), body=body,
                         headers={"Content-Type": "text/plain;charset=UTF-8"})

    def send(self, ptype, nsp="/", data=None, ack_id=None):
        status, _, body = self.post(sio_encode(self.parser, ptype, nsp, data, ack_id))
        assert (status, body) == (200, b"ok"), (status, body)

    def receive(self, timeout=10):
        """The packets of the next GET, which must succeed."""
        status, _, body = self.get(timeout)
        assert status == 200, (status, body)
        return decode_payload(body)


def error_reply(code):
    return {0: "Transport unknown", 1: "Session ID unknown", 2: "Bad handshake method", 3: "Bad request",
            5: "Unsupported protocol version"}[code]


class RawWebSocket:
    """A bare RFC 6455 client: only what the tests need to see frame by frame."""

    def __init__(self, port, query, timeout=5):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /socket.io/?{query} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines[0] else 0
        self.headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        self.body = b""
        if self.status != 101:
            length = int(self.headers.get("content-length", "0"))
            while len(self.buf) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            self.body = self.buf[:length]

    def send(self, data, opcode=None):
        """Sends one message; False when the server has already closed."""
        payload = data.encode() if isinstance(data, str) else data
        opcode = opcode or (1 if isinstance(data, str) else 2)
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        try:
            self.sock.sendall(header + mask + masked)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self, timeout):
        """(opcode, payload) of the next data message; ("close", code) for a
        close frame; ("eof", None) when the connection ended."""
        self.sock.settimeout(timeout)
        try:
            while True:
                b0, b1 = self._read(2)
                opcode, n = b0 & 0x0F, b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._read(8))[0]
                payload = self._read(n)
                if opcode == 8:
                    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                    return "close", code
                if opcode == 9:
                    self.send(payload, opcode=10)
                    continue
                if opcode == 10:
                    continue
                return opcode, payload
        except (EOFError, ConnectionResetError):
            return "eof", None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# -- the Node client ----------------------------------------------------------------

class NodeClient(NodePeer):
    """One socket.io-client Manager in a Node process (see peers/sio_client.js)."""

    def __init__(self, port, parser, transports=None):
        super().__init__(PEER_SCRIPT, "node client")
        self.call("open", url=f"http://127.0.0.1:{port}", parser=parser, transports=transports)

    def rpc(self, nsp, *args, ack_timeout=5000):
        return self.call("emit", nsp=nsp, event="rpc", args=list(args), ack_timeout=ack_timeout)


# -- the Node client over every transport -----------------------------------------

class NodeClientFlows(unittest.TestCase):
    """One Manager (one Engine.IO session) joins every namespace and calls rpc:
    WebSocket only, polling then upgrade, and polling only; both serializers."""

    MODES = {"websocket": {"transports": ["websocket"]}, "polling-upgrade": {"transports": ["polling", "websocket"]},
             "polling": {"transports": ["polling"]}}

    def test_namespaces_rpc_and_disconnect(self):
        for parser in PARSERS:
            server = start_server(parser)
            try:
                for mode, options in self.MODES.items():
                    with self.subTest(parser=parser, mode=mode):
                        self.run_flow(server, parser, mode, options)
            finally:
                stop_server(server)

    def run_flow(self, server, parser, mode, options):
        client = NodeClient(server.port, parser, **options)
        try:
            sids = {}
            for nsp in ALL_NAMESPACES:
                reply = client.call("connect", nsp=nsp, auth=ipc_auth(server) if nsp == "/ipc" else None)
                self.assertEqual(reply.get("connected"), True, (nsp, reply))
                sids[nsp] = reply["sid"]
            client.call("watch", nsp="/")
            state = client.call("state")
            engine_id = state["engine_id"]
            self.assertEqual(len(set(sids.values())), len(ALL_NAMESPACES), sids)
            self.assertNotIn(engine_id, sids.values())

            # The session survives a refused namespace.
            self.assertEqual(client.call("connect", nsp="/nope"), {"error": "Invalid namespace", "data": None})

            for nsp in RPC_NAMESPACES:
                for request, expected in RPC_CASES:
                    with self.subTest(nsp=nsp, request=request):
                        ack = client.rpc(nsp, request).get("ack")
                        self.assertEqual(ack, expected)
                        self.assertEqual(list(ack), ["jsonrpc", "id", "error"])

            # Payloads that are no request get no acknowledgement (all sent
            # at once, so the wait for nothing is paid once).
            calls = [{"nsp": nsp, "event": "rpc", "args": args} for nsp in RPC_NAMESPACES for args in NOT_REQUESTS]
            acks = client.call("burst", calls=calls, ack_timeout=500)["acks"]
            self.assertEqual(acks, [None] * len(calls), calls)

            # Concurrent requests are each answered under their own id.
            calls = [{"nsp": "/rpc/settings", "event": "rpc", "args": [{"jsonrpc": "2.0", "id": 100 + i,
                                                                         "method": f"m{i}"}]} for i in range(20)]
            acks = client.call("burst", calls=calls)["acks"]
            self.assertEqual(acks, [unsupported(100 + i, f"m{i}") for i in range(20)])

            state = client.call("state")
            self.assertEqual(state["engine_id"], engine_id, "all of this ran over one Engine.IO session")
            self.assertEqual(state["transport"], "polling" if mode == "polling" else "websocket")
            if mode == "polling-upgrade":
                self.assertEqual(state["upgraded"], "websocket")
                # Polling on an upgraded session is a transport mismatch.
                status, _, body = http_call(server.port, "GET", eio_path(EIO=4, transport="polling", sid=engine_id))
                self.assertEqual((status, json.loads(body)), (400, {"code": 3, "message": "Bad request"}))

            # Leaving one namespace leaves the others alone, and it can be joined again.
            self.assertEqual(client.call("disconnect", nsp="/rpc/ui"), {"connected": False})
            self.assertEqual(client.rpc("/rpc/conversations", RPC_CASES[0][0]).get("ack"), RPC_CASES[0][1])
            again = client.call("connect", nsp="/rpc/ui")
            self.assertEqual(again.get("connected"), True, again)
            self.assertEqual(client.rpc("/rpc/ui", RPC_CASES[0][0]).get("ack"), RPC_CASES[0][1])

            # "/" has no events: nothing arrived there the whole time.
            self.assertEqual(client.call("events", nsp="/"), {"events": [], "disconnects": []})
            state = client.call("state")
            self.assertEqual(state["closes"], [])
            self.assertEqual(set(state["sockets"].items()),
                             {(nsp, True) for nsp in ALL_NAMESPACES} | {("/nope", False)})

            # Leaving the last namespace makes the client close the session;
            # the server forgets it.
            for nsp in ALL_NAMESPACES:
                client.call("disconnect", nsp=nsp)
            self.assertTrue(wait_until(lambda: client.call("state")["ready_state"] == "closed", 5))
            gone = wait_until(lambda: http_call(server.port, "GET", eio_path(EIO=4, transport="polling",
                                                                              sid=engine_id))[2]
                              == b'{"code":1,"message":"Session ID unknown"}', 5)
            self.assertTrue(gone, "the closed session is still known")
        finally:
            client.close()


# -- message sizes over WebSocket ---------------------------------------------------

class LargeMessages(unittest.TestCase):
    """The polling limit (one request's body) does not apply to WebSocket
    messages: a 150 kB rpc over WebSocket is answered. A message above the
    WebSocket bound (16 MiB) closes only its own connection."""

    def test_large_rpc_over_websocket(self):
        big_request = {"jsonrpc": "2.0", "id": 1, "method": "big", "params": {"blob": "y" * 150000}}
        huge_request = {"jsonrpc": "2.0", "id": 2, "method": "huge", "params": {"blob": "z" * (17 << 20)}}
        for parser in PARSERS:
            with self.subTest(parser=parser):
                server = start_server(parser)
                clients = []
                try:
                    first, other = (NodeClient(server.port, parser, transports=["websocket"]) for _ in range(2))
                    clients += [first, other]
                    for client in clients:
                        self.assertEqual(client.call("connect", nsp="/rpc/ui").get("connected"), True)
                    self.assertEqual(first.rpc("/rpc/ui", big_request).get("ack"), unsupported(1, "big"))

                    self.assertTrue(first.rpc("/rpc/ui", huge_request, ack_timeout=3000).get("timeout"))
                    state = wait_until(lambda: first.call("state")["closes"], 5)
                    self.assertTrue(state, "the connection that sent 17 MiB is still open")
                    # The other client goes on, and the server takes new ones.
                    self.assertEqual(other.rpc("/rpc/ui", RPC_CASES[0][0]).get("ack"), RPC_CASES[0][1])
                    self.assertEqual(other.call("state")["closes"], [])
                    late = NodeClient(server.port, parser, transports=["websocket"])
                    clients.append(late)
                    self.assertEqual(late.call("connect", nsp="/rpc/ui").get("connected"), True)
                    self.assertEqual(late.rpc("/rpc/ui", big_request).get("ack"), unsupported(1, "big"))
                finally:
                    for client in clients:
                        client.close()
                    stop_server(server)


# -- timers: heartbeat and the namespace join limit --------------------------

class Timers(unittest.TestCase):
    """The slow timers, all at once on one server per serializer: a healthy
    client outlives a ping, a client that never answers pings is dropped
    after pingInterval + pingTimeout, a session that never joins a namespace
    is closed after the join limit."""

    def test_heartbeat_and_join_limit(self):
        servers = {parser: start_server(parser) for parser in PARSERS}
        results = {}
        threads = []
        try:
            for parser, server in servers.items():
                for name, job in (("healthy-upgrade", lambda s, p: self.healthy_client(s, p, None)),
                                  ("healthy-polling", lambda s, p: self.healthy_client(s, p, ["polling"])),
                                  ("no-pong", self.silent_websocket),
                                  ("no-connect", self.session_without_namespace)):
                    def run(job=job, key=(parser, name), server=server, parser=parser):
                        try:
                            results[key] = job(server, parser)
                        except Exception as exc:  # reported below, per case
                            results[key] = exc
                    threads.append(threading.Thread(target=run, daemon=True))
            for t in threads:
                t.start()
            for t in threads:
                t.join(70)
        finally:
            for server in servers.values():
                stop_server(server)
        for (parser, name), result in sorted(results.items()):
            with self.subTest(parser=parser, case=name):
                if isinstance(result, Exception):
                    raise result
        self.assertEqual(len(results), len(threads), "a timer case did not finish")

    def assertOnTime(self, seconds, due):
        """Not early, and late only by what a loaded machine may add."""
        self.assertGreaterEqual(seconds, due - 0.5)
        self.assertLessEqual(seconds, due + 2.5)

    def healthy_client(self, server, parser, transports):
        client = NodeClient(server.port, parser, transports=transports)
        try:
            self.assertEqual(client.call("connect", nsp="/rpc/ui").get("connected"), True)
            engine_id = client.call("state")["engine_id"]
            time.sleep(PING_INTERVAL + 5)
            state = client.call("state")
            self.assertEqual(state["ready_state"], "open", state)
            self.assertEqual(state["engine_id"], engine_id)
            self.assertEqual(state["closes"], [])
            self.assertEqual(len(state["pings"]), 1, state)
            self.assertEqual(state["sockets"], {"/rpc/ui": True})
            self.assertEqual(client.rpc("/rpc/ui", RPC_CASES[0][0]).get("ack"), RPC_CASES[0][1])
        finally:
            client.close()

    def silent_websocket(self, server, parser):
        """Joins "/" (so that the join limit is out of play) and then never answers."""
        ws = RawWebSocket(server.port, "EIO=4&transport=websocket")
        try:
            self.assertEqual(ws.status, 101)
            t0 = time.monotonic()
            opcode, payload = ws.recv(5)
            self.assertEqual(payload[:1], b"0")
            self.assertEqual(json.loads(payload[1:])["upgrades"], [])
            ws.send(sio_frame(parser, CONNECT))
            reply = decode_frame(*ws.recv(5))
            self.assertEqual((reply["type"], reply["nsp"]), (CONNECT, "/"))
            pings, end = [], None
            while time.monotonic() - t0 < PING_INTERVAL + PING_TIMEOUT + 5:
                opcode, payload = ws.recv(PING_INTERVAL + PING_TIMEOUT + 5 - (time.monotonic() - t0))
                if opcode in ("close", "eof"):
                    end = time.monotonic() - t0
                    break
                self.assertEqual((opcode, payload), (1, b"2"))
                pings.append(time.monotonic() - t0)
            self.assertEqual(len(pings), 1, pings)
            self.assertOnTime(pings[0], PING_INTERVAL)
            self.assertIsNotNone(end, "the server kept a client that never answered its ping")
            self.assertOnTime(end, PING_INTERVAL + PING_TIMEOUT)
        finally:
            ws.close()

    def session_without_namespace(self, server, parser):
        """Answers every ping but never joins a namespace."""
        session = Polling(server.port, parser)
        t0 = time.monotonic()
        pings, end = [], None
        while time.monotonic() - t0 < JOIN_LIMIT + 5:
            status, _, body = session.get(timeout=JOIN_LIMIT + 10)
            if status != 200:
                self.assertEqual((status, json.loads(body)), (400, {"code": 1, "message": "Session ID unknown"}))
                end = time.monotonic() - t0
                break
            packets = decode_payload(body)
            if "2" in packets:
                pings.append(time.monotonic() - t0)
                self.assertEqual(session.post("3")[0], 200)
            if "1" in packets:
                end = time.monotonic() - t0
                break
        self.assertIsNotNone(end, "a session that never joined a namespace stayed open")
        self.assertOnTime(end, JOIN_LIMIT)
        self.assertEqual(len(pings), 1, pings)
        status, _, body = session.get()
        self.assertEqual((status, json.loads(body)), (400, {"code": 1, "message": "Session ID unknown"}))


# -- raw Engine.IO: handshake and error replies ------------------------------------

class RawEngineIo(unittest.TestCase):
    """Replies a library client never provokes, checked on the wire."""

    @classmethod
    def setUpClass(cls):
        cls.servers = {}
        for parser in PARSERS:
            cls.servers[parser] = start_server(parser)

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            stop_server(server)

    def each_server(self):
        for parser, server in self.servers.items():
            with self.subTest(parser=parser):
                yield parser, server

    def test_handshake(self):
        for parser, server in self.each_server():
            status, headers, body = http_call(server.port, "GET", eio_path(EIO=4, transport="polling", t="Nx1a"))
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; charset=UTF-8")
            self.assertEqual(headers["cache-control"], "no-store")
            self.assertEqual(body[:1], b"0")
            opened = json.loads(body[1:])
            self.assertEqual(list(opened), ["sid", "upgrades", "pingInterval", "pingTimeout", "maxPayload"])
            self.assertEqual(opened["upgrades"], ["websocket"])
            self.assertEqual((opened["pingInterval"], opened["pingTimeout"], opened["maxPayload"]),
                             (25000, 20000, 100000))
            self.assertRegex(opened["sid"], r"^[A-Za-z0-9_-]{16,}$")
            other = Polling(server.port, parser)
            self.assertNotEqual(other.sid, opened["sid"])

            ws = RawWebSocket(server.port, "EIO=4&transport=websocket")
            try:
                self.assertEqual(ws.status, 101)
                opcode, payload = ws.recv(5)
                self.assertEqual((opcode, payload[:1]), (1, b"0"))
                self.assertEqual(json.loads(payload[1:])["upgrades"], [])
            finally:
                ws.close()

    def test_error_table(self):
        # (method, query, headers, status, code or None)
        cases = [
            ("GET", dict(EIO=4, transport="foo"), {}, 400, 0),
            ("GET", dict(EIO=4), {}, 400, 0),
            ("GET", dict(EIO=4, transport="polling", sid="nope"), {}, 400, 1),
            ("POST", dict(EIO=4, transport="polling", sid="nope"), {}, 400, 1),
            ("POST", dict(EIO=4, transport="polling"), {}, 400, 2),
            ("PUT", dict(EIO=4, transport="polling"), {}, 400, 2),
            ("POST", dict(EIO=3, transport="polling"), {}, 400, 2),
            ("GET", dict(EIO=4, transport="websocket"), {}, 400, 3),
            ("GET", dict(EIO=3, transport="polling"), {}, 400, 5),
            ("GET", dict(EIO=5, transport="polling"), {}, 400, 5),
            ("GET", dict(EIO="abc", transport="polling"), {}, 400, 5),
            ("GET", dict(transport="polling"), {}, 400, 5),
            ("GET", dict(EIO=4, transport="polling"), {"Origin": "http://evil.example"}, 403, None),
        ]
        for parser, server in self.each_server():
            for method, query, headers, want_status, code in cases:
                with self.subTest(method=method, query=query, headers=headers):
                    status, got_headers, body = http_call(server.port, method, eio_path(**query), headers=headers)
                    self.assertEqual(status, want_status, body)
                    if code is not None:
                        self.assertEqual(got_headers["content-type"], "application/json")
                        self.assertEqual(json.loads(body), {"code": code, "message": error_reply(code)})
            with self.subTest(case="own origin"):
                status, _, body = http_call(server.port, "GET", eio_path(EIO=4, transport="polling"),
                                            headers={"Origin": f"http://127.0.0.1:{server.port}"})
                self.assertEqual((status, body[:1]), (200, b"0"))

    def test_websocket_refusals_come_before_the_upgrade(self):
        for parser, server in self.each_server():
            for query, message in [("EIO=4&transport=websocket&sid=nope", "Session ID unknown"),
                                   ("EIO=3&transport=websocket", "Unsupported protocol version")]:
                with self.subTest(query=query):
                    ws = RawWebSocket(server.port, query)
                    try:
                        self.assertEqual(ws.status, 400, ws.body)
                        self.assertIn(message.encode(), ws.body)
                    finally:
                        ws.close()

    def test_upgrade_by_hand(self):
        """The upgrade step by step, with a GET parked while the probe runs."""
        for parser, server in self.each_server():
            session = Polling(server.port, parser)
            session.send(CONNECT, "/rpc/ui")
            self.assertEqual(session.receive()[0]["nsp"], "/rpc/ui")
            parked = {}
            getter = threading.Thread(target=lambda: parked.setdefault("reply", session.get(timeout=30)))
            getter.start()
            time.sleep(0.2)
            ws = RawWebSocket(server.port, f"EIO=4&transport=websocket&sid={session.sid}")
            second = None
            try:
                self.assertEqual(ws.status, 101)
                ws.send("2probe")
                self.assertEqual(ws.recv(5), (1, b"3probe"))
                getter.join(5)
                status, _, body = parked.get("reply", (None, None, b""))
                self.assertEqual((status, decode_payload(body)), (200, ["6"]))
                ws.send("5")
                ws.send(sio_frame(parser, EVENT, "/rpc/ui", ["rpc", RPC_CASES[0][0]], ack_id=3))
                self.assertEqual(decode_frame(*ws.recv(5)), {"type": ACK, "nsp": "/rpc/ui", "id": 3,
                                                             "data": [RPC_CASES[0][1]]})
                status, _, body = session.get()
                self.assertEqual((status, json.loads(body)), (400, {"code": 3, "message": "Bad request"}))
                # A second WebSocket for the upgraded session is refused or
                # closed at once; the first one goes on.
                second = RawWebSocket(server.port, f"EIO=4&transport=websocket&sid={session.sid}")
                if second.status == 101:
                    self.assertIn(second.recv(5)[0], ("close", "eof"))
                else:
                    self.assertEqual(second.status, 400)
                ws.send(sio_frame(parser, EVENT, "/rpc/ui", ["rpc", RPC_CASES[0][0]], ack_id=4))
                self.assertEqual(decode_frame(*ws.recv(5))["id"], 4)
            finally:
                ws.close()
                if second:
                    second.close()

    def test_websocket_session_rules(self):
        """What a WebSocket session survives after joining "/": the session is
        alive when a later CONNECT to /rpc/ui is still answered."""

        def event_of_size(parser, size):
            frame = largest_event(lambda data: sio_frame(parser, EVENT, "/", data), size)
            self.assertEqual(len(frame), size)
            return frame

        for parser, server in self.each_server():
            cases = [
                ("message at the polling limit", [event_of_size(parser, MAX_PAYLOAD)], "alive"),
                # The polling limit is one request's; WebSocket messages have none.
                ("message above the polling limit", [event_of_size(parser, 3 * MAX_PAYLOAD)], "alive"),
                ("event data that is no array", [sio_frame(parser, EVENT, "/", {"not": "array"})], "closed"),
                ("second CONNECT to a joined namespace", [sio_frame(parser, CONNECT)], "closed"),
                ("event for a namespace not joined", [sio_frame(parser, EVENT, "/rpc/ui", ["rpc", {}])], "closed"),
                ("client ping", ["2"], "closed"),
            ]
            for name, frames, outcome in cases:
                with self.subTest(case=name):
                    ws = RawWebSocket(server.port, "EIO=4&transport=websocket")
                    try:
                        ws.recv(5)
                        ws.send(sio_frame(parser, CONNECT))
                        self.assertEqual(decode_frame(*ws.recv(5))["nsp"], "/")
                        for frame in frames:
                            ws.send(frame)
                        ws.send(sio_frame(parser, CONNECT, "/rpc/ui"))
                        kind, payload = ws.recv(5)
                        if outcome == "alive":
                            self.assertNotIn(kind, ("close", "eof"))
                            self.assertEqual(decode_frame(kind, payload)["nsp"], "/rpc/ui")
                        else:
                            self.assertIn(kind, ("close", "eof"), payload)
                    finally:
                        ws.close()

    def test_rpc_with_a_repeated_key(self):
        """A request object that gives one of its fields twice is no request:
        no acknowledgement, on every RPC namespace and with both parsers. A
        repeated key the request does not use is ignored like any other."""
        request = [("jsonrpc", "2.0"), ("id", 7), ("method", "x")]
        cases = [
            (1, request + [("id", 8)], None),
            (2, request + [("jsonrpc", "2.0")], None),
            (3, [("method", "y")] + request, None),
            (4, request + [("params", {}), ("params", {"a": 1})], None),
            (5, request + [("other", 1), ("other", 2)], unsupported(7, "x")),
            (6, request, unsupported(7, "x")),
        ]
        for parser, server in self.each_server():
            for nsp in RPC_NAMESPACES:
                with self.subTest(nsp=nsp):
                    session = Polling(server.port, parser)
                    session.send(CONNECT, nsp)
                    self.assertEqual(session.receive()[0]["nsp"], nsp)
                    status, _, body = session.post(*[rpc_with_pairs(parser, nsp, pairs, ack_id)
                                                     for ack_id, pairs, _ in cases])
                    self.assertEqual((status, body), (200, b"ok"))
                    # Handlers run in arrival order and answer at once: once
                    # the last acknowledgement is in, all of them are.
                    acks = {}
                    while cases[-1][0] not in acks:
                        for packet in session.receive():
                            self.assertEqual(packet["type"], ACK, packet)
                            acks[packet["id"]] = packet["data"][0]
                    self.assertEqual(acks, {ack_id: reply for ack_id, _, reply in cases if reply is not None})

    def test_polling_sessions(self):
        """Each case gets a fresh polling session."""
        cases = (self.case_oversized_post, self.case_payload_at_the_limit, self.case_event_before_connect,
                 self.case_unknown_namespace, self.case_connect_over_polling, self.case_overlapping_gets,
                 self.case_client_ping, self.case_undecodable_packet, self.case_client_close)
        for parser, server in self.each_server():
            for case in cases:
                with self.subTest(case=case.__name__):
                    case(Polling(server.port, parser))

    def assertSessionGone(self, session):
        status, _, body = session.get()
        self.assertEqual((status, body), (400, b'{"code":1,"message":"Session ID unknown"}'))

    def assertClosedOrGone(self, session):
        """The next GET reports the close packet, or the session is already gone."""
        status, _, body = session.get()
        if status == 200:
            self.assertEqual(decode_payload(body)[-1], "1", body)
        else:
            self.assertEqual((status, body), (400, b'{"code":1,"message":"Session ID unknown"}'))
        self.assertSessionGone(session)

    def case_oversized_post(self, session):
        status, _, body = session.post(raw=b"4" + b"x" * MAX_PAYLOAD)
        self.assertEqual((status, body), (413, b""))
        self.assertSessionGone(session)

    def case_payload_at_the_limit(self, session):
        session.send(CONNECT)
        self.assertEqual(session.receive()[0]["type"], CONNECT)
        # Base64 grows in steps of four bytes, so msgpack may stay a little short.
        body = largest_event(lambda data: sio_encode(session.parser, EVENT, "/", data), MAX_PAYLOAD).encode()
        self.assertGreaterEqual(len(body), MAX_PAYLOAD - 3)
        status, _, reply = session.post(raw=body)
        self.assertEqual((status, reply), (200, b"ok"), len(body))
        session.send(CONNECT, "/rpc/ui")
        packets = session.receive()
        self.assertEqual([(p["type"], p["nsp"]) for p in packets], [(CONNECT, "/rpc/ui")])

    def case_event_before_connect(self, session):
        status, _, body = session.post(sio_encode(session.parser, EVENT, "/", ["x"]))
        self.assertEqual(status, 200, body)
        self.assertClosedOrGone(session)

    def case_unknown_namespace(self, session):
        session.send(CONNECT, "/nope")
        self.assertEqual(session.receive(), [{"type": CONNECT_ERROR, "nsp": "/nope",
                                              "data": {"message": "Invalid namespace"}}])
        # The session stays open for the namespaces that exist.
        session.send(CONNECT)
        [reply] = session.receive()
        self.assertEqual((reply["type"], reply["nsp"]), (CONNECT, "/"))
        self.assertIsInstance(reply["data"]["sid"], str)

    def case_connect_over_polling(self, session):
        status, _, body = session.post(sio_encode(session.parser, CONNECT))
        self.assertEqual((status, body), (200, b"ok"))
        [reply] = session.receive()
        self.assertEqual((reply["type"], reply["nsp"]), (CONNECT, "/"))
        self.assertRegex(reply["data"]["sid"], r"^[A-Za-z0-9_-]{16,}$")
        self.assertNotEqual(reply["data"]["sid"], session.sid)
        if session.parser == "json":
            self.assertEqual(json.dumps(reply["data"]), json.dumps({"sid": reply["data"]["sid"]}))
        # An rpc over polling is acknowledged in the next GET.
        session.send(CONNECT, "/rpc/settings")
        self.assertEqual(session.receive()[0]["nsp"], "/rpc/settings")
        session.send(EVENT, "/rpc/settings", ["rpc", RPC_CASES[0][0]], ack_id=0)
        self.assertEqual(session.receive(), [{"type": ACK, "nsp": "/rpc/settings", "id": 0,
                                              "data": [RPC_CASES[0][1]]}])

    def case_overlapping_gets(self, session):
        session.send(CONNECT)
        session.receive()
        first = {}
        parked = threading.Thread(target=lambda: first.setdefault("reply", session.get(timeout=30)))
        parked.start()
        time.sleep(0.3)
        second = session.get()
        parked.join(30)
        statuses = sorted([first["reply"][0], second[0]])
        self.assertEqual(statuses, [200, 400], (first["reply"], second))
        self.assertSessionGone(session)

    def case_client_ping(self, session):
        session.send(CONNECT)
        session.receive()
        status, _, _ = session.post("2")
        self.assertIn(status, (200, 400))
        self.assertClosedOrGone(session)

    def case_undecodable_packet(self, session):
        status, _, _ = session.post("abc")
        self.assertIn(status, (200, 400))
        self.assertClosedOrGone(session)

    def case_client_close(self, session):
        session.send(CONNECT)
        session.receive()
        parked = {}
        t = threading.Thread(target=lambda: parked.setdefault("reply", session.get(timeout=30)))
        t.start()
        time.sleep(0.3)
        status, _, body = session.post("1")
        self.assertEqual((status, body), (200, b"ok"))
        t.join(30)
        status, _, body = parked["reply"]
        self.assertEqual(status, 200)
        self.assertIn(decode_payload(body)[-1], ("6", "1"))
        self.assertSessionGone(session)


# -- the python-socketio client -----------------------------------------------------

class PythonClient(unittest.TestCase):
    """The Debian python-socketio client, polling only and polling then
    upgrade. It needs python3-requests (polling) and python3-websocket."""

    def test_rpc_over_python_socketio(self):
        import socketio
        import requests  # noqa: F401 -- without it the client cannot poll at all
        import websocket  # noqa: F401 -- without it the client never upgrades

        for parser in PARSERS:
            server = start_server(parser)
            url = f"http://127.0.0.1:{server.port}"
            serializer = "msgpack" if parser == "msgpack" else "default"
            try:
                for transports in (["polling"], ["polling", "websocket"]):
                    with self.subTest(parser=parser, transports=transports):
                        client = socketio.Client(reconnection=False, serializer=serializer)
                        try:
                            client.connect(url, transports=transports, namespaces=["/rpc/ui", "/rpc/conversations"],
                                           wait_timeout=5)
                            self.assertEqual(set(client.namespaces), {"/rpc/ui", "/rpc/conversations"})
                            self.assertEqual(client.transport(), transports[-1])
                            for nsp in ("/rpc/ui", "/rpc/conversations"):
                                for request, expected in RPC_CASES:
                                    with self.subTest(nsp=nsp, request=request):
                                        self.assertEqual(client.call("rpc", request, namespace=nsp, timeout=5),
                                                         expected)
                            with self.assertRaises(socketio.exceptions.TimeoutError):
                                client.call("rpc", "hello", namespace="/rpc/ui", timeout=0.5)
                            self.assertEqual(client.call("rpc", RPC_CASES[0][0], namespace="/rpc/conversations",
                                                         timeout=5), RPC_CASES[0][1])
                        finally:
                            client.disconnect()
                with self.subTest(parser=parser, case="unknown namespace"):
                    refused = socketio.Client(reconnection=False, serializer=serializer)
                    errors = []
                    refused.on("connect_error", lambda data: errors.append(data), namespace="/nope")
                    with self.assertRaises(socketio.exceptions.ConnectionError):
                        refused.connect(url, transports=["polling"], namespaces=["/nope"], wait_timeout=1)
                    self.assertEqual(errors, [{"message": "Invalid namespace"}])
            finally:
                stop_server(server)


# -- stopping the server with clients attached ------------------------------------------

class Shutdown(unittest.TestCase):
    """A stop ends every session at once, the way the clients expect: a
    parked polling GET is answered with the close packet, a WebSocket is
    closed, a real client notices."""

    def test_stop_with_live_sessions(self):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                server = start_server(parser)
                client = ws = None
                try:
                    session = Polling(server.port, parser)
                    session.send(CONNECT)
                    session.receive()
                    parked = {}
                    getter = threading.Thread(target=lambda: parked.setdefault("reply", self.try_get(session)))
                    getter.start()
                    ws = RawWebSocket(server.port, "EIO=4&transport=websocket")
                    ws.recv(5)
                    ws.send(sio_frame(parser, CONNECT))
                    ws.recv(5)
                    client = NodeClient(server.port, parser, transports=["websocket"])
                    self.assertEqual(client.call("connect", nsp="/rpc/ui").get("connected"), True)
                    time.sleep(0.3)

                    code, took = server.stop()
                    getter.join(15)
                    observed = {
                        "exit status": code,
                        "prompt exit": took < 3,
                        "parked GET": parked.get("reply"),
                        "websocket": ws.recv(5)[0],
                        "node client": [d["reason"] for d in
                                        wait_until(lambda: client.call("events", nsp="/rpc/ui")["disconnects"], 5)],
                    }
                    expected = {
                        "exit status": 0,
                        "prompt exit": True,
                        "parked GET": (200, ["1"]),
                        "websocket": observed["websocket"] if observed["websocket"] in ("close", "eof") else "close",
                        "node client": ["transport close"],
                    }
                    self.assertEqual(observed, expected, f"stop took {took:.1f} s")
                finally:
                    if ws:
                        ws.close()
                    if client:
                        client.close()
                    stop_server(server)

    @staticmethod
    def try_get(session):
        try:
            status, _, body = session.get(timeout=30)
            return status, decode_payload(body)
        except (OSError, http.client.HTTPException) as exc:
            return repr(exc)


if __name__ == "__main__":
    unittest.main()
