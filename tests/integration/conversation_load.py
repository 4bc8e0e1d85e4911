"""Measures the conversation routes under load on the built binary: one
client downloads a large transcript while others append to another
conversation and ask for /api/health. Prints the latency percentiles of the
appends and health checks and the server's peak memory above idle.

    ZEL_SERVER_BIN=build/server/zel-server python3 tests/integration/conversation_load.py [--mb 200]
"""

import argparse
import json
import os
import socket
import threading
import time

from harness import Server

JSON = {"Content-Type": "application/json"}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_transcript(path, megabytes):
    row = {"role": "assistant", "text": "lorem ipsum dolor sit amet " * 30, "id": None, "order_id": None}
    written, n = 0, 0
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as f:
        while written < megabytes * 1024 * 1024:
            row["id"], row["order_id"] = f"m{n}", n
            line = json.dumps(row, separators=(",", ":"), sort_keys=True) + "\n"
            f.write(line)
            written += len(line)
            n += 1
    return written, n


def download(port, path, out):
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        total = 0
        while chunk := s.recv(1 << 20):
            total += len(chunk)
    out["seconds"] = time.perf_counter() - t0
    out["bytes"] = total


def timed_requests(server, method, path, body, count, pause, out):
    for _ in range(count):
        t0 = time.perf_counter()
        status, _, _ = server.request(method, path, body=body, headers=JSON if body else None)
        out.append(time.perf_counter() - t0)
        assert status == 200, status
        time.sleep(pause)


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--requests", type=int, default=100)
    args = parser.parse_args()

    server = Server().start()
    try:
        root = os.path.join(server.home, ".local", "share", "zel-rs", "conversations")
        size, rows = write_transcript(os.path.join(root, "big", "transcript.jsonl"), args.mb)
        server.request("POST", "/api/conversations/small/transcript", body='{"role":"user"}', headers=JSON)
        for _ in range(20):
            server.request("GET", "/api/health")
        time.sleep(0.5)
        idle = rss_kib(server.proc.pid)

        peak = [idle]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kib(server.proc.pid))
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        fetched = {}
        fetch = threading.Thread(target=download, args=(server.port, "/api/conversations/big/transcript", fetched))
        fetch.start()
        time.sleep(0.05)
        appends, health = [], []
        body = json.dumps({"role": "user", "text": "while downloading"})
        workers = [
            threading.Thread(target=timed_requests,
                             args=(server, "POST", "/api/conversations/small/transcript", body, args.requests,
                                   0.01, appends)),
            threading.Thread(target=timed_requests,
                             args=(server, "GET", "/api/health", None, args.requests, 0.01, health)),
        ]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        fetch.join()
        sampling.set()
        sampler.join()

        print(f"transcript: {size / 1048576:.0f} MiB, {rows} rows; download {fetched['seconds']:.2f} s, "
              f"{fetched['bytes'] / 1048576:.0f} MiB received")
        for name, samples in (("append to another conversation", appends), ("/api/health", health)):
            print(f"{name}: n={len(samples)} p50={percentile(samples, 50) * 1000:.1f} ms "
                  f"p99={percentile(samples, 99) * 1000:.1f} ms max={max(samples) * 1000:.1f} ms")
        print(f"server memory: idle {idle / 1024:.1f} MiB, peak {peak[0] / 1024:.1f} MiB, "
              f"above idle {(peak[0] - idle) / 1024:.1f} MiB")
    finally:
        server.stop()
        server.close()


if __name__ == "__main__":
    main()
