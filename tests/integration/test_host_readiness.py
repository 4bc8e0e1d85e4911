"""The readiness report to the host framework: when RH_APP_ID names the app,
one POST of {"status":"ready"} right after the listener is bound, to a plain
TCP listener that keeps the bytes it receives and answers as scripted."""

import base64
import os
import time
import unittest

from harness import NodePeer, Server, wait_until

LISTENER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "readiness_listener.js")

TARGET = "zel_server::ze2_readiness"
POSTED = " INFO zel_server::ze2_readiness: posted ZEL-RS semantic readiness to ZE2"
FAILED = " WARN zel_server::ze2_readiness: failed to post ZEL-RS semantic readiness to ZE2"
INVALID = " WARN zel_server::ze2_readiness: invalid RH framework URL for readiness POST"


class ReadinessListener(NodePeer):
    def __init__(self):
        super().__init__(LISTENER, name="readiness listener")
        self.port = self.call("listen")["port"]

    def script(self, mode="reply", reply="", pad=0):
        self.call("script", mode=mode, reply=reply, pad=pad)

    def posts(self):
        """The connections whose bytes start with a POST, each with its bytes
        decoded under "data". Other clients of the framework URL (the sidebar
        link connects there too) are left out."""
        out = []
        for conn in self.call("received")["connections"]:
            data = base64.b64decode(conn["bytes"])
            if data.startswith(b"POST "):
                out.append(dict(conn, data=data))
        return out


def expected_request(path, host_header):
    return (f"POST {path} HTTP/1.1\r\n"
            f"Host: {host_header}\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 18\r\n"
            "Connection: close\r\n"
            "\r\n"
            '{"status":"ready"}').encode()


class ReadinessReportTest(unittest.TestCase):
    def setUp(self):
        self.listener = ReadinessListener()
        self.addCleanup(self.listener.close)

    def start_server(self, env):
        server = Server(env=env).start()
        self.addCleanup(server.close)
        return server

    def readiness_lines(self, server):
        return [line for line in server.log_text().splitlines() if TARGET in line]

    def test_default_framework_url_gets_the_exact_request_and_a_2xx_is_success(self):
        self.listener.script(reply="HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        # The default framework URL: the loopback address on RH_PORT.
        server = self.start_server({"RH_APP_ID": "  my app/1 ", "RH_FRAMEWORK_URL": None,
                                    "RH_PORT": str(self.listener.port)})
        server.wait_for_log(POSTED)
        posts = self.listener.posts()
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["data"].decode(),
                         expected_request("/api/apps/my%20app%2F1/readiness",
                                          f"127.0.0.1:{self.listener.port}").decode())
        lines = self.readiness_lines(server)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(POSTED), lines[0])

    def test_an_unsuccessful_answer_is_logged_once_and_the_server_serves_on(self):
        # (reply, bytes of padding, the error field as logged)
        cases = [
            ("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 0,
             'error="unexpected readiness response status 503 (HTTP/1.1 503 Service Unavailable)"'),
            # Closed without a word.
            ("", 0, 'error="unexpected readiness response status 0 ()"'),
            # A success status does not excuse a response past the 64 KiB cap.
            ("HTTP/1.1 200 OK\r\n\r\n", 70000, 'error="read failed: response longer than 65536 bytes"'),
        ]
        for reply, pad, error in cases:
            with self.subTest(error=error):
                self.listener.script(reply=reply, pad=pad)
                before = len(self.listener.posts())
                server = self.start_server({"RH_APP_ID": "app",
                                            "RH_FRAMEWORK_URL": f"http://127.0.0.1:{self.listener.port}/framework/"})
                server.wait_for_log(FAILED)
                posts = self.listener.posts()[before:]
                self.assertEqual(len(posts), 1)
                self.assertTrue(posts[0]["data"].startswith(b"POST /framework/api/apps/app/readiness HTTP/1.1\r\n"))
                lines = self.readiness_lines(server)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].endswith(FAILED + " " + error), lines[0])
                status, _, _ = server.request("GET", "/api/health")
                self.assertEqual(status, 200)
                server.close()

    def test_unusable_framework_urls_are_logged_without_userinfo_and_never_posted_to(self):
        port = self.listener.port
        # (RH_FRAMEWORK_URL, framework_url as logged)
        cases = [
            (f"https://user:secret@127.0.0.1:{port}", f"https://***@127.0.0.1:{port}"),
            (f"https://127.0.0.1:{port}", f"https://127.0.0.1:{port}"),
            (f"http://user:secret@127.0.0.1:{port}/", f"http://***@127.0.0.1:{port}"),
            (f"http://127.0.0.1:{port}0000", f"http://127.0.0.1:{port}0000"),
            # A line break would have put a header of the URL's own into the request.
            (f"http://127.0.0.1:{port}/x\r\nX-Injected: 1", f'"http://127.0.0.1:{port}/x\\r\\nX-Injected: 1"'),
        ]
        for url, logged in cases:
            with self.subTest(url=url):
                server = self.start_server({"RH_APP_ID": "app", "RH_FRAMEWORK_URL": url})
                server.wait_for_log(INVALID)
                time.sleep(0.5)
                lines = self.readiness_lines(server)
                self.assertEqual(lines, [lines[0]])
                self.assertTrue(lines[0].endswith(INVALID + " framework_url=" + logged), lines[0])
                self.assertNotIn("secret", server.log_text())
                server.close()
        self.assertEqual(self.listener.posts(), [])

    def test_a_silent_host_fails_the_report_at_ten_seconds(self):
        self.listener.script(mode="silent")
        server = self.start_server({"RH_APP_ID": "app", "RH_FRAMEWORK_URL": f"http://127.0.0.1:{self.listener.port}"})
        started = time.monotonic()
        self.assertTrue(wait_until(self.listener.posts, timeout=5))
        # Nothing waits for the report: the server serves meanwhile.
        status, _, _ = server.request("GET", "/api/health")
        self.assertEqual(status, 200)
        server.wait_for_log(FAILED, timeout=20)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 9.5)
        self.assertLess(took, 12.5)
        lines = self.readiness_lines(server)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(FAILED + ' error="read failed: timed out after 10 s"'), lines[0])
        # The report let go of the connection when it gave up.
        post = wait_until(lambda: [p for p in self.listener.posts() if p["closed_at"] is not None], timeout=2)
        self.assertTrue(post)
        self.assertAlmostEqual((post[0]["closed_at"] - post[0]["at"]) / 1000, 10, delta=1)

    def test_a_pending_report_does_not_hold_up_shutdown(self):
        self.listener.script(mode="silent")
        server = self.start_server({"RH_APP_ID": "app", "RH_FRAMEWORK_URL": f"http://127.0.0.1:{self.listener.port}"})
        self.assertTrue(wait_until(self.listener.posts, timeout=5))
        code, took = server.stop()
        self.assertEqual(code, 0)
        self.assertLess(took, 5)
        self.assertEqual(self.readiness_lines(server), [])

    def test_without_an_app_id_nothing_is_sent_or_logged(self):
        for app_id in (None, "   "):
            with self.subTest(app_id=app_id):
                server = self.start_server({"RH_APP_ID": app_id,
                                            "RH_FRAMEWORK_URL": f"http://127.0.0.1:{self.listener.port}"})
                # The report would go out at once after the bind.
                time.sleep(1.0)
                self.assertEqual(self.readiness_lines(server), [])
                server.close()
        self.assertEqual(self.listener.posts(), [])


if __name__ == "__main__":
    unittest.main()
