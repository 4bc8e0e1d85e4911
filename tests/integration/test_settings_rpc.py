"""The "/rpc/settings" namespace on the built binary, through the npm
socket.io-client with both parsers, against a fake adapter that logs every
request it gets (tests/fake_adapter/fake_adapter.py)."""

import json
import os
import subprocess
import time
import unittest

from fixtures import AdapterServer, write
from test_socketio import CONNECT, ACK, PARSERS, NodeClient, Polling, rpc_with_pairs

NSP = "/rpc/settings"
SECRET = "s3cr" * 16  # 64 bytes

# Without a version an extension is not active: nothing warms the adapter up
# at start, so the adapter runs only once a request starts it.
INACTIVE = {"alpha": {"id": "alpha", "ui": {"semantic_shell_ribbon": {"quote_parsing": True},
                                            "requestCards": [{"module": " /cards/a.js ", "title": "T"},
                                                             "not a card"]}},
            "beta": {"id": "beta"}}
MANIFESTS = {
    "alpha": {"id": "alpha", "version": "1", "capabilities": {"live_session_request": True}},
    "beta": {"id": "beta", "version": "1"},
}


class SettingsServer(AdapterServer):
    """A server whose extensions directory holds `manifests`, whose adapter is
    the fake one (scripted by `script`), and a Node client on "/rpc/settings".
    `prepare(tmp)` runs on the temporary folder before the server starts."""

    def __init__(self, parser, manifests=MANIFESTS, script=None, prepare=None):
        super().__init__(parser, [NSP], manifests, script or {}, clients=1, watch=False,
                         env={"CAIRN_SECRET": SECRET, "CAIRN_RUN_ID": "run-7"}, data=False,
                         prepare=(lambda env: prepare(env.tmp)) if prepare else None,
                         ready="warm_up" if any("version" in m for m in manifests.values()) else None)

    @property
    def client(self):
        return self.clients[0]

    def call(self, method, params=None, **envelope):
        """The acknowledgement of one request."""
        return self.rpc(method, params, **envelope)

    def result(self, method, params=None):
        ack = self.call(method, params)
        assert "result" in ack, ack
        return ack["result"]

    def error(self, method, params=None):
        ack = self.call(method, params)
        assert "error" in ack, ack
        return ack["error"]

    def children(self):
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.server.proc.pid)], capture_output=True,
                             text=True)
        return out.stdout.split()


def init(extension_id):
    return ("extension.initialize", {"extension_id": extension_id})


class ParserCases:
    """Cases that run once per parser; subclasses set PARSER."""
    PARSER = None
    MANIFESTS = MANIFESTS

    def setUp(self):
        self.s = SettingsServer(self.PARSER, manifests=self.MANIFESTS, script=self.SCRIPT)
        self.addCleanup(self.s.close)


