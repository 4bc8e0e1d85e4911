#!/usr/bin/env node
// Receiving web clients for the adapter event benchmark: N sockets on
// "/rpc/conversations" that count the "rpc.notify" notifications the fake
// adapter's events turn into.
//
//   node receiver.js --url http://127.0.0.1:P --clients N [--parser json|msgpack]
//
// On stdin, one command a line: "reset" (forget what was counted), "report"
// (print what was counted since the last reset), "exit". On stdout, one JSON
// object a line: {"event":"ready"} once every socket is up, and
// {"event":"report", ...} for each report.
//
// Counted: "conversation.message.delta" (count, and the delay from the
// adapter's stamp `t_ns`, CLOCK_MONOTONIC nanoseconds that every process of
// the host shares, to receipt), and "conversation.command.delta" (per
// conversation and shell output: forwards, and the gaps between one shell's
// forwards at the first socket).
'use strict';

const { Histogram, arg, commands, connect, nowNs, out } = require('../node/common');

const url = arg('--url', 'http://127.0.0.1:3000');
const clients = Math.max(1, Number(arg('--clients', '1')));
const parserName = arg('--parser', 'json');

let state;
function reset() {
  state = {
    deltas: 0, hist: new Histogram(), first: null, last: null,
    commands: 0, shells: new Map(), minGapMs: null, shortGaps: 0, disconnects: 0,
  };
}
reset();

function onNotify(index, note) {
  if (!note || typeof note !== 'object') return;
  const params = note.params || {};
  const t = nowNs();
  if (note.method === 'conversation.message.delta') {
    state.deltas++;
    if (state.first === null) state.first = t;
    state.last = t;
    if (params.t_ns !== undefined) state.hist.add(Number((t - BigInt(params.t_ns)) / 1000n));
  } else if (note.method === 'conversation.command.delta') {
    state.commands++;
    if (index !== 0) return;
    const key = `${params.conversation_id}\u0000${params.shell_output && params.shell_output.id}`;
    const last = state.shells.get(key);
    if (last !== undefined) {
      const gapMs = Number(t - last) / 1e6;
      if (state.minGapMs === null || gapMs < state.minGapMs) state.minGapMs = gapMs;
      if (gapMs < 50) state.shortGaps++;
    }
    state.shells.set(key, t);
  }
}

function report() {
  const span = state.first !== null && state.last !== null ? Number(state.last - state.first) / 1e9 : 0;
  out({
    event: 'report', deltas: state.deltas, span, hist: state.hist.toJSON(),
    last_ns: state.last === null ? null : String(state.last),
    commands: state.commands, shells: state.shells.size, min_gap_ms: state.minGapMs,
    short_gaps: state.shortGaps, disconnects: state.disconnects,
  });
}

const sockets = [];
let up = 0;
for (let i = 0; i < clients; i++) {
  const s = connect(url + '/rpc/conversations', parserName, { timeout: 20000 });
  s.once('connect', () => { if (++up === clients) out({ event: 'ready' }); });
  s.on('connect_error', (e) => out({ event: 'error', message: `connect_error: ${e && e.message}` }));
  s.on('disconnect', () => { state.disconnects++; });
  s.on('rpc.notify', (note) => onNotify(i, note));
  sockets.push(s);
}

commands((cmd) => {
  if (cmd === 'reset') reset();
  else if (cmd === 'report') report();
  else if (cmd === 'exit') {
    for (const s of sockets) s.close();
    process.exit(0);
  }
});
