// A plain TCP listener standing in for the host framework's readiness
// endpoint in the Python integration tests. It keeps the bytes of every
// connection as they arrived and answers each as scripted, so a test sees the
// request exactly as written and can make the host misbehave. Node's own `net`
// only: no HTTP parser between the server under test and the bytes.
//
// Commands arrive as JSON lines on stdin ({id, op, ...}); each is answered by
// one JSON line on stdout with the same id.
//
//   listen    {}                                      -> {port}   (127.0.0.1, a free port)
//   script    {mode: "reply"|"silent", reply?, pad?}  answers of later connections:
//             "reply" writes `reply` (latin1) and `pad` bytes of "x" once the
//             request is complete, then closes; "silent" never answers and
//             keeps the connection open until the client closes it
//   received  {}  -> {connections: [{at, bytes (base64), closed_at (null while open)}]}
//                 times in ms since the listener started
//   close     {}  stops listening and exits

'use strict';

const net = require('net');
const { reply, serve } = require('./commands');

const started = Date.now();
const connections = [];
let server = null;
let script = { mode: 'reply', reply: 'HTTP/1.1 204 No Content\r\n\r\n', pad: 0 };

// Complete once the headers and Content-Length bytes of body are in.
function requestComplete(bytes) {
  const end = bytes.indexOf('\r\n\r\n');
  if (end < 0) return false;
  const head = bytes.subarray(0, end).toString('latin1');
  const length = /\r\ncontent-length:[ \t]*(\d+)/i.exec(head);
  return bytes.length >= end + 4 + (length ? parseInt(length[1], 10) : 0);
}

function onConnection(socket) {
  const answer = script;  // the script in force when the connection came
  const conn = { at: Date.now() - started, chunks: [], closed_at: null, answered: false };
  connections.push(conn);
  socket.on('data', (chunk) => {
    conn.chunks.push(chunk);
    if (conn.answered || !requestComplete(Buffer.concat(conn.chunks))) return;
    conn.answered = true;
    if (answer.mode === 'silent') return;
    socket.end(Buffer.concat([Buffer.from(answer.reply || '', 'latin1'), Buffer.alloc(answer.pad || 0, 'x')]));
  });
  socket.on('error', () => {});
  socket.on('close', () => { conn.closed_at = Date.now() - started; });
}

function listen() {
  return new Promise((resolve, reject) => {
    server = net.createServer(onConnection);
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port }));
  });
}

const ops = {
  listen,
  script: (cmd) => {
    script = { mode: cmd.mode || 'reply', reply: cmd.reply || '', pad: cmd.pad || 0 };
    return {};
  },
  received: () => ({
    connections: connections.map((c) => ({
      at: c.at,
      bytes: Buffer.concat(c.chunks).toString('base64'),
      closed_at: c.closed_at,
    })),
  }),
  close: () => {
    if (server) server.close();
    setImmediate(() => process.exit(0));
    return {};
  },
};

serve(ops);
