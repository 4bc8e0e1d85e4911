// The command loop every Node test peer speaks with harness.NodePeer: one
// JSON command per line on stdin ({"id", "op", ...}), one JSON reply per line
// on stdout ({"id", ...result}, or {"id", "fault"} when the op threw). A
// "close" op of the peer's own runs like any other; without one, "close"
// awaits `onClose`, answers and exits. The peer exits when stdin ends.
'use strict';

const readline = require('readline');

function reply(id, body) {
  process.stdout.write(JSON.stringify(Object.assign({ id }, body)) + '\n');
}

function serve(ops, onClose = async () => {}) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    if (!line.trim()) return;
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch (err) {
      reply(null, { fault: `bad command: ${err.message}` });
      return;
    }
    if (cmd.op === 'close' && !ops.close) {
      await onClose();
      reply(cmd.id, {});
      setTimeout(() => process.exit(0), 50);
      return;
    }
    try {
      const fn = ops[cmd.op];
      if (!fn) throw new Error(`unknown op ${cmd.op}`);
      reply(cmd.id, await fn(cmd));
    } catch (err) {
      reply(cmd.id, { fault: err && err.message !== undefined ? err.message : String(err) });
    }
  });
  rl.on('close', () => process.exit(0));
}

module.exports = { reply, serve };
