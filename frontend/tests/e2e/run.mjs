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
// Waits for the backend to have seen n calls of a method; the page makes them on its own time.
const called = async (name, n) => {
  for (let i = 0; i < 400 && (await calls(name)).length < n; i++) await new Promise((r) => setTimeout(r, 25));
  return (await calls(name)).length;
};

async function open(page, scheme = 'light') {
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
  await page.goto(backend.link);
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
  await ctl('hold', { method: 'Discover' });
  await open(page);
  const look = page.locator('.devices > .qk-btn');
  await page.getByText('Looking for phones on this Wi-Fi…', { exact: true }).first().waitFor();
  assert.equal(await look.textContent(), 'Looking for phones on this Wi-Fi…');
  assert.equal(await look.isDisabled(), true);
  assert.equal((await ctl('release', { method: 'Discover' })).released, 1);
  await page.getByText('Open Quaylark on your phone, then join the same Wi-Fi or plug in a data cable.').waitFor();
  assert.equal(await look.textContent(), 'Look again');
  assert.equal(await look.isDisabled(), false);
  assert.equal(await page.locator('h1').textContent(), 'Move your photos, free your phone.');
  assert.deepEqual(await page.locator('.steps .qk-chip').allTextContents(), ['Step 01', 'Step 02', 'Step 03', 'Step 04']);
  assert.equal(await page.title(), 'Quaylark');
  assert.deepEqual(
    await page.evaluate(() => Object.keys(window.Quaylark).sort()),
    ['Badge', 'Button', 'Card', 'Chip', 'DeviceRow', 'Headline', 'Icon', 'Notice', 'PhotoTile', 'Segmented', 'Switch',
      'TransferProgress', 'formatBytes', 'formatCount', 'iconNames'],
  );
  assert.equal(await page.evaluate(() => window.Quaylark.formatBytes(1536)), '1.5 KB');
  assert.ok(!page.url().includes(backend.token) && !page.url().includes(backend.thumbs), 'the secrets leave the address bar');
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
  await ctl('hold', { method: 'Delete' });
  await offer.click();
  await confirm.click();
  await dialog.getByText('Confirm on your phone').waitFor();
  assert.equal(await keep.isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await dialog.count(), 1, 'Escape is ignored while deleting');
  assert.equal((await ctl('release', { method: 'Delete' })).released, 1);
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


r.test('adding by address: a wrong address, an unreachable one, then a phone to pair', async (page) => {
  await ctl('addCandidate', { candidate: { id: 'N1', name: '', host: '127.0.0.9' }, library: { n: 4 } });
  await open(page);
  const field = page.getByLabel('Add by address');
  const add = page.getByRole('button', { name: 'Add', exact: true });
  assert.equal(await field.getAttribute('spellcheck'), 'false');
  assert.equal(await add.isDisabled(), true, 'nothing typed');
  await field.fill('   ');
  assert.equal(await add.isDisabled(), true, 'blanks only');
  await field.fill('kitchen phone');
  await add.click();
  await page.getByText('Type an address like 192.168.1.20 or 192.168.1.20:41820.').waitFor();
  assert.equal(await field.inputValue(), 'kitchen phone', 'the text stays');
  await field.fill('127.0.0.77');
  await field.press('Enter');
  await page.getByText("Can't find your phone.", { exact: false }).waitFor();
  await field.fill(' 127.0.0.9 ');
  await add.click();
  // A phone without a name goes by its address, in its row and in the dialog.
  const dialog = page.getByRole('dialog', { name: 'Pair with 127.0.0.9' });
  await dialog.waitFor();
  assert.deepEqual((await calls('AddAddress')).at(-1).args, [' 127.0.0.9 '], 'sent as typed');
  assert.equal(await field.inputValue(), '');
  assert.equal(await page.locator('.qk-device-name').first().textContent(), '127.0.0.9');
  assert.equal(await page.getByText('Type an address like', { exact: false }).count(), 0, 'the old error is gone');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  // Closing by the backdrop works the same; the focus returns to the Connect button.
  const connect = page.getByRole('button', { name: 'Connect 127.0.0.9' });
  await connect.click();
  await dialog.waitFor();
  await page.mouse.click(1100, 40);
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await connect.evaluate((el) => el === document.activeElement), true);
});

