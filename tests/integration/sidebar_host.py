"""The fake host application's sidebar IPC (peers/sidebar_host.js) driven from
Python: a real npm socket.io server that the server under test connects to
as a client. Point the server at it with `server_env()`."""

import base64
import os
import signal
import time

from harness import NodePeer, wait_until

SIDEBAR_HOST_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "sidebar_host.js")


def binary(data):
    """A binary argument for `notify(..., binary=True)` and scripted acks."""
    return {"$binary": base64.b64encode(data).decode()}


def envelope(result, request_id="x"):
    """The acknowledgement argument list of a plain JSON-RPC success."""
    return [{"jsonrpc": "2.0", "id": request_id, "result": result}]


class SidebarHost(NodePeer):
    """One fake host process. Started listening at once unless `start=False`
    (then call `start()`); `port` picks the port (a restart reuses it)."""

    def __init__(self, port=None, start=True, **options):
        super().__init__(SIDEBAR_HOST_SCRIPT, "sidebar host")
        self.port = port
        if start:
            self.start(port=port, **options)

    # -- the server ----------------------------------------------------------
    def start(self, port=None, key=None, cert=None, ping_interval=None, ping_timeout=None, connect_delay=None):
        reply = self.call("start", port=port or self.port, key=key, cert=cert,
                          pingInterval=ping_interval, pingTimeout=ping_timeout, connectDelay=connect_delay)
        self.port = reply["port"]
        return self.port

    def stop(self):
        """Closes the server and every connection (the process stays)."""
        self.call("stop")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def server_env(self):
        """What the server under test needs to find this host."""
        return {"RH_FRAMEWORK_URL": self.url}

    def pause(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def kill(self):
        """Ends the process at once, as a crash would."""
        self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    # -- behaviour -----------------------------------------------------------
    def script(self, method, ack=None, no_ack=False, delay=None, times=None):
        """How requests of `method` are acknowledged (see sidebar_host.js):
        `ack` the exact argument list, `no_ack` none, `delay` in ms first."""
        self.call("script", method=method, ack=ack, no_ack=no_ack or None, delay=delay, times=times)

    def unscript(self, method=None):
        self.call("unscript", method=method)

    def notify(self, *args, binary=False, socket=None):
        """Emits "rpc.notify" with `args` as its argument list; the count of
        sockets it went to."""
        return self.call("notify", args=list(args), binary=binary or None, socket=socket)["count"]

    def notify_each(self, arg_lists, socket=None):
        """Emits "rpc.notify" once per argument list, all in one go (nothing
        of the test's own pace between them)."""
        return self.call("notify", args=list(arg_lists), each=True, socket=socket)["count"]

    def notification(self, method, params=None, **extra):
        """Emits one JSON-RPC notification object."""
        note = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            note["params"] = params
        note.update(extra)
        return self.notify(note)

    def disconnect(self, close=False, socket=None):
        """`socket.disconnect(close)` on the namespace's sockets; how many."""
        return self.call("disconnect", close=close or None, socket=socket)["count"]

    # -- what it received ----------------------------------------------------
    def log(self):
        return self.call("log")

    def clear_log(self):
        self.call("clear_log")

    def sockets(self):
        return self.call("sockets")["sockets"]

    def requests(self, method=None):
        """The "rpc" requests received, of one method or all, in order."""
        return [entry for entry in self.log()["received"]
                if entry["event"] == "rpc" and (method is None or entry.get("method") == method)]

    def connections(self, kind="connect"):
        return [c for c in self.log()["connections"] if c["kind"] == kind]

    def wait_for_requests(self, method, count=1, timeout=10):
        """Waits until at least `count` requests of `method` came; returns
        them (fails the test with what did come when they did not)."""
        found = wait_until(lambda: len(self.requests(method)) >= count and self.requests(method), timeout, 0.05)
        if not found or len(found) < count:
            raise AssertionError(f"expected {count} {method} requests within {timeout}s, got: {self.requests()}")
        return found

    def wait_for_connections(self, count=1, timeout=10):
        found = wait_until(lambda: len(self.connections()) >= count and self.connections(), timeout, 0.05)
        if not found or len(found) < count:
            raise AssertionError(f"expected {count} connections within {timeout}s, got: {self.log()['connections']}")
        return found

    def connected_count(self):
        return len(self.sockets())

    def settle(self, seconds):
        time.sleep(seconds)