class WithoutAdapter(ParserCases):
    """Nothing here may start the adapter."""
    SCRIPT = None
    MANIFESTS = INACTIVE

    def test_envelope_and_parameter_errors(self):
        s = self.s
        self.assertEqual(s.call("status.get", jsonrpc="1.0"),
                         {"jsonrpc": "2.0", "id": s.next_id,
                          "error": {"code": -32600, "message": "Invalid JSON-RPC version"}})
        self.assertEqual(s.call("status.get", jsonrpc="2.0 ")["error"]["code"], -32600)
        self.assertEqual(s.error("Status.get"), {"code": -32601, "message": "Unsupported method: Status.get"})
        self.assertEqual(s.result("status.get", {"anything": 1}), {"running": True, "transport": "rpc"})
        for request_id in ("abc", None):
            ack = s.client.rpc(NSP, {"jsonrpc": "2.0", "id": request_id, "method": "status.get"})["ack"]
            self.assertEqual(ack, {"jsonrpc": "2.0", "id": request_id,
                                   "result": {"running": True, "transport": "rpc"}})

        cases = [
            ("extension.enabled.set", {"extension_id": "beta", "enabled": "true"}, "enabled boolean is required"),
            ("extension.enabled.set", {"agent": "z", "extension_id": ""}, "extension_id is required"),
            ("extension.enabled.set", {"agent": "beta", "extension_id": 5, "enabled": True},
             "extension_id is required"),
            ("extension.enabled.set", {"extension_id": " nope ", "enabled": True}, "Extension not found: nope"),
            ("extension.models.list", {"agent": "z", "extension_id": " "}, "extension_id is required"),
            ("extension.plan.get", {"extension_id": "alpha"}, "conversation_id is required"),
            ("extension.plan.get", {"extension_id": "nope", "conversation_id": "c-none"},
             "Conversation not found: c-none"),
            ("extension.session.state.get", {"extension_id": "alpha"}, "conversation_id is required"),
            ("extension.schemaInteraction.run", {"extension_id": "alpha", "interaction_id": 3,
                                                 "interactionId": "i"}, "interaction_id is required"),
            ("extension.runtimeOptions.get", {"extension_id": "nope"}, "Extension not found: nope"),
            ("extension.debug.probe", {"extension_id": "nope"}, "Extension not found: nope"),
            ("extension.install", {"agent": "nope"}, "Extension not found: nope"),
            ("extension.settingsSchema.fragment.get", {}, "extension_id is required"),
            ("extension.settingsSchema.fragment.get", {"extension_id": "nope"}, "target is required"),
        ]
        for method, params, message in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(s.error(method, params), {"code": -32602, "message": message})
        self.assertEqual(s.children(), [])
        self.assertEqual(s.adapter_requests(), [])

    def test_requests_that_are_not_requests_get_no_ack(self):
        s = self.s
        calls = [{"nsp": NSP, "event": "rpc", "args": [request]} for request in (
            {"jsonrpc": "2.0", "id": 1, "method": "status.get", "params": None},
            {"jsonrpc": "2.0", "method": "status.get"},
            {"jsonrpc": 2.0, "id": 2, "method": "status.get"},
        )]
        self.assertEqual(s.client.call("burst", calls=calls, ack_timeout=500)["acks"], [None] * len(calls))
        # A key given twice: no request either (the raw packet, which no
        # library writes).
        session = Polling(s.server.port, self.PARSER)
        session.send(CONNECT, NSP)
        self.assertEqual(session.receive()[0]["nsp"], NSP)
        request = [("jsonrpc", "2.0"), ("id", 7), ("method", "status.get")]
        session.post(rpc_with_pairs(self.PARSER, NSP, request + [("params", {}), ("params", {})], 1),
                     rpc_with_pairs(self.PARSER, NSP, request, 2))
        packets = session.receive()
        self.assertEqual([(p["type"], p["id"]) for p in packets], [(ACK, 2)])

    def test_config_update(self):
        s = self.s
        before = s.result("config.get")
        self.assertEqual(before, {"active_conversation": None, "active_conversation_id": None,
                                  "active_view": "splash", "ok": True, "show_console_worker_id": False,
                                  "transport": "rpc", "user_name": None})
        after = s.result("config.update", {"user_name": "  Ann ", "unknown": 1})
        self.assertEqual(after, {**before, "user_name": "Ann"})
        path = self.app_state_path()
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["user_name"], "Ann")
        self.assertEqual(s.error("config.update", {"user_name": "Bob", "show_console_worker_id": "yes"}),
                         {"code": -32602, "message": "show_console_worker_id boolean is required"})
        self.assertEqual(s.result("config.get")["user_name"], "Ann")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["user_name"], "Ann")
        self.assertEqual(s.result("config.update", {"show_console_worker_id": True})["user_name"], "Ann")
        for cleared in (" ", None, 7):
            s.result("config.update", {"user_name": "Ann"})
            self.assertIsNone(s.result("config.update", {"user_name": cleared})["user_name"], cleared)

        # Concurrent updates: whatever order they finish in, the file ends
        # with the state the last one left in memory.
        calls = [{"nsp": NSP, "event": "rpc", "args": [{"jsonrpc": "2.0", "id": 100 + i, "method": "config.update",
                                                        "params": {"user_name": f"user-{i}"}}]} for i in range(30)]
        s.client.call("burst", calls=calls)
        final = s.result("config.get")["user_name"]
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["user_name"], final)

    def app_state_path(self):
        for dirpath, _, names in os.walk(self.s.server.tmp):
            if "app_state.json" in names:
                return os.path.join(dirpath, "app_state.json")
        self.fail("no app_state.json written")

    def test_management_without_a_running_adapter(self):
        s = self.s
        listed = s.result("extensions.list")
        self.assertEqual([e["id"] for e in listed["extensions"]], ["alpha", "beta"])
        self.assertEqual(listed["transport"], "rpc")
        write(os.path.join(s.extensions, "gamma", "manifest.json"), {"id": "gamma", "version": "1"})
        reloaded = s.result("extensions.reload")
        self.assertEqual((reloaded["ok"], reloaded["adapter"], reloaded["transport"]), (True, None, "rpc"))
        self.assertEqual([e["id"] for e in reloaded["extensions"]], ["alpha", "beta", "gamma"])
        changed = s.result("extension.enabled.set", {"agent": "beta", "enabled": False})
        self.assertEqual((changed["ok"], changed["adapter"], changed["extension"]["id"]), (True, None, "beta"))
        self.assertEqual((changed["extension"]["enabled"], changed["extension"]["active"]), (False, False))
        self.assertEqual(s.result("extension.session.bind", {"x": 1}),
                         {"ok": False, "error": "extension.session.bind is not implemented in ZEL-RS yet",
                          "transport": "rpc"})
        self.assertEqual(s.result("extension.splashAction.run", {"x": 1}), {"ok": False, "transport": "rpc"})

        defaults = s.result("extension.uiFeatures.get")
        self.assertEqual(defaults["ui_features"]["semanticShellRibbon"], {"quoteParsing": False})
        self.assertEqual(s.result("extension.uiFeatures.get", {"extension_id": "nope"}), defaults)
        alpha = s.result("extension.uiFeatures.get", {"agent": "alpha"})
        self.assertEqual(alpha["ui_features"]["semanticShellRibbon"], {"quoteParsing": True})
        self.assertEqual(s.result("extension.requestCards.get"),
                         {"cards": [], "extension_id": "", "schemas": {}, "transport": "rpc"})
        self.assertEqual(s.result("extension.requestCards.get", {"extension_id": " alpha "}),
                         {"cards": [{"export": "renderRequestCard", "module": "cards/a.js",
                                     "module_url": "/api/extensions/alpha/assets/cards/a.js", "title": "T"}],
                          "extension_id": "alpha", "schemas": {}, "transport": "rpc"})
        time.sleep(0.3)
        self.assertEqual(s.children(), [], "an adapter was started")
        self.assertEqual(s.adapter_requests(), [])

    def test_schema_files(self):
        s = self.s
        alpha = os.path.join(s.extensions, "alpha")
        self.assertEqual(s.result("extension.settingsSchema.get", {"extension_id": "alpha"}),
                         {"fields": [], "schema_source": "missing_file", "transport": "rpc", "version": "1"})
        write(os.path.join(alpha, "settings_schema.json"),
              {"version": 2, "fields": [{"key": "model"}], "transport": "ws"})
        self.assertEqual(s.result("extension.settingsSchema.get", {"extension_id": "alpha"}),
                         {"fields": [{"key": "model"}], "schema_source": "file", "transport": "rpc", "version": 2})
        write(os.path.join(alpha, "forms", "a.json"), [{"key": "k"}])
        write(os.path.join(s.server.tmp, "x.json"), {"secret": "outside"})
        os.symlink(os.path.join(alpha, "forms"), os.path.join(alpha, "linked"))
        os.symlink(os.path.join(s.server.tmp, "x.json"), os.path.join(alpha, "x_link.json"))
        for target in (" ./forms//a.json ", "forms/ a.json "):
            self.assertEqual(s.result("extension.settingsSchema.fragment.get",
                                      {"extension_id": "alpha", "target": target}),
                             {"fields": [{"key": "k"}], "schema_source": "fragment_file",
                              "schema_target": target.strip(), "transport": "rpc"})
        for target in ("../x.json", "forms/../../x.json", "/etc/hosts", "linked/a.json", "x_link.json",
                       "forms/ /a.json", "../../" * 8 + "etc/hosts"):
            with self.subTest(target=target):
                self.assertEqual(s.error("extension.settingsSchema.fragment.get",
                                         {"extension_id": "alpha", "target": target}),
                                 {"code": -32602, "message": "invalid schema fragment target"})
        for target in ("forms", "nope.json"):
            self.assertEqual(s.error("extension.settingsSchema.fragment.get",
                                     {"extension_id": "alpha", "target": target}),
                             {"code": -32602, "message": f"schema fragment not found: {target}"})
        write(os.path.join(alpha, "forms", "n.json"), "42")
        error = s.error("extension.settingsSchema.fragment.get", {"extension_id": "alpha", "target": "forms/n.json"})
        self.assertEqual(error["code"], -32603)
        self.assertTrue(error["message"].endswith("n.json must contain a JSON object or fields array"), error)
        self.assertEqual(s.adapter_requests(), [])


