"""The conversation routes from outside: create, list, metadata, transcript
reads and appends, the body rejections, and what survives a hard kill."""

import functools
import http.client
import json
import os
import resource
import signal
import socket
import subprocess
import threading
import time
import unittest
from unittest import mock

from harness import Server, ServerTestCase

JSON = {"Content-Type": "application/json"}


class ConversationServer(ServerTestCase):
    """Helpers over one shared server; each test uses its own ids."""

    def call(self, method, path, body=None, headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        status, hdrs, data = self.server.request(method, path, body=body,
                                                 headers=JSON if headers is None else headers)
        return status, hdrs, data

    def ok_json(self, method, path, body=None):
        status, hdrs, data = self.call(method, path, body)
        self.assertEqual(status, 200, data)
        self.assertEqual(hdrs["content-type"], "application/json")
        return json.loads(data)

    @property
    def root(self):
        return os.path.join(self.server.home, ".local", "share", "zel-rs", "conversations")

    def conv_dir(self, cid):
        return os.path.join(self.root, cid)


class CreateListMeta(ConversationServer):
    def test_create_forms_and_meta_file(self):
        meta = self.ok_json("POST", "/api/conversations", {
            "conversation_id": "__pad me__", "title": "T", "thread_id": "th1", "pinned": True,
            "settings": {"b": 1, "a": 2, "cwd": " /w "}, "label": "L"})
        self.assertEqual(meta["conversation_id"], "pad_me")
        self.assertEqual((meta["thread_id"], meta["provider_session_id"], meta["status"]), ("th1", "th1", "active"))
        self.assertTrue(meta["pinned"])
        self.assertNotIn("pinned_order", meta)
        self.assertEqual(meta["cwd"], "/w")
        self.assertEqual(meta["settings"], {"a": 2, "b": 1, "cwd": " /w ", "label": "L"})
        with open(os.path.join(self.conv_dir("pad_me"), "meta.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertFalse(text.endswith("\n"))
        self.assertTrue(text.startswith('{\n  "conversation_id": "pad_me",\n  "title": "T",\n'))
        # Keys come out in declaration order, nested free-form objects sorted.
        self.assertEqual(list(json.loads(text).keys()), [
            "conversation_id", "title", "thread_id", "provider_session_id", "cwd", "label", "pinned",
            "pending_approvals", "pending_approvals_revision", "status", "created_at", "updated_at", "settings",
            "draft_revision", "ask_user_msg_counter", "next_transcript_order_id", "transcript_line_count"])
        self.assertLess(text.index('"a": 2'), text.index('"b": 1'))
        self.assertEqual(os.stat(self.conv_dir("pad_me")).st_mode & 0o777, 0o700)

    def test_create_without_id_allocates_distinct_ids(self):
        ids = {self.ok_json("POST", "/api/conversations", {})["conversation_id"] for _ in range(5)}
        self.assertEqual(len(ids), 5)
        for cid in ids:
            self.assertRegex(cid, r"^conv_\d+_\d+$")

    def test_create_existing_keeps_counters(self):
        self.ok_json("POST", "/api/conversations", {"conversation_id": "keep"})
        for _ in range(3):
            self.ok_json("POST", "/api/conversations/keep/transcript", {"role": "user", "text": "hi"})
        again = self.ok_json("POST", "/api/conversations", {"conversation_id": "keep", "title": "new"})
        self.assertEqual(again["next_transcript_order_id"], 3)
        self.assertEqual(again["transcript_line_count"], 3)
        row = self.ok_json("POST", "/api/conversations/keep/transcript", {"role": "user", "text": "x"})
        self.assertEqual(row["order_id"], 3)

    def test_meta_of_unknown_id_is_a_written_draft(self):
        meta = self.ok_json("GET", "/api/conversations/fresh%20one/meta")
        self.assertEqual(meta["conversation_id"], "fresh_one")
        self.assertEqual(meta["status"], "draft")
        self.assertEqual(list(meta.keys()), [
            "conversation_id", "pinned", "pending_approvals", "pending_approvals_revision", "status", "created_at",
            "updated_at", "settings", "draft_revision", "ask_user_msg_counter", "next_transcript_order_id",
            "transcript_line_count"])
        self.assertTrue(os.path.exists(os.path.join(self.conv_dir("fresh_one"), "meta.json")))
        self.assertEqual(self.ok_json("GET", "/api/conversations/fresh_one/meta"), meta)

    def test_dot_ids_are_refused_and_write_nothing(self):
        for path in ("/api/conversations/%2E%2E/meta", "/api/conversations/%2E/meta",
                     "/api/conversations/%2E%2E/transcript"):
            with self.subTest(path=path):
                status, hdrs, body = self.call("GET", path)
                self.assertEqual(status, 400)
                self.assertEqual(body, b"Invalid URL: invalid conversation id")
        status, _, _ = self.call("POST", "/api/conversations/%2E%2E/transcript", {"role": "user"})
        self.assertEqual(status, 400)
        status, _, body = self.call("POST", "/api/conversations", {"conversation_id": ".."})
        self.assertEqual(status, 500)
        self.assertEqual(body, b'{"error":"invalid conversation id","ok":false}')
        data_dir = os.path.dirname(self.root)
        self.assertFalse(os.path.exists(os.path.join(data_dir, "meta.json")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "meta.json")))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(data_dir), "meta.json")))


