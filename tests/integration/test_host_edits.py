"""The host application's side of drafts and agent edits, on the built binary
with the npm fake host (peers/sidebar_host.js): the host's focus reports and
file mentions reaching a conversation's composer, agent diffs published to
the host's editor, and the host's accept and reject of them run on the
working tree."""

import json
import os
import time
import unittest

from fixtures import committed_repo, git
from harness import Server, scaled, wait_until
from sidebar_host import SidebarHost
from test_adapter_events import EventsServer, live
from test_conversation_lifecycle_rpc import Client
from test_socketio import NodeClient

UI = "/rpc/ui"
MENTION_START, MENTION_END = "\x1eQUILL_MENTION ", "\x1f"
EDIT_METHODS = ("sidebar.agentEdits.publish", "sidebar.agentEdits.clear", "sidebar.file.edit")


def envelope(record):
    """A mention as the draft stores it: the record in compact JSON."""
    return MENTION_START + json.dumps(record, separators=(",", ":"), ensure_ascii=False) + MENTION_END


def utf16_units(text):
    return len(text.encode("utf-16-le")) // 2


def create_conversation(server, cid, settings=None):
    body = {"conversation_id": cid}
    if settings:
        body["settings"] = settings
    status, _, reply = server.request("POST", "/api/conversations", json.dumps(body),
                                      {"Content-Type": "application/json"})
    assert status == 200, (status, reply)


def start_host(test, **options):
    host = SidebarHost(**options)
    test.addCleanup(host.close)
    return host


