"""Limits from outside, with the server's default values: many clients that
never finish a request head are closed at the head limit while other clients
are served as usual, and their descriptors are given back; the texts a
conversation's record holds (and every list update carries) are bounded, and
a huge one is refused without costing the server many times its size, and
what a transcript row puts into the record is bounded while the row is kept
whole."""

import json
import os
import selectors
import socket
import struct
import time
import unittest

from harness import MEMORY_FACTOR, Server, memory_bytes, scaled, wait_until
from test_conversation_rpc import Conversations

HEAD_LIMIT = 15.0  # seconds: the server's default for finishing a request head
MARGIN = 5.0
CLIENTS = 500
UNFINISHED_HEAD = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: stalled\r\nX-Half: "


META_TEXT_LIMIT = 16 * 1024  # bytes: each text of a conversation's record, the user name, the view
SETTINGS_LIMIT = 64 * 1024  # bytes of a conversation's settings as compact JSON
DRAFT_LIMIT = 256 * 1024  # bytes of a conversation's draft
HUGE = 15 * 2**20

STALLED_SOCKETS = 20
ANNOUNCED = 15 * 2**20  # bytes a stalled frame announces: under every endpoint's message limit
WEBSOCKET_ENDPOINTS = (  # (name, target, opcode of the stalled frame)
    ("socket.io", "/socket.io/?EIO=4&transport=websocket", 1),
    ("transcript", "/ws/transcript", 2),
    ("message log", "/ws", 1),
)
TCP_ESTABLISHED, TCP_CLOSE_WAIT = "01", "08"


def peak_memory(server):
    """The server's resident peak so far, in bytes."""
    return memory_bytes(server, "VmHWM")


SETTINGS_NSP = "/rpc/settings"
UI_NSP = "/rpc/ui"
JSON_BODY = {"Content-Type": "application/json"}


