"""What the benchmarks share: the build, the servers under measurement (with
the fake adapter where one answers), the Node load processes, readings from
/proc, and the temporary folders they work in. The Node side of the load
processes shares bench/node/common.js."""

import contextlib
import http.client
import json
import math
import os
import queue
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The fake adapter's installer, shared with the integration tests.
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_adapter"))
import fake_adapter_setup as fake_adapter  # noqa: E402
SIO_DIR = os.path.join(ROOT, "bench", "socketio")
BUILD = os.path.abspath(os.environ.get("ZEL_BUILD_DIR") or os.path.join(ROOT, "build"))
PEERS = os.environ.get("ZEL_BENCH_NODE_MODULES", os.path.join(ROOT, "tests", "peers", "node_modules"))
NODE = os.environ.get("NODE") or shutil.which("node") or "node"
JOBS = os.environ.get("BENCH_JOBS", "4")
CLK_TCK = os.sysconf("SC_CLK_TCK")
PER_LOG = 50  # histogram buckets per natural-log unit; must match load_client.js


# The settings both Socket.IO drivers (roundtrip, broadcast) take.
SETTINGS_HELP = """Environment:
  BENCH_SECONDS      measured seconds per cell (5)
  BENCH_WARMUP       warm-up seconds per cell, not measured (1)
  BENCH_CLIENTS      {clients} counts, space separated ("1 8 64")
  BENCH_PARSERS      parsers, space separated ("json msgpack")
  BENCH_LOAD_PROCS   {load_procs}
  BENCH_REPEAT       runs per cell, ours and the reference taking turns; the
                     median shown (1)
  BENCH_KEEP         1 keeps the temp dir with the server logs
"""
SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
WARMUP = float(os.environ.get("BENCH_WARMUP", "1"))
LOAD_PROCS = max(1, int(os.environ.get("BENCH_LOAD_PROCS", "4")))
REPEAT = max(1, int(os.environ.get("BENCH_REPEAT", "1")))
KEEP = os.environ.get("BENCH_KEEP", "0") == "1"


def die(msg):
    print(f"bench: {msg}", file=sys.stderr)
    sys.exit(2)


def env_list(name, default, kind=str):
    return [kind(x) for x in os.environ.get(name, default).split()]


CLIENTS = env_list("BENCH_CLIENTS", "1 8 64", int)
PARSERS = env_list("BENCH_PARSERS", "json msgpack")


# ---- build -------------------------------------------------------------------


