"""Adapter event fan-out: events from the fake adapter to the web clients.

The fake adapter (tests/fake_adapter, following its feed file) writes live
events as fast as asked; Node processes hold the receiving Socket.IO clients
on "/rpc/conversations" and stamp each notification's arrival.

  (a) assistant deltas ("event.live" type "assistant_delta") spread over 1, 10
      and 100 conversations to 1 and 10 clients: a burst sent as fast as the
      adapter writes (events/s from the first write to the last copy at every
      client), then a paced run at BENCH_RATE events/s for the latency from the
      adapter's write to the client's receipt (p50, p99);
  (b) the server's memory (RSS) while one of 10 clients lags (its process
      stopped) through a burst, against the same burst with every client
      reading;
  (c) shell output: BENCH_SHELL_RATE "shell_delta" events/s across 50 shells
      (10 conversations, 5 shells each) for BENCH_SECONDS: bytes captured to
      disk per second against the offered rate, each shell's file checked to
      hold its lines in order, and the forwards of each shell
      ("conversation.command.delta"), at most one per 100 ms tick;
  (d) the reference in the same run: the server's own message-log broadcast
      ("post_log_message" on /appserver, broadcast as "stoa_message"), one
      trigger waiting for its copy, to the same client counts;
  (e) transcript records: BENCH_RECORDS "event.transcript_record" rows of
      1 KiB into one conversation, written as fast as the adapter writes:
      rows stored per second (from the first write to the last row in
      transcript.jsonl), every row checked on disk in order; beside it, the
      same rows appended by this process in writes of 256 rows with an
      fdatasync each (the disk's own pace for what the store does per batch).
"""

import json
import os
import signal
import sys
import tempfile
import threading
import time

import common
from common import LOAD_PROCS, SECONDS, WARMUP, ms, pct, rate

__doc__ += """
Environment:
  BENCH_SECONDS      seconds of each paced run and of the shell run (3)
  BENCH_BURST        events of each burst (20000)
  BENCH_RATE         paced assistant deltas per second for latency (2000)
  BENCH_SHELL_RATE   shell deltas per second over the 50 shells (10000)
  BENCH_PARSERS      parsers ("json")
  BENCH_RECORDS      transcript records of the records run (20000)
  BENCH_PARTS        which of (a)-(c), (e) to run ("assistant lag shell records")
  BENCH_LOAD_PROCS   most Node processes for the clients (4)
  BENCH_KEEP         1 keeps the temp dir with the server log
"""

RUN_SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))
BURST = int(os.environ.get("BENCH_BURST", "20000"))
PACED_RATE = float(os.environ.get("BENCH_RATE", "2000"))
SHELL_RATE = float(os.environ.get("BENCH_SHELL_RATE", "10000"))
PARSERS = common.env_list("BENCH_PARSERS", "json")
RECORDS = int(os.environ.get("BENCH_RECORDS", "20000"))
PARTS = common.env_list("BENCH_PARTS", "assistant lag shell records")
RECEIVER = os.path.join(common.ROOT, "bench", "events", "receiver.js")


class ReceiverProc(common.NodeProc):
    """One Node process of receiving clients."""

    def __init__(self, url, clients, parser):
        super().__init__(RECEIVER, ["--url", url, "--clients", str(clients), "--parser", parser])


class Receivers:
    """Node processes holding the clients, `counts` sockets each."""

    def __init__(self, url, parser, counts):
        self.counts = [c for c in counts if c]
        self.procs = [ReceiverProc(url, n, parser) for n in self.counts]
        for p in self.procs:
            p.expect("ready", 30)

    def send(self, text):
        for p in self.procs:
            p.send(text)

    def reports(self, only=None):
        chosen = self.procs if only is None else [self.procs[i] for i in only]
        for p in chosen:
            p.send("report")
        return [p.expect("report", 30) for p in chosen]

    def cpu(self):
        return [common.cpu_seconds(p.proc.pid) or 0.0 for p in self.procs]

    def close(self):
        for p in self.procs:
            try:
                os.kill(p.proc.pid, signal.SIGCONT)
            except OSError:
                pass
            p.finish()


