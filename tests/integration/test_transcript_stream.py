"""The transcript WebSocket (/ws/transcript) from outside, with the npm ws
client and notepack.io: the hello and its fatal errors, errors that leave a
session serving, a client replaced by a newer connection, the transport
switched off, shell output windows, and card windows over transcripts
appended through the conversation routes."""

import base64
import json
import os
import struct
import unittest

from harness import NodePeer, Server, ServerTestCase

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "transcript_client.js")
JSON = {"Content-Type": "application/json"}


class StreamCase(ServerTestCase):
    """One server, one Node peer per test; sockets under names."""

    def setUp(self):
        self.peer = NodePeer(CLIENT, "transcript client")
        self.addCleanup(self.peer.close)

    def open(self, name):
        reply = self.peer.call("open", name=name, url=f"ws://127.0.0.1:{self.server.port}/ws/transcript")
        self.assertTrue(reply.get("opened"), reply)

    def send(self, name, frame=None, raw=None, text=None):
        if raw is not None:
            raw = base64.b64encode(raw).decode()
        self.peer.call("send", name=name, frame=frame, raw=raw, text=text)

    def take(self, name, count=1, timeout=5000):
        return self.peer.call("take", name=name, count=count, timeout=timeout)

    def frame(self, name, timeout=5000):
        got = self.take(name, 1, timeout)
        self.assertTrue(got["frames"], f"no frame on {name}: {got}")
        return got["frames"][0]

    def hello(self, name, client_id, conversation=None, gzip=None):
        self.open(name)
        payload = {"protocol": 1, "client_id": client_id}
        if conversation is not None:
            payload["conversation_id"] = conversation
        if gzip is not None:
            payload["supports_gzip"] = gzip
        self.send(name, [1, payload])
        reply = self.frame(name)
        self.assertEqual(reply["tag"], 2, reply)
        return reply["payload"]

    def assert_fatal_and_closed(self, name, code, message):
        got = self.take(name, count=2, timeout=5000)
        self.assertTrue(got["closed"], got)
        self.assertEqual(len(got["frames"]), 1, got)
        frame = got["frames"][0]
        self.assertEqual((frame["tag"], frame["flags"]), (255, 0))
        self.assertEqual(frame["payload"], {"code": code, "message": message, "fatal": True})

    def append(self, conversation, row):
        status, _, data = self.server.request("POST", f"/api/conversations/{conversation}/transcript",
                                              body=json.dumps(row), headers=JSON)
        self.assertEqual(status, 200, data)
        return json.loads(data)


class Hello(StreamCase):
    def test_hello_reply(self):
        reply = self.hello("a", "  abc  ")
        self.assertEqual(set(reply), {"protocol", "server_epoch", "client_id", "gzip"})
        self.assertEqual((reply["protocol"], reply["client_id"], reply["gzip"]), (1, "abc", False))
        pid, ns = reply["server_epoch"].split("-")
        self.assertEqual(int(pid), self.server.proc.pid)
        self.assertRegex(ns, r"^[1-9][0-9]{18,}$")
        again = self.hello("b", "other", gzip=True)
        self.assertEqual(again["server_epoch"], reply["server_epoch"], "one epoch per process")
        self.assertTrue(again["gzip"])
        self.assertFalse(self.hello("c", "third", gzip=1)["gzip"], "only the boolean true asks for gzip")

    def test_first_frame_failures_are_fatal(self):
        cases = [
            ("text first", {"text": "hello"}, "hello_required", "First frame must be binary hello"),
            ("window request first", {"frame": [3, {"request_id": "r", "conversation_id": "c", "action": "tail"}]},
             "invalid_hello", "first frame must be client hello"),
            ("compressed", {"raw": b"\x01\x01\x92\x01\x80"}, "invalid_hello", "compressed client frames are not supported"),
            ("too short", {"raw": b"\x01\x00"}, "invalid_hello", "transcript frame is too short"),
            ("protocol 2", {"frame": [1, {"protocol": 2, "client_id": "c"}]}, "invalid_hello",
             "unsupported transcript protocol"),
            ("blank client id", {"frame": [1, {"protocol": 1, "client_id": "   "}]}, "invalid_hello",
             "client_id is required"),
            ("long client id", {"frame": [1, {"protocol": 1, "client_id": "x" * 161}]}, "invalid_hello",
             "client_id is too long"),
        ]
        for i, (name, first, code, message) in enumerate(cases):
            with self.subTest(name):
                sock = f"s{i}"
                self.open(sock)
                self.send(sock, **first)
                self.assert_fatal_and_closed(sock, code, message)
        self.assertEqual(self.hello("ok", "x" * 160)["client_id"], "x" * 160)


