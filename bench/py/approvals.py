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
import sys
import time

import common

COUNT = int(os.environ.get("BENCH_COUNT", "500"))
PARSERS = common.env_list("BENCH_PARSERS", "json msgpack")
LOAD = os.path.join(common.ROOT, "bench", "approvals", "load.js")
SCRIPT = {"inline": True, "methods": {"approval.respond": {"result": {"ok": True}}}}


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
            common.write(os.path.join(data, "conversations", cid, "meta.json"), meta(cid, f"r{prefix}-{i}", stamp))


def load(server, method, params, count=COUNT):
    return common.run_json([common.NODE, LOAD, server.url, server.parser, method, str(count), json.dumps(params)],
                           timeout=600)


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
        with common.temp_dir("approvals") as tmp:
            server = common.ZelServer("approvals", parser, tmp, home=tmp,
                                      extra_env={"ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc"})
            server.with_fake_adapter(SCRIPT)
            populate(server.data_dir)
            with server.start(timeout=60):
                load(server, "conversation.get", {"conversation_id": "a0"}, 100)  # warm-up
                rows = [("conversation.get", load(server, "conversation.get", {"conversation_id": "a0"})),
                        ("respond, conversation named", load(server, "conversation.approval.respond",
                                                             {"conversation_id": "a{i}", "request_id": "ra-{i}",
                                                              "decision": "approve"})),
                        ("respond, searched by request id", load(server, "conversation.approval.respond",
                                                                 {"request_id": "rb-{i}", "decision": "approve"}))]
            ref = rows[0][1]
            for name, r in rows:
                note = f"  errors={r['errors']} {r['first_error']}" if r["errors"] else ""
                rate = r["count"] / r["seconds"] if r["seconds"] else 0
                ratios = (f"{r['p50_us'] / ref['p50_us']:>11.2f}{r['p99_us'] / ref['p99_us']:>11.2f}"
                          if r["count"] and ref["count"] else "")
                print(f"{parser:<8}{name:<34}{rate:>9,.0f}{r['p50_us'] / 1000:>9.3f}{r['p99_us'] / 1000:>9.3f}"
                      + ratios + note)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
