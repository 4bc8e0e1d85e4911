// Drives the npm socket.io-client against a running server for the Python
// integration tests. Commands arrive as JSON lines on stdin, each with an
// "id" and an "op"; every command is answered by one JSON line on stdout
// carrying the same "id". Commands run concurrently, so a test may wait for
// one thing while doing another.
//
//   open     {url, parser: "json"|"msgpack", transports?}
//   connect  {nsp, auth?, timeout?}        -> {connected, sid} | {error, data}
//   emit     {nsp, event, args, ack_timeout?}  -> {ack} | {timeout: true}
//   burst    {calls: [{nsp, event, args}], ack_timeout?} -> {acks} (same order, null: no ack)
//   watch    {nsp}                         starts recording events received on nsp
//   events   {nsp}                         -> {events, disconnects}
//   state    {}                            -> {transport, engine_id, upgraded, pings, sockets}
//   disconnect {nsp}                       -> {connected} after the client left the namespace
//   emit_and_leave {nsp, event, args}      emits (an ack asked for, never awaited), then leaves the
//                                          namespace at once: the server reads the event first
//   close    {}                            closes the manager and exits

'use strict';

const path = require('path');
const { reply, serve } = require('./commands');

const modules = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const { Manager } = require(path.join(modules, 'socket.io-client'));
const msgpackParser = require(path.join(modules, 'socket.io-msgpack-parser'));

let manager = null;
const sockets = new Map();   // nsp -> Socket
const watched = new Map();   // nsp -> {events: [], disconnects: []}
const engineLog = { upgraded: null, pings: [], closes: [] };
const started = Date.now();

function socketFor(nsp) {
  const s = sockets.get(nsp);
  if (!s) throw new Error(`no socket for ${nsp}`);
  return s;
}

function open(cmd) {
  const opts = {
    path: '/socket.io',
    reconnection: false,
    autoConnect: true,
    transports: cmd.transports || ['polling', 'websocket'],
    timeout: 10000,
  };
  if (cmd.parser === 'msgpack') opts.parser = msgpackParser;
  manager = new Manager(cmd.url, opts);
  manager.on('open', () => {
    const engine = manager.engine;
    engine.on('upgrade', (transport) => { engineLog.upgraded = transport.name; });
    engine.on('ping', () => { engineLog.pings.push(Date.now() - started); });
    engine.on('close', (reason) => { engineLog.closes.push({ at: Date.now() - started, reason }); });
  });
  return {};
}

function record(nsp) {
  let w = watched.get(nsp);
  if (!w) {
    w = { events: [], disconnects: [] };
    watched.set(nsp, w);
  }
  return w;
}

// The manager's sockets connect by themselves (autoConnect); asking the
// manager again for a socket that left its namespace connects it again.
function connect(cmd) {
  return new Promise((resolve) => {
    const known = sockets.get(cmd.nsp);
    let timer = null;
    const onConnect = () => { done({ connected: true, sid: socket.id }); };
    const onError = (err) => { done({ error: err.message, data: err.data === undefined ? null : err.data }); };
    const done = (result) => {
      clearTimeout(timer);
      socket.off('connect', onConnect);
      socket.off('connect_error', onError);
      resolve(result);
    };
    const socket = known || manager.socket(cmd.nsp, cmd.auth ? { auth: cmd.auth } : {});
    socket.on('connect', onConnect);
    socket.on('connect_error', onError);
    timer = setTimeout(() => done({ error: 'timeout' }), cmd.timeout || 5000);
    if (!known) {
      sockets.set(cmd.nsp, socket);
      socket.on('disconnect', (reason) => { record(cmd.nsp).disconnects.push({ at: Date.now() - started, reason }); });
    } else {
      manager.socket(cmd.nsp);
    }
  });
}

async function emit(cmd) {
  const socket = socketFor(cmd.nsp);
  try {
    const ack = await socket.timeout(cmd.ack_timeout || 5000).emitWithAck(cmd.event, ...(cmd.args || []));
    return { ack };
  } catch (err) {
    return { timeout: true, message: err.message };
  }
}

// Emits every call at once; calls are {nsp, event, args}. Each result is the
// ack's argument, or null when none came within ack_timeout.
async function burst(cmd) {
  const pending = cmd.calls.map((c) =>
    socketFor(c.nsp).timeout(cmd.ack_timeout || 5000).emitWithAck(c.event, ...c.args).then((a) => a, () => null));
  return { acks: await Promise.all(pending) };
}

function watch(cmd) {
  const socket = socketFor(cmd.nsp);
  const w = record(cmd.nsp);
  socket.onAny((event, ...args) => { w.events.push({ at: Date.now() - started, event, args }); });
  return {};
}

function events(cmd) {
  return watched.get(cmd.nsp) || { events: [], disconnects: [] };
}

function state() {
  const engine = manager && manager.engine;
  const out = {};
  for (const [nsp, s] of sockets) out[nsp] = s.connected;
  return {
    transport: engine && engine.transport ? engine.transport.name : null,
    engine_id: engine ? engine.id : null,
    ready_state: engine ? engine.readyState : null,
    upgraded: engineLog.upgraded,
    pings: engineLog.pings,
    closes: engineLog.closes,
    now: Date.now() - started,
    sockets: out,
  };
}

function disconnect(cmd) {
  const socket = socketFor(cmd.nsp);
  socket.disconnect();
  return { connected: socket.connected };
}

function emit_and_leave(cmd) {
  const socket = socketFor(cmd.nsp);
  socket.timeout(1000).emitWithAck(cmd.event, ...(cmd.args || [])).catch(() => {});
  socket.disconnect();
  return { connected: socket.connected };
}

const ops = { open, connect, emit, burst, watch, events, state, disconnect, emit_and_leave };

serve(ops, async () => { if (manager && manager.engine) manager.engine.close(); });
