// A small driver for the browser tests: Debian's Chromium through playwright-core,
// a fresh profile per run, named tests run one after another, axe-core checks and
// screenshots under the build folder.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launch({ viewport = { width: 1180, height: 760 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'quaylark-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QK_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    viewport,
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Serious and critical accessibility violations on the page as it stands. */
export async function axeViolations(page) {
  // Evaluated through the debugging protocol, so the page's content policy does not block it.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

export function screenshotDir() {
  const dir = process.env.QK_SCREENSHOTS ?? new URL('../../../build/default/screenshots', import.meta.url).pathname;
  mkdirSync(dir, { recursive: true });
  return dir;
}

export class Runner {
  constructor() {
    this.tests = [];
  }
  test(name, fn) {
    this.tests.push({ name, fn });
  }
  async run(filter, each) {
    let failed = 0;
    for (const t of this.tests) {
      if (filter && !t.name.includes(filter)) continue;
      const started = Date.now();
      try {
        await each(t);
        console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${t.name}\n${e?.stack ?? e}`);
      }
    }
    return failed;
  }
}

/**
 * quaylark-web started with a settings folder and a destination of its own under root (the
 * destination answers every folder dialog); gives the process, the link it printed and the
 * destination.
 */
export async function startWeb(binary, root) {
  const dest = join(root, 'dest');
  mkdirSync(dest);
  const web = spawn(binary, ['--settings', join(root, 'settings'), '--choose-folder', dest], { stdio: ['ignore', 'pipe', 'inherit'] });
  const link = await new Promise((resolve, reject) => {
    createInterface({ input: web.stdout }).once('line', resolve);
    web.once('exit', (code) => reject(new Error(`quaylark-web ended with ${code}`)));
  });
  return { web, link, dest };
}
