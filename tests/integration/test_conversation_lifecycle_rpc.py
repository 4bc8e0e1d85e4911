"""Conversation lifecycle, the shared composer and replay chunks on
"/rpc/conversations", through two npm socket.io-client clients on the built
binary, with both parsers."""

import json
import os
import time
import unittest

from harness import Server, scaled, wait_until
from test_socketio import PARSERS, NodeClient

NSP = "/rpc/conversations"


class Client:
    """One socket.io-client on the namespace, recording what it is sent."""

    def __init__(self, port, parser):
        self.node = NodeClient(port, parser, transports=["websocket"])
        reply = self.node.call("connect", nsp=NSP)
        assert reply.get("connected"), reply
        self.sid = reply["sid"]
        self.node.call("watch", nsp=NSP)
        self.next_id = 0

    def call(self, method, params=None):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        ack = self.node.rpc(NSP, request).get("ack")
        assert ack is not None and ack["id"] == self.next_id, ack
        return ack

    def ok(self, method, params=None):
        ack = self.call(method, params)
        assert "result" in ack, (method, params, ack)
        return ack["result"]

    def notes(self, method=None):
        events = self.node.call("events", nsp=NSP)["events"]
        out = [e["args"][0] for e in events if e["event"] == "rpc.notify"]
        return [n for n in out if method is None or n["method"] == method]

    def close(self):
        self.node.close()


class ConversationRpcCase(unittest.TestCase):
    """Each test runs once per parser on a server of its own with two clients."""

    def each_parser(self, body):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser}).start()
                a = b = None
                try:
                    a, b = Client(server.port, parser), Client(server.port, parser)
                    self.server = server
                    self.root = os.path.join(server.home, ".local", "share", "zel-rs", "conversations")
                    body(a, b)
                finally:
                    for c in (a, b):
                        if c:
                            c.close()
                    server.stop()
                    server.close()

    def folders(self):
        return sorted(os.listdir(self.root)) if os.path.isdir(self.root) else []


