"""The HTTP layer from outside: route table semantics, health, page shells,
the static directory, browser-origin checks and malformed input."""

import json
import os
import socket
import time
import unittest

from harness import Server, ServerTestCase

BIG = bytes(range(256)) * 1000  # 256000 bytes: several 64 KiB reads


class RoutesAndHealth(ServerTestCase):
    def test_health_reply(self):
        status, headers, body = self.server.request("GET", "/api/health")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        home = self.server.home
        expected = ('{"status":"ok","app":"zel-rs","version":"0.2.132","roots":{'
                    f'"data_dir":"{home}/.local/share/zel-rs","cache_dir":"{home}/.cache/zel-rs",'
                    f'"config_dir":"{home}/.local/share/zel-rs","static_dir":"{self.server.static_dir}"}}}}')
        self.assertEqual(body.decode(), expected)

    def test_head_has_headers_without_body(self):
        _, get_headers, get_body = self.server.request("GET", "/api/health")
        status, headers, body = self.server.request("HEAD", "/api/health")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["content-length"], str(len(get_body)))

    def test_route_table_misses(self):
        cases = [
            ("POST", "/api/health", 405, "GET,HEAD"),
            ("DELETE", "/", 405, "GET,HEAD"),
            ("PUT", "/static/index.html", 405, "GET,HEAD"),
            ("GET", "/api/health/", 404, None),
            ("GET", "/nope", 404, None),
            ("GET", "/stoa//", 404, None),
        ]
        for method, path, want_status, allow in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.server.request(method, path)
                self.assertEqual(status, want_status)
                self.assertEqual(body, b"")
                self.assertEqual(headers.get("allow"), allow)

    def test_keep_alive_serves_several_requests(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
        try:
            for _ in range(3):
                conn.request("GET", "/api/health")
                res = conn.getresponse()
                self.assertEqual(res.status, 200)
                res.read()
        finally:
            conn.close()


class PageShells(unittest.TestCase):
    """The serializer and transcript transport are baked into the pages."""

    def test_pages_follow_configuration(self):
        cases = [
            ({}, '"msgpack"', '"stream"'),
            ({"STOA_SOCKETIO_SERIALIZER": "json", "ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc"}, '"json"', '"rpc"'),
        ]
        for env, serializer, transport in cases:
            with self.subTest(env=env):
                server = Server(env=env).start()
                try:
                    for path in ("/", "/stoa", "/stoa/"):
                        status, headers, body = server.request("GET", path)
                        self.assertEqual(status, 200)
                        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                        page = body.decode()
                        self.assertNotIn("__ZEL_RS_SOCKETIO_SERIALIZER__", page)
                        self.assertNotIn("__ZEL_RS_TRANSCRIPT_TRANSPORT__", page)
                        self.assertIn(f"window.STOA_SOCKETIO_SERIALIZER = {serializer};", page)
                        if path == "/":
                            self.assertIn(f"window.ZEL_RS_TRANSCRIPT_TRANSPORT = {transport};", page)
                        else:
                            self.assertNotIn("ZEL_RS_TRANSCRIPT_TRANSPORT", page)
                    _, _, stoa = server.request("GET", "/stoa")
                    _, _, stoa_slash = server.request("GET", "/stoa/")
                    self.assertEqual(stoa, stoa_slash)
                finally:
                    server.stop()
                    server.close()

    def test_manifest_and_service_worker(self):
        server = Server().start()
        try:
            status, headers, body = server.request("GET", "/manifest.json")
            self.assertEqual((status, headers["content-type"]), (200, "application/json"))
            manifest = json.loads(body)
            self.assertEqual(list(manifest), sorted(manifest))
            self.assertEqual(manifest["name"], "ZEL-RS")
            status, headers, body = server.request("GET", "/sw.js")
            self.assertEqual((status, headers["content-type"]), (200, "text/javascript"))
            self.assertIn(b"zel-rs-shell-v1", body)
        finally:
            server.stop()
            server.close()


class StaticDirectory(ServerTestCase):
    static_files = {
        "index.html": "<p>root</p>",
        "app.js": "console.log(1)",
        "style.css": "body{}",
        "big.bin": BIG,
        "docs/index.html": "<p>docs</p>",
        "empty/.keep": "",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        outside = os.path.join(cls.server.tmp, "secret.txt")
        with open(outside, "w") as f:
            f.write("secret")
        os.symlink(outside, os.path.join(cls.server.static_dir, "escape.txt"))
        os.symlink(os.path.join(cls.server.static_dir, "app.js"), os.path.join(cls.server.static_dir, "alias.js"))

    def test_files_and_directories(self):
        cases = [
            ("/static/", 200, b"<p>root</p>", "text/html"),
            ("/static/index.html", 200, b"<p>root</p>", "text/html"),
            ("/static/app.js", 200, b"console.log(1)", "text/javascript"),
            ("/static/style.css", 200, b"body{}", "text/css"),
            ("/static/docs/", 200, b"<p>docs</p>", "text/html"),
            ("/static/alias.js", 200, b"console.log(1)", "text/javascript"),
            ("/static/empty/", 404, b"", None),
            ("/static/missing.txt", 404, b"", None),
            ("/static/app.js/", 404, b"", None),
        ]
        for path, status, body, ctype in cases:
            with self.subTest(path=path):
                got_status, headers, got_body = self.server.request("GET", path)
                self.assertEqual(got_status, status)
                self.assertEqual(got_body, body)
                if ctype:
                    self.assertEqual(headers["content-type"], ctype)

    def test_directory_without_slash_redirects(self):
        for path, location in [("/static/docs", "/static/docs/"), ("/static", "/static/")]:
            with self.subTest(path=path):
                status, headers, _ = self.server.request("GET", path)
                self.assertEqual(status, 307)
                self.assertEqual(headers["location"], location)

    def test_no_way_out_of_the_folder(self):
        for path in ["/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/docs/../../secret.txt",
                     "/static/..%2fsecret.txt", "/static/escape.txt", "/static/%00", "/static/a%00b"]:
            with self.subTest(path=path):
                # http.client would normalise nothing, but send the raw target to be sure.
                reply = self.server.raw(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply[:80])
                self.assertNotIn(b"secret", reply)

    def test_large_file_arrives_whole(self):
        status, headers, body = self.server.request("GET", "/static/big.bin")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], str(len(BIG)))
        self.assertEqual(body, BIG)

    def test_byte_ranges(self):
        size = len(BIG)
        cases = [
            ("bytes=0-9", 206, BIG[0:10], f"bytes 0-9/{size}"),
            ("bytes=100000-", 206, BIG[100000:], f"bytes 100000-{size - 1}/{size}"),
            ("bytes=-5", 206, BIG[-5:], f"bytes {size - 5}-{size - 1}/{size}"),
            ("bytes=0-999999999", 206, BIG, f"bytes 0-{size - 1}/{size}"),
            (f"bytes={size}-", 416, b"", f"bytes */{size}"),
            ("bytes=0-1,5-6", 416, b"", f"bytes */{size}"),
            ("items=0-1", 200, BIG, None),
        ]
        for header, status, body, content_range in cases:
            with self.subTest(range=header):
                got_status, headers, got_body = self.server.request("GET", "/static/big.bin",
                                                                    headers={"Range": header})
                self.assertEqual(got_status, status)
                self.assertEqual(got_body, body)
                self.assertEqual(headers.get("content-range"), content_range)

    def test_conditional_get(self):
        _, headers, _ = self.server.request("GET", "/static/app.js")
        last_modified = headers["last-modified"]
        status, headers, body = self.server.request("GET", "/static/app.js",
                                                    headers={"If-Modified-Since": last_modified})
        self.assertEqual((status, body), (304, b""))
        status, _, _ = self.server.request("GET", "/static/app.js",
                                           headers={"If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual(status, 200)

    def test_head_of_a_file(self):
        status, headers, body = self.server.request("HEAD", "/static/big.bin")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["content-length"], str(len(BIG)))


class BrowserOriginChecks(ServerTestCase):
    server_env = {"ZEL_RS_ALLOWED_ORIGINS": "http://tool.example:3000, https://other.example"}

    def test_origin_and_host_table(self):
        own = f"http://127.0.0.1:{self.server.port}"
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        cases = [
            # (method, path, extra headers, expected status)
            ("POST", "/api/health", {"Origin": "http://evil.example"}, 403),
            ("POST", "/api/health", {}, 405),
            ("POST", "/api/health", {"Origin": own}, 405),
            ("POST", "/api/health", {"Origin": f"http://localhost:{self.server.port}"}, 405),
            ("POST", "/api/health", {"Origin": "http://127.0.0.1:9"}, 405),  # the host framework
            ("POST", "/api/health", {"Origin": "http://tool.example:3000"}, 405),
            ("POST", "/api/health", {"Origin": "https://other.example"}, 405),
            ("POST", "/api/health", {"Origin": "null"}, 403),
            ("GET", "/api/health", {"Origin": "http://evil.example"}, 200),
            ("GET", "/socket.io/?EIO=4&transport=polling", {"Origin": "http://evil.example"}, 403),
            ("GET", "/ws", {"Origin": "http://evil.example", **upgrade}, 403),
            ("GET", "/api/health", {"Host": "evil.example"}, 403),
            ("GET", "/api/health", {"Host": f"localhost:{self.server.port}"}, 200),
            ("GET", "/api/health", {"Host": "127.0.0.2"}, 200),
            # Reading a missing conversation's metadata creates its draft: a
            # write, so a foreign page may not trigger it.
            ("GET", "/api/conversations/conv_from_evil/meta", {"Origin": "http://evil.example"}, 403),
            ("GET", "/api/conversations/conv_from_own/meta", {"Origin": own}, 200),
            ("GET", "/api/conversations/x/transcript", {"Origin": "http://evil.example"}, 200),
        ]
        for method, path, headers, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                status, _, _ = self.server.request(method, path, headers=headers)
                self.assertEqual(status, expected)
        conversations = os.path.join(self.server.env["ZEL_RS_DATA_DIR"] if "ZEL_RS_DATA_DIR" in self.server.env
                                     else os.path.join(self.server.home, ".local", "share", "zel-rs"), "conversations")
        self.assertFalse(os.path.exists(os.path.join(conversations, "conv_from_evil")))
        self.assertTrue(os.path.exists(os.path.join(conversations, "conv_from_own")))


class MalformedInput(ServerTestCase):
    def assert_alive(self):
        self.assertEqual(self.server.request("GET", "/api/health")[0], 200)

    def test_garbage_and_oversized_heads(self):
        cases = [
            (b"this is not http\r\n\r\n", b"HTTP/1.1 400"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", b"HTTP/1.1 400"),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n", b"HTTP/1.1 431"),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", b"HTTP/1.1 400"),
        ]
        for data, prefix in cases:
            with self.subTest(data=data[:40]):
                reply = self.server.raw(data)
                self.assertTrue(reply.startswith(prefix), reply[:80])
        self.assert_alive()

    def test_client_vanishing_mid_request(self):
        for data in [b"GET /api/he", b"POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc"]:
            s = socket.create_connection(("127.0.0.1", self.server.port))
            s.sendall(data)
            s.close()
        # A big unread body on a route that never reads it.
        reply = self.server.raw(b"POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\n\r\n" +
                                b"x" * 1000, read_timeout=2)
        self.assertTrue(reply.startswith(b"HTTP/1.1 405"), reply[:80])
        time.sleep(0.1)
        self.assert_alive()


class RequestLogging(unittest.TestCase):
    """Under the default filter only server errors are logged, once each."""

    def test_only_5xx_logs_response_failed(self):
        # A data folder whose name is not UTF-8 makes the health reply fail.
        server = Server(env={"ZEL_RS_DATA_DIR": None})
        try:
            server.env["ZEL_RS_DATA_DIR"] = os.path.join(server.tmp, "data-\udcff")
            server.start()
            server.request("GET", "/nope")
            status, headers, body = server.request("GET", "/api/health")
            self.assertEqual((status, body), (500, b"path contains invalid UTF-8 characters"))
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            server.stop()
            errors = [line for line in server.log_text().splitlines() if "ERROR" in line]
            self.assertEqual(len(errors), 1, server.log_text())
            self.assertIn("request{method=GET uri=/api/health version=HTTP/1.1}", errors[0])
            self.assertIn("response failed classification=\"Status code: 500\"", errors[0])
            self.assertNotIn("DEBUG", server.log_text())
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