class WithoutAdapterJson(WithoutAdapter, unittest.TestCase):
    PARSER = "json"


class WithoutAdapterMsgpack(WithoutAdapter, unittest.TestCase):
    PARSER = "msgpack"


class EmptyRegistry(unittest.TestCase):
    def test_packages_need_an_extension_and_send_nothing(self):
        for parser in ("json", "msgpack"):
            s = SettingsServer(parser, manifests={})
            try:
                for method in ("extension.package.install", "extension.package.update",
                               "extension.package.remove", "extension.package.validate"):
                    self.assertEqual(s.error(method, {"extension_id": "x", "token": "t"}),
                                     {"code": -32602, "message": "at least one extension root entry is required"})
                self.assertEqual(s.result("extensions.list"), {"extensions": [], "transport": "rpc"})
                self.assertEqual(s.children(), [])
                self.assertEqual(s.adapter_requests(), [])
            finally:
                s.close()


class WithAdapter(ParserCases):
    SCRIPT = {"methods": {
        "extension.get_plan": {"result": None},
        "extension.get_runtime_options": {"result": "not an object"},
        "extension.session.state.get": {"error": {"code": -5, "message": "nope"}},
        "extension.session.unload": {"result": None},
        "extension.get_splash_schema": {"result": {"fields": []}},
    }}

    def test_forwarded_requests_initialize_their_extension_every_time(self):
        s = self.s
        s.create_conversation(conversation_id="c1", extension_id="alpha", thread_id="th-1")
        for _ in range(2):
            reply, sent = s.new_requests(lambda: s.result("extension.plan.get", {"conversation_id": "c1",
                                                                                 "extension_id": "",
                                                                                 "agent": "beta"}))
            self.assertEqual(sent, [init("alpha"), ("extension.get_plan",
                                                    {"conversation_id": "c1", "extension_id": "alpha"})])
        self.assertEqual(reply, {"conversation_id": "c1", "extension_id": "alpha", "has_plan": False,
                                 "has_todo": False, "plan_content": "", "plan_exists": False, "plan_path": None,
                                 "plan_source": None, "plan_steps": [], "transport": "rpc"})

        reply, sent = s.new_requests(lambda: s.result("extension.providerInfo.get",
                                                      {"conversation_id": "c1", "extension_id": "", "agent": "beta"}))
        # The store keeps the conversation's extension in its settings too.
        expected_params = {"conversation_id": "c1", "extension_id": "beta", "provider_session_id": "th-1",
                           "settings": {"agent": "alpha"}, "thread_id": "th-1"}
        self.assertEqual(sent, [init("beta"), ("extension.get_provider_info", expected_params)])
        self.assertEqual(reply["params"], expected_params)
        self.assertEqual(reply["transport"], "rpc")

        self.assertEqual(s.result("extension.runtimeOptions.get", {}),
                         {"agent": "alpha", "fields": {}, "quickControls": [], "transport": "rpc"})
        self.assertEqual(s.result("extension.splashSchema.get", {"extension_id": "beta"}),
                         {"extension_id": "beta", "fields": [], "schema_source": "adapter", "transport": "rpc"})

    def test_list_forwarding_and_adapter_errors(self):
        s = self.s
        reply, sent = s.new_requests(lambda: s.result("extension.models.list", {
            "agent": "alpha", "page": 2, "_fake": {"result": {"models": ["m"], "transport": "ws"}}}))
        self.assertEqual(reply, {"models": ["m"], "transport": "rpc"})
        self.assertEqual(sent[0], init("alpha"))
        self.assertEqual(sent[1][0], "extension.list_models")
        self.assertEqual({k: v for k, v in sent[1][1].items() if k != "_fake"},
                         {"agent": "alpha", "extension_id": "alpha", "page": 2})
        for result in ([1], "x", None):
            self.assertEqual(s.result("extension.sessions.list", {"extension_id": "beta",
                                                                  "_fake": {"result": result}}),
                             {"sessions": [], "transport": "rpc"})
        self.assertEqual(s.error("extension.models.list", {"extension_id": "alpha",
                                                           "_fake": {"error": {"code": -5, "message": "nope"}}}),
                         {"code": -32603, "message": "adapter RPC error -5: nope"})

    def test_live_sessions(self):
        s = self.s
        s.create_conversation(conversation_id="c2", extension_id="alpha")
        s.create_conversation(conversation_id="c3", extension_id="beta")
        reply, sent = s.new_requests(lambda: s.result("extension.session.state.get", {"conversation_id": "c2"}))
        self.assertEqual(sent, [init("alpha"), ("extension.session.state.get",
                                                {"conversation_id": "c2", "extension_id": "alpha",
                                                 "settings": {"agent": "alpha"}})])
        self.assertEqual(reply, {"conversation_id": "c2", "error": "adapter RPC error -5: nope",
                                 "extension_id": "alpha", "loaded": False, "ok": False,
                                 "provider_session_id": None, "state": "unknown", "supported": True,
                                 "transport": "rpc", "unload_supported": False})
        reply = s.result("extension.session.unload", {"conversation_id": "c2", "thread_id": " t9 "})
        self.assertEqual((reply["ok"], reply["state"], reply["provider_session_id"]), (False, "unknown", "t9"))
        self.assertNotIn("error", reply)
        reply, sent = s.new_requests(lambda: s.result("extension.session.unload", {"conversation_id": "c3"}))
        self.assertEqual(sent, [])
        self.assertEqual((reply["ok"], reply["supported"], reply["state"]), (True, False, "unsupported"))

    def test_enable_switch_tells_a_running_adapter(self):
        s = self.s
        s.result("extension.sessions.list", {"extension_id": "alpha"})  # the adapter runs from here
        for enabled in (True, False):
            reply, sent = s.new_requests(lambda: s.result("extension.enabled.set",
                                                          {"extension_id": "beta", "enabled": enabled}))
            params = {"changed_extension_ids": ["beta"], "enabled_overrides": {"alpha": True, "beta": enabled},
                      "force": True}
            if enabled:
                params["wait_ready_extension_id"] = "beta"
            self.assertEqual(sent, [("extension.reload", params)])
            self.assertEqual(reply["adapter"]["params"], params)
            self.assertEqual((reply["extension"]["id"], reply["extension"]["enabled"]), ("beta", enabled))
        reply, sent = s.new_requests(lambda: s.result("extensions.reload"))
        self.assertEqual(sent, [("extension.reload", {"enabled_overrides": {"alpha": True, "beta": False},
                                                      "force": True})])
        self.assertEqual(reply["adapter"]["method"], "extension.reload")

    def test_packages_and_dependency_installs(self):
        s = self.s
        package_result = {"ok": True, "result": {"extension_id": "beta"}, "note": "done"}
        params = {"source": "https://user:pw@example.invalid/p.tgz", "install_dependencies": True,
                  "_fake": {"result": package_result}}
        reply, sent = s.new_requests(lambda: s.result("extension.package.install", params))
        self.assertEqual([m for m, _ in sent], ["extension.initialize", "extension.package.install",
                                                "extension.reload", "extension.initialize",
                                                "extension.install_dependencies"])
        self.assertEqual(sent[0], init("alpha"))  # the first active entry carries package requests
        self.assertEqual(sent[1][1], params)
        self.assertEqual(sent[2][1], {"changed_extension_ids": ["beta"],
                                      "enabled_overrides": {"alpha": True, "beta": True}, "force": True,
                                      "wait_ready_extension_id": "beta"})
        self.assertEqual(sent[3:], [init("beta"), ("extension.install_dependencies", {"extension_id": "beta"})])
        self.assertEqual(reply["note"], "done")
        self.assertEqual([e["id"] for e in reply["extensions"]], ["alpha", "beta"])
        self.assertEqual(reply["dependency_install"]["method"], "extension.install_dependencies")
        self.assertEqual(reply["dependency_install"]["transport"], "rpc")

        # A removed extension is not waited for; "ok": false reloads nothing.
        gone = {"ok": True, "extension_id": "gamma"}
        _, sent = s.new_requests(lambda: s.result("extension.package.remove", {"_fake": {"result": gone}}))
        self.assertEqual(sent[2], ("extension.reload", {"changed_extension_ids": ["gamma"],
                                                        "enabled_overrides": {"alpha": True, "beta": True},
                                                        "force": True}))
        reply, sent = s.new_requests(lambda: s.result("extension.package.update",
                                                      {"_fake": {"result": {"ok": False}}}))
        self.assertEqual([m for m, _ in sent], ["extension.initialize", "extension.package.update"])
        self.assertEqual(set(reply), {"ok", "extensions", "transport"})
        reply = s.result("extension.package.validate", {"_fake": {"result": [1]}})
        self.assertEqual(reply, [1])
        self.assertEqual(s.result("extension.install", {"extension_id": "beta"})["transport"], "rpc")
        self.assertNotIn("user:pw", s.server.log_text() + s.server.stderr_text())

    def test_debug_probe_shows_the_secret_by_length_only(self):
        s = self.s
        ack, sent = s.new_requests(lambda: s.call("extension.debug.probe", {"extension_id": "alpha",
                                                                            "ensure_manager": "yes"}))
        self.assertEqual(sent, [init("alpha"), ("extension.debug_probe",
                                                {"ensure_manager": False, "extension_id": "alpha"})])
        reply = ack["result"]
        self.assertEqual(reply["server"]["cairn"]["CAIRN_SECRET"], {"length": 64, "present": True})
        self.assertEqual(reply["server"]["cairn"]["CAIRN_RUN_ID"], {"present": True, "value": "run-7"})
        self.assertEqual(reply["server"]["pid"], s.server.proc.pid)
        self.assertEqual(set(reply["adapter_events"]), {"live", "transcript", "other"})
        self.assertEqual((reply["ok"], reply["transport"]), (True, "rpc"))
        self.assertNotIn(SECRET, json.dumps(ack))
        self.assertNotIn(SECRET, s.server.log_text() + s.server.stderr_text())