class HostDrafts(unittest.TestCase):
    """Focus reports and mentions, with two web clients on
    "/rpc/conversations"."""

    def setUp(self):
        self.host = start_host(self)
        self.server = Server(env={**self.host.server_env(), "STOA_SOCKETIO_SERIALIZER": "json"}).start()
        self.addCleanup(self.server.close)
        # The start-up registration: the link is up.
        self.host.wait_for_requests("sidebar.register")
        self.root = os.path.join(self.server.home, ".local", "share", "zel-rs", "conversations")
        self.a = Client(self.server.port, "json")
        self.addCleanup(self.a.close)
        self.b = Client(self.server.port, "json")
        self.addCleanup(self.b.close)

    def meta_bytes(self, cid):
        with open(os.path.join(self.root, cid, "meta.json"), "rb") as f:
            return f.read()

    def meta(self, cid):
        return json.loads(self.meta_bytes(cid))

    def drafts_of(self, client, cid):
        return [n["params"] for n in client.notes("conversation.draft.updated")
                if n["params"]["conversation_id"] == cid]

    def author_of(self, cid):
        """The composer's author client as another client learns it: a
        write at sequence 0 is always stale and answers the current state."""
        state = self.b.ok("conversation.draft.selection.set", {"conversation_id": cid, "client_sequence": 0,
                                                               "selection": {"anchor": 0, "focus": 0}})
        assert state.get("stale") is True, state
        return state.get("author_client_id")

    def focus(self, cid, **extra):
        self.host.notification("sidebar.window.focused", {"query_state": {"conversationId": cid}, **extra})

    def test_a_mention_goes_to_the_author_or_else_into_the_stored_draft(self):
        create_conversation(self.server, "c1")
        claim = self.a.ok("conversation.draft.author.claim",
                          {"conversation_id": "c1", "client_sequence": 1, "selection": {"anchor": 0, "focus": 0}})
        self.a.ok("conversation.draft.set", {"conversation_id": "c1", "draft": "hello", "client_sequence": 2,
                                             "author_epoch": claim["author_epoch"]})
        before = self.meta_bytes("c1")

        # The author is connected: only its editor gets the mention.
        self.host.notification("sidebar.mention", {"path": " docs/\U0001F600.md ", "conversation_id": "c1",
                                                   "lineNo": 3, "endLineNo": "4", "col": 0, "content": "x\r\ny\r\n"})
        inserted = wait_until(lambda: self.a.notes("conversation.mention.inserted"))
        self.assertEqual(len(inserted), 1, inserted)
        live_mention = inserted[0]["params"]
        self.assertRegex(live_mention.pop("operation_id"), r"^mention_\d+_\d+$")
        self.assertEqual(live_mention, {"type": "mention_insert", "path": "docs/\U0001F600.md",
                                        "conversation_id": "c1", "lineNo": 3, "endLineNo": 4, "col": 0,
                                        "content": "x\ny"})
        drafts_b = len(self.drafts_of(self.b, "c1"))
        time.sleep(0.3)
        self.assertEqual(self.b.notes("conversation.mention.inserted"), [])
        self.assertEqual(len(self.drafts_of(self.b, "c1")), drafts_b)
        self.assertEqual(self.meta_bytes("c1"), before)

        # The author has gone: the mention goes into the stored draft, the
        # caret after it in UTF-16 units, and every client is told.
        self.assertIsNotNone(self.author_of("c1"))
        self.a.close()
        self.assertTrue(wait_until(lambda: self.author_of("c1") is None), "the author was never released")
        self.host.notification("sidebar.mention", {"path": "docs/\U0001F600.md", "conversation_id": "c1",
                                                   "lineNo": 3, "endLineNo": "4", "col": 0, "content": "x\r\ny\r\n"})
        want = "hello " + envelope({"path": "docs/\U0001F600.md", "line": "3", "endLine": "4", "content": "x\ny"}) + " "
        updated = wait_until(lambda: self.drafts_of(self.b, "c1")[drafts_b:])
        self.assertTrue(updated, self.server.log_text())
        caret = utf16_units(want)
        self.assertEqual(caret, len(want) + 1)  # the emoji counts twice
        self.assertEqual(updated[0]["draft"], want)
        self.assertEqual(updated[0]["draft_selection"], {"anchor": caret, "focus": caret})
        meta = self.meta("c1")
        self.assertEqual(meta["draft"], want)
        self.assertEqual(meta["draft_selection"], {"anchor": caret, "focus": caret})
        self.assertEqual(updated[0]["draft_revision"], meta["draft_revision"])
        self.assertNotIn("author_client_id", updated[0])

    def test_the_last_focus_report_wins(self):
        ids = ["f0", "f1", "f2"]
        for cid in ids:
            create_conversation(self.server, cid)
        for i in range(50):
            self.focus(ids[i % 3], host_id=f"h{i}")
        # Neither another app's window nor a window that lost the focus moves
        # the target.
        self.focus("f0", app_id="other")
        self.focus("f2", focused=False)
        self.host.notification("sidebar.mention", {"path": "a.txt"})
        target = ids[49 % 3]
        self.assertTrue(wait_until(lambda: self.drafts_of(self.b, target)), self.server.log_text())
        self.assertEqual(self.meta(target)["draft"], envelope({"path": "a.txt"}) + " ")
        for cid in ids:
            if cid != target:
                self.assertNotIn("draft", {k: v for k, v in self.meta(cid).items() if v}, cid)

        # A mention that cannot be placed is logged and changes nothing.
        self.host.notification("sidebar.mention", {"path": "a`b", "conversation_id": target})
        self.server.wait_for_log("error=\"mention path cannot contain backticks\"")
        self.assertEqual(len(self.drafts_of(self.b, target)), 1)


class PublishFixture(unittest.TestCase):
    """A host whose pings come `PINGS` (interval, timeout in ms) apart, and a
    pending inline edit it can ask the state of."""

    PINGS = (1000, 1000)
    UNSUCCESSFUL = "sidebar.agentEdits.publish RPC returned an unsuccessful result"
    FAILED = "sidebar.agentEdits.publish RPC failed"

    def setUp(self):
        self.host = start_host(self, ping_interval=self.PINGS[0], ping_timeout=self.PINGS[1])
        self.server = Server(env={**self.host.server_env(), "STOA_SOCKETIO_SERIALIZER": "json"}).start()
        self.addCleanup(self.server.close)
        self.host.wait_for_requests("sidebar.register")
        self.ui = NodeClient(self.server.port, "json", transports=["websocket"])
        self.addCleanup(self.ui.close)
        self.assertTrue(self.ui.call("connect", nsp=UI).get("connected"))
        # One pending inline edit whose hunk is large: its document state is
        # far longer than a log line may carry.
        ack = self.ui.rpc(UI, {"jsonrpc": "2.0", "id": 1, "method": "agentEdits.publish",
                               "params": {"conversationId": "c1", "uri": "file:///p/a.txt",
                                          "edits": [{"editId": "e1", "hunks": [{"id": "h1", "text": "x" * 20000}]}]}})
        self.assertIn("result", ack["ack"], ack)

    def ask(self, ack=None, no_ack=False):
        """The host asks for the document's state and answers the publish
        with `ack`; the server's log lines of that publish."""
        self.host.script("sidebar.agentEdits.publish", ack=ack, no_ack=no_ack, times=1)
        before = len(self.server.log_text())
        count = len(self.host.requests("sidebar.agentEdits.publish"))
        self.host.notification("sidebar.agentEdits.documentState.get", {"uri": "file:///p/a.txt"})
        published = self.host.wait_for_requests("sidebar.agentEdits.publish", count + 1)[-1]
        self.assertEqual(published["params"]["uri"], "file:///p/a.txt")
        self.assertEqual([e["editId"] for e in published["params"]["edits"]], ["e1"])
        # The next notification is handled once this one is done.
        self.host.notification("sidebar.window.focused", {"query_state": {"conversationId": "marker"}})
        self.server.wait_for_log("conversation_id=marker", timeout=8)
        return self.server.log_text()[before:]


