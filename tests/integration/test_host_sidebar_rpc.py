"""Requests to the host and the host's notifications on the built binary,
against the npm fake host: how the acknowledgements of "sidebar.cwd.get"
are read (through "hostUi.recheck" on "/rpc/ui"), what a failed query does
to the link, concurrent re-checks on one link, the host's notifications and
the MCP channel's draft methods relayed to the host."""

import threading
import time
import unittest

from harness import Server, wait_until
from sidebar_host import SidebarHost, binary
from test_socketio import NodeClient, ipc_auth

UI = "/rpc/ui"


def envelope(result):
    return [{"jsonrpc": "2.0", "id": "h", "result": result}]


def nest(value, arrays):
    for _ in range(arrays):
        value = [value]
    return value


class HostFixture(unittest.TestCase):
    """A fake host and a server pointed at it, linked (start-up done), and a
    web client on "/rpc/ui" that records what it is pushed."""

    def setUp(self):
        self.host = SidebarHost()
        self.addCleanup(self.host.close)
        self.server = Server(env={**self.host.server_env(), "STOA_SOCKETIO_SERIALIZER": "json"}).start()
        self.addCleanup(self.server.close)
        self.server.wait_for_log("ZEL-RS sidebar IPC startup CWD fetch completed")
        self.client = NodeClient(self.server.port, "json", transports=["websocket"])
        self.addCleanup(self.client.close)
        self.assertTrue(self.client.call("connect", nsp=UI).get("connected"))
        self.client.call("watch", nsp=UI)
        self.next_id = 100

    def call(self, method, params=None, ack_timeout=15000):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        reply = self.client.rpc(UI, request, ack_timeout=ack_timeout)
        self.assertIn("ack", reply, reply)
        self.assertNotIn("error", reply["ack"], reply["ack"])
        return reply["ack"]["result"]

    def host_ui_updates(self):
        return [e["args"][0]["params"] for e in self.client.call("events", nsp=UI)["events"]
                if e["event"] == "rpc.notify" and e["args"][0].get("method") == "hostUi.updated"]

    def project_root(self):
        return self.call("hostUi.get")["host_ui"]["project_root"]


