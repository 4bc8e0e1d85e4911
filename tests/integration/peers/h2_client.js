// HTTP/2 client peer (Node's own http2 module, prior knowledge over
// cleartext) for the Python integration tests; speaks the command loop of
// commands.js. Several sessions, each under a name, may be open.
//
//   connect  {name, port}                       -> {settings}: the server's SETTINGS
//   request  {name, method?, path, headers?, body?, body64?, count_only?}
//                                               -> {status, headers, body64 | bytes, ms}
//   start    {name, ticket, ...request}         starts a request, answers at once
//   reset    {ticket}                           resets a started request's stream (CANCEL)
//   result   {ticket, timeout?}                 -> what `request` answers, once the
//                                               started request has ended
//   batch    {name, requests: [request...]}     all at once on one session
//                                               -> {results: [...]} in order
//   reset_flood {name, count, path?}            opens `count` streams and resets each at
//                                               once, as fast as it can
//                                               -> {sent, goaway, closed}
//   state    {name}                             -> {goaways: [codes], closed}
//   close    {name?}                            closes one session, or all and exits
//
// A request result carries `error` (and `code`, the RST_STREAM code) when the
// stream failed; `ms` is the time from the request to the end of its body.

'use strict';

const http2 = require('http2');
const { reply, serve } = require('./commands');

const sessions = new Map();  // name -> {session, goaways, closed}
const tickets = new Map();   // ticket -> promise of a result
const started = new Map();   // ticket -> its stream, while it runs

function connect(cmd) {
  return new Promise((resolve, reject) => {
    const entry = { goaways: [], closed: false };
    const session = http2.connect(`http://127.0.0.1:${cmd.port}`, {
      // The server's limits are under test, not Node's own.
      peerMaxConcurrentStreams: 1000,
      maxSessionMemory: 1000,
    });
    entry.session = session;
    session.on('goaway', (code) => entry.goaways.push(code));
    session.on('close', () => { entry.closed = true; });
    session.on('error', () => {});
    session.once('remoteSettings', (settings) => {
      sessions.set(cmd.name || 'main', entry);
      resolve({ settings });
    });
    session.once('error', reject);
  });
}

function entryOf(cmd) {
  const entry = sessions.get(cmd.name || 'main');
  if (!entry) throw new Error(`no session ${cmd.name || 'main'}`);
  return entry;
}

function request(cmd, onStream = () => {}) {
  const { session } = entryOf(cmd);
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const headers = Object.assign({ ':method': cmd.method || 'GET', ':path': cmd.path }, cmd.headers || {});
    let req;
    try {
      req = session.request(headers, { endStream: !(cmd.body !== undefined || cmd.body64 !== undefined) });
    } catch (err) {
      resolve({ error: err.message });
      return;
    }
    onStream(req);
    const chunks = [];
    let bytes = 0;
    let head = null;
    req.on('response', (h) => { head = h; });
    req.on('data', (chunk) => {
      bytes += chunk.length;
      if (!cmd.count_only) chunks.push(chunk);
    });
    const finish = (extra) => {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      const out = { ms };
      if (head) {
        out.status = head[':status'];
        out.headers = Object.fromEntries(Object.entries(head).filter(([k]) => !k.startsWith(':')));
      }
      if (cmd.count_only) out.bytes = bytes;
      else out.body64 = Buffer.concat(chunks).toString('base64');
      resolve(Object.assign(out, extra));
    };
    req.on('end', () => finish({}));
    req.on('error', (err) => finish({ error: err.message, code: req.rstCode }));
    req.on('close', () => {
      if (req.rstCode && req.rstCode !== http2.constants.NGHTTP2_NO_ERROR) finish({ error: 'reset', code: req.rstCode });
    });
    if (cmd.body !== undefined) req.end(cmd.body);
    else if (cmd.body64 !== undefined) req.end(Buffer.from(cmd.body64, 'base64'));
  });
}

async function resetFlood(cmd) {
  const entry = entryOf(cmd);
  const { session } = entry;
  let sent = 0;
  for (let i = 0; i < cmd.count && !entry.closed && entry.goaways.length === 0; i++) {
    let req;
    try {
      req = session.request({ ':method': 'GET', ':path': cmd.path || '/api/health' });
    } catch (err) {
      break;
    }
    req.on('error', () => {});
    // Reset at once: HEADERS and RST_STREAM leave together.
    req.close(http2.constants.NGHTTP2_CANCEL);
    sent++;
    if (i % 50 === 49) await new Promise((r) => setImmediate(r));
  }
  const deadline = Date.now() + 5000;
  while (!entry.closed && entry.goaways.length === 0 && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
  }
  return { sent, goaway: entry.goaways[0], closed: entry.closed };
}

serve({
  connect,
  request,
  start: async (cmd) => {
    tickets.set(cmd.ticket, request(cmd, (req) => started.set(cmd.ticket, req)));
    return {};
  },
  reset: async (cmd) => {
    const req = started.get(cmd.ticket);
    if (!req) throw new Error(`no ticket ${cmd.ticket}`);
    req.close(http2.constants.NGHTTP2_CANCEL);
    return {};
  },
  result: async (cmd) => {
    const pending = tickets.get(cmd.ticket);
    if (!pending) throw new Error(`no ticket ${cmd.ticket}`);
    const timer = new Promise((r) => setTimeout(() => r({ error: 'no result in time' }), cmd.wait_ms || 15000));
    const out = await Promise.race([pending, timer]);
    tickets.delete(cmd.ticket);
    return out;
  },
  batch: async (cmd) => ({
    results: await Promise.all(cmd.requests.map((r) => request(Object.assign({ name: cmd.name }, r)))),
  }),
  reset_flood: resetFlood,
  state: async (cmd) => {
    const entry = entryOf(cmd);
    return { goaways: entry.goaways, closed: entry.closed };
  },
  close: async (cmd) => {
    const names = cmd.name ? [cmd.name] : [...sessions.keys()];
    for (const name of names) {
      const entry = sessions.get(name);
      if (entry) entry.session.destroy();
      sessions.delete(name);
    }
    if (!cmd.name) setTimeout(() => process.exit(0), 50);
    return {};
  },
});
