"""The "/rpc/ui" methods that go to the host application, on the built binary:
"app.windowState.publish", "file.open", "project.ze2.status.get",
"project.ze2.open" and "project.ze2.create". Once with no host to reach, once
against the npm fake host (peers/sidebar_host.js), which records every
request and answers as each case scripts."""

import json
import time
import unittest

from harness import Server, wait_until
from sidebar_host import SidebarHost, envelope
from test_socketio import NodeClient

UI = "/rpc/ui"
FOCUS_LOG = "updated focused ZEL-RS sidebar window target"


def create_conversation(server, body):
    status, _, reply = server.request("POST", "/api/conversations", json.dumps(body),
                                      {"Content-Type": "application/json"})
    assert status == 200, (status, reply)


def error_ack(message):
    return [{"jsonrpc": "2.0", "id": "h", "error": {"code": -1, "message": message}}]


class UiClient:
    """A web client on "/rpc/ui" that records what it is pushed."""

    def __init__(self, test, server):
        self.test = test
        self.node = NodeClient(server.port, "json", transports=["websocket"])
        test.addCleanup(self.node.close)
        test.assertTrue(self.node.call("connect", nsp=UI).get("connected"))
        self.node.call("watch", nsp=UI)
        self.next_id = 0

    def ack(self, method, params=None):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        reply = self.node.rpc(UI, request, ack_timeout=15000)
        self.test.assertIn("ack", reply, reply)
        self.test.assertEqual(reply["ack"]["id"], self.next_id)
        return reply["ack"]

    def ok(self, method, params=None):
        ack = self.ack(method, params)
        self.test.assertNotIn("error", ack, ack)
        return ack["result"]

    def root(self):
        return self.ok("hostUi.get")["host_ui"]["project_root"]

    def host_ui_roots(self):
        """The project root of each "hostUi.updated" pushed so far."""
        return [e["args"][0]["params"]["host_ui"]["project_root"]
                for e in self.node.call("events", nsp=UI)["events"]
                if e["event"] == "rpc.notify" and e["args"][0].get("method") == "hostUi.updated"]


