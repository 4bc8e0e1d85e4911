// A stand-in for the host application's sidebar IPC: a real npm socket.io
// server (JSON parser) on 127.0.0.1, Engine.IO path "/ui_ipc_ws/socket.io/",
// namespace "/sidebar_ipc". The server under test connects to it as a client.
//
// Commands arrive as JSON lines on stdin, each with an "id" and an "op"; each
// is answered by one JSON line on stdout carrying the same "id" (a "fault"
// member when the command failed).
//
//   start      {port?, key?, cert?, pingInterval?, pingTimeout?, connectDelay?} -> {port}
//              (key and cert are PEM file paths: HTTPS with them; connectDelay
//              holds each namespace CONNECT that many ms before admitting it)
//   stop       {}                          closes the server and every client
//   script     {method, ack?, no_ack?, delay?, times?}
//              how "rpc" requests of `method` are acknowledged: `ack` is the
//              exact argument list of the acknowledgement (values of the form
//              {"$binary": base64} become Buffers); `no_ack` leaves the request
//              unanswered; `delay` (ms) waits before answering. A rule with
//              `times` serves that many requests and is then dropped; rules
//              of one method are used in the order given, a rule without
//              `times` serves for good. Unscripted requests are answered with
//              [{"jsonrpc": "2.0", "id": <request id>, "result": {"ok": true}}].
//   unscript   {method?}                   drops the rules (of one method)
//   notify     {args, binary?, socket?, each?}
//              emits "rpc.notify" with the argument list `args` to every
//              socket (or one) of the namespace; with `binary`,
//              {"$binary": base64} values become Buffers; with `each`, `args`
//              is a list of argument lists, emitted one after another at once
//   emit       {event, args, socket?}      any other event, the same way
//   disconnect {close?, socket?}           socket.disconnect(close) on every
//              socket (or one) -> {count}
//   log        {}                          -> {received, connections, http}
//   clear_log  {}
//   sockets    {}                          -> {sockets: [{id, query, transport}]}
//   close      {}                          stops the server and exits
//
// received: every packet of the namespace: {at, socket, event, args, method,
//   params, request_id, ack_wanted} (`at` is ms since the peer started;
//   method, params and request_id come from the first argument when it is an
//   object).
// connections: every namespace connection and its end: {at, socket, kind:
//   "connect"|"disconnect", query, transport, reason?}.
// http: every HTTP request and upgrade that reached the server: {at, kind:
//   "request"|"upgrade", url}.

'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { reply, serve } = require('./commands');

const modules = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const { Server } = require(path.join(modules, 'socket.io'));

const ENGINE_PATH = '/ui_ipc_ws/socket.io/';
const NAMESPACE = '/sidebar_ipc';
const started = Date.now();

let httpServer = null;
let io = null;
let port = 0;
const rules = new Map();         // method -> [{ack, no_ack, delay, times}]
const log = { received: [], connections: [], http: [] };
const sockets = new Map();       // id -> socket

function now() { return Date.now() - started; }

// {"$binary": base64} -> Buffer, anywhere in a value.
function revive(value) {
  if (Array.isArray(value)) return value.map(revive);
  if (value && typeof value === 'object') {
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === '$binary') return Buffer.from(value.$binary, 'base64');
    const out = {};
    for (const k of keys) out[k] = revive(value[k]);
    return out;
  }
  return value;
}

// Buffers -> {"$binary": base64}, so the log stays JSON.
function describe(value) {
  if (Buffer.isBuffer(value) || value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
    return { $binary: Buffer.from(value).toString('base64') };
  }
  if (Array.isArray(value)) return value.map(describe);
  if (value && typeof value === 'object') {
    const out = {};
    for (const k of Object.keys(value)) out[k] = describe(value[k]);
    return out;
  }
  return value;
}

function takeRule(method) {
  const list = rules.get(method);
  if (!list || list.length === 0) return null;
  const rule = list[0];
  if (rule.times !== undefined) {
    rule.times -= 1;
    if (rule.times <= 0) list.shift();
  }
  return rule;
}

function answer(method, requestId, ack) {
  const rule = takeRule(method);
  if (rule && rule.no_ack) return;
  const args = rule && rule.ack !== undefined
    ? revive(rule.ack)
    : [{ jsonrpc: '2.0', id: requestId === undefined ? null : requestId, result: { ok: true } }];
  const send = () => ack(...args);
  if (rule && rule.delay) setTimeout(send, rule.delay);
  else send();
}

