"""Approval response: "conversation.approval.respond" through zel-server to a
fake adapter that confirms at once, timed from the request to its
acknowledgement, beside a bare "conversation.get" round trip in the same run
and the same server.

Each respond answers an approval of its own (one conversation per approval,
written before the start): with the conversation named, and again with only
the request id, which searches every conversation on disk. A respond costs
the extension's initialization and "approval.respond" at the adapter, the
decision row, the descriptor's removal and the record and list updates.

Environment:
  BENCH_COUNT     requests per cell (500)
  BENCH_PARSERS   Socket.IO parsers ("json msgpack")
  BENCH_KEEP      1 keeps the temp dir with the server log
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import common

COUNT = int(os.environ.get("BENCH_COUNT", "500"))
PARSERS = common.env_list("BENCH_PARSERS", "json msgpack")
KEEP = os.environ.get("BENCH_KEEP", "0") == "1"
LOAD = os.path.join(common.ROOT, "bench", "approvals", "load.js")
SCRIPT = {"inline": True, "methods": {"approval.respond": {"result": {"ok": True}}}}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def meta(cid, rid, stamp):
    """A conversation holding one approval, as the live forwarding stores it."""
    payload = {"diff": "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", "path": "x"}
    descriptor = {
        "request_id": rid, "agent": "alpha", "kind": "file_change", "request_method": "item/fileChange/requestApproval",
        "request_params": {}, "payload": payload, "conversation_id": cid, "transcript_anchor": {}, "source": "live",
        "created_at": stamp, "status": "pending", "updated_at": stamp, "pending_approvals_revision": 1,
        "render_event": {"type": "approval", "conversation_id": cid, "request_id": rid, "kind": "file_change",
                         "payload": payload, "pending_approvals_revision": 1}}
    return json.dumps({
        "conversation_id": cid, "extension_id": "alpha", "pending_approvals": {rid: descriptor},
        "pending_approvals_revision": 1, "status": "active", "created_at": stamp, "updated_at": stamp,
        "settings": {"agent": "alpha"}, "next_transcript_order_id": 0, "transcript_line_count": 0,
    }, indent=2)


def populate(data):
    stamp = f"unix_ms:{int(time.time() * 1000)}"
    for prefix in ("a", "b"):
        for i in range(COUNT):
            cid = f"{prefix}{i}"
            write(os.path.join(data, "conversations", cid, "meta.json"), meta(cid, f"r{prefix}-{i}", stamp))


def start_server(tmp, parser):
    ext = os.path.join(tmp, "extensions")
    write(os.path.join(ext, "alpha", "manifest.json"), json.dumps({"id": "alpha", "version": "1"}))
    common.fake_adapter.install(tmp, SCRIPT)
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    port = common.free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "ZEL_RS_PORT": str(port),
           "ZEL_RS_EXTENSIONS_DIR": ext, "ZEL_RS_STATIC_DIR": os.path.join(tmp, "static"),
           "ZEL_RS_DATA_DIR": os.path.join(tmp, "data"), "ZEL_RS_PYTHON_BIN": "/usr/bin/python3",
           "STOA_SOCKETIO_SERIALIZER": parser, "ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc",
           "SPDLOG_LEVEL": os.environ.get("BENCH_SPDLOG_LEVEL", "warn"), "RH_FRAMEWORK_URL": "http://127.0.0.1:9"}
    log = open(os.path.join(tmp, "server.log"), "w")
    proc = subprocess.Popen([common.server_bin()], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.02)
    proc.kill()
    common.die(f"server did not start; log in {tmp}")


def load(port, parser, method, params, count=COUNT):
    out = subprocess.run([common.NODE, LOAD, f"http://127.0.0.1:{port}", parser, method, str(count),
                          json.dumps(params)], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        common.die(f"load client failed: {out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(args):
    if args:
        common.die("approvals takes no arguments")
    common.build("zel-server")
    common.need_node_peers()
    print('Approval response: "conversation.approval.respond" to a fake adapter answering inline {"ok": true},')
    print(f"  one client, {COUNT} requests one after the other per row, each answering its own approval;")
    print(f"  {2 * COUNT} conversations on disk. ratio: against conversation.get in the same server.")
    print()
    print(f"{'parser':<8}{'method':<34}{'req/s':>9}{'p50 ms':>9}{'p99 ms':>9}{'p50 ratio':>11}{'p99 ratio':>11}")
    for parser in PARSERS:
        tmp = tempfile.mkdtemp(prefix="zel-bench-approvals-")
        populate(os.path.join(tmp, "data"))
        proc, port = start_server(tmp, parser)
        try:
            load(port, parser, "conversation.get", {"conversation_id": "a0"}, 100)  # warm-up
            rows = [("conversation.get", load(port, parser, "conversation.get", {"conversation_id": "a0"})),
                    ("respond, conversation named", load(port, parser, "conversation.approval.respond",
                                                         {"conversation_id": "a{i}", "request_id": "ra-{i}",
                                                          "decision": "approve"})),
                    ("respond, searched by request id", load(port, parser, "conversation.approval.respond",
                                                             {"request_id": "rb-{i}", "decision": "approve"}))]
            ref = rows[0][1]
            for name, r in rows:
                note = f"  errors={r['errors']} {r['first_error']}" if r["errors"] else ""
                rate = r["count"] / r["seconds"] if r["seconds"] else 0
                ratios = (f"{r['p50_us'] / ref['p50_us']:>11.2f}{r['p99_us'] / ref['p99_us']:>11.2f}"
                          if r["count"] and ref["count"] else "")
                print(f"{parser:<8}{name:<34}{rate:>9,.0f}{r['p50_us'] / 1000:>9.3f}{r['p99_us'] / 1000:>9.3f}"
                      + ratios + note)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
            if KEEP:
                print(f"  kept {tmp}")
            else:
                shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
