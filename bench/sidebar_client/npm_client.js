// The reference client of the sidebar client benchmark: npm
// socket.io-client@4 (WebSocket only) sending "rpc" requests with
// acknowledgements, `inflight` at a time, for `seconds` after `warmup`.
// Prints "measuring" when the measured window opens and one JSON line of
// results when it closes: {count, seconds, p50_us, p99_us, cpu_s}.
//
//   node npm_client.js <url> <inflight> <seconds> <warmup>

'use strict';

const { connect, out, quantile } = require('../node/common');

const [url, inflightArg, secondsArg, warmupArg] = process.argv.slice(2);
const inflight = Number(inflightArg);
const seconds = Number(secondsArg);
const warmup = Number(warmupArg);

const socket = connect(url + '/sidebar_ipc', 'json', {
  path: '/ui_ipc_ws/socket.io/', query: { app_id: 'file_editor_cm6', source: 'appserver' },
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
  out({ count: latencies.length, seconds: elapsed, p50_us: quantile(latencies, 0.5, 0),
    p99_us: quantile(latencies, 0.99, 0), cpu_s: (cpu.user + cpu.system) / 1e6 });
  socket.disconnect();
  process.exit(0);
});
socket.on('connect_error', (err) => { process.stderr.write('connect_error: ' + err.message + '\n'); process.exit(1); });
