// A stand-in for the host's KLV server: a real npm socket.io server on the
// "/klv" namespace under the path "/klv_ws/socket.io", driven over
// stdin/stdout JSON lines (see commands.js).
//
// It accepts a peer only when its auth holds role "peer", a pid as decimal
// text, a 16-hex-digit runtime id and the api_token it computes itself: the
// HMAC-SHA256 of `label` keyed with `secret` (both given to `start`).
// Polling is allowed on purpose, so that a peer using it would show.
//
//   start     {port?, secret, label}       -> {port}
//   refuse    {on}                         refuse every namespace connect from now on
//   subscribe {arg}                        emits "klv_peer_subscriptions" with arg
//   request   {arg?, ack?, timeout?}       emits "klv_peer_request" (no args when
//                                          arg is absent); with ack -> {reply}
//   kick      {}                           disconnects every peer (server side)
//   stop      {}                           closes the server, dropping every peer
//   log       {since?}                     -> {attempts, connections, disconnects,
//                                              handshakes, notes, seq}
//             notes: notifications from `since` (a seq) on; chunk texts longer
//             than 200 characters are cut, with their length in "length".
//   close     {}                           exits
'use strict';

const crypto = require('crypto');
const http = require('http');
const path = require('path');
const { serve } = require('./commands');

const modules = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const { Server } = require(path.join(modules, 'socket.io'));

let io = null;
let httpServer = null;
let refusing = false;
let seq = 0;
const started = Date.now();
const attempts = [];     // {at, auth, accepted}
const connections = [];  // {at, seq, sid, transport}
const disconnects = [];  // {at, seq, sid, reason}
const handshakes = [];   // {at, transport}: every Engine.IO handshake request
const notes = [];        // {at, seq, method, params}

function now() { return Date.now() - started; }

function authOk(auth, secret, label) {
  if (!auth || auth.role !== 'peer') return false;
  if (typeof auth.pid !== 'string' || !/^[0-9]+$/.test(auth.pid)) return false;
  if (typeof auth.runtime_id !== 'string' || !/^[0-9a-f]{16}$/.test(auth.runtime_id)) return false;
  const want = crypto.createHmac('sha256', secret).update(label).digest('hex');
  return auth.api_token === want;
}

function summary(n) {
  const out = { at: now(), seq: ++seq, method: n && n.method, params: n && n.params };
  if (out.method === 'klv.logs.chunk' && out.params && typeof out.params.chunk === 'string') {
    const text = out.params.chunk;
    out.params = Object.assign({}, out.params, { length: text.length, chunk: text.slice(0, 200) });
  }
  return out;
}

function start(cmd) {
  httpServer = http.createServer();
  io = new Server(httpServer, {
    path: '/klv_ws/socket.io',
    transports: ['polling', 'websocket'],
    maxHttpBufferSize: 8e6,
    allowRequest: (req, callback) => {
      const url = new URL(req.url, 'http://x');
      if (!url.searchParams.get('sid')) handshakes.push({ at: now(), transport: url.searchParams.get('transport') });
      callback(null, true);
    },
  });
  // The host serves the endpoint as a path prefix, with or without the
  // trailing slash that the npm server insists on; the peer sends none.
  const fix = (req) => {
    if (req.url.startsWith('/klv_ws/socket.io?')) req.url = req.url.replace('/klv_ws/socket.io?', '/klv_ws/socket.io/?');
  };
  httpServer.prependListener('request', fix);
  httpServer.prependListener('upgrade', fix);
  const nsp = io.of('/klv');
  nsp.use((socket, next) => {
    const auth = socket.handshake.auth;
    const accepted = !refusing && authOk(auth, cmd.secret, cmd.label);
    attempts.push({ at: now(), auth, accepted });
    if (accepted) return next();
    next(new Error('unauthorized'));
  });
  nsp.on('connection', (socket) => {
    connections.push({ at: now(), seq: ++seq, sid: socket.id, transport: socket.conn.transport.name });
    socket.on('disconnect', (reason) => disconnects.push({ at: now(), seq: ++seq, sid: socket.id, reason }));
    socket.on('klv_peer_notification', (n) => notes.push(summary(n)));
  });
  return new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(cmd.port || 0, '127.0.0.1', () => resolve({ port: httpServer.address().port }));
  });
}

function sockets() { return [...io.of('/klv').sockets.values()]; }

async function request(cmd) {
  const args = cmd.arg === undefined ? [] : [cmd.arg];
  if (!cmd.ack) {
    for (const s of sockets()) s.emit('klv_peer_request', ...args);
    return {};
  }
  const [socket] = sockets();
  if (!socket) throw new Error('no peer connected');
  const reply = await new Promise((resolve) => {
    socket.timeout(cmd.timeout || 10000).emit('klv_peer_request', ...args, (err, answer) => {
      resolve(err ? { timeout: err.message } : answer);
    });
  });
  return { reply };
}

async function stop() {
  if (!io) return {};
  const closing = io;
  io = null;
  closing.disconnectSockets(true);
  await new Promise((resolve) => closing.close(() => resolve()));
  return {};
}

serve({
  start,
  refuse: (cmd) => { refusing = !!cmd.on; return {}; },
  subscribe: (cmd) => { for (const s of sockets()) s.emit('klv_peer_subscriptions', cmd.arg); return {}; },
  request,
  kick: () => { for (const s of sockets()) s.disconnect(true); return {}; },
  stop,
  log: (cmd) => ({
    attempts, connections, disconnects, handshakes, seq,
    notes: notes.filter((n) => n.seq > (cmd.since || 0)),
  }),
}, stop);
