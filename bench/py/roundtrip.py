"""Socket.IO round trips: zel-server against the npm socket.io reference
server, one at a time under the same load, for each parser and each number of
clients.
"""

import os
import tempfile
import time

import common
from common import CLIENTS, LOAD_PROCS, PARSERS, REPEAT, SECONDS, WARMUP, ms, pct, rate

__doc__ += "\n" + common.SETTINGS_HELP.format(clients="client", load_procs="most Node load processes per cell (4)")

TARGET_RATIO = 2.0
TARGET_RSS_MB = 20.0
TARGET_CLIENTS = (8, 64)


def header():
    print("zel-server Socket.IO round trips: zel-server against the npm socket.io 4.8.4 reference server")
    print("  N websocket clients on /rpc/ui, each emitting \"rpc\" (method ui.view.get) with an")
    print(f"  acknowledgement and sending the next as soon as the answer arrives; {SECONDS:g} s measured after")
    print(f"  {WARMUP:g} s warm-up per cell; load spread over up to {LOAD_PROCS} Node processes; servers measured one at a time"
          + (f";\n  {REPEAT} runs per cell taking turns, the median shown." if REPEAT > 1 else "."))
    print("  CPU: utime+stime from /proc over the measured window, in % of one core (100% = one core busy).")
    print("  'load' = all load processes together, (busiest one); a busiest one near 100% means the generator may limit.")
    print("  'rest of machine' = busy CPU of everything else on the host in the window: other work, and loopback")
    print("  network time the kernel books to no process; much of it skews the figures.")
    print("  'rt/CPU-s' = round trips per second of server CPU time.")
    print(f"  targets: ours/ref >= {TARGET_RATIO:g}x at {' and '.join(map(str, TARGET_CLIENTS))} clients with p99 no worse,"
          f" both parsers; idle RSS < {TARGET_RSS_MB:g} MB.")
    print(f"  server: {common.server_bin()}   node: {common.NODE} ({common.node_version()})   cores: {os.cpu_count()}")
    print()


def print_row(parser, clients, cells, first):
    if first:
        print(f"{'':<16}{'-- round trips/s --':^36}{'-- p50 / p99 ms --':^34}"
              f"{'-- server CPU --':^20}{'-- load CPU, total (busiest) --':^34}{'':17}{'- rest of machine -':^19}")
        print(f"{'parser':<8}{'clients':>7} {'ours':>11} {'ref':>11} {'ours/ref':>9}"
              f"  {'ours':>15} {'ref':>15} "
              f"  {'ours':>8} {'ref':>8}  {'ours':>15} {'ref':>15}  {'rt/CPU-s o|r':>15}  {'ours':>8} {'ref':>8}")
    o, r = cells["ours"], cells["ref"]

    def get(c, k):
        return None if "error" in c else c.get(k)

    ratio = "-"
    if get(o, "rate") and get(r, "rate"):
        ratio = f"x{o['rate'] / r['rate']:.2f}"

    def lat(c):
        return "ERROR" if "error" in c else f"{ms(c['p50'])}/{ms(c['p99'])}"

    def load(c):
        return "-" if "error" in c else f"{pct(c['load_cpu'])} ({pct(c['load_max'])})"

    def eff(c):
        if "error" in c or not c.get("srv_cpu"):
            return "-"
        return f"{c['rate'] / c['srv_cpu']:,.0f}"

    print(f"{parser:<8}{clients:>7} {rate(get(o, 'rate')):>11} {rate(get(r, 'rate')):>11} {ratio:>9}"
          f"  {lat(o):>15} {lat(r):>15} "
          f"  {pct(get(o, 'srv_cpu')):>8} {pct(get(r, 'srv_cpu')):>8}  {load(o):>15} {load(r):>15}"
          f"  {eff(o) + '|' + eff(r):>15}  {pct(get(o, 'other_cpu')):>8} {pct(get(r, 'other_cpu')):>8}", flush=True)


def main(args):
    if args:
        common.die("socketio takes no arguments; narrow it with BENCH_CLIENTS, BENCH_PARSERS, BENCH_SECONDS")
    common.need_node_peers()
    common.build("zel-server")
    tmp = tempfile.mkdtemp(prefix="zel-bench-")
    header()

    rows = []
    memory = []
    notes = []
    started = []
    try:
        for parser in PARSERS:
            ours = common.ZelServer("ours", parser, tmp)
            ref = common.ReferenceServer("ref", parser, tmp)
            started += [ours, ref]
            ours.start()
            ref.start()
            time.sleep(0.5)
            rss_start = common.status_kb(ours.pid, "VmRSS")
            for clients in CLIENTS:
                spec = [(n, False) for n in common.split(clients, min(LOAD_PROCS, clients))]
                runs = {"ours": [], "ref": []}
                for _ in range(REPEAT):
                    for server in (ours, ref):
                        label = f"{server.name} {parser} {clients} clients"
                        runs[server.name].append(common.measure(server, spec, "rpc", SECONDS, WARMUP, label, notes))
                cells = {name: common.median_cell(got) for name, got in runs.items()}
                rows.append((parser, clients, cells))
                print_row(parser, clients, cells, first=(len(rows) == 1))
            time.sleep(1.0)
            memory.append((parser, rss_start, common.status_kb(ours.pid, "VmRSS"),
                           common.status_kb(ours.pid, "VmHWM"), ours.restarts))
            for server in (ours, ref):
                common.stop_noting(server, notes)
    finally:
        for server in started:
            server.stop()

    print()
    print(f"Memory of zel-server (VmRSS), target < {TARGET_RSS_MB:g} MB:")
    for parser, start, after, peak, restarts in memory:
        def mb(kb):
            return "-" if kb is None else f"{kb / 1024:.1f} MB"
        worst = max(x for x in (start, after) if x is not None) if (start or after) else None
        verdict = "-" if worst is None else ("met" if worst / 1024 < TARGET_RSS_MB else "MISSED")
        extra = f" (restarted {restarts}x; 'after' is the restarted process)" if restarts else ""
        print(f"  {parser:<8} idle after start {mb(start):>9}   idle after the load {mb(after):>9}   "
              f"peak (VmHWM) {mb(peak):>9}   {verdict}{extra}")
    print()

    verdicts = []
    for parser, clients, cells in rows:
        if clients not in TARGET_CLIENTS:
            continue
        o, r = cells.get("ours", {}), cells.get("ref", {})
        if "error" in o or "error" in r or not r.get("rate"):
            verdicts.append(f"{parser}/{clients}: no figure")
            continue
        ok_rate = o["rate"] / r["rate"] >= TARGET_RATIO
        ok_p99 = o["p99"] is not None and r["p99"] is not None and o["p99"] <= r["p99"]
        verdicts.append(f"{parser}/{clients}: {'met' if ok_rate and ok_p99 else 'MISSED'}"
                        f" (x{o['rate'] / r['rate']:.2f}, p99 {'ok' if ok_p99 else 'worse'})")
    print("Round-trip target (>= 2x, p99 no worse): " + "; ".join(verdicts))
    if REPEAT > 1:
        print(f"Spread of round trips/s over the {REPEAT} runs per cell (lowest..highest):")
        for parser, clients, cells in rows:
            parts = []
            for name in ("ours", "ref"):
                lo_hi = cells[name].get("spread")
                parts.append(f"{name} " + (f"{lo_hi[0]:,.0f}..{lo_hi[1]:,.0f}" if lo_hi else "-"))
            print(f"  {parser:<8}{clients:>4}  " + "   ".join(parts))

    common.finish(notes, tmp)
