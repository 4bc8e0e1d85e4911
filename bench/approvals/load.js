#!/usr/bin/env node
// Load for the approval benchmark: one websocket client on
// "/rpc/conversations" sends COUNT requests one after the other, each as soon
// as the last was answered. Every "{i}" in a string of the params becomes the
// request's number, so each request can answer an approval of its own.
//
//   node load.js URL PARSER METHOD COUNT PARAMS_JSON
//
// Prints one JSON line: {"count", "seconds", "p50_us", "p99_us", "errors",
// "first_error"}. An answer that is not a result counts as an error.
'use strict';

const { connect, exitOnConnectError, nowUs, out, quantile } = require('../node/common');

const [url, parserName, method, countText, paramsText] = process.argv.slice(2);
const count = Number(countText);

const fill = (value, i) => {
  if (typeof value === 'string') return value.split('{i}').join(String(i));
  if (Array.isArray(value)) return value.map((v) => fill(v, i));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v, i)]));
  }
  return value;
};
const template = JSON.parse(paramsText);

const socket = exitOnConnectError(connect(url + '/rpc/conversations', parserName));
const latencies = [];
let errors = 0;
let firstError = null;
let started = 0;

function next(i) {
  if (i === count) return report();
  const t0 = nowUs();
  socket.emit('rpc', { jsonrpc: '2.0', id: i + 1, method, params: fill(template, i) }, (answer) => {
    if (answer && answer.id === i + 1 && answer.result !== undefined) latencies.push(nowUs() - t0);
    else {
      errors += 1;
      if (!firstError) firstError = JSON.stringify(answer).slice(0, 300);
    }
    next(i + 1);
  });
}

function report() {
  const seconds = (nowUs() - started) / 1e6;
  latencies.sort((a, b) => a - b);
  out({
    count: latencies.length, seconds, p50_us: quantile(latencies, 0.5), p99_us: quantile(latencies, 0.99), errors,
    first_error: firstError,
  });
  socket.close();
  process.exit(0);
}

socket.on('connect', () => {
  started = nowUs();
  next(0);
});
