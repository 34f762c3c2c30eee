// Screenshots of a report, as a person opening it would see it: its
// overview, and the task of most final CPU time (sorted so in the table of
// tasks, then opened from it). Debian's Chromium, headless, every request
// refused.
//
//   node reader/report/screenshot.mjs REPORT.html OUT_PREFIX [--chromium PATH]
//
// Writes OUT_PREFIX-overview.png and OUT_PREFIX-task.png.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, 'package.json'))('playwright-core');
const [file, prefix] = process.argv.slice(2);
if (!file || !prefix) {
  console.error('usage: node reader/report/screenshot.mjs REPORT.html OUT_PREFIX [--chromium PATH]');
  process.exit(2);
}
const c = process.argv.indexOf('--chromium');
const userDir = fs.mkdtempSync(path.join(path.dirname(path.resolve(prefix)), 'chromium-profile-'));
const context = await chromium.launchPersistentContext(userDir, {
  executablePath: c > 0 ? process.argv[c + 1] : '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1366, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let status = 0;
try {
  const url = 'file://' + path.resolve(file);
  await context.route('**/*', (r) => (r.request().url() === url ? r.continue() : r.abort()));
  const page = await context.newPage();
  const ready = (route) => page.waitForFunction((r) => window.__report && window.__report.ready &&
    (r == null || window.__report.route === r || (r === 'task' && /^#task\//.test(window.__report.route))), route);
  await page.goto(url);
  await ready(null);
  await page.screenshot({ path: prefix + '-overview.png', fullPage: true });
  console.log(prefix + '-overview.png');
  await page.evaluate(() => { location.hash = '#tasks'; });
  await ready('#tasks');
  const first = page.locator('#tasks-all tbody tr td:first-child a').first();
  if (await page.locator('#tasks-all th[data-key=cpu]').count()) {
    await page.click('#tasks-all th[data-key=cpu]');  // most final CPU time first
    await first.click();
    await ready('task');
    await page.screenshot({ path: prefix + '-task.png', fullPage: true });
    console.log(prefix + '-task.png');
  } else {
    console.log('no task in this report');
  }
} catch (e) {
  console.error(String(e));
  status = 1;
} finally {
  await context.close();
  fs.rmSync(userDir, { recursive: true, force: true });
}
process.exit(status);
