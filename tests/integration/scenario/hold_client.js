// Sends many "hold" events at once to "/chat" of the scenario server, each
// running a while on the server, and prints what came back as one JSON object:
// the acknowledgements in the order they arrived and the server's record of
// the order the handlers started in and how many ran at once.
//   node hold_client.js <port> <json|msgpack> <transports> <count> <hold ms>
const path = require('path');
const peers = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const { io } = require(path.join(peers, 'socket.io-client'));

const [port, parserName, transports, count, holdMs] = process.argv.slice(2);
const opts = { transports: transports.split(','), forceNew: true, reconnection: false };
if (parserName === 'msgpack') opts.parser = require(path.join(peers, 'socket.io-msgpack-parser'));
const out = { acks: [] };
const done = (code) => { console.log(JSON.stringify(out)); process.exit(code); };
setTimeout(() => { out.error = 'timed out'; done(1); }, 25000);

const chat = io(`http://127.0.0.1:${port}/chat`, opts);
let finished = false;
chat.on('disconnect', (reason) => { if (!finished) out.disconnect = reason; });
chat.on('connect', async () => {
  try {
    const pending = [];
    for (let seq = 0; seq < Number(count); seq++) {
      pending.push(chat.timeout(20000).emitWithAck('hold', seq, Number(holdMs)).then((ack) => out.acks.push(ack)));
    }
    await Promise.all(pending);
    out.stats = await chat.timeout(3000).emitWithAck('hold_stats');
    out.transport = chat.io.engine.transport.name;
    finished = true;
    chat.disconnect();
    done(0);
  } catch (e) {
    out.error = String((e && e.message) || e);
    done(1);
  }
});