r.test('pairing: closing the dialog while pairing still opens the phone', async (page) => {
  await ctl('addCandidate', { candidate: { id: 'G8', name: 'Moto', host: '127.0.0.4' }, searchable: true, library: { n: 3 } });
  await ctl('set', { pairDelayMs: 600 });
  await open(page);
  await page.getByRole('button', { name: 'Connect Moto' }).click();
  const dialog = page.getByRole('dialog', { name: 'Pair with Moto' });
  await dialog.getByLabel('Pairing code').fill('7k3m9qx2');
  await dialog.getByRole('button', { name: 'Pair', exact: true }).click();
  await dialog.getByRole('button', { name: 'Pairing…' }).waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.locator('h1', { hasText: 'Photos on Moto.' }).waitFor();
  assert.deepEqual((await calls('Pair')).at(-1).args, ['G8', '7K3M9QX2']);
});

r.test('errors from pairing: a code typed wrong, and a locked phone', async (page) => {
  await ctl('addCandidate', { candidate: { id: 'G9', name: 'Nokia', host: '127.0.0.5' }, searchable: true });
  await ctl('fault', { method: 'Pair', code: 'locked' });
  await open(page);
  await page.getByRole('button', { name: 'Connect Nokia' }).click();
  const dialog = page.getByRole('dialog', { name: 'Pair with Nokia' });
  const input = dialog.getByLabel('Pairing code');
  await input.fill('ABCD-EFGH');
  await input.press('Enter');
  await dialog.getByText('Too many wrong codes. Wait a minute, then try again.').waitFor();
  await input.fill('AB*D-EFGH');
  await input.press('Enter');
  await dialog.getByText('A pairing code is 8 letters and digits, like 7K3M-9QX2.').waitFor();
});

r.test('no folder yet: Move waits for one, then the chosen folder shows', async (page) => {
  await openPaired(page, { device: { ...pixel, destination: '' } });
  const move = page.locator('.move-card .qk-btn-lg');
  assert.equal(await move.isDisabled(), true);
  assert.equal(await page.locator('.move-card p').textContent(), 'Choose a folder first.');
  assert.match(await page.locator('.move-card').textContent(), /No folder yet/);
  await page.getByRole('button', { name: 'Choose folder' }).click();
  await page.getByText('/home/quaylark/Pictures/From phone').waitFor();
  assert.deepEqual((await calls('ChooseFolder')).at(-1).args, ['P1', '']);
  assert.equal(await move.isDisabled(), false);
  await page.getByRole('button', { name: 'Change folder' }).waitFor();
  // A cancelled dialog changes nothing.
  await ctl('set', { chosenFolder: '' });
  await page.getByRole('button', { name: 'Change folder' }).click();
  await page.waitForFunction(() => true);
  assert.deepEqual((await calls('ChooseFolder')).at(-1).args, ['P1', '/home/quaylark/Pictures/From phone']);
  await page.getByText('/home/quaylark/Pictures/From phone').waitFor();
  // Everything safe: the line says so and Move counts 0.
  await page.getByRole('tab', { name: /^New/ }).click();
});

r.test('everything safe: nothing to move', async (page) => {
  await openPaired(page, { library: { n: 6, safeEvery: 1 } });
  const move = page.locator('.move-card .qk-btn-lg');
  assert.equal(await move.textContent(), 'Move 0 photos');
  assert.equal(await move.isDisabled(), true);
  assert.equal(await page.locator('.move-card p').textContent(), 'Everything here is already safe on this laptop.');
});

