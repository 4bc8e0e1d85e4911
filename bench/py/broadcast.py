"""Broadcast fan-out: one trigger client makes the server broadcast to every
socket of a namespace and waits for its own copy before the next.

  (a) zel-server's own fan-out: "post_log_message" on "/appserver"; the server
      appends the record to the message log and broadcasts "stoa_message";
  (b) our Socket.IO library in the tests' bare scenario server:
      "bench.broadcast" on "/rpc/ui", broadcast as "bench.tick";
  (c) the npm socket.io reference server doing the same work as (a), and as (b).
"""

import os
import sys
import tempfile
import time

import common
from common import CLIENTS, LOAD_PROCS, PARSERS, REPEAT, SECONDS, WARMUP, ms, pct, rate

__doc__ += "\n" + common.SETTINGS_HELP.format(
    clients="socket",
    load_procs="most Node processes for the receiving sockets (4); the\n                     trigger has a process of its own",
) + """  BENCH_KINDS        which of (a) and (b) to measure, space separated
                     ("stoa broadcast")
"""

ALL_KINDS = (
    ("stoa", "(a) zel-server's own fan-out: \"post_log_message\" on /appserver, appended to the message log and\n"
             "    broadcast as \"stoa_message\"; the reference appends a JSON line to a file and broadcasts the same"),
    ("broadcast", "(b) our Socket.IO library in the bare scenario server: \"bench.broadcast\" on /rpc/ui, broadcast as\n"
                  "    \"bench.tick\"; the reference does the same"),
)
WANTED_KINDS = common.env_list("BENCH_KINDS", " ".join(k for k, _ in ALL_KINDS))
KINDS = tuple(k for k in ALL_KINDS if k[0] in WANTED_KINDS)


def spec(sockets):
    """The trigger alone in one process, the other sockets spread over the rest,
    so that receiving never delays the next trigger."""
    rest = sockets - 1
    return [(1, True)] + [(n, False) for n in common.split(rest, min(LOAD_PROCS, rest)) if n] if rest else [(1, True)]


def header():
    print("zel-server broadcast fan-out against the npm socket.io 4.8.4 reference server")
    print("  One trigger socket (a Node process of its own) makes the server broadcast to every socket of the")
    print("  namespace, itself included, and sends the next as soon as its own copy arrives. 'bcast/s' =")
    print("  broadcasts per second; 'deliv/s' = copies received per second over all sockets; latency = trigger")
    print("  stamp to receipt, over all copies.")
    print(f"  {SECONDS:g} s measured after {WARMUP:g} s warm-up per cell; receivers spread over up to {LOAD_PROCS} Node processes;")
    print("  servers measured one at a time" + (f"; {REPEAT} runs per cell taking turns, the median shown." if REPEAT > 1 else "."))
    print("  CPU: utime+stime from /proc over the measured window, in % of one core. 'srv us/b' = the server's CPU")
    print("  time per broadcast, which moves less than the rates when the host is busy. 'load' = all load processes")
    print("  together (busiest one); a busiest one near 100% means the generator may limit. 'rest' = busy CPU of")
    print("  everything else on the host in the window (other work, loopback time booked to no process).")
    print(f"  server: {common.server_bin()}   node: {common.NODE} ({common.node_version()})   cores: {os.cpu_count()}")
    print()


def print_table(kind, title, rows):
    print(title)
    print(f"  {'parser':<8}{'sockets':>7}  {'bcast/s ours':>12} {'ref':>8} {'ours/ref':>8}  {'deliv/s ours':>12} {'ref':>9}"
          f"  {'p50 ms ours/ref':>15}  {'p99 ms ours/ref':>15}  {'srv CPU o/r':>11}  {'srv us/b o/r':>12}"
          f"  {'load CPU ours | ref':>21}"
          f"  {'rest o/r':>9}")
    for parser, sockets, cells in rows:
        o, r = cells[kind]["ours"], cells[kind]["ref"]
        if "error" in o or "error" in r:
            print(f"  {parser:<8}{sockets:>7}  error: {o.get('error') or r.get('error')}")
            continue
        ratio = f"x{o['broadcasts'] / r['broadcasts']:.2f}" if r["broadcasts"] else "-"

        def load(c):
            return f"{pct(c['load_cpu'])} ({pct(c['load_max'])})"

        def per_broadcast(c):
            if c.get("srv_cpu") is None or not c["broadcasts"]:
                return "-"
            return f"{c['srv_cpu'] / c['broadcasts'] * 1e6:.0f}"

        print(f"  {parser:<8}{sockets:>7}  {rate(o['broadcasts']):>12} {rate(r['broadcasts']):>8} {ratio:>8}"
              f"  {rate(o['rate']):>12} {rate(r['rate']):>9}  {ms(o['p50']) + '/' + ms(r['p50']):>15}"
              f"  {ms(o['p99']) + '/' + ms(r['p99']):>15}  {pct(o['srv_cpu']) + '/' + pct(r['srv_cpu']):>11}"
              f"  {per_broadcast(o) + '/' + per_broadcast(r):>12}  {load(o) + ' | ' + load(r):>21}"
              f"  {pct(o['other_cpu']) + '/' + pct(r['other_cpu']):>9}")
    print()


def main(args):
    if args:
        common.die("broadcast takes no arguments; narrow it with BENCH_CLIENTS, BENCH_PARSERS, BENCH_SECONDS")
    common.need_node_peers()
    common.build("zel-server", "sio_scenario_server")
    tmp = tempfile.mkdtemp(prefix="zel-bench-")
    header()

    rows = []
    notes = []
    started = []
    try:
        for parser in PARSERS:
            servers = {
                "stoa": common.ZelServer("ours-server", parser, tmp),
                "broadcast": common.ScenarioServer("ours-lib", parser, tmp),
                "ref": common.ReferenceServer("ref", parser, tmp),
            }
            servers = {name: s for name, s in servers.items() if name == "ref" or name in WANTED_KINDS}
            started += list(servers.values())
            for server in servers.values():
                server.start()
            time.sleep(0.5)
            for sockets in CLIENTS:
                cells = {}
                for kind, _ in KINDS:
                    runs = {"ours": [], "ref": []}
                    for _ in range(REPEAT):
                        for name, server in (("ref", servers["ref"]), ("ours", servers[kind])):
                            label = f"{kind} {server.name} {parser} {sockets} sockets"
                            runs[name].append(common.measure(server, spec(sockets), kind, SECONDS, WARMUP, label,
                                                             notes))
                    cells[kind] = {name: common.median_cell(got) for name, got in runs.items()}
                rows.append((parser, sockets, cells))
                print(f"  measured {parser} {sockets} sockets", file=sys.stderr, flush=True)
            for server in servers.values():
                common.stop_noting(server, notes)
    finally:
        for server in started:
            server.stop()

    for kind, title in KINDS:
        print_table(kind, title, rows)
    if REPEAT > 1:
        print(f"Spread of deliveries/s over the {REPEAT} runs per cell (lowest..highest):")
        for parser, sockets, cells in rows:
            parts = []
            for kind, _ in KINDS:
                for name in ("ours", "ref"):
                    lo_hi = cells[kind][name].get("spread")
                    parts.append(f"{kind} {name} " + (f"{lo_hi[0]:,.0f}..{lo_hi[1]:,.0f}" if lo_hi else "-"))
            print(f"  {parser:<8}{sockets:>4}  " + "   ".join(parts))
    common.finish(notes, tmp)
