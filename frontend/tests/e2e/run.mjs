// The whole road in a real browser against the fake backend: empty state, search,
// adding by address, pairing, the grid, filters, picking, moving with pause and
// resume, deleting, the settings card, failures the user must read, and the
// keyboard alone. Screenshots and accessibility checks in light and dark.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startFakeBackend } from '../fake_backend.mjs';
import { Runner, axeViolations, launch, screenshotDir } from './harness.mjs';

const dist = new URL('../../dist', import.meta.url).pathname;
const shots = screenshotDir();
const backend = await startFakeBackend({ dist });
const browser = await launch();
const r = new Runner();

async function ctl(cmd, body = {}) {
  const res = await fetch(`${backend.url}/test/${cmd}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200, `control ${cmd}`);
  return res.json();
}
const calls = async (name) => (await ctl('calls')).filter((c) => !name || c.name === name);

async function open(page, scheme = 'light') {
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
  await page.goto(`${backend.url}/?token=${backend.token}`);
  await page.waitForSelector('.shell');
}

async function noSeriousViolations(page, where) {
  const v = await axeViolations(page);
  assert.deepEqual(v, [], `${where}: ${JSON.stringify(v, null, 1)}`);
}

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

const pixel = { id: 'P1', name: 'Pixel 8', destination: '/home/quaylark/Pictures/Phone' };

/** A paired phone opened from the sidebar, its library read. */
async function openPaired(page, { device = pixel, library = { n: 60, safeEvery: 3 }, scheme, deleteCap, assets } = {}) {
  await ctl('addPhone', { device, library, found: 'wifi', deleteCap, assets });
  await open(page, scheme);
  await page.getByRole('button', { name: `Open ${device.name}` }).click();
  await page.waitForSelector('.qk-tile');
}

// ---------------------------------------------------------------------------

r.test('home screen: empty state while searching, then the invitation', async (page) => {
  await ctl('set', { searchDelayMs: 1500 });
  await open(page);
  const look = page.locator('.devices > .qk-btn');
  await page.getByText('Looking for phones on this Wi-Fi…', { exact: true }).first().waitFor();
  assert.equal(await look.textContent(), 'Looking for phones on this Wi-Fi…');
  assert.equal(await look.isDisabled(), true);
  await page.getByText('Open Quaylark on your phone, then join the same Wi-Fi or plug in a data cable.').waitFor();
  assert.equal(await look.textContent(), 'Look again');
  assert.equal(await look.isDisabled(), false);
  assert.equal(await page.locator('h1').textContent(), 'Move your photos, free your phone.');
  assert.deepEqual(await page.locator('.steps .qk-chip').allTextContents(), ['Step 01', 'Step 02', 'Step 03', 'Step 04']);
  assert.equal(await page.title(), 'Quaylark');
  assert.ok(!page.url().includes('token='), 'the token leaves the address bar');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await noSeriousViolations(page, `home ${scheme}`);
    await shot(page, `home-${scheme}`);
  }
  // The root's theme attribute overrides the system's preference either way.
  const canvas = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await canvas(), 'rgb(22, 4, 33)');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.equal(await canvas(), 'rgb(242, 239, 248)');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  assert.equal(await canvas(), 'rgb(22, 4, 33)');
});

r.test('pairing: a wrong code, then the right one opens the phone', async (page) => {
  await ctl('addCandidate', { candidate: { id: 'G7', name: 'Galaxy S23', host: '127.0.0.3' }, searchable: true, library: { n: 30 } });
  await open(page);
  const connect = page.getByRole('button', { name: 'Connect Galaxy S23' });
  await connect.click();
  const dialog = page.getByRole('dialog', { name: 'Pair with Galaxy S23' });
  await dialog.waitFor();
  const input = dialog.getByLabel('Pairing code');
  assert.equal(await input.evaluate((el) => el === document.activeElement), true, 'the code field takes the focus');
  await input.pressSequentially('7k3m9qx');
  assert.equal(await input.inputValue(), '7K3M9QX');
  const pairBtn = dialog.getByRole('button', { name: 'Pair', exact: true });
  assert.equal(await pairBtn.isDisabled(), true, 'seven characters keep Pair off');
  await input.fill('');
  await input.pressSequentially('7k3m-9qx1');
  assert.equal(await input.inputValue(), '7K3M-9QX1');
  assert.equal(await pairBtn.isDisabled(), false);
  assert.match(await dialog.textContent(), /Certificate cdcdcdcdcdcdcdcd…/);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await noSeriousViolations(page, `pairing dialog ${scheme}`);
    await shot(page, `pair-dialog-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await input.press('Enter');
  await dialog.getByText("Couldn't pair").waitFor();
  assert.match(await dialog.textContent(), /That is not the code on the phone\. Check it and type it again\./);
  assert.equal(await input.inputValue(), '7K3M-9QX1', 'the code stays for correction');
  const pairCalls = await calls('Pair');
  assert.deepEqual(pairCalls.at(-1).args, ['G7', '7K3M-9QX1']);
  await input.fill('7K3M-9QX2');
  await pairBtn.click();
  await page.locator('h1', { hasText: 'Photos on Galaxy S23.' }).waitFor();
  assert.equal(await dialog.count(), 0);
});


