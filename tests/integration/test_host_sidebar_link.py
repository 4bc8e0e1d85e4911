"""The server's link to the host's sidebar IPC on the built binary, against a
real npm socket.io server standing in for the host: how it connects and
registers at start-up, and how it comes back after the host drops it, dies,
or stops answering."""

import os
import re
import socket
import threading
import time
import unittest

from harness import Server, free_port, wait_until
from sidebar_host import SidebarHost

REGISTER_PARAMS = {
    "role": "iframe", "app": "zel-rs", "app_id": "zel-rs", "appId": "zel-rs",
    "client_id": "zel-rs-backend", "clientId": "zel-rs-backend", "agentEdits": True,
    "capabilities": ["agentEdits", "sidebar.agentEdits", "sidebar.window.focused"],
}
REQUEST_ID = re.compile(r"^zel-rs-sidebar-\d+$")


def start_pair(test, **host_options):
    """A fake host, then a server pointed at it; both closed after the test."""
    host = SidebarHost(**host_options)
    test.addCleanup(host.close)
    server = Server(env=host.server_env()).start()
    test.addCleanup(server.close)
    return host, server


class StartUp(unittest.TestCase):
    def test_one_websocket_registers_then_asks_for_the_working_directory(self):
        host = SidebarHost()
        self.addCleanup(host.close)
        host.script("sidebar.cwd.get", ack=[{"jsonrpc": "2.0", "id": "c", "result": {"data": {"cwd": " /w/p "}}}])
        server = Server(env=host.server_env()).start()
        self.addCleanup(server.close)

        requests = host.wait_for_requests("sidebar.cwd.get")
        server.wait_for_log("ZEL-RS sidebar IPC startup CWD fetch completed")
        received = host.requests()
        self.assertEqual([r["method"] for r in received], ["sidebar.register", "sidebar.cwd.get"])
        register, cwd_get = received
        # Exactly the JSON-RPC request as the event's only argument, with an
        # acknowledgement asked for.
        self.assertEqual(len(register["args"]), 1)
        self.assertEqual(set(register["args"][0]), {"jsonrpc", "id", "method", "params"})
        self.assertEqual(register["args"][0]["jsonrpc"], "2.0")
        self.assertEqual(register["params"], REGISTER_PARAMS)
        self.assertRegex(register["request_id"], REQUEST_ID)
        self.assertTrue(register["ack_wanted"])
        self.assertEqual(cwd_get["params"], {})
        self.assertRegex(cwd_get["request_id"], REQUEST_ID)
        self.assertIs(requests[0]["ack_wanted"], True)

        # One WebSocket from the first byte: no long-polling, no upgrade.
        log = host.log()
        self.assertEqual([h["kind"] for h in log["http"]], ["upgrade"], log["http"])
        self.assertTrue(log["http"][0]["url"].startswith(
            "/ui_ipc_ws/socket.io/?app_id=file_editor_cm6&source=appserver&"), log["http"][0]["url"])
        connects = host.connections()
        self.assertEqual(len(connects), 1)
        self.assertEqual(connects[0]["transport"], "websocket")
        self.assertEqual({k: connects[0]["query"][k] for k in ("app_id", "source", "transport")},
                         {"app_id": "file_editor_cm6", "source": "appserver", "transport": "websocket"})

        text = server.log_text()
        self.assertIn("registered ZEL-RS sidebar IPC client", text)
        self.assertIn('project_root=/w/p', text)
        self.assertNotIn("initial ZEL-RS sidebar IPC registration", text)

    def test_registration_outcomes(self):
        # The host's answer to "sidebar.register": what the registration and
        # the first wait for it log. The link is kept in every case.
        cases = [
            ("no answer", {"no_ack": True}, "sidebar.register RPC failed",
             "initial ZEL-RS sidebar IPC registration failed"),
            ("ok false", {"ack": [{"jsonrpc": "2.0", "id": "r", "result": {"ok": False, "error": "nope"}}]},
             "sidebar.register RPC returned an unsuccessful result",
             "initial ZEL-RS sidebar IPC registration failed"),
            ("an error", {"ack": [{"jsonrpc": "2.0", "id": "r", "error": {"message": " refused "}}]},
             'sidebar.register RPC failed namespace=/sidebar_ipc socket_path=/ui_ipc_ws/socket.io/ event=rpc '
             'method=sidebar.register error=refused', "initial ZEL-RS sidebar IPC registration failed"),
            ("no ok", {"ack": [{"jsonrpc": "2.0", "id": "r", "result": {"registered": 1}}]},
             "registered ZEL-RS sidebar IPC client", None),
            ("a result that is no object", {"ack": [{"jsonrpc": "2.0", "id": "r", "result": "fine"}]},
             "registered ZEL-RS sidebar IPC client", None),
        ]
        for name, rule, registration_log, initial_log in cases:
            with self.subTest(name):
                host = SidebarHost()
                self.addCleanup(host.close)
                host.script("sidebar.register", **rule)
                t0 = time.monotonic()
                server = Server(env=host.server_env()).start()
                self.addCleanup(server.close)
                # The working-directory query still follows on the same link.
                host.wait_for_requests("sidebar.cwd.get", timeout=15)
                server.wait_for_log(registration_log)
                if initial_log:
                    server.wait_for_log(initial_log)
                else:
                    self.assertNotIn("initial ZEL-RS sidebar IPC registration", server.log_text())
                if "no_ack" in rule:
                    server.wait_for_log('error="deadline has elapsed"')
                    self.assertGreater(time.monotonic() - t0, 4.5)
                self.assertEqual(len(host.connections()), 1)
                self.assertEqual(len(host.sockets()), 1)
                server.close()


