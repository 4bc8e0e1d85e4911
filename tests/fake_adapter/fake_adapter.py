#!/usr/bin/python3
"""A scriptable stand-in for the extension adapter child, for the tests.

Speaks JSON-RPC over stdin/stdout in the codec named by ZEL_RS_ADAPTER_CODEC
("messagepack": MessagePack maps back to back; "json": JSON lines). Every
request is answered from its own thread, so delays make replies overtake each
other.

What it does per request comes from two places, merged (the second wins):
  - fake_script.json in the working directory: {"methods": {name: action or
    [action, ...]}, ...}; a list is used up one action per request, the last
    one repeating; {"by_param": key, "cases": {value: action or [action, ...]}}
    picks the action (or list) by the request's params[key] ("*" when no case
    names it), each list used up on its own;
  - the request's params["_fake"].
An action may hold:
  result        the reply's result (default: {"method", "params", "pid"})
  error         {"code", "message", "data"?}: an error reply instead
  delay         seconds to wait before replying
  wait_for      a gate name: wait until another request opens it
  open          a gate name to open once this request's output is written
  no_reply      true: never reply
  notify        [{"method", "params"?}]: notifications written before the reply,
                in the same write as the reply
  notify_after  notifications written after the reply
  reply_id      the id to answer with instead of the request's
  envelope      an object written as the whole reply envelope
  raw_hex       bytes written before the reply
  raw_after_hex bytes written after the reply
  oversized     true: write one frame longer than 32 MiB instead of replying
  stderr        [text]: lines written to stderr
  stderr_hex    [hex]: raw bytes written to stderr
  stderr_flood  n: write n lines of 100 bytes to stderr first
  exit          code: exit right after this request's output
  exit_mid_frame true: write half of the reply frame, then exit
  close_stdout  true: close stdout after this request's output, keep running
Top-level script keys:
  on_start      an action whose notify/stderr/raw_hex/exit apply at start
  ignore_sigterm true: SIGTERM is ignored
  on_eof        "exit" (default) or "stay": what end of input does
  stall_input   seconds to wait after the start before reading any input (a
                child that does not read: the server's writes to it block)
  inline        true: answer each request on the reading thread, in order, and
                log nothing per request (for benchmarks)
  feed          true: follow fake_feed.jsonl in the working directory and
                write each line's notifications as they are appended, so a
                test can make the adapter report events at any moment. A
                line is one notification {"method", "params"?}, a list of
                them (written in one write), or {"burst": {...}}: "template"
                (a notification), "count", "rate" (per second; 0 = as fast as
                possible), "batch" (notifications per write, default 1), and
                "vary" (a list of {"key", "values"}: the params' key takes the
                values in turn); "sent" and "t_ns" (time.monotonic_ns at the
                write) are put into the params when the template names them
"extension.shutdown" replies {} and exits unless its action says otherwise
("stay": true keeps running after the reply).

Each request, the start and the end of input are logged as JSON lines in
fake_log.jsonl in the working directory (with the process id).
"""

import json
import os
import signal
import sys
import threading
import time

CODEC = os.environ.get("ZEL_RS_ADAPTER_CODEC", "messagepack")
if CODEC == "messagepack":
    import msgpack

LOG_PATH = os.path.join(os.getcwd(), "fake_log.jsonl")
SCRIPT_PATH = os.path.join(os.getcwd(), "fake_script.json")
LIMIT = 33554432

out_lock = threading.Lock()
log_lock = threading.Lock()
gates = {}
gates_lock = threading.Lock()
stdout_closed = False


def log(record):
    record["pid"] = os.getpid()
    with log_lock:
        with open(LOG_PATH, "a") as f:
            f.write(json.dumps(record, default=repr) + "\n")


def load_script():
    try:
        with open(SCRIPT_PATH) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


SCRIPT = load_script()
used = {}


