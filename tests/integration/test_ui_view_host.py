"""The view and host UI methods of "/rpc/ui" on the built binary with the npm
socket.io-client (both parsers): which view the web client shows, and what
it is told of the host when no host is there."""

import json
import os
import time
import unittest

from harness import Server, wait_until
from test_socketio import NodeClient

UI = "/rpc/ui"
PARSERS = ("json", "msgpack")

NO_CONVERSATION = {"active_conversation": None, "active_conversation_id": None, "conversation_id": None}
HOST_UI_DEFAULTS = {"show_close": False, "parent_origin": None, "ide_mode": False, "project_root": None}


class ViewAndHostUi(unittest.TestCase):
    def setUp(self):
        self.clients = {}

    def start(self, parser):
        server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser}).start()
        self.addCleanup(server.close)
        client = NodeClient(server.port, parser, transports=["websocket"])
        self.addCleanup(client.close)
        self.assertTrue(client.call("connect", nsp=UI).get("connected"))
        return server, client

    def call(self, client, method, params=None):
        request = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            request["params"] = params
        ack = client.rpc(UI, request, ack_timeout=15000)["ack"]
        self.assertNotIn("error", ack, ack)
        return ack["result"]

    def test_view_selection(self):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                server, client = self.start(parser)
                state_file = os.path.join(server.home, ".cache", "zel-rs", "app_state.json")
                self.assertEqual(self.call(client, "view.get"),
                                 {"active_view": "splash", **NO_CONVERSATION, "user_name": None, "transport": "rpc"})
                # Each case: the params, and the active view after it (None:
                # unchanged). The state file is written in every case.
                cases = [
                    ({"view": "  project  "}, "project"),
                    ({}, None),
                    ({"view": 5}, None),
                    ({"view": "   "}, None),
                    ({"view": None}, None),
                    ({"view": "someday-view"}, "someday-view"),
                ]
                active = "splash"
                for params, view in cases:
                    if os.path.exists(state_file):
                        os.remove(state_file)
                    reply = self.call(client, "view.set", params)
                    active = view or active
                    self.assertEqual(reply, {"active_view": active, **NO_CONVERSATION, "user_name": None,
                                             "transport": "rpc"}, params)
                    self.assertEqual(self.call(client, "view.get")["active_view"], active)
                    self.assertTrue(os.path.exists(state_file), params)
                    with open(state_file) as f:
                        self.assertEqual(json.load(f)["active_view"], active)

                # The host UI reply carries the view too, but no user name.
                self.assertEqual(self.call(client, "hostUi.get"),
                                 {"ok": True, "host_ui": HOST_UI_DEFAULTS, "active_view": active, **NO_CONVERSATION,
                                  "transport": "rpc"})

                # The view outlives the process.
                client.close()
                server.stop()
                server.start()
                again = NodeClient(server.port, parser, transports=["websocket"])
                self.addCleanup(again.close)
                self.assertTrue(again.call("connect", nsp=UI).get("connected"))
                self.assertEqual(self.call(again, "view.get")["active_view"], active)

    def test_recheck_without_a_host(self):
        server, client = self.start("json")
        client.call("watch", nsp=UI)
        self.assertEqual(self.call(client, "hostUi.get")["host_ui"], HOST_UI_DEFAULTS)

        reply = self.call(client, "hostUi.recheck")
        self.assertEqual(reply, {"ok": True, "host_ui": HOST_UI_DEFAULTS, "active_view": "splash",
                                 **NO_CONVERSATION, "transport": "rpc",
                                 "recheck": {"ok": True, "connected": False, "cwd": None}})

        def updates():
            return [e["args"][0] for e in client.call("events", nsp=UI)["events"] if e["event"] == "rpc.notify"]

        self.assertTrue(wait_until(lambda: len(updates()) >= 1, 5))
        time.sleep(0.3)
        self.assertEqual(updates(), [{"jsonrpc": "2.0", "method": "hostUi.updated",
                                      "params": {"ok": True, "host_ui": HOST_UI_DEFAULTS, "active_view": "splash",
                                                 **NO_CONVERSATION, "transport": "rpc"}}])
        server.wait_for_log("failed to connect to ZE2 sidebar IPC")


if __name__ == "__main__":
    unittest.main()
