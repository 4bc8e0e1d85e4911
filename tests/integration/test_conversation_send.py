"""Sending and the provider session methods of "/rpc/conversations" on the
built binary: two npm socket.io-client clients (both parsers) against a fake
adapter that logs every request it gets."""

import base64
import json
import os
import time
import unittest

import msgpack

from fixtures import AdapterServer
from harness import scaled, wait_until
from test_socketio import ACK, CONNECT, EVENT, NodeClient, Polling

NSP = "/rpc/conversations"
MANIFESTS = {"alpha": {"id": "alpha", "version": "1"}}

SCRIPT = {"methods": {
    "conversation.send": {"result": {"ok": True, "provider_session_id": "  ps-1  "}},
    "conversation.fork": [
        {"result": {"ok": True, "provider_session_id": "ps-fork"}},
        {"result": {"ok": False, "error": "provider says no"}},
        {"result": {"ok": False, "accepted": True, "provider_session_id": "ps-x"}},
        {"error": {"code": 7, "message": "fork exploded"}},
    ],
    "conversation.interrupt": {"result": "stopped"},
    "conversation.compact": [{"result": {"compacted": True, "transport": "adapter"}}, {"result": ["not", "an object"]}],
}}


class SendServer(AdapterServer):
    """The fake adapter scripted by `script`, and two Node clients watching
    "/rpc/conversations"."""

    def __init__(self, parser, transport, script=SCRIPT):
        super().__init__(parser, [NSP], MANIFESTS, script, env={"ZEL_RS_TRANSCRIPT_TRANSPORT": transport})

    def call(self, method, params):
        return self.rpc(method, params)

    def create(self, **fields):
        return self.create_conversation(**fields)

    def conversation_file(self, cid, name):
        with open(self.path(cid, name), encoding="utf-8") as f:
            return f.read()


def init(extension_id):
    return ("extension.initialize", {"extension_id": extension_id})