class WorkingDirectoryAcks(HostFixture):
    def test_acknowledgements_of_the_working_directory_query(self):
        not_envelope = "sidebar RPC sidebar.cwd.get ack is not a JSON-RPC envelope"
        # Each case: the host's acknowledgement (its argument list), the
        # recheck's "cwd", and the error the server logs (None: no failure).
        cases = [
            ("padded cwd under data, three arrays deep",
             [[[{"result": {"data": {"cwd": " /w "}}}]]], "/w", None),
            # The argument list counts as the first array.
            ("four arrays deep", nest({"result": {"cwd": "/four"}}, 4), "/four", None),
            ("five arrays deep", nest({"result": {"cwd": "/five"}}, 5), None, not_envelope),
            ("a padded error message", [{"jsonrpc": "2.0", "id": "h", "error": {"code": 4, "message": "  no tab  "}}],
             None, "no tab"),
            ("an error that is a string", [{"jsonrpc": "2.0", "id": "h", "error": "boom"}], None,
             "sidebar RPC sidebar.cwd.get failed"),
            ("no working directory in the answer", envelope({"ok": True}), None, None),
            ("arguments before the envelope", ["hello", {"result": {"cwd": "/after"}}], "/after", None),
            ("a binary acknowledgement", [binary(b"\x01\x02")], None,
             "sidebar RPC sidebar.cwd.get returned no ack payload"),
        ]
        for name, ack, cwd, error in cases:
            with self.subTest(name):
                self.server.lines.clear()
                self.host.unscript()
                self.host.script("sidebar.cwd.get", ack=ack, times=1)
                before_root = self.project_root()
                connects = len(self.host.connections())
                updates = len(self.host_ui_updates())

                reply = self.call("hostUi.recheck")
                self.assertEqual(reply["recheck"], {"ok": True, "connected": True, "cwd": cwd})
                self.assertEqual(reply["host_ui"]["project_root"], cwd or before_root)
                # update_project_root announces the new root, the recheck
                # itself once more.
                wanted = 2 if cwd else 1
                wait_until(lambda: len(self.host_ui_updates()) >= updates + wanted, 5)
                time.sleep(0.2)
                pushed = self.host_ui_updates()[updates:]
                self.assertEqual(len(pushed), wanted)
                self.assertEqual(pushed[-1]["host_ui"]["project_root"], cwd or before_root)
                if cwd:
                    self.assertTrue(reply["host_ui"]["ide_mode"])
                if error:
                    self.assertIn(f'sidebar cwd_get failed error="{error}"'
                                  if " " in error else f"sidebar cwd_get failed error={error}",
                                  self.server.log_text())
                    # The failed link was dropped: the next request connects
                    # anew and registers on it.
                    self.call("hostUi.recheck")
                    self.assertEqual(len(self.host.connections()), connects + 1)
                    wait_until(lambda: len(self.host.sockets()) == 1, 5)
                    self.assertEqual(len(self.host.sockets()), 1)
                else:
                    self.assertNotIn("sidebar cwd_get failed", self.server.log_text())
                    self.assertEqual(len(self.host.connections()), connects)

    def test_an_unanswered_query_fails_after_five_seconds(self):
        self.host.script("sidebar.cwd.get", no_ack=True, times=1)
        t0 = time.monotonic()
        reply = self.call("hostUi.recheck")
        elapsed = time.monotonic() - t0
        self.assertEqual(reply["recheck"], {"ok": True, "connected": True, "cwd": None})
        self.assertGreater(elapsed, 4.8)
        self.assertLess(elapsed, 7.0)
        self.server.wait_for_log('sidebar cwd_get failed error="deadline has elapsed"')

    def test_acknowledgements_reach_their_own_calls_out_of_order(self):
        # The first query is answered a second late, the second at once.
        self.host.script("sidebar.cwd.get", ack=envelope({"cwd": "/slow"}), delay=1000, times=1)
        self.host.script("sidebar.cwd.get", ack=envelope({"cwd": "/fast"}), times=1)
        before = len(self.host.requests("sidebar.cwd.get"))
        results = {}

        def recheck(name):
            t0 = time.monotonic()
            results[name] = (self.call("hostUi.recheck")["recheck"]["cwd"], time.monotonic() - t0)

        first = threading.Thread(target=recheck, args=("first",))
        first.start()
        self.host.wait_for_requests("sidebar.cwd.get", before + 1)
        second = threading.Thread(target=recheck, args=("second",))
        second.start()
        first.join(15)
        second.join(15)
        self.assertEqual(results["first"][0], "/slow")
        self.assertEqual(results["second"][0], "/fast")
        self.assertGreater(results["first"][1], 0.9)
        self.assertLess(results["second"][1], 0.9)
        self.assertEqual(self.project_root(), "/slow", "the last root written wins")

    def test_concurrent_rechecks_share_one_link(self):
        self.host.script("sidebar.cwd.get", ack=envelope({"cwd": "/shared"}))
        calls = [{"nsp": UI, "event": "rpc", "args": [{"jsonrpc": "2.0", "id": i, "method": "hostUi.recheck"}]}
                 for i in range(20)]
        acks = self.client.call("burst", calls=calls, ack_timeout=15000)["acks"]
        for ack in acks:
            self.assertEqual(ack["result"]["recheck"], {"ok": True, "connected": True, "cwd": "/shared"})
        self.assertEqual(len(self.host.connections()), 1)
        self.assertEqual([h["kind"] for h in self.host.log()["http"]], ["upgrade"])
        self.assertEqual(len(self.host.requests("sidebar.register")), 1)
        self.assertEqual(len(self.host.requests("sidebar.cwd.get")), 21)


class FirstLinkUnderLoad(unittest.TestCase):
    """The start-up fetch and 20 re-checks that all find no link yet: one
    connection attempt serves them all."""

    def test_start_up_and_concurrent_rechecks_open_one_link(self):
        # The host admits the namespace late, so every caller arrives while
        # the first connection attempt is still under way.
        host = SidebarHost(connect_delay=3000)
        self.addCleanup(host.close)
        host.script("sidebar.cwd.get", ack=envelope({"cwd": "/p"}))
        server = Server(env={**host.server_env(), "STOA_SOCKETIO_SERIALIZER": "json"}).start()
        self.addCleanup(server.close)
        client = NodeClient(server.port, "json", transports=["websocket"])
        self.addCleanup(client.close)
        self.assertTrue(client.call("connect", nsp=UI).get("connected"))
        calls = [{"nsp": UI, "event": "rpc", "args": [{"jsonrpc": "2.0", "id": i, "method": "hostUi.recheck"}]}
                 for i in range(20)]
        acks = client.call("burst", calls=calls, ack_timeout=15000)["acks"]
        for ack in acks:
            self.assertEqual(ack["result"]["recheck"], {"ok": True, "connected": True, "cwd": "/p"})
        server.wait_for_log("ZEL-RS sidebar IPC startup CWD fetch completed")
        self.assertEqual(len(host.connections()), 1)
        self.assertEqual(len(host.log()["http"]), 1)
        self.assertEqual(len(host.requests("sidebar.register")), 1)
        self.assertEqual(len(host.requests("sidebar.cwd.get")), 21)