class HostPublishResults(PublishFixture):
    """What the host answers to a publish, asked for by its own
    "sidebar.agentEdits.documentState.get". The host pings every second: a
    link whose reader stops reading is given up within seconds."""

    def test_results_the_host_refuses_and_results_it_accepts(self):
        cases = [
            ([{"jsonrpc": "2.0", "id": "x", "result": {"ok": False}}], self.UNSUCCESSFUL),
            ([{"jsonrpc": "2.0", "id": "x", "result": {"ok": "false"}}], None),
            ([{"jsonrpc": "2.0", "id": "x", "result": {"ok": 0}}], None),
            ([{"jsonrpc": "2.0", "id": "x", "result": {}}], None),
            ([{"jsonrpc": "2.0", "id": "x", "result": None}], None),
            ([{"jsonrpc": "2.0", "id": "x", "error": {"code": 1, "message": " editor closed "}}],
             self.FAILED + " namespace=/sidebar_ipc socket_path=/ui_ipc_ws/socket.io/ event=rpc "
                           "method=sidebar.agentEdits.publish"),
        ]
        for ack, warning in cases:
            with self.subTest(ack=ack):
                logged = self.ask(ack)
                if warning is None:
                    self.assertNotIn("sidebar.agentEdits.publish RPC", logged)
                    continue
                line = next(l for l in logged.splitlines() if warning in l)
                # The document state is cut to a preview in the log.
                self.assertIn(" bytes)", line)
                self.assertLess(len(line), 3000)
        self.assertIn("error=\"editor closed\"", logged)

    def test_no_acknowledgement_fails_after_five_seconds(self):
        t0 = time.monotonic()
        logged = self.ask(no_ack=True)
        self.assertGreaterEqual(time.monotonic() - t0, 4.5)
        self.assertIn(self.FAILED, logged)
        self.assertIn("deadline has elapsed", logged)

    def test_a_publish_behind_a_flood_of_focus_reports_is_acknowledged_in_time(self):
        # The host answers the publish after a second and reports 400 focus
        # changes meanwhile, far more than may wait to be handled: they come
        # down to the last one, and the acknowledgement behind them (and the
        # pings) are read while the publish waits.
        self.host.script("sidebar.agentEdits.publish", delay=1000, times=1)
        count = len(self.host.requests("sidebar.agentEdits.publish"))
        before = len(self.server.log_text())
        t0 = time.monotonic()
        self.host.notification("sidebar.agentEdits.documentState.get", {"uri": "file:///p/a.txt"})
        self.host.wait_for_requests("sidebar.agentEdits.publish", count + 1)
        reports = [[{"jsonrpc": "2.0", "method": "sidebar.window.focused",
                     "params": {"query_state": {"conversationId": f"f{n}"}, "host_id": f"h{n}"}}]
                   for n in range(400)]
        self.host.notify_each(reports)
        self.server.wait_for_log("conversation_id=f399", timeout=8)
        elapsed = time.monotonic() - t0
        logged = self.server.log_text()[before:]
        self.assertNotIn("deadline has elapsed", logged)
        self.assertNotIn(self.FAILED, logged)
        self.assertGreaterEqual(elapsed, 0.9)
        self.assertLess(elapsed, 3.0, "the acknowledgement waited behind the focus reports")
        handled = [l for l in logged.splitlines() if "updated focused ZEL-RS sidebar window target" in l]
        self.assertLess(len(handled), 50, "focus reports that waited together are handled as their last")
        self.assertIn("conversation_id=f399", handled[-1])
        self.assertEqual(self.host.connections("disconnect"), [], "the link stayed up")
        self.assertEqual(len(self.host.connections()), 1)

    def test_a_state_query_without_a_uri_publishes_nothing(self):
        count = len(self.host.requests("sidebar.agentEdits.publish"))
        self.host.notification("sidebar.agentEdits.documentState.get", {"conversationId": "c1"})
        self.server.wait_for_log("inline agent edit document state notification failed error=\"uri is required\"")
        time.sleep(0.2)
        self.assertEqual(len(self.host.requests("sidebar.agentEdits.publish")), count)