class Bench:
    def __init__(self, parser, tmp):
        self.parser = parser
        self.server = common.ZelServer("events", parser, tmp, extra_env={
            "ZEL_RS_ADAPTER_CODEC": "json", "ZEL_RS_TRANSCRIPT_TRANSPORT": "rpc"})
        self.fake_log = self.server.with_fake_adapter({"feed": True, "inline": True})
        self.feed_path = os.path.join(self.server.home, "fake_feed.jsonl")
        self.server.start()
        deadline = time.time() + 20
        while not os.path.exists(self.feed_path):
            if time.time() > deadline:
                common.die("the fake adapter did not start")
            time.sleep(0.05)
        self.adapter_pid = None
        with open(self.fake_log) as f:
            for line in f:
                record = json.loads(line)
                if record.get("event") == "start":
                    self.adapter_pid = record["pid"]

    def feed(self, item):
        with open(self.feed_path, "a") as f:
            f.write(json.dumps(item) + "\n")

    def create(self, cid):
        common.request(self.server, "POST", "/api/conversations", {"conversation_id": cid}, timeout=10)

    def cpu(self, receivers):
        return (common.cpu_seconds(self.server.pid) or 0.0, common.cpu_seconds(self.adapter_pid) or 0.0,
                receivers.cpu())

    def burst(self, conversations, count, rate_per_s, batch, template_extra=None):
        params = {"conversation_id": "c0", "type": "assistant_delta", "turn_id": "t1", "item_id": "m1",
                  "delta": "x" * 40, "t_ns": 0}
        params.update(template_extra or {})
        self.feed({"burst": {"template": {"method": "event.live", "params": params}, "count": count,
                             "rate": rate_per_s, "batch": batch,
                             "vary": [{"key": "conversation_id", "values": [f"c{i}" for i in range(conversations)]},
                                      {"key": "item_id",
                                       "values": [f"m{i}" for i in range(conversations)]}]}})

    def wait_delivered(self, receivers, want, timeout, only=None):
        """Polls until every (chosen) process counted its share, or nothing
        more arrived for a second (the Socket.IO layer drops what does not
        fit a client's send buffer); the reports."""
        deadline = time.time() + timeout
        last_total, last_change = -1, time.time()
        while True:
            reps = receivers.reports(only)
            counts = receivers.counts if only is None else [receivers.counts[i] for i in only]
            if all(r["deltas"] >= want * n for r, n in zip(reps, counts)) or time.time() > deadline:
                return reps
            total = sum(r["deltas"] for r in reps)
            if total != last_total:
                last_total, last_change = total, time.time()
            elif time.time() - last_change > 1.0:
                return reps
            time.sleep(0.05)

    @staticmethod
    def last_receipt_ns(reps):
        stamps = [int(r["last_ns"]) for r in reps if r.get("last_ns")]
        return max(stamps) if stamps else None

    def assistant_cell(self, conversations, clients):
        counts = common.split(clients, min(LOAD_PROCS, clients))
        rx = Receivers(self.server.url, self.parser, counts)
        try:
            # Warm-up: a small burst, fully received.
            self.burst(conversations, 500, 0, 50)
            self.wait_delivered(rx, 500, 30)
            rx.send("reset")
            cpu0 = self.cpu(rx)
            t0 = time.monotonic_ns()
            self.burst(conversations, BURST, 0, 50)
            reps = self.wait_delivered(rx, BURST, 120)
            t1 = self.last_receipt_ns(reps) or time.monotonic_ns()
            wall = (t1 - t0) / 1e9
            cpu1 = self.cpu(rx)
            got = sum(r["deltas"] for r in reps)
            cell = {"burst_rate": got / clients / wall, "lost": 1 - got / (BURST * clients),
                    "srv_cpu": (cpu1[0] - cpu0[0]) / wall, "gen_cpu": (cpu1[1] - cpu0[1]) / wall,
                    "rx_cpu": max((b - a) / wall for a, b in zip(cpu0[2], cpu1[2]))}
            # Paced: latency.
            rx.send("reset")
            n = int(PACED_RATE * RUN_SECONDS)
            self.burst(conversations, n, PACED_RATE, max(1, int(PACED_RATE / 1000)))
            reps = self.wait_delivered(rx, n, RUN_SECONDS + 60)
            cell["paced_lost"] = 1 - sum(r["deltas"] for r in reps) / (n * clients)
            hist = {}
            for r in reps:
                for k, v in r["hist"].items():
                    hist[int(k)] = hist.get(int(k), 0) + v
            cell["p50"] = common.quantile(hist, 0.50)
            cell["p99"] = common.quantile(hist, 0.99)
            return cell
        finally:
            rx.close()

    def lagging_cell(self):
        """10 clients on 10 conversations; one client's process stopped
        through a burst."""
        rx = Receivers(self.server.url, self.parser, [1] + common.split(9, min(LOAD_PROCS, 9)))
        try:
            def peak_during(stopped):
                base = common.status_kb(self.server.pid, "VmRSS")
                peak = base
                if stopped:
                    os.kill(rx.procs[0].proc.pid, signal.SIGSTOP)
                for p in rx.procs[1 if stopped else 0:]:
                    p.send("reset")
                t0 = time.monotonic()
                self.burst(10, BURST * 2, 0, 50)
                done = threading.Event()

                def sample():
                    nonlocal peak
                    while not done.is_set():
                        peak = max(peak, common.status_kb(self.server.pid, "VmRSS") or 0)
                        time.sleep(0.02)

                sampler = threading.Thread(target=sample)
                sampler.start()
                only = list(range(1, len(rx.procs))) if stopped else None
                self.wait_delivered(rx, BURST * 2, 120, only)
                wall = time.monotonic() - t0
                time.sleep(0.5)
                done.set()
                sampler.join()
                if stopped:
                    os.kill(rx.procs[0].proc.pid, signal.SIGCONT)
                    rx.procs[0].send("reset")
                    time.sleep(2)
                return base, peak, BURST * 2 / wall

            reading = peak_during(False)
            lagging = peak_during(True)
            after = common.status_kb(self.server.pid, "VmRSS")
            alive = sum(1 for r in rx.reports() if r["disconnects"] == 0)
            return {"reading": reading, "lagging": lagging, "after": after, "procs_connected": alive,
                    "procs": len(rx.procs)}
        finally:
            rx.close()

    def shell_cell(self):
        conversations = [f"sh{i}" for i in range(10)]
        for cid in conversations:
            self.create(cid)
        rx = Receivers(self.server.url, self.parser, [1])
        try:
            n = int(SHELL_RATE * RUN_SECONDS)
            shells = [(c, f"cmd-{c}-{k}") for c in conversations for k in range(5)]
            # Event i goes to shell i % 50 with line i % (50 * 8): each shell
            # cycles through 8 lines of its own, so its file shows the order.
            steps = 8

            def line(shell, step):
                head = f"{shell:02d}:{step}:"
                return head + "y" * (99 - len(head)) + "\n"

            lines = [line(i % len(shells), i // len(shells)) for i in range(len(shells) * steps)]
            params = {"conversation_id": "sh0", "type": "shell_delta", "turn_id": "t1", "item_id": "cmd",
                      "delta": lines[0]}
            cpu0 = self.cpu(rx)
            t0 = time.monotonic()
            self.feed({"burst": {"template": {"method": "event.live", "params": params}, "count": n,
                                 "rate": SHELL_RATE, "batch": max(1, int(SHELL_RATE / 1000)),
                                 "vary": [{"key": "conversation_id", "values": [c for c, _ in shells]},
                                          {"key": "item_id", "values": [s for _, s in shells]},
                                          {"key": "delta", "values": lines}]}})
            # Done when every shell's file holds its share.
            want = n * len(lines[0])

            def captured():
                total = 0
                for cid in conversations:
                    d = os.path.join(self.server.data_dir, "conversations", cid, "shell-output")
                    try:
                        total += sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d) if f.endswith(".txt"))
                    except OSError:
                        pass
                return total

            deadline = time.time() + RUN_SECONDS + 120
            while captured() < want and time.time() < deadline:
                time.sleep(0.02)
            wall = time.monotonic() - t0
            cpu1 = self.cpu(rx)
            time.sleep(0.3)  # the last tick
            rep = rx.reports()[0]
            expected = ["".join(lines[i % len(lines)] for i in range(s, n, len(shells))) for s in range(len(shells))]
            files = []
            for cid in conversations:
                d = os.path.join(self.server.data_dir, "conversations", cid, "shell-output")
                for f in os.listdir(d):
                    if f.endswith(".txt"):
                        with open(os.path.join(d, f)) as fh:
                            files.append(fh.read())
            return {"bytes": captured(), "want": want, "in_order": sorted(files) == sorted(expected), "wall": wall, "bytes_rate": captured() / wall,
                    "events_rate": n / wall, "offered": SHELL_RATE, "forwards": rep["commands"],
                    "shells": rep["shells"], "min_gap_ms": rep["min_gap_ms"], "short_gaps": rep["short_gaps"],
                    "ticks_max": len(shells) * (wall / 0.1 + 1),
                    "srv_cpu": (cpu1[0] - cpu0[0]) / wall, "gen_cpu": (cpu1[1] - cpu0[1]) / wall}
        finally:
            rx.close()

    def records_cell(self):
        """RECORDS transcript records of 1 KiB into one conversation, burst;
        done when the transcript holds them all (or stops growing)."""
        cid = "records"
        self.create(cid)
        path = os.path.join(self.server.data_dir, "conversations", cid, "transcript.jsonl")
        params = {"conversation_id": cid, "role": "assistant", "text": "r" * 1024, "sent": 0}
        cpu0 = self.cpu_pair()
        t0 = time.monotonic()
        self.feed({"burst": {"template": {"method": "event.transcript_record", "params": params},
                             "count": RECORDS, "rate": 0, "batch": 50}})
        rows, last, last_change = 0, -1, time.monotonic()
        while rows < RECORDS and time.monotonic() - last_change < 10:
            time.sleep(0.01)
            rows = count_lines(path)
            if rows != last:
                last, last_change = rows, time.monotonic()
        wall = time.monotonic() - t0
        cpu1 = self.cpu_pair()
        sent = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    sent.append(json.loads(line).get("sent"))
        return {"rows": len(sent), "in_order": sent == list(range(RECORDS)), "wall": wall,
                "rate": len(sent) / wall, "srv_cpu": (cpu1[0] - cpu0[0]) / wall,
                "gen_cpu": (cpu1[1] - cpu0[1]) / wall, "reference": disk_rate(self.server.data_dir, params)}

    def cpu_pair(self):
        return (common.cpu_seconds(self.server.pid) or 0.0, common.cpu_seconds(self.adapter_pid) or 0.0)

    def reference_cell(self, clients, notes):
        rest = clients - 1
        spec = [(1, True)] + [(n, False) for n in common.split(rest, min(LOAD_PROCS, rest)) if n] if rest else [(1, True)]
        return common.measure(self.server, spec, "stoa", RUN_SECONDS, WARMUP, f"message log {clients}", notes)

    def close(self, notes):
        common.stop_noting(self.server, notes)


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def disk_rate(folder, params):
    """Rows per second when the same rows are appended in writes of 256 rows,
    each followed by an fdatasync, on the server's own disk."""
    path = os.path.join(folder, "reference.jsonl")
    rows = [json.dumps(dict(params, sent=i, order_id=i, ts="2024-01-01T00:00:00.000Z"), separators=(",", ":")) + "\n"
            for i in range(RECORDS)]
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        t0 = time.monotonic()
        for i in range(0, RECORDS, 256):
            os.write(fd, "".join(rows[i:i + 256]).encode())
            os.fdatasync(fd)
        wall = time.monotonic() - t0
    finally:
        os.close(fd)
        os.unlink(path)
    return RECORDS / wall


