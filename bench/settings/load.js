#!/usr/bin/env node
// Load for the RPC benchmarks: N websocket clients on an RPC namespace
// ("/rpc/settings" unless NAMESPACE names another), each sending one JSON-RPC
// request through "rpc" with an acknowledgement and the next as soon as the
// answer arrives, for a fixed time after a warm-up.
//
//   node load.js URL CLIENTS PARSER SECONDS WARMUP METHOD PARAMS_JSON [NAMESPACE]
//
// Prints one JSON line: {"count", "seconds", "rate", "p50_us", "p99_us",
// "errors", "first_error"}. An answer that is not a result counts as an error.
'use strict';

const path = require('path');

const peers = process.env.ZEL_BENCH_NODE_MODULES ||
  path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules');
const { io } = require(path.join(peers, 'socket.io-client'));

const [url, clientsText, parserName, secondsText, warmupText, method, paramsText, nsp] = process.argv.slice(2);
const clients = Number(clientsText);
const seconds = Number(secondsText);
const warmup = Number(warmupText);
const params = JSON.parse(paramsText);
const parser = parserName === 'msgpack' ? require(path.join(peers, 'socket.io-msgpack-parser')) : undefined;

const nowUs = () => Number(process.hrtime.bigint() / 1000n);

let measuring = false;
let stopping = false;
const latencies = [];
let errors = 0;
let firstError = null;
let nextId = 0;
let running = 0;

function loop(socket, done) {
  if (stopping) return done();
  const id = ++nextId;
  const t0 = nowUs();
  socket.emit('rpc', { jsonrpc: '2.0', id, method, params }, (answer) => {
    const took = nowUs() - t0;
    if (measuring) {
      if (answer && answer.id === id && answer.result !== undefined) latencies.push(took);
      else {
        errors += 1;
        if (!firstError) firstError = JSON.stringify(answer).slice(0, 300);
      }
    }
    loop(socket, done);
  });
}

const sockets = [];
let connected = 0;
for (let i = 0; i < clients; i += 1) {
  const opts = { transports: ['websocket'], reconnection: false, forceNew: true };
  if (parser) opts.parser = parser;
  const s = io(url + (nsp || '/rpc/settings'), opts);
  sockets.push(s);
  s.on('connect', () => {
    connected += 1;
    if (connected === clients) start();
  });
  s.on('connect_error', (e) => {
    process.stderr.write(`connect error: ${e.message}\n`);
    process.exit(2);
  });
}

function start() {
  running = clients;
  const finished = () => {
    running -= 1;
    if (running === 0) report();
  };
  for (const s of sockets) loop(s, finished);
  setTimeout(() => {
    measuring = true;
    const t0 = nowUs();
    setTimeout(() => {
      measuring = false;
      stopping = true;
      start.elapsed = (nowUs() - t0) / 1e6;
    }, seconds * 1000);
  }, warmup * 1000);
}

function report() {
  latencies.sort((a, b) => a - b);
  const at = (q) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] : null);
  const elapsed = start.elapsed || seconds;
  process.stdout.write(JSON.stringify({
    count: latencies.length, seconds: elapsed, rate: latencies.length / elapsed,
    p50_us: at(0.5), p99_us: at(0.99), errors, first_error: firstError,
  }) + '\n');
  for (const s of sockets) s.close();
  process.exit(0);
}
