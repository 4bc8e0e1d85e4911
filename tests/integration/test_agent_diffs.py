"""Agent diffs from the adapter to the project panel, on the built binary:
the fake adapter reports a diff of a file in a git repository for a
conversation that tracks edits; "/rpc/ui" clients are told of it with its
whole record, the inline ledger holds its hunk, and a reject puts the file
back as it was committed and tells every "/rpc/ui" client."""

import json
import os
import unittest

from fixtures import committed_repo, git
from harness import wait_until
from test_adapter_events import EventsServer, live
from test_socketio import NodeClient

UI = "/rpc/ui"
KEYS = {"id", "conversation_id", "path", "abs", "rel", "line", "column", "source", "created_at", "repo_root",
        "diff_text", "diff_bytes", "additions", "deletions"}


class AgentDiffs(unittest.TestCase):
    def setUp(self):
        self.env = EventsServer("json", "rpc")
        self.addCleanup(self.env.close)
        self.repo, self.target, self.committed = committed_repo(self.env.tmp)
        status, _, body = self.env.server.request(
            "POST", "/api/conversations",
            json.dumps({"conversation_id": "c1", "settings": {"trackEdits": True, "cwd": self.repo}}),
            {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.ui = []
        for _ in range(2):
            client = NodeClient(self.env.server.port, "json", transports=["websocket"])
            self.addCleanup(client.close)
            self.assertTrue(client.call("connect", nsp=UI).get("connected"))
            client.call("watch", nsp=UI)
            self.ui.append(client)
        self.next_id = 0

    def ui_notifications(self, client, method):
        events = self.ui[client].call("events", nsp=UI)["events"]
        return [e["args"][0]["params"] for e in events
                if e["event"] == "rpc.notify" and e["args"][0]["method"] == method]

    def rpc(self, method, params):
        self.next_id += 1
        return self.ui[0].rpc(UI, {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})["ack"]

    def edit_and_report(self, diff_id=None):
        with open(self.target, "w") as f:
            f.write("one\nTWO\nthree\n")
        diff = git(self.repo, "diff", "--", "src/x.txt")
        event = {"conversation_id": "c1", "type": "diff", "path": "src/x.txt", "diff": diff}
        if diff_id:
            event["id"] = diff_id
        self.env.feed(live(event))

    def diff_notifications(self):
        return sum(m == "conversation.diff" for m, _ in self.env.notifications(0))

    def test_a_reported_diff_is_tracked_announced_and_reverted(self):
        self.edit_and_report()
        self.assertTrue(wait_until(lambda: self.ui_notifications(1, "project.agentDiff.added"), 10))
        added = self.ui_notifications(1, "project.agentDiff.added")[0]
        self.assertEqual(set(added), KEYS)
        self.assertEqual(added["rel"], "src/x.txt")
        self.assertEqual(added["abs"], self.target)
        self.assertEqual(added["repo_root"], self.repo + "/")
        self.assertRegex(added["id"], r"^agent_diff_[0-9a-f]+$")
        self.assertEqual((added["additions"], added["deletions"]), (1, 1))
        # The web client's own notification still follows.
        self.assertTrue(wait_until(lambda: self.diff_notifications() == 1, 10))
        # Its hunk is in the inline ledger the host's editor shows.
        listed = self.rpc("agentEdits.list", {})
        self.assertIn(added["id"] + ":hunk-1", json.dumps(listed), listed)

        # A diff reported twice under one id is tracked once.
        self.edit_and_report("d1")
        self.edit_and_report("d1")
        self.assertTrue(wait_until(lambda: self.diff_notifications() == 3, 10))
        ids = [a["id"] for a in self.ui_notifications(1, "project.agentDiff.added")]
        self.assertEqual(ids.count("d1"), 1, ids)

        # Reject: the committed bytes are back, the tree is clean, and the
        # other client is told; a second reject finds nothing.
        reply = self.rpc("project.agentDiff.reject", {"conversation_id": "c1", "diff_id": added["id"]})
        self.assertIn("result", reply, reply)
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), self.committed)
        self.assertEqual(git(self.repo, "status", "--porcelain"), "")
        self.assertTrue(wait_until(lambda: self.ui_notifications(1, "project.agentDiff.removed"), 10))
        self.assertEqual(self.ui_notifications(1, "project.agentDiff.removed")[0]["id"], added["id"])
        again = self.rpc("project.agentDiff.reject", {"conversation_id": "c1", "diff_id": added["id"]})
        self.assertEqual(again["error"]["code"], -32044, again)
        self.assertEqual(again["error"]["message"], "Tracked diff not found")

    def test_a_reject_reverts_the_file_under_a_top_level_a_folder(self):
        # "a/x.txt" and "x.txt" hold the same edited text; only the former's
        # diff is reported, so only it may go back.
        nested = os.path.join(self.repo, "a", "x.txt")
        top = os.path.join(self.repo, "x.txt")
        os.makedirs(os.path.dirname(nested))
        for path in (nested, top):
            with open(path, "w") as f:
                f.write("one\ntwo\nthree\n")
        git(self.repo, "add", ".")
        git(self.repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "second")
        for path in (nested, top):
            with open(path, "w") as f:
                f.write("one\nTWO\nthree\n")
        diff = git(self.repo, "diff", "--", "a/x.txt")
        self.env.feed(live({"conversation_id": "c1", "type": "diff", "path": "a/x.txt", "diff": diff}))
        self.assertTrue(wait_until(lambda: self.ui_notifications(1, "project.agentDiff.added"), 10))
        added = self.ui_notifications(1, "project.agentDiff.added")[0]
        self.assertEqual(added["rel"], "a/x.txt")

        reply = self.rpc("project.agentDiff.reject", {"conversation_id": "c1", "diff_id": added["id"]})
        self.assertIn("result", reply, reply)
        with open(nested) as f:
            self.assertEqual(f.read(), "one\ntwo\nthree\n")
        with open(top) as f:
            self.assertEqual(f.read(), "one\nTWO\nthree\n")

    def test_a_conversation_that_does_not_track_edits_only_gets_its_notification(self):
        status, _, body = self.env.server.request(
            "POST", "/api/conversations", json.dumps({"conversation_id": "c2", "settings": {"cwd": self.repo}}),
            {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.env.feed(live({"conversation_id": "c2", "type": "diff", "path": "src/x.txt",
                            "diff": "--- a/src/x.txt\n+++ b/src/x.txt\n@@ -1 +1 @@\n-one\n+ONE\n"}))
        self.assertTrue(wait_until(
            lambda: any(m == "conversation.diff" for m, _ in self.env.notifications(0)), 10))
        self.assertEqual(self.ui_notifications(1, "project.agentDiff.added"), [])


if __name__ == "__main__":
    unittest.main()
