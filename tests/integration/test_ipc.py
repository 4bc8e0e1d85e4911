"""The "/ipc" namespace of the MCP tool server on the built binary: who the
secret admits (and what a refused attempt leaves on disk), the ask-user
dialogue between IPC clients and a web client on "/rpc/conversations" (begin,
answer, acknowledgement, supersession, cancel, disconnect), and the sidebar
draft methods. The clients are the npm socket.io-client, with both parsers."""

import json
import os
import signal
import stat
import threading
import time
import unittest

from harness import MEMORY_FACTOR, Server, wait_until
from test_limits import peak_memory
from test_socketio import PARSERS, NodeClient

IPC = "/ipc"
CONV = "/rpc/conversations"
JSON_HEADERS = {"Content-Type": "application/json"}
SECRET = "5f" * 32
QUESTION_LIMIT = 64 * 1024  # bytes, of the question and of its choices all told


def secret_path(server):
    return os.path.join(server.home, ".cache", "app_server", "ipc_secret")


def connect_ipc(server, parser, auth):
    """An IPC client whose CONNECT carries `auth`. The server answers the
    CONNECT before it reads the secret, so a refused client is connected for
    a moment and then told to leave."""
    client = NodeClient(server.port, parser, transports=["websocket"])
    reply = client.call("connect", nsp=IPC, auth=auth)
    assert reply.get("connected"), reply
    client.call("watch", nsp=IPC)
    return client


def refused(client):
    def gone():
        events = client.call("events", nsp=IPC)
        return [d["reason"] for d in events["disconnects"]] == ["io server disconnect"]
    return wait_until(gone, timeout=5)


def stays(client):
    """Admitted: still connected, and its events are served."""
    ack = client.call("emit", nsp=IPC, event="sidebar_rpc", args=[{"method": "sidebar.drafts.list"}])
    return "ack" in ack and ack["ack"].get("error") == "sidebar_unavailable"


class IpcAuthentication(unittest.TestCase):
    def setUp(self):
        self.server = Server(env={"STOA_SOCKETIO_SERIALIZER": "json"}).start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()
        self.server.close()

    def client(self, auth):
        c = connect_ipc(self.server, "json", auth)
        self.clients.append(c)
        return c

    def test_only_the_secret_on_disk_admits(self):
        # Without a usable secret the attempt never reaches the file system.
        for auth in (None, {}, {"secret": 5}, {"secret": " \t "}, {"token": SECRET}):
            with self.subTest(auth=auth):
                self.assertTrue(refused(self.client(auth)))
                self.assertFalse(os.path.exists(os.path.dirname(secret_path(self.server))))

        # The first real attempt makes the secret, private from the start.
        self.assertTrue(refused(self.client({"secret": "guess"})))
        path = secret_path(self.server)
        with open(path) as f:
            secret = f.read()
        self.assertRegex(secret, r"^[0-9a-f]{64}$")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["ipc_secret"])

        for wrong in (secret[:-1], secret + "0", secret.upper()):
            with self.subTest(wrong=wrong):
                self.assertTrue(refused(self.client({"secret": wrong})))

        admitted = self.client({"secret": "  " + secret + "\n"})
        self.assertTrue(stays(admitted))
        self.assertEqual(admitted.call("events", nsp=IPC)["disconnects"], [])

        # Read at every attempt: a secret replaced on disk takes effect next time.
        with open(path, "w") as f:
            f.write("replaced by hand\n")
        self.assertTrue(refused(self.client({"secret": secret})))
        self.assertTrue(stays(self.client({"secret": "replaced by hand"})))
        self.assertTrue(stays(admitted))  # an admitted socket is not checked again

        # The secret never reaches the log.
        self.assertNotIn(secret, self.server.log_text())
        self.assertNotIn("replaced by hand", self.server.log_text())

    def test_sidebar_draft_methods_are_filtered_and_relayed(self):
        with open(self.write_secret(), "w") as f:
            f.write(SECRET)
        c = self.client({"secret": SECRET})
        not_allowed = "sidebar RPC method is not allowed from MCP IPC"
        cases = [
            ({"method": "sidebar.drafts.list"},
             {"ok": False, "method": "sidebar.drafts.list", "error": "sidebar_unavailable"}),
            ({"method": "  sidebar.draftState.get\t", "params": {"path": "a"}, "id": 9},
             {"ok": False, "method": "sidebar.draftState.get", "error": "sidebar_unavailable"}),
            ({"method": "sidebar.draft.clear", "params": {}},
             {"ok": False, "method": "sidebar.draft.clear", "error": "sidebar_unavailable"}),
            ({"method": " Sidebar.drafts.list "}, {"ok": False, "method": "Sidebar.drafts.list", "error": not_allowed}),
            ({"method": "sidebar.project.open"}, {"ok": False, "method": "sidebar.project.open", "error": not_allowed}),
            ("sidebar.drafts.list", {"ok": False, "error": "method is required"}),
            ({}, {"ok": False, "error": "method is required"}),
            ({"method": "   "}, {"ok": False, "error": "method is required"}),
            ({"method": "sidebar.drafts.list", "params": None}, {"ok": False, "error": "method is required"}),
            ({"method": "sidebar.drafts.list", "params": []}, {"ok": False, "error": "method is required"}),
        ]
        for payload, expected in cases:
            with self.subTest(payload=payload):
                reply = c.call("emit", nsp=IPC, event="sidebar_rpc", args=[payload])
                self.assertEqual(reply.get("ack"), expected)

    def write_secret(self):
        path = secret_path(self.server)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path