class HostFloods(PublishFixture):
    """A host that sends thousands of notifications at once while a publish
    it asked for waits for its answer; it pings every 2 s and gives up after
    3 s more."""

    PINGS = (2000, 3000)

    def test_a_publish_behind_a_flood_of_root_reports_is_acknowledged_in_time(self):
        # 5,000 working directory reports, past the bound of owed
        # notifications: each only sets the project root again, so those that
        # wait together come down to the last one, and the reader never stops
        # for them: the acknowledgement behind them and the pings are read.
        # The host answers the publish once all of them are sent.
        self.host.script("sidebar.agentEdits.publish", delay=2500, times=1)
        count = len(self.host.requests("sidebar.agentEdits.publish"))
        before = len(self.server.log_text())
        self.host.notification("sidebar.agentEdits.documentState.get", {"uri": "file:///p/a.txt"})
        self.host.wait_for_requests("sidebar.agentEdits.publish", count + 1)
        reports = [[{"jsonrpc": "2.0", "method": "sidebar.cwd.set", "params": {"cwd": f"/r/{n}"}}]
                   for n in range(5000)]
        self.host.notify_each(reports)
        self.host.notification("sidebar.window.focused", {"query_state": {"conversationId": "marker"}})
        self.server.wait_for_log("conversation_id=marker", timeout=scaled(10))
        logged = self.server.log_text()[before:]
        self.assertNotIn("deadline has elapsed", logged)
        self.assertNotIn(self.FAILED, logged)
        self.assertNotIn("flooded", logged)
        self.assertTrue(any("received sidebar IPC RPC ack" in line and "method=sidebar.agentEdits.publish" in line
                            for line in logged.splitlines()), "the publish was acknowledged")
        ack = self.ui.rpc(UI, {"jsonrpc": "2.0", "id": 2, "method": "hostUi.get"})
        self.assertEqual(ack["ack"]["result"]["host_ui"]["project_root"], "/r/4999")
        self.assertEqual(self.host.connections("disconnect"), [], "the link stayed up")
        self.assertEqual(len(self.host.connections()), 1)

    def test_a_host_that_floods_owed_notifications_is_dropped_and_linked_again(self):
        # While the worker waits for the host's answer to a publish, the host
        # sends more mentions than may wait: the server drops the link with
        # what waited, says so once, and links again.
        self.host.script("sidebar.agentEdits.publish", no_ack=True, times=1)
        count = len(self.host.requests("sidebar.agentEdits.publish"))
        self.host.notification("sidebar.agentEdits.documentState.get", {"uri": "file:///p/a.txt"})
        self.host.wait_for_requests("sidebar.agentEdits.publish", count + 1)
        mentions = [[{"jsonrpc": "2.0", "method": "sidebar.mention", "params": {"path": f"/p/{n}.txt"}}]
                    for n in range(5000)]
        self.host.notify_each(mentions)
        self.server.wait_for_log("sidebar host flooded its link with notifications", timeout=scaled(10))
        self.host.wait_for_requests("sidebar.register", 2, timeout=scaled(10))
        self.assertTrue(wait_until(lambda: len(self.host.sockets()) == 1, scaled(5)))
        self.assertEqual(len(self.host.connections("disconnect")), 1)
        text = self.server.log_text()
        self.assertEqual(text.count("sidebar host flooded its link"), 1, text[-3000:])
        self.assertNotIn("no active conversation selected", text, "the mentions that waited were dropped")
        # The server goes on: the new link carries the host's notifications,
        # and the web clients are answered.
        self.host.notification("sidebar.window.focused", {"query_state": {"conversationId": "after"}})
        self.server.wait_for_log("conversation_id=after", timeout=scaled(10))
        ack = self.ui.rpc(UI, {"jsonrpc": "2.0", "id": 2, "method": "hostUi.get"})
        self.assertIn("result", ack["ack"], ack)