class WithAdapterJson(WithAdapter, unittest.TestCase):
    PARSER = "json"


class WithAdapterMsgpack(WithAdapter, unittest.TestCase):
    PARSER = "msgpack"


def two_roots(tmp):
    """Built-in extensions b (id b) and a (id z, version " 2 "), folders that
    are hidden, private, linked or without a manifest, and a user root whose
    index overrides b, skips unusable elements and names c by id only."""
    builtin = os.path.join(tmp, "extensions")
    write(os.path.join(builtin, "b", "manifest.json"), {"id": "b", "version": "1"})
    write(os.path.join(builtin, "a", "manifest.json"), {"id": "z", "version": " 2 "})
    write(os.path.join(builtin, ".h", "manifest.json"), {"id": "h", "version": "1"})
    write(os.path.join(builtin, "_x", "manifest.json"), {"id": "x", "version": "1"})
    os.symlink(os.path.join(builtin, "b"), os.path.join(builtin, "l"))
    os.makedirs(os.path.join(builtin, "nomani"))
    user = os.path.join(tmp, "home", ".local", "share", "zel-rs", "extensions")
    write(os.path.join(user, "extensions.json"),
          {"extensions": [{"path": "b2", "id": "b"}, "s", {"name": "n"}, {"path": " ", "id": "c"}]})
    write(os.path.join(user, "b2", "manifest.json"), {"version": "3"})


