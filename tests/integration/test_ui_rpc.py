"""The "/rpc/ui" namespace's request frame on the built binary, through the
npm socket.io-client with both parsers: which payloads are requests, the
version check and the method lookup. Names used here are ones the method
table never holds, so the cases keep their answers as methods land."""

import unittest

from harness import Server
from test_socketio import ACK, CONNECT, NodeClient, Polling, bad_version, rpc_with_pairs, unsupported

NSP = "/rpc/ui"
PARSERS = ("json", "msgpack")

# Each case: the "rpc" payload and the acknowledgement expected.
ANSWERED = [
    # Only the exact text "2.0" is the version; the method is not looked at.
    ({"jsonrpc": "2.0 ", "id": 1, "method": "view.get"}, bad_version(1)),
    ({"jsonrpc": "2", "id": 2, "method": "view.get"}, bad_version(2)),
    ({"jsonrpc": "2.00", "id": 3, "method": "view.get"}, bad_version(3)),
    ({"jsonrpc": "", "id": "v", "method": "no.such.method"}, bad_version("v")),
    # Method names match whole and case-sensitively; the reply names the
    # method as it was sent.
    ({"jsonrpc": "2.0", "id": 4, "method": "View.get"}, unsupported(4, "View.get")),
    ({"jsonrpc": "2.0", "id": 5, "method": ""}, unsupported(5, "")),
    ({"jsonrpc": "2.0", "id": 6, "method": " view.get"}, unsupported(6, " view.get")),
    # The id comes back as it was given, null and text included.
    ({"jsonrpc": "2.0", "id": None, "method": "x"}, unsupported(None, "x")),
    ({"jsonrpc": "2.0", "id": "req-7", "method": "x", "params": {}}, unsupported("req-7", "x")),
    # Unknown top-level keys are ignored.
    ({"jsonrpc": "2.0", "id": 8, "method": "x", "extra": {"a": 1}, "result": 5}, unsupported(8, "x")),
    # The four fields may come as an array, params left out or not.
    (["2.0", 9, "x"], unsupported(9, "x")),
    (["2.0", 10, "x", {"path": "/tmp"}], unsupported(10, "x")),
]

# Payloads that are no request: dropped without an acknowledgement.
DROPPED = [
    {"jsonrpc": 2.0, "id": 20, "method": "x"},
    {"jsonrpc": "2.0", "method": "x"},
    {"jsonrpc": "2.0", "id": 21},
    {"jsonrpc": "2.0", "id": 22, "method": 5},
    {"jsonrpc": "2.0", "id": 23, "method": "x", "params": []},
    {"jsonrpc": "2.0", "id": 24, "method": "x", "params": None},
    {"jsonrpc": "2.0", "id": 25, "method": "x", "params": "p"},
    {"jsonrpc": "2.0", "id": 1.5, "method": "x"},
    {"jsonrpc": "2.0", "id": True, "method": "x"},
    ["2.0", 26],
    "rpc",
]


class UiRpcFrame(unittest.TestCase):
    def test_requests_and_non_requests(self):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                server = Server(env={"STOA_SOCKETIO_SERIALIZER": parser}).start()
                self.addCleanup(server.close)
                client = NodeClient(server.port, parser, transports=["websocket"])
                self.addCleanup(client.close)
                self.assertTrue(client.call("connect", nsp=NSP).get("connected"))

                # Sent at once: each answer is matched by its position, and the
                # wait for the payloads that get none is paid once.
                calls = [{"nsp": NSP, "event": "rpc", "args": [payload]} for payload, _ in ANSWERED]
                calls += [{"nsp": NSP, "event": "rpc", "args": [payload]} for payload in DROPPED]
                acks = client.call("burst", calls=calls, ack_timeout=1500)["acks"]
                self.assertEqual(acks[:len(ANSWERED)], [reply for _, reply in ANSWERED])
                self.assertEqual(acks[len(ANSWERED):], [None] * len(DROPPED))
                # The error object carries no "data" and the reply keeps its
                # field order.
                self.assertEqual(list(acks[0]), ["jsonrpc", "id", "error"])

                # The socket still serves requests after the dropped payloads.
                ack = client.rpc(NSP, {"jsonrpc": "2.0", "id": 30, "method": "x"}).get("ack")
                self.assertEqual(ack, unsupported(30, "x"))

                # A key given twice is no request either (a raw packet: no
                # library writes one); the request after it is answered.
                session = Polling(server.port, parser)
                session.send(CONNECT, NSP)
                self.assertEqual(session.receive()[0]["nsp"], NSP)
                twice = [("jsonrpc", "2.0"), ("id", 31), ("method", "view.get"), ("method", "view.get")]
                once = [("jsonrpc", "2.0"), ("id", 32), ("method", "view.get")]
                session.post(rpc_with_pairs(parser, NSP, twice, 1), rpc_with_pairs(parser, NSP, once, 2))
                self.assertEqual([(p["type"], p["id"]) for p in session.receive()], [(ACK, 2)])
                server.stop()


if __name__ == "__main__":
    unittest.main()
