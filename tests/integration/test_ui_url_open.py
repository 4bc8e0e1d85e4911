""""url.open" of "/rpc/ui" on the built binary, through the npm
socket.io-client with both parsers, with a recording `xdg-open` on the
server's PATH: what reaches the opener, the echoed parameters, the refusals,
a missing opener, and openers that leave no zombie behind."""

import os
import shutil
import tempfile
import time
import unittest

from fixtures import UiClient, bin_dir, children_of, error_of, result_of
from harness import wait_until

# Writes its arguments, each ended by a NUL, to a file named after its pid.
RECORDER = '#!/bin/sh\nprintf \'%s\\0\' "$@" > "$XDG_RECORD_DIR/$$.tmp"\n/bin/mv "$XDG_RECORD_DIR/$$.tmp" "$XDG_RECORD_DIR/$$"\n'

REQUIRED = "url.open requires a non-empty url"
SCHEME = "url.open only supports http and https URLs"
CHARACTERS = "url.open rejects URLs with whitespace or control characters"


class UrlOpen:
    parser = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-uiurl-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.records = os.path.join(cls.tmp, "records")
        os.makedirs(cls.records)
        path = bin_dir(cls.tmp, {"xdg-open": RECORDER})
        cls.ui = UiClient(cls.parser, {"PATH": path, "XDG_RECORD_DIR": cls.records})
        cls.addClassCleanup(cls.ui.close)

    def setUp(self):
        # Each test waits for the openers it started, so none writes late.
        for name in os.listdir(self.records):
            os.remove(os.path.join(self.records, name))

    def recorded(self, count, timeout=5):
        """The argument lists of the first `count` openers to finish."""
        done = lambda: [n for n in os.listdir(self.records) if not n.endswith(".tmp")]
        self.assertTrue(wait_until(lambda: len(done()) >= count, timeout), done())
        lists = []
        for name in done():
            with open(os.path.join(self.records, name), "rb") as f:
                lists.append(f.read().decode().split("\0")[:-1])
        return lists

    def open(self, params):
        return self.ui.call("url.open", params)

    def test_the_url_is_the_openers_one_argument(self):
        reply = result_of(self.open({"url": " HTTP://Example.com/a "}))
        self.assertEqual(reply, {"ok": True, "url": "HTTP://Example.com/a", "source": None,
                                 "conversation_id": None, "transport": "rpc"})
        self.assertEqual(self.recorded(1), [["HTTP://Example.com/a"]])

    def test_source_and_conversation_are_echoed_as_sent(self):
        cases = [
            ({"source": "chat", "conversation_id": "c1"}, "chat", "c1"),
            ({"source": {"kind": "card", "at": [1, 2]}, "conversation_id": 7}, {"kind": "card", "at": [1, 2]}, 7),
            ({"source": None}, None, None),
        ]
        for extra, source, conversation in cases:
            with self.subTest(extra=extra):
                reply = result_of(self.open({"url": "https://x.test/", **extra}))
                self.assertEqual((reply["source"], reply["conversation_id"]), (source, conversation))
        # The openers finish before the next test looks at the records.
        self.assertEqual(self.recorded(len(cases)), [["https://x.test/"]] * len(cases))

    def test_refused_urls_never_reach_the_opener(self):
        cases = [
            ({}, REQUIRED), ({"url": "   "}, REQUIRED), ({"url": 12}, REQUIRED),
            ({"url": "file:///etc/passwd"}, SCHEME), ({"url": "javascript:alert(1)"}, SCHEME),
            ({"url": "ftp://x.test/"}, SCHEME), ({"url": "http:/x"}, SCHEME),
            ({"url": "http://a b"}, CHARACTERS), ({"url": "http://a\tb"}, CHARACTERS),
            ({"url": "http://a\u00a0b"}, CHARACTERS), ({"url": "http://a\u2028b"}, CHARACTERS),
            ({"url": "http://a\u0085b"}, CHARACTERS), ({"url": "http://a\x7fb"}, CHARACTERS),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                self.assertEqual(error_of(self.open(params)), {"code": -32602, "message": message})
        time.sleep(0.2)
        self.assertEqual(os.listdir(self.records), [])

    def test_many_openers_leave_no_zombie(self):
        acks = self.ui.burst([("url.open", {"url": f"https://x.test/{i}"}) for i in range(20)])
        self.assertEqual([result_of(ack)["url"] for ack in acks], [f"https://x.test/{i}" for i in range(20)])
        self.assertEqual(sorted(args[0] for args in self.recorded(20)), sorted(f"https://x.test/{i}" for i in range(20)))
        pid = self.ui.server.proc.pid
        self.assertTrue(wait_until(lambda: not children_of(pid), 2), children_of(pid))


class UrlOpenJson(UrlOpen, unittest.TestCase):
    parser = "json"


class UrlOpenMsgpack(UrlOpen, unittest.TestCase):
    parser = "msgpack"


class NoOpener(unittest.TestCase):
    def test_a_missing_opener_is_an_internal_error(self):
        tmp = tempfile.mkdtemp(prefix="zel-uiurl-")
        self.addCleanup(shutil.rmtree, tmp, True)
        ui = UiClient("json", {"PATH": bin_dir(tmp, {})})
        try:
            error = error_of(ui.call("url.open", {"url": "https://x.test/"}))
        finally:
            ui.close()
        self.assertEqual(error, {"code": -32603, "message": "Failed to launch xdg-open for url.open: "
                                                            "No such file or directory (os error 2)"})


if __name__ == "__main__":
    unittest.main()
