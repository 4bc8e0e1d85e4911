"""Settings namespace: "extension.plan.get" through zel-server to a fake
adapter that answers at once, beside bare adapter round trips measured in
the same run (bench/adapter). Each plan request costs the server a
conversation metadata read and two adapter round trips ("extension.initialize",
then "extension.get_plan"), so the reference is two bare round trips.

Environment:
  BENCH_SECONDS   measured seconds per cell (5)
  BENCH_WARMUP    warm-up seconds per cell (1)
  BENCH_CLIENTS   client counts ("1 8 64")
  BENCH_PARSERS   Socket.IO parsers ("json")
  BENCH_KEEP      1 keeps the temp dir with the server log
"""

import json
import os
import re
import subprocess
import sys

import common
from common import SECONDS, WARMUP

CLIENTS = common.env_list("BENCH_CLIENTS", "1 8 64", int)
PARSERS = common.env_list("BENCH_PARSERS", "json")
LOAD = os.path.join(common.ROOT, "bench", "settings", "load.js")


def start_server(tmp, parser):
    """zel-server over a temp home with one extension, the fake adapter
    (answering inline, logging nothing) as its adapter module, and one
    conversation, listed once."""
    server = common.ZelServer("settings", parser, tmp, home=tmp)
    server.with_fake_adapter({"inline": True})
    server.start()
    status, body, _ = common.request(server, "POST", "/api/conversations",
                                     {"conversation_id": "c1", "extension_id": "alpha"})
    if status != 200:
        server.stop()
        common.die(f"creating the conversation failed: {status} {body[:200]!r}")
    # The web client lists the conversations when it opens, which puts the
    # store's list in memory; do the same.
    if common.request(server, "GET", "/api/conversations")[0] != 200:
        server.stop()
        common.die("listing the conversations failed")
    return server


def adapter_cpu(server_pid):
    """CPU seconds of the server's children (the adapter), 0 when none runs."""
    total = 0.0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        if int(text[text.rindex(")") + 2:].split()[1]) == server_pid:
            total += common.cpu_seconds(int(name)) or 0.0
    return total


def load(server, clients):
    """One run of the load client; its figures with the CPU seconds per wall
    second of the server ("server_cpu", the adapter child not included) and of
    the load client ("load_cpu") and of the adapter child ("adapter_cpu")."""
    adapter_before = adapter_cpu(server.pid)
    r = common.run_load([common.NODE, LOAD, server.url, str(clients), server.parser, str(SECONDS), str(WARMUP),
                         "extension.plan.get", json.dumps({"conversation_id": "c1"})],
                        server.pid, timeout=SECONDS + WARMUP + 60)
    r["adapter_cpu"] = (adapter_cpu(server.pid) - adapter_before) / r["wall"]
    return r


ROW = re.compile(r"^\s+messagepack\s+direct\s+(\d+) in flight\s+([\d.]+) req/s\s+p50\s+([\d.]+) us\s+p99\s+([\d.]+) us")


def bare_round_trips(counts):
    """{in flight: (rate, p50 us, p99 us)} from bench/adapter, MessagePack to a direct child
    (the server's adapter codec)."""
    common.build("adapter_bench")
    binary = os.path.join(common.BUILD, "bench", "adapter_bench")
    found = {}
    for n in counts:
        out = subprocess.run([binary, "5000", str(n)], capture_output=True, text=True, timeout=300).stdout
        for line in out.splitlines():
            m = ROW.match(line)
            if m and int(m.group(1)) == n:
                found[n] = (float(m.group(2)), float(m.group(3)), float(m.group(4)))
    return found


def main(args):
    if args:
        common.die("settings takes no arguments")
    common.build("zel-server")
    common.need_node_peers()
    print('Settings RPC: "extension.plan.get" through zel-server to a fake adapter answering inline,')
    print(f"  N websocket clients each sending the next request on the answer; {SECONDS:g} s after {WARMUP:g} s warm-up.")
    print("  Reference: two bare adapter round trips (bench/adapter, MessagePack, the same number in flight).")
    print("  ratio = ours / (bare / 2) for the rate, ours / (2 x bare) for p50 and p99 (1.0: no cost beyond")
    print("  the two round trips; the Socket.IO hop and the metadata read are the rest).")
    bare = bare_round_trips(CLIENTS)
    print()
    print("  srv, load and adapter cpu: CPU seconds per wall second of the server (its adapter child not")
    print("  included), of the load client and of the adapter, over a cell's whole run (warm-up included).")
    print()
    print(f"{'parser':<8}{'clients':>8}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'srv cpu':>8}{'load cpu':>9}"
          f"{'ad cpu':>7}   {'bare rt/s':>10}{'p50 us':>8}{'p99 us':>8}   {'rate ratio':>10}{'p50 ratio':>10}{'p99 ratio':>10}")
    for parser in PARSERS:
        with common.temp_dir("settings") as tmp, start_server(tmp, parser) as server:
            for clients in CLIENTS:
                r = load(server, clients)
                b_rate, b50, b99 = bare.get(clients, (None, None, None))
                note = f"  errors={r['errors']} {r['first_error']}" if r["errors"] else ""
                cells = [f"{parser:<8}{clients:>8}{r['rate']:>10,.0f}{r['p50_us'] / 1000:>9.3f}{r['p99_us'] / 1000:>9.3f}"
                         f"{r['server_cpu']:>8.2f}{r['load_cpu']:>9.2f}{r['adapter_cpu']:>7.2f}"]
                if b_rate:
                    cells.append(f"   {b_rate:>10,.0f}{b50:>8.1f}{b99:>8.1f}   {r['rate'] / (b_rate / 2):>10.2f}"
                                 f"{r['p50_us'] / (2 * b50):>10.2f}{r['p99_us'] / (2 * b99):>10.2f}")
                print("".join(cells) + note)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
