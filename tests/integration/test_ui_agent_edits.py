"""The inline agent edit methods and the agent diff review methods of
"/rpc/ui" on the built binary, through the npm socket.io-client with both
parsers. Tracked diffs come only from the adapter's live diff events, so the
review is driven here with ids the ledger does not hold; reverting recorded
diffs is covered by the unit tests."""

import time
import unittest

from harness import Server
from test_socketio import NodeClient

NSP = "/rpc/ui"
PARSERS = ("json", "msgpack")
INTERNAL, NOT_FOUND, INVALID_PARAMS = -32603, -32044, -32602


class UiAgentEdits(unittest.TestCase):
    def start(self, parser):
        server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser}).start()
        self.addCleanup(server.close)
        client = NodeClient(server.port, parser, transports=["websocket"])
        self.addCleanup(client.close)
        self.assertTrue(client.call("connect", nsp=NSP).get("connected"))
        self.next_id = 0
        return server, client

    def call(self, client, method, params):
        self.next_id += 1
        ack = client.rpc(NSP, {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})["ack"]
        self.assertEqual(ack["id"], self.next_id)
        return ack

    def ok(self, client, method, params):
        ack = self.call(client, method, params)
        self.assertIn("result", ack, ack)
        return ack["result"]

    def error(self, client, method, params):
        ack = self.call(client, method, params)
        self.assertIn("error", ack, ack)
        return ack["error"]

    def test_inline_edits_round_trip(self):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                server, client = self.start(parser)
                self.inline_edits(client)
                server.stop()

    def inline_edits(self, client):
        source = {"conversationId": "c1", "projectPath": "/p"}
        published = self.ok(client, "agentEdits.publish",
                            {**source, "uri": "file:///p/a.txt",
                             "edits": [{"editId": "e1", "hunks": [{"id": "h1"}, {"id": "h2"}]},
                                       {"editId": "e2", "uri": "file:///p/b.txt"}]})
        self.assertEqual(published["ok"], True)
        self.assertEqual(published["transport"], "rpc")
        self.assertEqual(published["affectedUris"], ["file:///p/a.txt", "file:///p/b.txt"])
        revision = published["ledgerRevision"]

        # A bad edit anywhere in the list stores nothing and keeps the revision.
        for edits, message in ([{"editId": "e3", "uri": "u"}, "not an object"], "each edit must be an object"), \
                              ([{"editId": "e3"}], "edit.uri is required"), \
                              ([{"uri": "u"}], "edit.editId is required"):
            self.assertEqual(self.error(client, "agentEdits.publish", {**source, "edits": edits}),
                             {"code": INTERNAL, "message": message})
        self.assertEqual(self.error(client, "agentEdits.publish", {"edits": "e1"}),
                         {"code": INTERNAL, "message": "edits is required"})
        listed = self.ok(client, "agentEdits.list", {})
        self.assertEqual([e["editId"] for e in listed["edits"]], ["e1", "e2"])
        self.assertEqual(listed["ledgerRevision"], revision)

        # Parameter faults are the ledger's -32603, never -32602.
        for method, params, message in (
                ("agentEdits.decide", {"editId": "e1", "decision": "Accept"}, "decision must be accept or reject"),
                ("agentEdits.decide", {"editId": "e1"}, "decision is required"),
                ("agentEdits.decide", {"decision": "accept"}, "editId is required"),
                ("agentEdits.decide", {"editId": "nope", "decision": "reject"}, "edit not found"),
                ("agentEdits.documentState.get", {}, "uri is required")):
            self.assertEqual(self.error(client, method, params), {"code": INTERNAL, "message": message}, method)

        decided = self.ok(client, "agentEdits.decide",
                          {"editId": "e1", "hunkId": "h1", "decision": " accepted ", "knownRevision": 1})
        self.assertEqual(decided["uri"], "file:///p/a.txt")
        self.assertEqual(decided["notModified"], False)
        current = decided["ledgerRevision"]
        self.assertGreater(current, revision)

        state = self.ok(client, "agentEdits.documentState.get",
                        {"uri": "file:///p/a.txt", "knownLedgerRevision": current})
        self.assertEqual((state["notModified"], state["sources"], state["edits"]), (True, [], []))
        state = self.ok(client, "agentEdits.documentState.get",
                        {"uri": "file:///p/a.txt", "knownLedgerRevision": current - 1})
        self.assertEqual(state["notModified"], False)
        self.assertEqual([e["editId"] for e in state["edits"]], ["e1"])

        cleared = self.ok(client, "agentEdits.clear", {"uris": ["file:///p/b.txt"]})
        self.assertEqual(cleared["removedCount"], 1)
        cleared = self.ok(client, "agentEdits.clear", {})
        self.assertEqual(cleared["removedCount"], 1)
        after = self.ok(client, "agentEdits.clear", {})
        self.assertEqual((after["removedCount"], after["ledgerRevision"]), (0, cleared["ledgerRevision"]))

    def test_review_of_diffs_the_ledger_does_not_hold(self):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                server, client = self.start(parser)
                watcher = NodeClient(server.port, parser, transports=["websocket"])
                self.addCleanup(watcher.close)
                self.assertTrue(watcher.call("connect", nsp=NSP).get("connected"))
                watcher.call("watch", nsp=NSP)

                accepted = self.ok(client, "project.agentDiff.accept", {"conversation_id": " c ", "diff_id": "d"})
                self.assertEqual(accepted, {"ok": True, "conversation_id": "c", "diff_id": "d", "accepted": False,
                                            "transport": "rpc"})
                self.assertEqual(self.error(client, "project.agentDiff.reject",
                                            {"conversation_id": "c", "diff_id": "d", "force": True}),
                                 {"code": NOT_FOUND, "message": "Tracked diff not found"})
                self.assertEqual(self.ok(client, "project.agentDiff.rejectAll", {"conversation_id": "c"}),
                                 {"ok": True, "conversation_id": "c", "requested_count": 0, "rejected_count": 0,
                                  "rejected_ids": [], "transport": "rpc"})
                for method in ("project.agentDiff.accept", "project.agentDiff.reject"):
                    self.assertEqual(self.error(client, method, {"conversation_id": "c"}),
                                     {"code": INVALID_PARAMS, "message": "diff_id is required"})
                    self.assertEqual(self.error(client, method, {"conversationId": "c", "diff_id": "d"}),
                                     {"code": INVALID_PARAMS, "message": "conversation_id is required"})

                # Nothing left the ledger, so nobody was told.
                time.sleep(0.2)
                self.assertEqual(watcher.call("events", nsp=NSP)["events"], [])
                server.stop()


if __name__ == "__main__":
    unittest.main()