function onConnection(socket) {
  sockets.set(socket.id, socket);
  const query = Object.assign({}, socket.handshake.query);
  log.connections.push({ at: now(), socket: socket.id, kind: 'connect', query,
                         transport: socket.conn.transport.name });
  socket.conn.on('upgrade', (transport) => {
    log.connections.push({ at: now(), socket: socket.id, kind: 'upgrade', transport: transport.name });
  });
  socket.on('disconnect', (reason) => {
    sockets.delete(socket.id);
    log.connections.push({ at: now(), socket: socket.id, kind: 'disconnect', reason });
  });
  socket.onAny((event, ...args) => {
    let ack = null;
    if (args.length && typeof args[args.length - 1] === 'function') ack = args.pop();
    const first = args[0];
    const isObject = first && typeof first === 'object' && !Array.isArray(first) && !Buffer.isBuffer(first);
    const entry = { at: now(), socket: socket.id, event, args: describe(args), ack_wanted: ack !== null };
    if (isObject) {
      entry.method = first.method === undefined ? null : first.method;
      entry.params = first.params === undefined ? null : describe(first.params);
      entry.request_id = first.id === undefined ? null : first.id;
    }
    log.received.push(entry);
    if (event === 'rpc' && ack) answer(isObject ? first.method : undefined, isObject ? first.id : undefined, ack);
  });
}

function start(cmd) {
  if (io) throw new Error('already started');
  const tls = cmd.key && cmd.cert;
  httpServer = tls
    ? https.createServer({ key: fs.readFileSync(cmd.key), cert: fs.readFileSync(cmd.cert) })
    : http.createServer();
  httpServer.on('request', (req) => { log.http.push({ at: now(), kind: 'request', url: req.url }); });
  httpServer.on('upgrade', (req) => { log.http.push({ at: now(), kind: 'upgrade', url: req.url }); });
  const options = { path: ENGINE_PATH, serveClient: false };
  if (cmd.pingInterval) options.pingInterval = cmd.pingInterval;
  if (cmd.pingTimeout) options.pingTimeout = cmd.pingTimeout;
  io = new Server(httpServer, options);
  if (cmd.connectDelay) io.of(NAMESPACE).use((socket, next) => { setTimeout(next, cmd.connectDelay); });
  io.of(NAMESPACE).on('connection', onConnection);
  return new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(cmd.port || 0, '127.0.0.1', () => {
      port = httpServer.address().port;
      resolve({ port });
    });
  });
}

function stop() {
  if (!io) return Promise.resolve({});
  const closing = io;
  io = null;
  httpServer = null;
  sockets.clear();
  return new Promise((resolve) => closing.close(() => resolve({})));
}

function targets(cmd) {
  if (cmd.socket) {
    const s = sockets.get(cmd.socket);
    if (!s) throw new Error(`no socket ${cmd.socket}`);
    return [s];
  }
  return [...sockets.values()];
}

function script(cmd) {
  if (typeof cmd.method !== 'string') throw new Error('script needs a method');
  const list = rules.get(cmd.method) || [];
  list.push({ ack: cmd.ack, no_ack: !!cmd.no_ack, delay: cmd.delay || 0, times: cmd.times });
  rules.set(cmd.method, list);
  return {};
}

function unscript(cmd) {
  if (cmd.method) rules.delete(cmd.method);
  else rules.clear();
  return {};
}

function notify(cmd) {
  const args = cmd.binary ? revive(cmd.args || []) : (cmd.args || []);
  const batches = cmd.each ? args : [args];
  const list = targets(cmd);
  for (const s of list) {
    for (const one of batches) s.emit('rpc.notify', ...one);
  }
  return { count: list.length };
}

function emit(cmd) {
  const list = targets(cmd);
  for (const s of list) s.emit(cmd.event, ...revive(cmd.args || []));
  return { count: list.length };
}

function disconnect(cmd) {
  const list = targets(cmd);
  for (const s of list) s.disconnect(!!cmd.close);
  return { count: list.length };
}

function socketList() {
  return {
    sockets: [...sockets.values()].map((s) => ({
      id: s.id, query: Object.assign({}, s.handshake.query), transport: s.conn.transport.name,
    })),
  };
}

const ops = {
  start, stop, script, unscript, notify, emit, disconnect,
  log: () => log,
  clear_log: () => { log.received = []; log.connections = []; log.http = []; return {}; },
  sockets: socketList,
};

serve(ops, stop);
