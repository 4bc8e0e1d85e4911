"""The extension registry from outside: discovery over the two roots, saved
choices, the reload route, extension assets and the start-up warm-up against
the fake adapter."""

import json
import os
import unittest

from harness import Server, wait_until, fake_adapter

PYTHON = "/usr/bin/python3"


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())


class ExtensionServer(Server):
    """A server whose extension roots hold the fixture: the built-in root has
    b (id b), a (id z, version " 2 "), a hidden and a private folder, a link
    to b and a folder without a manifest; the user root's index overrides b
    and names c by id only. With `adapter`, the adapter child is the fake,
    scripted by `script` and logging beside the extensions folder."""

    def __init__(self, adapter=False, script=None, codec="json", env=None):
        super().__init__(env=env)
        self.ext_dir = os.path.join(self.tmp, "extensions")
        self.data_dir = os.path.join(self.tmp, "data")
        self.config_dir = os.path.join(self.tmp, "config")
        self.user_dir = os.path.join(self.data_dir, "extensions")
        self.env.update({
            "ZEL_RS_DATA_DIR": self.data_dir,
            "ZEL_RS_CONFIG_DIR": self.config_dir,
            "ZEL_RS_ADAPTER_CODEC": codec,
            "ZEL_RS_PYTHON_BIN": PYTHON if adapter else os.path.join(self.tmp, "no-python"),
        })
        e, u = self.ext_dir, self.user_dir
        write(f"{e}/b/manifest.json", '{"id":"b","version":"1"}')
        write(f"{e}/a/manifest.json", '{"id":"z","version":" 2 "}')
        write(f"{e}/.h/manifest.json", '{"id":"h","version":"1"}')
        write(f"{e}/_x/manifest.json", '{"id":"x","version":"1"}')
        os.symlink(f"{e}/b", f"{e}/l")
        os.makedirs(f"{e}/nomani")
        write(f"{u}/extensions.json",
              '{"extensions":[{"path":"b2","id":"b"},"s",{"name":"n"},{"path":" ","id":"c"}]}')
        write(f"{u}/b2/manifest.json", '{"version":"1"}')
        # The module the supervisor starts runs the fake adapter.
        fake_adapter.install(self.tmp, script)

    def fake_log(self):
        path = os.path.join(self.tmp, "fake_log.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self):
        return [r for r in self.fake_log() if r.get("event") == "request"]

    def reload(self, raw_id, headers=None):
        status, hdrs, body = self.request("POST", f"/api/extensions/{raw_id}/reload", headers=headers)
        return status, hdrs, (json.loads(body) if body else None)


class ReloadRoute(unittest.TestCase):
    """No adapter can start here (its Python is missing), so the warm-up
    fails and the route runs without a running adapter."""

    @classmethod
    def setUpClass(cls):
        cls.server = ExtensionServer().start()
        cls.addClassCleanup(cls.server.close)
        cls.server.wait_for_log("ZEL-RS extension warmup failed")

    def test_padded_id_reloads_with_the_discovered_registry(self):
        status, headers, body = self.server.reload("%20z%20")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(list(body), ["adapter", "extension", "extension_id", "extensions", "ok", "transport"])
        self.assertIsNone(body["adapter"])
        self.assertEqual(body["extension_id"], "z")
        self.assertEqual(body["transport"], "http")
        self.assertTrue(body["ok"])
        self.assertEqual([e["id"] for e in body["extensions"]], ["z", "b", "c"])
        z, b, c = body["extensions"]
        self.assertEqual(body["extension"], z)
        self.assertEqual((z["version"], z["source_kind"], z["path"], z["active"]), ("2", "builtin", "a", True))
        self.assertEqual((b["source_kind"], b["path"]), ("user", "b2"))
        self.assertEqual((c["dependency_status"], c["active"], c["path"]), ("error", False, "c"))
        self.assertEqual(list(z), sorted(z))

    def test_refusals(self):
        cases = [
            ("%20", None, 400, {"error": "extension_id is required", "ok": False}),
            ("q", None, 404, {"error": "Extension not found: q", "ok": False}),
            ("%20q", None, 404, {"error": "Extension not found: q", "ok": False}),
            ("z", {"Origin": "http://evil.example"}, 403, None),
        ]
        for raw, headers, status, expected in cases:
            with self.subTest(raw=raw, headers=headers):
                got, hdrs, body = self.server.request("POST", f"/api/extensions/{raw}/reload", headers=headers)
                self.assertEqual(got, status, body)
                if expected is not None:
                    self.assertEqual(body.decode(), json.dumps(expected, separators=(",", ":")))
        # Nothing was started by the route.
        self.assertEqual(self.server.fake_log(), [])

    def test_broken_manifest_fails_and_keeps_the_registry(self):
        broken = os.path.join(self.server.ext_dir, "broken", "manifest.json")
        write(broken, "{")
        try:
            status, _, body = self.server.reload("z")
            self.assertEqual(status, 500)
            self.assertEqual(body, {"error": f"failed to parse JSON file {broken}", "ok": False})
            # The registry still serves z's files.
            write(os.path.join(self.server.ext_dir, "a", "static", "keep.txt"), "kept")
            status, _, data = self.server.request("GET", "/api/extensions/z/assets/static/keep.txt")
            self.assertEqual((status, data), (200, b"kept"))
        finally:
            os.remove(broken)
            os.rmdir(os.path.dirname(broken))
        # An extension added on disk since start-up is found by its id.
        write(os.path.join(self.server.ext_dir, "new", "manifest.json"), '{"id":"fresh","version":"1"}')
        try:
            status, _, body = self.server.reload("fresh")
            self.assertEqual(status, 200, body)
            self.assertEqual(body["extension"]["path"], "new")
        finally:
            os.remove(os.path.join(self.server.ext_dir, "new", "manifest.json"))
            os.rmdir(os.path.join(self.server.ext_dir, "new"))
        self.server.reload("z")


class Assets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = server = ExtensionServer()
        z = os.path.join(server.ext_dir, "a")
        write(f"{z}/static/app.js", "js!")
        write(f"{z}/static/a.css", "css!")
        write(f"{z}/static/app.CSS", "upper")
        write(f"{z}/static/LICENSE", "license")
        write(f"{z}/static/sub/deep.svg", "<svg/>")
        write(f"{z}/ui/index.html", "<p>")
        write(f"{z}/x", "outside")
        os.mkfifo(f"{z}/static/fifo.txt")
        os.symlink(f"{z}/static/app.js", f"{z}/static/link.js")
        # b's static folder is a link to a real folder with the file.
        write(f"{server.tmp}/elsewhere/app.js", "linked")
        os.symlink(f"{server.tmp}/elsewhere", f"{server.user_dir}/b2/static")
        server.start()
        cls.addClassCleanup(server.close)

    def test_served_files_and_their_types(self):
        cases = [
            ("static/app.js", b"js!", "text/javascript; charset=utf-8"),
            ("/static/app.js", b"js!", "text/javascript; charset=utf-8"),
            ("%20%2Fstatic/./app.js%20", b"js!", "text/javascript; charset=utf-8"),
            ("static/%20a.css", b"css!", "text/css; charset=utf-8"),
            ("static//sub/deep.svg", b"<svg/>", "image/svg+xml"),
            ("ui/index.html", b"<p>", "text/html; charset=utf-8"),
            ("static/app.CSS", b"upper", "application/octet-stream"),
            ("static/LICENSE", b"license", "application/octet-stream"),
        ]
        for path, body, ctype in cases:
            with self.subTest(path=path):
                status, headers, data = self.server.request("GET", f"/api/extensions/z/assets/{path}")
                self.assertEqual(status, 200)
                self.assertEqual(data, body)
                self.assertEqual(headers["content-type"], ctype)

    def test_refusals_are_bare_404s(self):
        cases = [
            ("z", "manifest.json"),
            ("z", "x"),
            ("z", "static/%2E%2E/x"),
            ("z", "static/../x"),
            ("z", "static/sub/%2e%2e/%2e%2e/x"),
            ("z", "static/%00"),
            ("z", "static/app.js%00.txt"),
            ("z", "static/sub"),
            ("z", "static/%20/app.js"),
            ("z", "%2F%2F"),
            ("z", "."),
            ("z", "static/link.js"),
            ("z", "static/fifo.txt"),
            ("z", "static/missing.js"),
            ("b", "static/app.js"),
            ("Z", "static/app.js"),
            ("q", "static/app.js"),
        ]
        for ext, path in cases:
            with self.subTest(ext=ext, path=path):
                status, headers, data = self.server.request("GET", f"/api/extensions/{ext}/assets/{path}")
                self.assertEqual(status, 404)
                self.assertEqual(data, b"")

    def test_undecodable_path_is_a_400(self):
        status, _, _ = self.server.request("GET", "/api/extensions/z/assets/static/%FF.js")
        self.assertEqual(status, 400)


class SavedChoices(unittest.TestCase):
    def test_saved_choice_applies_at_start_up_and_moves_the_default(self):
        with ExtensionServer(adapter=True) as server:
            write(os.path.join(server.config_dir, "extensions_state.json"),
                  '{"extensions":{"z":{"enabled":false,"note":1},"gone":{"enabled":false}},"other":true}\n')
            server.start()
            wait_until(lambda: len(server.requests()) >= 2, timeout=15)
            methods = [(r["method"], r["params"]) for r in server.requests()]
            self.assertEqual(methods[0][0], "extension.initialize")
            self.assertEqual(methods[0][1].get("extension_id"), "b")
            self.assertEqual(methods[1][1]["enabled_overrides"], {"b": True, "c": True, "z": False})
            status, _, body = server.reload("z")
            self.assertEqual(status, 200, body)
            self.assertEqual((body["extension"]["enabled"], body["extension"]["active"]), (False, False))


class WarmUp(unittest.TestCase):
    def test_no_active_extension_starts_nothing(self):
        with ExtensionServer(adapter=True) as server:
            # Only c (no version) remains once z and b are disabled.
            write(os.path.join(server.config_dir, "extensions_state.json"),
                  '{"extensions":{"b":{"enabled":false},"z":{"enabled":false}}}')
            server.start()
            server.wait_for_log("no active ZEL-RS extensions to warm up")
            status, _, body = server.reload("c")
            self.assertEqual((status, body["adapter"]), (200, None))
            self.assertEqual(server.fake_log(), [])
            self.assertEqual(server.log_text().count("no active ZEL-RS extensions to warm up"), 1)

    def test_first_active_is_initialized_then_one_warm_up(self):
        for codec in ("json", "messagepack"):
            with self.subTest(codec=codec), ExtensionServer(adapter=True, codec=codec, script={
                "methods": {"extension.warm_up": {"result": {"extensions": [
                    {"id": "b", "dependency_ok": False, "dependency_status": "missing", "secret": "s3cr3t"}]}}}
            }) as server:
                server.start()
                server.wait_for_log("ZEL-RS extension warmup completed", timeout=15)
                calls = [(r["method"], r["params"]) for r in server.requests()]
                self.assertEqual([m for m, _ in calls], ["extension.initialize", "extension.warm_up"])
                self.assertEqual(calls[0][1]["extension_id"], "z")
                params = calls[1][1]
                self.assertEqual(list(params), ["enabled_overrides", "timeout"])
                self.assertEqual(params["enabled_overrides"], {"b": True, "c": True, "z": True})
                self.assertIsInstance(params["timeout"], float)
                self.assertEqual(params["timeout"], 60.0)
                # The adapter's result is merged, and never logged.
                self.assertNotIn("s3cr3t", server.log_text())
                status, _, body = server.reload("b")
                self.assertEqual(status, 200, body)

    def test_failed_initialize_sends_no_warm_up(self):
        with ExtensionServer(adapter=True, script={
            "methods": {"extension.initialize": {"error": {"code": -32000, "message": "nope"}}}
        }) as server:
            server.start()
            server.wait_for_log("ZEL-RS extension warmup failed", timeout=15)
            server.wait_for_log("adapter RPC error -32000: nope")
            self.assertEqual([r["method"] for r in server.requests()], ["extension.initialize"])


class ReloadWithAdapter(unittest.TestCase):
    def test_reload_reaches_the_running_adapter_and_merges_its_report(self):
        script = {"methods": {"extension.reload": [
            {"result": {"extensions": [{"id": " z ", "dependency_ok": False, "dependency_status": "missing",
                                        "dependency_message": "needs x"}]}},
            {"error": {"code": -32001, "message": "reload broke"}},
        ]}}
        with ExtensionServer(adapter=True, script=script) as server:
            server.start()
            server.wait_for_log("ZEL-RS extension warmup completed", timeout=15)
            status, _, body = server.reload("%20z")
            self.assertEqual(status, 200, body)
            self.assertEqual(body["adapter"], {"extensions": [{"id": " z ", "dependency_ok": False,
                                                               "dependency_status": "missing",
                                                               "dependency_message": "needs x"}]})
            self.assertEqual((body["extension"]["active"], body["extension"]["dependency_status"]),
                             (False, "missing"))
            self.assertEqual(body["extensions"][0], body["extension"])
            sent = [r["params"] for r in server.requests() if r["method"] == "extension.reload"]
            self.assertEqual(sent, [{"changed_extension_ids": ["z"],
                                     "enabled_overrides": {"b": True, "c": True, "z": True},
                                     "force": True, "wait_ready_extension_id": "z"}])

            status, _, body = server.reload("z")
            self.assertEqual((status, body), (500, {"error": "adapter RPC error -32001: reload broke", "ok": False}))

    def test_an_adapter_that_has_exited_is_not_running(self):
        # The adapter answers the warm-up and exits.
        script = {"methods": {"extension.warm_up": {"result": {"extensions": []}, "exit": 0}}}
        with ExtensionServer(adapter=True, script=script) as server:
            server.start()
            server.wait_for_log("ZEL-RS extension warmup completed", timeout=15)
            pid = server.fake_log()[0]["pid"]
            # Reaped only once the server has seen its output end.
            self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10))
            status, _, body = server.reload("z")
            self.assertEqual((status, body["adapter"]), (200, None), body)
            self.assertEqual([r["method"] for r in server.requests()], ["extension.initialize", "extension.warm_up"])
            self.assertEqual(len([r for r in server.fake_log() if r["event"] == "start"]), 1)


if __name__ == "__main__":
    unittest.main()