class DisconnectLog(StreamCase):
    server_env = {"SPDLOG_LEVEL": "debug"}

    def test_logged_once_per_attached_session(self):
        self.open("refused")
        self.send("refused", text="no hello")
        self.assert_fatal_and_closed("refused", "hello_required", "First frame must be binary hello")
        self.hello("attached", "logged-client")
        self.peer.call("close", name="attached")
        self.server.wait_for_log("transcript stream disconnected")
        lines = [l for l in self.server.log_text().splitlines() if "transcript stream disconnected" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("client_id=logged-client", lines[0])
        self.assertIn("connection_id=", lines[0])


class Serving(StreamCase):
    def test_errors_that_leave_the_session_serving(self):
        self.hello("a", "serving")
        self.send("a", text="not binary")
        self.send("a", raw=b"\x01\x00")
        self.send("a", raw=b"\x01\x00\xc1")  # 0xc1 is never used in MessagePack
        self.send("a", frame=[1, {"protocol": 1, "client_id": "serving"}])
        self.send("a", frame=[3, {"request_id": "r", "conversation_id": "c", "action": "Tail"}])
        self.send("a", frame=[3, {"request_id": "r", "conversation_id": "c", "action": "tail"}, "extra"])
        got = self.take("a", count=6)
        self.assertFalse(got["closed"])
        errors = [(f["tag"], f["payload"]["code"], f["payload"]["request_id"], f["payload"]["fatal"])
                  for f in got["frames"]]
        self.assertEqual(errors, [(255, "binary_required", None, False), (255, "invalid_frame", None, False),
                                  (255, "invalid_frame", None, False), (255, "invalid_request", None, False),
                                  (255, "invalid_request", None, False), (255, "invalid_request", None, False)])
        messages = [f["payload"]["message"] for f in got["frames"]]
        self.assertEqual(messages[0], "Transcript WebSocket accepts binary MessagePack frames only")
        self.assertEqual(messages[1], "transcript frame is too short")
        self.assertEqual(messages[3:], ["unsupported client frame tag: 1", "invalid projection action: Tail",
                                        "transcript frame must contain tag and payload"])
        # Still serving.
        self.send("a", frame=[7, {"request_id": "still"}])
        self.assertEqual(self.frame("a")["payload"]["request_id"], "still")

    def test_a_newer_connection_supersedes_the_older(self):
        self.hello("old", "same-client")
        self.hello("new", "same-client")
        notice = self.frame("old")
        self.assertEqual((notice["tag"], notice["payload"]),
                         (255, {"code": "client_superseded",
                                "message": "A newer transcript stream connection replaced this client",
                                "fatal": True}))
        # The older session's next window request ends it, without a frame.
        self.send("old", frame=[3, {"request_id": "r", "conversation_id": "c", "action": "tail"}])
        got = self.take("old", count=1, timeout=5000)
        self.assertEqual(got["frames"], [])
        self.assertTrue(got["closed"])
        # The newer one is unaffected.
        self.send("new", frame=[7, {"request_id": "new-still-here"}])
        self.assertEqual(self.frame("new")["payload"]["request_id"], "new-still-here")


class ShellWindows(StreamCase):
    def shell_fixture(self, conversation, output_id, lines):
        status, _, data = self.server.request("POST", "/api/conversations",
                                              body=json.dumps({"conversation_id": conversation}), headers=JSON)
        self.assertEqual(status, 200, data)
        folder = os.path.join(self.server.home, ".local", "share", "zel-rs", "conversations", conversation,
                              "shell-output")
        os.makedirs(folder, exist_ok=True)
        text, index = b"", b""
        for line in lines:
            index += struct.pack("<Q", len(text)) + bytes(8)
            text += line.encode() + b"\n"
        with open(os.path.join(folder, output_id + ".txt"), "wb") as f:
            f.write(text)
        with open(os.path.join(folder, output_id + ".idx"), "wb") as f:
            f.write(index)

    def test_shell_output_windows(self):
        output = "0123456789abcdef0123456789abcdef"  # output ids are 32 hex digits
        self.shell_fixture("sh", output, ["hello", "world"])
        self.hello("a", "shell")
        cases = [
            ("window", [7, {"request_id": " r1 ", "conversation_id": "sh", "output_id": output}], " r1 ", True),
            ("extra elements", [7, {"request_id": "r2", "conversation_id": "sh", "output_id": output}, "more"], "r2", True),
            ("missing output", [7, {"request_id": "r3", "conversation_id": "sh", "output_id": "f" * 32}], "r3", False),
            ("numeric request id", [7, {"request_id": 5, "conversation_id": "sh", "output_id": output}], "", True),
            ("no payload", [7], "", False),
        ]
        for name, frame, request_id, ok in cases:
            with self.subTest(name):
                self.send("a", frame=frame)
                answer = self.frame("a")
                self.assertEqual(answer["tag"], 8, answer)
                self.assertEqual(answer["payload"]["request_id"], request_id)
                if ok:
                    self.assertEqual(set(answer["payload"]), {"request_id", "result"}, answer)
                    result = answer["payload"]["result"]
                    self.assertIn("hello", result["text"])
                    self.assertEqual(result["total"], 2)
                else:
                    self.assertEqual(set(answer["payload"]), {"request_id", "error"})
                    self.assertTrue(answer["payload"]["error"].startswith("Shell output window failed: "),
                                    answer["payload"]["error"])


class TransportDisabled(StreamCase):
    server_env = {"ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc"}

    def test_one_fatal_frame_then_close(self):
        self.open("a")
        self.send("a", frame=[1, {"protocol": 1, "client_id": "c"}])
        self.assert_fatal_and_closed(
            "a", "transport_disabled", "Binary transcript streaming is disabled by ZEL_RS_TRANSCRIPT_TRANSPORT")


class CardWindows(StreamCase):
    """Card windows of transcripts appended through the conversation routes."""

    def request(self, name, request_id, conversation, action, **extra):
        payload = {"request_id": request_id, "conversation_id": conversation, "action": action, **extra}
        self.send(name, frame=[3, payload])
        return self.frame(name)

    def window(self, name, request_id, conversation, action, **extra):
        answer = self.request(name, request_id, conversation, action, **extra)
        self.assertIn(answer["tag"], (4, 5), answer)
        return answer

    def rows(self, conversation, count, text="row"):
        for i in range(count):
            self.append(conversation, {"role": "user", "id": f"m{i}", "text": f"{text} {i}"})

    @staticmethod
    def ids(answer):
        return [c["card_id"] for c in answer["payload"]["ordered_cards"]]

    @staticmethod
    def known(answer):
        return [[c["card_id"], c["version"]] for c in answer["payload"]["ordered_cards"]]

    def test_tail_older_newer(self):
        self.rows("win", 10)
        self.hello("a", "windows")
        tail = self.window("a", "t", "win", "tail", window_cards=4, shift_cards=2)
        p = tail["payload"]
        self.assertEqual(tail["tag"], 4)
        self.assertEqual((p["request_id"], p["conversation_id"], p["transport"]), ("t", "win", "stream"))
        self.assertEqual(self.ids(tail), [f"user:m{i}" for i in range(6, 10)])
        self.assertEqual((p["projection"]["start_card"], p["projection"]["end_card"],
                          p["projection"]["total_cards"], p["projection"]["at_tail"]), (6, 10, 10, True))
        self.assertEqual((p["frame"]["format"], p["frame"]["card_count"], p["frame"]["upsert_count"]),
                         ("card_recipes", 4, 4))
        self.assertEqual(p["live_projection"]["items"], [], "no live turn: the snapshot is empty")
        self.assertEqual(p["stream_sequence"], 0, "nothing published for this conversation")

        older = self.window("a", "o", "win", "older", window_cards=4, shift_cards=2,
                            known={"start_card": 6, "cards": self.known(tail)})
        p = older["payload"]
        self.assertEqual(older["tag"], 5)
        self.assertEqual(self.ids(older), [f"user:m{i}" for i in range(4, 8)])
        self.assertEqual(p["frame"]["format"], "card_delta")
        self.assertEqual(p["frame"]["upsert_count"], 2, "only the two cards the client lacks")
        self.assertEqual(sorted(c["card_id"] for c in p["cards"]), ["user:m4", "user:m5"])
        self.assertEqual(sorted(p["removed_card_ids"]), ["user:m8", "user:m9"])

        newer = self.window("a", "n", "win", "newer", window_cards=4, shift_cards=2,
                            known={"start_card": 4, "cards": self.known(older)})
        self.assertEqual(self.ids(newer), [f"user:m{i}" for i in range(6, 10)])
        self.assertEqual(newer["payload"]["frame"]["upsert_count"], 2)
        self.assertEqual(sorted(newer["payload"]["removed_card_ids"]), ["user:m4", "user:m5"])

    def test_known_cards_give_an_empty_upsert(self):
        self.rows("known", 3)
        self.hello("a", "known-client")
        first = self.window("a", "1", "known", "tail")
        again = self.window("a", "2", "known", "current", known={"start_card": 0, "cards": self.known(first)})
        self.assertEqual(again["tag"], 5)
        self.assertEqual((again["payload"]["cards"], again["payload"]["removed_card_ids"]), ([], []))
        self.assertEqual(again["payload"]["frame"]["upsert_count"], 0)
        self.assertEqual(self.ids(again), self.ids(first))

    def test_a_failed_projection_answers_the_request_and_the_session_goes_on(self):
        self.rows("fine", 1)
        self.hello("a", "failing")
        failed = self.request("a", "bad", "..", "tail")
        self.assertEqual(failed["tag"], 255, failed)
        self.assertEqual((failed["payload"]["request_id"], failed["payload"]["code"], failed["payload"]["fatal"]),
                         ("bad", "projection_failed", False))
        self.assertEqual(self.ids(self.window("a", "good", "fine", "tail")), ["user:m0"])

    def test_gzip_only_for_large_windows_of_clients_that_asked(self):
        big = "x" * 20000
        self.rows("large", 4, text=big)
        self.rows("small", 1)
        self.hello("gz", "gzip-client", gzip=True)
        self.hello("plain", "plain-client")
        self.assertEqual(self.window("gz", "1", "large", "tail")["flags"], 1)
        self.assertEqual(self.window("gz", "2", "small", "tail")["flags"], 0)
        plain = self.window("plain", "3", "large", "tail")
        self.assertEqual(plain["flags"], 0)
        self.assertGreater(plain["bytes"], 32768)


if __name__ == "__main__":
    unittest.main()