class HostNotifications(HostFixture):
    def test_notifications_reach_the_web_clients(self):
        updates = len(self.host_ui_updates())
        self.host.notification("sidebar.cwd.set", {"cwd": "  /from/host  "})
        wait_until(lambda: len(self.host_ui_updates()) > updates, 5)
        self.assertEqual(self.host_ui_updates()[-1]["host_ui"]["project_root"], "/from/host")
        self.assertTrue(self.host_ui_updates()[-1]["host_ui"]["ide_mode"])

        self.host.notification("sidebar.project.opened", {"resolved_path": "/resolved", "path": "/given"})
        self.assertTrue(wait_until(lambda: self.project_root() == "/resolved", 5))

        # What is not a notification, or not one the server knows, is logged
        # and the link goes on.
        self.host.notify("just text")
        self.host.notify({"method": "x"}, binary(b"\x00"), binary=True)
        self.host.notification("Sidebar.Cwd.Set", {"cwd": "/ignored"})
        self.host.notification("sidebar.cwd.set", {"cwd": "/after"}, id=7)
        self.assertTrue(wait_until(lambda: self.project_root() == "/after", 5))
        text = self.server.log_text()
        # The binary event's first argument is an object, but a binary event
        # is never read.
        self.assertEqual(text.count('error="sidebar RPC notification payload is not an object"'), 2, text)
        self.assertEqual(text.count("sidebar RPC notification processing failed"), 2, text)
        self.assertIn("ignored sidebar RPC notification method=Sidebar.Cwd.Set", text)
        # Nothing is ever sent back for a notification.
        self.assertEqual([r["event"] for r in self.host.log()["received"]
                          if r.get("method") not in ("sidebar.register", "sidebar.cwd.get")], [])

    def test_notifications_run_one_at_a_time_in_arrival_order(self):
        # Working directory reports that wait together come down to the
        # latest; those handled are handled in arrival order, the last last.
        for i in range(200):
            self.host.notification("sidebar.cwd.set", {"cwd": f"/n/{i}"})
        self.assertTrue(wait_until(lambda: self.project_root() == "/n/199", 10))
        roots = [int(u["host_ui"]["project_root"][3:]) for u in self.host_ui_updates()
                 if u["host_ui"]["project_root"] and u["host_ui"]["project_root"].startswith("/n/")]
        self.assertEqual(roots, sorted(set(roots)), "in arrival order, each once")
        self.assertEqual(roots[-1], 199)


class McpDraftMethods(HostFixture):
    def test_draft_methods_reach_the_host(self):
        self.host.script("sidebar.drafts.list", ack=envelope({"drafts": [{"id": "d1"}]}))
        ipc = NodeClient(self.server.port, "json", transports=["websocket"])
        self.addCleanup(ipc.close)
        self.assertTrue(ipc.call("connect", nsp="/ipc", auth=ipc_auth(self.server)).get("connected"))
        ack = ipc.call("emit", nsp="/ipc", event="sidebar_rpc",
                       args=[{"method": "sidebar.drafts.list", "params": {"limit": 3}}], ack_timeout=10000)["ack"]
        self.assertEqual(ack, {"ok": True, "method": "sidebar.drafts.list", "result": {"drafts": [{"id": "d1"}]}})
        request = self.host.requests("sidebar.drafts.list")[-1]
        self.assertEqual(request["params"], {"limit": 3})

        self.host.script("sidebar.draft.clear", ack=[{"jsonrpc": "2.0", "id": "h", "error": {"message": "locked"}}])
        ack = ipc.call("emit", nsp="/ipc", event="sidebar_rpc",
                       args=[{"method": "sidebar.draft.clear"}], ack_timeout=10000)["ack"]
        self.assertEqual(ack, {"ok": False, "method": "sidebar.draft.clear", "error": "locked"})
        self.assertEqual(self.host.requests("sidebar.draft.clear")[-1]["params"], {})


if __name__ == "__main__":
    unittest.main()