r.test('settings card: automatic deletion, keep window and forgetting', async (page) => {
  await openPaired(page, {
    assets: [
      { id: 'old1', kind: 'photo', name: 'OLD1.JPG', created: '2020-01-01T10:00:00Z', duration: null, size: 1000, safe: true },
      { id: 'old2', kind: 'photo', name: 'OLD2.JPG', created: '2020-02-01T10:00:00Z', duration: null, size: 1000, safe: false },
      { id: 'old3', kind: 'photo', name: 'OLD3.JPG', created: '2020-03-01T10:00:00Z', duration: null, size: 1000, safe: false },
      { id: 'new1', kind: 'live', name: 'NEW1.HEIC', created: '2099-01-01T10:00:00Z', duration: 2.5, size: 1000, safe: true },
    ],
  });
  const settings = page.getByRole('button', { name: 'This phone', exact: true });
  assert.equal(await settings.getAttribute('aria-expanded'), 'false');
  await settings.click();
  assert.equal(await settings.getAttribute('aria-expanded'), 'true');
  const auto = page.getByRole('switch', { name: 'Delete from phone once safe' });
  assert.equal(await auto.getAttribute('aria-checked'), 'false');
  await auto.click();
  await page.waitForFunction(() => document.querySelector('[role="switch"]').getAttribute('aria-checked') === 'true');
  assert.deepEqual((await calls('SetAutoDelete')).at(-1).args, ['P1', true]);
  // A live photo shows no length.
  assert.equal(await page.locator('.qk-tile-duration').count(), 0);

  // No keep window: every safe item may go; two old ones are not safe.
  const freeCard = page.locator('.free-card');
  assert.equal(
    await freeCard.locator('p').first().textContent(),
    'Every photo that is safe on this laptop can go, oldest first. Photos not safe yet always stay. 2 older photos are not safe yet, so they stay. Move them first.',
  );
  assert.equal(await freeCard.getByRole('button').textContent(), 'Delete 2 from phone');
  const select = page.getByLabel('Keep on phone');
  assert.deepEqual(await select.locator('option').allTextContents(), [
    'Only photos not safe yet', 'The last month', 'The last 2 months', 'The last 3 months', 'The last 6 months', 'The last year', 'Photos since a date',
  ]);
  await select.selectOption('3');
  await page.waitForFunction(() => document.querySelector('#keep-choice').value === '3');
  assert.deepEqual((await calls('SetKeep')).at(-1).args, ['P1', 3, '']);
  assert.match(await freeCard.locator('p').first().textContent(), /^Photos taken since \w{3} \d+, \d{4} stay on your phone; older ones that are safe can go, oldest first\. 2 older photos/);
  assert.equal(await freeCard.getByRole('button').textContent(), 'Delete 1 from phone');
  await select.selectOption('since');
  const today = new Date().toISOString().slice(0, 10);
  const since = page.getByLabel('Since');
  await since.waitFor();
  assert.equal(await since.inputValue(), today);
  assert.deepEqual((await calls('SetKeep')).at(-1).args, ['P1', 0, today]);
  await since.fill('2020-01-15');
  await page.waitForFunction(() => true);
  await page.waitForFunction(async () => document.querySelector('.free-card p').textContent.includes('Jan 15, 2020'));
  assert.deepEqual((await calls('SetKeep')).at(-1).args, ['P1', 0, '2020-01-15']);
  const before = (await calls('SetKeep')).length;
  await since.fill('');
  await page.waitForTimeout(200);
  assert.equal((await calls('SetKeep')).length, before, 'clearing the date sends nothing');
  assert.equal(await freeCard.getByRole('button').textContent(), 'Delete 1 from phone');

  await page.getByRole('button', { name: 'Forget this phone' }).click();
  await page.locator('h1', { hasText: 'Move your photos,' }).waitFor();
  assert.deepEqual((await calls('Forget')).at(-1).args, ['P1']);
  await page.waitForFunction(() => !document.querySelector('.phones'));
});