class ConversationTexts(unittest.TestCase):
    def setUp(self):
        self.s = Conversations("json")
        self.addCleanup(self.s.close)
        self.client = self.s.client()
        self.s.client().call("watch", nsp="/rpc/conversations")  # a second socket that hears every update

    def refused(self, field):
        return {"code": -32602, "message": f"{field} is longer than {META_TEXT_LIMIT} bytes"}

    def rpc(self, nsp, method, params):
        """The acknowledgement of one request on another namespace of the same client."""
        self.s.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.s.next_id, "method": method, "params": params}
        return self.client.rpc(nsp, request, ack_timeout=10000)["ack"]

    def http_create(self, fields):
        status, _, body = self.s.server.request("POST", "/api/conversations", json.dumps(fields), JSON_BODY)
        return status, body.decode()

    def test_every_text_that_reaches_the_record_or_the_config_is_bounded(self):
        s, a = self.s, self.client
        for nsp in (SETTINGS_NSP, UI_NSP):
            self.assertTrue(a.call("connect", nsp=nsp).get("connected"))
        s.call(a, "conversation.create", {"conversation_id": "c1"})
        made = iter(range(1000))

        def create(params):
            return s.call(a, "conversation.create", {"conversation_id": f"n{next(made)}", **params})

        def update(params):
            return s.call(a, "conversation.update", {"conversation_id": "c1", **params})

        def select(params):
            return s.call(a, "conversation.select", {"conversation_id": "c1", **params})

        def http(params):
            status, body = self.http_create({"conversation_id": f"h{next(made)}", **params})
            if status == 200:
                return {"result": json.loads(body)}
            prefix = "Failed to deserialize the JSON body into the target type: "
            self.assertTrue(body.startswith(prefix), body)
            return {"error": {"code": status, "message": body[len(prefix):]}}

        def config(params):
            return self.rpc(SETTINGS_NSP, "config.update", params)

        def view(params):
            return self.rpc(UI_NSP, "view.set", params)

        rpc_fields = [
            # params for the text v, the field the refusal names, where the reply shows v
            (lambda v: {"agent_type": v}, "agent_type", lambda r: (r["agent_type"], r["extension_id"])),
            (lambda v: {"extension_id": v}, "extension_id", lambda r: (r["extension_id"], r["agent_type"])),
            (lambda v: {"agent": v}, "extension_id", lambda r: (r["extension_id"], r["settings"]["agent"])),
            (lambda v: {"thread_id": v}, "thread_id", lambda r: (r["thread_id"], r["provider_session_id"])),
            (lambda v: {"provider_session_id": v}, "thread_id", lambda r: (r["thread_id"], r["provider_session_id"])),
            (lambda v: {"settings": {"title": v}}, "settings.title", lambda r: (r["settings"]["title"],)),
        ]
        cases = [(path, *field) for path in (create, update) for field in rpc_fields]
        cases += [
            # A session in the settings is bound, not kept: refused before binding.
            (create, lambda v: {"settings": {"session": v}}, "thread_id", None),
            (update, lambda v: {"settings": {"session": v}}, "thread_id", None),
            # The record takes its extension from settings.agent on its own.
            (update, lambda v: {"settings": {"agent": v}}, "settings.agent", lambda r: (r["extension_id"],)),
            (http, lambda v: {"agent_type": v}, "agent_type", lambda r: (r["agent_type"],)),
            (http, lambda v: {"extension_id": v}, "extension_id", lambda r: (r["extension_id"],)),
            (http, lambda v: {"thread_id": v}, "thread_id", lambda r: (r["thread_id"], r["provider_session_id"])),
            (http, lambda v: {"settings": {"title": v}}, "settings.title", lambda r: (r["settings"]["title"],)),
            (http, lambda v: {"settings": {"agent": v}}, "settings.agent", lambda r: (r["extension_id"],)),
            (config, lambda v: {"user_name": v}, "user_name", lambda r: (r["user_name"],)),
            (view, lambda v: {"view": v}, "view", lambda r: (r["active_view"],)),
            (select, lambda v: {"view": v}, "view", lambda r: (r["active_view"],)),
        ]
        over = "x" * (META_TEXT_LIMIT + 1)
        wide = "é" * (META_TEXT_LIMIT // 2 + 1)  # counted in bytes, not characters
        for path, params, field, _ in cases:
            for text in (over, wide):
                with self.subTest(path=path.__name__, field=field, chars=len(text)):
                    ack = path(params(text))
                    expected = 422 if path is http else -32602
                    self.assertEqual(ack.get("error"), {"code": expected, "message": self.refused(field)["message"]},
                                     str(ack)[:300])
        # Nothing was stored or changed.
        items = s.call(a, "conversation.list")["result"]["items"]
        self.assertEqual([i["conversation_id"] for i in items], ["c1"])
        c1 = items[0]
        self.assertEqual(({k: c1.get(k) for k in ("thread_id", "agent_type", "extension_id")}, c1["settings"]),
                         ({"thread_id": None, "agent_type": None, "extension_id": None}, {}))
        self.assertEqual(self.rpc(SETTINGS_NSP, "config.get", {})["result"]["user_name"], None)
        self.assertEqual(self.rpc(UI_NSP, "view.get", {})["result"]["active_view"], "conversation")

        at_limit = "y" * META_TEXT_LIMIT
        for path, params, field, shown in cases:
            if shown is None:
                continue
            with self.subTest(path=path.__name__, field=field, at_limit=True):
                ack = path(params(at_limit))
                self.assertIn("result", ack, str(ack)[:300])
                self.assertEqual(shown(ack["result"]), (at_limit,) * len(shown(ack["result"])))

    def test_texts_over_the_limit_are_refused_as_invalid_params(self):
        s, a = self.s, self.client
        at_limit = "t" * META_TEXT_LIMIT
        created = s.call(a, "conversation.create", {"conversation_id": "c1", "title": at_limit})
        self.assertEqual(created["result"]["title"], at_limit)
        over = "t" * (META_TEXT_LIMIT + 1)
        wide = "é" * (META_TEXT_LIMIT // 2 + 1)  # counted in bytes, not characters
        cases = [
            ("conversation.create", {"conversation_id": "c2", "title": over}, "title"),
            ("conversation.create", {"conversation_id": "c2", "title": wide}, "title"),
            ("conversation.create", {"conversation_id": "c2", "cwd": over}, "cwd"),
            ("conversation.create", {"conversation_id": "c2", "settings": {"label": over}}, "label"),
            ("conversation.update", {"conversation_id": "c1", "alias": over}, "alias"),
            ("conversation.update", {"conversation_id": "c1", "label": "ok", "title": over}, "title"),
            ("conversation.update", {"conversation_id": "c1", "settings": {"cwd": over}}, "settings.cwd"),
        ]
        for method, params, field in cases:
            with self.subTest(method=method, field=field):
                ack = s.call(a, method, params)
                self.assertEqual(ack.get("error"), self.refused(field), str(ack)[:300])
        # Nothing was stored or changed.
        items = s.call(a, "conversation.list")["result"]["items"]
        self.assertEqual([(i["conversation_id"], i["title"], i.get("label")) for i in items], [("c1", at_limit, None)])
        status, _, body = s.server.request("POST", "/api/conversations",
                                           json.dumps({"conversation_id": "c3", "title": over}),
                                           {"Content-Type": "application/json"})
        self.assertEqual((status, body.decode()), (422, "Failed to deserialize the JSON body into the target type: "
                                                        f"title is longer than {META_TEXT_LIMIT} bytes"))
        self.assertEqual(len(s.call(a, "conversation.list")["result"]["items"]), 1)

    def test_transcript_rows_are_stored_whole_but_put_only_bounded_texts_into_the_record(self):
        s = self.s
        long = 512 * 1024  # three of them still fit a request body

        def row(letter, size):
            return {"role": "assistant", "text": "hi", "status": "s" * size, "thread_id": letter * size,
                    "id": "i" * size}

        at_limit = META_TEXT_LIMIT
        # Each row in turn, and the record after it: an over-long text is not
        # taken (the status falls back to the row's role, the thread stays
        # what it was, the preview keeps its text without the source id).
        cases = [
            (row("a", long), {"status": "active", "thread_id": None,
                              "last_preview": {"text": "hi", "type": "assistant"}}),
            (row("b", at_limit), {"status": "s" * at_limit, "thread_id": "b" * at_limit,
                                  "last_preview": {"source_id": "i" * at_limit, "text": "hi", "type": "assistant"}}),
            (row("c", long), {"status": "active", "thread_id": "b" * at_limit,
                              "last_preview": {"text": "hi", "type": "assistant"}}),
        ]
        for posted, record in cases:
            with self.subTest(size=len(posted["status"])):
                status, _, body = s.server.request("POST", "/api/conversations/r1/transcript", json.dumps(posted),
                                                   JSON_BODY)
                self.assertEqual(status, 200, body[:300])
                meta_status, _, meta = s.server.request("GET", "/api/conversations/r1/meta")
                meta = json.loads(meta)
                self.assertEqual({k: meta.get(k) for k in record}, record)
                self.assertEqual(meta.get("provider_session_id"), record["thread_id"])
        # Every row reads back whole.
        status, _, body = s.server.request("GET", "/api/conversations/r1/transcript")
        stored = json.loads(body)
        keys = cases[0][0].keys()
        self.assertEqual([{k: r[k] for k in keys} for r in stored], [posted for posted, _ in cases])
        # The list entry holds the bounded texts only: two copies of the
        # thread, not the megabytes of the rows.
        status, _, body = s.server.request("GET", "/api/conversations")
        entry = json.dumps(json.loads(body)[0])
        self.assertLess(len(entry), 2 * META_TEXT_LIMIT + 4096)
        listed = s.call(self.client, "conversation.list")["result"]["items"]
        self.assertLess(len(json.dumps(listed)), 2 * META_TEXT_LIMIT + 4096)

    def test_drafts_and_free_form_settings_are_bounded_whole(self):
        s, a = self.s, self.client
        s.call(a, "conversation.create", {"conversation_id": "c1"})
        at_limit = "d" * DRAFT_LIMIT
        draft = {"conversation_id": "c1", "client_id": "A", "author_epoch": 1}
        s.call(a, "conversation.draft.author.claim", {"conversation_id": "c1", "client_id": "A", "client_sequence": 1,
                                                      "selection": {"anchor": 0, "focus": 0}})
        wrote = s.call(a, "conversation.draft.set", {**draft, "client_sequence": 2, "draft": at_limit})["result"]
        self.assertEqual((wrote["draft"], wrote["draft_revision"]), (at_limit, 1))
        ack = s.call(a, "conversation.draft.set", {**draft, "client_sequence": 3, "draft": at_limit + "d"})
        self.assertEqual(ack.get("error"), {"code": -32602, "message": f"draft is longer than {DRAFT_LIMIT} bytes"})

        settings_refused = {"code": -32602, "message": f"settings are longer than {SETTINGS_LIMIT} bytes"}
        free_form = {"notes": "n" * SETTINGS_LIMIT}
        for method in ("conversation.create", "conversation.update"):
            with self.subTest(method=method):
                ack = s.call(a, method, {"conversation_id": "c1", "settings": free_form})
                self.assertEqual(ack.get("error"), settings_refused)
        # Each request within the bound, but not what they add up to: the
        # one that would pass it changes nothing.
        half = "h" * (SETTINGS_LIMIT // 2)
        self.assertIn("result", s.call(a, "conversation.update", {"conversation_id": "c1", "settings": {"a": half}}))
        ack = s.call(a, "conversation.update", {"conversation_id": "c1", "settings": {"b": half}})
        self.assertEqual(ack.get("error"), {"code": -32603, "message": f"settings are longer than {SETTINGS_LIMIT} bytes"})
        meta = s.call(a, "conversation.get", {"conversation_id": "c1"})["result"]
        self.assertEqual((sorted(meta["settings"]), meta["draft_revision"]), (["a"], 1))

    def test_a_huge_title_is_refused_without_costing_many_times_its_size(self):
        s, a = self.s, self.client
        s.call(a, "conversation.create", {"conversation_id": "c1", "title": "small"})
        before = peak_memory(s.server)
        started = time.monotonic()
        ack = s.call(a, "conversation.create", {"conversation_id": "big", "title": "T" * HUGE})
        self.assertEqual(ack.get("error"), self.refused("title"))
        ack = s.call(a, "conversation.update", {"conversation_id": "c1", "title": "T" * HUGE})
        self.assertEqual(ack.get("error"), self.refused("title"))
        self.assertTrue(a.call("connect", nsp=SETTINGS_NSP).get("connected"))
        ack = self.rpc(SETTINGS_NSP, "config.update", {"user_name": "U" * HUGE})
        self.assertEqual(ack.get("error"), self.refused("user_name"))
        for _ in range(10):
            self.assertIn("result", s.call(a, "conversation.update", {"conversation_id": "c1", "label": "x"}))
        grown = peak_memory(s.server) - before
        self.assertLess(grown, 6 * HUGE * MEMORY_FACTOR, f"{grown / 2**20:.0f} MiB more at the peak")
        self.assertLess(time.monotonic() - started, 30)
        items = s.call(a, "conversation.list")["result"]["items"]
        self.assertEqual([(i["conversation_id"], i["title"]) for i in items], [("c1", "small")])


class UnfinishedHeads(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.server.stop()
        self.server.close()

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.server.proc.pid}/fd"))

    def health(self):
        """One request on a fresh connection: (status, seconds taken)."""
        start = time.monotonic()
        status, _, _ = self.server.request("GET", "/api/health")
        return status, time.monotonic() - start

    def test_unfinished_heads_are_closed_at_the_head_limit(self):
        # Connections are spread over the worker threads, and each worker sets
        # up its event loop's descriptors on first use: touch them all first.
        for _ in range(4 * (os.cpu_count() or 8)):
            self.assertEqual(self.health()[0], 200)
        time.sleep(0.3)  # the last health connection's socket is closed on the server's side too
        baseline = self.open_descriptors()

        started = time.monotonic()
        selector = selectors.DefaultSelector()
        for _ in range(CLIENTS):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
            s.sendall(UNFINISHED_HEAD)
            s.setblocking(False)
            self.sockets.append(s)
            selector.register(s, selectors.EVENT_READ)
        sent = time.monotonic()
        self.assertTrue(wait_until(lambda: self.open_descriptors() >= baseline + CLIENTS, timeout=5),
                        f"server holds {self.open_descriptors()} descriptors, baseline {baseline}")

        closed_at = []
        slowest = 0.0
        next_health = time.monotonic()
        while len(closed_at) < CLIENTS and time.monotonic() < sent + HEAD_LIMIT + MARGIN:
            for key, _ in selector.select(timeout=0.1):
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionResetError:
                    data = b""
                except BlockingIOError:
                    continue
                self.assertEqual(data, b"", "the server answered a head it never got whole")
                closed_at.append(time.monotonic())
                selector.unregister(key.fileobj)
            if time.monotonic() >= next_health:
                # Everyone else is served as usual meanwhile.
                status, took = self.health()
                self.assertEqual(status, 200)
                slowest = max(slowest, took)
                next_health = time.monotonic() + 0.5
        selector.close()

        self.assertEqual(len(closed_at), CLIENTS, "unfinished heads still open after the head limit")
        self.assertGreaterEqual(min(closed_at) - started, HEAD_LIMIT - 1.0, "closed before the head limit")
        self.assertLessEqual(max(closed_at) - sent, HEAD_LIMIT + MARGIN)
        self.assertLess(slowest, 2.0, "other clients waited while the unfinished heads were held")
        self.assertTrue(wait_until(lambda: self.open_descriptors() <= baseline, timeout=5),
                        f"server holds {self.open_descriptors()} descriptors, baseline {baseline}")
        self.assertEqual(self.health()[0], 200)


def open_websocket(port, target):
    """A raw client past its WebSocket upgrade; what the server sends after
    the 101 is left unread."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, f"{target}: closed during the upgrade"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    return sock


def stalled_frame(opcode, announced):
    """The head of a final, masked frame announcing `announced` bytes, and
    its first byte only."""
    mask = b"\x11\x22\x33\x44"
    return struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, announced) + mask + bytes([ord("4") ^ mask[0]])


def server_ends(port):
    """The server's end of each TCP connection to `port`, by the client's
    port: (state as /proc/net/tcp writes it, bytes received and not read)."""
    ends = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            local, remote, state, queues = row.split()[1:5]
            if int(local.rpartition(":")[2], 16) == port:
                ends[int(remote.rpartition(":")[2], 16)] = (state, int(queues.partition(":")[2], 16))
    return ends


class StalledWebSocketFrames(unittest.TestCase):
    """Connections that announce a frame of 15 MiB, send one byte of it and
    stall: the server holds what came, not what was announced (here 300 MiB
    in all), and is fine once they leave."""

    def test_memory_follows_the_bytes_that_came(self):
        for name, target, opcode in WEBSOCKET_ENDPOINTS:
            with self.subTest(name):
                server = Server().start()
                try:
                    self.stall(server, target, opcode)
                finally:
                    server.stop()
                    server.close()

    def stall(self, server, target, opcode):
        sockets = [open_websocket(server.port, target) for _ in range(STALLED_SOCKETS)]
        ports = {s.getsockname()[1] for s in sockets}

        def all_read():
            """Every frame's bytes taken by the server, and every connection still open."""
            ends = server_ends(server.port)
            return all(ends.get(p) == (TCP_ESTABLISHED, 0) for p in ports)

        try:
            before = memory_bytes(server)
            for s in sockets:
                s.sendall(stalled_frame(opcode, ANNOUNCED))
            self.assertTrue(wait_until(all_read, timeout=10), f"{target}: frames unread or refused")
            # The server sizes its message as soon as it has read a frame's
            # first byte: a second is ample for the growth to show.
            bound = 8 * 2**20 * MEMORY_FACTOR
            grown = 0

            def over_bound():
                nonlocal grown
                grown = max(grown, memory_bytes(server) - before)
                return grown > bound

            wait_until(over_bound, timeout=scaled(1.0))
            self.assertLess(grown, bound, f"{target}: {grown / 2**20:.1f} MiB more for {STALLED_SOCKETS} "
                            f"frames of {ANNOUNCED >> 20} MiB announced, one byte sent")
            self.assertTrue(all_read(), f"{target}: a stalled connection was dropped")
        finally:
            for s in sockets:
                s.close()
        self.assertTrue(wait_until(lambda: not any(server_ends(server.port).get(p, ("",))[0]
                                                   in (TCP_ESTABLISHED, TCP_CLOSE_WAIT) for p in ports),
                                   timeout=10), f"{target}: the server still holds connections its clients closed")
        self.assertEqual(server.request("GET", "/api/health")[0], 200)


if __name__ == "__main__":
    unittest.main()
