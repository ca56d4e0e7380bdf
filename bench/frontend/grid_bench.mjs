// The library grid with 50,000 items in Chromium: time from the listing's arrival to
// the first painted grid, tile elements in the page, the longest frame while
// scrolling from top to bottom, and the size of the script and style sheet.
// On a shared machine frame lengths include time the page waited for a core, so one
// more round traces the scroll and reports the main thread's own CPU time per frame.
// Figures only; never pass/fail. Run from the repository: node bench/frontend/grid_bench.mjs
import { readdirSync, readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';
import { startFakeBackend } from '../../frontend/tests/fake_backend.mjs';
import { launch } from '../../frontend/tests/e2e/harness.mjs';

const items = Number(process.env.GRID_BENCH_ITEMS ?? 50_000);
const rounds = Number(process.env.GRID_BENCH_ROUNDS ?? 3);
// A fast fling: 1,500 px per frame, about 700 frames from top to bottom.
const scrollStep = Number(process.env.GRID_BENCH_STEP ?? 1500);
const dist = new URL('../../frontend/dist', import.meta.url).pathname;

// Size of what the page loads besides fonts.
let gz = 0;
let raw = 0;
for (const f of readdirSync(join(dist, 'assets'))) {
  if (!/\.(js|css)$/.test(f)) continue;
  const data = readFileSync(join(dist, 'assets', f));
  raw += data.length;
  gz += gzipSync(data, { level: 9 }).length;
}

const backend = await startFakeBackend({ dist });
const browser = await launch();

// Thumbnails as a real JPEG of 256 px, drawn once by the browser, so the figures are
// about the grid rather than the scripted backend's drawings.
const painter = await browser.context.newPage();
const jpeg = Buffer.from(
  (await painter.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = c.height = 256;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 0, 256);
    grad.addColorStop(0, '#7fd3f7');
    grad.addColorStop(1, '#3d6bb3');
    g.fillStyle = grad;
    g.fillRect(0, 0, 256, 256);
    g.fillStyle = '#fdfe4a';
    g.beginPath();
    g.arc(90, 80, 30, 0, 7);
    g.fill();
    return c.toDataURL('image/jpeg', 0.8);
  })).split(',')[1],
  'base64',
);
await painter.close();

// Notes, in the page's own clock, when the listing's body has been read, and when the
// first tile has been painted (the frame after the one that drew it).
const probe = () => {
  const realFetch = window.fetch;
  window.__bench = {};
  window.fetch = async (...args) => {
    const res = await realFetch(...args);
    if (String(args[0]).endsWith('/api/ListAssets')) {
      const text = res.text.bind(res);
      res.text = async () => {
        const t = await text();
        window.__bench.listed = performance.now();
        return t;
      };
    }
    return res;
  };
  new MutationObserver((_, obs) => {
    if (window.__bench.listed && document.querySelector('.qk-tile')) {
      obs.disconnect();
      requestAnimationFrame(() => {
        window.__bench.drawn = performance.now();
        requestAnimationFrame(() => (window.__bench.painted = performance.now()));
      });
    }
  }).observe(document, { childList: true, subtree: true });
};

// Scrolls the main area from top to bottom, `step` px per frame, noting each frame's length.
const scrollDown = async (step) => {
  const area = document.querySelector('.content');
  const frames = [];
  let loafMax = 0;
  let maxTiles = 0;
  const obs = 'PerformanceObserver' in window && PerformanceObserver.supportedEntryTypes?.includes('long-animation-frame')
    ? new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          if (e.duration > loafMax) {
            loafMax = e.duration;
            window.__worst = {
              duration: e.duration,
              script: e.scripts.reduce((a, s) => a + s.duration, 0),
              render: e.renderStart ? e.startTime + e.duration - e.renderStart : 0,
              layout: e.styleAndLayoutStart ? e.startTime + e.duration - e.styleAndLayoutStart : 0,
            };
          }
        }
      })
    : null;
  obs?.observe({ type: 'long-animation-frame' });
  await new Promise((done) => {
    let last = performance.now();
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      maxTiles = Math.max(maxTiles, document.querySelectorAll('.qk-tile').length);
      if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) return done();
      area.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame((now) => {
      last = now;
      requestAnimationFrame(tick);
    });
  });
  obs?.disconnect();
  return { worst: window.__worst, longest: Math.max(...frames.slice(1)), frames: frames.length, maxTiles, loafMax, top: frames.map((d, i) => [i, Math.round(d)]).sort((a, b) => b[1] - a[1]).slice(0, 8) };
};