class ListOrder(unittest.TestCase):
    """List order and a corrupt record, on a server of its own."""

    def test_pins_recency_and_corrupt(self):
        server = Server().start()
        try:
            def post(path, body):
                status, _, data = server.request("POST", path, body=json.dumps(body), headers=JSON)
                self.assertEqual(status, 200, data)
                return json.loads(data)

            post("/api/conversations", {"conversation_id": "old"})
            time.sleep(0.01)
            post("/api/conversations", {"conversation_id": "pin", "pinned": True})
            time.sleep(0.01)
            post("/api/conversations", {"conversation_id": "new"})
            root = os.path.join(server.home, ".local", "share", "zel-rs", "conversations")
            os.makedirs(os.path.join(root, "broken"))
            with open(os.path.join(root, "broken", "meta.json"), "w") as f:
                f.write("{")
            os.makedirs(os.path.join(root, "empty_dir"))
            with open(os.path.join(root, "stray_file"), "w") as f:
                f.write("x")
            time.sleep(0.01)
            post("/api/conversations/old/transcript", {"role": "user", "text": "bump"})
            status, hdrs, data = server.request("GET", "/api/conversations")
            self.assertEqual(status, 200)
            items = json.loads(data)
            ids = [i["conversation_id"] for i in items]
            self.assertEqual(ids[0], "pin")
            self.assertEqual(ids.index("old") < ids.index("new"), True)
            broken = next(i for i in items if i["conversation_id"] == "broken")
            self.assertEqual((broken["status"], broken["integrity"]), ("corrupt", "corrupt"))
            self.assertTrue(broken["integrity_error"].startswith("invalid conversation meta " + root))
            self.assertNotIn("transcript_line_count", broken)
            self.assertEqual(list(broken.keys())[-2:], ["integrity", "integrity_error"])
            self.assertNotIn("empty_dir", ids)
            self.assertNotIn("stray_file", ids)
            # The corrupt file is left as it was.
            with open(os.path.join(root, "broken", "meta.json")) as f:
                self.assertEqual(f.read(), "{")
        finally:
            server.stop()
            server.close()