r.test('failures the user must read: the disk fills up, the phone forgot the laptop, the phone is gone', async (page) => {
  await ctl('set', { stepMs: 100 });
  await openPaired(page, { library: { n: 12 } });
  await ctl('fault', { method: 'stop', code: 'disk_full' });
  await page.locator('.move-card .qk-btn-lg').click();
  const stopped = page.getByRole('alert').filter({ hasText: 'The transfer stopped' });
  await stopped.waitFor();
  assert.match(await stopped.textContent(), /There is not enough free space in that folder\. Free some space or choose another folder\./);
  assert.equal(await page.locator('.qk-transfer .qk-chip').textContent(), 'Paused');
  await stopped.getByRole('button', { name: 'Resume' }).click();
  await page.locator('.qk-transfer .qk-chip', { hasText: 'All safe' }).waitFor();
  assert.equal(await stopped.count(), 0);

  // A copy that does not match fails its photo; Try again copies it once more.
  await ctl('failCopy', { device: 'P1', ids: ['A000004'] });
  await page.getByRole('button', { name: 'IMG_1002.HEIC, safe on your laptop' }).click();
  await page.getByRole('button', { name: 'IMG_1003.HEIC, safe on your laptop' }).click();
  await page.locator('.move-card .qk-btn-lg').click();
  const failed = page.getByRole('alert').filter({ hasText: 'Some photos were not copied' });
  await failed.waitFor();
  assert.match(await failed.textContent(), /1 did not match the phone's file/);
  assert.equal(await page.getByRole('button', { name: 'IMG_1003.HEIC, failed to send' }).count(), 1);
  await failed.getByRole('button', { name: 'Try again' }).click();
  await page.locator('.qk-transfer .qk-chip', { hasText: 'All safe' }).waitFor();

  // An action that fails shows its words in the card with Move; the next one clears them.
  await ctl('fault', { method: 'Start', code: 'disk_full' });
  await page.getByRole('button', { name: 'IMG_1002.HEIC, safe on your laptop' }).click();
  await page.locator('.move-card .qk-btn-lg').click();
  await page.locator('.move-card').getByText('There is not enough free space in that folder.', { exact: false }).waitFor();
  await page.locator('.move-card .qk-btn-lg').click();
  await page.waitForFunction(() => !document.querySelector('.move-card .qk-notice'));
});

r.test('opening fails: Pair again for a phone that forgot us, Try again otherwise', async (page) => {
  await ctl('addPhone', { device: pixel, library: { n: 5 }, found: 'cable' });
  await ctl('set', { openFails: { P1: 'not_paired' } });
  await open(page);
  // A phone on a cable says so.
  assert.match(await page.locator('.qk-device').textContent(), /USB cable · 127\.0\.0\.2Cable/);
  await page.getByRole('button', { name: 'Open Pixel 8' }).click();
  const failed = page.getByRole('alert').filter({ hasText: "Couldn't open your phone" });
  await failed.waitFor();
  assert.match(await failed.textContent(), /Your phone forgot this laptop\./);
  assert.equal(await page.locator('.move-card .qk-btn-lg').isDisabled(), true);
  assert.equal(await page.locator('.free-card').count(), 0);
  await failed.getByRole('button', { name: 'Pair again' }).click();
  await page.getByRole('dialog', { name: 'Pair with Pixel 8' }).waitFor();
  await page.keyboard.press('Escape');
  await ctl('set', { openFails: { P1: 'unreachable' } });
  await page.getByRole('button', { name: 'Open Pixel 8' }).click(); // the same phone: the screen stays
  await ctl('set', { openFails: {} });
  await page.evaluate(() => window.location.reload());
  await page.waitForSelector('.shell');
  await ctl('set', { openFails: { P1: 'unreachable' } });
  await page.getByRole('button', { name: 'Open Pixel 8' }).click();
  const gone = page.getByRole('alert').filter({ hasText: "Can't find your phone." });
  await gone.waitFor();
  await ctl('set', { openFails: {} });
  await gone.getByRole('button', { name: 'Try again' }).click();
  await page.waitForSelector('.qk-tile');
});

r.test('a phone without a Trash: no Free card, no offer, and its reason after a transfer', async (page) => {
  await ctl('set', { stepMs: 60 });
  await openPaired(page, { library: { n: 3 }, deleteCap: 'unsupported' });
  assert.equal(await page.locator('.free-card').count(), 0);
  await page.locator('.move-card .qk-btn-lg').click();
  await page.locator('.qk-transfer .qk-chip', { hasText: 'All safe' }).waitFor();
  assert.equal(await page.locator('.qk-freed').count(), 0);
  await page.getByText('This phone has no Trash (Android 8 to 10)', { exact: false }).waitFor();
});

r.test('automatic deletion after a transfer reloads the library and tells what went', async (page) => {
  await ctl('set', { stepMs: 60 });
  await openPaired(page, { device: { ...pixel, autoDelete: true, os: 'ios' }, library: { n: 4 } });
  await page.locator('.move-card .qk-btn-lg').click();
  await page.getByText('4 photos moved to Recently Deleted').waitFor();
  assert.match(await page.getByRole('status').filter({ hasText: 'Recently Deleted' }).textContent(), /You can get them back from Recently Deleted in Photos for 30 days\./);
  await page.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="deleted"]').length === 4);
  assert.equal((await calls('ListAssets')).length, 2, 'read again after the automatic deletion');
  assert.equal(await page.locator('.qk-freed').count(), 0);
  // A failed automatic deletion reads as such.
  await ctl('emit', { event: 'delete', payload: { device: 'P1', result: { deleted: null, kept: null, freedBytes: 0 }, error: 'delete_off' } });
  await page.getByText('Nothing was deleted').waitFor();
  await page.getByText('Deleting is turned off on the phone.', { exact: false }).waitFor();
});

