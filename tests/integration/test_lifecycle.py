"""Start-up and shutdown of the real binary: configuration errors and their
exit status, the start line, signals and a prompt, graceful exit."""

import os
import signal
import socket
import subprocess
import time
import unittest

from harness import SERVER_BIN, Server, free_port


def run_to_exit(env, args=(), timeout=15):
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    base.update(env)
    return subprocess.run([SERVER_BIN, *args], env=base, capture_output=True, text=True, timeout=timeout)


class StartupErrors(unittest.TestCase):
    def setUp(self):
        self.server = Server()  # only for its temporary folders
        self.env = dict(self.server.env)

    def tearDown(self):
        self.server.close()

    def test_configuration_errors_exit_1_with_their_text(self):
        blocker = os.path.join(self.server.tmp, "file")
        with open(blocker, "w") as f:
            f.write("x")
        cases = [
            ({"ZEL_RS_PORT": "80a"}, (), "Error: invalid ZEL_RS_PORT value: 80a\n\nCaused by:\n    invalid digit found in string\n"),
            ({"ZEL_RS_PORT": "65536"}, (), "Error: invalid ZEL_RS_PORT value: 65536\n\nCaused by:\n    number too large to fit in target type\n"),
            ({"ZEL_RS_HOST": "localhost"}, (), f"Error: invalid ZEL-RS bind address localhost:{self.server.port}\n\nCaused by:\n    invalid socket address syntax\n"),
            ({}, ("--help",), "Error: unknown ZEL-RS argument: --help\n"),
            ({}, ("--cairn-run-id",), "Error: missing value for ZEL-RS argument: --cairn-run-id\n"),
            ({"STOA_SOCKETIO_SERIALIZER": " YAML "}, (), "Error: invalid STOA_SOCKETIO_SERIALIZER value: yaml; expected msgpack or json\n"),
            ({"ZEL_RS_TRANSCRIPT_TRANSPORT": "sse"}, (), "Error: invalid ZEL_RS_TRANSCRIPT_TRANSPORT value: sse; expected stream or rpc\n"),
            ({"ZEL_RS_DATA_DIR": blocker + "/data"}, (), f"Error: failed to create ZEL-RS root {blocker}/data\n\nCaused by:\n    Not a directory (os error 20)\n"),
        ]
        for env, args, stderr in cases:
            with self.subTest(env=env, args=args):
                result = run_to_exit({**self.env, **env}, args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, stderr)
                self.assertNotIn("starting zel-rs server", result.stdout)

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            result = run_to_exit({**self.env, "ZEL_RS_PORT": str(port)})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Address already in use (os error 98)\n")
        self.assertNotIn("starting zel-rs server", result.stdout)

    def test_secret_never_reaches_the_output(self):
        secret = "s3cr3t-value-xyz"
        server = Server(env={"SPDLOG_LEVEL": "debug", "CAIRN_SECRET": secret},
                        args=["--cairn-secret", secret, "--bogus"])
        try:
            result = run_to_exit(server.env, server.args)
            self.assertEqual(result.returncode, 1)
            self.assertNotIn(secret, result.stdout + result.stderr)
        finally:
            server.close()


class SignalsAndShutdown(unittest.TestCase):
    def test_signals_stop_promptly_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                server = Server(env={"ZEL_RS_PORT": "+" + str(free_port())}).start()
                try:
                    self.assertIn(f"starting zel-rs server addr=127.0.0.1:{server.env['ZEL_RS_PORT'][1:]}",
                                  server.log_text())
                    # An idle keep-alive connection must not hold up the exit.
                    idle = socket.create_connection(("127.0.0.1", server.port))
                    idle.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    idle.recv(4096)
                    code, seconds = server.stop(sig)
                    idle.close()
                    self.assertEqual(code, 0)
                    self.assertLess(seconds, 3)
                    server.wait_for_log("ZEL-RS shutdown signal received")
                finally:
                    server.close()

    def test_a_signal_right_after_the_start_line_is_a_clean_shutdown(self):
        # A host may stop the server the moment it reads the start line: the
        # signal must find the handlers installed, not the default action.
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                server = Server(env={"ZEL_RS_PORT": "0"})
                proc = subprocess.Popen([SERVER_BIN], env=server.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
                try:
                    for line in proc.stdout:
                        if "starting zel-rs server" in line:
                            proc.send_signal(signal.SIGTERM)
                            break
                    self.assertEqual(proc.wait(timeout=15), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                    server.close()

    def test_request_in_flight_is_answered_during_shutdown(self):
        server = Server().start()
        try:
            s = socket.create_connection(("127.0.0.1", server.port))
            # The head is in, the body is still coming: the request is in flight.
            s.sendall(b"POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345")
            time.sleep(0.2)
            server.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            self.assertIsNone(server.proc.poll(), "server exited with a request in flight")
            s.sendall(b"67890")
            reply = s.recv(4096)
            self.assertTrue(reply.startswith(b"HTTP/1.1 405"), reply[:60])
            self.assertIn(b"Connection: close", reply)
            self.assertEqual(server.proc.wait(timeout=5), 0)
            s.close()
        finally:
            server.close()

    def test_port_zero_logs_the_configured_address(self):
        server = Server(env={"ZEL_RS_PORT": "0"})
        try:
            server.start(wait=False)
            server.wait_for_log("starting zel-rs server addr=127.0.0.1:0")
            code, _ = server.stop()
            self.assertEqual(code, 0)
        finally:
            server.close()

    def test_invalid_log_filter_falls_back_to_info(self):
        server = Server(env={"SPDLOG_LEVEL": "bogus=="}).start()
        try:
            server.request("GET", "/api/health")
            server.stop()
            log = server.log_text()
            self.assertIn(" INFO zel_server: starting zel-rs server", log)
            self.assertNotIn("DEBUG", log)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
