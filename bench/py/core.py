"""Outside checks of the server core: the built zel-server, measured through
its sockets and /proc, each figure set against a target and marked PASS or
FAIL. Not a test: nothing gates on it.

  bench/run core [CHECK ...]     (all four when none is named)

  download   while one client downloads a large transcript, 100 appends to
             another conversation and 100 health requests each answer with
             p99 < 20 ms; the download's peak RSS above the idle server < 64 MB
  sigterm    SIGTERM with 20 message long polls and 20 Socket.IO clients open:
             exit status 0 in < 1 s
  longpolls  1,000 message long polls whose clients close: the server's
             descriptors back to their baseline within 1 s
  slow-ws    100 "/ws" clients that stop reading while records are posted: all
             closed by the server within its send limit, while a normal
             client's round trips go on; descriptors and RSS back to baseline

Environment:
  BENCH_CORE_TRANSCRIPT_MB   size of the downloaded transcript (200)
  BENCH_CORE_DOWNLOAD_MBPS   the downloading client's read rate, 0 = as fast
                             as it can (100; the download must outlast the
                             requests made beside it)
  BENCH_CORE_POLLS           long polls in 'longpolls' (1000)
  BENCH_CORE_SLOW_WS         stalled WebSocket clients in 'slow-ws' (100)
  BENCH_CORE_SEND_LIMIT      the server's WebSocket send limit, seconds (30)
  BENCH_CORE_WS_MB           record bytes posted per stalled client, MB (8)
  BENCH_KEEP                 1 keeps the temp dir with the server logs
"""

import http.client
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

import common
from common import request

TRANSCRIPT_MB = int(os.environ.get("BENCH_CORE_TRANSCRIPT_MB", "200"))
DOWNLOAD_MBPS = float(os.environ.get("BENCH_CORE_DOWNLOAD_MBPS", "100"))
POLLS = int(os.environ.get("BENCH_CORE_POLLS", "1000"))
SLOW_WS = int(os.environ.get("BENCH_CORE_SLOW_WS", "100"))
SEND_LIMIT = float(os.environ.get("BENCH_CORE_SEND_LIMIT", "30"))
WS_MB = float(os.environ.get("BENCH_CORE_WS_MB", "8"))
KEEP = os.environ.get("BENCH_KEEP", "0") == "1"

# What "back to baseline" allows for RSS, measured against a baseline taken
# after the same posting without stalled clients: a leak of what 100 stalled
# clients held would be far larger.
RSS_SLACK_MB = 16
# Small records that push the big ones out of the message log's channel.
FLUSH_RECORDS = 1000


class Verdicts:
    def __init__(self):
        self.lines = []

    def check(self, name, ok, figure):
        self.lines.append((name, ok))
        print(f"    {'PASS' if ok else 'FAIL'}  {name}: {figure}", flush=True)
        return ok


def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(q * (len(ordered) - 1)))))]


def fmt_ms(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.1f} ms"


def mb(kb):
    return "-" if kb is None else f"{kb / 1024:.1f} MB"


