#!/usr/bin/env node
// The reference peer for the Socket.IO benchmark: the npm socket.io server set
// up the way zel-server sets up its own, with the same namespaces, the same
// engine limits and the same answers on "rpc".
//
//   node reference_server.js --port P [--parser json|msgpack] [--log-file F]
//
// Prints "listening <port>" on stdout once it accepts connections.
//
// Two things here are for the broadcast benchmark: "bench.broadcast" on
// "/rpc/ui" broadcasts "bench.tick" to the whole namespace and acknowledges
// (what the bare scenario server does over our library), and
// "post_log_message" on "/appserver" does the work of zel-server's message
// log: the record gets its number and stamp, goes to the log file as one JSON
// line in one write, is acknowledged and is broadcast as "stoa_message" to
// every "/appserver" socket.
'use strict';

const http = require('http');
const fs = require('fs');
const { arg, peer } = require('../node/common');

const { Server } = peer('socket.io');

const port = Number(arg('--port', '0'));
const parserName = arg('--parser', 'json');
const logFile = arg('--log-file', null);

const options = {
  pingInterval: 25000,
  pingTimeout: 20000,
  maxHttpBufferSize: 100000,
  connectTimeout: 45000,
  serveClient: false,
};
if (parserName === 'msgpack') {
  options.parser = peer('socket.io-msgpack-parser');
} else if (parserName !== 'json') {
  console.error(`unknown parser: ${parserName}`);
  process.exit(2);
}

// ---- JSON-RPC request reading, as zel-server reads it -----------------------

const isId = (v) => typeof v === 'string' || v === null || Number.isSafeInteger(v);
const isParams = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Returns {jsonrpc, id, method} or null when the payload is not a request.
function readRequest(payload) {
  if (Array.isArray(payload)) {
    const n = payload.length;
    if (n < 3 || n > 4) return null;
    const [jsonrpc, id, method, params] = payload;
    if (typeof jsonrpc !== 'string' || !isId(id) || typeof method !== 'string') return null;
    if (n === 4 && !isParams(params)) return null;
    return { jsonrpc, id, method };
  }
  if (payload === null || typeof payload !== 'object') return null;
  const { jsonrpc, id, method, params } = payload;
  if (!('id' in payload) || !isId(id)) return null;
  if (typeof jsonrpc !== 'string' || typeof method !== 'string') return null;
  if ('params' in payload && !isParams(params)) return null;
  return { jsonrpc, id, method };
}

// No methods are served yet, the same as zel-server's empty method tables.
function answer(request) {
  const error = request.jsonrpc !== '2.0'
    ? { code: -32600, message: 'Invalid JSON-RPC version' }
    : { code: -32601, message: `Unsupported method: ${request.method}` };
  return { jsonrpc: '2.0', id: request.id, error };
}

function serveRpc(socket) {
  socket.on('rpc', (...args) => {
    const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
    if (args.length === 0) return;
    const request = readRequest(args[0]);
    if (!request || !ack) return;
    ack(answer(request));
  });
}

// ---- server -------------------------------------------------------------------

const httpServer = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const io = new Server(httpServer, options);

io.of('/').on('connection', () => {});

// ---- the message log, as zel-server keeps it -----------------------------------

const appserver = io.of('/appserver');
const logFd = logFile ? fs.openSync(logFile, 'a') : null;
let lastNum = 0;
const normalized = (v) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);

appserver.on('connection', (socket) => {
  socket.on('post_log_message', (...args) => {
    const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
    const body = args[0] !== null && typeof args[0] === 'object' ? args[0] : {};
    const who = normalized(body.who);
    const message = normalized(body.message);
    if (!who || !message) {
      if (ack) ack({ __error: "Both 'who' and 'message' are required" });
      return;
    }
    const record = { message, msg_num: ++lastNum, ts: `unix_ms:${Date.now()}`, who };
    if (logFd !== null) fs.writeSync(logFd, JSON.stringify(record) + '\n');
    if (ack) ack(record);
    appserver.emit('stoa_message', record);
  });
});
io.of('/ipc').on('connection', () => {});
for (const name of ['/rpc/conversations', '/rpc/settings']) io.of(name).on('connection', serveRpc);

const ui = io.of('/rpc/ui');
let seq = 0;
ui.on('connection', (socket) => {
  serveRpc(socket);
  socket.on('bench.broadcast', (stamp, ack) => {
    ui.emit('bench.tick', { seq: ++seq, t: stamp && stamp.t });
    if (typeof ack === 'function') ack(seq);
  });
});

httpServer.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${httpServer.address().port}\n`);
});

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    io.close();
    process.exit(0);
  });
}