class RegistryFromOutside(unittest.TestCase):
    """The registry as the settings panel sees it, and a choice that outlives
    a restart."""

    def test_discovered_list_and_a_choice_that_survives_a_restart(self):
        s = SettingsServer("msgpack", manifests={}, prepare=two_roots)
        self.addCleanup(s.close)
        listed = {e["id"]: e for e in s.result("extensions.list")["extensions"]}
        self.assertEqual(list(listed), ["z", "b", "c"])
        self.assertEqual((listed["b"]["source_kind"], listed["z"]["version"], listed["c"]["dependency_status"]),
                         ("user", "2", "error"))

        changed = s.result("extension.enabled.set", {"extension_id": " z ", "enabled": False})
        self.assertEqual((changed["extension"]["id"], changed["extension"]["active"]), ("z", False))
        state = os.path.join(s.server.tmp, "home", ".local", "share", "zel-rs", "extensions_state.json")
        with open(state, encoding="utf-8") as f:
            self.assertEqual(f.read(), '{\n  "extensions": {\n    "z": {\n      "enabled": false\n    }\n  }\n}\n')

        s.restart()
        listed = {e["id"]: e for e in s.result("extensions.list")["extensions"]}
        self.assertEqual((listed["z"]["enabled"], listed["z"]["active"], listed["b"]["active"]), (False, False, True))


