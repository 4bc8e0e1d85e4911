"""Answering pending approvals with "conversation.approval.respond" on the
built binary: two npm socket.io-client clients (both parsers) against a fake
adapter that logs every request it gets. The approvals are pending approval
descriptors in the conversations' meta.json, written before the start."""

import json
import os
import unittest

from fixtures import AdapterServer, write
from harness import NodePeer, Server, wait_until
from test_socketio import NodeClient

NSP = "/rpc/conversations"
TRANSCRIPT_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "transcript_client.js")
MANIFESTS = {"alpha": {"id": "alpha", "version": "1"}, "beta": {"id": "beta", "version": "1"}}
DIFF = "--- a/src/x.py\n+++ b/src/x.py\n@@ -1 +1 @@\n-a\n+b\n"

SCRIPT = {"feed": True, "methods": {"approval.respond": {"by_param": "request_id", "cases": {
    "r-stale": {"result": {"ok": "true"}},
    "r-null": {"result": None},
    "r-err": [{"error": {"code": 5, "message": "adapter refused"}}, {"result": {"ok": False, "resolved": True}}],
    "*": {"result": {"ok": True}},
}}}}


def descriptor(cid, rid, agent="alpha", payload=None, **render):
    """A descriptor as the live forwarding stores one for an adapter approval."""
    payload = {"diff": DIFF, "path": "src/x.py"} if payload is None else payload
    event = {"type": "approval", "conversation_id": cid, "request_id": rid, "id": rid, "kind": "file_change",
             "card_id": f" card-{rid} ", "payload": payload, "agent": "alpha", "pending_approvals_revision": 1}
    event.update(render)
    d = {"request_id": rid, "kind": "file_change", "request_method": "item/fileChange/requestApproval",
         "request_params": {"itemId": rid}, "payload": payload, "conversation_id": cid, "turn_id": "t-1",
         "transcript_anchor": {"turn_id": "t-1"}, "source": "live", "created_at": "unix_ms:1000", "status": "pending",
         "updated_at": "unix_ms:1000", "pending_approvals_revision": 1, "render_event": event}
    if agent is not None:
        d["agent"] = agent
    return d


def meta(cid, approvals, **fields):
    record = {"conversation_id": cid, "status": "active", "created_at": "unix_ms:1000",
              "updated_at": "unix_ms:1000", "settings": {}, "pending_approvals": approvals,
              "pending_approvals_revision": 1}
    record.update(fields)
    return record


def ask_user(cid, rid):
    """An ask-user question of the MCP tool server, as its registration stores it."""
    event = {"type": "approval", "conversation_id": cid, "request_id": rid, "requestor_id": cid,
             "request_method": "spindle/ask-user", "kind": "user_input", "order_id": -1, "agent": "alpha"}
    return {"request_id": rid, "requestor_id": cid, "agent": "alpha", "kind": "user_input",
            "request_method": "spindle/ask-user", "request_params": {"question": "Colour?"},
            "payload": {"question": "Colour?"}, "conversation_id": cid, "thread_id": None, "transcript_anchor": {},
            "source": "ipc", "created_at": "unix_ms:1000", "status": "pending", "updated_at": "unix_ms:1000",
            "pending_approvals_revision": 1, "render_event": event}


# c1: ordinary approvals of extension alpha; c2: one whose descriptor names no
# extension, so the conversation's own (beta) answers it; c3: a transcript
# that cannot be appended to (a folder in the way); c4: an ask-user question
# whose MCP client is gone.
FIXTURE = {
    "c1": meta("c1", {rid: descriptor("c1", rid) for rid in ("r-ok", "r-deny", "r-stale", "r-null", "r-err")}),
    "c2": meta("c2", {"r-beta": descriptor("c2", "r-beta", agent=None), "not-an-object": "r"}, extension_id="beta"),
    "c3": meta("c3", {"r-rowfail": descriptor("c3", "r-rowfail")}),
    "c4": meta("c4", {"q-gone": ask_user("c4", "q-gone")}),
}


