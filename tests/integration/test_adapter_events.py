"""Adapter events on the built binary: the fake adapter reports live events,
transcript records, import batches and provider-info updates (through its
feed file), and two npm socket.io-client clients (both parsers) see what the
server makes of them; the transcript WebSocket gets the transcript-class
notifications when the transport is "stream"."""

import os
import threading
import time
import unittest

from fixtures import AdapterServer
from harness import NodePeer, wait_until

NSP = "/rpc/conversations"
SETTINGS = "/rpc/settings"
TRANSCRIPT_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "transcript_client.js")

# Every live event type a client is told of, with its notification.
METHODS = {
    "activity": "conversation.activity",
    "approval": "conversation.approval.request",
    "approval_handoff": "conversation.approval.handoff",
    "assistant_delta": "conversation.message.delta",
    "assistant_end": "conversation.message.final",
    "assistant_finalize": "conversation.message.final",
    "command_result": "conversation.command.result",
    "context_compacted": "conversation.context.compacted",
    "diff": "conversation.diff",
    "diff_declined": "conversation.diff.declined",
    "draft_selection_update": "conversation.draft.selection.updated",
    "draft_update": "conversation.draft.updated",
    "error": "conversation.error",
    "list_updated": "conversation.list.updated",
    "mention_insert": "conversation.mention.inserted",
    "meta_updated": "conversation.meta.updated",
    "mode": "conversation.mode.changed",
    "plan": "conversation.plan",
    "plan_state": "conversation.plan.state",
    "plan_update": "conversation.plan.update",
    "preview_updated": "conversation.preview.updated",
    "reasoning_delta": "conversation.reasoning.delta",
    "reasoning_end": "conversation.reasoning.final",
    "reasoning_finalize": "conversation.reasoning.final",
    "search": "conversation.search",
    "shell_begin": "conversation.command.begin",
    "shell_delta": "conversation.command.delta",
    "shell_end": "conversation.command.end",
    "status": "conversation.status",
    "subagent_end": "conversation.subagent.end",
    "subagent_start": "conversation.subagent.start",
    "thought": "conversation.thought",
    "token_count": "conversation.token.updated",
    "tool_begin": "conversation.tool.begin",
    "tool_delta": "conversation.tool.delta",
    "tool_end": "conversation.tool.end",
    "tool_interaction": "conversation.tool.interaction",
    "view": "conversation.view",
    "warning": "conversation.warning",
}


def live(params):
    return {"method": "event.live", "params": params}


class EventsServer(AdapterServer):
    """A server whose fake adapter follows a feed file, with two web clients
    on "/rpc/conversations" and "/rpc/settings"."""

    def __init__(self, parser, transport, env=None):
        super().__init__(parser, [NSP, SETTINGS], {"alpha": {"id": "alpha", "version": "1"}}, {"feed": True},
                         env={"ZEL_RS_TRANSCRIPT_TRANSPORT": transport, **(env or {})}, ready="feed")

    def create(self, cid):
        self.create_conversation(conversation_id=cid)

    def of(self, client, cid):
        """The notifications about one conversation, in arrival order."""
        return [(m, p) for m, p in self.notifications(client)
                if isinstance(p, dict) and p.get("conversation_id") == cid]

    def wait_for(self, client, cid, method, count=1, timeout=10):
        got = wait_until(lambda: sum(1 for m, _ in self.of(client, cid) if m == method) >= count, timeout)
        assert got, (method, self.of(client, cid))
        return self.of(client, cid)


class SharedServer:
    """One EventsServer for all the tests of a class, with its PARSER and
    TRANSPORT."""

    PARSER = None
    TRANSPORT = None

    @classmethod
    def setUpClass(cls):
        cls.s = EventsServer(cls.PARSER, cls.TRANSPORT)
        cls.addClassCleanup(cls.s.close)


def probes(notes):
    return [(m, p["probe"]) for m, p in notes if "probe" in p]


