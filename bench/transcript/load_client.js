// Load generator of the transcript benchmark: opens CLIENTS transcript
// sockets that follow one conversation and counts the events (tag 6) they
// receive. Prints "ready" once every hello was answered, then
// "count <events across its sockets> <fewest events on one socket>" each
// time the fewest grew by 32 and every 5 ms, and a last count when stdin
// says "stop" (or closes).
//
// Usage: node load_client.js URL CLIENTS CONVERSATION PREFIX

'use strict';

const { commands, peer } = require('../node/common');

const WebSocket = peer('ws');
const notepack = peer('notepack.io');

const [url, clientsArg, conversation, prefix] = process.argv.slice(2);
const clients = Number(clientsArg);
const counts = new Array(clients).fill(0);
const sockets = [];
let ready = 0;
let failed = false;

let reported = 0;  // the fewest count last reported

function fewestCount() {
  let fewest = Infinity;
  for (const c of counts) fewest = Math.min(fewest, c);
  return fewest;
}

function report() {
  let total = 0;
  for (const c of counts) total += c;
  reported = fewestCount();
  process.stdout.write(`count ${total} ${reported}\n`);
}

for (let i = 0; i < clients; ++i) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  sockets.push(ws);
  ws.on('open', () => {
    const hello = notepack.encode([1, { protocol: 1, client_id: `${prefix}-${i}`, conversation_id: conversation }]);
    ws.send(Buffer.concat([Buffer.from([1, 0]), hello]));
  });
  ws.on('message', (data) => {
    const bytes = Buffer.from(data);
    // Events are small and never gzipped; only the tag is read, as a
    // client that hands the payload on would.
    const tag = notepack.decode(bytes.subarray(2))[0];
    if (tag === 6) {
      counts[i] += 1;
      // The publisher keeps a bounded number of events ahead of the slowest
      // follower: tell it as soon as that follower moved on a little.
      if (counts[i] - reported >= 32 && fewestCount() - reported >= 32) report();
    } else if (tag === 2) {
      if (++ready === clients) process.stdout.write('ready\n');
    } else if (tag === 255) {
      failed = true;
      process.stderr.write(`socket ${i}: error frame ${JSON.stringify(notepack.decode(bytes.subarray(2)))}\n`);
    }
  });
  ws.on('error', (err) => process.stderr.write(`socket ${i}: ${err}\n`));
}

const timer = setInterval(report, 5);

function stop() {
  clearInterval(timer);
  report();
  for (const ws of sockets) ws.terminate();
  process.exit(failed ? 1 : 0);
}

commands((command) => {
  if (command === 'stop') stop();
}, stop);
