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

const { connect, exitOnConnectError, nowUs, out, quantile } = require('../node/common');

const [url, clientsText, parserName, secondsText, warmupText, method, paramsText, nsp] = process.argv.slice(2);
const clients = Number(clientsText);
const seconds = Number(secondsText);
const warmup = Number(warmupText);
const params = JSON.parse(paramsText);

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
  const s = exitOnConnectError(connect(url + (nsp || '/rpc/settings'), parserName));
  sockets.push(s);
  s.on('connect', () => {
    connected += 1;
    if (connected === clients) start();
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
  const elapsed = start.elapsed || seconds;
  out({
    count: latencies.length, seconds: elapsed, rate: latencies.length / elapsed,
    p50_us: quantile(latencies, 0.5), p99_us: quantile(latencies, 0.99), errors, first_error: firstError,
  });
  for (const s of sockets) s.close();
  process.exit(0);
}