class Transcript(ConversationServer):
    def test_append_stamps_and_updates_meta(self):
        row = self.ok_json("POST", "/api/conversations/t1/transcript",
                           {"z": 1, "role": "assistant", "text": " " + "é" * 500, "id": "m1", "a": True})
        self.assertEqual(row["conversation_id"], "t1")
        self.assertEqual(row["order_id"], 0)
        self.assertRegex(row["ts"], r"^unix_ms:\d+$")
        self.assertEqual(row["projection_card_id"], "assistant:m1")
        self.assertEqual(row["projection_card_op"], "create")
        keys = list(row.keys())
        self.assertEqual(keys, sorted(keys))
        own = self.ok_json("POST", "/api/conversations/t1/transcript",
                           {"role": "user", "text": "q", "order_id": 99, "ts": 5})
        self.assertEqual((own["order_id"], own["ts"]), (99, 5))
        meta = self.ok_json("GET", "/api/conversations/t1/meta")
        self.assertEqual((meta["next_transcript_order_id"], meta["transcript_line_count"]), (2, 2))
        self.assertEqual(meta["status"], "active")
        self.assertEqual(meta["last_preview"], {"text": "q", "type": "message"})
        rows = self.ok_json("GET", "/api/conversations/t1/transcript")
        self.assertEqual(len(rows), 2)
        self.assertNotIn("projection_card_id", rows[0])
        self.assertEqual(rows[0]["text"], " " + "é" * 500)
        with open(os.path.join(self.conv_dir("t1"), "transcript.jsonl"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[-1], "")
        self.assertTrue(lines[0].startswith('{"a":true,"conversation_id":"t1","id":"m1"'))
        first = self.ok_json("GET", "/api/conversations/t1/meta")
        self.assertNotIn("projection_card_id", json.dumps(first))

    def test_preview_keeps_400_characters(self):
        self.ok_json("POST", "/api/conversations/pv/transcript", {"role": "assistant", "text": "ü" * 500})
        meta = self.ok_json("GET", "/api/conversations/pv/meta")
        self.assertEqual(meta["last_preview"], {"text": "ü" * 400, "type": "assistant"})

    def test_non_object_rows_are_refused_and_write_nothing(self):
        for body in ([1], '"s"', "3"):
            with self.subTest(body=body):
                status, hdrs, data = self.call("POST", "/api/conversations/no_obj/transcript", body)
                self.assertEqual(status, 500)
                self.assertEqual(hdrs["content-type"], "application/json")
                self.assertEqual(data, b'{"error":"transcript entry must be a JSON object","ok":false}')
        self.assertFalse(os.path.exists(self.conv_dir("no_obj")))

    def test_empty_and_broken_transcripts(self):
        self.assertEqual(self.ok_json("GET", "/api/conversations/none_yet/transcript"), [])
        os.makedirs(self.conv_dir("bad_rows"))
        with open(os.path.join(self.conv_dir("bad_rows"), "transcript.jsonl"), "w") as f:
            f.write('{"a":1}\n{\n')
        status, _, data = self.call("GET", "/api/conversations/bad_rows/transcript")
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(data), {"error": "invalid transcript JSONL row", "ok": False})
        self.assertTrue(data.startswith(b'{"error":'))

    def test_hand_edits_crlf_blank_lines_and_torn_row(self):
        self.ok_json("POST", "/api/conversations/hand/transcript", {"role": "user", "text": "one"})
        path = os.path.join(self.conv_dir("hand"), "transcript.jsonl")
        with open(path, "ab") as f:
            f.write(b'\r\n   \n{"role":"assistant","id":"x","text":"by hand","order_id":7}\r\n\n')
        rows = self.ok_json("GET", "/api/conversations/hand/transcript")
        self.assertEqual([r.get("text") for r in rows], ["one", "by hand"])
        row = self.ok_json("POST", "/api/conversations/hand/transcript", {"role": "assistant", "id": "x", "text": "2"})
        # The index was rebuilt from the whole file: the hand row made the card.
        self.assertEqual((row["projection_card_id"], row["projection_card_version"]), ("assistant:x", 2))
        self.assertEqual(row["projection_card_op"], "update")
        self.assertEqual(row["order_id"], 8)
        meta = self.ok_json("GET", "/api/conversations/hand/meta")
        self.assertEqual(meta["transcript_line_count"], 3)
        # A last line without its newline gets one before the next row.
        with open(path, "ab") as f:
            f.write(b'{"role":"user","text":"no newline"}')
        self.ok_json("POST", "/api/conversations/hand/transcript", {"role": "user", "text": "after"})
        rows = self.ok_json("GET", "/api/conversations/hand/transcript")
        self.assertEqual([r.get("text") for r in rows][-2:], ["no newline", "after"])
        # A row cut short (a writer killed mid-write) is cut off before the
        # next row, whatever its length; the rows before it stay.
        for torn in (b'{"role":"user","te', b'{"role":"user","text":"' + b"y" * 40000):
            before = [r.get("text") for r in self.ok_json("GET", "/api/conversations/hand/transcript")]
            with open(path, "ab") as f:
                f.write(torn)
            self.ok_json("POST", "/api/conversations/hand/transcript", {"role": "user", "text": "mended"})
            rows = self.ok_json("GET", "/api/conversations/hand/transcript")
            self.assertEqual([r.get("text") for r in rows], before + ["mended"])