class Lifecycle(ConversationRpcCase):
    def test_get_create_update_select_pins_delete(self):
        self.each_parser(self.lifecycle)

    def lifecycle(self, a, b):
        self.assertEqual(a.ok("conversation.get"),
                         {"ok": False, "error": "No active conversation", "transport": "rpc"})
        self.assertEqual(a.ok("conversation.get", {"conversation_id": ""})["error"], "No active conversation")

        # A blank picked session binds nothing and never reaches the settings.
        created = a.ok("conversation.create", {"conversation_id": "alpha", "title": "A",
                                               "settings": {"session": "   ", "label": " L "}})
        self.assertEqual(created["conversation_id"], "alpha")
        self.assertEqual((created["active_view"], created["transport"]), ("conversation", "rpc"))
        self.assertNotIn("session", created["settings"])
        self.assertNotIn("binding_result", created)
        listed = wait_until(lambda: b.notes("conversation.list.updated"))
        self.assertEqual(listed[-1]["params"]["reason"], "created")
        self.assertEqual(listed[-1]["params"]["changed_conversation_id"], "alpha")
        self.assertEqual(listed[-1]["params"]["active_conversation"], "alpha")

        # update: the metadata first, then the list, to every socket.
        updated = a.ok("conversation.update", {"conversation_id": "alpha", "title": "B", "pinned": True})
        self.assertEqual((updated["title"], updated["pinned"]), ("B", True))
        metas = wait_until(lambda: b.notes("conversation.meta.updated"))
        self.assertEqual(metas[-1]["params"]["title"], "B")
        self.assertTrue(wait_until(lambda: [n for n in b.notes("conversation.list.updated")
                                            if n["params"]["reason"] == "updated"]))

        a.ok("conversation.create", {"conversation_id": "beta"})
        selected = a.ok("conversation.select", {"conversation_id": "alpha", "view": ""})
        self.assertEqual((selected["conversation_id"], selected["active_view"]), ("alpha", "conversation"))
        self.assertEqual(a.ok("conversation.select", {"conversation_id": "alpha", "view": "splash"})["active_view"],
                         "splash")
        got = b.ok("conversation.get", {"conversation_id": "alpha"})
        self.assertEqual((got["title"], got["active_view"]), ("B", "splash"))
        self.assertEqual(b.ok("conversation.get")["conversation_id"], "alpha")

        # Only ids go to the store, untrimmed and in order.
        pins = a.ok("conversation.pins.set", {"pinned_conversations": ["beta", "  ", "", 5, "alpha"]})
        self.assertEqual(pins, {"ok": True, "pinned_conversations": ["beta", "alpha"], "transport": "rpc"})
        listing = a.ok("conversation.list")
        self.assertEqual(listing["pinned_conversations"], ["beta", "alpha"])

        before = len(b.notes("conversation.list.updated"))
        self.assertEqual(a.ok("conversation.delete", {"conversation_id": "nope"}),
                         {"ok": True, "deleted": False, "conversation_id": "nope", "transport": "rpc"})
        self.assertEqual(a.ok("conversation.delete", {"conversation_id": "alpha"})["deleted"], True)
        deleted = wait_until(lambda: b.notes("conversation.list.updated")[before:])
        self.assertEqual([n["params"]["reason"] for n in deleted], ["deleted"])
        self.assertEqual(deleted[0]["params"]["deleted_conversation_id"], "alpha")
        self.assertNotIn("changed_conversation_id", deleted[0]["params"])
        # Deleting the active conversation leaves the page on splash.
        self.assertEqual(a.ok("conversation.get")["error"], "No active conversation")
        self.assertEqual(a.ok("conversation.list")["active_view"], "splash")
        self.assertEqual(self.folders(), ["beta"])

        self.assertEqual(a.ok("conversation.shell.exec", {"anything": 1}),
                         {"ok": False, "error": "conversation.shell.exec is not implemented in ZEL-RS yet",
                          "transport": "rpc"})
        window = a.call("conversation.shell.output.window",
                        {"conversation_id": "beta", "output_id": "o1", "action": "sideways"})
        self.assertEqual(window["error"]["code"], -32603)

    def test_errors_leave_no_conversation_behind(self):
        self.each_parser(self.errors)

    def errors(self, a, b):
        a.ok("conversation.create", {"conversation_id": "real"})
        sel = {"anchor": 0, "focus": 0}
        cases = [
            ("conversation.update", None, -32602, "conversation_id is required"),
            ("conversation.update", {"conversation_id": ""}, -32602, "conversation_id is required"),
            ("conversation.update", {"conversation_id": 7, "title": "t"}, -32602, "conversation_id is required"),
            ("conversation.update", {"conversation_id": "ghost", "title": "t"}, -32602,
             "Conversation not found: ghost"),
            ("conversation.draft.set", {"conversation_id": "", "draft": "x"}, -32602, "conversation_id is required"),
            ("conversation.draft.set", {"conversation_id": "ghost", "draft": "x", "client_sequence": 1,
                                        "author_epoch": 1}, -32602, "Conversation not found: ghost"),
            ("conversation.draft.author.claim", {"conversation_id": "", "selection": sel}, -32602,
             "conversation_id is required"),
            ("conversation.draft.author.claim", {"conversation_id": "real"}, -32602, "selection is required"),
            ("conversation.draft.selection.set", {"conversation_id": "real", "selection": {"anchor": -1, "focus": 0}},
             -32602, "selection is required"),
            ("conversation.get", {"conversation_id": "ghost"}, -32603, "Conversation not found: ghost"),
            ("conversation.select", {"view": "x"}, -32602, "conversation_id is required"),
            ("conversation.delete", {"conversation_id": ""}, -32602, "conversation_id is required"),
            ("conversation.pins.set", {"pinned_conversations": "real"}, -32602, "pinned_conversations must be a list"),
            ("conversation.replay.getChunk", {}, -32602, "conversation_id is required"),
            ("conversation.replay.getChunk", {"conversation_id": "real", "projection": {"action": "Tail"}}, -32602,
             "invalid transcript projection action"),
        ]
        # Ids that could only name the conversations folder or its parent are
        # refused as parameters, before anything is read or selected.
        for method in ("conversation.get", "conversation.update", "conversation.select", "conversation.delete",
                       "conversation.draft.set", "conversation.draft.author.claim",
                       "conversation.draft.selection.set", "conversation.replay.getChunk"):
            for dots in (".", ".."):
                cases.append((method, {"conversation_id": dots, "title": "t", "draft": "x", "selection": sel},
                              -32602, "invalid conversation id"))
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                ack = a.call(method, params)
                self.assertEqual(ack.get("error"), {"code": code, "message": message}, ack)
        self.assertEqual(a.ok("conversation.list")["active_conversation"], "real")
        self.assertEqual(self.folders(), ["real"])
        self.assertEqual([n["params"]["reason"] for n in b.notes("conversation.list.updated")], ["created"])
        self.assertEqual(b.notes("conversation.meta.updated"), [])


