#!/usr/bin/env node
// The file browser benchmark's client: one websocket client on "/rpc/ui"
// sends each request twice, one after the other (the first warms the disk
// cache and the server), and times the second from the emit to its
// acknowledgement, decoding included.
//
//   node client.js URL PARSER REQUESTS_JSON
//
// REQUESTS_JSON is an array of {"method", "params"}. Prints one JSON line:
// an array of {"ms", "items", "error"} in request order.
'use strict';

const { connect, exitOnConnectError, nowMs, out } = require('../node/common');

const [url, parserName, requestsText] = process.argv.slice(2);
const requests = JSON.parse(requestsText);
const socket = exitOnConnectError(connect(url + '/rpc/ui', parserName));
let nextId = 1;

function call(request) {
  return new Promise((resolve) => {
    const t0 = nowMs();
    socket.timeout(120000).emit('rpc', { jsonrpc: '2.0', id: nextId++, ...request }, (err, answer) => {
      const ms = nowMs() - t0;
      if (err) resolve({ ms, items: null, error: 'timeout' });
      else if (answer.error) resolve({ ms, items: null, error: answer.error.message });
      else resolve({ ms, items: answer.result.items.length, error: null });
    });
  });
}

socket.on('connect', async () => {
  const results = [];
  for (const request of requests) {
    await call(request);
    results.push(await call(request));
  }
  out(results);
  socket.close();
  process.exit(0);
});