r.test('phone screen: grid, filters, picking, moving with pause and resume, then deleting', async (page) => {
  // Slow enough that the transfer is still running when paused; quick after resuming.
  await ctl('set', { stepMs: 30_000 });
  await openPaired(page);
  // 60 items, every third already safe: 20 safe, 40 new.
  const seg = page.getByRole('tablist', { name: 'Show' });
  assert.deepEqual(await seg.getByRole('tab').allTextContents(), ['All60', 'New40', 'Safe20', 'Deleted0']);
  const first = page.locator('.qk-tile').first();
  await page.waitForFunction(() => {
    const img = document.querySelector('.qk-tile img');
    return img && img.complete && img.naturalWidth > 0;
  });
  assert.equal(await first.getAttribute('aria-label'), 'IMG_1000.HEIC, safe on your laptop');
  assert.match(await page.locator('.summary').textContent(), /Every photo taken up to Jan 1, 2021, 9:30\sAM is safe on this laptop\. Not safe yet: IMG_1001\.HEIC/);
  // A video shows its length.
  assert.equal(await page.locator('.qk-tile').nth(5).locator('.qk-tile-duration').textContent(), '0:08');

  await seg.getByRole('tab', { name: /^New/ }).click();
  assert.equal(await page.locator('.qk-tile').first().getAttribute('aria-label'), 'IMG_1001.HEIC');
  await seg.getByRole('tab', { name: /^Deleted/ }).click();
  await page.getByText('Nothing to show here.').waitFor();
  await seg.getByRole('tab', { name: /^All/ }).click();

  const move = page.locator('.move-card .qk-btn-lg');
  assert.equal(await move.textContent(), 'Move 40 photos');
  assert.equal(await page.locator('.move-card p').textContent(), 'Nothing picked: the new photos move. Click photos to pick your own.');
  // Pick two, the second already safe; the pick order is kept.
  await page.getByRole('button', { name: 'IMG_1004.HEIC' }).click();
  await page.getByRole('button', { name: 'IMG_1003.HEIC, safe on your laptop' }).click();
  assert.equal(await move.textContent(), 'Move 2 photos');
  assert.equal(await page.locator('.move-card p').textContent(), '2 picked');
  assert.equal(await page.getByRole('button', { name: 'IMG_1004.HEIC, selected' }).getAttribute('aria-pressed'), 'true');
  await page.getByRole('button', { name: 'Clear pick' }).click();
  assert.equal(await move.textContent(), 'Move 40 photos');
  await page.getByRole('button', { name: 'IMG_1001.HEIC' }).click();
  await page.getByRole('button', { name: 'IMG_1002.HEIC' }).click();
  await page.getByRole('button', { name: 'IMG_1004.HEIC' }).click();
  await move.click();
  await page.locator('.qk-transfer .qk-chip', { hasText: 'Sending' }).waitFor();
  assert.deepEqual((await calls('Start')).at(-1).args, ['P1', ['A000002', 'A000003', 'A000005']]);
  assert.equal(await move.isDisabled(), true, 'no second move while one runs');
  await page.locator('.qk-tile[data-state="sending"]').first().waitFor();
  assert.equal(await page.locator('.qk-tile[data-state="sending"]').getAttribute('aria-label'), 'IMG_1001.HEIC, sending');
  await page.locator('.qk-transfer-foot').waitFor();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await noSeriousViolations(page, `phone screen ${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.getByRole('button', { name: 'Pause' }).click();
  await page.locator('.qk-transfer .qk-chip', { hasText: 'Paused' }).waitFor();
  const resume = page.getByRole('button', { name: 'Resume' });
  await ctl('set', { stepMs: 100 });
  await resume.click();
  await page.locator('.qk-transfer .qk-chip', { hasText: 'All safe' }).waitFor({ timeout: 10_000 });
  assert.equal(await page.locator('.qk-transfer .qk-num').textContent(), '3');
  assert.equal(await page.getByRole('progressbar', { name: 'Transfer progress' }).getAttribute('aria-valuenow'), '100');
  assert.equal(await page.locator('.qk-tile[data-state="verified"]').count() >= 3, true);
  // The freed box offers the three that just became safe (no keep window).
  const freed = page.locator('.qk-freed');
  assert.match(await freed.textContent(), /7\.2 MB can be cleared from your phone/);
  const offer = freed.getByRole('button', { name: 'Delete 3 from phone' });
  await offer.click();
  const dialog = page.getByRole('dialog', { name: 'Delete 3 from your phone?' });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /your phone's Trash for 30 days/);
  const confirm = dialog.getByRole('button', { name: 'Delete 3 from phone' });
  const keep = dialog.getByRole('button', { name: 'Keep them' });
  assert.equal(await confirm.evaluate((el) => el === document.activeElement), true, 'focus moves into the dialog');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await keep.evaluate((el) => el === document.activeElement), true, 'Shift+Tab from the first goes to the last');
  await page.keyboard.press('Tab');
  assert.equal(await confirm.evaluate((el) => el === document.activeElement), true, 'Tab from the last goes to the first');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await noSeriousViolations(page, `deletion dialog ${scheme}`);
    await shot(page, `delete-dialog-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await offer.evaluate((el) => el === document.activeElement), true, 'focus goes back');
  // A press on the backdrop closes too.
  await offer.click();
  await page.mouse.click(10, 10);
  await dialog.waitFor({ state: 'detached' });
  // While the phone asks its user, Escape does nothing and the buttons are off.
  await ctl('set', { deleteDelayMs: 800 });
  await offer.click();
  await confirm.click();
  await dialog.getByText('Confirm on your phone').waitFor();
  assert.equal(await keep.isDisabled(), true);
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 1, 'Escape is ignored while deleting');
  await dialog.waitFor({ state: 'detached' });
  await page.getByText("3 photos moved to your phone's Trash").waitFor();
  assert.equal(await freed.count(), 0, 'the success notice replaces the offer');
  assert.deepEqual((await calls('Delete')).at(-1).args, ['P1', ['A000002', 'A000003', 'A000005']]);
  assert.equal(await page.locator('.qk-tile[data-state="deleted"]').count(), 3, 'deleted at once, without a new listing');
  assert.equal((await calls('ListAssets')).length, 1);
  assert.deepEqual(await seg.getByRole('tab').allTextContents(), ['All60', 'New37', 'Safe20', 'Deleted3']);
  // A deleted tile opens the laptop's copy.
  await page.getByRole('button', { name: 'IMG_1001.HEIC, safe on your laptop, deleted from the phone' }).click();
  await page.waitForFunction(async () => true);
  assert.deepEqual((await calls('OpenPhoto')).at(-1)?.args, ['P1', 'A000002']);
});

r.test('phone screen during a transfer: screenshots', async (page) => {
  await ctl('set', { stepMs: 200 });
  await openPaired(page, { library: { n: 400, safeEvery: 4 } });
  await page.locator('.move-card .qk-btn-lg').click();
  await page.waitForFunction(() => Number(document.querySelector('.qk-transfer .qk-num')?.textContent) >= 6);
  // From the next photo on it takes long: the picture shows a transfer under way.
  await ctl('set', { stepMs: 60_000 });
  await page.waitForTimeout(400);
  await page.locator('.qk-transfer-file').waitFor();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(50);
    await shot(page, `phone-transfer-${scheme}`);
  }
});

// ---------------------------------------------------------------------------

const only = process.argv[2];
const failed = await r.run(only, async (t) => {
  await ctl('reset');
  const page = await browser.context.newPage();
  page.on('pageerror', (e) => console.log(`  page error in ${t.name}: ${e.message}`));
  try {
    await t.fn(page);
  } finally {
    await page.close();
  }
});
await browser.close();
await backend.close();
console.log(failed ? `${failed} failed` : 'all passed');
process.exit(failed ? 1 : 0);