class Composer(ConversationRpcCase):
    def test_claim_write_and_stale_writes_across_two_clients(self):
        self.each_parser(self.composer)

    def composer(self, a, b):
        a.ok("conversation.create", {"conversation_id": "doc"})
        never = b.ok("conversation.draft.set", {"conversation_id": "doc", "draft": "x", "client_sequence": 1,
                                                "author_epoch": 0})
        self.assertEqual(never, {"conversation_id": "doc", "ok": True, "stale": True, "transport": "rpc",
                                 "draft_revision": 0, "selection_revision": 0, "client_sequence": 0,
                                 "author_epoch": 0})

        claim = a.ok("conversation.draft.author.claim", {"conversation_id": "doc", "client_id": "  A  ",
                                                         "client_sequence": 1, "selection": {"anchor": 0, "focus": 0}})
        self.assertEqual((claim["author_epoch"], claim["author_client_id"], claim["selection_revision"]),
                         (1, "A", 1))
        seen = wait_until(lambda: b.notes("conversation.draft.selection.updated"))
        self.assertEqual(seen[-1]["params"]["author_client_id"], "A")
        self.assertNotIn("author_socket_id", seen[-1]["params"])

        wrote = a.ok("conversation.draft.set", {"conversation_id": "doc", "client_id": "A", "draft": "hello",
                                                "client_sequence": 2, "author_epoch": 1,
                                                "selection": {"anchor": 5, "focus": 5}})
        self.assertEqual((wrote["draft"], wrote["draft_revision"], wrote["client_sequence"], wrote["ok"]),
                         ("hello", 1, 2, True))
        self.assertEqual(wrote["draft_selection"], {"anchor": 5, "focus": 5})
        # The writer's own notification is queued before its acknowledgement.
        self.assertEqual(a.notes("conversation.draft.updated")[-1]["params"]["draft"], "hello")
        self.assertTrue(wait_until(lambda: b.notes("conversation.draft.updated")))

        # Refused writes: a repeated sequence, a wrong epoch, a client that
        # never claimed. Each answers the current state and tells nobody.
        counts = (len(a.notes()), len(b.notes()))
        refused = [
            (a, {"client_id": "A", "draft": "again", "client_sequence": 2, "author_epoch": 1}),
            (a, {"client_id": "A", "draft": "again", "client_sequence": 3, "author_epoch": 7}),
            (b, {"client_id": "B", "draft": "mine", "client_sequence": 1, "author_epoch": 1}),
        ]
        for client, params in refused:
            reply = client.ok("conversation.draft.set", {"conversation_id": "doc", **params})
            self.assertEqual((reply["stale"], reply["author_epoch"], reply["draft_revision"]), (True, 1, 1), params)
        time.sleep(0.3)
        self.assertEqual((len(a.notes()), len(b.notes())), counts)
        self.assertEqual(a.ok("conversation.get", {"conversation_id": "doc"})["draft"], "hello")

        # Another client claims: the former author's next write is stale and
        # tells it who holds the composer now.
        taken = b.ok("conversation.draft.author.claim", {"conversation_id": "doc", "client_id": "B",
                                                         "client_sequence": 1, "selection": {"anchor": 1, "focus": 2}})
        self.assertEqual(taken["author_epoch"], 2)
        late = a.ok("conversation.draft.set", {"conversation_id": "doc", "client_id": "A", "draft": "late",
                                               "client_sequence": 4, "author_epoch": 1})
        self.assertEqual((late["stale"], late["author_epoch"], late["author_client_id"]), (True, 2, "B"))
        moved = b.ok("conversation.draft.selection.set", {"conversation_id": "doc", "client_id": "B",
                                                          "client_sequence": 2, "author_epoch": 2,
                                                          "selection": {"anchor": 3, "focus": 4}})
        self.assertEqual((moved["draft_selection"], moved["origin_client_id"]), ({"anchor": 3, "focus": 4}, "B"))
        self.assertTrue(wait_until(lambda: [n for n in a.notes("conversation.draft.selection.updated")
                                            if n["params"].get("draft_selection") == {"anchor": 3, "focus": 4}]))

        # The author's socket leaves: authorship is revoked with a new epoch.
        b.node.call("disconnect", nsp=NSP)
        after = wait_until(lambda: (lambda g: g if "author_client_id" not in g else None)(
            a.ok("conversation.get", {"conversation_id": "doc"})))
        self.assertEqual(after["author_epoch"], 3)
        self.assertEqual(after["draft"], "hello")
        with open(os.path.join(self.root, "doc", "meta.json")) as f:
            self.assertEqual(json.load(f)["draft"], "hello")

    def test_claims_and_moves_need_no_metadata(self):
        self.each_parser(self.no_metadata)

    def no_metadata(self, a, b):
        # Claims and selection moves write no file, so a conversation without
        # metadata takes them, and nothing appears on disk.
        sel = {"anchor": 0, "focus": 0}
        ghost = a.ok("conversation.draft.author.claim", {"conversation_id": "ghost", "client_id": "A",
                                                         "client_sequence": 1, "selection": sel})
        self.assertEqual((ghost["conversation_id"], ghost["author_epoch"], ghost.get("stale")), ("ghost", 1, None))
        moved = a.ok("conversation.draft.selection.set", {"conversation_id": "ghost", "client_id": "A",
                                                          "client_sequence": 2, "author_epoch": 1,
                                                          "selection": {"anchor": 2, "focus": 2}})
        self.assertEqual((moved["draft_selection"], moved.get("stale")), ({"anchor": 2, "focus": 2}, None))
        self.assertTrue(wait_until(lambda: len(b.notes("conversation.draft.selection.updated")) == 2))
        self.assertEqual([n["params"]["conversation_id"] for n in b.notes()], ["ghost", "ghost"])
        self.assertEqual(self.folders(), [])

    def test_entries_nobody_needs_go_with_their_last_socket(self):
        self.each_parser(self.last_socket)

    def last_socket(self, a, b):
        # A socket may claim 1,024 conversations without metadata; its entries
        # go when it leaves, unless another socket holds them or there is
        # metadata. An entry that went is new to the next claimer (epoch 1).
        limit = 1024
        sel = {"anchor": 0, "focus": 0}
        claim = lambda client, cid: client.call("conversation.draft.author.claim",
                                                {"conversation_id": cid, "client_id": client.sid, "selection": sel})
        a.ok("conversation.create", {"conversation_id": "doc"})
        self.assertEqual(claim(b, "shared")["result"]["author_epoch"], 1)
        self.assertEqual(claim(a, "shared")["result"]["author_epoch"], 2)
        # "shared" is one of a's; of `limit` more at once, one is refused.
        requests = [{"jsonrpc": "2.0", "id": 1000 + i, "method": "conversation.draft.author.claim",
                     "params": {"conversation_id": f"ghost{i}", "client_id": a.sid, "selection": sel}}
                    for i in range(limit)]
        acks = a.node.call("burst", calls=[{"nsp": NSP, "event": "rpc", "args": [r]} for r in requests],
                           ack_timeout=int(scaled(30) * 1000))["acks"]
        refused = [ack for ack in acks if "error" in ack]
        self.assertEqual(len(acks) - len(refused), limit - 1)
        self.assertEqual([ack["error"] for ack in refused],
                         [{"code": -32602, "message": "too many conversations without metadata claimed "
                                                      f"(at most {limit} per socket)"}])
        held = next(ack["result"]["conversation_id"] for ack in acks if "result" in ack)
        self.assertIn("result", claim(a, held), "a conversation it holds may be claimed again")
        self.assertIn("error", claim(a, "one-more"))
        self.assertEqual(claim(a, "doc")["result"]["author_epoch"], 1, "one with metadata is not counted")

        a.node.call("disconnect", nsp=NSP)
        self.assertTrue(wait_until(lambda: "author_client_id" not in b.ok("conversation.get",
                                                                          {"conversation_id": "doc"})))
        self.assertEqual(claim(b, held)["result"]["author_epoch"], 1)
        self.assertEqual(claim(b, "shared")["result"]["author_epoch"], 4)
        self.assertEqual(claim(b, "doc")["result"]["author_epoch"], 3)
        self.assertEqual(self.folders(), ["doc"])

    def test_composer_goes_by_the_stored_id(self):
        self.each_parser(self.stored_id)

    def stored_id(self, a, b):
        # Another spelling of a stored id is that conversation: the claim, the
        # write after it, "conversation.get" and both notifications agree.
        a.ok("conversation.create", {"conversation_id": "a_b"})
        claim = a.ok("conversation.draft.author.claim", {"conversation_id": " a b", "client_id": "A",
                                                         "client_sequence": 1,
                                                         "selection": {"anchor": 0, "focus": 0}})
        self.assertEqual((claim["conversation_id"], claim["author_epoch"]), ("a_b", 1))
        self.assertEqual(b.ok("conversation.get", {"conversation_id": "a_b"})["author_client_id"], "A")
        wrote = a.ok("conversation.draft.set", {"conversation_id": "a b", "client_id": "A", "draft": "hi",
                                                "client_sequence": 2, "author_epoch": 1})
        self.assertEqual((wrote["conversation_id"], wrote["draft"], wrote.get("stale")), ("a_b", "hi", None))
        drafts = lambda: [(n["method"], n["params"]["conversation_id"]) for n in b.notes()
                          if n["method"].startswith("conversation.draft.")]
        self.assertTrue(wait_until(lambda: len(drafts()) >= 2))
        self.assertEqual(drafts(), [("conversation.draft.selection.updated", "a_b"),
                                    ("conversation.draft.updated", "a_b")])
        self.assertEqual(self.folders(), ["a_b"])


