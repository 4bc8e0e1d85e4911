"""A provider session picked on "conversation.create" and "conversation.update"
(the "session" key of their settings) is bound through the adapter's
"conversation.resume": on the built binary, both parsers, against the fake
adapter, whose log shows exactly what the server asked."""

import json
import unittest

from harness import Server, wait_until
from test_conversation_lifecycle_rpc import Client
from test_conversation_send import SendServer, init

# One resume answer per request, in this order: the provider confirms a
# session (padded, as providers send it), refuses one, fails outright, then
# confirms again.
SCRIPT = {"methods": {"conversation.resume": [
    {"result": {"ok": True, "provider_session_id": "  ps-bound  "}},
    {"result": {"ok": False, "error": "no such session"}},
    {"error": {"code": 9, "message": "resume exploded"}},
    {"result": {"ok": True, "thread_id": "ps-again"}},
]}}


class BindingCases:
    PARSER = None

    def setUp(self):
        self.s = SendServer(self.PARSER, "rpc", script=SCRIPT)
        self.addCleanup(self.s.close)

    def call(self, method, params):
        """The result, the adapter requests it caused, and the notifications
        the other client got for it (once the list update closing every one
        of these methods has arrived)."""
        s = self.s
        before = len(s.notifications(1))
        ack, sent = s.new_requests(lambda: s.call(method, params))
        self.assertIn("result", ack, (method, params, ack))
        fresh = lambda: s.notifications(1)[before:]  # noqa: E731
        notes = wait_until(lambda: fresh() if any(m == "conversation.list.updated" for m, _ in fresh()) else [])
        return ack["result"], sent, notes

    def stored(self, cid):
        return json.loads(self.s.conversation_file(cid, "meta.json"))

    def test_nothing_picked_asks_the_adapter_nothing(self):
        cases = [
            ("conversation.create", {"conversation_id": "quiet", "settings": {"model": "m"}}),
            ("conversation.create", {"conversation_id": "blank", "agent": "alpha", "settings": {"session": " \t "}}),
            ("conversation.create", {"conversation_id": "numeric", "settings": {"session": 42}}),
            # A binding id in the params is stored as given, not bound.
            ("conversation.update", {"conversation_id": "quiet", "thread_id": "th-given", "settings": {"x": 1}}),
            ("conversation.update", {"conversation_id": "quiet", "settings": {"session": ""}}),
        ]
        for method, params in cases:
            with self.subTest(method=method, params=params):
                result, sent, _ = self.call(method, params)
                self.assertEqual(sent, [])
                self.assertNotIn("binding_result", result)
                self.assertNotIn("session", result["settings"])
        meta = self.stored("quiet")
        self.assertEqual((meta["thread_id"], meta["provider_session_id"], meta["status"]),
                         ("th-given", "th-given", "active"))
        self.assertNotIn("session", meta["settings"])

    def test_create_and_update_bind_the_picked_session(self):
        s = self.s
        # create: hydrated, and the session the provider confirms is stored.
        result, sent, notes = self.call("conversation.create", {
            "conversation_id": "c1", "agent": "alpha", "cwd": "/work/dir",
            "settings": {"session": "  picked-1 ", "model": "m1"}})
        self.assertEqual([m for m, _ in sent], ["extension.initialize", "conversation.resume"])
        self.assertEqual(sent[0], init("alpha"))
        resume = sent[1][1]
        self.assertEqual({k: resume[k] for k in ("extension_id", "conversation_id", "provider_session_id",
                                                  "hydrate_transcript", "cwd")},
                         {"extension_id": "alpha", "conversation_id": "c1", "provider_session_id": "picked-1",
                          "hydrate_transcript": True, "cwd": "/work/dir"})
        self.assertEqual(resume["settings"]["model"], "m1")
        self.assertNotIn("session", resume["settings"])
        self.assertEqual(resume["mcp_context"]["conversation_id"], "c1")
        self.assertEqual(resume["devins_context"]["cwd"], "/work/dir")

        self.assertEqual(result["binding_result"], {"ok": True, "provider_session_id": "  ps-bound  "})
        self.assertEqual((result["provider_session_id"], result["thread_id"], result["status"],
                          result["active_view"], result["transport"]),
                         ("ps-bound", "ps-bound", "active", "conversation", "rpc"))
        self.assertNotIn("session", result["settings"])
        meta = self.stored("c1")
        self.assertEqual((meta["provider_session_id"], meta["thread_id"]), ("ps-bound", "ps-bound"))
        self.assertNotIn("session", meta["settings"])
        self.assertEqual([m for m, _ in notes], ["conversation.meta.updated", "conversation.list.updated"])
        self.assertEqual(notes[0][1]["provider_session_id"], "ps-bound")
        self.assertEqual(notes[1][1]["reason"], "created")

        # update, refused by the provider: a success whose "binding_result"
        # says so; the picked id was stored before the binding was tried, and
        # the metadata is announced once.
        result, sent, notes = self.call("conversation.update",
                                        {"conversation_id": "c1", "settings": {"session": "picked-2"}})
        self.assertEqual(sent[1], ("conversation.resume", {**resume, "provider_session_id": "picked-2",
                                                           "hydrate_transcript": False}))
        self.assertEqual(result["binding_result"], {"ok": False, "error": "no such session"})
        self.assertEqual((result["thread_id"], result["provider_session_id"]), ("picked-2", "picked-2"))
        self.assertEqual([m for m, _ in notes], ["conversation.meta.updated", "conversation.list.updated"])
        self.assertEqual(notes[1][1]["reason"], "updated")

        # update, the adapter answers an error: still a success.
        result, sent, notes = self.call("conversation.update",
                                        {"conversation_id": "c1", "settings": {"session": "picked-3"}})
        self.assertEqual([m for m, _ in sent], ["extension.initialize", "conversation.resume"])
        self.assertEqual(result["binding_result"], {"ok": False, "error": "adapter RPC error 9: resume exploded"})
        self.assertEqual(result["thread_id"], "picked-3")
        s.server.wait_for_log("provider session binding failed")

        # update, confirmed under another name: stored, announced twice, and
        # the reply shows the stored record. A binding id in the params wins
        # over the picked session for what is stored first, not for what is bound.
        result, sent, notes = self.call("conversation.update", {
            "conversation_id": "c1", "thread_id": "th-param", "title": "T", "settings": {"session": "picked-4"}})
        self.assertEqual(sent[1][1]["provider_session_id"], "picked-4")
        self.assertEqual(result["binding_result"], {"ok": True, "thread_id": "ps-again"})
        self.assertEqual((result["thread_id"], result["provider_session_id"], result["title"]),
                         ("ps-again", "ps-again", "T"))
        self.assertEqual([m for m, _ in notes],
                         ["conversation.meta.updated", "conversation.meta.updated", "conversation.list.updated"])
        self.assertEqual([p["thread_id"] for _, p in notes[:2]], ["th-param", "ps-again"])
        self.assertEqual(self.stored("c1")["thread_id"], "ps-again")


class BindingJson(BindingCases, unittest.TestCase):
    PARSER = "json"


class BindingMsgpack(BindingCases, unittest.TestCase):
    PARSER = "msgpack"


class NoExtension(unittest.TestCase):
    """With no active extension a picked session cannot be bound: the request
    still succeeds, says why in "binding_result", and logs a warning."""

    def test_binding_without_an_extension(self):
        server = Server(env={"STOA_SOCKETIO_SERIALIZER": "json"}).start()
        client = None
        try:
            client = Client(server.port, "json")
            refused = {"ok": False, "error": "No active extension available for session binding"}
            created = client.ok("conversation.create", {"conversation_id": "lone", "settings": {"session": "s-1"}})
            self.assertEqual(created["binding_result"], refused)
            self.assertEqual((created["thread_id"], created["active_view"]), ("s-1", "conversation"))
            updated = client.ok("conversation.update", {"conversation_id": "lone", "settings": {"session": "s-2"}})
            self.assertEqual(updated["binding_result"], refused)
            self.assertEqual(updated["thread_id"], "s-2")
            server.wait_for_log("failed to bind picked provider session")
        finally:
            if client:
                client.close()
            server.stop()
            server.close()


if __name__ == "__main__":
    unittest.main()