def main(args):
    if args:
        common.die("events takes no arguments (see --help)")
    common.need_node_peers()
    common.build("zel-server")
    tmp = tempfile.mkdtemp(prefix="zel-bench-events-")
    notes = []
    print("zel-server adapter event fan-out: fake adapter -> server -> Socket.IO clients on /rpc/conversations")
    print(f"  burst {BURST:,} assistant deltas as fast as the adapter writes; paced {PACED_RATE:,.0f}/s for "
          f"{RUN_SECONDS:g} s for latency (adapter write -> client receipt, monotonic clock)")
    print(f"  clients spread over up to {LOAD_PROCS} Node processes; CPU in % of one core over the burst "
          "(srv = zel-server, gen = the fake adapter writing events, rx = busiest receiving process)")
    print(f"  server: {common.server_bin()}   node: {common.NODE} ({common.node_version()})   cores: {os.cpu_count()}")
    print()
    for parser in PARSERS:
        bench = Bench(parser, tmp)
        try:
            if "assistant" in PARTS:
                assistant_table(bench, parser, notes)
            if "lag" in PARTS:
                lag_figures(bench)
            if "shell" in PARTS:
                shell_figures(bench)
            if "records" in PARTS:
                records_figures(bench)
        finally:
            bench.close(notes)
    common.finish(notes, tmp)


