#!/usr/bin/env node
// Load generator for the Socket.IO benchmark. Opens N websocket connections
// to a namespace and, on command, drives them.
//
//   node load_client.js --url http://127.0.0.1:P --clients N
//                       [--parser json|msgpack] [--nsp NAMESPACE]
//                       [--mode rpc|broadcast|stoa] [--trigger]
//
// The driver speaks to it in lines. On stdin: "warm <ms>", "run <ms>", "exit".
// On stdout, one JSON object a line: {"event":"ready"} once every connection
// is up, {"event":"warmed"} after a warm-up, and {"event":"result",...} after
// a measured run. Standalone use: add --seconds S to connect, run once for S
// seconds, print the result and leave.
//
// rpc mode: every connection emits "rpc" with an acknowledgement, method
// "ui.view.get" and an increasing id, and sends the next request as soon as
// the answer arrives.
//
// broadcast mode: every connection counts "bench.tick" events and their
// delay from the trigger's stamp; with --trigger the first connection also
// emits "bench.broadcast" and waits for its own tick before the next one.
//
// stoa mode (namespace "/appserver"): the same, through zel-server's message
// log: the trigger emits "post_log_message" {who, message: stamp} with an
// acknowledgement, the server appends the record and broadcasts it as
// "stoa_message" to every socket of the namespace.
//
// Stamps come from the monotonic clock, which all processes on a host share.
// A trigger whose own copy does not come within LOST_MS counts it lost and
// goes on, so one dropped broadcast cannot stall a run.
'use strict';

const { Histogram, arg, commands, connect, flag, nowUs, out } = require('../node/common');

const url = arg('--url', 'http://127.0.0.1:3000');
const clients = Math.max(1, Number(arg('--clients', '1')));
const parserName = arg('--parser', 'json');
const mode = arg('--mode', 'rpc');
const nsp = arg('--nsp', mode === 'stoa' ? '/appserver' : '/rpc/ui');
const trigger = flag('--trigger');
const standaloneSeconds = arg('--seconds', null);
const method = 'ui.view.get';
const LOST_MS = 2000;


// ---- connections -------------------------------------------------------------

const sockets = [];
const stats = { connectErrors: 0, disconnects: 0, badAnswers: 0, firstBad: null, lost: 0 };
let phase = null; // {measure, hist, count, running, inflight, started, stopped, onDrained}

function expected(id) {
  return `{"jsonrpc":"2.0","id":${id},"error":{"code":-32601,"message":"Unsupported method: ${method}"}}`;
}

function connectAll() {
  return new Promise((resolve, reject) => {
    let up = 0;
    for (let i = 0; i < clients; i++) {
      const s = connect(url + nsp, parserName, { timeout: 20000 });
      s.benchNextId = 1;
      s.benchChecked = false;
      s.once('connect', () => { if (++up === clients) resolve(); });
      s.on('connect_error', (e) => {
        stats.connectErrors++;
        reject(new Error(`connect_error: ${e && e.message}`));
      });
      s.on('disconnect', (reason) => {
        stats.disconnects++;
        if (!stats.firstDisconnect) stats.firstDisconnect = String(reason);
      });
      if (mode === 'broadcast') s.on('bench.tick', (tick) => onTick(i, tick && tick.t));
      if (mode === 'stoa') s.on('stoa_message', (record) => onTick(i, record && Number(record.message)));
      sockets.push(s);
    }
  });
}

// ---- rpc mode ----------------------------------------------------------------

function sendRpc(s) {
  const id = s.benchNextId++;
  const t0 = nowUs();
  const p = phase;
  p.inflight++;
  s.emit('rpc', { jsonrpc: '2.0', id, method, params: {} }, (answer) => {
    const t1 = nowUs();
    p.inflight--;
    const ok = answer && answer.id === id && answer.jsonrpc === '2.0' && answer.error &&
      answer.error.code === -32601 && answer.error.message === 'Unsupported method: ' + method;
    if (!ok || !s.benchChecked) {
      s.benchChecked = true;
      const text = JSON.stringify(answer);
      if (text !== expected(id)) {
        stats.badAnswers++;
        if (!stats.firstBad) stats.firstBad = text;
      }
    }
    if (p.running) {
      p.count++;
      p.hist.add(t1 - t0);
      sendRpc(s);
    } else if (p.inflight === 0 && p.onDrained) {
      p.onDrained();
    }
  });
}