class HostAgentEdits(unittest.TestCase):
    """A conversation that tracks edits in a git work tree; the fake adapter
    reports diffs of one file in it, and the fake host decides on them."""

    def setUp(self):
        self.host = start_host(self)
        self.env = EventsServer("json", "rpc", env=self.host.server_env())
        self.addCleanup(self.env.close)
        self.server = self.env.server
        self.host.wait_for_requests("sidebar.register")
        self.repo, self.target, self.committed = committed_repo(self.env.tmp)
        create_conversation(self.server, "c1", {"trackEdits": True, "cwd": self.repo})
        self.ui = NodeClient(self.server.port, "json", transports=["websocket"])
        self.addCleanup(self.ui.close)
        self.assertTrue(self.ui.call("connect", nsp=UI).get("connected"))
        self.ui.call("watch", nsp=UI)

    def ui_notifications(self, method):
        events = self.ui.call("events", nsp=UI)["events"]
        return [e["args"][0]["params"] for e in events
                if e["event"] == "rpc.notify" and e["args"][0]["method"] == method]

    def edit_requests(self):
        return [(r["method"], r["params"]) for r in self.host.requests() if r["method"] in EDIT_METHODS]

    def wait_for_edit_requests(self, count, timeout=10):
        found = wait_until(lambda: len(self.edit_requests()) >= count, timeout)
        self.assertTrue(found, (self.edit_requests(), self.server.log_text()))
        return self.edit_requests()

    def report_diff(self):
        """The agent edits the file and the adapter reports it; what the host
        was sent for it: (publish params, file edit params)."""
        with open(self.target, "w") as f:
            f.write("one\nTWO\nthree\n")
        diff = git(self.repo, "diff", "--", "src/x.txt")
        self.host.clear_log()
        self.env.feed(live({"conversation_id": "c1", "type": "diff", "path": "src/x.txt", "diff": diff}))
        sent = self.wait_for_edit_requests(2)
        self.assertEqual([m for m, _ in sent], ["sidebar.agentEdits.publish", "sidebar.file.edit"])
        return sent[0][1], sent[1][1]

    def decide(self, **params):
        self.host.clear_log()
        self.host.notification("sidebar.agentEdits.decide", params)

    def test_the_host_is_told_of_a_diff_and_its_reject_restores_the_file(self):
        published, edit = self.report_diff()
        diff_id = edit["diff_id"]
        self.assertEqual(edit, {"path": self.target, "abs": self.target, "rel": "src/x.txt", "line": edit["line"],
                                "column": edit["column"], "source": edit["source"], "conversation_id": "c1",
                                "diff_id": diff_id})
        uri = "file://" + self.target
        self.assertEqual(published["uri"], uri)
        self.assertIn(diff_id, json.dumps(published["edits"]))

        # The host's project location is no say in where the patch goes, and
        # its "force" is not honoured.
        self.decide(decision="reject", conversationId="c1", editId=diff_id, uri=uri, projectPath="/elsewhere",
                    force=True)
        sent = self.wait_for_edit_requests(3)
        self.assertEqual([m for m, _ in sent],
                         ["sidebar.agentEdits.clear", "sidebar.agentEdits.publish", "sidebar.agentEdits.publish"])
        self.assertEqual((sent[0][1]["uri"], sent[0][1]["diffId"]), (uri, diff_id))
        self.assertNotIn(diff_id, json.dumps(sent[2][1]["edits"]))
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), self.committed)
        self.assertEqual(git(self.repo, "status", "--porcelain"), "")
        removed = wait_until(lambda: self.ui_notifications("project.agentDiff.removed"))
        self.assertEqual([r["id"] for r in removed], [diff_id])

        # Decided again: nothing is tracked, only the document goes back.
        self.decide(decision="reject", conversationId="c1", editId=diff_id, uri=uri)
        self.server.wait_for_log("code=-32044")
        sent = self.wait_for_edit_requests(1)
        time.sleep(0.3)
        self.assertEqual([m for m, _ in self.edit_requests()], ["sidebar.agentEdits.publish"])

    def test_a_file_changed_under_the_diff_is_left_alone(self):
        published, edit = self.report_diff()
        with open(self.target, "w") as f:
            f.write("one\nTwo, by hand\nthree\n")
        with open(self.target, "rb") as f:
            by_hand = f.read()
        self.decide(decision="reject", conversationId="c1", editId=edit["diff_id"], uri=published["uri"])
        self.server.wait_for_log("inline agent edit decision failed through project diff path code=-32062")
        self.wait_for_edit_requests(1)
        time.sleep(0.3)
        self.assertEqual([m for m, _ in self.edit_requests()], ["sidebar.agentEdits.publish"])
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), by_hand)
        self.assertEqual(self.ui_notifications("project.agentDiff.removed"), [])

        # Still tracked: an accept takes it out and keeps the hand edit.
        self.decide(decision="accepted", conversation_id="c1", diffId=edit["diff_id"], uri=published["uri"])
        sent = self.wait_for_edit_requests(3)
        self.assertEqual([m for m, _ in sent][:1], ["sidebar.agentEdits.clear"])
        self.assertTrue(wait_until(lambda: self.ui_notifications("project.agentDiff.removed")))
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), by_hand)

    def test_slow_acknowledgements_are_awaited_and_later_notifications_wait_their_turn(self):
        _, edit = self.report_diff()
        create_conversation(self.server, "c2")
        watcher = Client(self.server.port, "json")
        self.addCleanup(watcher.close)
        for method in ("sidebar.agentEdits.clear", "sidebar.agentEdits.publish"):
            self.host.script(method, delay=1000)

        # An accept of a tracked diff: a clear and two publishes, each
        # acknowledged after one second. The focus report and the mention
        # behind it are handled once it is done.
        t0 = time.monotonic()
        self.decide(decision="accept", conversationId="c1", editId=edit["diff_id"], uri="file://" + self.target)
        self.host.notification("sidebar.window.focused", {"query_state": {"conversationId": "c2"}})
        self.host.notification("sidebar.mention", {"path": "b.txt"})
        drafted = wait_until(lambda: watcher.notes("conversation.draft.updated"), 10)
        elapsed = time.monotonic() - t0
        self.assertTrue(drafted, self.server.log_text())
        self.assertEqual(drafted[0]["params"]["conversation_id"], "c2")
        self.assertGreaterEqual(elapsed, 2.9)
        self.assertLess(elapsed, 4.9, "an acknowledgement waited for its time limit")
        self.assertEqual([m for m, _ in self.edit_requests()],
                         ["sidebar.agentEdits.clear", "sidebar.agentEdits.publish", "sidebar.agentEdits.publish"])
        self.assertNotIn("deadline has elapsed", self.server.log_text())
        self.assertNotIn("RPC failed", self.server.log_text())