class SendCases:
    PARSER = None

    def setUp(self):
        self.s = SendServer(self.PARSER, "rpc")
        self.addCleanup(self.s.close)

    def test_send_without_a_conversation_creates_records_and_binds(self):
        s = self.s
        ack, sent = s.new_requests(lambda: s.call("conversation.send", {"text": " hi there ", "turn_id": "t-1",
                                                                        "cwd": "/req/cwd"}))
        self.assertIn("result", ack, ack)
        cid = ack["result"]["conversation_id"]
        self.assertEqual(ack["result"], {"ok": True, "provider_session_id": "  ps-1  ", "conversation_id": cid,
                                         "transport": "rpc"})
        # The adapter got the extension's initialization, then the message
        # with exactly these params; the contexts see no cwd, since the new
        # conversation stores none.
        self.assertEqual(sent, [init("alpha"), ("conversation.send", {
            "extension_id": "alpha", "conversation_id": cid, "text": " hi there ", "turn_id": "t-1",
            "cwd": "/req/cwd",
            "mcp_context": {"conversation_id": cid, "defaults": {"spindle-blocks": {
                "enabled_by_default": True, "eager_load_tools": True, "transport": "stdio",
                "appserver_origin": f"http://127.0.0.1:{s.server.port}", "socketio_serializer": self.PARSER,
                "conversation_id": cid}}},
            "devins_context": {"ze2_enabled": False, "repo_memory_exists": False, "repo_memory_truncated": False},
        })])

        expected_sender = ["conversation.list.updated", "conversation.projection.updated",
                           "conversation.user.message", "conversation.meta.updated", "conversation.list.updated",
                           "conversation.meta.updated", "conversation.list.updated"]
        for client, expected in ((0, expected_sender),
                                 (1, [m for m in expected_sender if m != "conversation.user.message"])):
            self.assertTrue(wait_until(lambda: len(s.notifications(client)) >= len(expected), 5))
            got = s.notifications(client)
            self.assertEqual([m for m, _ in got], expected, client)
            reasons = [p["reason"] for m, p in got if m == "conversation.list.updated"]
            self.assertEqual(reasons, ["created", "meta_changed", "session_bound"])
            for m, p in got:
                if m == "conversation.list.updated":
                    self.assertEqual((p["conversation_id"], p["changed_conversation_id"]), (cid, cid))
            self.assertEqual(got[-2][1]["provider_session_id"], "ps-1")
        user = dict(s.notifications(0))["conversation.user.message"]
        self.assertEqual({k: user[k] for k in ("type", "conversation_id", "role", "text")},
                         {"type": "message", "conversation_id": cid, "role": "user", "text": " hi there "})

        meta = json.loads(s.conversation_file(cid, "meta.json"))
        self.assertEqual((meta["provider_session_id"], meta["thread_id"], meta["status"]), ("ps-1", "ps-1", "active"))
        rows = [json.loads(line) for line in s.conversation_file(cid, "transcript.jsonl").splitlines()]
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0], {k: user[k] for k in ("type", "conversation_id", "role", "text", "order_id", "ts")})

    def test_send_uses_the_stored_spelling_and_the_stored_cwd(self):
        s = self.s
        s.create(conversation_id="a_b", cwd="/stored/dir", settings={"agent": " alpha "})
        ack, sent = s.new_requests(lambda: s.call("conversation.send", {"conversation_id": " a b", "text": "x",
                                                                        "cwd": "/req"}))
        self.assertEqual(ack["result"]["conversation_id"], "a_b")
        params = sent[-1][1]
        self.assertEqual((params["conversation_id"], params["cwd"], params["mcp_context"]["cwd"]),
                         ("a_b", "/req", "/stored/dir"))
        self.assertEqual(params["devins_context"]["cwd"], "/stored/dir")
        rows = s.conversation_file("a_b", "transcript.jsonl").splitlines()
        self.assertEqual(json.loads(rows[-1])["conversation_id"], "a_b")

    def test_provider_session_methods(self):
        s = self.s
        s.create(conversation_id="src", thread_id="th-1", cwd="/src/dir", settings={"model": "m1"})
        s.create(conversation_id="bare")

        # A target the store would refuse never reaches the provider.
        for target, message in (("src", "fork target conversation id must differ from source"),
                                ("bare", "target conversation already exists: bare"),
                                ("..", "invalid conversation id")):
            ack, sent = s.new_requests(lambda: s.call("conversation.fork", {"conversation_id": "src",
                                                                            "target_conversation_id": target}))
            self.assertEqual(ack.get("error"), {"code": -32602, "message": message}, target)
            self.assertEqual(sent, [], target)

        ack, sent = s.new_requests(lambda: s.call("conversation.fork", {
            "conversation_id": "src", "source_conversation_id": "bare", "new_conversation_id": "child",
            "title": "Child", "metadata": {"why": "test"}}))
        result = ack["result"]
        self.assertEqual((result["conversation_id"], result["source_conversation_id"], result["provider_session_id"],
                          result["active_view"], result["transport"], result["title"]),
                         ("child", "src", "ps-fork", "conversation", "rpc", "Child"))
        self.assertEqual(result["fork_result"], {"ok": True, "provider_session_id": "ps-fork"})
        # The source's settings, with the resolved (stored) cwd and the agent.
        self.assertEqual(result["settings"], {"model": "m1", "agent": "alpha", "cwd": "/src/dir"})
        self.assertEqual([m for m, _ in sent], ["extension.initialize", "conversation.fork"])
        fork = sent[1][1]
        self.assertEqual({k: fork[k] for k in ("extension_id", "source_conversation_id", "conversation_id",
                                                "provider_session_id", "settings", "metadata")},
                         {"extension_id": "alpha", "source_conversation_id": "src", "conversation_id": "child",
                          "provider_session_id": "th-1",
                          "settings": {"model": "m1", "agent": "alpha", "cwd": "/src/dir"},
                          "metadata": {"why": "test"}})
        self.assertEqual((fork["cwd"], fork["mcp_context"]["cwd"]), ("/src/dir", "/src/dir"))
        self.assertTrue(wait_until(lambda: ("conversation.list.updated", "forked") in
                                   [(m, p.get("reason")) for m, p in s.notifications(1)], 5))

        # Refusals after the adapter answered: nothing is stored.
        for target, message in (("f2", "provider says no"), ("f3", "provider fork did not return a new session id"),
                                ("f4", "adapter RPC error 7: fork exploded")):
            ack = s.call("conversation.fork", {"conversation_id": "src", "target_conversation_id": target})
            self.assertEqual(ack.get("error"), {"code": -32603, "message": message}, target)
            self.assertFalse(os.path.exists(os.path.join(s.data, "conversations", target)), target)

        ack = s.call("conversation.interrupt", {"conversation_id": "src", "agent": "alpha"})
        self.assertEqual(ack["result"], {"extension_id": "alpha", "conversation_id": "src", "transport": "rpc"})
        ack, sent = s.new_requests(lambda: s.call("conversation.compact", {"conversation_id": "src", "cwd": "/c"}))
        self.assertEqual(ack["result"], {"compacted": True, "extension_id": "alpha", "conversation_id": "src",
                                         "transport": "rpc"})
        self.assertEqual(sent[-1], ("conversation.compact", {"extension_id": "alpha", "conversation_id": "src",
                                                             "provider_session_id": "th-1", "cwd": "/c",
                                                             "settings": {"model": "m1", "cwd": "/src/dir"}}))
        ack = s.call("conversation.compact", {"conversation_id": "src"})
        self.assertEqual(ack["error"], {"code": -32603, "message": "Invalid compaction result from extension adapter"})

    def test_errors(self):
        s = self.s
        s.create(conversation_id="bare")
        cases = [
            ("conversation.send", {}, -32602, "text is required"),
            ("conversation.send", {"text": ""}, -32602, "text is required"),
            ("conversation.send", {"text": 5}, -32602, "text is required"),
            ("conversation.fork", {"conversation_id": 3}, -32602, "conversation_id is required"),
            ("conversation.fork", {"conversation_id": "nope"}, -32602, "source conversation does not exist"),
            ("conversation.fork", {"source_conversation_id": "bare"}, -32602,
             "conversation has no provider session to fork"),
            ("conversation.interrupt", {"conversation_id": 1}, -32602, "conversation_id is required"),
            ("conversation.compact", {}, -32602, "conversation_id is required"),
            ("conversation.compact", {"conversation_id": "bare"}, -32602, "No provider session to compact"),
            # A conversation that does not exist is never made on the spot.
            ("conversation.send", {"text": "x", "conversation_id": "ghost"}, -32603, "Conversation not found: ghost"),
            ("conversation.interrupt", {"conversation_id": "ghost"}, -32603, "Conversation not found: ghost"),
            ("conversation.interrupt", {"conversation_id": ""}, -32603, "Conversation not found: "),
            ("conversation.compact", {"conversation_id": "ghost"}, -32603, "Conversation not found: ghost"),
            ("conversation.compact", {"conversation_id": ""}, -32603, "Conversation not found: "),
        ]
        for method in ("conversation.send", "conversation.fork", "conversation.interrupt", "conversation.compact"):
            for dots in (".", ".."):
                cases.append((method, {"text": "x", "conversation_id": dots}, -32602, "invalid conversation id"))
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                ack, sent = s.new_requests(lambda: s.call(method, params))
                self.assertEqual(ack.get("error"), {"code": code, "message": message})
                self.assertEqual(sent, [])
        self.assertEqual(os.listdir(os.path.join(s.data, "conversations")), ["bare"])
        listed = s.call("conversation.list", {})["result"]["items"]
        self.assertEqual([item["conversation_id"] for item in listed], ["bare"])


