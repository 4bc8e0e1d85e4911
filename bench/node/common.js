// What the benchmarks' Node processes share: the npm peers they load, the
// Socket.IO clients they open, their clock, their command line and stdin
// commands, and how they sum up latencies.
//
// The peers come from $ZEL_BENCH_NODE_MODULES, else tests/peers/node_modules
// (the folder bench/py/common.py names the same way).
'use strict';

const path = require('path');
const readline = require('readline');

const peers = process.env.ZEL_BENCH_NODE_MODULES ||
  path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules');

// One npm package of the peers folder.
const peer = (name) => require(path.join(peers, name));

// The value after `name` on the command line, or `fallback`.
function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const flag = (name) => process.argv.includes(name);

const nowNs = () => process.hrtime.bigint();
const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// One JSON object a line on stdout: what the Python drivers read.
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// The Socket.IO parser by its name on the command line: msgpack or the
// default (JSON).
const parserOf = (name) => (name === 'msgpack' ? peer('socket.io-msgpack-parser') : undefined);

// A new websocket-only Socket.IO client that does not reconnect; `extra`
// adds client options.
function connect(url, parserName, extra) {
  const { io } = peer('socket.io-client');
  const opts = { transports: ['websocket'], reconnection: false, forceNew: true, ...extra };
  const parser = parserOf(parserName);
  if (parser) opts.parser = parser;
  return io(url, opts);
}

// A client that cannot connect ends the process: exit status 2, the reason on
// stderr (for the drivers that run a process to its end).
function exitOnConnectError(socket) {
  socket.on('connect_error', (e) => {
    process.stderr.write(`connect error: ${e.message}\n`);
    process.exit(2);
  });
  return socket;
}

// The value at quantile `q` of latencies sorted ascending; `empty` when none.
function quantile(sorted, q, empty = null) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : empty;
}

// Latencies in logarithmic buckets about 2% wide, in microseconds; the
// buckets travel as JSON ({bucket: count}) and bench/py/common.py reads them
// with the same PER_LOG.
const PER_LOG = 50;
class Histogram {
  constructor() { this.buckets = new Map(); this.count = 0; }
  add(us) {
    const b = Math.floor(Math.log(Math.max(us, 1)) * PER_LOG);
    this.buckets.set(b, (this.buckets.get(b) || 0) + 1);
    this.count++;
  }
  quantile(q) {
    if (this.count === 0) return null;
    const keys = [...this.buckets.keys()].sort((a, b) => a - b);
    const rank = Math.ceil(q * this.count);
    let seen = 0;
    for (const k of keys) {
      seen += this.buckets.get(k);
      if (seen >= rank) return Math.exp((k + 0.5) / PER_LOG);
    }
    return Math.exp((keys[keys.length - 1] + 0.5) / PER_LOG);
  }
  toJSON() { return Object.fromEntries(this.buckets); }
}

// Calls `onLine(command, value)` for each line on stdin ("run 5000" gives
// "run" and "5000"), and `onClose` when stdin closes.
function commands(onLine, onClose) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const [command, value] = line.trim().split(/\s+/);
    onLine(command, value);
  });
  if (onClose) rl.on('close', onClose);
  return rl;
}

module.exports = {
  peers, peer, arg, flag, nowNs, nowUs, nowMs, out, parserOf, connect, exitOnConnectError, quantile,
  PER_LOG, Histogram, commands,
};
