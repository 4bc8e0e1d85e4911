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
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import common

SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
WARMUP = float(os.environ.get("BENCH_WARMUP", "1"))
CLIENTS = common.env_list("BENCH_CLIENTS", "1 8", int)
PARSERS = common.env_list("BENCH_PARSERS", "json")
SIZES = common.env_list("BENCH_SIZES", "10 1000 10000", int)
LOADERS = common.env_list("BENCH_LOADERS", "socketio raw")
KEEP = os.environ.get("BENCH_KEEP", "0") == "1"
LOAD_SOCKETIO = os.path.join(common.ROOT, "bench", "settings", "load.js")
TARGET = "c0"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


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
        write(os.path.join(data, "conversations", cid, "meta.json"), meta(cid, i, f"unix_ms:{now - i}"))


def start_server(tmp, parser):
    """zel-server over a temp home with one extension and the fake adapter
    (answering inline, logging nothing) as its adapter module."""
    ext = os.path.join(tmp, "extensions")
    write(os.path.join(ext, "alpha", "manifest.json"), json.dumps({"id": "alpha", "version": "1"}))
    common.fake_adapter.install(tmp, {"inline": True})
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    port = common.free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "ZEL_RS_PORT": str(port),
           "ZEL_RS_EXTENSIONS_DIR": ext, "ZEL_RS_STATIC_DIR": os.path.join(tmp, "static"),
           "ZEL_RS_DATA_DIR": os.path.join(tmp, "data"), "ZEL_RS_PYTHON_BIN": "/usr/bin/python3",
           "STOA_SOCKETIO_SERIALIZER": parser, "ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc",
           "SPDLOG_LEVEL": os.environ.get("BENCH_SPDLOG_LEVEL", "warn"), "RH_FRAMEWORK_URL": "http://127.0.0.1:9",
           "GLIBC_TUNABLES": os.environ.get("BENCH_GLIBC_TUNABLES", "")}
    log = open(os.path.join(tmp, "server.log"), "w")
    began = time.time()
    proc = subprocess.Popen([common.server_bin()], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port, time.time() - began
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.02)
    proc.kill()
    common.die(f"server did not start; log in {tmp}")


def load(proc, port, loader, clients, parser):
    """One run of a load client; its figures with the CPU seconds per wall
    second of the server ("server_cpu") and of the load client ("load_cpu")."""
    params = json.dumps({"conversation_id": TARGET, "text": "hello"})
    server_before = common.cpu_seconds(proc.pid)
    # The server is not reaped until it stops, so the children's usage
    # grows by the load client's alone.
    load_before = children_cpu()
    began = time.time()
    rest = [str(clients), parser, str(SECONDS), str(WARMUP), "conversation.send", params, "/rpc/conversations"]
    if loader == "raw":
        command = [os.path.join(common.BUILD, "bench", "raw_rpc_load"), "127.0.0.1", str(port), *rest]
    else:
        command = [common.NODE, LOAD_SOCKETIO, f"http://127.0.0.1:{port}", *rest]
    load_proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = load_proc.communicate(timeout=SECONDS + WARMUP + 120)
    except subprocess.TimeoutExpired:
        load_proc.kill()
        common.die("load client did not finish")
    wall = time.time() - began
    if load_proc.returncode != 0:
        common.die(f"load client failed: {stderr}")
    r = json.loads(stdout.strip().splitlines()[-1])
    r["server_cpu"] = (common.cpu_seconds(proc.pid) - server_before) / wall
    r["load_cpu"] = (children_cpu() - load_before) / wall
    return r


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()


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
            tmp = tempfile.mkdtemp(prefix="zel-bench-send-")
            populate(os.path.join(tmp, "data"), size)
            proc, port, started = start_server(tmp, parser)
            try:
                for loader in LOADERS:
                    for clients in CLIENTS:
                        r = load(proc, port, loader, clients, parser)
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
                        print(f"{parser:<8}{loader:<9}{size:>7}{clients:>8}{started:>9.2f}{r['rate']:>10,.0f}"
                              f"{p50:>9.3f}{p99:>9.3f}{r['server_cpu']:>8.2f}{r['load_cpu']:>9.2f}{events}"
                              + ratios + note)
            finally:
                stop(proc)
                if KEEP:
                    print(f"  kept {tmp}")
                else:
                    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
