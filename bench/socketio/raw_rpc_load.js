#!/usr/bin/env node
// Load for the RPC benchmarks that leaves the client's own decoding out: N raw
// WebSocket clients speak Engine.IO and Socket.IO by hand on an RPC
// namespace, each sending one JSON-RPC request through "rpc" with an
// acknowledgement and the next as soon as it arrives. Events the server
// pushes (list updates and the like) are counted and skipped unread, so the
// figures are the server's time plus the transport, however large the events.
// Only acknowledgements are decoded.
//
//   node raw_rpc_load.js URL CLIENTS PARSER SECONDS WARMUP METHOD PARAMS_JSON NAMESPACE
//
// Prints one JSON line as load.js does, plus "event_bytes_per_request": the
// bytes of pushed events received per acknowledged request.
'use strict';

const path = require('path');

const peers = process.env.ZEL_BENCH_NODE_MODULES ||
  path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules');
const WebSocket = require(path.join(peers, 'ws'));
const notepack = require(path.join(peers, 'notepack.io'));

const [url, clientsText, parser, secondsText, warmupText, method, paramsText, nsp] = process.argv.slice(2);
const clients = Number(clientsText);
const seconds = Number(secondsText);
const warmup = Number(warmupText);
const params = JSON.parse(paramsText);
const msgpack = parser === 'msgpack';

const nowUs = () => Number(process.hrtime.bigint() / 1000n);

let measuring = false;
let stopping = false;
const latencies = [];
let errors = 0;
let firstError = null;
let eventBytes = 0;
let nextId = 0;

function fail(text) {
  process.stderr.write(text + '\n');
  process.exit(2);
}

function packet(type, id, data) {
  if (msgpack) {
    const p = { type, nsp };
    if (data !== undefined) p.data = data;
    if (id !== undefined) p.id = id;
    return notepack.encode(p);
  }
  return `4${type}${nsp},${id === undefined ? '' : id}${data === undefined ? '' : JSON.stringify(data)}`;
}

// The packet type and, for an acknowledgement, its id and first argument;
// anything else is left undecoded.
function classify(data, isBinary) {
  if (!isBinary) {
    // Engine.IO "4" (message), then the Socket.IO packet type digit: read
    // as bytes, so that a large event is never turned into a string.
    if (data.length === 1 && data[0] === 0x32) return { ping: true };
    if (data[0] !== 0x34) return { other: true };
    const type = data[1] - 0x30;
    if (type !== 3) return { type, size: data.length };
    const text = data.toString();
    const comma = text.indexOf(',');
    const bracket = text.indexOf('[', comma);
    return { type, id: Number(text.slice(comma + 1, bracket)), arg: JSON.parse(text.slice(bracket))[0] };
  }
  // Our server writes "type" first in the packet map: map header, the
  // 4-byte string "type", then the type as a positive fixint.
  const type = data[6];
  if (type !== 3) return { type, size: data.length };
  const p = notepack.decode(data);
  return { type, id: p.id, arg: p.data[0] };
}

function client(done) {
  // Text frames are not checked for UTF-8 either: that would read every
  // byte of the events this client means to skip.
  const ws = new WebSocket(`${url.replace(/^http/, 'ws')}/socket.io/?EIO=4&transport=websocket`,
    { skipUTF8Validation: true });
  let pending = null;
  let connected = false;
  const send = () => {
    if (stopping) {
      ws.close();
      return done();
    }
    const id = ++nextId;
    pending = { id, t0: nowUs() };
    ws.send(packet(2, id, ['rpc', { jsonrpc: '2.0', id, method, params }]));
  };
  ws.on('message', (data, isBinary) => {
    if (!isBinary && data[0] === 0x30) {
      ws.send(msgpack ? packet(0) : `40${nsp},`);
      return;
    }
    const p = classify(data, isBinary);
    if (p.ping) return ws.send('3');
    if (p.other) return undefined;
    if (p.type === 0 && !connected) {
      connected = true;
      return ready(send);
    }
    if (p.type === 4) fail(`connect refused on ${nsp}`);
    if (p.type === 3 && pending && p.id === pending.id) {
      const took = nowUs() - pending.t0;
      if (measuring) {
        if (p.arg && p.arg.id === pending.id && p.arg.result !== undefined) latencies.push(took);
        else {
          errors += 1;
          if (!firstError) firstError = JSON.stringify(p.arg).slice(0, 300);
        }
      }
      pending = null;
      return send();
    }
    if (measuring) eventBytes += p.size || 0;
    return undefined;
  });
  ws.on('error', (e) => fail(`websocket error: ${e.message}`));
  ws.on('close', (code) => { if (!stopping) fail(`websocket closed: ${code}`); });
}

const starters = [];
let running = 0;
function ready(start) {
  starters.push(start);
  if (starters.length === clients) begin();
}

function begin() {
  running = clients;
  for (const s of starters) s();
  setTimeout(() => {
    measuring = true;
    const t0 = nowUs();
    setTimeout(() => {
      measuring = false;
      stopping = true;
      begin.elapsed = (nowUs() - t0) / 1e6;
    }, seconds * 1000);
  }, warmup * 1000);
}

function finished() {
  running -= 1;
  if (running > 0) return;
  latencies.sort((a, b) => a - b);
  const at = (q) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] : null);
  const elapsed = begin.elapsed || seconds;
  process.stdout.write(JSON.stringify({
    count: latencies.length, seconds: elapsed, rate: latencies.length / elapsed,
    p50_us: at(0.5), p99_us: at(0.99), errors, first_error: firstError,
    event_bytes_per_request: latencies.length ? Math.round(eventBytes / latencies.length) : null,
  }) + '\n');
  process.exit(0);
}

for (let i = 0; i < clients; i += 1) client(finished);
