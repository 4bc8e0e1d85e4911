"""The message log's live streams with real peers: the npm `ws` client on
"/ws" and socket.io-client on "/appserver" with the server's JSON and
MessagePack parsers."""

import json
import os
import socket
import threading
import time
import unittest

from harness import MEMORY_FACTOR, NodePeer, Server, memory_bytes, wait_until
from test_stoa_http import open_fds, open_polls, read_answer

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stoa_peers", "peer.js")
BOTH = {"__error": "Both 'who' and 'message' are required"}


def log_path(server):
    return os.path.join(server.home, ".cache", "zel-rs", "stoa", "agent_chat.log.jsonl")


class Peer(NodePeer):
    """One node process running stoa_peers/peer.js."""

    def __init__(self):
        super().__init__(PEER, "peer")

    def call(self, op, timeout=15, **args):
        return super().call(op, timeout, **args)


class StreamTest(unittest.TestCase):
    parser = "msgpack"

    def setUp(self):
        self.server = Server(env={"STOA_SOCKETIO_SERIALIZER": self.parser}).start()
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        self.server.stop()
        self.server.close()

    def peer(self):
        p = Peer()
        self.peers.append(p)
        return p

    def http_post(self, who, message):
        status, _, body = self.server.request("POST", "/api/messages", json.dumps({"who": who, "message": message}),
                                              {"Content-Type": "application/json"})
        self.assertEqual(status, 201)
        return json.loads(body)

    def records(self):
        status, _, body = self.server.request("GET", "/api/messages")
        self.assertEqual(status, 200)
        return json.loads(body)

    def file_lines(self):
        with open(log_path(self.server), encoding="utf-8") as f:
            return f.read().splitlines()


class WebSocketStream(StreamTest):
    def frames(self, client, count):
        wait_until(lambda: len(client.call("frames")["frames"]) >= count)
        return client.call("frames")["frames"]

    def test_each_new_record_once_as_its_line(self):
        for i in range(3):
            self.http_post("ann", f"before {i}")
        url = f"ws://127.0.0.1:{self.server.port}/ws"
        first, second = self.peer(), self.peer()
        self.assertEqual(first.call("ws", url=url), {"open": True})
        self.assertEqual(second.call("ws", url=url), {"open": True})
        time.sleep(0.2)
        self.assertEqual(first.call("frames"), {"frames": [], "closed": None})

        self.http_post("bob", "  über \"quoted\"  ")
        # What a client sends is ignored; the stream goes on.
        first.call("send", text="hello server")
        appserver = self.peer()
        joined = appserver.call("sio", url=f"http://127.0.0.1:{self.server.port}", parser=self.parser)
        self.assertTrue(joined["connected"])
        ack = appserver.call("emit", event="post_log_message", args=[{"who": "cy", "message": "via socket.io"}],
                             ack=True)["ack"]
        self.assertEqual(ack["msg_num"], 5)
        # A delete is not streamed.
        self.assertEqual(self.server.request("DELETE", "/api/messages/1")[0], 200)
        self.http_post("dee", "last")

        lines = self.file_lines()
        want = [{"text": text, "binary": False} for text in lines[-3:]]
        for client in (first, second):
            self.assertEqual(self.frames(client, 3), want)
        time.sleep(0.2)
        for client in (first, second):
            self.assertEqual(client.call("frames"), {"frames": want, "closed": None})
        self.assertEqual(json.loads(want[0]["text"])["message"], "über \"quoted\"")

    def test_a_client_that_left_does_not_hold_up_the_others(self):
        url = f"ws://127.0.0.1:{self.server.port}/ws"
        leaving = self.peer()
        leaving.call("ws", url=url)
        leaving.close()
        self.peers.remove(leaving)
        staying = self.peer()
        staying.call("ws", url=url)
        for i in range(100):
            self.http_post("ann", str(i))
        frames = self.frames(staying, 100)
        self.assertEqual([json.loads(f["text"])["msg_num"] for f in frames], list(range(1, 101)))


