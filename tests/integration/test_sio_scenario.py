"""The Socket.IO library on its own, driven by the real npm client: acks in
both directions, binary payloads, broadcast, the per-client send buffer, a
server-side namespace disconnect and disconnect reasons, for both parsers over
WebSocket and over polling with an upgrade."""

import json
import os
import subprocess
import unittest

from harness import free_port

SCENARIO_BIN = os.environ.get("SIO_SCENARIO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "sio_scenario_server")
CLIENT = os.path.join(os.path.dirname(__file__), "scenario", "chat_client.js")


class ScenarioWithRealClient(unittest.TestCase):
    def run_scenario(self, parser, transports):
        port = free_port()
        server = subprocess.Popen([SCENARIO_BIN, str(port), parser], stdout=subprocess.PIPE, text=True)
        try:
            self.assertTrue(server.stdout.readline().startswith("listening"))
            result = subprocess.run(["node", CLIENT, str(port), parser, transports], capture_output=True, text=True,
                                    timeout=30)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            return json.loads(result.stdout)
        finally:
            server.terminate()
            server.wait(timeout=10)
            server.stdout.close()

    def test_scenario(self):
        for parser in ("json", "msgpack"):
            for transports in ("websocket", "polling,websocket"):
                with self.subTest(parser=parser, transports=transports):
                    out = self.run_scenario(parser, transports)
                    self.assertEqual(out["nope"], "Invalid namespace")
                    self.assertTrue(out["sameSocket"])
                    self.assertEqual(out["echo"], {"ok": True, "echo": {"text": "héllo", "n": 1}})
                    self.assertEqual(out["binaryEcho"], {"ok": True, "echo": [1, 2, 3]})
                    self.assertEqual(out["news"], {"seq": 1})
                    self.assertEqual(out["otherNews"], {"seq": 1})
                    self.assertEqual(out["gotAnswer"], "answer-42")
                    self.assertEqual(out["transport"], "websocket")
                    # 50 emits fit the 128-packet buffer: none fail, all arrive.
                    self.assertEqual(out["flood"], {"failed": 0})
                    self.assertEqual(out["drops"], 50)
                    self.assertEqual(out["kickReason"], "io server disconnect")
                    self.assertEqual(len(out["reasons"]), 1, out["reasons"])
                    self.assertTrue(out["reasons"][0].endswith(" server namespace disconnect"), out["reasons"])

    def test_send_buffer_limit_over_polling(self):
        """A polling client that does not fetch lets at most 128 packets wait;
        emits beyond that fail for the emitter and nothing is lost silently."""
        import http.client
        port = free_port()
        server = subprocess.Popen([SCENARIO_BIN, str(port), "json"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertTrue(server.stdout.readline().startswith("listening"))

            def call(method, query, body=None):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request(method, "/socket.io/?EIO=4&transport=polling" + query, body=body,
                             headers={"Content-Type": "text/plain;charset=UTF-8"} if body else {})
                res = conn.getresponse()
                data = res.read().decode()
                conn.close()
                return res.status, data

            status, opened = call("GET", "")
            sid = json.loads(opened[1:])["sid"]
            self.assertEqual(call("POST", "&sid=" + sid, "40/chat,")[1], "ok")
            self.assertTrue(call("GET", "&sid=" + sid)[1].startswith("40/chat,"))
            self.assertEqual(call("POST", "&sid=" + sid, '42/chat,["flood",200]')[1], "ok")
            packets = call("GET", "&sid=" + sid)[1].split("\x1e")
            self.assertEqual(len(packets), 128)
            self.assertEqual(packets[0], '42/chat,["drop",0]')
            self.assertEqual(call("POST", "&sid=" + sid, '42/chat,1["flood_result"]')[1], "ok")
            self.assertEqual(call("GET", "&sid=" + sid)[1], '43/chat,1[{"failed":72}]')
        finally:
            server.terminate()
            server.wait(timeout=10)
            server.stdout.close()


if __name__ == "__main__":
    unittest.main()