class Rejections(ConversationServer):
    def test_body_rejections(self):
        big_ok = '{"role":"user"}'.ljust(2097152)
        cases = [
            ("POST", "/api/conversations", "{}", {"Content-Type": "text/plain"}, 415,
             "Expected request with `Content-Type: application/json`"),
            ("POST", "/api/conversations", "{}", {}, 415, "Expected request with `Content-Type: application/json`"),
            ("POST", "/api/conversations", "{", JSON, 400, "Failed to parse the request body as JSON: "),
            ("POST", "/api/conversations/r1/transcript", '{"a":1} {"b":2}', JSON, 400,
             "Failed to parse the request body as JSON: "),
            ("POST", "/api/conversations", '{"title":1}', JSON, 422,
             "Failed to deserialize the JSON body into the target type: "),
            ("POST", "/api/conversations", '{"title":"a","title":"b"}', JSON, 422,
             "Failed to deserialize the JSON body into the target type: duplicate field `title`"),
            ("POST", "/api/conversations", '{"pinned":"yes"}', JSON, 422,
             "Failed to deserialize the JSON body into the target type: "),
            ("POST", "/api/conversations", '{"settings":[]}', JSON, 422,
             "Failed to deserialize the JSON body into the target type: "),
        ]
        for method, path, body, headers, want, text in cases:
            with self.subTest(path=path, body=body[:30], want=want):
                status, hdrs, data = self.server.request(method, path, body=body, headers=headers)
                self.assertEqual(status, want, data[:200])
                self.assertEqual(hdrs["content-type"], "text/plain; charset=utf-8")
                self.assertTrue(data.decode().startswith(text), data[:200])
        # One byte over the limit: the server answers before the body is sent.
        body = (big_ok + " ").encode()
        head = ("POST /api/conversations/r1/transcript HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as c:
            c.sendall(head)
            try:
                c.sendall(body)
            except OSError:
                pass
            reply = b""
            while chunk := c.recv(65536):
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:100])
        self.assertTrue(reply.endswith(b"\r\n\r\nFailed to buffer the request body: length limit exceeded"))
        self.assertFalse(os.path.exists(self.conv_dir("r1")))
        # Exactly the limit is read; JSON subtypes and parameters are accepted.
        for ct in ("application/json; charset=utf-8", "application/vnd.example+json"):
            status, _, data = self.server.request("POST", "/api/conversations/r2/transcript", body=big_ok,
                                                  headers={"Content-Type": ct})
            self.assertEqual(status, 200, data[:200])

    def test_method_and_path_misses(self):
        for method, path in (("PUT", "/api/conversations"), ("DELETE", "/api/conversations/x/meta"),
                             ("POST", "/api/conversations/x/meta"), ("PUT", "/api/conversations/x/transcript")):
            with self.subTest(method=method, path=path):
                status, _, _ = self.call(method, path)
                self.assertEqual(status, 405)
        status, _, _ = self.call("GET", "/api/conversations/")
        self.assertEqual(status, 404)

    def test_invalid_utf8_path(self):
        status, _, data = self.call("GET", "/api/conversations/%FF/meta")
        self.assertEqual(status, 400)
        self.assertEqual(data, b"Invalid URL: Invalid UTF-8 in `conversation_id`")