r.test('a deletion refused part-way: what went shows as deleted, and the notice says how many and why', async (page) => {
  await openPaired(page, { library: { n: 6, safeEvery: 1 } });
  // The phone deletes two, then its user refuses the next request.
  await ctl('set', { deleteStopsAfter: { n: 2, code: 'cancelled' } });
  await page.locator('.free-card').getByRole('button', { name: 'Delete 6 from phone' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete 6 from phone' }).click();
  const notice = page.getByText("2 photos moved to your phone's Trash; the rest stayed on the phone");
  await notice.waitFor();
  const body = await page.locator('.qk-notice', { has: notice }).textContent();
  assert.match(body, /The delete was cancelled on the phone, or nobody answered in 2 minutes\./);
  assert.match(body, /You can get them back from Trash for 30 days\./);
  assert.equal(await page.getByText('Nothing was deleted').count(), 0);
  assert.equal(await page.locator('.qk-tile[data-state="deleted"]').count(), 2);
  // What is left is offered again, without the two that went.
  await page.locator('.free-card').getByRole('button', { name: 'Delete 4 from phone' }).waitFor();
  await shot(page, 'delete-partial-light');

  // An automatic deletion that stopped part-way tells the same.
  await ctl('emit', {
    event: 'delete',
    payload: { device: 'P1', result: { deleted: ['A000003'], kept: {}, freedBytes: 1, error: 'delete_busy' }, error: 'delete_busy' },
  });
  await page.getByText("1 photo moved to your phone's Trash; the rest stayed on the phone").waitFor();
  await page.getByText('The phone is still asking about another delete.', { exact: false }).waitFor();
});

r.test('a deletion reads the copies back first: its progress, and a copy changed on the laptop stays on the phone', async (page) => {
  await openPaired(page, { library: { n: 6, safeEvery: 1 } });
  await ctl('set', { changedOnLaptop: ['A000002'] });
  await ctl('hold', { method: 'Delete' });
  await page.locator('.free-card').getByRole('button', { name: 'Delete 6 from phone' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Delete 6 from phone' }).click();
  assert.equal(await called('Delete', 1), 1);
  await ctl('emit', { event: 'checking', payload: { device: 'P1', checked: 2, total: 6, ended: false } });
  await dialog.getByText('Checking copies… 2 of 6').waitFor();
  await shot(page, 'delete-checking');
  // Another phone's check is not this one's.
  await ctl('emit', { event: 'checking', payload: { device: 'OTHER', checked: 5, total: 9, ended: false } });
  await ctl('emit', { event: 'checking', payload: { device: 'P1', checked: 6, total: 6, ended: true } });
  await dialog.getByText('Checking copies', { exact: false }).waitFor({ state: 'detached' });
  await ctl('release', { method: 'Delete' });
  const notice = page.getByText("5 photos moved to your phone's Trash");
  await notice.waitFor();
  const body = await page.locator('.qk-notice', { has: notice }).textContent();
  assert.match(body, /1 stayed on the phone because its copy on this laptop changed after it was verified\./);
  assert.equal(await page.locator('.qk-tile[data-state="deleted"]').count(), 5);
  await shot(page, 'delete-changed-on-laptop');

  // The person stops a check: the one left stays, in their own words, not the phone's.
  await ctl('hold', { method: 'Delete' });
  await page.locator('.free-card').getByRole('button', { name: 'Delete 1 from phone' }).click();
  await dialog.getByRole('button', { name: 'Delete 1 from phone' }).click();
  assert.equal(await called('Delete', 2), 2);
  await ctl('emit', { event: 'checking', payload: { device: 'P1', checked: 0, total: 1, ended: false } });
  await dialog.getByRole('button', { name: 'Stop checking' }).click();
  assert.equal(await called('StopDelete', 1), 1);
  assert.deepEqual((await calls('StopDelete'))[0].args, ['P1']);
  await ctl('emit', { event: 'checking', payload: { device: 'P1', checked: 0, total: 1, ended: true } });
  await ctl('release', { method: 'Delete' });
  await page.getByText('Nothing was deleted').waitFor();
  await page.getByText('You stopped the check of the copies: what was not checked stayed on the phone.').waitFor();
  assert.equal(await page.locator('.qk-tile[data-state="deleted"]').count(), 5);
});

r.test('the event stream drops mid-transfer: once it is back the page shows where the transfer stands', async (page) => {
  await ctl('set', { stepMs: 120 });
  await openPaired(page, { library: { n: 24 } });
  await page.locator('.move-card .qk-btn-lg').click();
  await page.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="verified"]').length >= 2);
  await ctl('dropStreams');
  // Photos go on while the page hears nothing; then it pauses the transfer, whose
  // event it misses too.
  const seenBefore = await page.locator('.qk-tile[data-state="verified"]').count();
  for (let i = 0; i < 400 && (await ctl('state')).job.next < seenBefore + 4; i++) await new Promise((r) => setTimeout(r, 25));
  await page.getByRole('button', { name: 'Pause' }).click();
  for (let i = 0; i < 400 && (await ctl('state')).job.state !== 'paused'; i++) await new Promise((r) => setTimeout(r, 25));
  const { job } = await ctl('state');
  assert.equal(job.state, 'paused');
  assert.ok(job.next >= seenBefore + 4, `the transfer went on meanwhile (${job.next} done)`);
  // The page connects again after a short rest, without being asked.
  for (let i = 0; i < 800 && (await ctl('streams')).waiting < 1; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal((await ctl('streams')).waiting, 1, 'the page is trying to reconnect');
  await ctl('letStreams');
  await page.locator('.qk-transfer .qk-chip', { hasText: 'Paused' }).waitFor();
  await page.waitForFunction((n) => document.querySelector('.qk-transfer .qk-num')?.textContent === String(n), job.next);
  await page.waitForFunction((n) => document.querySelectorAll('.qk-tile[data-state="verified"]').length === n, job.next);
  assert.equal(await page.locator('.qk-tile[data-state="sending"]').count(), 0);
  assert.ok((await calls('Progress')).length >= 2, 'asked again after the reconnect');
  assert.ok((await calls('Phones')).length >= 2);
});

r.test('two pages during one transfer: each shows every mark, also one opened midway', async (page) => {
  await ctl('set', { stepMs: 120 });
  await openPaired(page, { library: { n: 10 } });
  await page.locator('.move-card .qk-btn-lg').click();
  await page.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="verified"]').length >= 3);
  const second = await browser.context.newPage();
  try {
    await open(second);
    await second.getByRole('button', { name: `Open ${pixel.name}` }).click();
    await second.waitForSelector('.qk-tile');
    for (const p of [page, second]) {
      await p.locator('.qk-transfer .qk-chip', { hasText: 'All safe' }).waitFor({ timeout: 20_000 });
      await p.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="verified"]').length === 10);
      assert.equal(await p.locator('.qk-tile[data-state="sending"]').count(), 0);
    }
  } finally {
    await second.close();
  }
});

r.test('a transfer event for another phone starts its marks afresh', async (page) => {
  await openPaired(page, { library: { n: 3 } });
  const progress = (device, marks, state = 'running') => ({
    device, state, done: 0, total: 3, bytesDone: 0, bytesTotal: 0, file: 'x', speed: 0, failed: [], safe: null,
    freedBytes: 0, marks, error: '',
  });
  await ctl('emit', { event: 'transfer', payload: progress('P1', { A000001: 'sending', A000002: 'failed' }) });
  await page.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="sending"], .qk-tile[data-state="failed"]').length === 2);
  await ctl('emit', { event: 'transfer', payload: progress('P1', { A000001: '' }) });
  await page.waitForFunction(() => document.querySelectorAll('.qk-tile[data-state="sending"]').length === 0);
  assert.equal(await page.locator('.qk-tile[data-state="failed"]').count(), 1);
  // Another phone's progress is not shown here, and it empties this phone's marks.
  await ctl('emit', { event: 'transfer', payload: progress('OTHER', { Z: 'sending' }) });
  await page.waitForFunction(() => !document.querySelector('.qk-transfer'));
  assert.equal(await page.locator('.qk-tile[data-state="failed"]').count(), 0);
});

r.test('the 30-second search skips while a transfer runs and resumes after', async (page) => {
  await page.clock.install();
  await ctl('set', { searchDelayMs: 0 });
  await ctl('addPhone', { device: pixel, library: { n: 3 }, found: 'wifi' });
  await open(page);
  await page.waitForFunction(() => !document.querySelector('.devices > .qk-btn').disabled);
  const discovers = async () => (await calls('Discover')).length;
  assert.equal(await discovers(), 1, 'one search at start-up');
  await page.clock.runFor(30_000);
  await page.waitForFunction(() => !document.querySelector('.devices > .qk-btn').disabled);
  assert.equal(await discovers(), 2);
  const running = {
    device: 'P1', state: 'running', done: 0, total: 3, bytesDone: 0, bytesTotal: 0, file: 'x', speed: 0, failed: [],
    safe: null, freedBytes: 0, marks: {}, error: '',
  };
  await ctl('emit', { event: 'transfer', payload: running });
  await page.clock.runFor(100);
  await page.clock.runFor(60_000);
  assert.equal(await discovers(), 2, 'no search while a transfer runs');
  // Look again still searches.
  await page.getByRole('button', { name: 'Look again' }).click();
  await page.waitForFunction(() => !document.querySelector('.devices > .qk-btn').disabled);
  assert.equal(await discovers(), 3);
  await ctl('emit', { event: 'transfer', payload: { ...running, state: 'verified', done: 3, safe: [] } });
  await page.clock.runFor(100);
  await page.clock.runFor(30_000);
  await page.waitForFunction(() => !document.querySelector('.devices > .qk-btn').disabled);
  assert.equal(await discovers(), 4, 'searching again at the next tick');
});

r.test('keyboard alone: add by address, pair, open, pick, move, pause and resume, filter, keep window, settings and delete', async (page) => {
  await ctl('set', { stepMs: 60 });
  await ctl('addCandidate', { candidate: { id: 'K1', name: 'Keys', host: '127.0.0.6' }, searchable: true, library: { n: 8 } });
  await open(page);
  await page.getByRole('button', { name: 'Connect Keys' }).waitFor();
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    if (!el) return '';
    if (el.tagName === 'SELECT') return el.id;
    const by = el.getAttribute('aria-labelledby');
    return el.getAttribute('aria-label') || (by && document.getElementById(by)?.textContent) || el.textContent.trim() || el.id;
  });
  async function tabTo(label, max = 80) {
    for (let i = 0; i < max; i++) {
      await page.keyboard.press('Tab');
      if ((await focused()) === label) return;
    }
    throw new Error(`Tab never reached ${label}`);
  }
  // The address form: typed and sent with Enter; the dialog it opens closes with Escape.
  await ctl('addCandidate', { candidate: { id: 'N2', name: 'Den', host: '127.0.0.8' }, library: { n: 2 } });
  await tabTo('add-address');
  await page.keyboard.type('127.0.0.8');
  await page.keyboard.press('Enter');
  const den = page.getByRole('dialog', { name: 'Pair with Den' });
  await den.waitFor();
  await page.keyboard.press('Escape');
  await den.waitFor({ state: 'detached' });
  await tabTo('Connect Keys');
  await page.keyboard.press('Enter');
  await page.keyboard.type('7k3m-9qx2');
  await page.keyboard.press('Enter');
  await page.locator('h1', { hasText: 'Photos on Keys.' }).waitFor();
  await page.waitForSelector('.qk-tile');
  await tabTo('Choose folder');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Change folder' }).waitFor();
  await tabTo('IMG_1002.HEIC');
  await page.keyboard.press('Space');
  await page.getByRole('button', { name: 'IMG_1002.HEIC, selected' }).waitFor();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'IMG_1001.HEIC, selected' }).waitFor();
  // Back up to the Move button.
  for (let i = 0; i < 40 && (await focused()) !== 'Move 2 photos'; i++) await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Move 2 photos');
  // Slow until paused, quick after resuming.
  await ctl('set', { stepMs: 30_000 });
  await page.keyboard.press('Enter');
  await tabTo('Pause');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Resume' }).waitFor();
  await ctl('set', { stepMs: 60 });
  await tabTo('Resume');
  await page.keyboard.press('Enter');
  await page.locator('.qk-transfer .qk-chip', { hasText: 'All safe' }).waitFor();
  assert.equal((await calls('Pause')).length, 1);
  assert.equal((await calls('Resume')).length, 1);
  assert.deepEqual((await calls('Start')).at(-1).args, ['K1', ['A000003', 'A000002']], 'in the order picked');
  await tabTo('Delete 2 from phone');
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Delete 2 from your phone?' });
  await dialog.waitFor();
  await page.keyboard.press('Enter');
  await page.getByText("2 photos moved to your phone's Trash").waitFor();
  await tabTo('New6');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.qk-seg-opt').nth(1).getAttribute('aria-selected'), 'true');
  // The keep window, with the arrow keys on its list.
  await tabTo('keep-choice');
  // The list shows the choice before the call is out: wait for its answer.
  const kept = page.waitForResponse((r) => r.url().endsWith('/api/SetKeep'));
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.querySelector('#keep-choice').value === '1');
  await kept;
  assert.deepEqual((await calls('SetKeep')).at(-1).args, ['K1', 1, '']);
  await tabTo('This phone');
  await page.keyboard.press('Enter');
  await tabTo('Delete from phone once safe');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('[role="switch"]').getAttribute('aria-checked') === 'true');
  await tabTo('Forget this phone');
  await page.keyboard.press('Enter');
  await page.locator('h1', { hasText: 'Move your photos,' }).waitFor();
});

