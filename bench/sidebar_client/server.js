// The host's side of the sidebar client benchmark: an npm socket.io@4 server
// (JSON parser, WebSocket only) on the host's path and namespace, whose "rpc"
// handler acknowledges at once with a JSON-RPC envelope, as a host does.
//
//   node server.js <node_modules> <port>     prints "ready" once listening

'use strict';

const http = require('http');
const path = require('path');

const [modules, port] = process.argv.slice(2);
const { Server } = require(path.join(modules, 'socket.io'));

const server = http.createServer();
const io = new Server(server, { path: '/ui_ipc_ws/socket.io/', transports: ['websocket'] });
io.of('/sidebar_ipc').on('connection', (socket) => {
  socket.on('rpc', (request, ack) => {
    if (typeof ack === 'function') ack({ jsonrpc: '2.0', id: request && request.id, result: { ok: true } });
  });
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('ready\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