def assistant_table(bench, parser, notes):
    refs = {c: bench.reference_cell(c, notes) for c in (1, 10)}
    print(f"(a) assistant deltas, parser {parser}")
    print(f"  {'convs':>5} {'clients':>7}  {'events/s':>9} {'x msg-log':>9} {'lost':>6}  {'p50 ms':>7} {'p99 ms':>7}"
          f" {'lost':>6}  {'msg-log p50/p99':>16}  {'srv CPU':>7} {'gen CPU':>7} {'rx CPU':>6}")
    print(f"  {'':>5} {'':>7}  {'(burst)':>9} {'':>9} {'':>6}  {'(paced)':>7}")
    for conversations in (1, 10, 100):
        for clients in (1, 10):
            cell = bench.assistant_cell(conversations, clients)
            ref = refs[clients]
            ratio = "-"
            if cell["burst_rate"] and "error" not in ref and ref["broadcasts"]:
                ratio = f"x{cell['burst_rate'] / ref['broadcasts']:.1f}"
            ref_lat = "-" if "error" in ref else f"{ms(ref['p50'])}/{ms(ref['p99'])}"
            print(f"  {conversations:>5} {clients:>7}  {rate(cell['burst_rate']):>9} {ratio:>9}"
                  f" {cell['lost'] * 100:>5.1f}%  {ms(cell['p50']):>7} {ms(cell['p99']):>7}"
                  f" {cell['paced_lost'] * 100:>5.1f}%  {ref_lat:>16}  {pct(cell['srv_cpu']):>7}"
                  f" {pct(cell['gen_cpu']):>7} {pct(cell['rx_cpu']):>6}")
    for clients, ref in refs.items():
        if "error" not in ref:
            print(f"  message-log reference, {clients} client(s): {rate(ref['broadcasts'])} broadcasts/s "
                  f"(one in flight), {rate(ref['rate'])} copies/s, srv CPU {pct(ref['srv_cpu'])}")
    print()


