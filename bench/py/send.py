"""Conversation send: "conversation.send" through zel-server to a fake adapter
that answers at once, timed from the request to its acknowledgement, with 10,
1,000 and 10,000 conversations on disk before the server starts. The list
update every send announces comes from the store's in-memory summaries, so
the sizes should stay within 2x of each other; the ratio to the smallest is
printed beside each.

Every send goes to one conversation (its transcript grows by a row each time),
while the others only sit in the list. The load clients are themselves on
"/rpc/conversations", so they receive each list update as a web client would.
Two load clients take turns: "socketio", npm socket.io-client, which decodes
every list update as a web client does, and "raw" (bench/rpc_load, one thread
per client over blocking sockets), which speaks the protocol by hand and skips
pushed events as it reads them, so its figures leave the client's decoding
of a multi-megabyte list out and the load stays far from the bottleneck. Server and load CPU are shown as cores
busy over the measured run (warm-up included).

Environment:
  BENCH_SECONDS   measured seconds per cell (5)
  BENCH_WARMUP    warm-up seconds per cell (1)
  BENCH_CLIENTS   client counts ("1 8")
  BENCH_PARSERS   Socket.IO parsers ("json")
  BENCH_SIZES     conversation counts ("10 1000 10000")
  BENCH_LOADERS   load clients ("socketio raw")
  BENCH_GLIBC_TUNABLES
                  GLIBC_TUNABLES for the server (none). The server keeps
                  buffers up to 32 MiB on its heap unless the tunables name a
                  glibc.malloc setting; "glibc.malloc.arena_test=8" (glibc's
                  own default) measures the allocator as it comes, mapping and
                  unmapping each large list update
  BENCH_KEEP      1 keeps the temp dirs with the server logs
"""

import json
import os
import sys
import time

import common
from common import SECONDS, WARMUP

CLIENTS = common.env_list("BENCH_CLIENTS", "1 8", int)
PARSERS = common.env_list("BENCH_PARSERS", "json")
SIZES = common.env_list("BENCH_SIZES", "10 1000 10000", int)
LOADERS = common.env_list("BENCH_LOADERS", "socketio raw")
LOAD_SOCKETIO = os.path.join(common.ROOT, "bench", "settings", "load.js")
TARGET = "c0"


def meta(cid, i, stamp):
    """A stored record as the server writes one (field order included)."""
    return json.dumps({
        "conversation_id": cid, "title": f"conversation {i}", "extension_id": "alpha",
        "pinned": i % 50 == 0, **({"pinned_order": i} if i % 50 == 0 else {}),
        "pending_approvals": {}, "pending_approvals_revision": 0, "status": "draft",
        "created_at": stamp, "updated_at": stamp, "settings": {"agent": "alpha"}, "draft_revision": 0,
        "ask_user_msg_counter": 0, "next_transcript_order_id": 0, "transcript_line_count": 0,
    }, indent=2)


def populate(data, count):
    now = int(time.time() * 1000)
    for i in range(count):
        cid = f"c{i}"
        common.write(os.path.join(data, "conversations", cid, "meta.json"), meta(cid, i, f"unix_ms:{now - i}"))


def load(server, loader, clients):
    """One run of a load client; its figures with the CPU seconds per wall
    second of the server ("server_cpu") and of the load client ("load_cpu")."""
    params = json.dumps({"conversation_id": TARGET, "text": "hello"})
    rest = [str(clients), server.parser, str(SECONDS), str(WARMUP), "conversation.send", params,
            "/rpc/conversations"]
    if loader == "raw":
        command = [os.path.join(common.BUILD, "bench", "raw_rpc_load"), "127.0.0.1", str(server.port), *rest]
    else:
        command = [common.NODE, LOAD_SOCKETIO, server.url, *rest]
    return common.run_load(command, server.pid, timeout=SECONDS + WARMUP + 120)


def run_size(parser, size, base):
    """The rows of one conversation count: a server over `size` stored
    conversations, every loader and client count against it; `base` holds
    each (loader, clients) row of the smallest size."""
    with common.temp_dir("send") as tmp:
        # The fake adapter answers inline and logs nothing.
        server = common.ZelServer("send", parser, tmp, home=tmp, extra_env={
            "ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc", "GLIBC_TUNABLES": os.environ.get("BENCH_GLIBC_TUNABLES", "")})
        server.with_fake_adapter({"inline": True})
        populate(server.data_dir, size)
        with server.start(timeout=60):
            for loader in LOADERS:
                for clients in CLIENTS:
                    r = load(server, loader, clients)
                    ref = base.setdefault((loader, clients), r)
                    note = f"  errors={r['errors']} {r['first_error']}" if r["errors"] else ""
                    ratios = ""
                    if r["count"] and ref["count"]:
                        ratios = (f"   {ref['rate'] / r['rate']:>10.2f}{r['p50_us'] / ref['p50_us']:>10.2f}"
                                  f"{r['p99_us'] / ref['p99_us']:>10.2f}")
                    p50 = r["p50_us"] / 1000 if r["p50_us"] is not None else float("nan")
                    p99 = r["p99_us"] / 1000 if r["p99_us"] is not None else float("nan")
                    events = r.get("event_bytes_per_request")
                    events = f"{events / 1024:>9,.0f}" if events is not None else f"{'-':>9}"
                    print(f"{parser:<8}{loader:<9}{size:>7}{clients:>8}{server.started_in:>9.2f}{r['rate']:>10,.0f}"
                          f"{p50:>9.3f}{p99:>9.3f}{r['server_cpu']:>8.2f}{r['load_cpu']:>9.2f}{events}"
                          + ratios + note)


def main(args):
    if args:
        common.die("send takes no arguments")
    common.build("zel-server", "raw_rpc_load")
    common.need_node_peers()
    print('Conversation send: "conversation.send" to one conversation, request to acknowledgement, through')
    print("  zel-server to a fake adapter answering inline; N websocket clients on /rpc/conversations, each")
    print(f"  sending the next on the answer; {SECONDS:g} s after {WARMUP:g} s warm-up. The others sit on disk.")
    print("  ratio: against the smallest size, same parser and clients (rate: smallest / this, so above 1")
    print("  is slower; within 2.0 is the expectation).")
    print()
    print(f"{'parser':<8}{'loader':<9}{'convs':>7}{'clients':>8}{'start s':>9}{'sends/s':>10}{'p50 ms':>9}"
          f"{'p99 ms':>9}{'srv cpu':>8}{'load cpu':>9}{'event KB':>9}   {'rate ratio':>10}{'p50 ratio':>10}"
          f"{'p99 ratio':>10}")
    for parser in PARSERS:
        base = {}
        for size in SIZES:
            run_size(parser, size, base)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
