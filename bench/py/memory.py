"""Server memory: zel-server's resident set at idle, mapping by mapping, and
what each idle WebSocket Socket.IO connection adds to it, beside the npm
socket.io reference server holding the same clients.

Each server starts alone with temp folders and settles; its VmRSS is read,
then N websocket clients (Node, socket.io-client, on "/rpc/ui") connect and
stay idle; once they are all up and the server has settled again, VmRSS is
read once more. The growth divided by N is the cost of one connection. The
clients live in their own processes, so their memory is not counted.
"""

import os
import re
import tempfile
import time

import common
from common import PARSERS, REPEAT

__doc__ += """
Environment:
  BENCH_CONNECTIONS  idle clients per server (1000)
  BENCH_SETTLE       seconds a server is left alone before each reading (2)
  BENCH_LOAD_PROCS   Node processes the clients are spread over (4)
  BENCH_PARSERS      parsers, space separated ("json msgpack")
  BENCH_REPEAT       runs per server and parser; the median shown (1)
  BENCH_KEEP         1 keeps the temp dir with the server logs
"""

CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "1000"))
SETTLE = float(os.environ.get("BENCH_SETTLE", "2"))
TARGET_IDLE_MB = 10.0
TARGET_PER_CONNECTION = 0.5  # of the reference's


def smaps(pid):
    """Resident kB by mapping: the file's base name, or [heap], [stack],
    [anon] (anonymous mappings: thread stacks, allocator arenas), ..."""
    by = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                path = head.group(1).strip()
                name = os.path.basename(path) if path.startswith("/") else (path or "[anon]")
                continue
            if line.startswith("Rss:"):
                by[name] = by.get(name, 0) + int(line.split()[1])
    return by


def idle_reading(server):
    time.sleep(SETTLE)
    return common.status_kb(server.pid, "VmRSS")


def connect_idle(server, count):
    """Opens `count` idle clients to `server`; returns the load processes."""
    procs = []
    for n in common.split(count, min(common.LOAD_PROCS, count)):
        procs.append(common.LoadProc(server.url, n, server.parser, "rpc"))
    for p in procs:
        p.expect("ready", 120)
    return procs


def run_one(server):
    """(idle kB, kB with the clients, resident kB by mapping at idle)"""
    server.start()
    try:
        before = idle_reading(server)
        mappings = smaps(server.pid)
        procs = connect_idle(server, CONNECTIONS)
        try:
            after = idle_reading(server)
        finally:
            for p in procs:
                p.finish()
        return before, after, mappings
    finally:
        server.stop()


def print_mappings(mappings):
    total = sum(mappings.values())
    print(f"zel-server idle resident set by mapping (smaps Rss), {total / 1024:.1f} MB in all:")
    for name, kb in sorted(mappings.items(), key=lambda item: -item[1]):
        if kb >= 64:
            print(f"  {kb / 1024:7.2f} MB  {name}")
    rest = sum(kb for kb in mappings.values() if kb < 64)
    print(f"  {rest / 1024:7.2f} MB  the rest (mappings under 64 kB each)")
    print()


def main(args):
    if args:
        common.die("memory takes no arguments; see bench/run memory --help")
    common.need_node_peers()
    common.build("zel-server")
    tmp = tempfile.mkdtemp(prefix="zel-bench-")
    print(f"Server memory: idle resident set, and the growth for {CONNECTIONS:,} idle websocket Socket.IO clients")
    print(f"  (socket.io-client on /rpc/ui, {common.LOAD_PROCS} Node processes), zel-server against the npm"
          f" socket.io reference server; VmRSS read after {SETTLE:g} s of quiet.")
    print(f"  targets: zel-server idle < {TARGET_IDLE_MB:g} MB; per connection <= "
          f"{TARGET_PER_CONNECTION:g}x the reference's.")
    print(f"  server: {common.server_bin()}   node: {common.NODE} ({common.node_version()})")
    print()
    notes = []
    rows = []
    shown_mappings = False
    for parser in PARSERS:
        runs = {"ours": [], "ref": []}
        for _ in range(REPEAT):
            for name in ("ours", "ref"):
                server = (common.ZelServer if name == "ours" else common.ReferenceServer)(name, parser, tmp)
                try:
                    before, after, mappings = run_one(server)
                except RuntimeError as e:
                    notes.append(f"{name} {parser}: {e}")
                    continue
                runs[name].append((before, after))
                if name == "ours" and not shown_mappings:
                    print_mappings(mappings)
                    shown_mappings = True
        rows.append((parser, runs))

    def median(values):
        values = sorted(values)
        return values[len(values) // 2] if values else None

    print(f"{'parser':<8} {'server':<6} {'idle MB':>8} {'with clients MB':>16} {'KB per connection':>18}")
    for parser, runs in rows:
        per = {}
        for name in ("ours", "ref"):
            got = runs[name]
            if not got:
                print(f"{parser:<8} {name:<6} {'-':>8} {'-':>16} {'-':>18}")
                continue
            before = median([b for b, _ in got])
            after = median([a for _, a in got])
            per[name] = median([(a - b) / CONNECTIONS for b, a in got])
            print(f"{parser:<8} {name:<6} {before / 1024:8.1f} {after / 1024:16.1f} {per[name]:18.1f}")
        if "ours" in per and "ref" in per and per["ref"] > 0:
            ratio = per["ours"] / per["ref"]
            verdict = "met" if ratio <= TARGET_PER_CONNECTION else "MISSED"
            print(f"{parser:<8} ours/ref per connection x{ratio:.2f}  {verdict}")
    idle = [median([b for b, _ in runs["ours"]]) for _, runs in rows if runs["ours"]]
    if idle:
        worst = max(idle) / 1024
        print(f"zel-server idle {worst:.1f} MB: {'met' if worst < TARGET_IDLE_MB else 'MISSED'}")
    common.finish(notes, tmp)
