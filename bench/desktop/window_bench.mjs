// The desktop window beside quaylark-web in Chromium: cold start to the first
// painted page, and the round trip of a bound method (median and 99th
// percentile over 1,000 calls of Phones, one after another, timed in the page).
// Figures only; never pass/fail. The page searches the network as it loads,
// so this runs only inside the network rig, under a virtual display:
//   tests/rig/rig.sh run --quiet -- src/shell/gtk/under_display.sh node bench/desktop/window_bench.mjs
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from '../../frontend/tests/e2e/harness.mjs';

if (!process.env.QK_RIG) {
  console.error('window_bench: run it inside the network rig (tests/rig/rig.sh run -- …)');
  process.exit(2);
}
const build = process.env.QK_BUILD ?? new URL('../../build/default', import.meta.url).pathname;
const probeBin = join(build, 'src/shell/gtk/quaylark-probe');
const webBin = join(build, 'src/shell/web/quaylark-web');
const rounds = Number(process.env.WINDOW_BENCH_ROUNDS ?? 3);
const calls = Number(process.env.WINDOW_BENCH_CALLS ?? 1000);

// In the page: waits two frames (the one that draws and the one after), gives the wall clock.
const painted = 'await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return Date.now();';
// In the page: `calls` sequential calls, each timed; the times in milliseconds.
// WebKit's page clock has a 1 ms grain, so the mean over the whole run is given too.
const loop = (callOnce) => `const t = []; const all = performance.now(); for (let i = 0; i < ${calls}; i++) { const s = performance.now(); ${callOnce}; t.push(performance.now() - s); } return {t, mean: (performance.now() - all) / ${calls}};`;
const desktopCall = `JSON.parse(await window.webkit.messageHandlers.quaylark.postMessage(JSON.stringify({method: 'Phones', args: []})))`;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p99: s[Math.min(s.length - 1, Math.ceil(s.length * 0.99) - 1)] };
};
const median = (xs) => stats(xs).median;
const timing = ({ t, mean }) => ({ ...stats(t), mean });

async function desktopRound(wantCalls) {
  const dir = mkdtempSync(join(tmpdir(), 'qk-window-bench-'));
  const started = Date.now();
  const child = spawn(probeBin, [], {
    env: { ...process.env, XDG_CONFIG_HOME: join(dir, 'config'), HOME: dir },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = new Map();
  let loaded;
  const loadedP = new Promise((r) => (loaded = r));
  lines.on('line', (line) => {
    const m = JSON.parse(line);
    if (m.event === 'loaded') loaded();
    if (m.id !== undefined && waiting.has(m.id)) waiting.get(m.id)(m);
  });
  let next = 0;
  const js = (body) =>
    new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, (m) => (m.ok ? resolve(m.value) : reject(new Error(m.error))));
      child.stdin.write(JSON.stringify({ id, js: body }) + '\n');
    });
  await loadedP;
  const paintedAt = await js(painted);
  const result = { start: paintedAt - started };
  if (wantCalls) result.calls = timing(await js(loop(`await ${desktopCall}`)));
  child.stdin.write(JSON.stringify({ id: ++next, close: true }) + '\n');
  await new Promise((r) => child.on('exit', r));
  rmSync(dir, { recursive: true, force: true });
  return result;
}

async function webRound(wantCalls) {
  const dir = mkdtempSync(join(tmpdir(), 'qk-web-bench-'));
  const started = Date.now();
  const child = spawn(webBin, ['--settings', join(dir, 'settings')], { stdio: ['ignore', 'pipe', 'ignore'] });
  const link = await new Promise((r) => createInterface({ input: child.stdout }).once('line', r));
  const browser = await launch();
  const page = await browser.context.newPage();
  await page.goto(link, { waitUntil: 'load' });
  const paintedAt = await page.evaluate(`(async () => { ${painted} })()`);
  const result = { start: paintedAt - started };
  if (wantCalls) {
    const token = new URLSearchParams(new URL(link).hash.slice(1)).get('token');
    const call = `await (await fetch('/api/Phones', {method: 'POST', headers: {'Content-Type': 'application/json', Authorization: 'Bearer ${token}'}, body: '[]', credentials: 'same-origin'})).json()`;
    result.calls = timing(await page.evaluate(`(async () => { ${loop(call)} })()`));
  }
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(dir, { recursive: true, force: true });
  return result;
}

const fmt = (ms) => `${ms.toFixed(ms < 10 ? 3 : 0)} ms`;
for (const [name, round] of [
  ['desktop window (WebKitGTK)', desktopRound],
  ['quaylark-web in Chromium', webRound],
]) {
  const starts = [];
  let timed;
  for (let i = 0; i < rounds; i++) {
    const r = await round(i === rounds - 1);
    starts.push(r.start);
    if (r.calls) timed = r.calls;
  }
  console.log(
    `${name}: cold start to first painted page ${fmt(median(starts))} (median of ${rounds}); ` +
      `Phones round trip median ${fmt(timed.median)}, p99 ${fmt(timed.p99)}, mean ${fmt(timed.mean)} over ${calls} calls`,
  );
}
