"""The message log over HTTP, from outside: posting, listing, reading and
deleting records, the refusals with their exact bodies, the numbering repair
of a file written by hand, the long poll, and a delete cut short by a kill."""

import http.client
import json
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import Server, wait_until

JSON = {"Content-Type": "application/json"}
TEXT = "text/plain; charset=utf-8"
BOTH = {"error": "Both 'who' and 'message' are required"}


def log_path(server):
    return os.path.join(server.home, ".cache", "zel-rs", "stoa", "agent_chat.log.jsonl")


def line(num, who="ann", message="m", **extra):
    record = {"message": message, "msg_num": num, "ts": "unix_ms:1", "who": who, **extra}
    return json.dumps(record, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def seed(server, data):
    os.makedirs(os.path.dirname(log_path(server)), exist_ok=True)
    with open(log_path(server), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read_log(server):
    with open(log_path(server), "rb") as f:
        return f.read()


def open_polls(server, count, after=1, timeout_ms=600000):
    """`count` long polls on their own connections, sent and left waiting:
    the sockets, to read the answers from or to close."""
    body = json.dumps({"after_msg_num": after, "timeout_ms": timeout_ms}).encode()
    head = (f"POST /api/messages/await HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(head + body)
        socks.append(s)
    return socks


def read_answer(sock):
    """(status, JSON body) of the one answer on a socket."""
    res = http.client.HTTPResponse(sock)
    res.begin()
    return res.status, json.loads(res.read())


def open_fds(server):
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))


def cpu_seconds(server):
    """User plus system time the server has used so far."""
    with open(f"/proc/{server.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LogServer(unittest.TestCase):
    """A fresh server (and log) for each test."""

    seeded = None

    def setUp(self):
        self.server = Server()
        if self.seeded is not None:
            seed(self.server, self.seeded)
        self.server.start()

    def tearDown(self):
        self.server.stop()
        self.server.close()

    def call(self, method, path, body=None, headers=None, timeout=10):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
                headers = {**JSON, **(headers or {})}
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            ctype = res.getheader("content-type")
            return res.status, ctype, (json.loads(data) if ctype == "application/json" else data.decode())
        finally:
            conn.close()

    def post(self, who, message, **extra):
        status, _, body = self.call("POST", "/api/messages", {"who": who, "message": message, **extra})
        self.assertEqual(status, 201, body)
        return body

    def nums(self, query=""):
        status, _, body = self.call("GET", "/api/messages" + query)
        self.assertEqual(status, 200, body)
        return [r.get("msg_num") for r in body]


class Basics(LogServer):
    def test_post_list_read_delete(self):
        self.assertEqual(self.call("GET", "/api/messages"), (200, "application/json", []))
        before = int(time.time() * 1000)
        status, ctype, first = self.call("POST", "/api/messages",
                                         {"who": "  Zoë \n", "message": "\thello  wörld ", "extra": 1, "ts": "x"})
        after = int(time.time() * 1000)
        self.assertEqual((status, ctype), (201, "application/json"))
        self.assertEqual(list(first), ["message", "msg_num", "ts", "who"])
        self.assertEqual((first["who"], first["message"], first["msg_num"]), ("Zoë", "hello  wörld", 1))
        stamp = re.fullmatch(r"unix_ms:(\d+)", first["ts"])
        self.assertTrue(stamp and before <= int(stamp.group(1)) <= after, first["ts"])
        # The file holds the record as one compact line, keys sorted, UTF-8 as is.
        self.assertEqual(read_log(self.server),
                         f'{{"message":"hello  wörld","msg_num":1,"ts":"{first["ts"]}","who":"Zoë"}}\n'.encode())

        for i in range(2, 6):
            self.assertEqual(self.post("bob", f"m{i}")["msg_num"], i)
        for query, want in [("", [1, 2, 3, 4, 5]), ("?limit=2", [4, 5]), ("?limit=0", [1, 2, 3, 4, 5]),
                            ("?limit=10", [1, 2, 3, 4, 5]), ("?limit=%2B1&other=x", [5]), ("?limit=1&", [5])]:
            with self.subTest(query=query):
                self.assertEqual(self.nums(query), want)

        self.assertEqual(self.call("GET", "/api/messages/1"), (200, "application/json", first))
        self.assertEqual(self.call("DELETE", "/api/messages/3"), (200, "application/json", {"deleted": 3, "ok": True}))
        gone = (404, "application/json", {"error": "Message 3 not found"})
        self.assertEqual(self.call("GET", "/api/messages/3"), gone)
        self.assertEqual(self.call("DELETE", "/api/messages/3"), gone)
        self.assertEqual(self.nums(), [1, 2, 4, 5])
        # The highest number is free again once deleted.
        self.assertEqual(self.call("DELETE", "/api/messages/5")[0], 200)
        self.assertEqual(self.post("cy", "again")["msg_num"], 5)
        self.assertEqual(self.nums(), [1, 2, 4, 5])

    def test_refusals(self):
        self.post("ann", "one")
        cases = [
            # (method, path, body, headers) -> (status, content type, body)
            (("POST", "/api/messages", '{"who":"a","message":"b"}', {}),
             (415, TEXT, "Expected request with `Content-Type: application/json`")),
            (("POST", "/api/messages", '{"who":"a","message":"b"}', {"Content-Type": "text/plain"}),
             (415, TEXT, "Expected request with `Content-Type: application/json`")),
            (("POST", "/api/messages", '{"who":', JSON),
             (400, TEXT, "Failed to parse the request body as JSON: parse error at line 1, column 8: syntax error "
                         "while parsing value - unexpected end of input; expected '[', '{', or a literal")),
            (("POST", "/api/messages", {"who": "   ", "message": "b"}, None), (400, "application/json", BOTH)),
            (("POST", "/api/messages", {"who": "a", "message": "\u3000\n"}, None), (400, "application/json", BOTH)),
            (("POST", "/api/messages", {"message": "b"}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: missing field `who`")),
            (("POST", "/api/messages", {"who": "a"}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: missing field `message`")),
            (("POST", "/api/messages", {"who": 5, "message": "b"}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "who: invalid type: integer `5`, expected a string")),
            (("POST", "/api/messages", {"who": "a", "message": None}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "message: invalid type: null, expected a string")),
            (("POST", "/api/messages", '{"who":"a","message":"b","who":"c"}', JSON),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: duplicate field `who`")),
            (("POST", "/api/messages", '"hello"', JSON),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "invalid type: string \"hello\", expected struct MessageIn")),
            (("POST", "/api/messages", ["a"], None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "invalid length 1, expected struct MessageIn with 2 elements")),
            (("POST", "/api/messages/await", {"from_who": "a"}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: missing field `after_msg_num`")),
            (("POST", "/api/messages/await", {"after_msg_num": 1, "timeout_ms": -5}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "timeout_ms: invalid value: integer `-5`, expected u64")),
            (("POST", "/api/messages/await", {"after_msg_num": "1"}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "after_msg_num: invalid type: string \"1\", expected i64")),
            (("POST", "/api/messages/await", {"after_msg_num": 1.5}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "after_msg_num: invalid type: floating point `1.5`, expected i64")),
            (("POST", "/api/messages/await", {"after_msg_num": 0, "from_who": 7}, None),
             (422, TEXT, "Failed to deserialize the JSON body into the target type: "
                         "from_who: invalid type: integer `7`, expected a string")),
            (("POST", "/api/messages/await", '{}', {"Content-Type": "text/json"}),
             (415, TEXT, "Expected request with `Content-Type: application/json`")),
            (("POST", "/api/messages/await", {"after_msg_num": 1, "timeout_ms": 1}, None),
             (408, "application/json", {"after_msg_num": 1, "error": "timeout"})),
            (("GET", "/api/messages/7", None, None), (404, "application/json", {"error": "Message 7 not found"})),
            (("GET", "/api/messages/-3", None, None), (404, "application/json", {"error": "Message -3 not found"})),
            (("GET", "/api/messages/+1", None, None), (200, "application/json", None)),
            (("DELETE", "/api/messages/abc", None, None), (400, TEXT, "Invalid URL: Cannot parse `abc` to a `i64`")),
            (("GET", "/api/messages/9223372036854775808", None, None),
             (400, TEXT, "Invalid URL: Cannot parse `9223372036854775808` to a `i64`")),
            (("GET", "/api/messages?limit=abc", None, None),
             (400, TEXT, "Failed to deserialize query string: invalid digit found in string")),
            (("GET", "/api/messages?limit=-1", None, None),
             (400, TEXT, "Failed to deserialize query string: invalid digit found in string")),
            (("GET", "/api/messages?limit=", None, None),
             (400, TEXT, "Failed to deserialize query string: cannot parse integer from empty string")),
            (("GET", "/api/messages?limit=99999999999999999999", None, None),
             (400, TEXT, "Failed to deserialize query string: number too large to fit in target type")),
            (("GET", "/api/messages?limit=1&limit=2", None, None),
             (400, TEXT, "Failed to deserialize query string: duplicate field `limit`")),
            (("GET", "/ws", None, None), (400, TEXT, "Connection header did not include 'upgrade'")),
        ]
        for (method, path, body, headers), (want_status, want_type, want_body) in cases:
            with self.subTest(method=method, path=path, body=str(body)[:60]):
                status, ctype, got = self.call(method, path, body, headers)
                self.assertEqual((status, ctype), (want_status, want_type), got)
                if want_body is not None:
                    self.assertEqual(got, want_body)
        # A body over 2 MiB is refused from its announced length.
        reply = self.server.raw(b"POST /api/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                b"Content-Type: application/json\r\nContent-Length: 2097153\r\n\r\n{", read_timeout=2)
        self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:100])
        self.assertTrue(reply.endswith(b"\r\n\r\nFailed to buffer the request body: length limit exceeded"), reply)
        # Nothing above stored anything.
        self.assertEqual(self.nums(), [1])

        for method, path, allow in [("GET", "/api/messages/await", "POST"), ("DELETE", "/api/messages/await", "POST"),
                                    ("PUT", "/api/messages", "GET,HEAD,POST"),
                                    ("POST", "/api/messages/1", "GET,HEAD,DELETE")]:
            with self.subTest(method=method, path=path):
                status, headers, body = self.server.request(method, path)
                self.assertEqual((status, headers.get("allow"), body), (405, allow, b""))

    def test_the_first_fault_sent_is_the_one_reported(self):
        # The members are read in the order they were sent, so of several
        # faults the earliest is named, and a repeated member is refused when
        # the reader reaches its second appearance.
        shape = "Failed to deserialize the JSON body into the target type: "
        cases = [
            ('{"who":6,"message":5}', "/api/messages", "who: invalid type: integer `6`, expected a string"),
            ('{"message":5,"who":6}', "/api/messages", "message: invalid type: integer `5`, expected a string"),
            ('{"who":1,"who":"a","message":"b"}', "/api/messages",
             "who: invalid type: integer `1`, expected a string"),
            ('{"who":"a","who":1,"message":"b"}', "/api/messages", "duplicate field `who`"),
            ('{"who":"a","message":"b","message":[1],"who":"c"}', "/api/messages", "duplicate field `message`"),
            ('{"x":1,"x":2,"who":"a"}', "/api/messages", "missing field `message`"),
            ('{"timeout_ms":-1,"after_msg_num":"1"}', "/api/messages/await",
             "timeout_ms: invalid value: integer `-1`, expected u64"),
            ('{"after_msg_num":"1","timeout_ms":-1}', "/api/messages/await",
             "after_msg_num: invalid type: string \"1\", expected i64"),
            ('{"from_who":null,"from_who":null,"after_msg_num":1}', "/api/messages/await",
             "duplicate field `from_who`"),
        ]
        for body, path, want in cases:
            with self.subTest(body=body):
                self.assertEqual(self.call("POST", path, body, JSON), (422, TEXT, shape + want))
        self.assertEqual(self.nums(), [])

    def test_deeply_nested_bodies_are_refused(self):
        self.post("ann", "one")
        deep = {
            "arrays": "[" * 300_000 + "]" * 300_000,
            "objects": '{"a":' * 100_000 + "1" + "}" * 100_000,
            "inside a record": '{"who":"a","message":"b","extra":' + "[" * 129 + "]" * 129 + "}",
        }
        refused = (400, TEXT, "Failed to parse the request body as JSON: nesting depth exceeds 128")
        for name, body in deep.items():
            for path in ("/api/messages", "/api/messages/await"):
                with self.subTest(body=name, path=path):
                    self.assertEqual(self.call("POST", path, body, JSON), refused)
            # The routes that take no body answer as they would without it.
            for method, path, status in [("GET", "/api/messages", 200), ("GET", "/api/messages/1", 200),
                                         ("DELETE", "/api/messages/2", 404)]:
                with self.subTest(body=name, method=method, path=path):
                    self.assertEqual(self.call(method, path, body, JSON)[0], status)
        # The server is alive and stored nothing of the above.
        self.assertEqual(self.nums(), [1])
        # As deep as allowed is still a record.
        allowed = '{"who":"a","message":"b","extra":' + "[" * 127 + "]" * 127 + "}"
        self.assertEqual(self.call("POST", "/api/messages", allowed, JSON)[0], 201)

    def test_array_form_of_the_bodies(self):
        status, _, record = self.call("POST", "/api/messages", ["ann", "as an array"])
        self.assertEqual((status, record["msg_num"], record["who"]), (201, 1, "ann"))
        self.assertEqual(self.call("POST", "/api/messages/await", [0, None, None])[2], record)
        self.assertEqual(self.call("POST", "/api/messages/await", [0, "ann", 1000])[2], record)
        self.assertEqual(self.call("POST", "/api/messages/await", [0])[0:2], (422, TEXT))


class SeededRepair(LogServer):
    # Records numbered 1, none and 3 among lines that are no records at all.
    seeded = (line(1, who="a").encode() + b"\n\n   \nplain text\n[1,2]\n\xff\xfe garbage\n"
              + b'{"who":"b","message":"no number","extra":{"z":1,"a":2}}\n'
              + b'{"who":"\xc3\x28","msg_num":2}\n' + line(3, who="c").encode() + b"\n"
              + b'{"who":"torn","mess')

    def test_renumbered_at_start(self):
        self.assertEqual(read_log(self.server).decode(),
                         line(1, who="a") + "\n"
                         + '{"extra":{"a":2,"z":1},"message":"no number","msg_num":2,"who":"b"}\n'
                         + line(3, who="c") + "\n")
        self.assertEqual(self.nums(), [1, 2, 3])
        self.assertEqual(self.post("d", "next")["msg_num"], 4)


class BadLinesDoNotBlock(LogServer):
    # Every record has a number, so nothing is rewritten: the bad lines stay
    # in the file and are skipped by every read and append.
    seeded = line(1).encode() + b"\n\xff\xfe\xfd\n{\"who\":\"\xed\xa0\x80\",\"msg_num\":9}\n" + line(2).encode() + b"\n"

    def test_reads_and_appends_go_on(self):
        self.assertEqual(self.nums(), [1, 2])
        self.assertEqual(self.post("ann", "three")["msg_num"], 3)
        self.assertEqual(self.call("GET", "/api/messages/2")[0], 200)
        self.assertEqual(self.call("DELETE", "/api/messages/1")[0], 200)
        # The delete rewrote the file: the bad lines are gone with record 1.
        self.assertEqual(read_log(self.server).count(b"\n"), 2)
        self.assertEqual(self.nums(), [2, 3])


class LongPoll(LogServer):
    def await_(self, body, timeout=15):
        t0 = time.monotonic()
        status, _, reply = self.call("POST", "/api/messages/await", body, timeout=timeout)
        return status, reply, time.monotonic() - t0

    def test_answers_from_the_file(self):
        for i, who in enumerate(["ann", "bob", "ann", "cy", "bob"], start=1):
            self.post(who, f"m{i}")
        cases = [
            ({"after_msg_num": 3}, 4),
            ({"after_msg_num": 3, "from_who": "bob"}, 5),
            ({"after_msg_num": 3, "from_who": "  bob "}, 5),
            ({"after_msg_num": 0, "from_who": "   "}, 1),
            ({"after_msg_num": -100, "from_who": "cy", "timeout_ms": None}, 4),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                status, reply, took = self.await_(body)
                self.assertEqual((status, reply["msg_num"]), (200, want))
                self.assertLess(took, 0.3)

    def test_a_post_wakes_the_waiter_at_once(self):
        self.post("ann", "first")
        results = {}

        def wait(key, body):
            results[key] = self.await_(body)
            results[key + "_at"] = time.monotonic()

        waiters = [threading.Thread(target=wait, args=("any", {"after_msg_num": 1})),
                   threading.Thread(target=wait, args=("bob", {"after_msg_num": 1, "from_who": "bob"}))]
        for t in waiters:
            t.start()
        time.sleep(1.0)
        self.assertEqual(results, {})
        self.post("cy", "not for bob")
        posted_at = time.monotonic()
        waiters[0].join(5)
        self.assertEqual((results["any"][0], results["any"][1]["who"]), (200, "cy"))
        self.assertLess(results["any_at"] - posted_at, 0.1)
        self.assertNotIn("bob", results)
        self.post("bob", "for bob")
        posted_at = time.monotonic()
        waiters[1].join(5)
        self.assertEqual((results["bob"][0], results["bob"][1]["message"]), (200, "for bob"))
        self.assertLess(results["bob_at"] - posted_at, 0.1)

    def test_many_waiters_and_a_line_written_by_hand(self):
        self.post("ann", "first")
        results = []
        lock = threading.Lock()

        def wait():
            outcome = self.await_({"after_msg_num": 1, "from_who": "hand"})
            with lock:
                results.append(outcome)

        waiters = [threading.Thread(target=wait) for _ in range(20)]
        for t in waiters:
            t.start()
        time.sleep(0.5)
        # Another program appends: no announcement, so the waiters find it on
        # their next look at the file.
        with open(log_path(self.server), "a") as f:
            f.write(line(7, who="hand") + "\n")
        for t in waiters:
            t.join(5)
        self.assertEqual(len(results), 20)
        for status, reply, took in results:
            self.assertEqual((status, reply["msg_num"]), (200, 7))
            self.assertLess(took, 1.6)

    def test_timeouts(self):
        # Timeouts end on the half-second grid the long poll counts in.
        for timeout_ms, low, high in [(0, 0.45, 1.0), (1, 0.45, 1.0), (1200, 1.45, 2.0)]:
            with self.subTest(timeout_ms=timeout_ms):
                status, reply, took = self.await_({"after_msg_num": 5, "timeout_ms": timeout_ms})
                self.assertEqual((status, reply), (408, {"after_msg_num": 5, "error": "timeout"}))
                self.assertTrue(low <= took <= high, took)


class ManyPolls(LogServer):
    """Long polls by the hundred: idle ones cost next to nothing, and those
    whose clients left give their connections back at once."""

    def test_idle_waiters_sleep(self):
        self.post("ann", "first")
        socks = open_polls(self.server, 1000)
        try:
            self.assertTrue(wait_until(lambda: open_fds(self.server) >= 1000, timeout=10))
            time.sleep(0.5)
            used = cpu_seconds(self.server)
            time.sleep(3)
            used = cpu_seconds(self.server) - used
            # Waking each waiter every half second cost about a sixth of a
            # core at this count; one shared check costs next to nothing.
            self.assertLess(used / 3, 0.03, f"{used:.2f} s of CPU in 3 s")
            # They are all still there, and one post answers them all.
            self.post("bob", "for everyone")
            for s in socks:
                status, reply = read_answer(s)
                self.assertEqual((status, reply["msg_num"]), (200, 2))
        finally:
            for s in socks:
                s.close()

    def test_polls_whose_clients_left_are_released(self):
        # A first round, answered, lets every worker thread set up its event
        # loop's own descriptors, which stay for good.
        warm = open_polls(self.server, 64, after=0)
        self.post("ann", "first")
        for s in warm:
            self.assertEqual(read_answer(s)[0], 200)
            s.close()
        time.sleep(0.3)
        baseline = open_fds(self.server)
        for count in (200, 1000):
            with self.subTest(count=count):
                socks = open_polls(self.server, count)
                self.assertTrue(wait_until(lambda: open_fds(self.server) >= baseline + count, timeout=10))
                time.sleep(0.2)
                for s in socks:
                    s.close()
                t0 = time.monotonic()
                released = wait_until(lambda: open_fds(self.server) <= baseline, timeout=5, step=0.01)
                took = time.monotonic() - t0
                self.assertTrue(released, f"{open_fds(self.server) - baseline} descriptors still held")
                self.assertLess(took, 1.0)
        # The server goes on answering, and a poll that stays is answered.
        stays = open_polls(self.server, 1)[0]
        self.post("bob", "still here")
        self.assertEqual(read_answer(stays)[1]["msg_num"], 2)
        stays.close()


class KilledDuringDelete(unittest.TestCase):
    """A delete of a large log cut short by SIGKILL while the new file is being
    written leaves the old file whole; a restart clears the leftover."""

    RECORDS = 200000

    def test_old_or_new_file(self):
        records = "".join(line(i, message="x" * 60) + "\n" for i in range(1, self.RECORDS + 1)).encode()
        # Each kill gets a server of its own. Starting a server on a log this
        # size is what takes the time, so the servers start and restart side by
        # side; the stretch from the delete to the kill runs for one server at
        # a time, so that no other case holds up the watch for the new file.
        killing = threading.Lock()
        outcomes = {}

        def case(extra_delay):
            server = Server()
            try:
                seed(server, records)
                server.start()
                folder = os.path.dirname(log_path(server))
                doomed = self.RECORDS // 2
                old = read_log(server)
                new = old.replace((line(doomed, message="x" * 60) + "\n").encode(), b"")

                def delete():
                    try:
                        server.request("DELETE", f"/api/messages/{doomed}")
                    except OSError:
                        pass

                with killing:
                    t = threading.Thread(target=delete)
                    t.start()
                    # Kill as soon as the replacement file shows up beside the log.
                    writing = False
                    deadline = time.monotonic() + 10
                    while t.is_alive() and time.monotonic() < deadline:
                        if len(os.listdir(folder)) > 1:
                            writing = True
                            break
                    time.sleep(extra_delay)
                    server.proc.send_signal(signal.SIGKILL)
                    server.proc.wait()
                t.join(10)
                for stream in (server.proc.stdout, server.proc.stderr):
                    stream.close()
                now = read_log(server)
                self.assertIn(now, (old, new))
                server.lines.clear()
                server.start()
                self.assertEqual(os.listdir(folder), ["agent_chat.log.jsonl"])
                self.assertEqual(read_log(server), now)
                status, _, body = server.request("GET", "/api/messages?limit=1")
                self.assertEqual((status, json.loads(body)[0]["msg_num"]), (200, self.RECORDS))
                return writing and now == old
            finally:
                server.stop()
                server.close()

        def run(extra_delay):
            try:
                outcomes[extra_delay] = case(extra_delay)
            except BaseException as exc:  # reported below, per case
                outcomes[extra_delay] = exc

        delays = (0.0, 0.005, 0.02)
        threads = [threading.Thread(target=run, args=(d,), daemon=True) for d in delays]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        cut_short = 0
        for extra_delay in delays:
            with self.subTest(extra_delay=extra_delay):
                self.assertIn(extra_delay, outcomes, "the case did not finish")
                if isinstance(outcomes[extra_delay], BaseException):
                    raise outcomes[extra_delay]
                cut_short += outcomes[extra_delay]
        # At least one kill landed while the new file was being written.
        self.assertGreater(cut_short, 0)


if __name__ == "__main__":
    unittest.main()