def action_for(method, params):
    spec = SCRIPT.get("methods", {}).get(method, {})
    counter = method
    if isinstance(spec, dict) and "by_param" in spec:
        value = params.get(spec["by_param"]) if isinstance(params, dict) else None
        cases = spec.get("cases", {})
        key = value if isinstance(value, str) and value in cases else "*"
        spec = cases.get(key, {})
        counter = (method, key)
    if isinstance(spec, list):
        i = used.get(counter, 0)
        used[counter] = i + 1
        spec = spec[min(i, len(spec) - 1)] if spec else {}
    action = dict(spec)
    if isinstance(params, dict) and isinstance(params.get("_fake"), dict):
        action.update(params["_fake"])
    return action


def encode(obj):
    if CODEC == "json":
        return (json.dumps(obj, separators=(",", ":")) + "\n").encode()
    return msgpack.packb(obj, use_bin_type=True)


def write(data):
    global stdout_closed
    if stdout_closed or not data:
        return
    with out_lock:
        try:
            os.write(1, data) if len(data) < 65536 else write_all(data)
        except (BrokenPipeError, OSError):
            pass


def write_all(data):
    view = memoryview(data)
    while view:
        n = os.write(1, view)
        view = view[n:]


def gate(name):
    with gates_lock:
        return gates.setdefault(name, threading.Event())


def notifications(items):
    out = b""
    for n in items or []:
        env = {"jsonrpc": "2.0", "method": n["method"]}
        if "params" in n:
            env["params"] = n["params"]
        out += encode(env)
    return out


def do_stderr(action):
    flood = action.get("stderr_flood")
    if flood:
        line = b"x" * 99 + b"\n"
        for _ in range(flood):
            os.write(2, line)
    for text in action.get("stderr", []):
        os.write(2, text.encode() + b"\n")
    for h in action.get("stderr_hex", []):
        os.write(2, bytes.fromhex(h))


def finish_output(action):
    global stdout_closed
    if "exit" in action:
        os._exit(int(action["exit"]))
    if action.get("close_stdout"):
        with out_lock:
            stdout_closed = True
            os.close(1)