class Reconnection(unittest.TestCase):
    """After each way of losing the link the server connects again and
    registers once more, with 1 to 5 seconds between attempts."""

    def registrations(self, host):
        return host.requests("sidebar.register")

    def wait_registered(self, host, count, timeout):
        found = wait_until(lambda: len(self.registrations(host)) >= count, timeout, 0.05)
        self.assertTrue(found, f"{count} registrations expected, got {self.registrations(host)}")
        return self.registrations(host)[count - 1]

    def wait_linked(self, host, server):
        """Registered, and the start-up working-directory query answered: a
        request that fails (the link lost under it) drops the client, which
        then connects again only when next asked for."""
        self.wait_registered(host, 1, 10)
        server.wait_for_log("ZEL-RS sidebar IPC startup CWD fetch completed")

    def test_host_disconnects_the_socket(self):
        host, server = start_pair(self)
        self.wait_linked(host, server)
        for count, close in ((2, False), (3, True)):
            with self.subTest(close=close):
                t0 = time.monotonic()
                self.assertEqual(host.disconnect(close=close), 1)
                register = self.wait_registered(host, count, 10)
                gap = time.monotonic() - t0
                self.assertGreater(gap, 0.8, "the first attempt waits about a second")
                self.assertLess(gap, 6.5)
                self.assertEqual(register["params"], REGISTER_PARAMS)
                self.assertEqual(len(host.sockets()), 1, "one live link")
        server.wait_for_log("ZEL-RS sidebar IPC disconnected; awaiting automatic reconnect")
        # The registrations after a reconnection are logged but nothing more
        # runs: no second working-directory query.
        self.assertEqual(len(host.requests("sidebar.cwd.get")), 1)

    def test_host_killed_and_restarted_twenty_seconds_later(self):
        port = free_port()
        host = SidebarHost(port=port)
        server = Server(env=host.server_env()).start()
        self.addCleanup(server.close)
        try:
            self.wait_linked(host, server)
        finally:
            host.kill()

        # While the host is gone, a bare listener on its port notes each
        # connection attempt and closes it.
        attempts = []
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        listener.settimeout(0.2)
        stop_at = time.monotonic() + 20
        while time.monotonic() < stop_at:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            attempts.append(time.monotonic())
            conn.close()
        listener.close()

        gaps = [b - a for a, b in zip(attempts, attempts[1:])]
        self.assertGreaterEqual(len(attempts), 4, attempts)
        self.assertLessEqual(len(attempts), 14, "no hot loop")
        for gap in gaps:
            self.assertGreater(gap, 0.8, gaps)
            self.assertLess(gap, 6.0, gaps)
        self.assertGreater(max(gaps), 3.5, f"the delay grows towards 5 s: {gaps}")

        restarted = SidebarHost(port=port)
        self.addCleanup(restarted.close)
        t0 = time.monotonic()
        register = self.wait_registered(restarted, 1, 10)
        self.assertLess(time.monotonic() - t0, 7.0)
        self.assertEqual(register["params"], REGISTER_PARAMS)
        self.assertEqual(len(restarted.sockets()), 1)

    def test_host_stopped_past_its_ping_timeout(self):
        host, server = start_pair(self, ping_interval=1000, ping_timeout=1000)
        self.wait_linked(host, server)
        host.pause()
        try:
            # Without pings the link is given up after interval + timeout.
            server.wait_for_log("ZEL-RS sidebar IPC disconnected; awaiting automatic reconnect", timeout=8)
        finally:
            host.resume()
        self.wait_registered(host, 2, 20)
        wait_until(lambda: len(host.sockets()) == 1, 10)
        self.assertEqual(len(host.sockets()), 1, "one live link")


if __name__ == "__main__":
    unittest.main()
