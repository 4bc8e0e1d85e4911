// A real npm socket.io server for the Socket.IO client's tests, driven over
// stdin/stdout JSON lines like the other peers: each command {"id", "op", ...}
// is answered by one line with the same "id" ("fault" when it failed).
// Binary values travel in these lines as {"$bin": "<hex>"}.
//
//   start   {port?, parser: "json"|"msgpack", path?, nsp?, token?, tls?: {key, cert},
//            pingInterval?, pingTimeout?}                 -> {port}
//           With a token, the namespace refuses a CONNECT whose auth.token
//           differs: Error("unauthorized") with data {reason: "bad token"}.
//           Events on the namespace are logged; "echo" acknowledges with its
//           own arguments, "echo_later" does the same after args[0].delay ms,
//           "no_ack" never acknowledges.
//   emit    {event, args, ack?: bool, timeout?}  emits to every socket of the
//           namespace; with ack -> {acks: [argument list | {error}, one per socket]}
//   kick    {close?: bool}   socket.disconnect(close) for every socket
//   stop    {}               closes the server (every client dropped)
//   log     {}               -> {events, connections, disconnects}
//   close   {}               exits

'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { reply, serve } = require('./commands');

const modules = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const { Server } = require(path.join(modules, 'socket.io'));
const msgpackParser = require(path.join(modules, 'socket.io-msgpack-parser'));

let io = null;
let httpServer = null;
let nspName = '/';
const started = Date.now();
const received = [];      // {at, event, args, sid}
const connections = [];   // {at, sid, auth, query}
const disconnects = [];   // {at, sid, reason}

function toWire(value) {
  if (Buffer.isBuffer(value) || value instanceof Uint8Array) return { $bin: Buffer.from(value).toString('hex') };
  if (value instanceof ArrayBuffer) return { $bin: Buffer.from(value).toString('hex') };
  if (Array.isArray(value)) return value.map(toWire);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = toWire(v);
    return out;
  }
  return value;
}

function fromWire(value) {
  if (Array.isArray(value)) return value.map(fromWire);
  if (value && typeof value === 'object') {
    if (typeof value.$bin === 'string' && Object.keys(value).length === 1) return Buffer.from(value.$bin, 'hex');
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = fromWire(v);
    return out;
  }
  return value;
}

function start(cmd) {
  nspName = cmd.nsp || '/';
  const options = {
    path: cmd.path || '/socket.io/',
    transports: ['websocket'],
    pingInterval: cmd.pingInterval || 25000,
    pingTimeout: cmd.pingTimeout || 20000,
  };
  if (cmd.parser === 'msgpack') options.parser = msgpackParser;
  httpServer = cmd.tls
    ? https.createServer({ key: fs.readFileSync(cmd.tls.key), cert: fs.readFileSync(cmd.tls.cert) })
    : http.createServer();
  io = new Server(httpServer, options);
  const nsp = io.of(nspName);
  if (cmd.token !== undefined) {
    nsp.use((socket, next) => {
      if ((socket.handshake.auth || {}).token === cmd.token) return next();
      const err = new Error('unauthorized');
      err.data = { reason: 'bad token' };
      next(err);
    });
  }
  nsp.on('connection', (socket) => {
    connections.push({
      at: Date.now() - started, sid: socket.id, auth: socket.handshake.auth, query: socket.handshake.query,
    });
    socket.on('disconnect', (reason) => { disconnects.push({ at: Date.now() - started, sid: socket.id, reason }); });
    socket.onAny((event, ...args) => {
      const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      received.push({ at: Date.now() - started, event, args: toWire(args), sid: socket.id, ack: !!ack });
      if (!ack) return;
      if (event === 'echo') ack(...args);
      else if (event === 'echo_later') setTimeout(() => ack(...args), (args[0] && args[0].delay) || 0);
    });
  });
  return new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(cmd.port || 0, '127.0.0.1', () => resolve({ port: httpServer.address().port }));
  });
}

async function emit(cmd) {
  const args = fromWire(cmd.args || []);
  const nsp = io.of(nspName);
  if (!cmd.ack) {
    nsp.emit(cmd.event, ...args);
    return {};
  }
  // Socket by socket, so that each acknowledgement's whole argument list shows.
  const acks = await Promise.all([...nsp.sockets.values()].map((socket) => new Promise((resolve) => {
    socket.timeout(cmd.timeout || 5000).emit(cmd.event, ...args, (err, ...reply) => {
      resolve(err ? { error: err.message } : reply);
    });
  })));
  return { acks: toWire(acks) };
}

function kick(cmd) {
  for (const socket of io.of(nspName).sockets.values()) socket.disconnect(!!cmd.close);
  return {};
}

function stop() {
  return new Promise((resolve) => {
    io.close(() => resolve({}));
    io = null;
  });
}

function log() {
  return { events: received, connections, disconnects, now: Date.now() - started };
}

const ops = { start, emit, kick, stop, log };

serve(ops);