def handle(request):
    method = request.get("method")
    rid = request.get("id")
    params = request.get("params")
    if not SCRIPT.get("inline"):
        log({"event": "request", "id": rid, "method": method, "params": params})
    action = action_for(method, params)
    do_stderr(action)
    if "wait_for" in action:
        gate(action["wait_for"]).wait(30)
    if "delay" in action:
        time.sleep(float(action["delay"]))
    if action.get("oversized"):
        big = {"jsonrpc": "2.0", "id": rid, "result": "x" * (LIMIT + 16)}
        write(encode(big))
        finish_output(action)
        return

    before = b""
    if "raw_hex" in action:
        before += bytes.fromhex(action["raw_hex"])
    before += notifications(action.get("notify"))

    reply = b""
    if "envelope" in action:
        reply = encode(action["envelope"])
    elif not action.get("no_reply"):
        env = {"jsonrpc": "2.0", "id": action.get("reply_id", rid)}
        if "error" in action:
            env["error"] = action["error"]
        elif "result" in action:
            env["result"] = action["result"]
        elif method == "extension.shutdown":
            env["result"] = {}
        else:
            shown = dict(params) if isinstance(params, dict) else params
            if isinstance(shown, dict):
                shown.pop("_fake", None)
            env["result"] = {"method": method, "params": shown, "pid": os.getpid()}
        reply = encode(env)

    if action.get("exit_mid_frame"):
        frame = before + reply
        write(frame[: max(1, len(frame) - max(1, len(reply) // 2))])
        os._exit(3)

    after = notifications(action.get("notify_after"))
    if "raw_after_hex" in action:
        after += bytes.fromhex(action["raw_after_hex"])
    write(before + reply + after)
    if "open" in action:
        gate(action["open"]).set()
    finish_output(action)

    if method == "extension.shutdown" and not action.get("stay") and not action.get("no_reply"):
        log({"event": "exit", "reason": "shutdown"})
        os._exit(0)


def frames():
    if CODEC == "json":
        stdin = sys.stdin.buffer
        for line in stdin:
            if line.strip():
                yield json.loads(line)
        return
    unpacker = msgpack.Unpacker(raw=False, max_buffer_size=2 * LIMIT)
    while True:
        chunk = os.read(0, 65536)
        if not chunk:
            return
        unpacker.feed(chunk)
        for obj in unpacker:
            yield obj


FEED_PATH = os.path.join(os.getcwd(), "fake_feed.jsonl")


def burst(spec):
    template = spec["template"]
    count = int(spec.get("count", 1))
    rate = float(spec.get("rate", 0))
    batch = max(1, int(spec.get("batch", 1)))
    vary = spec.get("vary", [])
    params = dict(template.get("params", {}))
    stamp_sent = "sent" in params
    stamp_time = "t_ns" in params
    start = time.monotonic()
    i = 0
    while i < count:
        out = []
        for _ in range(min(batch, count - i)):
            for v in vary:
                params[v["key"]] = v["values"][i % len(v["values"])]
            if stamp_sent:
                params["sent"] = i
            if stamp_time:
                params["t_ns"] = time.monotonic_ns()
            out.append({"method": template["method"], "params": dict(params)})
            i += 1
        write(notifications(out))
        if rate > 0:
            ahead = start + i / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)


def follow_feed():
    open(FEED_PATH, "a").close()
    with open(FEED_PATH, encoding="utf-8") as f:
        pending = ""
        while True:
            chunk = f.read()
            if not chunk:
                time.sleep(0.005)
                continue
            pending += chunk
            *lines, pending = pending.split("\n")
            for line in lines:
                if not line.strip():
                    continue
                item = json.loads(line)
                if isinstance(item, dict) and "burst" in item:
                    threading.Thread(target=burst, args=(item["burst"],), daemon=True).start()
                else:
                    write(notifications(item if isinstance(item, list) else [item]))


def main():
    if SCRIPT.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    env_names = ["ZEL_RS_ADAPTER_CODEC", "PYTHONPATH", "ZEL_RS_DATA_DIR", "ZEL_RS_CACHE_DIR", "ZEL_RS_CONFIG_DIR",
                 "ZEL_RS_STATIC_DIR", "STOA_SOCKETIO_SERIALIZER", "CAIRN_BASE_DIR", "CAIRN_SECRET",
                 "CAIRN_REPO_FINGERPRINT", "CAIRN_SECRET_FINGERPRINT", "CAIRN_KLV_SOCKETIO_SERVER_PID", "CAIRN_RUN_ID"]
    log({"event": "start", "argv": sys.argv, "orig_argv": getattr(sys, "orig_argv", None), "cwd": os.getcwd(),
         "env": {k: os.environ[k] for k in env_names if k in os.environ},
         "fds": sorted(int(x) for x in os.listdir("/proc/self/fd"))})
    start = SCRIPT.get("on_start", {})
    do_stderr(start)
    write((bytes.fromhex(start["raw_hex"]) if "raw_hex" in start else b"") + notifications(start.get("notify")))
    finish_output(start)
    if SCRIPT.get("feed"):
        threading.Thread(target=follow_feed, daemon=True).start()
    if SCRIPT.get("stall_input"):
        time.sleep(float(SCRIPT["stall_input"]))

    try:
        for request in frames():
            if SCRIPT.get("inline"):
                handle(request)
            else:
                threading.Thread(target=handle, args=(request,), daemon=True).start()
    except Exception as e:  # a frame it cannot read
        log({"event": "bad_input", "error": str(e)})
    log({"event": "eof"})
    if SCRIPT.get("on_eof") == "stay":
        while True:
            time.sleep(3600)
    # Let replies in flight go out first.
    deadline = time.monotonic() + 5
    while threading.active_count() > 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    os._exit(0)


if __name__ == "__main__":
    main()
