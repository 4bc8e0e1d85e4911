// Plays one scenario against a bare Socket.IO server with the real client and
// prints what it saw as one JSON object.
//   node chat_client.js <port> <json|msgpack> <websocket|polling,websocket>
const path = require('path');
const peers = path.join(__dirname, '..', '..', 'peers', 'node_modules');
const { io } = require(path.join(peers, 'socket.io-client'));

const [port, parserName, transports] = process.argv.slice(2);
const opts = { transports: transports.split(','), forceNew: true, reconnection: false };
if (parserName === 'msgpack') opts.parser = require(path.join(peers, 'socket.io-msgpack-parser'));
const url = `http://127.0.0.1:${port}`;
const out = {};
const done = (code = 0) => { console.log(JSON.stringify(out)); process.exit(code); };
setTimeout(() => { out.error = 'timed out'; done(1); }, 15000);

const root = io(url + '/', opts);
const chat = root.io.socket('/chat');
const chat2 = root.io.socket('/chat');  // the same namespace twice from one manager is one socket
const nope = root.io.socket('/nope');
nope.on('connect_error', (e) => { out.nope = e.message; });
nope.connect();

chat.on('news', (x) => { out.news = x; });
// A second client on its own Engine.IO session: broadcasts reach it too.
const other = io(url + '/chat', opts);
other.on('news', (x) => { out.otherNews = x; });
const otherReady = new Promise((resolve) => other.once('connect', resolve));
chat.on('server_ask', (n, cb) => cb('answer-' + n));
const drops = [];
chat.on('drop', (i) => drops.push(i));
chat.on('connect', async () => {
  try {
    out.sameSocket = chat === chat2;
    out.echo = await chat.timeout(3000).emitWithAck('echo', { text: 'héllo', n: 1 });
    out.binaryEcho = await chat.timeout(3000).emitWithAck('echo', Buffer.from([1, 2, 3]));
    out.binaryEcho.echo = Array.from(out.binaryEcho.echo);
    await otherReady;
    const heard = new Promise((resolve) => other.once('news', resolve));
    chat.emit('shout', { seq: 1 });
    await heard;
    const answered = new Promise((resolve) => chat.once('got_answer', resolve));
    chat.emit('ask_me');
    out.gotAnswer = await answered;
    out.flood = await chat.timeout(5000).emitWithAck('flood', 50);
    await new Promise((r) => setTimeout(r, 300));
    out.drops = drops.length;
    out.transport = root.io.engine.transport.name;
    const gone = new Promise((resolve) => chat.once('disconnect', resolve));
    chat.emit('kick');
    out.kickReason = await gone;
    // The server recorded why the socket left.
    await new Promise((r) => setTimeout(r, 100));
    out.reasons = await root.timeout(3000).emitWithAck('reasons');
    root.disconnect();
    other.disconnect();
    done(0);
  } catch (e) {
    out.error = String(e && e.message || e);
    done(1);
  }
});
chat.connect();
