// Other servers on loopback learn nothing of the web shell's secrets. In Chromium, inside
// the network rig (the page searches as soon as it loads): the shell's link is opened and
// the page used (a phone paired, its grid of thumbnails shown), then the same browser
// visits a listener on another port of 127.0.0.1 and one on 127.0.0.2, whose pages also
// try the shell's API. Nothing any listener receives (headers, path, body) holds the
// token, the thumbnail secret or a cookie of the shell; the browser keeps no cookie at
// all; the listeners' pages are refused; and a reload and a second tab still work.
//
//   tests/rig/rig.sh run --quiet -- node frontend/tests/e2e/secrets.mjs path/to/quaylark-web
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, startWeb } from './harness.mjs';

const binary = process.argv[2];
const env = process.env;
if (!env.QK_RIG_LAPTOP_NS) {
  console.log('secrets: skipped: not inside the network rig');
  process.exit(77);
}
assert.ok(binary, 'usage: secrets.mjs path/to/quaylark-web');

const root = mkdtempSync(join(tmpdir(), 'qk-secrets-'));
const { web, link } = await startWeb(binary, root);
const m = /^(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)&thumbs=([0-9a-f]+)$/.exec(link);
assert.ok(m, `the link: ${link}`);
const [, shell, token, thumbs] = m;

// A listener that writes down every request whole, and whose page tries the shell.
const heard = [];
function listener(host) {
  const page = `<!doctype html><title>elsewhere</title><img src="${shell}/api/events"><script>
    const tries = [
      fetch('${shell}/api/Phones', { method: 'POST', body: '[]', credentials: 'include' }),
      fetch('${shell}/api/Phones', { method: 'POST', body: '[]', credentials: 'include', headers: { 'Content-Type': 'application/json' } }),
      fetch('${shell}/api/events', { credentials: 'include' }),
    ];
    Promise.all(tries.map((p) => p.then((r) => r.status, () => 'failed')))
      .then((got) => fetch('/report', { method: 'POST', body: JSON.stringify(got) }));
  </script>`;
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('latin1');
      heard.push({ host, url: req.url, headers: req.rawHeaders.join('\n'), body });
      res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' }).end(req.url === '/report' ? '' : page);
    });
  });
  return new Promise((resolve) => server.listen(0, host, () => resolve(server)));
}
const listeners = [await listener('127.0.0.1'), await listener('127.0.0.2')];

const browser = await launch();
let failed = false;
try {
  const name = env.QK_RIG_PHONE1_NAME;
  const first = await browser.context.newPage();
  await first.emulateMedia({ reducedMotion: 'reduce' });
  await first.goto(link);
  assert.ok(!first.url().includes(token) && !first.url().includes(thumbs), 'the secrets leave the address bar');
  // Use the page: pair with the phone it finds, and see its thumbnails.
  await first.getByRole('button', { name: `Connect ${name}` }).click({ timeout: 60_000 });
  const dialog = first.getByRole('dialog', { name: `Pair with ${name}` });
  await dialog.getByLabel('Pairing code').fill(env.QK_RIG_PHONE1_CODE);
  await dialog.getByRole('button', { name: 'Pair', exact: true }).click();
  await first.waitForFunction(() => {
    const img = document.querySelector('.qk-tile img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 60_000 });

  // The same browser goes elsewhere on loopback.
  for (const l of listeners) {
    const { address, port } = l.address();
    const other = await browser.context.newPage();
    const reported = other.waitForRequest((r) => r.url().endsWith('/report'), { timeout: 60_000 });
    await other.goto(`http://${address}:${port}/`);
    await reported;
    await other.close();
  }
  const reports = heard.filter((h) => h.url === '/report').map((h) => JSON.parse(h.body));
  assert.equal(reports.length, 2);
  for (const statuses of reports) {
    for (const s of statuses) assert.ok(s !== 200, `a page elsewhere reached the shell: ${statuses}`);
  }
  assert.ok(heard.length >= 4, 'each listener heard its page and its report');
  for (const h of heard) {
    const all = `${h.url}\n${h.headers}\n${h.body}`;
    assert.ok(!all.includes(token), `the token reached ${h.host}: ${all}`);
    assert.ok(!all.includes(thumbs), `the thumbnail secret reached ${h.host}: ${all}`);
    assert.ok(!/quaylark/i.test(h.headers), `a header of the shell reached ${h.host}: ${h.headers}`);
  }
  assert.deepEqual(await browser.context.cookies(), [], 'no cookie at all');

  // A reload works from what the tab kept.
  await first.reload();
  await first.getByRole('button', { name: `Open ${name}` }).waitFor({ timeout: 60_000 });
  // So does a second tab opened from the same link.
  const second = await browser.context.newPage();
  await second.goto(link);
  await second.getByRole('button', { name: `Open ${name}` }).waitFor({ timeout: 60_000 });
  await second.getByRole('button', { name: `Open ${name}` }).click();
  await second.waitForFunction(() => {
    const img = document.querySelector('.qk-tile img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 60_000 });
  // And a tab at the shell's address without the link gets nothing.
  const bare = await browser.context.newPage();
  await bare.goto(`${shell}/`);
  const status = await bare.evaluate(async () => (await fetch('/api/Phones', { method: 'POST', body: '[]' })).status);
  assert.equal(status, 401);
  console.log(`secrets: ok (${heard.length} requests heard elsewhere, none with a secret)`);
} catch (e) {
  failed = true;
  console.log(`secrets: FAIL\n${e?.stack ?? e}`);
} finally {
  await browser.close();
  for (const l of listeners) l.close();
  web.kill('SIGTERM');
  await new Promise((r) => web.once('exit', r));
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
