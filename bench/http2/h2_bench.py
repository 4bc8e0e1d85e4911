"""HTTP/2 with prior knowledge: h2load against zel-server's /api/health and
a 64 KiB static file, 1 connection x 1, 8 and 64 streams and 8 connections x
64 streams; beside Node's own http2 server serving the same two responses
(the file with respondWithFile, opened per request as ours is; ratio, target
>= 2x at 64 streams) and beside zel-server over HTTP/1.1 at
the same concurrency (h2load --h1, one request in flight per connection).
Requests per second, p99 latency and the server's CPU time per request.

Environment: BENCH_SECONDS (5) per cell, BENCH_WARMUP (1).
"""

import os
import subprocess
import sys
import tempfile
import shutil
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "py"))

import common  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SHAPES = [(1, 1), (1, 8), (1, 64), (8, 64)]  # (connections, streams per connection)
PATHS = [("/api/health", "health"), ("/static/data.bin", "64 KiB file")]


def h2load(url, conns, streams, h1, log):
    seconds = int(common.SECONDS)
    args = ["h2load", "-D", str(seconds), "--warm-up-time", str(int(common.WARMUP)), "--log-file", log]
    if h1:
        args += ["--h1", "-c", str(conns * streams), "-m", "1"]
    else:
        args += ["-c", str(conns), "-m", str(streams)]
    out = subprocess.run(args + [url], capture_output=True, text=True)
    if "succeeded" not in out.stdout:
        common.die(f"h2load failed: {out.stdout}\n{out.stderr}")
    durations = []
    with open(log) as f:
        for line in f:
            parts = line.split("\t")
            if len(parts) >= 3 and parts[1] == "200":
                durations.append(int(parts[2]))
    os.unlink(log)
    durations.sort()
    n = len(durations)
    p99 = durations[min(n - 1, int(n * 0.99))] / 1000 if n else float("nan")
    failed = 0
    for line in out.stdout.splitlines():
        if line.startswith("requests:"):
            fields = line.replace(",", "").split()
            failed = int(fields[fields.index("failed") - 1]) + int(fields[fields.index("errored") - 1])
    return n, p99, failed


def cell(server_pid, base, path, conns, streams, h1, tmp):
    before = common.cpu_seconds(server_pid)
    t0 = time.time()
    n, p99, failed = h2load(base + path, conns, streams, h1, os.path.join(tmp, "h2load.log"))
    wall = time.time() - t0
    cpu = common.cpu_seconds(server_pid) - before
    seconds = common.SECONDS
    return {"rps": n / seconds, "p99": p99, "cpu_us": cpu / max(n, 1) * 1e6, "failed": failed, "wall": wall}


def main(args):
    if args:
        common.die("http2 takes no arguments")
    if shutil.which("h2load") is None:
        common.die("h2load missing (Debian nghttp2-client; scripts/setup)")
    common.build("zel-server")
    tmp = tempfile.mkdtemp(prefix="zel-bench-h2-")
    zel = common.ZelServer("zel", "json", tmp)
    ref = None
    try:
        zel.start()
        static = os.path.join(zel.home, "static")
        with open(os.path.join(static, "data.bin"), "wb") as f:
            f.write(os.urandom(64 * 1024))
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", zel.port, timeout=5)
        c.request("GET", "/api/health")
        health = c.getresponse().read()
        c.close()
        health_file = os.path.join(tmp, "health.json")
        with open(health_file, "wb") as f:
            f.write(health)
        port = common.free_port()
        ref = subprocess.Popen([common.NODE, os.path.join(HERE, "reference_server.js"), str(port), health_file,
                                os.path.join(static, "data.bin")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = ref.stdout.readline().decode()
        if not line.startswith("listening"):
            common.die(f"reference server did not start: {line!r}")
        print(f"h2load {common.SECONDS:g} s per cell after {common.WARMUP:g} s warm-up; node {common.node_version()}; "
              f"server CPU per request in microseconds")
        print(f"{'response':<12} {'conns x streams':<16} {'zel h2 req/s':>13} {'p99 ms':>7} {'cpu us':>7} "
              f"{'node h2 req/s':>14} {'p99 ms':>7} {'cpu us':>7} {'ratio':>6} "
              f"{'zel h1 req/s':>13} {'p99 ms':>7} {'cpu us':>7}")
        for path, label in PATHS:
            for conns, streams in SHAPES:
                z = cell(zel.pid, zel.url, path, conns, streams, False, tmp)
                r = cell(ref.pid, f"http://127.0.0.1:{port}", path, conns, streams, False, tmp)
                h = cell(zel.pid, zel.url, path, conns, streams, True, tmp)
                failed = z["failed"] + r["failed"] + h["failed"]
                print(f"{label:<12} {f'{conns} x {streams}':<16} {z['rps']:>13,.0f} {z['p99']:>7.2f} "
                      f"{z['cpu_us']:>7.1f} {r['rps']:>14,.0f} {r['p99']:>7.2f} {r['cpu_us']:>7.1f} "
                      f"{z['rps'] / max(r['rps'], 1):>5.2f}x {h['rps']:>13,.0f} {h['p99']:>7.2f} {h['cpu_us']:>7.1f}"
                      + (f"  ({failed} failed)" if failed else ""))
    finally:
        if ref:
            ref.terminate()
            ref.wait()
        zel.stop()
        if not common.KEEP:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0