def await_request(server, timeout_ms):
    body = json.dumps({"after_msg_num": 0, "timeout_ms": timeout_ms}).encode()
    return (f"POST /api/messages/await HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def warm(server):
    """Requests on fresh connections until the descriptor count settles: each
    worker thread's reactor makes its descriptors (epoll, eventfd, timerfd)
    when its first connection arrives, and a baseline taken before that would
    count them as left over."""
    last = None
    for _ in range(10):
        for _ in range(4 * (os.cpu_count() or 8)):
            request(server, "GET", "/api/health")
        time.sleep(0.2)
        now = common.fd_count(server.pid)
        if now == last:
            return
        last = now


def wait_until(predicate, timeout, step=0.005):
    """Polls `predicate` until it holds; returns the seconds taken, or None."""
    t0 = time.monotonic()
    while True:
        if predicate():
            return time.monotonic() - t0
        if time.monotonic() - t0 > timeout:
            return None
        time.sleep(step)


def server_sockets_to(pid, ports):
    """How many of the server's descriptors are TCP sockets whose peer is on
    one of `ports` (the clients' local ports), from /proc/<pid>/fd and
    /proc/net/tcp."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return 0
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[9] in inodes and int(cols[2].rsplit(":", 1)[1], 16) in ports:
                        count += 1
        except OSError:
            continue
    return count


class Sampler(threading.Thread):
    """The largest VmRSS of a process, read every few milliseconds."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.running = True

    def run(self):
        while self.running:
            rss = common.status_kb(self.pid, "VmRSS")
            if rss is None:
                return
            self.peak = max(self.peak, rss)
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.join()
        return self.peak


# ---- download ----------------------------------------------------------------


def conversation_shape(tmp):
    """meta.json and one transcript line as the server writes them, from one
    conversation made on a scratch server."""
    scratch = common.ZelServer("scratch", "json", tmp).start()
    try:
        request(scratch, "POST", "/api/conversations", {"conversation_id": "big"})
        status, body, _ = request(scratch, "POST", "/api/conversations/big/transcript",
                                  {"role": "assistant", "text": "hello"})
        if status != 200:
            common.die(f"scratch append answered {status}: {body[:300]!r}")
    finally:
        scratch.stop()
    folder = os.path.join(scratch.data_dir, "conversations", "big")
    with open(os.path.join(folder, "meta.json")) as f:
        meta = json.load(f)
    with open(os.path.join(folder, "transcript.jsonl")) as f:
        row = json.loads(f.readline())
    return meta, row


def write_transcript(data_dir, meta, row, target_bytes):
    """A transcript of about `target_bytes` in rows shaped like the server's,
    and a meta.json that counts them."""
    folder = os.path.join(data_dir, "conversations", "big")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    words = ("the agent reads src/main.cpp and runs the tests again because a \"quoted\" line broke; "
             "caf\u00e9 output follows with a stack trace and a summary of what changed. ")
    text = (words * (1000 // len(words) + 1))[:1000]
    head = json.dumps({**row, "order_id": 0, "text": text}, separators=(",", ":"), ensure_ascii=False)
    # The row with its order id cut out, to stamp rows fast.
    before, after = head.split('"order_id":0', 1)
    written = 0
    n = 0
    with open(os.path.join(folder, "transcript.jsonl"), "w", encoding="utf-8") as f:
        chunk = []
        while written < target_bytes:
            line = f'{before}"order_id":{n}{after}\n'
            chunk.append(line)
            written += len(line.encode())
            n += 1
            if len(chunk) == 4096:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
    meta = dict(meta, next_transcript_order_id=n, transcript_line_count=n)
    with open(os.path.join(folder, "meta.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(meta, indent=2, ensure_ascii=False))
    return n, written


class Download(threading.Thread):
    """GET of the big transcript, read at a fixed rate (or flat out)."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.status = None
        self.bytes = 0
        self.first_byte = None
        self.seconds = None
        self.ends_ok = False
        self.error = None

    def run(self):
        t0 = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=300)
        try:
            conn.request("GET", "/api/conversations/big/transcript")
            res = conn.getresponse()
            self.status = res.status
            self.first_byte = time.monotonic() - t0
            first = last = b""
            piece = 256 * 1024
            start = time.monotonic()
            while True:
                data = res.read(piece)
                if not data:
                    break
                if not first:
                    first = data[:1]
                last = data[-1:]
                self.bytes += len(data)
                if DOWNLOAD_MBPS > 0:
                    due = start + self.bytes / (DOWNLOAD_MBPS * 1e6)
                    if due > time.monotonic():
                        time.sleep(due - time.monotonic())
            self.ends_ok = first == b"[" and last == b"]"
        except OSError as e:
            self.error = str(e)
        finally:
            conn.close()
            self.seconds = time.monotonic() - t0


def paced(server, count, interval, make, results, download):
    """`count` requests from `make(i)`, one every `interval` s, each noted as
    (status, seconds, whether the download was still going)."""
    t0 = time.monotonic()
    for i in range(count):
        due = t0 + i * interval
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        method, path, body = make(i)
        status, _, seconds = request(server, method, path, body)
        results.append((status, seconds, download.is_alive()))


def check_download(tmp, v):
    print(f"  download: GET of a {TRANSCRIPT_MB} MB transcript (read at "
          f"{f'{DOWNLOAD_MBPS:g} MB/s' if DOWNLOAD_MBPS > 0 else 'full speed'}) beside 100 appends and 100 health "
          "requests, paced over 1.5 s from 4 threads, each on a fresh connection", flush=True)
    meta, row = conversation_shape(tmp)
    server = common.ZelServer("download", "json", tmp)
    t0 = time.monotonic()
    rows, size = write_transcript(server.data_dir, meta, row, TRANSCRIPT_MB * 1024 * 1024)
    print(f"    transcript: {rows:,} rows, {size / 1e6:.1f} MB, written in {time.monotonic() - t0:.1f} s", flush=True)
    server.start()
    try:
        request(server, "POST", "/api/conversations", {"conversation_id": "other"})
        warm(server)
        for _ in range(5):
            request(server, "POST", "/api/conversations/other/transcript", {"role": "user", "text": "warm"})
        time.sleep(0.3)
        idle_rss = common.status_kb(server.pid, "VmRSS")
        idle_hwm = common.status_kb(server.pid, "VmHWM")

        sampler = Sampler(server.pid)
        sampler.start()
        download = Download(server)
        download.start()
        time.sleep(0.1)
        appends, health = [], []

        def append(i):
            return "POST", "/api/conversations/other/transcript", {"role": "user", "text": f"append {i}"}

        def ping(_):
            return "GET", "/api/health", None

        workers = [threading.Thread(target=paced, args=(server, 50, 0.03, make, out, download))
                   for make, out in ((append, appends), (append, appends), (ping, health), (ping, health))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        download.join(300)
        peak = sampler.stop()
        hwm = common.status_kb(server.pid, "VmHWM")
        if hwm is not None and idle_hwm is not None and hwm > idle_hwm:
            peak = max(peak, hwm)
        alive = server.alive()
    finally:
        server.stop()

    print(f"    download: status {download.status}, {download.bytes / 1e6:.1f} MB, first byte after "
          f"{fmt_ms(download.first_byte)}, done in {download.seconds:.2f} s"
          + (f", error {download.error}" if download.error else ""))
    for name, got in (("appends", appends), ("health", health)):
        times = [s for _, s, _ in got]
        bad = sum(1 for status, _, _ in got if status != 200)
        during = sum(1 for _, _, live in got if live)
        print(f"    {name}: {len(got)} answered, {bad} not 200, {during} finished while the download ran; "
              f"p50 {fmt_ms(percentile(times, 0.5))}, p99 {fmt_ms(percentile(times, 0.99))}, "
              f"max {fmt_ms(max(times) if times else None)}")
    print(f"    RSS: idle {mb(idle_rss)}, peak during the download {mb(peak)}")
    ok_download = download.status == 200 and download.ends_ok and download.bytes >= size * 0.9 and alive
    v.check("download completes", ok_download,
            f"status {download.status}, {download.bytes / 1e6:.1f} MB" + ("" if alive else ", server died"))
    for name, got in (("appends", appends), ("health", health)):
        p99 = percentile([s for _, s, _ in got], 0.99)
        fine = len(got) == 100 and all(status == 200 for status, _, _ in got)
        v.check(f"{name} p99 < 20 ms during the download", fine and p99 is not None and p99 < 0.020,
                f"p99 {fmt_ms(p99)}" + ("" if fine else ", some failed"))
    growth = None if idle_rss is None else peak - idle_rss
    v.check("download peak RSS above idle < 64 MB", growth is not None and growth < 64 * 1024,
            f"+{mb(growth)}")


# ---- sigterm -----------------------------------------------------------------


def open_polls(server, count, timeout_ms):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(await_request(server, timeout_ms))
        socks.append(s)
    return socks


def answered(sock):
    """Whether the server sent anything on a long poll's connection yet."""
    sock.setblocking(False)
    try:
        return len(sock.recv(1, socket.MSG_PEEK)) > 0
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def check_sigterm(tmp, v):
    print("  sigterm: SIGTERM with 20 message long polls (timeout_ms 600000) and 20 Socket.IO clients on "
          "/appserver", flush=True)
    server = common.ZelServer("sigterm", "json", tmp).start()
    polls, clients = [], None
    try:
        polls = open_polls(server, 20, 600000)
        clients = common.LoadProc(server.url, 20, "json", "stoa")
        clients.expect("ready", 30)
        time.sleep(0.3)
        early = sum(1 for s in polls if answered(s))
        t0 = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            code = server.proc.wait(timeout=15)
        except Exception:
            code = None
        took = time.monotonic() - t0
    except RuntimeError as e:
        v.check("exit status 0 in < 1 s", False, f"could not set up: {e}")
        return
    finally:
        if clients:
            clients.finish()
        server.stop()
    seen = {"answered": 0, "closed": 0, "open": 0}
    for s in polls:
        s.settimeout(0.2)
        try:
            data = s.recv(4096)
            seen["answered" if data else "closed"] += 1
        except socket.timeout:
            seen["open"] += 1
        except OSError:
            seen["closed"] += 1
        s.close()
    print(f"    long polls answered before the signal: {early}; after the exit: {seen['answered']} answered, "
          f"{seen['closed']} closed without an answer, {seen['open']} still open")
    v.check("exit status 0 in < 1 s", code == 0 and took < 1.0,
            f"exit status {code if code is not None else 'none (killed after 15 s)'} after {took:.3f} s")


# ---- longpolls ---------------------------------------------------------------


def check_longpolls(tmp, v):
    print(f"  longpolls: {POLLS} message long polls (timeout_ms 600000) whose clients close", flush=True)
    server = common.ZelServer("longpolls", "json", tmp).start()
    socks = []
    try:
        warm(server)
        base = common.fd_count(server.pid)
        socks = open_polls(server, POLLS, 600000)
        held = wait_until(lambda: common.fd_count(server.pid) >= base + POLLS, 10, 0.01)
        time.sleep(0.5)  # every handler reads its body and starts waiting
        during = common.fd_count(server.pid)
        early = sum(1 for s in socks if answered(s))
        for s in socks:
            s.close()
        socks = []
        back = wait_until(lambda: common.fd_count(server.pid) <= base, 10)
        after = common.fd_count(server.pid)
        alive = server.alive()
    finally:
        for s in socks:
            s.close()
        server.stop()
    print(f"    descriptors: baseline {base}, with the polls {during} (all accepted "
          f"{'after ' + fmt_ms(held) if held is not None else 'NOT within 10 s'}), {early} answered early; "
          f"after the closes {after}" + ("" if alive else "; server died"))
    v.check("descriptors back to baseline within 1 s of the closes", back is not None and back <= 1.0 and alive,
            f"{back:.3f} s" if back is not None else "not within 10 s")


# ---- slow-ws -----------------------------------------------------------------


def open_stalled_ws(server):
    """A "/ws" client with a tiny receive buffer that reads the upgrade answer
    and then nothing more."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", server.port))
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        byte = s.recv(1)
        if not byte:
            raise RuntimeError("the server closed a /ws upgrade")
        head += byte
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"/ws upgrade answered {head.splitlines()[0]!r}")
    return s


class WsReader(threading.Thread):
    """A normal "/ws" client: reads every frame and counts the records."""

    def __init__(self, server):
        super().__init__(daemon=True)
        import websocket  # python3-websocket
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{server.port}/ws", timeout=120)
        self.records = 0
        self.bytes = 0
        self.error = None
        self.closing = False

    def run(self):
        try:
            while True:
                frame = self.ws.recv()
                if not frame:
                    if not self.closing:
                        self.error = "closed by the server"
                    return
                self.records += 1
                self.bytes += len(frame)
        except Exception as e:  # the library raises its own types on close
            if not self.closing:
                self.error = f"{type(e).__name__}: {e}"

    def close(self):
        self.closing = True
        try:
            self.ws.close()
        except Exception:
            pass


class RoundTrips(threading.Thread):
    """GET /api/health every 50 ms on fresh connections, noting each time."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.times = []
        self.failed = 0
        self.running = True

    def run(self):
        while self.running:
            status, _, seconds = request(self.server, "GET", "/api/health", timeout=10)
            if status == 200:
                self.times.append(seconds)
            else:
                self.failed += 1
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.join()


def post_records(server, count, text):
    posted = 0
    for i in range(count):
        status, _, _ = request(server, "POST", "/api/messages", {"who": "bench", "message": f"{i} {text}"})
        posted += status == 201
    return posted


def check_slow_ws(tmp, v):
    record_kb = 256
    records = max(1, int(WS_MB * 1024 / record_kb))
    print(f"  slow-ws: {SLOW_WS} \"/ws\" clients that stop reading (receive buffer 4 KiB) while {records} records of "
          f"{record_kb} KiB are posted; a normal /ws reader and health round trips every 50 ms go on", flush=True)
    server = common.ZelServer("slow-ws", "json", tmp).start()
    stalled, reader, trips = [], None, None
    try:
        reader = WsReader(server)
        reader.start()
        warm(server)
        # A rehearsal: the same stalled clients and records, ended by the
        # clients themselves. The baselines come after it, so that they hold
        # what this load leaves in the allocator; what the measured round
        # leaves beyond that, it keeps. The log's channel keeps the last few
        # hundred records for late readers: small ones push the big ones out
        # before each RSS reading.
        text = "x" * (record_kb * 1024 - 64)
        stalled = [open_stalled_ws(server) for _ in range(SLOW_WS)]
        ports = {s.getsockname()[1] for s in stalled}
        warmed = post_records(server, records, text)
        wait_until(lambda: reader.records >= warmed, 10, 0.05)
        time.sleep(0.5)
        for s in stalled:
            s.close()
        stalled = []
        wait_until(lambda: server_sockets_to(server.pid, ports) == 0, 10, 0.05)
        flushed = post_records(server, FLUSH_RECORDS, "flush")
        wait_until(lambda: reader.records >= warmed + flushed, 10, 0.05)
        time.sleep(0.3)
        seen = reader.records
        base_fd = common.fd_count(server.pid)
        base_rss = common.status_kb(server.pid, "VmRSS")
        stalled = [open_stalled_ws(server) for _ in range(SLOW_WS)]
        ports = {s.getsockname()[1] for s in stalled}
        time.sleep(0.2)
        trips = RoundTrips(server)
        trips.start()
        t0 = time.monotonic()
        posted = post_records(server, records, text)
        post_seconds = time.monotonic() - t0
        open_after_posts = server_sockets_to(server.pid, ports)
        wait = SEND_LIMIT + 15
        closed = wait_until(lambda: server_sockets_to(server.pid, ports) == 0, wait, 0.1)
        left = server_sockets_to(server.pid, ports)
        got = wait_until(lambda: reader.records >= seen + posted, 10, 0.05)
        records_seen = reader.records - seen
        # Descriptors count after the server's own closes when it made them;
        # else after the stalled clients give up, which shows at least that
        # nothing else is left behind.
        fd_when = "after the server closed the stalled clients"
        if closed is None:
            fd_when = "after the stalled clients closed their ends"
            for s in stalled:
                s.close()
        fd_back = wait_until(lambda: common.fd_count(server.pid) <= base_fd, 5, 0.05)
        trips.stop()
        for s in stalled:
            s.close()
        stalled = []
        fd_after = common.fd_count(server.pid)
        post_records(server, FLUSH_RECORDS, "flush")
        time.sleep(0.3)
        rss_after = common.status_kb(server.pid, "VmRSS")
        alive = server.alive()
    except RuntimeError as e:
        v.check("stalled clients closed within the send limit", False, f"could not set up: {e}")
        return
    finally:
        if trips and trips.running:
            trips.stop()
        for s in stalled:
            s.close()
        if reader:
            reader.close()
        server.stop()
    times = trips.times
    print(f"    posted {posted}/{records} records in {post_seconds:.2f} s; stalled sockets still open on the server "
          f"right after: {open_after_posts}/{SLOW_WS}; "
          + (f"all closed {closed:.1f} s after the last post" if closed is not None
             else f"{left} still open {wait:.0f} s after the last post"))
    print(f"    normal reader: {records_seen}/{posted} records" + (f", ended: {reader.error}" if reader.error else "")
          + f"; health round trips: {len(times)} ok, {trips.failed} failed, p50 {fmt_ms(percentile(times, 0.5))}, "
          f"p99 {fmt_ms(percentile(times, 0.99))}, max {fmt_ms(max(times) if times else None)}")
    print(f"    descriptors: baseline {base_fd}, {fd_after} {fd_when}"
          + (f" (back after {fmt_ms(fd_back)})" if fd_back is not None else " (not back within 5 s)")
          + f"; RSS: baseline {mb(base_rss)}, after {mb(rss_after)}")
    v.check(f"stalled clients closed within the send limit ({SEND_LIMIT:g} s + 5 s)",
            closed is not None and closed <= SEND_LIMIT + 5 and alive,
            f"{closed:.1f} s" if closed is not None else f"{left} of {SLOW_WS} open after {wait:.0f} s")
    v.check("normal client's round trips go on", got is not None and trips.failed == 0 and bool(times),
            f"{records_seen}/{posted} records, {trips.failed} failed health requests, "
            f"max {fmt_ms(max(times) if times else None)}")
    v.check("descriptors back to baseline", fd_back is not None, f"{base_fd} -> {fd_after}")
    v.check(f"RSS back to baseline (+{RSS_SLACK_MB} MB)",
            rss_after is not None and base_rss is not None and rss_after <= base_rss + RSS_SLACK_MB * 1024,
            f"{mb(base_rss)} -> {mb(rss_after)}")


CHECKS = {
    "download": check_download,
    "sigterm": check_sigterm,
    "longpolls": check_longpolls,
    "slow-ws": check_slow_ws,
}


def main(args):
    unknown = [a for a in args if a not in CHECKS]
    if unknown:
        common.die(f"no core check {unknown[0]!r}; one of: {', '.join(CHECKS)}")
    common.need_node_peers()
    common.build("zel-server")
    print("zel-server core, checked from outside (figures against targets; not a test)")
    print(f"  server: {common.server_bin()}   cores: {os.cpu_count()}")
    tmp = tempfile.mkdtemp(prefix="zel-bench-core-")
    v = Verdicts()
    try:
        for name in args or list(CHECKS):
            print()
            CHECKS[name](tmp, v)
    finally:
        if KEEP:
            print(f"\nlogs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print()
    passed = sum(1 for _, ok in v.lines if ok)
    print(f"core: {passed} of {len(v.lines)} targets met")
    for name, ok in v.lines:
        print(f"  {'PASS' if ok else 'FAIL'}  {name}")
    sys.stdout.flush()
    return 0
