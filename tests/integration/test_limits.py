"""Time limits from outside, with the server's default values: many clients
that never finish a request head are closed at the head limit while other
clients are served as usual, and their descriptors are given back."""

import os
import selectors
import socket
import time
import unittest

from harness import Server, wait_until

HEAD_LIMIT = 15.0  # seconds: the server's default for finishing a request head
MARGIN = 5.0
CLIENTS = 500
UNFINISHED_HEAD = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: stalled\r\nX-Half: "


class UnfinishedHeads(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.server.stop()
        self.server.close()

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.server.proc.pid}/fd"))

    def health(self):
        """One request on a fresh connection: (status, seconds taken)."""
        start = time.monotonic()
        status, _, _ = self.server.request("GET", "/api/health")
        return status, time.monotonic() - start

    def test_unfinished_heads_are_closed_at_the_head_limit(self):
        # Connections are spread over the worker threads, and each worker sets
        # up its event loop's descriptors on first use: touch them all first.
        for _ in range(4 * (os.cpu_count() or 8)):
            self.assertEqual(self.health()[0], 200)
        time.sleep(0.3)  # the last health connection's socket is closed on the server's side too
        baseline = self.open_descriptors()

        started = time.monotonic()
        selector = selectors.DefaultSelector()
        for _ in range(CLIENTS):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
            s.sendall(UNFINISHED_HEAD)
            s.setblocking(False)
            self.sockets.append(s)
            selector.register(s, selectors.EVENT_READ)
        sent = time.monotonic()
        self.assertTrue(wait_until(lambda: self.open_descriptors() >= baseline + CLIENTS, timeout=5),
                        f"server holds {self.open_descriptors()} descriptors, baseline {baseline}")

        closed_at = []
        slowest = 0.0
        next_health = time.monotonic()
        while len(closed_at) < CLIENTS and time.monotonic() < sent + HEAD_LIMIT + MARGIN:
            for key, _ in selector.select(timeout=0.1):
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionResetError:
                    data = b""
                except BlockingIOError:
                    continue
                self.assertEqual(data, b"", "the server answered a head it never got whole")
                closed_at.append(time.monotonic())
                selector.unregister(key.fileobj)
            if time.monotonic() >= next_health:
                # Everyone else is served as usual meanwhile.
                status, took = self.health()
                self.assertEqual(status, 200)
                slowest = max(slowest, took)
                next_health = time.monotonic() + 0.5
        selector.close()

        self.assertEqual(len(closed_at), CLIENTS, "unfinished heads still open after the head limit")
        self.assertGreaterEqual(min(closed_at) - started, HEAD_LIMIT - 1.0, "closed before the head limit")
        self.assertLessEqual(max(closed_at) - sent, HEAD_LIMIT + MARGIN)
        self.assertLess(slowest, 2.0, "other clients waited while the unfinished heads were held")
        self.assertTrue(wait_until(lambda: self.open_descriptors() <= baseline, timeout=5),
                        f"server holds {self.open_descriptors()} descriptors, baseline {baseline}")
        self.assertEqual(self.health()[0], 200)


if __name__ == "__main__":
    unittest.main()