class EventCases(SharedServer):
    TRANSPORT = "rpc"

    def test_live_events_follow_their_projection_update(self):
        s = self.s
        cid = "live-" + self.PARSER
        s.create(cid)
        events = []
        for t in METHODS:
            event = {"conversation_id": cid, "type": t, "turn_id": "t1", "item_id": "i-" + t, "probe": t}
            if t == "approval":
                event["request_id"] = "req-live"
            events.append(live(event))
        # The user's own message echoed back is never forwarded; nor is a
        # type without a notification.
        events[3:3] = [live({"conversation_id": cid, "type": "message", "probe": "message"}),
                       live({"conversation_id": cid, "type": "shell", "probe": "shell"})]
        s.feed(*events)
        for client in (0, 1):
            notes = s.wait_for(client, cid, "conversation.warning")
            self.assertEqual(probes(notes), [(m, t) for t, m in METHODS.items()])
            checked = 0
            for i, (method, params) in enumerate(notes):
                if "probe" not in params or "projection_revision" not in params:
                    continue
                # The projection update just before the event names the same
                # revision and generation.
                before = [p for m, p in notes[:i] if m == "conversation.projection.updated"]
                self.assertTrue(before, method)
                self.assertEqual((before[-1]["revision"], before[-1]["generation"]),
                                 (params["projection_revision"], params["projection_generation"]), method)
                checked += 1
            self.assertGreaterEqual(checked, 15, notes)
            # The approval was stored, and the record and list followed it.
            i = next(i for i, (m, _) in enumerate(notes) if m == "conversation.approval.request")
            self.assertEqual([m for m, _ in notes[i + 1:i + 3]], ["conversation.meta.updated",
                                                                  "conversation.list.updated"])

    def test_shell_deltas_coalesce_and_the_output_is_captured(self):
        s = self.s
        cid = "shell-" + self.PARSER
        s.create(cid)
        deltas = [f"line {i}\n" for i in range(5)]
        s.feed(*[live({"conversation_id": cid, "type": "shell_delta", "item_id": "cmd-1", "turn_id": "t1",
                       "delta": d, "probe": f"d{i}"}) for i, d in enumerate(deltas)],
               live({"conversation_id": cid, "type": "shell_end", "item_id": "cmd-1", "turn_id": "t1",
                     "exit_code": 0, "probe": "end"}))
        for client in (0, 1):
            notes = s.wait_for(client, cid, "conversation.command.end")
            # One forward with the latest delta, before the end (a 100 ms tick
            # that falls between two deltas may forward an earlier one too).
            got = probes(notes)
            self.assertEqual(got[-2:], [("conversation.command.delta", "d4"), ("conversation.command.end", "end")])
            self.assertLess(len(got), 6, got)
            self.assertEqual(got, sorted(got, key=lambda n: "d9" if n[1] == "end" else n[1]))
        delta = next(p for m, p in s.of(0, cid) if m == "conversation.command.delta")
        self.assertNotIn("delta", delta)
        output = delta["shell_output"]
        with open(s.path(cid, "shell-output", output["id"] + ".txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "".join(deltas))

        # Without a later event, the tick forwards what is buffered.
        t0 = time.monotonic()
        s.feed(*[live({"conversation_id": cid, "type": "shell_delta", "item_id": "cmd-2", "turn_id": "t1",
                       "delta": f"x{i}\n", "probe": f"late{i:02}"}) for i in range(20)])
        wait_until(lambda: ("conversation.command.delta", "late19") in probes(s.of(0, cid)), 3)
        self.assertLess(time.monotonic() - t0, 2.0)
        time.sleep(0.3)
        # Only ticks forwarded these: at most one per 100 ms (less a margin
        # for the client's own timing), the last with the latest delta.
        late = [(at, p["probe"]) for at, m, p in s.notifications(0, timed=True)
                if m == "conversation.command.delta" and p.get("conversation_id") == cid
                and p.get("probe", "").startswith("late")]
        self.assertEqual(late[-1][1], "late19")
        self.assertLess(len(late), 20, late)
        gaps = [b[0] - a[0] for a, b in zip(late, late[1:])]
        self.assertTrue(all(g >= 50 for g in gaps), late)

    def test_transcript_record_is_stored_once_and_retires_its_card(self):
        s = self.s
        cid = "record-" + self.PARSER
        s.create(cid)
        s.feed(live({"conversation_id": cid, "type": "assistant_delta", "item_id": "m1", "turn_id": "t1",
                     "delta": "hel", "probe": "delta"}))
        s.wait_for(0, cid, "conversation.message.delta")
        before = len(s.of(0, cid))
        s.feed({"method": "event.transcript_record",
                "params": {"conversation_id": cid, "role": "user", "text": "echo"}},
               {"method": "event.transcript_record",
                "params": {"conversation_id": f"  {cid} ", "role": "assistant", "item_id": "m1", "turn_id": "t1",
                           "text": "hello"}})
        s.wait_for(0, cid, "conversation.list.updated")
        after = [(m, p) for m, p in s.of(0, cid)[before:]]
        self.assertEqual([m for m, _ in after], ["conversation.projection.updated", "conversation.meta.updated",
                                                 "conversation.list.updated"], after)
        self.assertEqual((after[0][1]["reason"], after[0][1]["item_count"]), ("durable_handoff", 0))
        rows = s.transcript(cid)
        self.assertEqual([r["text"] for r in rows], ["hello"])
        self.assertIsInstance(rows[0]["order_id"], int)
        self.assertEqual(after[1][1]["conversation_id"], cid)

    def test_a_burst_of_records_is_stored_in_order_and_announced_per_append(self):
        s = self.s
        cid = "burst-" + self.PARSER
        s.create(cid)
        count = 300
        s.feed(*[{"method": "event.transcript_record",
                  "params": {"conversation_id": cid, "role": "assistant", "n": n, "text": "b" * 1024}}
                 for n in range(count)])
        # Events are handled in order: once this one is out, so is everything
        # the records made.
        s.feed(live({"conversation_id": cid, "type": "status", "probe": "after"}))
        s.wait_for(0, cid, "conversation.status", timeout=60)
        self.assertEqual([r["n"] for r in s.transcript(cid)], list(range(count)))
        self.assertEqual(s.meta(cid)["transcript_line_count"], count)
        # Records that arrive together are stored a run at a time, each run
        # announced once, not once per record.
        methods = [m for m, _ in s.of(0, cid)]
        updates = methods.count("conversation.list.updated")
        self.assertEqual(methods.count("conversation.meta.updated"), updates)
        self.assertGreaterEqual(updates, 1)
        self.assertLessEqual(updates, count // 10, methods)

    def test_import_progress_and_batch(self):
        s = self.s
        cid = "import-" + self.PARSER
        s.create(cid)
        s.feed({"method": "event.import_started", "params": {"conversation_id": cid, "probe": "start"}},
               {"method": "event.import_progress", "params": {"conversation_id": cid, "done": 1, "probe": "progress"}},
               {"method": "event.import_transcript_batch", "params": {"conversation_id": cid, "records": [
                   {"role": "user", "text": "typed"},
                   {"role": "user", "text": "asked", "_hydrated_history": True},
                   7,
                   {"role": "assistant", "text": "answered"},
               ]}},
               {"method": "event.import_completed", "params": {"conversation_id": cid, "probe": "done"}},
               {"method": "EVENT.IMPORT_STARTED", "params": {"conversation_id": cid, "probe": "shouted"}})
        notes = s.wait_for(0, cid, "conversation.import.completed")
        self.assertEqual([m for m, _ in notes], ["conversation.import.started", "conversation.import.progress",
                                                 "conversation.meta.updated", "conversation.list.updated",
                                                 "conversation.import.completed"])
        self.assertEqual(notes[1][1], {"conversation_id": cid, "done": 1, "probe": "progress"})
        rows = s.transcript(cid)
        self.assertEqual([(r["role"], r["text"]) for r in rows], [("user", "asked"), ("assistant", "answered")])
        self.assertTrue(all(r["conversation_id"] == cid and "_hydrated_history" not in r for r in rows))

    def test_provider_info_goes_to_the_settings_clients(self):
        s = self.s
        s.feed({"method": "event.provider_info_updated", "params": {"provider": "p-" + self.PARSER}})
        for client in (0, 1):
            got = wait_until(lambda: [p for m, p in s.notifications(client, SETTINGS)
                                      if m == "extension.providerInfo.updated"
                                      and p == {"provider": "p-" + self.PARSER}], 10)
            self.assertTrue(got)

    def test_approval_is_stored_before_it_is_shown(self):
        s = self.s
        cid = "approval-" + self.PARSER
        s.create(cid)
        s.feed(live({"conversation_id": cid, "type": "approval", "request_id": " r-1 ", "kind": "exec",
                     "payload": {"command": "ls"}}))
        notes = s.wait_for(0, cid, "conversation.approval.request")
        shown = next(p for m, p in notes if m == "conversation.approval.request")
        meta = s.meta(cid)
        stored = meta["pending_approvals"]["r-1"]
        self.assertEqual(shown["pending_approvals_revision"], meta["pending_approvals_revision"])
        self.assertEqual(stored["pending_approvals_revision"], meta["pending_approvals_revision"])
        self.assertEqual((stored["kind"], stored["source"], stored["status"], stored["payload"]),
                         ("exec", "live", "pending", {"command": "ls"}))
        self.assertEqual(stored["render_event"]["request_id"], " r-1 ")
        notes = s.wait_for(0, cid, "conversation.list.updated")
        self.assertEqual([m for m, _ in notes if m != "conversation.projection.updated"],
                         ["conversation.approval.request", "conversation.meta.updated", "conversation.list.updated"])

    def test_conversation_ids_stay_inside_the_conversations_folder(self):
        s = self.s

        def outside():
            found = set()
            for root, dirs, files in os.walk(s.data):
                if root == s.data and "conversations" in dirs:
                    dirs.remove("conversations")
                found.update(os.path.join(root, n) for n in dirs + files)
            return found | {p for p in (os.path.join(s.tmp, "x"), os.path.join(s.tmp, "y"), "/abs/z")
                            if os.path.exists(p)}

        before = outside()
        for cid in ("../x", "..", "../../y", "/abs/z"):
            s.feed(live({"conversation_id": cid, "type": "tool_begin", "item_id": "t"}),
                   live({"conversation_id": cid, "type": "approval", "request_id": "r"}),
                   live({"conversation_id": cid, "type": "shell_delta", "item_id": "c", "delta": "x"}),
                   live({"conversation_id": cid, "type": "shell_end", "item_id": "c"}),
                   {"method": "event.transcript_record", "params": {"conversation_id": cid, "role": "assistant",
                                                                    "text": "x"}},
                   {"method": "event.import_transcript_batch", "params": {"conversation_id": cid,
                                                                          "records": [{"role": "assistant"}]}},
                   {"method": "event.import_completed", "params": {"conversation_id": cid}})
        # Events are handled in order: once this one is out, so are those.
        sentinel = "sentinel-" + self.PARSER
        s.feed(live({"conversation_id": sentinel, "type": "status", "probe": "s"}))
        s.wait_for(0, sentinel, "conversation.status")
        self.assertEqual(outside() - before, set())
        for name in os.listdir(s.path()):
            self.assertNotIn("/", name)
            self.assertNotIn(name, (".", ".."))
        # The refused ids were logged by size and reason, not by content.
        s.server.wait_for_log("invalid conversation id")
        lines = [l for l in s.server.log_text().splitlines() if "failed to fan out adapter event" in l]
        self.assertTrue(any("invalid conversation id" in l for l in lines), lines)


class EventsJson(EventCases, unittest.TestCase):
    PARSER = "json"


class EventsMsgpack(EventCases, unittest.TestCase):
    PARSER = "msgpack"


class StreamCases(SharedServer):
    TRANSPORT = "stream"

    def test_transcript_notifications_take_the_stream(self):
        s = self.s
        cid = "stream-" + self.PARSER
        s.create(cid)
        peer = NodePeer(TRANSCRIPT_CLIENT, "transcript client")
        self.addCleanup(peer.close)
        self.assertTrue(peer.call("open", name="a", url=f"ws://127.0.0.1:{s.server.port}/ws/transcript")
                        .get("opened"))
        peer.call("send", name="a", frame=[1, {"protocol": 1, "client_id": "c-" + self.PARSER,
                                                "conversation_id": cid}])
        self.assertEqual(peer.call("take", name="a")["frames"][0]["tag"], 2)

        s.feed(live({"conversation_id": cid, "type": "assistant_delta", "item_id": "m1", "turn_id": "t1",
                     "delta": "hi", "probe": "delta"}),
               {"method": "event.import_started", "params": {"conversation_id": cid, "probe": "import"}},
               {"method": "event.transcript_record",
                "params": {"conversation_id": cid, "role": "assistant", "item_id": "m1", "turn_id": "t1",
                           "text": "hi"}})
        s.wait_for(0, cid, "conversation.list.updated")
        frames = []
        wait_until(lambda: frames.extend(peer.call("take", name="a", count=4, timeout=500)["frames"])
                   or len(frames) >= 4, 10)
        methods = [f["payload"]["method"] for f in frames if f["tag"] == 6]
        self.assertEqual(methods, ["conversation.projection.updated", "conversation.message.delta",
                                   "conversation.import.started", "conversation.projection.updated"])
        delta = [f["payload"]["params"] for f in frames if f["tag"] == 6][1]
        self.assertEqual(delta["probe"], "delta")
        # Only the record and list updates travel as "rpc.notify".
        for client in (0, 1):
            self.assertEqual([m for m, _ in s.of(client, cid)], ["conversation.meta.updated",
                                                                 "conversation.list.updated"])


class HeldUpFanout(unittest.TestCase):
    """The fan-out stuck behind a full blocking pool for longer than any
    queue's patience while the adapter reports more than its event queue
    holds: once the pool frees up, every record and approval is stored, the
    records in the order the adapter wrote them."""

    HOLD_SECONDS = 15
    RECORDS = 10000
    PER_APPROVAL = 50
    # Records of 8 KiB: 10,000 of them are more than the 64 MiB an event
    # queue holds, so the adapter's output has to wait.
    TEXT = "r" * 8192

    def setUp(self):
        self.s = EventsServer("json", "rpc")
        self.addCleanup(self.s.close)
        self.cid = "held-up"
        self.s.create(self.cid)

    def hold_blocking_pool(self):
        """Every thread of the server's blocking pool, and as many jobs again,
        opening a named pipe of the static folder that has no writer yet;
        the returned function gives each pipe a writer, which frees them."""
        count = 2 * max(4, os.cpu_count() or 1)
        fifos = []
        for i in range(count):
            path = os.path.join(self.s.server.static_dir, f"hold{i}")
            os.mkfifo(path)
            fifos.append(path)

        def get(i):
            try:
                self.s.server.request("GET", f"/static/hold{i}")
            except OSError:
                pass

        threads = [threading.Thread(target=get, args=(i,), daemon=True) for i in range(count)]
        for t in threads:
            t.start()

        def release():
            # Opening for reading and writing never blocks, and gives each
            # pipe the writer its reader waits for. The writers stay open:
            # the jobs queued behind the first ones open their pipes later.
            for path in fifos:
                fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
                self.addCleanup(os.close, fd)

        return release

    def test_nothing_is_lost_while_the_fanout_is_held_up(self):
        s, cid = self.s, self.cid
        release = self.hold_blocking_pool()
        try:
            approvals = []
            for start in range(0, self.RECORDS, self.PER_APPROVAL):
                request_id = f"r{start // self.PER_APPROVAL}"
                approvals.append(request_id)
                s.feed(*[{"method": "event.transcript_record",
                          "params": {"conversation_id": cid, "role": "assistant", "n": n, "text": self.TEXT}}
                         for n in range(start, start + self.PER_APPROVAL)],
                       live({"conversation_id": cid, "type": "approval", "request_id": request_id, "kind": "exec",
                             "payload": {"command": "ls"}}))
            time.sleep(self.HOLD_SECONDS)
            # Held up all along: nothing stored yet.
            self.assertEqual(s.transcript(cid), [])
        finally:
            release()

        def stored():
            rows = s.transcript(cid)
            return len(rows) >= self.RECORDS and set(approvals) <= set(s.meta(cid).get("pending_approvals", {}))

        wait_until(stored, 240, step=0.5)
        rows = s.transcript(cid)
        self.assertEqual([r["n"] for r in rows], list(range(self.RECORDS)))
        self.assertEqual(sorted(s.meta(cid).get("pending_approvals", {})), sorted(approvals))
        self.assertNotIn("cannot keep up", s.server.log_text())


class StreamJson(StreamCases, unittest.TestCase):
    PARSER = "json"


class StreamMsgpack(StreamCases, unittest.TestCase):
    PARSER = "msgpack"


if __name__ == "__main__":
    unittest.main()
