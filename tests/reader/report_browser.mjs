// collector-read report in a real browser: Debian's Chromium, headless,
// driven by playwright-core, with every request of the page refused and
// counted. Reports of the end-to-end runs' database, of an empty database,
// of one holding only problems, and of one loaded from an output file full
// of markup and script.
//
//   node report_browser.mjs --reader BIN --e2e-db DB --out DIR [--chromium PATH]
//
// Pages, databases and screenshots go to DIR (report-*.html, report-*.png).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../reader/report/package.json'));
const { chromium } = require('playwright-core');

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error('missing --' + name);
}
const READER = option('reader');
const E2E_DB = option('e2e-db');
const OUT = path.resolve(option('out'));
const CHROMIUM = option('chromium', '/usr/bin/chromium');
fs.mkdirSync(OUT, { recursive: true });

// --- the database, asked by the sqlite3 shell --------------------------------

function sql(db, query) {
  const text = execFileSync('sqlite3', ['-readonly', '-json', db, query], { encoding: 'utf8' });
  return text.trim() ? JSON.parse(text) : [];
}
const one = (db, query) => Object.values(sql(db, query)[0])[0];

function report(db, name, ...args) {
  const page = path.join(OUT, `report-${name}.html`);
  execFileSync(READER, ['report', db, '-o', page, ...args], { encoding: 'utf8' });
  return page;
}

// Loads files into a new database; a file with problems (status 1) is
// loaded all the same.
function load(db, ...files) {
  fs.rmSync(db, { force: true });
  try {
    execFileSync(READER, ['load', db, ...files], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    if (e.status !== 1) throw e;
  }
}

// --- the browser ------------------------------------------------------------------

let context;
let userDir;

before(async () => {
  userDir = fs.mkdtempSync(path.join(OUT, 'chromium-profile-'));
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1366, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
  fs.rmSync(userDir, { recursive: true, force: true });
});

// Opens a page file; returns the page with what it asked for and every
// console error and uncaught exception gathered as it goes.
async function open(file) {
  const page = await context.newPage();
  const url = 'file://' + file;
  page.requests = [];
  page.errors = [];
  await page.route('**/*', (route) => {
    const u = route.request().url();
    if (u === url) return route.continue();
    page.requests.push(u);
    return route.abort();
  });
  page.on('request', (r) => {
    if (r.url() !== url && !page.requests.includes(r.url())) page.requests.push(r.url());
  });
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(m.text());
  });
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => window.__report && window.__report.ready, null, { timeout: 30000 });
  return page;
}

async function go(page, hash) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  await page.waitForFunction((h) => window.__report.ready && window.__report.route === h, hash, { timeout: 30000 });
}

// Nothing asked of the network, nothing wrong in the console, no error
// drawn instead of the page.
async function clean(page) {
  assert.deepEqual(page.requests, [], 'the page asked for something');
  assert.deepEqual(page.errors, [], 'console errors');
  assert.equal(await page.evaluate(() => window.__report.error), null);
}

const count = async (page, id) => Number((await page.textContent('#count-' + id)).replace(/,/g, ''));

