// The reference for the HTTP/2 benchmark: Node's own http2 server (h2c,
// prior knowledge) serving the two responses under measurement, with the
// bytes zel-server sends for them. Prints "listening <port>" when ready.
//
//   node reference_server.js PORT HEALTH_BODY_FILE STATIC_FILE [file|memory]
'use strict';

const fs = require('fs');
const http2 = require('http2');

const [port, healthFile, staticFile, mode] = process.argv.slice(2);
// "memory": the file's bytes read once at start, the floor of what serving it can cost.
const fromMemory = mode === 'memory';
const health = fs.readFileSync(healthFile);
const data = fs.readFileSync(staticFile);
const mtime = fs.statSync(staticFile).mtime.toUTCString();

const server = http2.createServer({ settings: { maxConcurrentStreams: 100 } });
server.on('stream', (stream, headers) => {
  const path = headers[':path'];
  if (path === '/api/health') {
    stream.respond({ ':status': 200, 'content-type': 'application/json', 'content-length': health.length });
    stream.end(health);
  } else if (path === '/static/data.bin' && fromMemory) {
    stream.respond({
      ':status': 200, 'content-type': 'application/octet-stream', 'content-length': data.length,
      'last-modified': mtime, 'accept-ranges': 'bytes',
    });
    stream.end(data);
  } else if (path === '/static/data.bin') {
    // Node's own file path: open, fstat and send from the descriptor, per request.
    stream.respondWithFile(staticFile, { 'content-type': 'application/octet-stream', 'accept-ranges': 'bytes' }, {
      statCheck: (stat, headers) => { headers['last-modified'] = stat.mtime.toUTCString(); },
      onError: () => { stream.respond({ ':status': 404 }); stream.end(); },
    });
  } else {
    stream.respond({ ':status': 404 });
    stream.end();
  }
});
server.on('sessionError', () => {});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write(`listening ${port}\n`));
