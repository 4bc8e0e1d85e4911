"""Our Socket.IO client (through tests/support/sio_client_driver) against the
real npm socket.io server (peers/sio_host_server.js), both parsers."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import NodePeer, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER_BIN = os.environ.get("SIO_CLIENT_DRIVER_BIN") or os.path.join(
    HERE, "..", "..", "build", "tests", "sio_client_driver")
HOST_JS = os.path.join(HERE, "peers", "sio_host_server.js")

PARSERS = ("json", "msgpack")


class Driver(NodePeer):
    """The C++ driver speaks the same JSON-lines protocol as the Node peers."""

    def __init__(self, env=None):
        env = {**os.environ, "SPDLOG_LEVEL": os.environ.get("SPDLOG_LEVEL", "warn"), **(env or {})}
        super().__init__(None, "sio client driver", command=[DRIVER_BIN], env=env)

    def state(self):
        return self.call("state")


class Host:
    """The npm socket.io server."""

    def __init__(self, parser="json", **options):
        self.peer = NodePeer(HOST_JS, "socket.io host")
        self.parser = parser
        self.options = options
        self.port = self.peer.call("start", parser=parser, **options)["port"]

    def restart(self):
        self.peer.call("start", parser=self.parser, port=self.port, **self.options)

    def kill(self):
        """Kills the server process outright; `respawn` starts a new one on
        the same port."""
        self.peer.proc.kill()
        self.peer.proc.wait()
        for stream in (self.peer.proc.stdin, self.peer.proc.stdout, self.peer.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass  # what was buffered for the dead process

    def respawn(self):
        self.peer = NodePeer(HOST_JS, "socket.io host")
        self.restart()

    def url(self, scheme="http", path="/socket.io/", query=None):
        return f"{scheme}://127.0.0.1:{self.port}{path}" + (f"?{query}" if query else "")

    def log(self):
        return self.peer.call("log")

    def close(self):
        self.peer.close()


class ClientCase(unittest.TestCase):
    def host(self, parser="json", **options):
        host = Host(parser, **options)
        self.addCleanup(host.close)
        return host

    def driver(self, url, env=None, **options):
        driver = Driver(env)
        self.addCleanup(driver.close)
        options.setdefault("events", ["news", "question", "blob"])
        driver.call("open", url=url, **options)
        return driver


class ConnectAndExchange(ClientCase):
    """Auth, events and acknowledgements both ways, binary both ways, for
    each parser."""

    def test_exchange_per_parser(self):
        for parser in PARSERS:
            with self.subTest(parser=parser):
                host = self.host(parser, nsp="/sidebar_ipc", token="s3cret", path="/ui_ipc_ws/socket.io/")
                client = self.driver(host.url(path="/ui_ipc_ws/socket.io/", query="app_id=x&source=y"),
                                     nsp="/sidebar_ipc", parser=parser, auth={"token": "s3cret"})
                self.assertEqual(client.call("connect"), {"ok": True})
                log = host.log()
                self.assertEqual(len(log["connections"]), 1)
                conn = log["connections"][0]
                self.assertEqual(conn["auth"], {"token": "s3cret"})
                self.assertEqual((conn["query"]["app_id"], conn["query"]["source"], conn["query"]["EIO"],
                                  conn["query"]["transport"]), ("x", "y", "4", "websocket"))
                state = client.state()
                self.assertTrue(state["connected"])
                self.assertEqual(state["sid"], conn["sid"])
                wait_until(lambda: client.state()["connects"] == 1)

                # Client -> server with an acknowledgement, plain and binary.
                ack = client.call("emit", event="echo", args=[{"text": "héllo", "n": 1}, [1, 2]], ack_timeout_ms=3000)
                self.assertEqual(ack["ack"], [{"text": "héllo", "n": 1}, [1, 2]])
                self.assertFalse(ack["binary"])
                blob = {"$bin": "00010203ff"}
                ack = client.call("emit", event="echo", args=["bytes", {"nested": blob}], ack_timeout_ms=3000)
                self.assertEqual(ack["ack"], ["bytes", {"nested": blob}])
                self.assertTrue(ack["binary"])

                # Client -> server without one.
                self.assertEqual(client.call("emit", event="note", args=[blob, 7]), {"ok": True})
                notes = wait_until(lambda: [e for e in host.log()["events"] if e["event"] == "note"])
                self.assertEqual(notes[0]["args"], [blob, 7])
                self.assertFalse(notes[0]["ack"])

                # Server -> client, without and with an acknowledgement.
                host.peer.call("emit", event="news", args=[{"seq": 1}])
                answer = host.peer.call("emit", event="question", args=[{"q": 42}, blob], ack=True)
                self.assertEqual(answer["acks"], [[{"q": 42}, blob]])
                events = client.state()["events"]
                self.assertEqual([(e["event"], e["args"], e["ack"]) for e in events],
                                 [("news", [{"seq": 1}], False), ("question", [{"q": 42}, blob], True)])
                self.assertTrue(events[1]["binary"])
                self.assertFalse(events[0]["binary"])

                client.call("disconnect")
                self.assertFalse(client.state()["connected"])
                disconnects = wait_until(lambda: host.log()["disconnects"])
                self.assertEqual(disconnects[0]["reason"], "client namespace disconnect")

    def test_refusals_fail_connect_with_the_servers_message(self):
        cases = [
            # (what, client options, expected error text)
            ("wrong token", {"auth": {"token": "nope"}}, "unauthorized"),
            ("no auth", {}, "unauthorized"),
            ("unknown namespace", {"nsp": "/elsewhere", "auth": {"token": "s3cret"}}, "Invalid namespace"),
        ]
        hosts, refused = {}, []
        for parser in PARSERS:
            hosts[parser] = host = self.host(parser, nsp="/sidebar_ipc", token="s3cret")
            for what, options, expected in cases:
                with self.subTest(parser=parser, case=what):
                    options = {"nsp": "/sidebar_ipc", **options}
                    client = self.driver(host.url(), parser=parser, **options)
                    self.assertEqual(client.call("connect")["error"], expected)
                    refused.append((parser, what, client))
        # A failed first connect is final: no reconnection follows. Every
        # client has been refused by now, so one wait covers them all.
        time.sleep(1.3)
        for parser, what, client in refused:
            with self.subTest(parser=parser, case=what):
                state = client.state()
                self.assertFalse(state["connected"])
                self.assertEqual(state["connects"], 0)
                self.assertEqual(client.call("emit", event="echo", args=[1])["error"],
                                 "socket.io client is not connected")
        for parser, host in hosts.items():
            with self.subTest(parser=parser):
                self.assertEqual(host.log()["connections"], [])

    def test_unreachable_server_fails_within_the_connect_timeout(self):
        port = harness.free_port()
        client = self.driver(f"http://127.0.0.1:{port}/socket.io/", connect_timeout=2000)
        t0 = time.monotonic()
        result = client.call("connect")
        self.assertIn("error", result)
        self.assertLess(time.monotonic() - t0, 2.5)


class Acknowledgements(ClientCase):
    def test_late_ack_is_dropped_and_ids_stay_apart(self):
        host = self.host()
        client = self.driver(host.url())
        client.call("connect")
        # One call times out; its acknowledgement comes later and must not be
        # taken for the next call's.
        late = client.call("emit", event="echo_later", args=[{"delay": 600}, "late"], ack_timeout_ms=300)
        self.assertEqual(late["error"], "socket.io acknowledgement timed out")
        self.assertGreaterEqual(late["ms"], 290)
        fresh = client.call("emit", event="echo_later", args=[{"delay": 500}, "fresh"], ack_timeout_ms=3000)
        self.assertEqual(fresh["ack"], [{"delay": 500}, "fresh"])
        # Never acknowledged at all.
        self.assertEqual(client.call("emit", event="no_ack", args=[], ack_timeout_ms=200)["error"],
                         "socket.io acknowledgement timed out")
        self.assertTrue(client.state()["connected"])

    def test_many_in_flight_each_gets_its_own(self):
        host = self.host()
        client = self.driver(host.url())
        client.call("connect")
        results = {}

        def one(i):
            # Later calls are answered sooner: replies cross on the wire.
            results[i] = client.call("emit", event="echo_later", args=[{"delay": (20 - i) * 10}, i],
                                     ack_timeout_ms=5000)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual({i: r["ack"][1] for i, r in results.items()}, {i: i for i in range(20)})

    def test_pending_acks_fail_when_the_link_drops(self):
        host = self.host()
        client = self.driver(host.url())
        client.call("connect")
        outcome = {}
        t = threading.Thread(target=lambda: outcome.update(
            client.call("emit", event="no_ack", args=[], ack_timeout_ms=10000)))
        t.start()
        wait_until(lambda: any(e["event"] == "no_ack" for e in host.log()["events"]))
        host.peer.call("kick", close=True)
        t.join(timeout=5)
        self.assertEqual(outcome.get("error"), "socket.io connection closed before the acknowledgement")
        self.assertLess(outcome["ms"], 3000)


class Delivery(ClientCase):
    def test_one_event_at_a_time_in_arrival_order(self):
        # The reader awaits each handler before it reads the next packet: an
        # event sent right after a slow one is handled only once that is done,
        # and an acknowledgement of ours still arrives (the host's own
        # answers need no handler).
        host = self.host()
        client = self.driver(host.url())
        client.call("connect")
        answer = {}
        slow = threading.Thread(target=lambda: answer.update(
            host.peer.call("emit", event="question", args=[{"ack_delay_ms": 400}], ack=True)))
        slow.start()
        wait_until(lambda: client.state()["events"])
        host.peer.call("emit", event="news", args=[1])
        slow.join(timeout=5)
        self.assertEqual(answer["acks"], [[{"ack_delay_ms": 400}]])
        events = wait_until(lambda: (lambda e: e if len(e) == 2 else None)(client.state()["events"]))
        self.assertEqual([e["event"] for e in events], ["question", "news"])
        self.assertGreaterEqual(events[1]["at"] - events[0]["at"], 390)


class Reconnection(ClientCase):
    def connect_and_drop(self, drop):
        host = self.host()
        client = self.driver(host.url(), auth={"token": "t"})
        client.call("connect")
        first_sid = client.state()["sid"]
        t0 = client.state()["now"]
        drop(host)
        closes = wait_until(lambda: client.state()["closes"], timeout=5)
        self.assertTrue(closes)
        # While down, emits fail at once rather than wait for the link.
        down = client.call("emit", event="echo", args=[1], ack_timeout_ms=3000)
        self.assertEqual(down.get("error"), "socket.io client is not connected")
        self.assertLess(down["ms"], 100)
        state = wait_until(lambda: (lambda s: s if s["connects"] == 2 and s["connected"] else None)(client.state()),
                           timeout=10)
        self.assertTrue(state, client.state())
        self.assertNotEqual(state["sid"], first_sid)
        connections = host.log()["connections"]
        self.assertEqual(len(connections), 2)
        # The same auth on the new session.
        self.assertEqual(connections[1]["auth"], {"token": "t"})
        ack = client.call("emit", event="echo", args=["again"], ack_timeout_ms=3000)
        self.assertEqual(ack["ack"], ["again"])
        return host, client, closes, t0

    def test_after_server_namespace_disconnect(self):
        _, client, closes, _ = self.connect_and_drop(lambda host: host.peer.call("kick"))
        self.assertEqual(closes[0]["reason"], "io server disconnect")
        # The first attempt waits the first delay (1 s).
        state = client.state()
        self.assertGreaterEqual(state["now"] - closes[0]["at"], 900)

    def test_after_server_disconnect_closing_the_session(self):
        # disconnect(true) sends the namespace DISCONNECT, then ends the session.
        _, _, closes, _ = self.connect_and_drop(lambda host: host.peer.call("kick", close=True))
        self.assertEqual(closes[0]["reason"], "io server disconnect")

    def test_after_server_killed_and_restarted_with_growing_delays(self):
        host = self.host()
        client = self.driver(host.url())
        client.call("connect")
        host.kill()
        closes = wait_until(lambda: client.state()["closes"])
        self.assertEqual(closes[0]["reason"], "transport close")
        time.sleep(4.5)  # attempts at about +1, +3 (delays 1 s, 2 s), then 4 s
        host.respawn()
        state = wait_until(lambda: (lambda s: s if s["connected"] else None)(client.state()), timeout=8)
        self.assertTrue(state)
        self.assertEqual(state["connects"], 2)
        errors = [e["at"] for e in state["errors"]]
        self.assertGreaterEqual(len(errors), 2)
        gaps = [b - a for a, b in zip(errors, errors[1:])]
        # Each failed attempt waits twice the one before (1 s, 2 s, 4 s, ...).
        self.assertGreaterEqual(gaps[0], 1800)

    def test_disconnect_is_final(self):
        host = self.host()
        client = self.driver(host.url())
        client.call("connect")
        took = client.call("disconnect")["ms"]
        self.assertLess(took, 1500)
        time.sleep(1.5)
        state = client.state()
        self.assertFalse(state["connected"])
        self.assertEqual(state["connects"], 1)
        self.assertEqual(len(host.log()["connections"]), 1)
        self.assertEqual(client.call("emit", event="echo", args=[1])["error"], "socket.io client is not connected")

    def test_after_the_server_stops_pinging(self):
        # Stopped past pingInterval + pingTimeout (1 s), the server is given
        # up for dead; once it runs again the client gets a fresh session.
        host = self.host(pingInterval=500, pingTimeout=500)
        client = self.driver(host.url(), connect_timeout=1000)
        client.call("connect")
        os.kill(host.peer.proc.pid, signal.SIGSTOP)
        try:
            stopped_at = client.state()["now"]
            closes = wait_until(lambda: client.state()["closes"], timeout=4)
        finally:
            time.sleep(1.5)
            os.kill(host.peer.proc.pid, signal.SIGCONT)
        self.assertEqual(closes[0]["reason"], "ping timeout")
        self.assertLess(closes[0]["at"] - stopped_at, 1600)
        state = wait_until(lambda: (lambda s: s if s["connected"] else None)(client.state()), timeout=10)
        self.assertTrue(state, client.state())
        self.assertEqual(state["connects"], 2)
        self.assertEqual(client.call("emit", event="echo", args=["alive"], ack_timeout_ms=3000)["ack"], ["alive"])


def make_test_pki(folder):
    """A test CA and server certificates signed by it: "good" for localhost
    and 127.0.0.1, "other" for another name; plus an unrelated CA."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    def ca(name):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")

    def leaf(name, alt_names):
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={alt_names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")

    ca("ca")
    ca("stranger")
    leaf("good", "DNS:localhost,IP:127.0.0.1")
    leaf("other", "DNS:elsewhere.test")
    return {name: os.path.join(folder, name) for name in ("ca", "stranger", "good", "other")}


class Tls(ClientCase):
    """https URLs verify the chain against SSL_CERT_FILE and the name."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-sio-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.pki = make_test_pki(cls.tmp)

    def test_verification(self):
        cases = [
            # (what, server certificate, trusted CA, URL host, connects)
            ("trusted, by name", "good", "ca", "localhost", True),
            ("trusted, by address", "good", "ca", "127.0.0.1", True),
            ("wss scheme", "good", "ca", "localhost", True),
            ("untrusted CA", "good", "stranger", "localhost", False),
            ("wrong host name", "other", "ca", "localhost", False),
        ]
        hosts = {}
        for what, cert, trusted, name, connects in cases:
            with self.subTest(case=what):
                if cert not in hosts:
                    hosts[cert] = self.host(tls={"key": self.pki[cert] + ".key", "cert": self.pki[cert] + ".pem"})
                host = hosts[cert]
                scheme = "wss" if what == "wss scheme" else "https"
                client = self.driver(f"{scheme}://{name}:{host.port}/socket.io/",
                                     env={"SSL_CERT_FILE": self.pki[trusted] + ".pem", "SSL_CERT_DIR": self.tmp})
                result = client.call("connect")
                if connects:
                    self.assertEqual(result, {"ok": True})
                    ack = client.call("emit", event="echo", args=[{"$bin": "ff00"}], ack_timeout_ms=3000)
                    self.assertEqual(ack["ack"], [{"$bin": "ff00"}])
                else:
                    self.assertIn("certificate verify failed", result["full"])
                    self.assertFalse(client.state()["connected"])
        self.assertEqual(len(hosts["other"].log()["connections"]), 0)


if __name__ == "__main__":
    unittest.main()
