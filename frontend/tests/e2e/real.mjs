// The road in Chromium against the real application (quaylark-web) and the phone
// simulator, inside the network rig, where the page's automatic search may run:
// the phone is found, a wrong code is refused, the right one pairs, the grid shows
// thumbnails, a folder is chosen, everything moves and is verified, and what is
// safe is deleted from the phone after the confirmation.
//
//   tests/rig/rig.sh run --quiet -- node frontend/tests/e2e/real.mjs path/to/quaylark-web
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { axeViolations, launch, screenshotDir, startWeb } from './harness.mjs';

const binary = process.argv[2];
const env = process.env;
if (!env.QK_RIG_LAPTOP_NS) {
  // The page searches the network as soon as it loads: never outside the rig.
  console.log('real: skipped: not inside the network rig');
  process.exit(77);
}
assert.ok(binary, 'usage: real.mjs path/to/quaylark-web');

const root = mkdtempSync(join(tmpdir(), 'qk-frontend-real-'));
const { web, link, dest } = await startWeb(binary, root);
assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+&thumbs=[0-9a-f]+$/);

// Sets the first phone's switches through the rig (its control port is
// reachable only inside the phone's namespace).
function phoneControl(path, body) {
  execFileSync(env.QK_RIG_SCRIPT, ['control', env.QK_RIG, '1', path, JSON.stringify(body)], { stdio: ['ignore', 'ignore', 'inherit'] });
}

const browser = await launch();
const shots = screenshotDir();
let failed = false;
// What the page asked the application, and when: printed when the road fails,
// so a failure seen only on a loaded machine can be read from its log.
const began = Date.now();
const calls = [];
const stamp = () => `${((Date.now() - began) / 1000).toFixed(2)}s`;
let page;
let second = null;
try {
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) calls.push(`${stamp()} -> ${new URL(r.url()).pathname}`);
  });
  page.on('requestfinished', async (r) => {
    const path = new URL(r.url()).pathname;
    if (!path.startsWith('/api/') || path === '/api/events') return;
    const res = await r.response().catch(() => null);
    calls.push(`${stamp()} <- ${path} ${res?.status() ?? '?'}`);
  });
  page.on('requestfailed', (r) => calls.push(`${stamp()} xx ${new URL(r.url()).pathname} ${r.failure()?.errorText ?? ''}`));
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto(link);
  const name = env.QK_RIG_PHONE1_NAME;

  // Found by the search that starts with the page.
  const connect = page.getByRole('button', { name: `Connect ${name}` });
  await connect.waitFor({ timeout: 20_000 });
  assert.equal(await page.getByRole('button', { name: 'Look again' }).isDisabled(), false);
  await connect.click();
  const dialog = page.getByRole('dialog', { name: `Pair with ${name}` });
  const input = dialog.getByLabel('Pairing code');
  const wrong = env.QK_RIG_PHONE1_CODE.startsWith('A') ? 'BBBB-BBBB' : 'AAAA-AAAA';
  await input.fill(wrong);
  await input.press('Enter');
  await dialog.getByText("Couldn't pair").waitFor();
  await dialog.getByText('That is not the code on the phone. Check it and type it again.').waitFor();
  await input.fill(env.QK_RIG_PHONE1_CODE.toLowerCase());
  assert.equal(await input.inputValue(), env.QK_RIG_PHONE1_CODE.toUpperCase());
  await dialog.getByRole('button', { name: 'Pair', exact: true }).click();
  await page.locator('h1', { hasText: `Photos on ${name}.` }).waitFor({ timeout: 20_000 });

  // The grid with thumbnails served by the application.
  await page.waitForSelector('.qk-tile', { timeout: 20_000 });
  await page.waitForFunction(() => {
    const img = document.querySelector('.qk-tile img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 20_000 });
  const all = await page.locator('.qk-seg-opt').first().locator('.qk-seg-count').textContent();

  await page.getByRole('button', { name: 'Choose folder' }).click();
  await page.getByText(dest).waitFor();
  const move = page.locator('.move-card .qk-btn-lg');
  assert.equal(await move.textContent(), `Move ${all} photos`);
  // The phone holds every download after its first KiB until it is let go
  // (the sample photos are a few KiB each), so the transfer is seen under way
  // however fast this machine copies.
  phoneControl('/faults', { stall: { after: 1024 } });
  await move.click();
  await page.locator('.qk-transfer .qk-chip', { hasText: 'Sending' }).waitFor();
  assert.equal(await page.locator('.qk-transfer .qk-num').textContent(), '0', 'a photo was copied while the phone held every download');
  await page.screenshot({ path: join(shots, 'real-transfer-light.png') });
  // A second page opens while the transfer runs: it starts from the progress it asks
  // for, and neither page loses a mark to the other.
  second = await browser.context.newPage();
  await second.goto(link);
  await second.getByRole('button', { name: `Open ${name}` }).click();
  await second.locator('.qk-transfer .qk-chip', { hasText: 'Sending' }).waitFor({ timeout: 20_000 });
  phoneControl('/faults/clear', {});
  for (const p of [page, second]) {
    await p.locator('.qk-transfer .qk-chip', { hasText: 'All safe' }).waitFor({ timeout: 120_000 });
    assert.equal(await p.locator('.qk-transfer .qk-num').textContent(), all);
    await p.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="sending"]').length === 0);
  }
  await second.close();
  second = null;
  assert.deepEqual(await axeViolations(page), []);

  // Free the phone from the freed box, after the confirmation.
  const offer = page.locator('.qk-freed').getByRole('button');
  await offer.waitFor();
  await offer.click();
  const confirm = page.getByRole('dialog', { name: /^Delete [\d,]+ from your phone\?$/ });
  await confirm.waitFor();
  await page.screenshot({ path: join(shots, 'real-delete-dialog-light.png') });
  await confirm.getByRole('button', { name: /^Delete [\d,]+ from phone$/ }).click();
  await page.getByText(/photos? moved to your phone's Trash|moved to Recently Deleted/).first().waitFor({ timeout: 60_000 });
  await page.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="deleted"]').length > 0);
  await page.screenshot({ path: join(shots, 'real-after-delete-light.png') });
  console.log(`real: ok (${all} items found, paired, moved, verified and deleted)`);
} catch (e) {
  failed = true;
  console.log(`real: FAIL\n${e?.stack ?? e}`);
  console.log(`real: what the page asked and heard:\n  ${calls.join('\n  ')}`);
  if (page) {
    await page.screenshot({ path: join(shots, 'real-failure.png') }).catch(() => {});
    const text = await page.locator('main').innerText().catch(() => '');
    console.log(`real: the page said:\n${text.slice(0, 1500)}`);
  }
} finally {
  await browser.close();
  web.kill('SIGTERM');
  await new Promise((r) => web.once('exit', r));
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