r.test('a copy on this laptop shown in its folder, and the desktop window asking before it closes', async (page) => {
  await openPaired(page);
  // A safe tile's menu: its copy opened, or shown in its folder; the menu goes once a choice is made.
  const safe = page.locator('.qk-tile[data-state="verified"]').first();
  await safe.click({ button: 'right' });
  const menu = page.getByRole('menu');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Open', 'the menu takes the focus');
  await shot(page, 'tile-menu');
  await menu.getByRole('menuitem', { name: 'Show in folder' }).click();
  await menu.waitFor({ state: 'detached' });
  assert.equal(await called('ShowPhoto', 1), 1);
  const [phoneId, assetId] = (await calls('ShowPhoto'))[0].args;
  assert.equal(phoneId, 'P1');
  assert.equal((await calls('OpenPhoto')).length, 0);
  await safe.click({ button: 'right' });
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await menu.waitFor({ state: 'detached' });
  assert.equal(await called('OpenPhoto', 1), 1);
  assert.deepEqual((await calls('OpenPhoto'))[0].args, ['P1', assetId], 'the same tile, opened');
  // Escape closes it and gives the focus back to the tile.
  await safe.click({ button: 'right' });
  await menu.waitFor();
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('qk-tile')), true);

  // The window asks before it closes during a job; keeping it sends nothing.
  assert.equal(await page.evaluate(() => window.__quaylarkDesktop.askClose('transfer')), true);
  const question = page.getByRole('dialog', { name: 'Stop and close Quaylark?' });
  await question.getByText('Photos are still moving.', { exact: false }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep Quaylark open', 'Enter alone keeps it');
  await question.getByRole('button', { name: 'Keep Quaylark open' }).click();
  await question.waitFor({ state: 'detached' });
  await page.evaluate(() => window.__quaylarkDesktop.askClose('delete'));
  await question.getByText('Your phone is still answering the delete.', { exact: false }).waitFor();
  await shot(page, 'close-question');
  await question.getByRole('button', { name: 'Stop and close' }).click();
  assert.equal(await called('CloseWindow', 1), 1);
  // The notification for a job's end, in the page's words.
  const words = await page.evaluate(() =>
    window.__quaylarkDesktop.endWords('transfer', { device: 'P1', state: 'verified', done: 312, safe: Array(312).fill('a'), failed: [] }),
  );
  assert.deepEqual(words, { title: '312 photos safe on this laptop', body: "Every copy matched your phone's own SHA-256." });
});