def stalled_websocket(server):
    """A "/ws" client that completes the handshake and then never reads."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", server.port))
    sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return sock


class SlowWebSocketClient(StreamTest):
    def test_a_client_that_stops_reading_costs_bounded_memory(self):
        stalled = stalled_websocket(self.server)
        try:
            body = json.dumps({"who": "ann", "message": "x" * (256 * 1024)}).encode()
            request = (f"POST /api/messages HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n"
                       f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
            poster = socket.create_connection(("127.0.0.1", self.server.port))

            def post_big(count):
                for _ in range(count):
                    poster.sendall(request)
                    self.assertEqual(read_answer(poster)[0], 201)

            post_big(20)  # the allocator's pools are warm from here on
            before = memory_bytes(self.server)
            # 100 MiB of records go by while the client reads nothing: what is
            # held for it is the channel's ring (at most 16 MiB of lines and
            # their records), not a queue of its own.
            post_big(400)
            grown = memory_bytes(self.server) - before
            poster.close()
            self.assertLess(grown, 64 * 2**20 * MEMORY_FACTOR, f"{grown / 2**20:.0f} MiB more")
            # Everyone else is served as before.
            reader = self.peer()
            reader.call("ws", url=f"ws://127.0.0.1:{self.server.port}/ws")
            last = self.http_post("bob", "small")
            frames = wait_until(lambda: reader.call("frames")["frames"])
            self.assertEqual([json.loads(f["text"])["msg_num"] for f in frames], [last["msg_num"]])
        finally:
            stalled.close()


class AppserverJson(StreamTest):
    parser = "json"

    def connect_two(self):
        url = f"http://127.0.0.1:{self.server.port}"
        a, b = self.peer(), self.peer()
        self.assertTrue(a.call("sio", url=url, parser=self.parser, transports=["websocket"])["connected"])
        self.assertTrue(b.call("sio", url=url, parser=self.parser, transports=["polling", "websocket"])["connected"])
        return a, b

    def events(self, client, count):
        got = wait_until(lambda: len(client.call("events")["events"]) >= count)
        self.assertTrue(got, client.call("events"))
        return [args for args in client.call("events")["events"]]

    def test_posts_reach_every_socket(self):
        a, b = self.connect_two()
        over_http = self.http_post("ann", "over http")
        acked = a.call("emit", event="post_log_message",
                       args=[{"who": " bob ", "message": " with ack ", "extra": 1}], ack=True)["ack"]
        self.assertEqual(list(acked), ["message", "msg_num", "ts", "who"])
        self.assertEqual((acked["who"], acked["message"], acked["msg_num"]), ("bob", "with ack", 2))
        # Without an acknowledgement the record is stored and sent all the same.
        self.assertEqual(b.call("emit", event="post_log_message", args=[{"who": "cy", "message": "no ack"}],
                                ack=False), {})
        no_ack = wait_until(lambda: len(self.records()) == 3 and self.records()[2])
        self.assertEqual(no_ack["who"], "cy")
        self.assertEqual(self.server.request("DELETE", "/api/messages/1")[0], 200)
        last = self.http_post("dee", "after the delete")
        want = [[over_http], [acked], [no_ack], [last]]
        for client in (a, b):
            self.assertEqual(self.events(client, 4), want)
        time.sleep(0.2)
        for client in (a, b):
            self.assertEqual(client.call("events")["events"], want)

    def test_records_appended_at_once_arrive_in_file_order(self):
        # Several HTTP posters append at once, on several threads of the
        # blocking pool, while both clients post too: every socket still gets
        # every record once, in the order of the file.
        a, b = self.connect_two()
        errors = []

        def poster(who):
            try:
                for i in range(20):
                    self.http_post(who, f"m{i}")
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=poster, args=(f"p{n}",)) for n in range(4)]
        for t in threads:
            t.start()
        for i in range(5):
            a.call("emit", event="post_log_message", args=[{"who": "a", "message": f"a{i}"}], ack=False)
            b.call("emit", event="post_log_message", args=[{"who": "b", "message": f"b{i}"}], ack=False)
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        # The ten emits are not acknowledged: wait until they are in the file.
        wait_until(lambda: len(self.file_lines()) >= 90, timeout=10)
        in_file = [json.loads(line) for line in self.file_lines()]
        self.assertEqual(len(in_file), 90)
        for client in (a, b):
            self.assertEqual(self.events(client, 90), [[r] for r in in_file])

    def test_reads_and_refusals(self):
        a, _ = self.connect_two()
        posted = [self.http_post("ann", f"m{i}") for i in range(1, 6)]
        cases = [
            ([{"limit": 2}], posted[3:]),
            ([{"limit": "2"}], posted[3:]),
            ([{"limit": " +2 "}], posted[3:]),
            ([{"limit": 0}], posted),
            ([{"limit": -1}], posted),
            ([{"limit": "abc"}], posted),
            ([{"limit": 2.5}], posted),
            ([{"other": 1}], posted),
            (["not an object"], posted),
            ([], posted),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(a.call("emit", event="get_log_messages", args=args, ack=True)["ack"], want)
        for args in ([{"who": "   ", "message": "m"}], [{"who": 5, "message": "m"}], [{"who": "a"}],
                     [{"who": "a", "message": "\n\t"}], [], [["a", "m"]], ["text"]):
            with self.subTest(args=args):
                self.assertEqual(a.call("emit", event="post_log_message", args=args, ack=True)["ack"], BOTH)
        self.assertEqual(self.records(), posted)


class AppserverMsgpack(AppserverJson):
    parser = "msgpack"


class Shutdown(unittest.TestCase):
    """SIGTERM while long polls wait and Socket.IO clients are connected."""

    def test_open_polls_get_their_timeout_and_the_server_exits_at_once(self):
        server = Server(env={"STOA_SOCKETIO_SERIALIZER": "json"}).start()
        peers, polls = [], []
        try:
            status, _, _ = server.request("POST", "/api/messages", json.dumps({"who": "ann", "message": "m"}),
                                          {"Content-Type": "application/json"})
            self.assertEqual(status, 201)
            url = f"http://127.0.0.1:{server.port}"
            for transports in (["websocket"], ["polling"], ["polling", "websocket"]):
                peer = Peer()
                peers.append(peer)
                self.assertTrue(peer.call("sio", url=url, parser="json", transports=transports)["connected"])
            ws = Peer()
            peers.append(ws)
            self.assertEqual(ws.call("ws", url=f"ws://127.0.0.1:{server.port}/ws"), {"open": True})
            baseline = open_fds(server)
            polls = open_polls(server, 20, after=1, timeout_ms=600000)
            self.assertTrue(wait_until(lambda: open_fds(server) >= baseline + 20))
            time.sleep(0.3)

            code, took = server.stop()
            self.assertEqual(code, 0, server.log_text())
            self.assertLess(took, 1.0)
            # Each poll was answered as its time limit would have answered it.
            for sock in polls:
                self.assertEqual(read_answer(sock), (408, {"after_msg_num": 1, "error": "timeout"}))
        finally:
            for sock in polls:
                sock.close()
            for peer in peers:
                peer.close()
            server.close()


if __name__ == "__main__":
    unittest.main()