def compact(row):
    """A row as the server writes it: compact, keys sorted, UTF-8 as is."""
    return json.dumps(row, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


class Faults(ConversationServer):
    def test_deep_bodies_are_refused_and_the_server_lives(self):
        deep = "[" * 60000 + "]" * 60000
        for path, body in (("/api/conversations/deep/transcript", deep),
                           ("/api/conversations/deep/transcript", '{"role":"user","x":' + deep + "}"),
                           ("/api/conversations", '{"conversation_id":"deep","settings":{"x":' + deep + "}}")):
            with self.subTest(path=path, body=body[:30]):
                status, hdrs, data = self.call("POST", path, body)
                self.assertEqual(status, 400, data[:200])
                self.assertEqual(data, b"Failed to parse the request body as JSON: nesting depth exceeds 128")
        status, _, _ = self.call("GET", "/api/health")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(self.conv_dir("deep")))
        # As deep as allowed is stored and read back.
        row = {"role": "user", "x": json.loads("[" * 127 + "]" * 127)}
        self.ok_json("POST", "/api/conversations/deep_ok/transcript", row)
        self.assertEqual(self.ok_json("GET", "/api/conversations/deep_ok/transcript")[0]["x"], row["x"])

    def test_ids_longer_than_a_file_name_are_refused(self):
        long_id, longest = "x" * 256, "y" * 255
        for method, path in (("GET", f"/api/conversations/{long_id}/meta"),
                             ("GET", f"/api/conversations/{long_id}/transcript"),
                             ("POST", f"/api/conversations/{long_id}/transcript")):
            with self.subTest(method=method):
                status, _, data = self.call(method, path, {"role": "user"} if method == "POST" else None)
                self.assertEqual((status, data), (400, b"Invalid URL: invalid conversation id"))
        status, _, data = self.call("POST", "/api/conversations", {"conversation_id": long_id})
        self.assertEqual((status, data), (500, b'{"error":"invalid conversation id","ok":false}'))
        self.assertFalse(any(name.startswith("x") for name in os.listdir(self.root)))
        self.ok_json("POST", f"/api/conversations/{longest}/transcript", {"role": "user"})
        self.assertEqual(self.ok_json("GET", f"/api/conversations/{longest}/meta")["transcript_line_count"], 1)

    def test_stale_temp_file_goes_at_the_next_append(self):
        self.ok_json("POST", "/api/conversations/tmpfiles/transcript", {"role": "user"})
        stale = os.path.join(self.conv_dir("tmpfiles"), "meta.json.tmp-00000000deadbeef")
        with open(stale, "w") as f:
            f.write("{")
        old = time.time() - 300
        os.utime(stale, (old, old))
        self.ok_json("POST", "/api/conversations/tmpfiles/transcript", {"role": "user"})
        self.assertFalse(os.path.exists(stale))