def lag_figures(bench):
    lag = bench.lagging_cell()
    (b0, p0, r0), (b1, p1, r1) = lag["reading"], lag["lagging"]
    print(f"(b) server RSS through a burst of {BURST * 2:,} deltas to 10 clients on 10 conversations")
    print(f"  every client reading: {b0 / 1024:.1f} -> peak {p0 / 1024:.1f} MiB, {rate(r0)} events/s")
    print(f"  one client stopped:   {b1 / 1024:.1f} -> peak {p1 / 1024:.1f} MiB, {rate(r1)} events/s to the "
          f"others; {lag['after'] / 1024:.1f} MiB after it resumed; "
          f"{lag['procs_connected']}/{lag['procs']} processes never disconnected")
    print()


def shell_figures(bench):
    sh = bench.shell_cell()
    print(f"(c) shell output: {sh['offered']:,.0f} deltas/s offered across 50 shells of 100-byte lines")
    print(f"  captured {sh['bytes']:,} of {sh['want']:,} bytes in {sh['wall']:.2f} s: "
          f"{sh['bytes_rate'] / 1e6:.2f} MB/s, {rate(sh['events_rate'])} deltas/s "
          f"(x{sh['events_rate'] / sh['offered']:.2f} the offered rate); "
          f"each shell's file its lines in order: {'yes' if sh['in_order'] else 'NO'}")
    print(f"  forwards: {sh['forwards']:,} for {sh['shells']} shells (at most {sh['ticks_max']:,.0f} at one "
          f"per tick); smallest gap between one shell's forwards {sh['min_gap_ms'] or 0:.1f} ms, "
          f"{sh['short_gaps']} gaps under 50 ms (two forwards in one tick)")
    print(f"  srv CPU {pct(sh['srv_cpu'])}, gen CPU {pct(sh['gen_cpu'])}")
    print()


def records_figures(bench):
    rec = bench.records_cell()
    ratio = f"x{rec['rate'] / rec['reference']:.2f}" if rec["reference"] else "-"
    print(f"(e) transcript records: {RECORDS:,} rows of 1 KiB into one conversation, as fast as the adapter writes")
    print(f"  stored {rec['rows']:,} of {RECORDS:,} rows in {rec['wall']:.2f} s: {rate(rec['rate'])} rows/s "
          f"({ratio} the disk's pace of {rate(rec['reference'])} rows/s in fdatasync'd writes of 256 rows); "
          f"on disk in order: {'yes' if rec['in_order'] else 'NO'}")
    print(f"  srv CPU {pct(rec['srv_cpu'])}, gen CPU {pct(rec['gen_cpu'])}")
    print()
