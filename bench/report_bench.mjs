// report_bench: the size of collector-read's report and the time Chromium
// takes to open it, for about 10,000 tasks from the reader's generator
// (reader_bench), beside a floor measured in the same run: an inert page
// of the same size (no script runs), which only the reading and parsing of
// the file costs. Not a test: run it by hand (bench/README.md).
//
//   node bench/report_bench.mjs --reader build/reader/collector-read
//        --reader-bench build/bench/reader_bench [--files 334] [--opens 5]
//        [--dir DIR] [--db DB]
//
// --db DB: a database of your own instead of the generated one.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../reader/report/package.json'));
const { chromium } = require('playwright-core');

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  console.error('usage: node bench/report_bench.mjs --reader COLLECTOR_READ --reader-bench READER_BENCH [--files N] [--opens N] [--dir DIR] [--db DB]');
  process.exit(2);
}
const READER = option('reader');
const FILES = Number(option('files', '334'));  // about 30 tasks each
const OPENS = Number(option('opens', '5'));
const DIR = path.resolve(option('dir', path.join(os.tmpdir(), 'report_bench')));
let DB = option('db', '');

const median = (v) => v.slice().sort((a, b) => a - b)[v.length >> 1];
const spread = (v, unit, d = 0) => `${median(v).toFixed(d)} ${unit} (${Math.min(...v).toFixed(d)} to ${Math.max(...v).toFixed(d)})`;
const sql = (query) => execFileSync('sqlite3', ['-readonly', DB, query], { encoding: 'utf8' }).trim();

fs.mkdirSync(DIR, { recursive: true });
if (!DB) {
  const log = path.join(DIR, 'reader_bench.log');
  execFileSync(option('reader-bench'), ['--files', String(FILES), '--repeat', '1', '--dir', path.join(DIR, 'gen'), '--keep'],
    { stdio: ['ignore', fs.openSync(log, 'w'), 'inherit'] });
  DB = path.join(DIR, 'gen', 'load.db');
}
const tasks = Number(sql('SELECT count(*) FROM task_lives'));
const readings = Number(sql('SELECT count(*) FROM readings'));
console.log(`report_bench: ${os.cpus().length} processors; database ${DB}: ${tasks} tasks, ${readings} readings`);

// Writing the page.
const page = path.join(DIR, 'report.html');
const writes = [];
for (let k = 0; k < 3; k++) {
  const t0 = process.hrtime.bigint();
  execFileSync(READER, ['report', DB, '-o', page], { stdio: 'ignore' });
  writes.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
const html = fs.readFileSync(page, 'latin1');
const block = (id) => {
  const m = new RegExp(`id="${id}">([^<]*)<`).exec(html);
  return m ? m[1].length : 0;
};
const size = fs.statSync(page).size;
const data = block('report-data');
const read = block('report-readings');
console.log(`  written in ${spread(writes, 'ms')}`);
console.log(`  page: ${(size / 1e6).toFixed(2)} MB = data ${(data / 1e3).toFixed(0)} KB + readings ${(read / 1e3).toFixed(0)} KB ` +
  `(base64 of zlib) + script, style and frame ${((size - data - read) / 1e3).toFixed(0)} KB`);

// The floor: a page of the same size whose bytes no script reads.
const floor = path.join(DIR, 'floor.html');
const head = '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><p>floor</p><script type="application/octet-stream">';
const tail = '</script></body></html>\n';
fs.writeFileSync(floor, head + 'A'.repeat(Math.max(0, size - head.length - tail.length)) + tail);

const userDir = fs.mkdtempSync(path.join(DIR, 'chromium-profile-'));
const context = await chromium.launchPersistentContext(userDir, {
  executablePath: option('chromium', '/usr/bin/chromium'),
  headless: true,
  viewport: { width: 1366, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
await context.route('**/*', (r) => (r.request().url().startsWith('file:') ? r.continue() : r.abort()));
try {
  const drawn = [];
  const loaded = [];
  const floors = [];
  const firstTask = [];
  let points = 0;
  const [busiest] = sql('SELECT result FROM task_lives WHERE readings_task_id IS NOT NULL AND result IS NOT NULL ORDER BY readings DESC LIMIT 1').split('\n');
  for (let k = 0; k < OPENS; k++) {
    const f = await context.newPage();
    await f.goto('file://' + floor, { waitUntil: 'load' });
    floors.push(await f.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
    await f.close();

    const p = await context.newPage();
    const errors = [];
    p.on('pageerror', (e) => errors.push(e.message));
    p.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await p.goto('file://' + page, { waitUntil: 'load' });
    await p.waitForFunction(() => window.__report && window.__report.ready && window.__report.loadMs != null, null, { timeout: 60000 });
    drawn.push(await p.evaluate(() => window.__report.loadMs));
    loaded.push(await p.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
    // The task with most readings, the first shown: its readings inflated and decoded.
    const ms = await p.evaluate(async (name) => {
      location.hash = '#tasks';
      while (!(window.__report.ready && window.__report.route === '#tasks')) await new Promise((r) => setTimeout(r, 5));
      const input = document.querySelector('#tasks-all input');
      input.value = name;
      input.dispatchEvent(new Event('input'));
      const a = [...document.querySelectorAll('#tasks-all tbody a')].find((e) => e.textContent === name);
      const t0 = performance.now();
      location.hash = a.getAttribute('href');
      while (!(window.__report.ready && window.__report.route === a.getAttribute('href'))) await new Promise((r) => setTimeout(r, 1));
      return { ms: performance.now() - t0, points: window.__report.charts.cpu ? window.__report.charts.cpu.data[0].length : 0 };
    }, busiest);
    firstTask.push(ms.ms);
    points = ms.points;
    if (errors.length) console.log('  page errors:', errors);
    await p.close();
  }
  console.log(`  Chromium ${context.browser() ? context.browser().version() : ''}, ${OPENS} opens:`);
  console.log(`    overview drawn ${spread(drawn, 'ms')} after the navigation started; load event ${spread(loaded, 'ms')}`);
  console.log(`    floor: an inert page of the same size loads in ${spread(floors, 'ms')}`);
  console.log(`    first task shown (${busiest}, ${points} readings: all readings inflated and decoded, three charts): ${spread(firstTask, 'ms')}`);
  console.log(`  targets: opens in under 2 s; at most a few MB`);
} finally {
  await context.close();
  fs.rmSync(userDir, { recursive: true, force: true });
}