// ---- broadcast mode ----------------------------------------------------------

let waitingTick = null;

function onTick(index, t) {
  const t1 = nowUs();
  const p = phase;
  if (p && p.running && Number.isFinite(t)) {
    p.count++;
    p.hist.add(t1 - t);
  }
  if (index === 0 && trigger && waitingTick && t === waitingTick.t) {
    const w = waitingTick;
    waitingTick = null;
    clearTimeout(w.timer);
    w.done();
  }
}

// The stored record comes back as the acknowledgement.
function checkStored(t, record) {
  const ok = record && record.message === String(t) && record.who === 'bench' &&
    Number.isInteger(record.msg_num) && typeof record.ts === 'string';
  if (!ok) {
    stats.badAnswers++;
    if (!stats.firstBad) stats.firstBad = JSON.stringify(record);
  }
}

function triggerLoop(p) {
  const s = sockets[0];
  if (!p.running) {
    if (p.onDrained) p.onDrained();
    return;
  }
  const t = nowUs();
  p.broadcasts++;
  const w = { t, done: () => triggerLoop(p) };
  w.timer = setTimeout(() => {
    if (waitingTick !== w) return;
    stats.lost++;
    waitingTick = null;
    w.done();
  }, LOST_MS);
  waitingTick = w;
  if (mode === 'stoa') s.emit('post_log_message', { who: 'bench', message: String(t) }, (r) => checkStored(t, r));
  else s.emit('bench.broadcast', { t });
}

// ---- phases ------------------------------------------------------------------

function runPhase(ms, measure) {
  return new Promise((resolve) => {
    const p = {
      measure, hist: new Histogram(), count: 0, broadcasts: 0, running: true, inflight: 0,
      started: nowUs(), stopped: null, onDrained: null,
    };
    phase = p;
    const finish = () => {
      if (p.finished) return;
      p.finished = true;
      resolve(p);
    };
    if (mode === 'rpc') {
      for (const s of sockets) sendRpc(s);
    } else if (trigger) {
      triggerLoop(p);
    }
    setTimeout(() => {
      p.running = false;
      p.stopped = nowUs();
      const idle = mode === 'rpc' ? p.inflight === 0 : !trigger || waitingTick === null;
      if (idle) return finish();
      p.onDrained = finish;
      // A server that stopped answering must not hold the run up.
      setTimeout(finish, 3000).unref();
    }, ms);
  });
}

function report(p) {
  const elapsed = (p.stopped - p.started) / 1e6;
  return {
    event: 'result',
    mode,
    clients,
    count: p.count,
    broadcasts: p.broadcasts,
    seconds: elapsed,
    rate: p.count / elapsed,
    p50_us: p.hist.quantile(0.5),
    p99_us: p.hist.quantile(0.99),
    unanswered: mode === 'rpc' ? p.inflight : 0,
    connect_errors: stats.connectErrors,
    disconnects: stats.disconnects,
    first_disconnect: stats.firstDisconnect || null,
    bad_answers: stats.badAnswers,
    lost: stats.lost,
    first_bad: stats.firstBad,
    hist: p.hist.toJSON(),
  };
}

function closeAll() {
  for (const s of sockets) s.disconnect();
}

async function main() {
  try {
    await connectAll();
  } catch (e) {
    out({ event: 'error', message: String(e.message || e) });
    closeAll();
    process.exit(1);
  }
  out({ event: 'ready' });

  if (standaloneSeconds !== null) {
    const p = await runPhase(Number(standaloneSeconds) * 1000, true);
    out(report(p));
    closeAll();
    setTimeout(() => process.exit(0), 100);
    return;
  }

  let busy = Promise.resolve();
  commands((cmd, value) => {
    busy = busy.then(async () => {
      if (cmd === 'warm') {
        await runPhase(Number(value), false);
        out({ event: 'warmed' });
      } else if (cmd === 'run') {
        out(report(await runPhase(Number(value), true)));
      } else if (cmd === 'exit') {
        closeAll();
        setTimeout(() => process.exit(0), 50);
      }
    });
  }, () => {
    closeAll();
    setTimeout(() => process.exit(0), 50);
  });
}

main();