class ApprovalServer(AdapterServer):
    """The conversations of FIXTURE on disk, the fake adapter following its
    feed, and two Node clients watching "/rpc/conversations"."""

    def __init__(self, parser, transport):
        def prepare(env):
            for cid, record in FIXTURE.items():
                write(env.path(cid, "meta.json"), record)
            os.makedirs(env.path("c3", "transcript.jsonl"))

        super().__init__(parser, [NSP], MANIFESTS, SCRIPT, env={"ZEL_RS_TRANSCRIPT_TRANSPORT": transport},
                         prepare=prepare)

    def respond(self, params, client=0):
        return self.rpc("conversation.approval.respond", params, client=client)

    def pending(self, cid):
        return self.meta(cid)["pending_approvals"]


def respond_request(cid, rid, decision, result):
    return ("approval.respond", {"extension_id": "alpha", "conversation_id": cid, "request_id": rid,
                                 "decision": decision, "result": result})


class ApprovalCases:
    PARSER = None

    def setUp(self):
        self.s = ApprovalServer(self.PARSER, "rpc")
        self.addCleanup(self.s.close)

    def wait_notifications(self, client, count):
        s = self.s
        self.assertTrue(wait_until(lambda: len(s.notifications(client)) >= count, 5), s.notifications(client))
        return s.notifications(client)

    def test_confirmed_approval_is_recorded_removed_and_handed_to_the_requester(self):
        s = self.s
        ack, sent = s.new_requests(lambda: s.respond({"id": "r-ok", "decision": "approve",
                                                      "result": {"note": "fine"}}))
        resolution = {"note": "fine", "decision": "approve"}
        self.assertEqual([init for init in sent if init[0] == "extension.initialize"],
                         [("extension.initialize", {"extension_id": "alpha"})])
        self.assertEqual(sent[-1], respond_request("c1", "r-ok", "approve", resolution))

        result = ack["result"]
        handoff = result.pop("handoff_event")
        self.assertEqual(result, {"ok": True, "conversation_id": "c1", "request_id": "r-ok", "result": resolution,
                                  "decision": "approve", "transport": "rpc"})
        rows = s.transcript("c1")
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual({k: v for k, v in row.items() if not k.startswith("projection_card")}, {
            "role": "approval", "event": "approval_decision", "status": "accepted", "decision": "approve",
            "result": resolution, "request_method": "item/fileChange/requestApproval",
            "payload": {"diff": DIFF, "path": "src/x.py"}, "diff": DIFF, "path": "src/x.py", "request_id": "r-ok",
            "item_id": "card-r-ok", "card_id": "card-r-ok", "turn_id": "t-1", "conversation_id": "c1",
            "order_id": 0, "ts": row["ts"]})
        # The handoff is the render event brought up to date, with the row's
        # order id merged in.
        self.assertEqual((handoff["type"], handoff["status"], handoff["id"], handoff["card_id"], handoff["order_id"],
                          handoff["conversation_id"], handoff["result"], handoff["kind"], handoff["agent"]),
                         ("approval_handoff", "accepted", "r-ok", "card-r-ok", 0, "c1", resolution, "file_change",
                          "alpha"))
        self.assertTrue(handoff["resolved_at"].startswith("unix_ms:"))

        pending = s.pending("c1")
        self.assertNotIn("r-ok", pending)
        self.assertIn("r-deny", pending)

        # Everyone hears of the changed metadata; only the requester gets the
        # handoff, as the reply carried it.
        got = self.wait_notifications(0, 3)
        self.assertEqual([m for m, _ in got], ["conversation.meta.updated", "conversation.list.updated",
                                               "conversation.approval.handoff"])
        self.assertEqual(got[2][1], handoff)
        other = self.wait_notifications(1, 2)
        self.assertEqual([m for m, _ in other], ["conversation.meta.updated", "conversation.list.updated"])
        self.assertNotIn("r-ok", other[0][1]["pending_approvals"])

    def test_live_approval_is_answered_by_the_second_client(self):
        s = self.s
        status, _, body = s.server.request("POST", "/api/conversations", json.dumps({"conversation_id": "live"}),
                                           {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        s.feed({"method": "event.live", "params": {
            "conversation_id": "live", "type": "approval", "request_id": "r-live", "kind": "file_change",
            "agent": "alpha", "card_id": "card-live", "turn_id": "t-9", "payload": {"diff": DIFF}}})
        def settled(client):
            # The request, then the record and the list that follow it.
            methods = [m for m, _ in s.notifications(client)]
            return ("conversation.approval.request" in methods and
                    "conversation.list.updated" in methods[methods.index("conversation.approval.request"):])

        for client in (0, 1):
            self.assertTrue(wait_until(lambda: settled(client), 10), s.notifications(client))
        shown = next(p for m, p in s.notifications(1) if m == "conversation.approval.request")
        seen = {c: len(s.notifications(c)) for c in (0, 1)}

        ack, sent = s.new_requests(lambda: s.respond({"request_id": shown["request_id"], "decision": "approve",
                                                      "conversation_id": "live"}, client=1))
        self.assertEqual(sent[-1], respond_request("live", "r-live", "approve", {"decision": "approve"}))
        handoff = ack["result"]["handoff_event"]
        row = s.transcript("live")[-1]
        self.assertEqual((row["event"], row["card_id"], row["item_id"], row["turn_id"], row["diff"]),
                         ("approval_decision", "card-live", "card-live", "t-9", DIFF))
        self.assertEqual((handoff["order_id"], handoff["card_id"], handoff["status"]),
                         (row["order_id"], "card-live", "accepted"))
        self.assertNotIn("r-live", s.pending("live"))
        self.assertTrue(wait_until(lambda: len(s.notifications(1)) >= seen[1] + 3, 5))
        self.assertEqual([m for m, _ in s.notifications(1)[seen[1]:]],
                         ["conversation.meta.updated", "conversation.list.updated", "conversation.approval.handoff"])
        self.assertTrue(wait_until(lambda: len(s.notifications(0)) >= seen[0] + 2, 5))
        self.assertEqual([m for m, _ in s.notifications(0)[seen[0]:]],
                         ["conversation.meta.updated", "conversation.list.updated"])

    def test_declined_diff_is_announced_to_the_requester(self):
        s = self.s
        ack = s.respond({"request_id": "r-deny", "conversation_id": "c1", "decision": "deny"}, client=1)
        handoff = ack["result"]["handoff_event"]
        self.assertEqual((handoff["status"], handoff["decision"]), ("declined", "deny"))
        self.assertEqual(s.transcript("c1")[-1]["status"], "declined")
        got = self.wait_notifications(1, 4)
        self.assertEqual([m for m, _ in got], ["conversation.meta.updated", "conversation.list.updated",
                                               "conversation.approval.handoff", "conversation.diff.declined"])
        self.assertEqual(got[3][1], {"type": "diff_declined", "id": "r-deny", "text": DIFF, "path": "src/x.py",
                                     "conversation_id": "c1"})
        self.assertTrue(wait_until(lambda: len(s.notifications(0)) >= 2, 5))
        self.assertEqual([m for m, _ in s.notifications(0)],
                         ["conversation.meta.updated", "conversation.list.updated"])

    def test_descriptor_without_extension_goes_to_the_conversations_own(self):
        s = self.s
        ack, sent = s.new_requests(lambda: s.respond({"requestId": "r-beta"}))
        self.assertEqual(ack["result"]["conversation_id"], "c2")
        self.assertEqual(ack["result"]["decision"], None)
        self.assertEqual(sent[-2:], [("extension.initialize", {"extension_id": "beta"}),
                                     ("approval.respond", {"extension_id": "beta", "conversation_id": "c2",
                                                           "request_id": "r-beta", "decision": None, "result": {}})])

    def test_replies_and_errors(self):
        s = self.s
        pending = "Approval is no longer pending"
        stale = "Approval is stale or no longer actionable"
        # (params, error, whether the adapter is asked, whether the descriptor
        # is still pending afterwards (conversation, request id))
        cases = [
            ({}, (-32602, "request_id is required"), False, None),
            ({"request_id": "", "conversation_id": "c1"}, (-32602, "request_id is required"), False, None),
            ({"request_id": 7}, (-32602, "request_id is required"), False, None),
            ({"request_id": "nope"}, (-32009, pending), False, None),
            ({"request_id": "r-ok", "conversation_id": "c2"}, (-32009, pending), False, ("c1", "r-ok")),
            ({"request_id": "r-ok", "conversation_id": "ghost"}, (-32009, pending), False, ("c1", "r-ok")),
            ({"request_id": "not-an-object", "conversation_id": "c2"}, (-32009, pending), False, None),
            ({"request_id": "r-stale"}, (-32009, stale), True, None),
            ({"request_id": "r-null", "conversation_id": "c1"}, (-32009, stale), True, None),
            ({"request_id": "r-err"}, (-32603, "adapter RPC error 5: adapter refused"), True, ("c1", "r-err")),
        ]
        for params, (code, message), asks, kept in cases:
            with self.subTest(params=params):
                ack, sent = s.new_requests(lambda: s.respond(params))
                self.assertEqual(ack.get("error"), {"code": code, "message": message})
                self.assertEqual(any(m == "approval.respond" for m, _ in sent), asks)
                if kept:
                    self.assertIn(kept[1], s.pending(kept[0]))
        # A read never creates the conversation it was pointed at.
        self.assertFalse(os.path.exists(os.path.join(s.data, "conversations", "ghost")))
        # Answers the adapter did not confirm are gone; nothing was recorded.
        self.assertFalse({"r-stale", "r-null"} & set(s.pending("c1")))
        self.assertEqual(s.transcript("c1"), [])
        # The adapter failed once; the approval is still there to answer, and
        # {"ok": false, "resolved": true} confirms it.
        ack = s.respond({"request_id": "r-err", "decision": "approve"})
        self.assertEqual(ack["result"]["handoff_event"]["status"], "accepted")
        self.assertNotIn("r-err", s.pending("c1"))

    def test_ask_user_question_without_its_client_is_invalidated(self):
        s = self.s
        ack, sent = s.new_requests(lambda: s.respond({"request_id": "q-gone", "result": {"answer": "blue"}}))
        self.assertEqual(ack.get("error"), {"code": -32009, "message": "Approval is stale or no longer actionable"})
        self.assertEqual(sent, [])
        self.assertEqual(s.pending("c4"), {})
        for client in (0, 1):
            got = self.wait_notifications(client, 3)
            self.assertEqual([m for m, _ in got], ["conversation.approval.invalidated", "conversation.meta.updated",
                                                   "conversation.list.updated"])
            self.assertEqual((got[0][1]["request_id"], got[0][1]["reason"]), ("q-gone", "request_runtime_unavailable"))
        # Gone for good: a second answer finds nothing.
        ack = s.respond({"request_id": "q-gone", "conversation_id": "c4"})
        self.assertEqual(ack.get("error"), {"code": -32009, "message": "Approval is no longer pending"})

    def test_unwritable_decision_row_still_hands_off(self):
        s = self.s
        ack = s.respond({"request_id": "r-rowfail", "decision": "approve"})
        self.assertEqual(ack["error"]["code"], -32603)
        self.assertNotIn("data", ack["error"])
        # The adapter has the answer: the approval is settled and announced
        # all the same, and the failure is in the log.
        self.assertEqual(s.pending("c3"), {})
        got = self.wait_notifications(0, 3)
        self.assertEqual([m for m, _ in got], ["conversation.meta.updated", "conversation.list.updated",
                                               "conversation.approval.handoff"])
        self.assertEqual(got[2][1]["request_id"], "r-rowfail")
        s.server.wait_for_log("approval handed off but its decision row could not be written")
        line = [l for l in s.server.log_text().splitlines() if "decision row could not be written" in l][0]
        self.assertIn("r-rowfail", line)
        self.assertNotIn(DIFF.splitlines()[0], line)


class ApprovalsJson(ApprovalCases, unittest.TestCase):
    PARSER = "json"


class ApprovalsMsgpack(ApprovalCases, unittest.TestCase):
    PARSER = "msgpack"


class NoResolver(unittest.TestCase):
    def test_approval_nothing_can_answer_is_refused_before_either_road(self):
        # No extension anywhere: not in the descriptors, the conversation or
        # the registry.
        server = Server(env={"STOA_SOCKETIO_SERIALIZER": "json", "ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc"})
        data = os.path.join(server.tmp, "data")
        server.env["ZEL_RS_DATA_DIR"] = data
        approvals = {"r-1": descriptor("c5", "r-1", agent=None), "q-1": dict(ask_user("c5", "q-1"), agent="  ")}
        write(os.path.join(data, "conversations", "c5", "meta.json"), meta("c5", approvals))
        server.start()
        self.addCleanup(server.close)
        self.addCleanup(server.stop)
        client = NodeClient(server.port, "json", transports=["websocket"])
        self.addCleanup(client.close)
        self.assertTrue(client.call("connect", nsp=NSP).get("connected"))
        for rid in ("r-1", "q-1"):
            with self.subTest(request_id=rid):
                request = {"jsonrpc": "2.0", "id": 1, "method": "conversation.approval.respond",
                           "params": {"request_id": rid, "decision": "approve"}}
                ack = client.rpc(NSP, request, ack_timeout=10000)["ack"]
                self.assertEqual(ack.get("error"), {"code": -32603, "message": "No approval resolver for conversation"})
        with open(os.path.join(data, "conversations", "c5", "meta.json"), encoding="utf-8") as f:
            self.assertEqual(set(json.load(f)["pending_approvals"]), {"r-1", "q-1"})


class StreamTransport(unittest.TestCase):
    def test_handoff_and_declined_diff_take_the_stream(self):
        s = ApprovalServer("json", "stream")
        self.addCleanup(s.close)
        peer = NodePeer(TRANSCRIPT_CLIENT, "transcript client")
        self.addCleanup(peer.close)
        self.assertTrue(peer.call("open", name="a", url=f"ws://127.0.0.1:{s.server.port}/ws/transcript")
                        .get("opened"))
        peer.call("send", name="a", frame=[1, {"protocol": 1, "client_id": "follower", "conversation_id": "c1"}])
        self.assertEqual(peer.call("take", name="a")["frames"][0]["tag"], 2)

        ack = s.respond({"request_id": "r-deny", "decision": "reject"})
        handoff = ack["result"]["handoff_event"]
        self.assertEqual(handoff["status"], "declined")
        self.assertEqual(ack["result"]["transport"], "rpc")
        frames = []
        wait_until(lambda: frames.extend(peer.call("take", name="a", count=2, timeout=500)["frames"])
                   or len(frames) >= 2, 10)
        published = [(f["payload"]["method"], f["payload"]["params"]) for f in frames if f["tag"] == 6]
        self.assertEqual([m for m, _ in published], ["conversation.approval.handoff", "conversation.diff.declined"])
        self.assertEqual(published[0][1], handoff)
        self.assertEqual(published[1][1]["text"], DIFF)
        for client in (0, 1):
            self.assertTrue(wait_until(lambda: len(s.notifications(client)) >= 2, 5))
            self.assertEqual([m for m, _ in s.notifications(client)],
                             ["conversation.meta.updated", "conversation.list.updated"])


if __name__ == "__main__":
    unittest.main()