class SendJson(SendCases, unittest.TestCase):
    PARSER = "json"


class SendMsgpack(SendCases, unittest.TestCase):
    PARSER = "msgpack"


def raw_msgpack_rpc(request, ack_id):
    """An "rpc" event as a MessagePack message in its polling form, with bytes
    values packed as MessagePack strings as they are: text that is not UTF-8,
    which a MessagePack client can send and a JSON one cannot."""
    packet = {"type": EVENT, "nsp": NSP, "data": ["rpc", request], "id": ack_id}
    return "b" + base64.b64encode(msgpack.packb(packet, use_bin_type=False)).decode()


class TextThatIsNotUtf8(unittest.TestCase):
    def test_failed_writes_leave_no_conversation_behind(self):
        s = SendServer("msgpack", "rpc")
        self.addCleanup(s.close)
        s.create(conversation_id="bare")
        session = Polling(s.server.port, "msgpack")
        session.send(CONNECT, NSP)
        session.receive()
        announced = s.notifications(1)

        def ack(ack_id):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                for packet in session.receive():
                    if isinstance(packet, dict) and packet["type"] == ACK and packet.get("id") == ack_id:
                        return packet["data"][0]
            self.fail(f"no acknowledgement {ack_id}")

        not_utf8 = {"code": -32603, "message": "invalid UTF-8 in a string"}
        unwritable = {"code": -32603, "message": "failed to serialize conversation meta"}
        cases = [
            ("conversation.create", {"title": b"a\xffb"}, unwritable),
            ("conversation.create", {"conversation_id": "named", "settings": {"model": b"\xc3"}}, unwritable),
            ("conversation.send", {"text": b"\xff"}, not_utf8),
            ("conversation.send", {"text": b"\xed\xa0\x80", "conversation_id": "bare"}, not_utf8),
        ]
        for n, (method, params, error) in enumerate(cases, 1):
            with self.subTest(method=method, params=params):
                request = {"jsonrpc": "2.0", "id": n, "method": method, "params": params}
                reply, sent = s.new_requests(lambda: (session.post(raw_msgpack_rpc(request, n)), ack(n))[1])
                self.assertEqual(reply.get("error"), error)
                self.assertEqual(sent, [])
        self.assertEqual(os.listdir(os.path.join(s.data, "conversations")), ["bare"])
        self.assertFalse(os.path.exists(os.path.join(s.data, "conversations", "bare", "transcript.jsonl")))
        listed = s.call("conversation.list", {})["result"]
        self.assertEqual(([i["conversation_id"] for i in listed["items"]], listed["active_conversation"]),
                         (["bare"], None))
        # Nothing was announced: no list change, no turn opened.
        self.assertEqual(s.notifications(1), announced)