class NoHost(unittest.TestCase):
    def test_a_diff_is_announced_at_once_when_no_host_listens(self):
        env = EventsServer("json", "rpc")  # the host's address answers nobody
        self.addCleanup(env.close)
        repo = os.path.realpath(os.path.join(env.tmp, "repo"))
        os.makedirs(repo)
        git(repo, "init", "-q")
        create_conversation(env.server, "c1", {"trackEdits": True, "cwd": repo})
        ui = NodeClient(env.server.port, "json", transports=["websocket"])
        self.addCleanup(ui.close)
        self.assertTrue(ui.call("connect", nsp=UI).get("connected"))
        ui.call("watch", nsp=UI)

        diff = "--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-one\n+ONE\n"
        for n in range(3):
            t0 = time.monotonic()
            env.feed(live({"conversation_id": "c1", "type": "diff", "path": "x.txt", "diff": diff,
                           "id": f"d{n}"}))
            added = wait_until(lambda: len([e for e in ui.call("events", nsp=UI)["events"]
                                            if e["args"][0]["method"] == "project.agentDiff.added"]) > n, 10)
            self.assertTrue(added, env.server.log_text())
            self.assertLess(time.monotonic() - t0, 2.0)
        log = env.server.log_text()
        self.assertIn("cannot send sidebar.agentEdits.publish RPC because sidebar IPC client is unavailable", log)
        self.assertNotIn("sidebar.file.edit RPC failed", log)


if __name__ == "__main__":
    unittest.main()
