"""The message log's live streams with real peers: the npm `ws` client on
"/ws" and socket.io-client on "/appserver" with the server's JSON and
MessagePack parsers."""

import json
import os
import subprocess
import threading
import time
import unittest

from harness import Server

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stoa_peers", "peer.js")
BOTH = {"__error": "Both 'who' and 'message' are required"}


def log_path(server):
    return os.path.join(server.home, ".cache", "zel-rs", "stoa", "agent_chat.log.jsonl")


def wait_until(predicate, timeout=5.0, step=0.02):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Peer:
    """One node process running stoa_peers/peer.js."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.replies = {}
        self.cond = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            reply = json.loads(line)
            with self.cond:
                self.replies[reply.pop("id")] = reply
                self.cond.notify_all()

    def call(self, op, timeout=15, **args):
        with self.cond:
            cid = self.next_id
            self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": cid, "op": op, **args}) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: cid in self.replies, timeout):
                raise AssertionError(f"peer gave no answer to {op}")
            reply = self.replies.pop(cid)
        if "fault" in reply:
            raise AssertionError(f"peer failed {op}: {reply['fault']}")
        return reply

    def close(self):
        try:
            self.call("close", timeout=5)
        except (AssertionError, OSError, ValueError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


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


if __name__ == "__main__":
    unittest.main()