def cache_value(key):
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def build(*targets):
    """Configures the build folder if it is new, then builds the targets
    (the benchmark ones are left out of the default build). BENCH_NO_BUILD=1
    takes the binaries as they are."""
    if os.environ.get("BENCH_NO_BUILD") == "1":
        return
    given = {"zel-server": "ZEL_SERVER_BIN", "sio_scenario_server": "SIO_SCENARIO_BIN"}
    targets = [t for t in targets if not os.environ.get(given.get(t, ""))]
    if not targets:
        return
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        run = ["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
               "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
        print("bench: " + " ".join(run), file=sys.stderr, flush=True)
        if subprocess.run(run, stdout=subprocess.DEVNULL).returncode != 0:
            die("configuring the build failed")
    kind = cache_value("CMAKE_BUILD_TYPE")
    if kind != "Release":
        print(f"bench: warning: {BUILD} is a {kind or 'default'} build, not Release", file=sys.stderr)
    run = ["cmake", "--build", BUILD, "-j", JOBS, "--target", *targets]
    print("bench: " + " ".join(run), file=sys.stderr, flush=True)
    done = subprocess.run(run, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout[-4000:], file=sys.stderr)
        die("the build failed")


def server_bin():
    return os.environ.get("ZEL_SERVER_BIN") or os.path.join(BUILD, "server", "zel-server")


def scenario_bin():
    """The scenario server is a test helper; without tests the bench folder
    builds it."""
    if os.environ.get("SIO_SCENARIO_BIN"):
        return os.environ["SIO_SCENARIO_BIN"]
    sub = "tests" if cache_value("ZEL_BUILD_TESTS") != "OFF" else "bench"
    return os.path.join(BUILD, sub, "sio_scenario_server")


def need_node_peers():
    if not os.path.isdir(os.path.join(PEERS, "socket.io")):
        die(f"no socket.io under {PEERS} (npm ci in tests/peers)")


def node_version():
    return subprocess.run([NODE, "--version"], capture_output=True, text=True).stdout.strip()


# ---- /proc -------------------------------------------------------------------


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """utime + stime of a process (all its threads), in seconds; None if gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def busy_seconds():
    """CPU time spent busy by the whole machine so far, in seconds (all cores)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return (sum(fields[:8]) - idle) / CLK_TCK


def status_kb(pid, key):
    """A figure of /proc/<pid>/status in kB (VmRSS, VmHWM), None if gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def children_cpu():
    """CPU seconds of this process's children that ended (were waited for)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def tail(path, n=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


# ---- files -------------------------------------------------------------------


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@contextlib.contextmanager
def temp_dir(name):
    """A temporary folder for one benchmark's servers and data, removed
    afterwards unless BENCH_KEEP=1 (then named)."""
    tmp = tempfile.mkdtemp(prefix=f"zel-bench-{name}-")
    try:
        yield tmp
    finally:
        if KEEP:
            print(f"  kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


# ---- servers -----------------------------------------------------------------


class Server:
    """One server process under measurement; `start` returns once it answers."""

    def __init__(self, name, parser, tmp):
        self.name = name
        self.parser = parser
        self.tmp = tmp
        self.proc = None
        self.port = None
        self.log_path = os.path.join(tmp, f"{name}-{parser}.log")
        self.restarts = 0

    @property
    def pid(self):
        return self.proc.pid

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=15):
        if not self.proc:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _await_listening(self, what):
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("listening"):
            die(f"{what} did not start: {line!r}; log:\n{tail(self.log_path)}")


class ZelServer(Server):
    """zel-server on a free loopback port, every folder in a temp home, its log
    in a file at SPDLOG_LEVEL=warn (BENCH_SPDLOG_LEVEL sets another).
    `started_in` is the seconds the last start took."""

    def __init__(self, name, parser, tmp, extra_env=None, home=None):
        super().__init__(name, parser, tmp)
        self.home = home or os.path.join(tmp, f"home-{name}-{parser}")
        self.data_dir = os.path.join(self.home, "data")
        self.cache_dir = os.path.join(self.home, "cache")
        self.extensions_dir = os.path.join(self.home, "extensions")
        self.extra_env = dict(extra_env or {})
        self.started_in = None

    def with_fake_adapter(self, script):
        """Makes the fake adapter (tests/fake_adapter, following `script`) the
        adapter module, for one extension "alpha"; call before `start`.
        Returns the path of the log in which the adapter records what it gets.
        The host framework's URL points at a port where nothing answers."""
        write(os.path.join(self.extensions_dir, "alpha", "manifest.json"), json.dumps({"id": "alpha", "version": "1"}))
        self.extra_env.update({"ZEL_RS_PYTHON_BIN": "/usr/bin/python3", "RH_FRAMEWORK_URL": "http://127.0.0.1:9"})
        # The server runs the adapter module in the extensions folder's parent.
        return fake_adapter.install(self.home, script)

    def start(self, timeout=15):
        began = time.time()
        self.port = free_port()
        static = os.path.join(self.home, "static")
        for d in (self.home, static, self.data_dir, self.cache_dir):
            os.makedirs(d, exist_ok=True)
        env = dict(os.environ)
        env.update({
            "SPDLOG_LEVEL": os.environ.get("BENCH_SPDLOG_LEVEL", "warn"),
            "HOME": self.home,
            "ZEL_RS_HOST": "127.0.0.1",
            "ZEL_RS_PORT": str(self.port),
            "ZEL_RS_DATA_DIR": self.data_dir,
            "ZEL_RS_CACHE_DIR": self.cache_dir,
            "ZEL_RS_CONFIG_DIR": os.path.join(self.home, "config"),
            "ZEL_RS_STATIC_DIR": static,
            "ZEL_RS_EXTENSIONS_DIR": self.extensions_dir,
            "STOA_SOCKETIO_SERIALIZER": self.parser,
        })
        env.update(self.extra_env)
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([server_bin()], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, cwd=self.home)
        log.close()
        deadline = began + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                die(f"zel-server exited with {self.proc.returncode} at start; log:\n{tail(self.log_path)}")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
                c.request("GET", "/api/health")
                c.getresponse().read()
                c.close()
                self.started_in = time.time() - began
                return self
            except OSError:
                time.sleep(0.05)
        die(f"zel-server did not answer on port {self.port}; log:\n{tail(self.log_path)}")


class ScenarioServer(Server):
    """Our Socket.IO library in the tests' bare scenario server, which
    broadcasts on request."""

    def start(self):
        self.port = free_port()
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([scenario_bin(), str(self.port), self.parser], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=log, cwd=SIO_DIR)
        log.close()
        self._await_listening("the scenario server")
        return self


class ReferenceServer(Server):
    """The npm socket.io server set up as zel-server sets up its own."""

    def start(self):
        self.port = free_port()
        log = open(self.log_path, "ab")
        log_file = os.path.join(self.tmp, f"{self.name}-{self.parser}-stoa.jsonl")
        self.proc = subprocess.Popen(
            [NODE, os.path.join(SIO_DIR, "reference_server.js"), "--port", str(self.port), "--parser", self.parser,
             "--log-file", log_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, cwd=SIO_DIR,
            env=dict(os.environ, ZEL_BENCH_NODE_MODULES=PEERS))
        log.close()
        self._await_listening("the reference server")
        return self


def request(server, method, path, body=None, timeout=30):
    """One request on a fresh connection, a dict or list `body` sent as JSON:
    (status, body bytes, seconds); status None when the connection failed."""
    t0 = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    try:
        data = json.dumps(body) if isinstance(body, (dict, list)) else body
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data is not None else {})
        res = conn.getresponse()
        payload = res.read()
        return res.status, payload, time.monotonic() - t0
    except OSError as e:
        return None, str(e).encode(), time.monotonic() - t0
    finally:
        conn.close()


# ---- load --------------------------------------------------------------------


def run_json(argv, timeout, what="load client"):
    """Runs a process that prints its figures as one JSON line to its end;
    the figures of its last line."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        die(f"{what} did not finish in {timeout:.0f} s")
    if proc.returncode != 0:
        die(f"{what} failed: {stderr}")
    return json.loads(stdout.strip().splitlines()[-1])


def run_load(argv, server_pid, timeout):
    """run_json, with the CPU seconds per wall second over the whole run of
    the server ("server_cpu") and of the load process ("load_cpu")."""
    server_before = cpu_seconds(server_pid)
    # The server is not waited for until it stops, so the children's usage
    # grows by the load process's alone.
    load_before = children_cpu()
    began = time.time()
    figures = run_json(argv, timeout)
    wall = time.time() - began
    figures["server_cpu"] = (cpu_seconds(server_pid) - server_before) / wall
    figures["load_cpu"] = (children_cpu() - load_before) / wall
    figures["wall"] = wall
    return figures


class NodeProc:
    """One Node process that holds clients, driven by lines: commands on its
    stdin, one JSON object a line on its stdout."""

    def __init__(self, script, args):
        self.proc = subprocess.Popen([NODE, script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=SIO_DIR,
                                     env=dict(os.environ, ZEL_BENCH_NODE_MODULES=PEERS))
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode(errors="replace"))
        self.lines.put(None)

    def _read_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode(errors="replace"))

    def send(self, text):
        try:
            self.proc.stdin.write((text + "\n").encode())
            self.proc.stdin.flush()
        except OSError:
            pass

    def expect(self, event, timeout):
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise RuntimeError(f"load process gave no {event!r} in {timeout:.0f} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"load process ended before {event!r}: {''.join(self.stderr)[-800:]}")
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("event") == "error":
                raise RuntimeError(f"load process: {msg.get('message')}")
            if msg.get("event") == event:
                return msg

    def finish(self):
        self.send("exit")
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class LoadProc(NodeProc):
    """One Node load process (bench/socketio/load_client.js)."""

    def __init__(self, url, clients, parser, mode, trigger=False, nsp=None):
        args = ["--url", url, "--clients", str(clients), "--parser", parser, "--mode", mode]
        if nsp:
            args += ["--nsp", nsp]
        if trigger:
            args.append("--trigger")
        super().__init__(os.path.join(SIO_DIR, "load_client.js"), args)


def split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def quantile(hist, q):
    count = sum(hist.values())
    if count == 0:
        return None
    rank = math.ceil(q * count)
    seen = 0
    for k in sorted(hist):
        seen += hist[k]
        if seen >= rank:
            return math.exp((k + 0.5) / PER_LOG)
    return None


def run_cell(server, procs_spec, mode, seconds, warmup):
    """One measured cell: load processes made from `procs_spec` (a list of
    (clients, trigger) pairs) drive `server` in `mode`; returns a dict of
    figures, or one with 'error'."""
    procs = []
    try:
        for clients, trigger in procs_spec:
            procs.append(LoadProc(server.url, clients, server.parser, mode, trigger=trigger))
        for p in procs:
            p.expect("ready", 30)
        if warmup > 0:
            for p in procs:
                p.send(f"warm {int(warmup * 1000)}")
            for p in procs:
                p.expect("warmed", warmup + 15)
        srv0 = cpu_seconds(server.pid)
        load0 = [cpu_seconds(p.proc.pid) for p in procs]
        busy0 = busy_seconds()
        t0 = time.monotonic()
        for p in procs:
            p.send(f"run {int(seconds * 1000)}")
        results = [p.expect("result", seconds + 15) for p in procs]
        wall = time.monotonic() - t0
        srv1 = cpu_seconds(server.pid)
        load1 = [cpu_seconds(p.proc.pid) for p in procs]
        busy1 = busy_seconds()
    except RuntimeError as e:
        return {"error": str(e)}
    finally:
        for p in procs:
            p.finish()

    hist = {}
    for r in results:
        for k, v in r["hist"].items():
            hist[int(k)] = hist.get(int(k), 0) + v
    load_cpu = [(b - a) / wall for a, b in zip(load0, load1) if a is not None and b is not None]
    cell = {
        "rate": sum(r["rate"] for r in results),
        "count": sum(r["count"] for r in results),
        "broadcasts": sum(r["broadcasts"] for r in results) / max(r["seconds"] for r in results),
        "p50": quantile(hist, 0.50),
        "p99": quantile(hist, 0.99),
        "srv_cpu": (srv1 - srv0) / wall if srv0 is not None and srv1 is not None else None,
        "load_cpu": sum(load_cpu),
        "load_max": max(load_cpu) if load_cpu else 0.0,
        "nprocs": len(procs),
        "other_cpu": None,
        "problems": [],
    }
    if cell["srv_cpu"] is not None:
        cell["other_cpu"] = max(0.0, (busy1 - busy0) / wall - cell["srv_cpu"] - cell["load_cpu"])
    for key in ("unanswered", "connect_errors", "disconnects", "bad_answers", "lost"):
        n = sum(r.get(key, 0) for r in results)
        if n:
            cell["problems"].append(f"{key}={n}")
    bad = next((r["first_bad"] for r in results if r["first_bad"]), None)
    if bad:
        cell["problems"].append(f"first bad answer: {bad[:200]}")
    gone = next((r["first_disconnect"] for r in results if r["first_disconnect"]), None)
    if gone:
        cell["problems"].append(f"first disconnect: {gone}")
    return cell


def measure(server, procs_spec, mode, seconds, warmup, label, notes):
    """run_cell, noting problems; a server that died is noted and restarted."""
    cell = run_cell(server, procs_spec, mode, seconds, warmup)
    if not server.alive():
        code = server.proc.returncode
        notes.append(f"{label}: {server.name} died (exit {code}); log {server.log_path}:\n{tail(server.log_path)}")
        cell = {"error": f"server died (exit {code})"}
        server.restarts += 1
        server.start()
    elif "error" in cell:
        notes.append(f"{label}: {cell['error']}")
    elif cell["problems"]:
        notes.append(f"{label}: " + "; ".join(cell["problems"]))
    return cell


def median_cell(cells):
    """The run with the median rate of several, with the spread noted."""
    fine = sorted((c for c in cells if "error" not in c), key=lambda c: c["rate"])
    if not fine:
        return cells[0]
    cell = fine[(len(fine) - 1) // 2]
    if len(fine) > 1:
        cell["spread"] = (fine[0]["rate"], fine[-1]["rate"])
    return cell


def stop_noting(server, notes):
    """Stops a server, noting an exit other than the one SIGTERM asks for."""
    code = server.stop()
    if code not in (0, -signal.SIGTERM, None):
        notes.append(f"{server.name} {server.parser}: exit status {code} on SIGTERM; log tail:\n"
                     f"{tail(server.log_path)}")


def finish(notes, tmp):
    """Prints the notes; keeps the temp dir when asked or when there are any."""
    if notes:
        print()
        print("Notes:")
        for n in notes:
            print("  - " + n.replace("\n", "\n    "))
    if KEEP or notes:
        print(f"\nlogs kept in {tmp}")
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.stdout.flush()


# ---- printing ----------------------------------------------------------------


def ms(us):
    return "-" if us is None else f"{us / 1000:.3f}"


def pct(x):
    return "-" if x is None else f"{x * 100:.0f}%"


def rate(x):
    return "-" if x is None else f"{x:,.0f}"