class Replay(ConversationRpcCase):
    ROWS = 3000

    def test_raw_pages_and_card_windows_over_a_long_transcript(self):
        self.each_parser(self.replay)

    def replay(self, a, b):
        a.ok("conversation.create", {"conversation_id": "long"})
        with open(os.path.join(self.root, "long", "transcript.jsonl"), "w") as f:
            for i in range(self.ROWS):
                f.write(json.dumps({"role": "assistant", "id": f"m{i}", "text": f"row {i}"}) + "\n")

        first = a.ok("conversation.replay.getChunk", {"conversation_id": "long"})
        self.assertEqual((first["projection"], first["transport"], first["replay_id"]), (None, "rpc", "zel-rs-long"))
        self.assertEqual((first["frame"]["offset"], first["frame"]["item_count"], first["frame"]["total_count"]),
                         (0, 200, self.ROWS))
        self.assertIn("generation", first["live_projection"])

        texts, params, pages = [], {"conversation_id": "long", "max_entries": 700}, 0
        while True:
            frame = a.ok("conversation.replay.getChunk", params)["frame"]
            rows = frame["jsonl"].splitlines()
            self.assertEqual(len(rows), frame["item_count"])
            self.assertEqual(frame["chunk_index"], frame["offset"] // 700)
            texts += [json.loads(r)["text"] for r in rows]
            pages += 1
            if frame["next_cursor"] is None:
                self.assertTrue(frame["complete"])
                break
            params["cursor"] = frame["next_cursor"]
        self.assertEqual(pages, 5)
        self.assertEqual(texts, [f"row {i}" for i in range(self.ROWS)])

        tail = a.ok("conversation.replay.getChunk", {"conversation_id": "long", "cursor": {"offset": -1},
                                                     "max_entries": 50})["frame"]
        self.assertEqual((tail["offset"], tail["item_count"], tail["complete"], tail["next_cursor"]),
                         (2950, 50, True, None))
        past = a.ok("conversation.replay.getChunk", {"conversation_id": "long", "cursor": {"offset": 99999}})["frame"]
        self.assertEqual((past["offset"], past["item_count"], past["jsonl"]), (self.ROWS, 0, ""))

        # Card windows: each socket moves a cursor of its own.
        window = {"action": "tail", "window_cards": 100, "shift_cards": 40}
        cards = a.ok("conversation.replay.getChunk", {"conversation_id": "long", "projection": window})
        self.assertEqual((cards["projection"]["start_card"], cards["projection"]["end_card"],
                          cards["projection"]["total_cards"], cards["projection"]["at_tail"]),
                         (2900, 3000, 3000, True))
        self.assertEqual(len(cards["cards"]), 100)
        self.assertEqual(cards["frame"], {"format": "card_recipes", "card_count": 100, "raw_event_count": 100,
                                          "raw_total_count": 3000, "complete": True})
        older = a.ok("conversation.replay.getChunk",
                     {"conversation_id": "long", "projection": {**window, "action": "older"}})
        self.assertEqual(older["projection"]["start_card"], 2860)
        self.assertEqual(older["cards"][0]["card_index"], 2860)
        other = b.ok("conversation.replay.getChunk",
                     {"conversation_id": "long", "projection": {**window, "action": "current"}})
        self.assertEqual(other["projection"]["start_card"], 2900)
        # A window that does not fit the byte budget is refused whole, with
        # the projection's own message.
        small = a.call("conversation.replay.getChunk", {"conversation_id": "long", "max_bytes": 2000,
                                                        "projection": {**window, "action": "current"}})
        self.assertEqual(small["error"]["code"], -32603)
        self.assertIn("exceeds max_bytes", small["error"]["message"])



class RowCutShort(ConversationRpcCase):
    """A transcript whose last row a killed writer left part way reads on
    every path as the rows before it; the next append cuts the part row off."""

    ROWS = 400  # about 200 KiB: the download goes out in several pieces
    TAILS = (
        ("cut inside a key", b'{"role":"assistant","te'),
        ("cut inside a UTF-8 character", '{"role":"assistant","text":"caf\u00e9'.encode()[:-1]),
        ("longer than a download piece", b'{"role":"assistant","text":"' + b"y" * 300000),
    )

    def test_every_read_path_leaves_the_part_row_out(self):
        self.each_parser(self.cut_short)

    def texts(self, rows):
        return [r.get("text") for r in rows]

    def download(self, cid):
        status, _, data = self.server.request("GET", f"/api/conversations/{cid}/transcript")
        self.assertEqual(status, 200, data[:200])
        return self.texts(json.loads(data))

    def raw_window(self, a, cid):
        frame = a.ok("conversation.replay.getChunk", {"conversation_id": cid, "max_entries": 1000,
                                                      "max_bytes": 8 << 20})["frame"]
        self.assertTrue(frame["complete"])
        return self.texts(json.loads(r) for r in frame["jsonl"].splitlines())

    def raw_tail(self, a, cid):
        frame = a.ok("conversation.replay.getChunk", {"conversation_id": cid, "cursor": {"offset": -1},
                                                      "max_entries": 3})["frame"]
        return self.texts(json.loads(r) for r in frame["jsonl"].splitlines())

    def card_window(self, a, cid):
        window = a.ok("conversation.replay.getChunk", {"conversation_id": cid, "max_bytes": 8 << 20, "projection": {
            "action": "tail", "window_cards": 1000, "shift_cards": 10}})
        return self.texts(card["events"][-1] for card in window["cards"])

    def cut_short(self, a, b):
        paths = (
            ("HTTP download", self.download, None),
            ("raw window", lambda cid: self.raw_window(a, cid), None),
            ("raw tail", lambda cid: self.raw_tail(a, cid), 3),
            ("card window", lambda cid: self.card_window(a, cid), None),
        )
        rows = "".join(json.dumps({"role": "assistant", "id": f"m{i}", "text": f"row {i} " + "x" * 400,
                                   "order_id": i}) + "\n" for i in range(self.ROWS)).encode()
        for n, (what, tail) in enumerate(self.TAILS):
            cid = f"cut{n}"
            a.ok("conversation.create", {"conversation_id": cid})
            path = os.path.join(self.root, cid, "transcript.jsonl")
            with open(path, "wb") as f:
                f.write(rows + tail)
            expected = [f"row {i} " + "x" * 400 for i in range(self.ROWS)]
            for name, read, last in paths:
                with self.subTest(tail=what, path=name):
                    self.assertEqual(read(cid), expected[-last:] if last else expected)
            # Reads write nothing to the transcript.
            with open(path, "rb") as f:
                self.assertEqual(f.read(), rows + tail)

            status, _, data = self.server.request("POST", f"/api/conversations/{cid}/transcript",
                                                  body='{"role":"assistant","id":"after","text":"after"}',
                                                  headers={"Content-Type": "application/json"})
            self.assertEqual(status, 200, data)
            self.assertEqual(json.loads(data)["order_id"], self.ROWS)
            expected.append("after")
            for name, read, last in paths:
                with self.subTest(tail=what, path=name, appended=True):
                    self.assertEqual(read(cid), expected[-last:] if last else expected)
            with open(path, "rb") as f:
                written = f.read()
            self.assertTrue(written.startswith(rows), what)
            self.assertEqual(written.count(b"\n"), self.ROWS + 1, what)
            status, _, data = self.server.request("GET", f"/api/conversations/{cid}/meta")
            meta = json.loads(data)
            self.assertEqual((meta["transcript_line_count"], meta["next_transcript_order_id"]),
                             (self.ROWS + 1, self.ROWS + 1), what)

if __name__ == "__main__":
    unittest.main()