class ChangesThatOutliveAFailure(unittest.TestCase):
    """The adapter's extension reload fails after a change was made."""

    def test_package_result_rides_on_the_error_and_the_choice_stays(self):
        s = SettingsServer("json", script={"methods": {"extension.reload": {"error": {"code": -7,
                                                                                      "message": "reload broke"}}}})
        try:
            package_result = {"ok": True, "extension_id": "beta", "installed": "1.2"}
            error = s.error("extension.package.install", {"_fake": {"result": package_result}})
            self.assertEqual(error, {"code": -32603, "message": "adapter RPC error -7: reload broke",
                                     "data": {"package_result": package_result}})
            self.assertEqual(s.error("extension.enabled.set", {"extension_id": "beta", "enabled": False}),
                             {"code": -32603, "message": "adapter RPC error -7: reload broke"})
            beta = [e for e in s.result("extensions.list")["extensions"] if e["id"] == "beta"][0]
            self.assertEqual(beta["enabled"], False)
        finally:
            s.close()


class InvalidConversationIds(unittest.TestCase):
    """An id that could name no conversation folder is an invalid parameter
    to every method that takes one, on either namespace, as it is to
    "conversation.get": refused before any file is made or the adapter runs."""

    CONVERSATIONS = "/rpc/conversations"
    BAD_IDS = [".", "..", "...", "/..", "x" * 256, "x" * 4096]
    CALLS = [  # namespace, method, the other params
        (CONVERSATIONS, "conversation.get", {}),
        (CONVERSATIONS, "conversation.create", {"title": "t"}),
        (CONVERSATIONS, "conversation.shell.output.window", {"output_id": "0" * 32}),
        (NSP, "extension.plan.get", {"extension_id": "alpha"}),
        (NSP, "extension.providerInfo.get", {"extension_id": "alpha"}),
        (NSP, "extension.runtimeOptions.get", {"extension_id": "alpha"}),
        (NSP, "extension.session.state.get", {"extension_id": "alpha"}),
        (NSP, "extension.session.unload", {"extension_id": "alpha"}),
    ]

    def test_every_method_refuses_them_as_invalid_params(self):
        for parser in PARSERS:
            s = AdapterServer(parser, [NSP, self.CONVERSATIONS], MANIFESTS, {}, clients=1, watch=False)
            try:
                started = s.adapter_requests()
                for nsp, method, params in self.CALLS:
                    for bad in self.BAD_IDS:
                        with self.subTest(parser=parser, method=method, id=bad[:8], length=len(bad)):
                            ack = s.rpc(method, {**params, "conversation_id": bad}, nsp=nsp)
                            self.assertEqual(ack.get("error"), {"code": -32602, "message": "invalid conversation id"})
                self.assertEqual(os.listdir(s.path()) if os.path.isdir(s.path()) else [], [])
                self.assertEqual(s.adapter_requests(), started)
            finally:
                s.close()