const firstGrid = [];
const tileCounts = [];
const longest = [];
const loaf = [];
async function openLibrary() {
  await fetch(`${backend.url}/test/reset`, { method: 'POST', body: '{}' });
  await fetch(`${backend.url}/test/addPhone`, {
    method: 'POST',
    body: JSON.stringify({
      device: { id: 'P1', name: 'Pixel 8', destination: '/home/me/Pictures' },
      library: { n: items, safeEvery: 3 },
      found: 'wifi',
    }),
  });
  const page = await browser.context.newPage();
  page.on('crash', () => console.log('page crashed'));
  page.on('pageerror', (e) => console.log('page error', e.message));
  await page.addInitScript(probe);
  await page.route('**/thumb/**', (route) => route.fulfill({ status: 200, contentType: 'image/jpeg', body: jpeg }));
  await page.goto(backend.link);
  await page.getByRole('button', { name: 'Open Pixel 8' }).click();
  await page.waitForFunction(() => window.__bench.painted);
  return page;
}

for (let round = 0; round < rounds; round++) {
  const page = await openLibrary();
  const b = await page.evaluate(() => window.__bench);
  firstGrid.push(b.painted - b.listed);

  const result = await page.evaluate(scrollDown, scrollStep);
  if (process.env.GRID_BENCH_DEBUG) console.log(result);
  tileCounts.push(result.maxTiles);
  longest.push(result.longest);
  loaf.push(result.loafMax);
  await page.close();
}

// The traced round: main-thread CPU time between the starts of two rendering steps.
const cpuPerFrame = [];
{
  const page = await openLibrary();
  const cdp = await browser.context.newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const complete = new Promise((done) => cdp.once('Tracing.tracingComplete', done));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' });
  await page.evaluate(scrollDown, scrollStep);
  await cdp.send('Tracing.end');
  await complete;
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const onMain = events
    .filter((e) => e.ph === 'X' && e.pid === main.pid && e.tid === main.tid)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const outer = [];
  for (const e of onMain) if (!outer.length || e.ts >= outer.at(-1).ts + outer.at(-1).dur) outer.push(e);
  const starts = events.filter((e) => e.name === 'AnimationFrame::Render' && e.ph === 'b').map((e) => e.ts).sort((a, b) => a - b);
  let j = 0;
  for (let i = 1; i < starts.length; i++) {
    let cpu = 0;
    for (; j < outer.length && outer[j].ts < starts[i]; j++) if (outer[j].ts >= starts[i - 1]) cpu += outer[j].tdur ?? 0;
    cpuPerFrame.push(cpu / 1000);
  }
  await page.close();
}
await browser.close();
await backend.close();

const f = (xs) => xs.map((x) => x.toFixed(1)).join(', ');
console.log(`grid_bench: ${items.toLocaleString('en-US')} items, ${rounds} rounds, Chromium headless`);
console.log(`  listing read -> first grid painted (ms): ${f(firstGrid)}   (goal < 300)`);
console.log(`  tile elements in the page, most seen while scrolling: ${tileCounts.join(', ')}   (goal < 400)`);
console.log(`  longest frame while scrolling top to bottom (ms): ${f(longest)}   (goal <= 50)`);
console.log(`  longest animation frame reported by the page (ms): ${f(loaf)}`);
const sorted = [...cpuPerFrame].sort((a, b) => a - b);
console.log(
  `  main-thread CPU per frame while scrolling, traced round (ms): median ${sorted[sorted.length >> 1]?.toFixed(1)}, longest ${sorted.at(-1)?.toFixed(1)}`,
);
console.log(`  script + style sheet: ${(raw / 1024).toFixed(1)} KB, ${(gz / 1024).toFixed(1)} KB gzipped   (goal < 60 KB)`);