class StreamedTranscript(ConversationServer):
    def test_rows_as_stored_by_hand_come_back_in_the_old_form(self):
        """A transcript of hand-edited rows, several pieces long, answers the
        same bytes as a whole-file read did: each row compact, keys sorted."""
        rows, lines = [], []
        for i in range(6000):
            text = f"caf\u00e9 \u20ac \u263a row {i} " + "\u00fc" * (i % 40) + ' "q" \\ \t'
            row = {"z": i, "role": "assistant" if i % 2 else "user", "text": text, "a": [1, 2.5, None, True, {"k": "v"}]}
            rows.append(row)
            if i % 3 == 0:
                lines.append(json.dumps(row, ensure_ascii=True, indent=None) + "\r\n")
            elif i % 3 == 1:
                lines.append("  " + json.dumps(row, ensure_ascii=False, separators=(" , ", " : ")) + "\n")
            else:
                lines.append(compact(row) + "\n\n   \n")
        body = "".join(lines)
        body = body.rstrip("\n ")  # the last row without its newline
        os.makedirs(self.conv_dir("hand_big"))
        with open(os.path.join(self.conv_dir("hand_big"), "transcript.jsonl"), "w", encoding="utf-8") as f:
            f.write(body)
        expected = ("[" + ",".join(compact(r) for r in rows) + "]").encode()
        self.assertGreater(len(expected), 8 * 65536)
        status, hdrs, data = self.call("GET", "/api/conversations/hand_big/transcript")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["content-type"], "application/json")
        self.assertEqual(data, expected)
        # A small one is the same whole array.
        self.ok_json("POST", "/api/conversations/small/transcript", {"role": "user", "text": "é"})
        status, _, data = self.call("GET", "/api/conversations/small/transcript")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(data)[0]["text"], "é")
        self.assertTrue(data.startswith(b"[{") and data.endswith(b"}]"))

    def test_rows_appended_during_a_download_wait_for_the_next_one(self):
        path = os.path.join(self.conv_dir("moving"), "transcript.jsonl")
        os.makedirs(self.conv_dir("moving"))
        with open(path, "w") as f:
            for i in range(20000):
                f.write(compact({"role": "user", "n": i, "pad": "x" * 50}) + "\n")
        conn = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        try:
            conn.sendall(b"GET /api/conversations/moving/transcript HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Connection: close\r\n\r\n")
            first = conn.recv(1024)
            self.assertTrue(first.startswith(b"HTTP/1.1 200 "), first[:100])
            # Appends go through while the download is under way.
            for _ in range(5):
                self.ok_json("POST", "/api/conversations/moving/transcript", {"role": "user"})
            data = first
            while chunk := conn.recv(65536):
                data += chunk
        finally:
            conn.close()
        body = data.split(b"\r\n\r\n", 1)[1]
        if b"transfer-encoding: chunked" in data.split(b"\r\n\r\n", 1)[0].lower():
            body = dechunk(body)
        self.assertEqual(len(json.loads(body)), 20000)
        self.assertEqual(len(self.ok_json("GET", "/api/conversations/moving/transcript")), 20005)


    def test_a_broken_row_after_the_first_piece_ends_the_connection(self):
        os.makedirs(self.conv_dir("broken_late"))
        with open(os.path.join(self.conv_dir("broken_late"), "transcript.jsonl"), "w") as f:
            for i in range(3000):
                f.write(compact({"role": "user", "n": i, "pad": "x" * 50}) + "\n")
            f.write("{broken\n")
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        try:
            conn.request("GET", "/api/conversations/broken_late/transcript")
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            self.assertEqual(res.getheader("transfer-encoding"), "chunked")
            # Cut short or reset, never a clean end.
            with self.assertRaises((http.client.IncompleteRead, ConnectionResetError)):
                res.read()
        finally:
            conn.close()
        # Within the first piece the error is still the usual answer.
        os.makedirs(self.conv_dir("broken_early"))
        with open(os.path.join(self.conv_dir("broken_early"), "transcript.jsonl"), "w") as f:
            f.write(compact({"role": "user"}) + "\n{broken\n")
        status, _, data = self.call("GET", "/api/conversations/broken_early/transcript")
        self.assertEqual((status, json.loads(data)), (500, {"error": "invalid transcript JSONL row", "ok": False}))


def dechunk(body):
    out = b""
    while True:
        size_line, body = body.split(b"\r\n", 1)
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


