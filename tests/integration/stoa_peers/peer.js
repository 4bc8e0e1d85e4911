// A message-log client for the integration tests: a raw WebSocket on "/ws"
// (npm ws) or a Socket.IO client on "/appserver" (socket.io-client, with the
// JSON or the MessagePack parser). Commands arrive as JSON lines on stdin,
// each with an "id"; each is answered by one JSON line with the same "id".
//
//   ws       {url}                                   -> {open}
//   send     {text}                                  sends a text frame
//   frames   {}                                      -> {frames, closed}
//   sio      {url, parser, transports}               -> {connected, sid} | {error}
//   emit     {event, args, ack, ack_timeout?}        -> {ack} | {timeout} | {} (ack false)
//   events   {}                                      -> {events}: "stoa_message" arguments in arrival order
//   close    {}                                      closes and exits

'use strict';

const path = require('path');
const readline = require('readline');

const modules = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const WebSocket = require(path.join(modules, 'ws'));
const { io } = require(path.join(modules, 'socket.io-client'));
const msgpackParser = require(path.join(modules, 'socket.io-msgpack-parser'));

let ws = null;
const frames = [];
let wsClosed = null;
let socket = null;
const events = [];

function reply(id, body) {
  process.stdout.write(JSON.stringify(Object.assign({ id }, body)) + '\n');
}

const ops = {
  ws(cmd) {
    return new Promise((resolve) => {
      ws = new WebSocket(cmd.url);
      ws.on('open', () => resolve({ open: true }));
      ws.on('message', (data, isBinary) => frames.push({ text: data.toString(), binary: isBinary }));
      ws.on('close', (code) => { wsClosed = code; });
      ws.on('error', (err) => resolve({ error: err.message }));
    });
  },
  send(cmd) {
    ws.send(cmd.text);
    return {};
  },
  frames() {
    return { frames, closed: wsClosed };
  },
  sio(cmd) {
    return new Promise((resolve) => {
      const opts = { path: '/socket.io', reconnection: false, transports: cmd.transports || ['websocket'] };
      if (cmd.parser === 'msgpack') opts.parser = msgpackParser;
      socket = io(cmd.url + '/appserver', opts);
      socket.on('stoa_message', (...args) => events.push(args));
      socket.on('connect', () => resolve({ connected: true, sid: socket.id }));
      socket.on('connect_error', (err) => resolve({ error: err.message }));
    });
  },
  async emit(cmd) {
    if (!cmd.ack) {
      socket.emit(cmd.event, ...(cmd.args || []));
      return {};
    }
    try {
      const ack = await socket.timeout(cmd.ack_timeout || 5000).emitWithAck(cmd.event, ...(cmd.args || []));
      return { ack };
    } catch (err) {
      return { timeout: true };
    }
  },
  events() {
    return { events };
  },
};

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', async (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.op === 'close') {
    if (ws) ws.close();
    if (socket) socket.close();
    reply(cmd.id, {});
    setTimeout(() => process.exit(0), 50);
    return;
  }
  try {
    reply(cmd.id, await ops[cmd.op](cmd));
  } catch (err) {
    reply(cmd.id, { fault: err.message });
  }
});
rl.on('close', () => process.exit(0));
