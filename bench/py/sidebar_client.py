"""Sidebar client: "rpc" round trips (emit with acknowledgement) from our
Socket.IO client (sio::Client, bench/sidebar_client/bench.cpp, one I/O
thread) and from npm socket.io-client@4 to one npm socket.io@4 server (JSON
parser, WebSocket only, the host's path and namespace) that acknowledges at
once. 1 and 16 requests in flight. Printed: round trips per second, p50 and
p99, each side's CPU over the measured window (the client process's own and
the server's, from /proc), and ours/npm ratios.

Environment:
  BENCH_SECONDS    measured seconds per cell (5)
  BENCH_WARMUP     warm-up seconds per cell (1)
  BENCH_INFLIGHT   requests in flight, space separated ("1 16")
  BENCH_REPEAT     runs per cell, ours and npm taking turns; the median (1)
"""

import json
import os
import subprocess
import sys

import common

SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
WARMUP = float(os.environ.get("BENCH_WARMUP", "1"))
INFLIGHT = common.env_list("BENCH_INFLIGHT", "1 16", int)
REPEAT = max(1, int(os.environ.get("BENCH_REPEAT", "1")))
HERE = os.path.join(common.ROOT, "bench", "sidebar_client")


def start_server():
    port = common.free_port()
    proc = subprocess.Popen([common.NODE, os.path.join(HERE, "server.js"), common.PEERS, str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        common.die("the socket.io server did not start")
    return proc, port


def measure(argv, server_pid):
    """Runs one client to its end; its own figures plus the server's CPU
    over the client's measured window."""
    client = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True,
                              env={**os.environ, "SPDLOG_LEVEL": "warn"})
    line = client.stdout.readline().strip()
    if line != "measuring":
        client.kill()
        common.die(f"{argv[0]}: no measurement ({line!r})")
    server0 = common.cpu_seconds(server_pid)
    result_line = client.stdout.readline()
    server1 = common.cpu_seconds(server_pid)
    client.wait(timeout=30)
    try:
        result = json.loads(result_line)
    except ValueError:
        common.die(f"{argv[0]}: unreadable result {result_line!r}")
    result["server_cpu_s"] = server1 - server0
    return result


def summary(runs):
    """The median run by round trips per second."""
    runs = sorted(runs, key=lambda r: r["count"] / r["seconds"])
    return runs[len(runs) // 2]


def main(args):
    if args:
        common.die("sidebar_client takes no arguments (see --help)")
    common.need_node_peers()
    common.build("sidebar_client_bench")
    ours_bin = os.path.join(common.BUILD, "bench", "sidebar_client_bench")
    server, port = start_server()
    url = f"http://127.0.0.1:{port}"
    print(f"sidebar client: \"rpc\" round trips to npm socket.io@4 (JSON parser), node {common.node_version()}, "
          f"{SECONDS:g} s per cell after {WARMUP:g} s warm-up, median of {REPEAT}")
    try:
        print(f"{'in flight':>9} {'client':>6} {'rt/s':>9} {'p50 us':>8} {'p99 us':>8} "
              f"{'client cpu':>10} {'server cpu':>10}  (cpu: seconds per 10k round trips)")
        for inflight in INFLIGHT:
            cells = {"ours": [], "npm": []}
            for _ in range(REPEAT):
                cells["ours"].append(measure([ours_bin, url, str(inflight), str(SECONDS), str(WARMUP)], server.pid))
                cells["npm"].append(measure([common.NODE, os.path.join(HERE, "npm_client.js"), url,
                                             str(inflight), str(SECONDS), str(WARMUP)], server.pid))
            figures = {}
            for side in ("ours", "npm"):
                r = summary(cells[side])
                rate = r["count"] / r["seconds"]
                per10k = 1e4 / max(r["count"], 1)
                figures[side] = (rate, r["p50_us"], r["p99_us"], r["cpu_s"] * per10k, r["server_cpu_s"] * per10k)
                failed = r.get("failures", 0)
                note = f"  ({failed} failed)" if failed else ""
                print(f"{inflight:>9} {side:>6} {rate:>9.0f} {r['p50_us']:>8.0f} {r['p99_us']:>8.0f} "
                      f"{figures[side][3]:>10.3f} {figures[side][4]:>10.3f}{note}")
            o, n = figures["ours"], figures["npm"]
            ratio = [a / b if b else float("nan") for a, b in zip(o, n)]
            print(f"{inflight:>9} {'ratio':>6} {ratio[0]:>9.2f} {ratio[1]:>8.2f} {ratio[2]:>8.2f} "
                  f"{ratio[3]:>10.2f} {ratio[4]:>10.2f}  (ours/npm)")
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
