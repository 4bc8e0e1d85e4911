"""Puts the fake adapter where zel-server looks for its adapter module.

The server runs `python -m stoa_server_rs.adapters.extension_adapter` in the
parent folder of its extensions directory; `install(root)` writes that module
below `root` so that it runs fake_adapter.py, with `script` (when given) as
its fake_script.json. Used by the integration tests and the benchmarks."""

import json
import os

FAKE_ADAPTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_adapter.py")


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def install(root, script=None):
    """Returns the path of the log in which the fake adapter records what it gets."""
    pkg = os.path.join(root, "stoa_server_rs")
    _write(os.path.join(pkg, "__init__.py"), "")
    _write(os.path.join(pkg, "adapters", "__init__.py"), "")
    _write(os.path.join(pkg, "adapters", "extension_adapter.py"),
           f"import runpy\nrunpy.run_path({FAKE_ADAPTER!r}, run_name='__main__')\n")
    if script is not None:
        _write(os.path.join(root, "fake_script.json"), json.dumps(script))
    return os.path.join(root, "fake_log.jsonl")


def requests(log_path):
    """(method, params) of every request the fake adapter got so far. Of
    "extension.initialize" only the extension is kept: the rest of its params
    comes from the server's configuration. A last line without its newline is
    still being written (a long record takes more than one write)."""
    try:
        with open(log_path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []
    return [(r["method"], {"extension_id": r["params"].get("extension_id")}
             if r["method"] == "extension.initialize" else r["params"])
            for r in records if r.get("event") == "request"]


def new_requests(log_path, action):
    """Runs `action`; returns its value and the requests it made the adapter get."""
    before = len(requests(log_path))
    value = action()
    return value, requests(log_path)[before:]
