// Drives transcript WebSocket clients (npm ws, MessagePack by notepack.io)
// for the Python integration tests. Commands arrive as JSON lines on stdin,
// each with an "id" and an "op"; each is answered by one JSON line on stdout
// with the same "id". Several sockets, each under a name, may be open.
//
//   open   {name, url}                          -> {opened: true} | {error}
//   send   {name, frame?, raw?, text?}          frame: [tag, payload] as a client frame
//                                               raw: base64 bytes sent as one binary message
//                                               text: sent as one text message
//   take   {name, count?, timeout?}             -> {frames, closed}: waits until `count`
//                                               frames arrived (default 1), the socket
//                                               closed, or `timeout` ms passed (5000);
//                                               returns and forgets what arrived
//   close  {name?}                              closes one socket, or all and exits
//
// A frame is {kind: "binary"|"text", flags, tag, payload, bytes}; a binary
// frame with flags 1 is gunzipped before it is decoded.

'use strict';

const path = require('path');
const { reply, serve } = require('./commands');
const zlib = require('zlib');

const modules = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const WebSocket = require(path.join(modules, 'ws'));
const notepack = require(path.join(modules, 'notepack.io'));

const sockets = new Map();  // name -> {ws, frames, closed, waiters}

function decode(data, isBinary) {
  if (!isBinary) return { kind: 'text', text: data.toString('utf8') };
  const bytes = Buffer.from(data);
  const frame = { kind: 'binary', flags: bytes[1], bytes: bytes.length };
  let body = bytes.subarray(2);
  if (bytes[1] === 1) body = zlib.gunzipSync(body);
  const value = notepack.decode(body);
  frame.tag = value[0];
  frame.payload = value[1];
  return frame;
}

function wake(entry) {
  const waiters = entry.waiters;
  entry.waiters = [];
  for (const w of waiters) w();
}

function open(cmd) {
  return new Promise((resolve) => {
    const ws = new WebSocket(cmd.url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
    const entry = { ws, frames: [], closed: false, closeCode: null, waiters: [] };
    sockets.set(cmd.name, entry);
    ws.on('open', () => resolve({ opened: true }));
    ws.on('message', (data, isBinary) => {
      try {
        entry.frames.push(decode(data, isBinary));
      } catch (err) {
        entry.frames.push({ kind: 'undecodable', error: String(err) });
      }
      wake(entry);
    });
    ws.on('close', (code) => {
      entry.closed = true;
      entry.closeCode = code;
      wake(entry);
    });
    ws.on('error', (err) => {
      if (ws.readyState !== WebSocket.OPEN) resolve({ error: String(err) });
    });
  });
}

function send(cmd) {
  const entry = sockets.get(cmd.name);
  if (!entry) throw new Error(`no socket ${cmd.name}`);
  if (cmd.text !== undefined) {
    entry.ws.send(cmd.text, { binary: false });
  } else if (cmd.raw !== undefined) {
    entry.ws.send(Buffer.from(cmd.raw, 'base64'), { binary: true });
  } else {
    const body = notepack.encode(cmd.frame);
    entry.ws.send(Buffer.concat([Buffer.from([1, 0]), body]), { binary: true });
  }
  return {};
}

function take(cmd) {
  const entry = sockets.get(cmd.name);
  if (!entry) throw new Error(`no socket ${cmd.name}`);
  const count = cmd.count === undefined ? 1 : cmd.count;
  const timeout = cmd.timeout === undefined ? 5000 : cmd.timeout;
  return new Promise((resolve) => {
    let timer = null;
    const check = () => {
      if (entry.frames.length >= count || entry.closed) {
        clearTimeout(timer);
        const frames = entry.frames;
        entry.frames = [];
        resolve({ frames, closed: entry.closed, close_code: entry.closeCode });
        return true;
      }
      return false;
    };
    if (check()) return;
    timer = setTimeout(() => {
      entry.waiters = entry.waiters.filter((w) => w !== onWake);
      const frames = entry.frames;
      entry.frames = [];
      resolve({ frames, closed: entry.closed, close_code: entry.closeCode });
    }, timeout);
    const onWake = () => { if (!check()) entry.waiters.push(onWake); };
    entry.waiters.push(onWake);
  });
}

function close(cmd) {
  if (cmd.name !== undefined) {
    const entry = sockets.get(cmd.name);
    if (entry) entry.ws.terminate();
    sockets.delete(cmd.name);
    return {};
  }
  for (const entry of sockets.values()) entry.ws.terminate();
  setImmediate(() => process.exit(0));
  return {};
}

const ops = { open, send, take, close };

serve(ops);
