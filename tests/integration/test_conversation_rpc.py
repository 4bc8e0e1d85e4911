"""The "/rpc/conversations" namespace on the built binary through the npm
socket.io-client, both parsers: the dispatcher's answers and the
conversation list, served from the store's in-memory summaries."""

import json
import os
import unittest

from harness import Server
from test_socketio import PARSERS, NodeClient, bad_version, unsupported

NSP = "/rpc/conversations"
JSON = {"Content-Type": "application/json"}


class Conversations:
    def __init__(self, parser):
        self.server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser}).start()
        self.parser = parser
        self.clients = []
        self.next_id = 0

    def client(self):
        c = NodeClient(self.server.port, self.parser, transports=["websocket"])
        assert c.call("connect", nsp=NSP).get("connected")
        self.clients.append(c)
        return c

    def call(self, client, method, params=None, **envelope):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method, **envelope}
        if params is not None:
            request["params"] = params
        reply = client.rpc(NSP, request, ack_timeout=10000)
        assert "ack" in reply, (method, reply)
        return reply["ack"]

    def create(self, **fields):
        status, _, body = self.server.request("POST", "/api/conversations", json.dumps(fields), JSON)
        assert status == 200, (status, body)
        return json.loads(body)

    def close(self):
        for c in self.clients:
            c.close()
        self.server.stop()
        self.server.close()


class ConversationRpc(unittest.TestCase):
    def each_parser(self, test):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                s = Conversations(parser)
                try:
                    test(s)
                finally:
                    s.close()

    def test_dispatcher(self):
        def run(s):
            a = s.client()
            self.assertEqual(s.call(a, "conversation.list", jsonrpc="2.0 "), bad_version(s.next_id))
            for method in ("Conversation.list", "conversation.list ", "conversation.lis", "x" * 40):
                self.assertEqual(s.call(a, method), unsupported(s.next_id, method))
            # String and null ids come back as sent.
            for request_id in ("abc", None):
                ack = a.rpc(NSP, {"jsonrpc": "2.0", "id": request_id, "method": "conversation.list"})["ack"]
                self.assertEqual((list(ack), ack["id"]), (["jsonrpc", "id", "result"], request_id))
            # Payloads that are no request get no acknowledgement.
            calls = [{"nsp": NSP, "event": "rpc", "args": [request]} for request in (
                {"jsonrpc": "2.0", "id": 1, "method": "conversation.list", "params": []},
                {"jsonrpc": "2.0", "method": "conversation.list"},
                {"id": 2, "method": "conversation.list"},
            )]
            self.assertEqual(a.call("burst", calls=calls, ack_timeout=500)["acks"], [None] * len(calls))
            # Concurrent requests of one socket: each answered under its own id.
            calls = [{"nsp": NSP, "event": "rpc", "args": [{"jsonrpc": "2.0", "id": 500 + i,
                                                            "method": "conversation.list"}]} for i in range(16)]
            acks = a.call("burst", calls=calls)["acks"]
            self.assertEqual([ack["id"] for ack in acks], [500 + i for i in range(16)])
            # A second client that leaves, and the first one still served.
            b = s.client()
            b.call("disconnect", nsp=NSP)
            self.assertIn("result", s.call(a, "conversation.list"))
        self.each_parser(run)

    def test_list(self):
        def run(s):
            a = s.client()
            empty = s.call(a, "conversation.list", {"ignored": True})["result"]
            self.assertEqual(empty, {"items": [], "active_conversation": None, "active_conversation_id": None,
                                     "active_view": "splash", "pinned_conversations": [], "revision": 0,
                                     "transport": "rpc"})
            self.assertEqual(list(empty), sorted(empty), "keys in byte order")
            s.create(conversation_id="old")
            s.create(conversation_id="pinned", pinned=True)
            s.create(conversation_id="new", title="t")
            first = s.call(a, "conversation.list")["result"]
            self.assertEqual([i["conversation_id"] for i in first["items"]][0], "pinned")
            self.assertEqual(first["pinned_conversations"], ["pinned"])
            self.assertEqual(sorted(i["conversation_id"] for i in first["items"]), ["new", "old", "pinned"])
            # No change in between: the same list, revision included.
            self.assertEqual(s.call(s.client(), "conversation.list")["result"], first)
            # A transcript row moves its conversation up without a reread.
            status, _, _ = s.server.request("POST", "/api/conversations/old/transcript",
                                            json.dumps({"role": "user", "text": "bump"}), JSON)
            self.assertEqual(status, 200)
            items = s.call(a, "conversation.list")["result"]["items"]
            self.assertEqual([i["conversation_id"] for i in items][:2], ["pinned", "old"])
            self.assertEqual(items[1]["transcript_line_count"], 1)
        self.each_parser(run)


if __name__ == "__main__":
    unittest.main()