r.test('50,000 items: the page holds only the rows in view', async (page) => {
  await openPaired(page, { library: { n: 50_000, safeEvery: 2 } });
  assert.deepEqual(await page.getByRole('tab').allTextContents(), ['All50,000', 'New25,000', 'Safe25,000', 'Deleted0']);
  const tiles = () => page.locator('.qk-tile').count();
  assert.ok((await tiles()) < 400, `tiles at the top: ${await tiles()}`);
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
  await page.waitForFunction(() => {
    const t = document.querySelectorAll('.qk-tile');
    return t.length > 0 && Number(t[0].getAttribute('aria-label').match(/IMG_(\d+)/)[1]) > 20_000;
  });
  assert.ok((await tiles()) < 400, `tiles halfway: ${await tiles()}`);
  // After the jump the grid rests, and the tiles in view get their thumbnails.
  await page.waitForFunction(() => {
    const img = document.querySelector('.qk-tile img');
    return img && img.complete && img.naturalWidth > 0 && /\/thumb\/P1\/A02\d{4}\?/.test(img.src);
  });
  // Flung through the library, three screens per frame: the passing tiles ask for no
  // thumbnail, so the phone is not asked for thousands nobody sees. What counts is the
  // thumbnails asked for beyond those already shown at rest: a loaded machine may draw
  // the resting tiles for a frame longer, but it must not ask for new ones.
  const asked = await page.evaluate(async () => {
    // A loaded machine can take longer than the grid's quiet time between two frames,
    // which the grid rightly takes for a rest: timers are stretched while flung.
    const timeout = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => timeout(fn, Math.max(ms ?? 0, 60_000), ...rest);
    const area = document.querySelector('.content');
    const srcs = () => [...document.querySelectorAll('.qk-tile img')].map((img) => img.getAttribute('src'));
    const atRest = new Set(srcs());
    const fresh = new Set();
    try {
      for (let i = 0; i < 40; i++) {
        area.scrollTop += area.clientHeight * 3;
        await new Promise(requestAnimationFrame);
        for (const src of srcs()) if (!atRest.has(src)) fresh.add(src);
      }
    } finally {
      window.setTimeout = timeout;
    }
    return fresh.size;
  });
  // Without the rest rule this is one screen of tiles per frame, thousands in all.
  assert.ok(asked < 50, `thumbnails asked for while flung: ${asked}`);
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.getByRole('button', { name: /^IMG_50999\.HEIC/ }).waitFor();
  assert.ok((await tiles()) < 400);
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight - el.clientHeight - 200));
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight - el.clientHeight - 200));
  await page.waitForFunction(() => [...document.querySelectorAll('.qk-tile')].slice(-12).every((t) => t.querySelector('img')?.complete));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `phone-library-${scheme}`);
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
