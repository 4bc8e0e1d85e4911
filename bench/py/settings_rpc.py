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
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import common

SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
WARMUP = float(os.environ.get("BENCH_WARMUP", "1"))
CLIENTS = common.env_list("BENCH_CLIENTS", "1 8 64", int)
PARSERS = common.env_list("BENCH_PARSERS", "json")
KEEP = os.environ.get("BENCH_KEEP", "0") == "1"
LOAD = os.path.join(common.ROOT, "bench", "settings", "load.js")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def start_server(tmp, parser):
    """zel-server over a temp home with one extension, the fake adapter
    (answering inline, logging nothing) as its adapter module, and one
    conversation, listed once."""
    ext = os.path.join(tmp, "extensions")
    write(os.path.join(ext, "alpha", "manifest.json"), json.dumps({"id": "alpha", "version": "1"}))
    common.fake_adapter.install(tmp, {"inline": True})
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    port = common.free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "ZEL_RS_PORT": str(port),
           "ZEL_RS_EXTENSIONS_DIR": ext, "ZEL_RS_STATIC_DIR": os.path.join(tmp, "static"),
           "ZEL_RS_PYTHON_BIN": "/usr/bin/python3", "STOA_SOCKETIO_SERIALIZER": parser,
           "SPDLOG_LEVEL": os.environ.get("BENCH_SPDLOG_LEVEL", "warn"), "RH_FRAMEWORK_URL": "http://127.0.0.1:9"}
    log = open(os.path.join(tmp, "server.log"), "w")
    proc = subprocess.Popen([common.server_bin()], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 15
    while time.time() < deadline:
        try:
            import http.client
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("POST", "/api/conversations", json.dumps({"conversation_id": "c1", "extension_id": "alpha"}),
                         {"Content-Type": "application/json"})
            created = conn.getresponse()
            created.read()
            if created.status == 200:
                # The web client lists the conversations when it opens, which
                # puts the store's list in memory; do the same.
                conn.request("GET", "/api/conversations")
                listed = conn.getresponse()
                listed.read()
                if listed.status != 200:
                    common.die("listing the conversations failed")
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    common.die("server did not start")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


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


def load(proc, port, clients, parser):
    """One run of the load client; its figures with the CPU seconds per wall
    second of the server ("server_cpu", the adapter child not included) and of
    the load client ("load_cpu") and of the adapter child ("adapter_cpu")."""
    server_before = common.cpu_seconds(proc.pid)
    adapter_before = adapter_cpu(proc.pid)
    # The server is not reaped until it stops, so the children's usage grows
    # by the load client's alone.
    load_before = children_cpu()
    began = time.time()
    out = subprocess.run([common.NODE, LOAD, f"http://127.0.0.1:{port}", str(clients), parser, str(SECONDS),
                          str(WARMUP), "extension.plan.get", json.dumps({"conversation_id": "c1"})],
                         capture_output=True, text=True, timeout=SECONDS + WARMUP + 60)
    wall = time.time() - began
    if out.returncode != 0:
        common.die(f"load client failed: {out.stderr}")
    r = json.loads(out.stdout.strip().splitlines()[-1])
    r["server_cpu"] = (common.cpu_seconds(proc.pid) - server_before) / wall
    r["load_cpu"] = (children_cpu() - load_before) / wall
    r["adapter_cpu"] = (adapter_cpu(proc.pid) - adapter_before) / wall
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
        tmp = tempfile.mkdtemp(prefix="zel-bench-settings-")
        proc, port = start_server(tmp, parser)
        try:
            for clients in CLIENTS:
                r = load(proc, port, clients, parser)
                b_rate, b50, b99 = bare.get(clients, (None, None, None))
                note = f"  errors={r['errors']} {r['first_error']}" if r["errors"] else ""
                cells = [f"{parser:<8}{clients:>8}{r['rate']:>10,.0f}{r['p50_us'] / 1000:>9.3f}{r['p99_us'] / 1000:>9.3f}"
                         f"{r['server_cpu']:>8.2f}{r['load_cpu']:>9.2f}{r['adapter_cpu']:>7.2f}"]
                if b_rate:
                    cells.append(f"   {b_rate:>10,.0f}{b50:>8.1f}{b99:>8.1f}   {r['rate'] / (b_rate / 2):>10.2f}"
                                 f"{r['p50_us'] / (2 * b50):>10.2f}{r['p99_us'] / (2 * b99):>10.2f}")
                print("".join(cells) + note)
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