// The task of the page reached from the table of tasks by its name.
async function openTaskFromTable(page, name) {
  await go(page, '#tasks');
  await page.fill('#tasks-all input[type=search]', name);
  const links = page.locator('#tasks-all tbody tr td:first-child a');
  const names = await links.allTextContents();
  assert.ok(names.includes(name), `${name} is not in the table of tasks: ${names}`);
  await links.nth(names.indexOf(name)).click();
  await page.waitForFunction(() => window.__report.ready && /^#task\//.test(window.__report.route));
}

// --- the end-to-end runs' database ------------------------------------------------

describe('report of the end-to-end runs', () => {
  let page;
  let file;
  before(async () => {
    assert.ok(fs.existsSync(E2E_DB), `${E2E_DB} is missing: the end-to-end tests and their load make it`);
    file = report(E2E_DB, 'e2e');
    page = await open(file);
  });
  after(async () => page && page.close());

  test('the overview counts what the database holds', async () => {
    const expected = {
      files: one(E2E_DB, 'SELECT count(*) FROM files'),
      hosts: one(E2E_DB, "SELECT count(DISTINCT coalesce(host_id, 'none')) FROM files"),
      processes: one(E2E_DB, 'SELECT count(*) FROM processes'),
      cycles: one(E2E_DB, 'SELECT count(*) FROM cycles'),
      tasks: one(E2E_DB, 'SELECT count(*) FROM task_lives'),
      completed: one(E2E_DB, 'SELECT count(*) FROM task_lives WHERE completed IS NOT NULL'),
      running: one(E2E_DB, 'SELECT count(*) FROM task_lives WHERE completed IS NULL AND running_at_end'),
      problems: one(E2E_DB, 'SELECT count(*) FROM problems'),
    };
    assert.ok(expected.files > 0 && expected.tasks > 0, 'the end-to-end database holds no task');
    const shown = {};
    for (const id of Object.keys(expected)) shown[id] = await count(page, id);
    assert.deepEqual(shown, expected);
    // Per project: tasks seen and completed, summed over its applications.
    const perProject = {};
    for (const row of await page.$$eval('#per-app tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)))) {
      const p = (perProject[row[0]] = perProject[row[0]] || [0, 0]);
      p[0] += Number(row[2].replace(/,/g, ''));
      p[1] += Number(row[3].replace(/,/g, ''));
    }
    const fromDb = {};
    for (const r of sql(E2E_DB, 'SELECT project, count(*) AS seen, count(completed) AS done FROM task_lives GROUP BY project')) {
      fromDb[r.project] = [r.seen, r.done];
    }
    assert.deepEqual(perProject, fromDb);
    await page.screenshot({ path: path.join(OUT, 'report-overview.png'), fullPage: true });
    await clean(page);
  });

  test('a task reached from the table charts every one of its readings', async () => {
    const [task] = sql(E2E_DB, `SELECT result, readings_task_id AS id FROM task_lives
      WHERE readings_task_id IS NOT NULL AND result IS NOT NULL ORDER BY readings DESC, first_task_id LIMIT 1`);
    assert.ok(task, 'no task with readings in the end-to-end database');
    const readings = sql(E2E_DB, `SELECT cpu, checkpoint_cpu, working_set, slot_kib FROM readings WHERE task_id = ${task.id} ORDER BY seq`);
    await openTaskFromTable(page, task.result);
    assert.equal(await page.textContent('h1'), task.result);
    const charts = await page.evaluate(() => {
      const c = window.__report.charts;
      return { cpu: c.cpu.data, working_set: c.working_set.data, slot: c.slot.data };
    });
    assert.equal(charts.cpu[0].length, readings.length);
    assert.deepEqual(charts.cpu[1], readings.map((r) => r.cpu));
    assert.deepEqual(charts.cpu[2], readings.map((r) => r.checkpoint_cpu));
    assert.deepEqual(charts.working_set[1], readings.map((r) => r.working_set));
    assert.deepEqual(charts.slot[1], readings.map((r) => r.slot_kib));
    await page.screenshot({ path: path.join(OUT, 'report-task.png'), fullPage: true });
    await clean(page);
  });

  test('a bar of the timeline leads to its task', async () => {
    await go(page, '#host/0');
    const target = await page.evaluate(() => {
      const u = window.__report.charts.timeline;
      const bar = window.__report.bars.find((b) => b.e > b.s) || window.__report.bars[0];
      const box = u.over.getBoundingClientRect();
      return {
        x: box.left + u.valToPos((bar.s + bar.e) / 2, 'x'),
        y: box.top + ((bar.lane + 0.5) * box.height) / window.__report.lanes,
        i: bar.i,
      };
    });
    await page.mouse.move(target.x, target.y);
    assert.equal(await page.isVisible('.tip'), true, 'no tip under the pointer');
    await page.mouse.click(target.x, target.y);
    await page.waitForFunction((i) => window.__report.ready && window.__report.route === '#task/' + i, target.i);
    await clean(page);
  });

  test('the tables of tasks sort by final CPU, elapsed time, run cycles and output size', async () => {
    const byResult = {};
    for (const r of sql(E2E_DB, 'SELECT result, final_cpu, final_elapsed, run_cycles, output_bytes FROM task_lives WHERE result IS NOT NULL')) {
      byResult[r.result] = r;
    }
    for (const [key, column] of [['cpu', 'final_cpu'], ['elapsed', 'final_elapsed'], ['runs', 'run_cycles'], ['output', 'output_bytes']]) {
      await go(page, '#overview');
      await go(page, '#tasks');
      await page.fill('#tasks-all input[type=search]', '');  // the table keeps its filter
      await page.click(`#tasks-all th[data-key=${key}]`);  // largest first
      const names = await page.$$eval('#tasks-all tbody tr td:first-child', (cells) => cells.map((c) => c.textContent));
      const values = names.filter((n) => n in byResult).map((n) => byResult[n][column]);
      assert.ok(values.length > 1, `too few tasks to see an order of ${key}: ${names}`);
      const known = values.filter((v) => v != null);
      assert.deepEqual(values.slice(0, known.length), known, `${key}: values missing before values known`);
      for (let k = 1; k < known.length; k++) assert.ok(known[k - 1] >= known[k], `${key} not descending: ${known}`);
      await page.click(`#tasks-all th[data-key=${key}]`);  // smallest first
      const again = (await page.$$eval('#tasks-all tbody tr td:first-child', (cells) => cells.map((c) => c.textContent)))
        .filter((n) => n in byResult).map((n) => byResult[n][column]).filter((v) => v != null);
      assert.deepEqual(again, known.slice().reverse());
    }
    await clean(page);
  });

  test('every page of the report draws without an error', async () => {
    const hosts = one(E2E_DB, "SELECT count(DISTINCT coalesce(host_id, 'none')) FROM files");
    const routes = ['#hosts', '#tasks', '#apps', '#problems'];
    for (let k = 0; k < hosts; k++) routes.push('#host/' + k);
    routes.push('#app/0', '#file/0');
    for (const r of routes) {
      await go(page, r);
      assert.equal(await page.isVisible('h1'), true, r);
      // Drawn as itself, not as the page of a route the report does not know.
      assert.notEqual((await page.textContent('h1')).trim(), 'Not in this report', r);
    }
    await go(page, '#host/' + hosts);
    assert.equal((await page.textContent('h1')).trim(), 'Not in this report');
    await page.screenshot({ path: path.join(OUT, 'report-host.png'), fullPage: true });
    await clean(page);
  });
});

// --- databases with nothing to chart -------------------------------------------------

describe('reports with nothing to chart', () => {
  test('an empty database says that it holds no file', async () => {
    const dir = path.join(OUT, 'report-empty-files');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    const db = path.join(OUT, 'report-empty.db');
    load(db, dir);
    const page = await open(report(db, 'empty'));
    assert.match(await page.textContent('#message'), /holds no output file/);
    assert.equal(await count(page, 'files'), 0);
    for (const r of ['#hosts', '#tasks', '#apps', '#problems']) await go(page, r);
    await clean(page);
    await page.close();
  });

  test('a database of problems only says so and lists them as text', async () => {
    const file = path.join(OUT, 'report-problems.out');
    const lines = ['this is no output file', '<script>window.__pwned = 1</script>', 'GPU;<img src=x onerror="window.__pwned=2">',
      'x'.repeat(3000)];
    fs.writeFileSync(file, Buffer.concat([Buffer.from(lines.join('\n') + '\n'), Buffer.from([0, 0xff, 0x0a])]));
    const db = path.join(OUT, 'report-problems.db');
    load(db, file);
    const problems = one(db, 'SELECT count(*) FROM problems');
    assert.ok(problems > 0);
    const page = await open(report(db, 'problems'));
    assert.match(await page.textContent('#message'), /speak of no task/);
    assert.equal(await count(page, 'problems'), problems);
    await go(page, '#problems');
    const shown = await page.$$eval('table.problems code.line', (cells) => cells.map((c) => c.textContent));
    assert.ok(shown.includes(lines[1]), 'the line with markup is not shown as text: ' + shown);
    assert.ok(shown.includes('\\x00\\xff'), 'the binary line is not shown byte for byte: ' + shown);
    // A long line: the database keeps its first 1,000 bytes, the page says how long it was.
    assert.ok(shown.includes('x'.repeat(1000)), 'the long line is not shown');
    assert.match(await page.textContent('table.problems'), /3,000 bytes in all/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await clean(page);
    await page.close();
  });
});

// --- an output file of markup and script --------------------------------------------

describe('report of a hostile output file', () => {
  const H = {
    processor: '<script>window.__pwned=1</script>',
    device: 'PCI\\VEN_"><img src=x onerror=window.__pwned=2>',
    adapter: '</svg><svg onload=window.__pwned=3>',
    gpuName: '</script><script>window.__pwned=4</script>',
    gpuLine: '<b onmouseover="window.__pwned=5">copied</b> &amp; </svg><!--',
    project: '<img src=x onerror=window.__pwned=6>',
    app: '"><script>window.__pwned=7</script>',
    appName: "'><svg onload=window.__pwned=8>",
    platform: 'javascript:window.__pwned=9',
    plan: '</script>',
    wu: "<script>window.__pwned=10</script>",
    resources: '1 CPUs<iframe src="javascript:window.__pwned=11">',
    url: 'javascript:window.__pwned=12',
  };
  const result = H.wu + '_0';
  const desc = [H.processor, H.project, H.app + '|' + H.appName, H.platform, H.plan].join(';');
  // A second task: its project's name is not UTF-8, its own name turns the
  // text around it.
  const badProject = Buffer.from([0x42, 0x61, 0x64, 0xff, 0xfe]);
  const rtlResult = 'evil\u202Etxt_0';
  const badDesc = Buffer.concat([Buffer.from('cpu;'), badProject, Buffer.from(';calc|Calcul;x86_64-pc-linux-gnu;')]);
  const file = Buffer.concat([
    Buffer.from([
      '06:00:00 (10): method 3;2600', 'Longueur_wu;180', 'Credit_cycle;7.000000;3', '06:00:00 (10): cycle1',
      'hostid;4242', `p_model;${H.processor};4;2`, `edd;${H.device};${H.adapter}`,
      `GPU;NVIDIA;0;${H.gpuName};-1;535.104.05;nvidia;${H.url};0000:01:00.0`, H.gpuLine,
      `1700000000;delai;${H.project};${H.app}|${H.appName};;1699999000;1700900000`,
      `1700000000;resources;${result};${desc};${H.resources}`,
      `1700000000;active_project;${H.project};${H.processor};4;2600;77`, `projet;${H.url};${H.project}`,
      '06:01:00 (10): cycle2',
      `1700000060;upload;${desc};2048.000000;55.500000`,
      `1700000060;download;${H.project};${H.app}|${H.appName};1024.000000;${H.plan};55.500000`,
      `1700000060;conso|${H.wu};${desc};100;3000000000;2147483648;4096;5`,
      `1700000060;check|${H.wu};${desc};0|0;60|0;120|60;180|120;240|240`,
      `1700000060;occupation;${desc};1.5;2.048e+006;0.000976562;6.44922;1.23457e+006`,
      `1700000060;duree|${H.wu};${desc};55.500000;61.000000;`,
      `1700000060;run;${result};${desc};2;${H.resources};`,
      `1700000060;New_wu;${H.project};${H.app}|${H.appName};3`,
      '',
    ].join('\n')),
    Buffer.from('1700000060;delai;'), badProject, Buffer.from(';calc|Calcul;;1699999000;1700900000\n'),
    Buffer.from(`1700000060;resources;${rtlResult};`), badDesc, Buffer.from(';1 CPUs\n'),
    Buffer.from(`1700000060;run;${rtlResult};`), badDesc, Buffer.from(';2;1 CPUs\n'),
  ]);
  let page;
  let db;
  before(async () => {
    const out = path.join(OUT, 'report-hostile.out');
    fs.writeFileSync(out, file);
    db = path.join(OUT, 'report-hostile.db');
    load(db, out);
    page = await open(report(db, 'hostile'));
  });
  after(async () => page && page.close());

  const pwned = () => page.evaluate(() => window.__pwned);

  test('its names show as text on the overview', async () => {
    const table = await page.textContent('#per-app');
    assert.ok(table.includes(H.project), table);
    assert.ok(table.includes(H.app + ' (' + H.appName + ')'), table);
    assert.ok(table.includes('Bad\\xff\\xfe'), table);
    assert.equal(await count(page, 'tasks'), one(db, 'SELECT count(*) FROM task_lives'));
    assert.equal(await pwned(), undefined);
    await clean(page);
  });

  test('its host, GPU lines and display adapters show as text', async () => {
    await go(page, '#host/0');
    assert.ok((await page.textContent('dl.facts')).includes(H.processor));
    const lines = await page.$$eval('#gpu-lines code', (c) => c.map((e) => e.textContent));
    assert.deepEqual(lines, sql(db, 'SELECT text FROM gpu_lines ORDER BY line_no').map((r) => r.text));
    assert.ok(lines.includes(H.gpuLine));
    const adapters = await page.textContent('#adapters');
    assert.ok(adapters.includes(H.device) && adapters.includes(H.adapter), adapters);
    assert.ok((await page.textContent('#gpus')).includes(H.gpuName));
    // Pointing at the timeline shows the task's names in the tip.
    const box = await page.evaluate(() => {
      const r = window.__report.charts.timeline.over.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    for (let k = 1; k < 10; k++) await page.mouse.move(box.x + (box.w * k) / 10, box.y + box.h / 4);
    assert.equal(await pwned(), undefined);
    await clean(page);
  });

  test('its task shows its names as text and every reading exactly', async () => {
    await openTaskFromTable(page, result);
    assert.equal(await page.textContent('h1'), result);
    const facts = await page.textContent('dl.facts');
    for (const t of [H.platform, H.plan, H.resources, H.project]) assert.ok(facts.includes(t), t);
    const data = await page.evaluate(() => ({
      cpu: window.__report.charts.cpu.data, ws: window.__report.charts.working_set.data, slot: window.__report.charts.slot.data,
    }));
    assert.deepEqual(data.cpu[1], [0, 60, 120, 180, 240]);
    assert.deepEqual(data.cpu[2], [0, 0, 60, 120, 240]);
    assert.deepEqual(data.ws[1], [100, 3000000000, 2147483648, 4096, 5]);
    assert.deepEqual(data.slot[1], [1.5, 2048000, 0.000976562, 6.44922, 1234570]);
    await go(page, '#app/0');
    await openTaskFromTable(page, 'evil\\u{202E}txt_0');
    assert.equal(await page.textContent('h1'), 'evil\\u{202E}txt_0');
    assert.equal(await pwned(), undefined);
    await clean(page);
  });

  test('no script of the file runs on any page', async () => {
    for (const r of ['#overview', '#hosts', '#tasks', '#apps', '#app/0', '#app/1', '#problems', '#file/0', '#host/0']) {
      await go(page, r);
      assert.equal(await pwned(), undefined, r);
    }
    // Nothing of the file became a link: every link is one of the page's anchors.
    const hrefs = await page.$$eval('a', (as) => as.map((a) => a.getAttribute('href')));
    for (const h of hrefs) assert.match(h, /^#[a-z]+(\/[0-9]+)?$/);
    await clean(page);
  });
});