class CallerLeaves(unittest.TestCase):
    def test_an_interrupt_whose_caller_left_is_given_up(self):
        """The adapter never answers: the request is given up when the socket
        that asked leaves, not held until the adapter is found hung."""
        script = {"methods": {"conversation.interrupt": {"no_reply": True}}}
        s = SendServer("json", "rpc", script)
        self.addCleanup(s.close)
        s.create(conversation_id="c1")
        leaving = NodeClient(s.server.port, "json", transports=["websocket"])
        self.assertTrue(leaving.call("connect", nsp=NSP).get("connected"))
        request = {"jsonrpc": "2.0", "id": 1, "method": "conversation.interrupt", "params": {"conversation_id": "c1"}}
        _, sent = s.new_requests(lambda: leaving.rpc(NSP, request, ack_timeout=1000))
        self.assertEqual([m for m, _ in sent if m == "conversation.interrupt"], ["conversation.interrupt"])
        self.assertNotIn("given up", s.server.log_text())
        leaving.close()
        s.server.wait_for_log("adapter request given up: its caller left")
        self.assertIn("given up: its caller left method=conversation.interrupt", s.server.log_text())


class AdapterPlacesPerClient(unittest.TestCase):
    def test_a_client_that_floods_a_silent_adapter_holds_only_its_share(self):
        """The adapter never answers a send, and a send keeps its place after
        its socket leaves. One client sends, leaves the namespace and joins it
        again (a new socket over the same connection, which its socket in
        another namespace keeps open, as the page's do) until it holds its
        quarter of the 4,096 places: its next sends are refused at once, and
        once it has gone another client's calls still reach the adapter."""
        script = {"methods": {"conversation.send": {"no_reply": True}}}
        s = AdapterServer("json", [NSP], MANIFESTS, script, clients=1, watch=False)
        self.addCleanup(s.close)
        s.create_conversation(conversation_id="c1")
        flooder = NodeClient(s.server.port, "json", transports=["websocket"])
        self.addCleanup(flooder.close)
        self.assertTrue(flooder.call("connect", nsp="/rpc/settings").get("connected"))
        engine_id = flooder.call("state")["engine_id"]
        share, per_socket = 4096 // 4, 32  # a socket runs 32 handlers at once

        def sends(first, ack_timeout):
            calls = [{"nsp": NSP, "event": "rpc",
                      "args": [{"jsonrpc": "2.0", "id": i, "method": "conversation.send",
                                "params": {"conversation_id": "c1", "text": f"m{i}"}}]}
                     for i in range(first, first + per_socket)]
            return flooder.call("burst", calls=calls, ack_timeout=ack_timeout, timeout=60)["acks"]

        def sent():
            return sum(1 for m, _ in s.adapter_requests() if m == "conversation.send")

        for first in range(0, share, per_socket):
            self.assertTrue(flooder.call("connect", nsp=NSP).get("connected"))
            self.assertEqual(sends(first, ack_timeout=50), [None] * per_socket)
            flooder.call("disconnect", nsp=NSP)
        self.assertTrue(wait_until(lambda: sent() == share, scaled(60)), sent())
        self.assertEqual(flooder.call("state")["engine_id"], engine_id, "one connection all along")

        self.assertTrue(flooder.call("connect", nsp=NSP).get("connected"))
        refused = {"code": -32603, "message": "too many adapter requests in flight for this client"}
        acks = sends(share, ack_timeout=int(scaled(10) * 1000))
        self.assertEqual([a and a.get("error") for a in acks], [refused] * per_socket)
        self.assertEqual(sent(), share)

        flooder.close()
        reply = s.rpc("conversation.interrupt", {"conversation_id": "c1"})
        self.assertEqual(reply["result"]["method"], "conversation.interrupt", reply)


class StreamTransport(unittest.TestCase):
    def test_user_message_and_projection_stay_off_rpc(self):
        s = SendServer("json", "stream")
        self.addCleanup(s.close)
        ack = s.call("conversation.send", {"text": "hello"})
        self.assertEqual(ack["result"]["transport"], "rpc")
        for client in (0, 1):
            self.assertTrue(wait_until(lambda: len(s.notifications(client)) >= 5, 5))
            self.assertEqual([m for m, _ in s.notifications(client)],
                             ["conversation.list.updated", "conversation.meta.updated", "conversation.list.updated",
                              "conversation.meta.updated", "conversation.list.updated"])


if __name__ == "__main__":
    unittest.main()