class FailedRecordWrite(unittest.TestCase):
    """Rows on disk stand when their record cannot be written (a full disk,
    simulated by a file size limit on the server process)."""

    def test_appends_succeed_and_the_record_catches_up_after_restart(self):
        # Writes past the limit must fail with EFBIG rather than raise
        # SIGXFSZ: the server starts with the signal ignored (an ignored
        # signal stays ignored across exec; Popen would restore it).
        previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        keep_ignored = functools.partial(subprocess.Popen, restore_signals=False)
        try:
            with mock.patch.object(subprocess, "Popen", keep_ignored):
                server = Server().start()
        finally:
            signal.signal(signal.SIGXFSZ, previous)
        try:
            def post(path, body):
                status, _, data = server.request("POST", path, body=json.dumps(body), headers=JSON)
                self.assertEqual(status, 200, data)
                return json.loads(data)

            # A record far larger than the rows: only its write hits the limit.
            post("/api/conversations", {"conversation_id": "full", "title": "t" * 3000})
            post("/api/conversations/full/transcript", {"role": "user", "text": "before"})
            root = os.path.join(server.home, ".local", "share", "zel-rs", "conversations", "full")
            with open(os.path.join(root, "meta.json"), encoding="utf-8") as f:
                record = f.read()
            soft, hard = resource.prlimit(server.proc.pid, resource.RLIMIT_FSIZE)
            resource.prlimit(server.proc.pid, resource.RLIMIT_FSIZE, (1024, hard))
            try:
                for i in range(1, 5):
                    self.assertEqual(post("/api/conversations/full/transcript", {"role": "user"})["order_id"], i)
            finally:
                resource.prlimit(server.proc.pid, resource.RLIMIT_FSIZE, (soft, hard))
            with open(os.path.join(root, "meta.json"), encoding="utf-8") as f:
                self.assertEqual(f.read(), record)
            self.assertFalse([n for n in os.listdir(root) if n.startswith("meta.json.tmp-")])
            server.wait_for_log("the conversation meta could not be written")

            server.stop()
            for stream in (server.proc.stdout, server.proc.stderr):
                stream.close()
            server.proc = None
            server.start()
            status, _, data = server.request("GET", "/api/conversations/full/meta")
            meta = json.loads(data)
            self.assertEqual((meta["transcript_line_count"], meta["next_transcript_order_id"]), (5, 5))
            status, _, data = server.request("GET", "/api/conversations/full/transcript")
            self.assertEqual([r["order_id"] for r in json.loads(data)], [0, 1, 2, 3, 4])
            self.assertEqual(post("/api/conversations/full/transcript", {"role": "user"})["order_id"], 5)
        finally:
            server.stop()
            server.close()


class HardKill(unittest.TestCase):
    """SIGKILL in the middle of a stream of appends loses no consistency."""

    def test_kill_during_appends(self):
        server = Server().start()
        try:
            stop = threading.Event()
            errors = []

            def writer(n):
                i = 0
                while not stop.is_set():
                    try:
                        server.request("POST", "/api/conversations/crash/transcript",
                                       body=json.dumps({"role": "user", "text": f"w{n}-{i}" + "x" * 3000}),
                                       headers=JSON)
                    except OSError:
                        return
                    except Exception as e:  # noqa: BLE001 - any failure ends the writer
                        errors.append(e)
                        return
                    i += 1

            threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            time.sleep(1.0)
            server.proc.send_signal(signal.SIGKILL)
            server.proc.wait()
            stop.set()
            for t in threads:
                t.join(10)
            root = os.path.join(server.home, ".local", "share", "zel-rs", "conversations", "crash")
            with open(os.path.join(root, "transcript.jsonl"), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
            # The kill may stop a row's write part way (the system can end a
            # write at any page): only a last line without its newline may be
            # cut short, and the next append cuts it off (checked below).
            rows = [json.loads(line) for line in lines[:-1] if line.strip()]
            try:
                rows += [json.loads(lines[-1])] if lines[-1].strip() else []
            except ValueError:
                pass
            self.assertGreater(len(rows), 10)
            with open(os.path.join(root, "meta.json"), encoding="utf-8") as f:
                json.load(f)
            top = max(r["order_id"] for r in rows)
            self.assertEqual(sorted(r["order_id"] for r in rows), list(range(top + 1)))

            for stream in (server.proc.stdout, server.proc.stderr):
                stream.close()
            server.proc = None
            server.start()
            status, _, data = server.request("POST", "/api/conversations/crash/transcript",
                                             body='{"role":"user","text":"after"}', headers=JSON)
            self.assertEqual(status, 200, data)
            self.assertEqual(json.loads(data)["order_id"], top + 1)
            status, _, data = server.request("GET", "/api/conversations/crash/transcript")
            self.assertEqual(status, 200, data)
            self.assertEqual([r["order_id"] for r in json.loads(data)], list(range(top + 2)))
            status, _, data = server.request("GET", "/api/conversations/crash/meta")
            meta = json.loads(data)
            self.assertEqual(meta["transcript_line_count"], len(rows) + 1)
            self.assertEqual(meta["next_transcript_order_id"], top + 2)
        finally:
            server.stop()
            server.close()


if __name__ == "__main__":
    unittest.main()
