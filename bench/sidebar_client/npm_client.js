// The reference client of the sidebar client benchmark: npm
// socket.io-client@4 (WebSocket only) sending "rpc" requests with
// acknowledgements, `inflight` at a time, for `seconds` after `warmup`.
// Prints "measuring" when the measured window opens and one JSON line of
// results when it closes: {count, seconds, p50_us, p99_us, cpu_s}.
//
//   node npm_client.js <node_modules> <url> <inflight> <seconds> <warmup>

'use strict';

const path = require('path');

const [modules, url, inflightArg, secondsArg, warmupArg] = process.argv.slice(2);
const { io } = require(path.join(modules, 'socket.io-client'));
const inflight = Number(inflightArg);
const seconds = Number(secondsArg);
const warmup = Number(warmupArg);

const socket = io(url + '/sidebar_ipc', {
  path: '/ui_ipc_ws/socket.io/', transports: ['websocket'], reconnection: false,
  query: { app_id: 'file_editor_cm6', source: 'appserver' },
});

function request() {
  return { jsonrpc: '2.0', id: 'zel-rs-sidebar-' + Date.now(), method: 'sidebar.window.state.update',
    params: { focused: true, window_id: 'w1', path: '/work/project/src/main.rs' } };
}

socket.on('connect', async () => {
  let measuring = false;
  let stop = false;
  const latencies = [];
  let cpu0 = null;
  let t0 = 0;
  async function worker() {
    while (!stop) {
      const start = process.hrtime.bigint();
      await socket.timeout(5000).emitWithAck('rpc', request());
      if (measuring) latencies.push(Number(process.hrtime.bigint() - start) / 1000);
    }
  }
  const workers = [];
  for (let i = 0; i < inflight; i++) workers.push(worker());
  await new Promise((r) => setTimeout(r, warmup * 1000));
  measuring = true;
  cpu0 = process.cpuUsage();
  t0 = process.hrtime.bigint();
  process.stdout.write('measuring\n');
  await new Promise((r) => setTimeout(r, seconds * 1000));
  measuring = false;
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  stop = true;
  await Promise.all(workers);
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] : 0;
  process.stdout.write(JSON.stringify({ count: latencies.length, seconds: elapsed, p50_us: pick(0.5),
    p99_us: pick(0.99), cpu_s: (cpu.user + cpu.system) / 1e6 }) + '\n');
  socket.disconnect();
  process.exit(0);
});
socket.on('connect_error', (err) => { process.stderr.write('connect_error: ' + err.message + '\n'); process.exit(1); });