class CallerLeaves(unittest.TestCase):
    def test_a_forward_whose_caller_left_is_given_up_and_others_go_on(self):
        """The adapter never answers the plan: the forward runs on the
        adapter's thread, and is still given up when the socket that asked
        (served on its own thread) leaves; the next caller is answered."""
        s = SettingsServer("json", script={"methods": {"extension.get_plan": [{"no_reply": True}, {}]}})
        self.addCleanup(s.close)
        leaving = NodeClient(s.server.port, "json", transports=["websocket"])
        self.assertTrue(leaving.call("connect", nsp=NSP).get("connected"))
        request = {"jsonrpc": "2.0", "id": 1, "method": "extension.plan.get",
                   "params": {"conversation_id": "c1", "extension_id": "alpha"}}
        s.create_conversation(conversation_id="c1", extension_id="alpha")
        _, sent = s.new_requests(lambda: leaving.rpc(NSP, request, ack_timeout=1000))
        self.assertEqual(sent, [init("alpha"), ("extension.get_plan", {"conversation_id": "c1",
                                                                        "extension_id": "alpha"})])
        self.assertNotIn("given up", s.server.log_text())
        leaving.close()
        s.server.wait_for_log("adapter request given up: its caller left")
        self.assertIn("given up: its caller left method=extension.get_plan", s.server.log_text())
        reply = s.result("extension.plan.get", {"conversation_id": "c1"})
        self.assertEqual((reply["extension_id"], reply["method"]), ("alpha", "extension.get_plan"))


if __name__ == "__main__":
    unittest.main()