class WithoutAHost(unittest.TestCase):
    """The server's host address answers nothing (the harness points it at
    port 9): every host request is folded into a normal reply."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"STOA_SOCKETIO_SERIALIZER": "json"}).start()
        cls.addClassCleanup(cls.server.close)
        create_conversation(cls.server, {"conversation_id": "C"})

    def setUp(self):
        self.ui = UiClient(self, self.server)

    def test_publish_reports_the_unreachable_host_in_the_reply(self):
        reply = self.ui.ok("app.windowState.publish", {"host_id": "h 1", "conversation_id": " C "})
        self.assertEqual(reply, {
            "ok": False, "transport": "rpc", "host_id": "h 1", "conversation_id": "C", "view": "conversation",
            "url": "/app/zel-rs?embed=1&ze2_host_id=h%201&ze2_token_id=zel-rs&conversation_id=C&view=conversation",
            "sidebar": {"ok": False, "error": "sidebar_unavailable"},
        })

    def test_publish_errors(self):
        host_required = {"code": -32602, "message": "host_id or hostId is required"}
        cases = [
            ("no params", None, host_required),
            # The host id is read first, whatever the conversation.
            ("a blank host id", {"host_id": " ", "hostId": "", "conversation_id": "missing"}, host_required),
            ("no conversation id", {"hostId": "h", "conversation_id": "  "},
             {"code": -32602, "message": "conversation_id or conversationId is required"}),
            ("a conversation that does not exist", {"host_id": "h", "conversationId": "missing"},
             {"code": -32044, "message": "Conversation not found"}),
            ("an id that cannot name a conversation", {"host_id": "h", "conversation_id": ".."},
             {"code": -32603, "message": "invalid conversation id"}),
        ]
        for name, params, error in cases:
            with self.subTest(name):
                self.assertEqual(self.ui.ack("app.windowState.publish", params)["error"], error)

    def test_project_and_file_methods(self):
        cases = [
            ("file.open", {"path": "/x", "line": 2}, {"ok": True, "sent": False, "path": "/x", "line": 2,
                                                      "column": None, "transport": "rpc"}),
            ("project.ze2.status.get", {"path": " /x "},
             {"ok": True, "connected": False, "target_path": "/x", "current_cwd": None, "matches_current": False,
              "known": False, "reason": "sidebar_unavailable", "action": "disabled", "lookup": None}),
            ("project.ze2.status.get", {"path": "  "},
             {"ok": False, "connected": False, "action": "disabled", "reason": "missing_path"}),
            ("project.ze2.open", {"path": "/x"}, {"ok": False, "error": "sidebar_unavailable", "path": "/x"}),
            ("project.ze2.open", {"path": 5}, {"ok": False, "error": "missing_path"}),
            ("project.ze2.create", {"path": "/x", "open": False},
             {"ok": False, "error": "sidebar_unavailable", "path": "/x"}),
            ("project.ze2.create", {}, {"ok": False, "error": "missing_path"}),
        ]
        for method, params, want in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.ui.ok(method, params), want)
        self.server.wait_for_log("cannot send sidebar.file.open RPC because sidebar IPC client is unavailable")
        self.assertIsNone(self.ui.root())


class WithAHost(unittest.TestCase):
    """A fake host whose working directory, and so the project root, is /w."""

    def setUp(self):
        self.host = SidebarHost()
        self.addCleanup(self.host.close)
        self.host.script("sidebar.cwd.get", ack=envelope({"cwd": "/w"}))
        self.server = Server(env={**self.host.server_env(), "STOA_SOCKETIO_SERIALIZER": "json"}).start()
        self.addCleanup(self.server.close)
        self.server.wait_for_log("ZEL-RS sidebar IPC startup CWD fetch completed")
        self.ui = UiClient(self, self.server)
        self.assertEqual(self.ui.root(), "/w")

    def other_requests(self):
        """What the host was asked beyond the link's own start-up."""
        return [r for r in self.host.requests() if r["method"] not in ("sidebar.register", "sidebar.cwd.get")]

    # -- app.windowState.publish ----------------------------------------------
    def test_publish_sends_the_window_record_and_hands_back_the_answer(self):
        create_conversation(self.server, {"conversation_id": "c1", "title": "Stored title",
                                          "settings": {"alias": "  Chat one  "}})
        url = ("/app/zel-rs?embed=1&ze2_host_id=h-2&ze2_token_id=tk%2F1&ze2_console_worker_id=cw%201"
               "&conversation_id=c1&view=conversation")
        params = {"hostId": "h-2", "conversationId": "c1", "tokenId": "tk/1", "consoleWorkerId": " cw 1 ",
                  "view": "Project"}
        # Each case: how the host answers, and the reply's "ok" and "sidebar".
        cases = [
            ("ok true", None, True, {"ok": True}),
            ("an answer without ok", envelope({"stored": 1}), True, {"stored": 1}),
            ("ok false", envelope({"ok": False, "why": "closed"}), False, {"ok": False, "why": "closed"}),
            ("an error", error_ack("window gone"), False, {"ok": False, "error": "window gone"}),
        ]
        for name, ack, ok, sidebar in cases:
            with self.subTest(name):
                self.host.unscript("sidebar.window.state.update")
                if ack:
                    self.host.script("sidebar.window.state.update", ack=ack)
                reply = self.ui.ok("app.windowState.publish", params)
                self.assertEqual(reply, {"ok": ok, "transport": "rpc", "host_id": "h-2", "conversation_id": "c1",
                                         "view": "conversation", "url": url, "sidebar": sidebar})
                sent = self.host.requests("sidebar.window.state.update")[-1]["params"]
                self.assertEqual(sent, {
                    "lane": {"app_id": "zel-rs", "base_url": "/app/zel-rs"},
                    "app_id": "zel-rs", "base_url": "/app/zel-rs", "host_id": "h-2", "token_id": "tk/1",
                    "console_worker_id": "cw 1", "state_kind": "conversation",
                    "query_state": {"conversation_id": "c1", "view": "conversation"},
                    "url": url, "restore_url": url, "label": "Chat one", "title": "Chat one",
                    "activate": False, "source": "zel_rs_backend",
                })

    # -- project.ze2.status.get -----------------------------------------------
    def test_status_of_the_current_project_asks_the_host_nothing(self):
        for path in ("/w/", " /w ", "/w//"):
            with self.subTest(path=path):
                self.assertEqual(self.ui.ok("project.ze2.status.get", {"path": path}), {
                    "ok": True, "connected": True, "target_path": path.strip(), "current_cwd": "/w",
                    "matches_current": True, "action": "current", "lookup": None})
        self.assertEqual(self.other_requests(), [])

    def test_status_from_the_host_lookup(self):
        cases = [
            ("known", {"known": True, "reason": "recent"}, True, "recent", "switch"),
            ("known as text", {"known": "yes"}, False, None, "create"),
        ]
        for name, lookup, known, reason, action in cases:
            with self.subTest(name):
                self.host.unscript("sidebar.project.lookup")
                self.host.script("sidebar.project.lookup", ack=envelope(lookup))
                self.assertEqual(self.ui.ok("project.ze2.status.get", {"path": " /w/sub "}), {
                    "ok": True, "connected": True, "target_path": "/w/sub", "current_cwd": "/w",
                    "matches_current": False, "known": known, "reason": reason, "action": action,
                    "lookup": lookup})
                self.assertEqual(self.host.requests("sidebar.project.lookup")[-1]["params"], {"path": "/w/sub"})

    def test_an_unanswered_lookup_drops_the_link(self):
        self.host.script("sidebar.project.lookup", no_ack=True, times=1)
        connects = len(self.host.connections())
        t0 = time.monotonic()
        self.assertEqual(self.ui.ok("project.ze2.status.get", {"path": "/other"}), {
            "ok": True, "connected": False, "target_path": "/other", "current_cwd": "/w", "matches_current": False,
            "known": False, "reason": "lookup_failed", "action": "disabled", "lookup": None})
        self.assertGreater(time.monotonic() - t0, 4.5)
        self.server.wait_for_log("sidebar.project.lookup RPC failed")
        self.assertTrue(wait_until(lambda: self.host.connected_count() == 0, 5), "the link was kept")

        # The next request connects anew and is answered on the new link.
        reply = self.ui.ok("project.ze2.status.get", {"path": "/other"})
        self.assertEqual((reply["connected"], reply["action"]), (True, "create"))
        self.assertEqual(len(self.host.connections()), connects + 1)
        lookups = self.host.requests("sidebar.project.lookup")
        self.assertEqual(len(lookups), 2)
        self.assertNotEqual(lookups[0]["socket"], lookups[1]["socket"])

    # -- project.ze2.open and project.ze2.create -------------------------------
    def test_open_moves_the_root_to_the_project_the_host_names(self):
        updates = len(self.ui.host_ui_roots())
        answer = {"ok": True, "data": {"project": {"path": " /w/resolved "}}}
        self.host.script("sidebar.project.open", ack=envelope(answer), times=1)
        self.assertEqual(self.ui.ok("project.ze2.open", {"path": " /w/asked "}),
                         {"ok": True, "path": "/w/asked", "result": answer})
        self.assertEqual(self.host.requests("sidebar.project.open")[-1]["params"], {"path": "/w/asked"})
        self.assertEqual(self.ui.root(), "/w/resolved")
        self.assertTrue(wait_until(lambda: self.ui.host_ui_roots()[updates:] == ["/w/resolved"], 5),
                        self.ui.host_ui_roots())

        # A host that says no leaves the root, and nobody is told anything.
        refusal = {"ok": False, "reason": "locked"}
        self.host.script("sidebar.project.open", ack=envelope(refusal), times=1)
        self.assertEqual(self.ui.ok("project.ze2.open", {"path": "/w/locked"}),
                         {"ok": False, "path": "/w/locked", "result": refusal})
        # A failed request: its message, and the next request connects anew.
        connects = len(self.host.connections())
        self.host.script("sidebar.project.open", ack=error_ack("no such project"), times=1)
        self.assertEqual(self.ui.ok("project.ze2.open", {"path": "/w/gone"}),
                         {"ok": False, "path": "/w/gone", "error": "no such project"})
        self.assertEqual(self.ui.ok("project.ze2.open", {"path": "/w/next"})["ok"], True)
        self.assertEqual(len(self.host.connections()), connects + 1)
        self.assertEqual(self.ui.root(), "/w/next")
        time.sleep(0.2)
        self.assertEqual(self.ui.host_ui_roots()[updates:], ["/w/resolved", "/w/next"])

    def test_create_moves_the_root_only_when_it_opens(self):
        updates = len(self.ui.host_ui_roots())
        self.host.script("sidebar.project.create", ack=envelope({"ok": True, "resolved_path": "/w/made"}))
        reply = self.ui.ok("project.ze2.create", {"path": "/w/made", "adoptExisting": False,
                                                  "adopt_existing": True, "open": False})
        self.assertEqual(reply, {"ok": True, "path": "/w/made", "result": {"ok": True, "resolved_path": "/w/made"}})
        self.assertEqual(self.host.requests("sidebar.project.create")[-1]["params"],
                         {"path": "/w/made", "adoptExisting": False, "open": False})
        self.assertEqual(self.ui.root(), "/w")

        reply = self.ui.ok("project.ze2.create", {"path": "/w/made2", "adoptExisting": "no", "open": "false"})
        self.assertEqual(reply["ok"], True)
        self.assertEqual(self.host.requests("sidebar.project.create")[-1]["params"],
                         {"path": "/w/made2", "adoptExisting": True, "open": True})
        self.assertEqual(self.ui.root(), "/w/made")
        time.sleep(0.2)
        self.assertEqual(self.ui.host_ui_roots()[updates:], ["/w/made"])

    # -- file.open --------------------------------------------------------------
    def focus(self, **report):
        seen = self.server.log_text().count(FOCUS_LOG)
        self.host.notification("sidebar.window.focused", {"app_id": "zel-rs", "query_state": {"conversationId": "c1"},
                                                          **report})
        self.assertTrue(wait_until(lambda: self.server.log_text().count(FOCUS_LOG) > seen, 5))

    def test_file_open_goes_to_the_focused_window(self):
        params = {"path": "/w/a.txt", "line": 3, "column": "7", "conversation_id": "c1"}
        forwarded = {"path": "/w/a.txt", "line": 3, "column": "7"}
        reply = {"ok": True, "sent": True, "path": "/w/a.txt", "line": 3, "column": "7", "transport": "rpc"}

        # No window reported yet: the host picks one.
        self.assertEqual(self.ui.ok("file.open", params), reply)
        self.assertEqual(self.host.requests("sidebar.file.open")[-1]["params"], forwarded)

        self.focus(client_id=" cl-1 ", hostId="h-1")
        self.assertEqual(self.ui.ok("file.open", params), reply)
        self.assertEqual(self.host.requests("sidebar.file.open")[-1]["params"],
                         {**forwarded, "target": {"clientId": "cl-1", "hostId": "h-1"}})

        # A later report without a client id replaces the first whole.
        self.focus(host_id="h-2")
        self.assertEqual(self.ui.ok("file.open", {"path": "/w/b.txt"}),
                         {"ok": True, "sent": True, "path": "/w/b.txt", "line": None, "column": None,
                          "transport": "rpc"})
        self.assertEqual(self.host.requests("sidebar.file.open")[-1]["params"], {"path": "/w/b.txt"})
        self.server.wait_for_log("received UI RPC file.open request")

    def test_file_open_refused_by_the_host_is_not_sent(self):
        connects = len(self.host.connections())
        cases = [
            ("ok false", envelope({"ok": False}), False, "sidebar.file.open RPC returned an unsuccessful result"),
            ("an error", error_ack("no editor"), False, "sidebar.file.open RPC failed"),
            ("an answer without ok", envelope({"opened": 1}), True, None),
        ]
        for name, ack, sent, warning in cases:
            with self.subTest(name):
                self.server.lines.clear()
                self.host.script("sidebar.file.open", ack=ack, times=1)
                self.assertEqual(self.ui.ok("file.open", {"path": "/w/a.txt"})["sent"], sent)
                if warning:
                    self.server.wait_for_log(warning)
        # A refused file open keeps the link.
        self.assertEqual(len(self.host.connections()), connects)


if __name__ == "__main__":
    unittest.main()