class AskUserServer:
    """A server with one conversation, a web client watching
    "/rpc/conversations" (transcript transport "rpc", so approval notices
    arrive as "rpc.notify") and two admitted IPC clients."""

    def __init__(self, parser):
        # The events target logs at debug level: a refused question shows
        # only there.
        self.server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser, "ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc",
                                  "SPDLOG_LEVEL": "info,zel_server::events=debug"})
        self.data = os.path.join(self.server.tmp, "data")
        self.server.env["ZEL_RS_DATA_DIR"] = self.data
        path = secret_path(self.server)
        os.makedirs(os.path.dirname(path), mode=0o700)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(SECRET + "\n")
        self.server.start()
        self.clients = []
        status, _, body = self.server.request("POST", "/api/conversations",
                                              json.dumps({"conversation_id": "conv_1"}), JSON_HEADERS)
        assert status == 200, (status, body)
        self.web = NodeClient(self.server.port, parser, transports=["websocket"])
        self.clients.append(self.web)
        assert self.web.call("connect", nsp=CONV).get("connected")
        self.web.call("watch", nsp=CONV)
        self.a = self.ipc()
        self.b = self.ipc()
        self.next_id = 0

    def ipc(self):
        c = connect_ipc(self.server, self.parser_of(), {"secret": SECRET})
        self.clients.append(c)
        return c

    def parser_of(self):
        return self.server.env["STOA_SOCKETIO_SERIALIZER"]

    def close(self):
        for c in self.clients:
            c.close()
        self.server.stop()
        self.server.close()

    def emit(self, client, event, payload):
        reply = client.call("emit", nsp=IPC, event=event, args=[payload])
        assert "ack" in reply, (event, payload, reply)
        return reply["ack"]

    def rpc(self, method, params):
        self.next_id += 1
        reply = self.web.rpc(CONV, {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params},
                             ack_timeout=10000)
        assert "ack" in reply, (method, reply)
        return reply["ack"]

    def notices(self, *methods):
        """(method, params) of the approval notices the web client got, in order."""
        events = self.web.call("events", nsp=CONV)["events"]
        out = []
        for e in events:
            if e["event"] != "rpc.notify":
                continue
            note = e["args"][0]
            if note["method"] in methods:
                out.append((note["method"], note["params"]))
        return out

    def ipc_events(self, client, name):
        return [e["args"][0] for e in client.call("events", nsp=IPC)["events"] if e["event"] == name]

    def meta_path(self, conversation_id):
        return os.path.join(self.data, "conversations", conversation_id, "meta.json")

    def pending(self, conversation_id="conv_1"):
        with open(self.meta_path(conversation_id)) as f:
            return json.load(f)["pending_approvals"]

    def transcript(self):
        path = os.path.join(self.data, "conversations", "conv_1", "transcript.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]


APPROVAL = ("conversation.approval.request", "conversation.approval.invalidated", "conversation.approval.handoff")


class AskUser(unittest.TestCase):
    def each_parser(self, test):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                s = AskUserServer(parser)
                try:
                    test(s)
                finally:
                    s.close()

    def test_question_answer_and_acknowledgement(self):
        self.each_parser(self._question_answer_and_acknowledgement)

    def _question_answer_and_acknowledgement(self, s):
        begin = {"requestId": "q1", "requestor_id": "conv_1", "question": "  Continue?  ",
                 "choices": [" yes ", 3, "no"]}
        self.assertEqual(s.emit(s.a, "ask_user_begin", begin),
                         {"ok": True, "request_id": "q1", "requestor_id": "conv_1"})
        notes = wait_until(lambda: s.notices(*APPROVAL))
        self.assertEqual([m for m, _ in notes], ["conversation.approval.request"])
        request = notes[0][1]
        self.assertEqual((request["type"], request["request_id"], request["card_id"], request["order_id"]),
                         ("approval", "q1", "q1", -1))
        self.assertEqual(request["request_params"]["question"], "Continue?")
        self.assertEqual(request["request_params"]["choices"], ["yes", "no"])
        self.assertEqual(request["pending_approvals_revision"], s.pending()["q1"]["pending_approvals_revision"])

        # Nothing answered yet: the owner is told so and may try again later;
        # another client does not own the question.
        self.assertEqual(s.emit(s.a, "ask_user_ack", {"request_id": "q1"}),
                         {"ok": False, "error": "approval is no longer pending"})
        self.assertEqual(s.emit(s.b, "ask_user_ack", {"request_id": "q1"}),
                         {"ok": False, "error": "ask_user request is not owned by this IPC client"})
        self.assertEqual(s.emit(s.a, "ask_user_ack", {"request_id": " "}),
                         {"ok": False, "error": "request_id is required"})
        self.assertIn("q1", s.pending())

        answer = s.rpc("conversation.approval.respond", {"request_id": "q1", "result": {"answer": "yes"}})
        self.assertEqual(answer.get("result", {}).get("awaiting_harness_ack"), True, answer)
        # Every admitted client hears the answer; the owner picks it by id.
        expected = {"request_id": "q1", "requestor_id": "conv_1", "response": {"answer": "yes"}}
        for client in (s.a, s.b):
            self.assertEqual(wait_until(lambda: s.ipc_events(client, "ask_user_response")), [expected])

        self.assertEqual(s.emit(s.a, "ask_user_ack", {"requestId": "  q1  "}), {"ok": True, "request_id": "q1"})
        handoffs = wait_until(lambda: s.notices("conversation.approval.handoff"))
        self.assertEqual(len(handoffs), 1)
        handoff = handoffs[0][1]
        self.assertEqual((handoff["request_id"], handoff["status"]), ("q1", "accepted"))
        self.assertNotIn("q1", s.pending())
        rows = [r for r in s.transcript() if r.get("request_id") == "q1"]
        self.assertEqual(len(rows), 1)
        self.assertEqual((rows[0]["status"], rows[0]["ask_user_msg_id"]), ("accepted", handoff["ask_user_msg_id"]))
        # Done: the entry is gone.
        self.assertEqual(s.emit(s.a, "ask_user_ack", {"request_id": "q1"}),
                         {"ok": False, "error": "ask_user request is not owned by this IPC client"})

    def test_refused_questions_store_nothing(self):
        self.each_parser(self._refused_questions_store_nothing)

    def _refused_questions_store_nothing(self, s):
        cases = [
            (["not", "an object"], "ask_user_begin payload must be an object"),
            ({"requestor_id": "conv_1", "question": "?"}, "request_id is required"),
            ({"id": "q", "question": "?"}, "requestor_id is required"),
            ({"id": "q", "requestor_id": "conv_1", "question": "  "}, "question is required"),
            ({"id": "q", "requestor_id": "conv_1", "question": "é" * (QUESTION_LIMIT // 2 + 1)},
             f"question is longer than {QUESTION_LIMIT} bytes"),
            ({"id": "q", "requestor_id": "conv_1", "question": "?", "choices": ["c" * (QUESTION_LIMIT // 2)] * 2 + ["d"]},
             f"choices are longer than {QUESTION_LIMIT} bytes in all"),
            # An id the store would sanitise into another names no conversation,
            # and refusing it makes none under the sanitised name either.
            ({"id": "q", "requestor_id": "conv 2", "question": "?"}, "requestor_id does not match conversation identity"),
            ({"id": "q", "requestor_id": "_conv_2", "question": "?"}, "requestor_id does not match conversation identity"),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                self.assertEqual(s.emit(s.a, "ask_user_begin", payload), {"ok": False, "error": error})
        self.assertEqual(s.pending(), {})
        self.assertFalse(os.path.exists(os.path.join(s.data, "conversations", "conv_2")))
        self.assertEqual(s.notices(*APPROVAL), [])
        # Nothing was stored, so nothing can be cancelled.
        self.assertEqual(s.emit(s.a, "ask_user_cancel", {"id": "q"}),
                         {"ok": False, "error": "ask_user request is not owned by this IPC client"})

    def test_a_question_for_a_conversation_without_metadata_creates_it(self):
        self.each_parser(self._question_for_a_new_conversation)

    def _question_for_a_new_conversation(self, s):
        self.assertFalse(os.path.exists(s.meta_path("conv_new")))
        begin = {"request_id": "q1", "requestor_id": "conv_new", "question": "Start?"}
        self.assertEqual(s.emit(s.a, "ask_user_begin", begin),
                         {"ok": True, "request_id": "q1", "requestor_id": "conv_new"})
        with open(s.meta_path("conv_new")) as f:
            meta = json.load(f)
        self.assertEqual((meta["conversation_id"], meta["status"]), ("conv_new", "draft"))
        self.assertEqual(meta["pending_approvals"]["q1"]["request_params"]["question"], "Start?")
        notes = wait_until(lambda: s.notices(*APPROVAL))
        self.assertEqual([(m, p["conversation_id"], p["request_id"]) for m, p in notes],
                         [("conversation.approval.request", "conv_new", "q1")])
        # Answered and acknowledged like any other question.
        answer = s.rpc("conversation.approval.respond", {"request_id": "q1", "result": {"answer": "go"}})
        self.assertEqual(answer.get("result", {}).get("awaiting_harness_ack"), True, answer)
        self.assertEqual(s.emit(s.a, "ask_user_ack", {"request_id": "q1"}), {"ok": True, "request_id": "q1"})
        self.assertEqual(s.pending("conv_new"), {})

    def test_a_huge_question_is_refused_without_costing_many_times_its_size(self):
        s = AskUserServer("json")
        try:
            at_limit = {"request_id": "q1", "requestor_id": "conv_1", "question": "?" * QUESTION_LIMIT,
                        "choices": ["c" * (QUESTION_LIMIT - 1), "d"]}
            self.assertTrue(s.emit(s.a, "ask_user_begin", at_limit)["ok"])
            huge = 15 * 2**20
            before = peak_memory(s.server)
            reply = s.a.call("emit", nsp=IPC, event="ask_user_begin", ack_timeout=60000, timeout=90,
                             args=[{"request_id": "q2", "requestor_id": "conv_1", "question": "?" * huge}])
            self.assertEqual(reply.get("ack"), {"ok": False, "error": f"question is longer than {QUESTION_LIMIT} bytes"})
            grown = peak_memory(s.server) - before
            self.assertLess(grown, 6 * huge * MEMORY_FACTOR, f"{grown / 2**20:.0f} MiB more at the peak")
            self.assertEqual(list(s.pending()), ["q1"])
        finally:
            s.close()

    def test_supersede_cancel_and_disconnect_invalidate(self):
        self.each_parser(self._supersede_cancel_and_disconnect)

    def _supersede_cancel_and_disconnect(self, s):
        q = {"requestor_id": "conv_1", "question": "Which?"}
        self.assertTrue(s.emit(s.a, "ask_user_begin", dict(q, request_id="q2"))["ok"])
        # Repeating an open request id is no supersession.
        self.assertTrue(s.emit(s.a, "ask_user_begin", dict(q, request_id="q2"))["ok"])
        # A newer question of the same requestor from another client replaces it.
        self.assertEqual(s.emit(s.b, "ask_user_begin", dict(q, request_id="q3")),
                         {"ok": True, "request_id": "q3", "requestor_id": "conv_1"})
        terminal = {"request_id": "q2", "requestor_id": "conv_1", "status": "superseded"}
        for client in (s.a, s.b):
            self.assertEqual(wait_until(lambda: s.ipc_events(client, "ask_user_terminal")), [terminal])
        notes = wait_until(lambda: len(s.notices(*APPROVAL)) >= 4 and s.notices(*APPROVAL))
        self.assertEqual([(m, p["request_id"]) for m, p in notes],
                         [("conversation.approval.request", "q2"), ("conversation.approval.request", "q2"),
                          ("conversation.approval.invalidated", "q2"), ("conversation.approval.request", "q3")])
        invalidated, newer = notes[2][1], notes[3][1]
        self.assertEqual((invalidated["reason"], invalidated["status"]), ("superseded", "invalidated"))
        self.assertEqual(invalidated["pending_approvals_revision"], newer["pending_approvals_revision"])
        self.assertEqual(list(s.pending()), ["q3"])
        self.assertEqual(s.emit(s.a, "ask_user_ack", {"request_id": "q2"}),
                         {"ok": False, "error": "ask_user request is not owned by this IPC client"})

        # Only the owner cancels; its reason is trimmed.
        self.assertEqual(s.emit(s.a, "ask_user_cancel", {"request_id": "q3"}),
                         {"ok": False, "error": "ask_user request is not owned by this IPC client"})
        self.assertEqual(s.emit(s.b, "ask_user_cancel", {"request_id": "q3", "reason": "  user left  "}),
                         {"ok": True, "request_id": "q3", "invalidated": True})
        last = wait_until(lambda: s.notices(*APPROVAL)[4:])
        self.assertEqual([(m, p["request_id"], p["reason"]) for m, p in last],
                         [("conversation.approval.invalidated", "q3", "user left")])
        self.assertEqual(s.pending(), {})

        # A leaving owner takes its open questions with it.
        self.assertTrue(s.emit(s.a, "ask_user_begin", dict(q, request_id="q4"))["ok"])
        s.a.call("disconnect", nsp=IPC)
        gone = wait_until(lambda: [p for m, p in s.notices("conversation.approval.invalidated")
                                   if p["request_id"] == "q4"])
        self.assertEqual(gone[0]["reason"], "ipc_disconnected")
        self.assertTrue(wait_until(lambda: s.pending() == {}))
        # The remaining client is unaffected and still served.
        self.assertTrue(s.emit(s.b, "ask_user_begin", dict(q, request_id="q5"))["ok"])
        self.assertEqual(s.emit(s.b, "ask_user_cancel", {"request_id": "q5", "reason": 7}),
                         {"ok": True, "request_id": "q5", "invalidated": True})
        cancelled = wait_until(lambda: [p for m, p in s.notices("conversation.approval.invalidated")
                                        if p["request_id"] == "q5"])
        self.assertEqual(cancelled[0]["reason"], "request_cancelled")

    def test_a_question_never_outlives_its_owner(self):
        self.each_parser(self._question_never_outlives_its_owner)

    def _question_never_outlives_its_owner(self, s):
        # The owner asks and leaves at once, without waiting for the answer
        # to its begin: the server reads the begin first, then the leave,
        # and whichever of the two handlers runs first, no question stays
        # open.
        begin = {"request_id": "q9", "requestor_id": "conv_1", "question": "Still there?"}
        s.a.call("emit_and_leave", nsp=IPC, event="ask_user_begin", args=[begin])
        def notes():
            return [(m, p.get("reason")) for m, p in s.notices(*APPROVAL) if p["request_id"] == "q9"]
        published = [("conversation.approval.request", None), ("conversation.approval.invalidated", "ipc_disconnected")]
        # Settled once the begin was handled: published and withdrawn, or
        # refused because the leave ran first (which stores nothing and only
        # the server's log tells).
        def settled():
            return notes() == published or "ask_user_begin refused" in s.server.log_text()
        self.assertTrue(wait_until(settled), (notes(), s.pending()))
        self.assertIn(notes(), ([], published))
        self.assertEqual(s.pending(), {})
        # The client that stayed is served as before.
        self.assertTrue(s.emit(s.b, "ask_user_begin", dict(begin, request_id="q10"))["ok"])

    def test_an_answer_after_a_restart_finds_no_owner(self):
        s = AskUserServer("json")
        try:
            self.assertTrue(s.emit(s.a, "ask_user_begin",
                                   {"request_id": "q1", "requestor_id": "conv_1", "question": "Go?"})["ok"])
            # Owners live in memory only: the question survives a crash of
            # the server, its owner does not. (A clean stop is a disconnect of
            # every client, which withdraws the question.)
            s.server.stop(sig=signal.SIGKILL)
            for c in s.clients:
                c.close()
            s.server.start()
            self.assertIn("q1", s.pending())
            s.web = NodeClient(s.server.port, "json", transports=["websocket"])
            s.clients = [s.web]
            self.assertTrue(s.web.call("connect", nsp=CONV).get("connected"))
            s.web.call("watch", nsp=CONV)
            s.a = s.ipc()

            answer = s.rpc("conversation.approval.respond", {"request_id": "q1", "result": {"answer": "yes"}})
            self.assertEqual(answer.get("error"), {"code": -32009, "message": "Approval is stale or no longer actionable"})
            gone = wait_until(lambda: s.notices("conversation.approval.invalidated"))
            self.assertEqual([(p["request_id"], p["reason"]) for _, p in gone], [("q1", "request_runtime_unavailable")])
            self.assertEqual(s.pending(), {})
            self.assertEqual(s.ipc_events(s.a, "ask_user_response"), [])
        finally:
            s.close()


class IpcWithoutHome(unittest.TestCase):
    def test_every_connection_is_refused(self):
        server = Server(env={"STOA_SOCKETIO_SERIALIZER": "json", "HOME": None})
        # Everything else the server keeps goes to the test's own folder, not
        # to the working directory a missing HOME would leave.
        for name in ("ZEL_RS_DATA_DIR", "ZEL_RS_CACHE_DIR", "ZEL_RS_CONFIG_DIR"):
            server.env[name] = os.path.join(server.tmp, name.lower())
        server.start()
        client = None
        try:
            client = connect_ipc(server, "json", {"secret": SECRET})
            self.assertTrue(refused(client))
        finally:
            if client:
                client.close()
            server.stop()
            server.close()


if __name__ == "__main__":
    unittest.main()
