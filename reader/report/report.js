// The page of collector-read's report. It reads the data that collector-read
// wrote into the page (JSON compressed with zlib, in base64), draws the
// overview, the hosts, the tasks, the applications and the problems, one at
// a time after the "#..." part of the address, and the charts with uPlot.
//
// Every text of the data came from a volunteer's file: it only ever reaches
// the page through textContent, attribute values set one by one, or the
// canvas; never as markup. The only links are the page's own anchors, made
// from numbers.
(function () {
  'use strict';

  // What the browser test and the benchmark look at.
  const R = (window.__report = { ready: false, route: null, loadMs: null, charts: {}, error: null });

  let D = null;         // the data
  let READINGS = null;  // the readings block, inflated at the first task shown
  const SORTS = {};     // the sort of each table of tasks, by its name

  // --- the page's elements -----------------------------------------------------

  const ANCHOR = /^#[a-z]+(\/[0-9]+)?$/;

  // An element with properties and children; a child that is not a Node is
  // shown as text.
  function h(tag, props, ...kids) {
    const e = document.createElement(tag);
    if (props) {
      for (const k of Object.keys(props)) {
        const v = props[k];
        if (v == null || v === false) continue;
        if (k === 'href') {
          if (!ANCHOR.test(v)) throw new Error('not an anchor of the page: ' + v);
          e.setAttribute('href', v);
        } else if (k === 'class') {
          e.className = v;
        } else if (k === 'onclick') {
          e.addEventListener('click', v);
        } else if (k === 'oninput') {
          e.addEventListener('input', v);
        } else if (k === 'style') {
          for (const s of Object.keys(v)) e.style.setProperty(s, v[s]);
        } else {
          e.setAttribute(k, String(v));
        }
      }
    }
    add(e, kids);
    return e;
  }

  function add(e, kids) {
    for (const k of kids) {
      if (k == null || k === false) continue;
      if (Array.isArray(k)) add(e, k);
      else if (k instanceof Node) e.appendChild(k);
      else e.appendChild(document.createTextNode(String(k)));
    }
  }

  function link(anchor, ...kids) {
    return h('a', { href: anchor }, ...kids);
  }

  // --- numbers, times, sizes -----------------------------------------------------

  const DASH = '\u2013';

  function fmtInt(n) {
    return n == null ? DASH : Math.round(n).toLocaleString('en-US');
  }

  function pad2(n) {
    return n < 10 ? '0' + n : String(n);
  }

  // Unix seconds as UTC date and time.
  function fmtTime(t) {
    if (t == null) return DASH;
    const d = new Date(t * 1000);
    if (isNaN(d.getTime())) return String(t);
    return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate()) + ' ' +
      pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes()) + ':' + pad2(d.getUTCSeconds()) + ' UTC';
  }

  function fmtDuration(s) {
    if (s == null || !isFinite(s)) return DASH;
    const neg = s < 0;
    let a = Math.abs(s);
    let text;
    if (a < 60) text = (a < 10 ? a.toFixed(2) : a.toFixed(1)) + ' s';
    else if (a < 3600) text = Math.floor(a / 60) + ' min ' + pad2(Math.floor(a % 60)) + ' s';
    else if (a < 86400) text = Math.floor(a / 3600) + ' h ' + pad2(Math.floor((a % 3600) / 60)) + ' min';
    else text = Math.floor(a / 86400) + ' d ' + pad2(Math.floor((a % 86400) / 3600)) + ' h';
    return neg ? '\u2212' + text : text;
  }

  // Axis ticks of durations: one unit for the whole axis.
  function durationTicks(u, splits) {
    const max = Math.max(...splits.map(Math.abs).filter(isFinite), 0);
    const [div, unit] = max >= 2 * 86400 ? [86400, ' d'] : max >= 2 * 3600 ? [3600, ' h'] :
      max >= 120 ? [60, ' min'] : [1, ' s'];
    return splits.map((v) => (v == null ? '' : +(v / div).toFixed(2) + unit));
  }

  const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

  function fmtBytes(b) {
    if (b == null || !isFinite(b)) return DASH;
    let i = 0;
    let v = b;
    while (Math.abs(v) >= 1024 && i < UNITS.length - 1) {
      v /= 1024;
      i++;
    }
    return (i === 0 ? String(Math.round(v)) : v.toFixed(v < 10 ? 2 : 1)) + ' ' + UNITS[i];
  }

  function byteTicks(u, splits) {
    const max = Math.max(...splits.map(Math.abs).filter(isFinite), 0);
    let i = 0;
    while (max >= 1024 ** (i + 1) && i < UNITS.length - 1) i++;
    return splits.map((v) => (v == null ? '' : +(v / 1024 ** i).toFixed(2) + ' ' + UNITS[i]));
  }

  // Tick steps of a byte axis, for `scale` bytes per unit of the data: 0.25
  // to 200 of the binary unit that the axis's largest value is shown in, and
  // on, so that ticks fall on round values of the unit shown.
  function byteIncrs(scale) {
    return (u, axis, min, max) => {
      const top = Math.max(Math.abs(min), Math.abs(max)) * scale;
      let k = 0;
      while (top >= 1024 ** (k + 1) && k < UNITS.length - 1) k++;
      const incrs = [];
      for (let j = k; j < UNITS.length; j++) {
        for (const m of j === 0 ? [1, 2, 5, 10, 20, 50, 100, 200] : [0.25, 0.5, 1, 2, 5, 10, 20, 50, 100, 200]) {
          incrs.push((m * 1024 ** j) / scale);
        }
      }
      return incrs;
    };
  }

  // The smallest and largest of many values (a spread of them into
  // Math.min would overflow the stack past about 100,000).
  function extent(values) {
    let lo = Infinity;
    let hi = -Infinity;
    for (const v of values) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    return [lo, hi];
  }

  function median(values) {
    if (!values.length) return null;
    const v = values.slice().sort((a, b) => a - b);
    const m = v.length >> 1;
    return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

  // --- the data --------------------------------------------------------------------

  function fromBase64(text) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
    const bin = atob(text);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  async function inflate(id) {
    const bytes = fromBase64(document.getElementById(id).textContent.trim());
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  const T = () => D.tasks;
  const taskCount = () => D.tasks.host.length;

  function projectName(p) {
    return p == null ? '(no project)' : D.projects[p];
  }

  function str(i) {
    return i == null ? null : D.strings[i];
  }

  function appLabel(a) {
    if (a == null) return '(no application)';
    const app = str(D.apps.app[a]);
    const name = str(D.apps.name[a]);
    return (app == null ? '(no application)' : app) + (name != null && name !== app ? ' (' + name + ')' : '');
  }

  function taskName(i) {
    const r = T().result[i];
    if (r != null) return r;
    const wu = T().workunit[i];
    return wu != null ? 'work unit ' + wu : 'task ' + (i + 1);
  }

  function hostName(k) {
    const id = D.hosts.id[k];
    return id == null ? 'host without id' : 'host ' + id;
  }

  function appOf(i) {
    return T().app[i];
  }

  function projectOf(i) {
    const a = T().app[i];
    return a == null ? null : D.apps.project[a];
  }

  // The last time a file speaks of: its last cycle.
  function fileEnd(f) {
    return f == null ? null : D.files.last[f] != null ? D.files.last[f] : D.files.first[f];
  }

  // Where a task's bar begins and ends on a timeline; null when the data
  // places it nowhere.
  function taskSpan(i) {
    const t = T();
    const start = t.first_seen[i] != null ? t.first_seen[i] : t.received[i] != null ? t.received[i] : t.completed[i];
    let end = t.completed[i];
    if (end == null) end = fileEnd(t.last_file[i]);
    if (start == null && end == null) return null;
    const s = start != null ? start : end;
    return [s, end != null && end >= s ? end : s];
  }

  function taskState(i) {
    const t = T();
    if (t.completed[i] != null) return 'completed';
    if (t.running[i]) return 'running at the end';
    return 'seen, not completed';
  }

  // The readings block: four sections (CPU times, checkpoint CPU times,
  // working sets, slot sizes), each holding the series of every task in
  // the order of the tasks. An integer series is one varint per item, the
  // zigzag of its difference from the last item plus one, 0 for none; a
  // real series starts with a byte k, then the values times 10^k as an
  // integer series, or with 255, then the values as little-endian doubles.
  // Decoded whole at the first task shown.
  function decodeReadings(bytes) {
    const total = D.totals.readings;
    const counts = T().nread;
    const out = [new Float64Array(total), new Float64Array(total), new Float64Array(total), new Float64Array(total)];
    let off = 0;
    function ints(dst, at, n, scale) {
      let last = 0;
      for (let k = 0; k < n; k++) {
        let v = 0;
        let mul = 1;
        let b;
        do {
          b = bytes[off++];
          v += (b & 127) * mul;
          mul *= 128;
        } while (b & 128);
        if (v === 0) {
          dst[at + k] = NaN;
        } else {
          const z = v - 1;
          last += z % 2 === 0 ? z / 2 : -(z + 1) / 2;
          dst[at + k] = scale === 1 ? last : last / scale;
        }
      }
    }
    for (let s = 0; s < 4; s++) {
      const end = off + D.readings_sections[s];
      let at = 0;
      for (let i = 0; i < counts.length; i++) {
        const n = counts[i];
        if (!n) continue;
        if (s < 3) {
          ints(out[s], at, n, 1);
        } else {
          const k = bytes[off++];
          if (k === 255) {
            const view = new DataView(bytes.buffer, bytes.byteOffset + off, n * 8);
            for (let j = 0; j < n; j++) out[s][at + j] = view.getFloat64(j * 8, true);
            off += n * 8;
          } else {
            ints(out[s], at, n, 10 ** k);
          }
        }
        at += n;
      }
      if (off !== end) throw new Error('the readings block is damaged (section ' + s + ')');
    }
    const start = new Float64Array(counts.length + 1);
    for (let i = 0; i < counts.length; i++) start[i + 1] = start[i] + counts[i];
    return { series: out, start };
  }

  function readingsOf(i) {
    const a = READINGS.start[i];
    const b = a + T().nread[i];
    const series = READINGS.series.map((s) => Array.from(s.subarray(a, b), (v) => (isNaN(v) ? null : v)));
    return { cpu: series[0], checkpoint: series[1], workingSet: series[2], slot: series[3] };
  }

  // --- charts ------------------------------------------------------------------------

  const PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2',
    '#17becf', '#bcbd22', '#7f7f7f'];
  const OTHERS = '#b0b0b0';

  function projectColor(p) {
    return p == null ? OTHERS : PALETTE[p % PALETTE.length];
  }

  const utc = (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC');

  // Ticks of a time axis in UTC: the time of day, with the date under the
  // first tick of each day.
  function timeTicks(u, splits, axis, space, incr) {
    let lastDay = null;
    return splits.map((t) => {
      if (t == null) return '';
      const full = fmtTime(t);
      const day = full.slice(0, 10);
      if (incr >= 86400) return day;
      const time = incr < 60 ? full.slice(11, 19) : full.slice(11, 16);
      const label = day !== lastDay ? time + '\n' + day : time;
      lastDay = day;
      return label;
    });
  }
  const TIME_AXIS = { values: timeTicks, space: 70, size: 56 };
  const TIME_SERIES = { label: 'time', value: (u, v) => fmtTime(v) };
  const READING_AXIS = { label: 'reading', incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000] };

  // A uPlot chart in `box`, as wide as the box, redrawn when it changes width.
  function chart(name, box, opts, data) {
    const width = Math.max(320, box.clientWidth || 800);
    const u = new uPlot(Object.assign({ width, height: 260 }, opts), data, box);
    R.charts[name] = u;
    if (window.ResizeObserver) {
      const ro = new ResizeObserver(() => {
        const w = Math.max(320, box.clientWidth);
        if (w !== u.width) u.setSize({ width: w, height: u.height });
      });
      ro.observe(box);
    }
    return u;
  }

  function chartBox(title, note) {
    return h('section', { class: 'chart' }, h('h3', null, title), note ? h('p', { class: 'note' }, note) : null,
      h('div', { class: 'plot' }));
  }

  // A histogram of positive values: logarithmic bins when they span more
  // than two orders of magnitude.
  function histogram(name, box, values, fmt, what) {
    const v = values.filter((x) => x != null && isFinite(x));
    if (!v.length) {
      box.appendChild(h('p', { class: 'empty' }, 'No value.'));
      return;
    }
    let [min, max] = extent(v);
    const largest = max;
    const bins = Math.min(40, Math.max(5, Math.ceil(Math.sqrt(v.length))));
    const log = min > 0 && max / min > 100;
    const edges = [];
    if (min === max) {
      min -= 0.5;
      max += 0.5;
    }
    for (let k = 0; k <= bins; k++) {
      edges.push(log ? min * Math.pow(max / min, k / bins) : min + ((max - min) * k) / bins);
    }
    const counts = new Array(bins).fill(0);
    for (const x of v) {
      let k = log ? Math.floor((Math.log(x / min) / Math.log(max / min)) * bins) : Math.floor(((x - min) / (max - min)) * bins);
      counts[Math.min(bins - 1, Math.max(0, k))]++;
    }
    const xs = counts.map((_, k) => k);
    chart(name, box, {
      height: 220,
      scales: { x: { time: false, range: [-0.5, bins - 0.5] } },
      legend: { live: true },
      series: [
        { label: what, value: (u, k) => (k == null ? DASH : fmt(edges[k]) + ' to ' + fmt(edges[k + 1])) },
        { label: 'tasks', fill: 'rgba(31,119,180,0.5)', stroke: '#1f77b4', paths: uPlot.paths.bars({ size: [0.9, Infinity] }), points: { show: false } },
      ],
      axes: [
        { values: (u, splits) => splits.map((k) => (Number.isInteger(k) && k >= 0 && k < bins ? fmt(edges[k]) : '')), space: 80 },
        { label: 'tasks' },
      ],
      cursor: { drag: { x: false, y: false } },
    }, [xs, counts]);
    box.appendChild(h('p', { class: 'note' }, v.length + ' task(s); ' + (log ? 'logarithmic' : 'linear') +
      ' bins; median ' + fmt(median(v)) + ', largest ' + fmt(largest) + '.'));
  }

  // --- tables of tasks -----------------------------------------------------------

  const TASK_COLUMNS = [
    { key: 'result', label: 'Task', value: (i) => taskName(i), cell: (i) => link('#task/' + i, taskName(i)) },
    { key: 'host', label: 'Host', value: (i) => D.hosts.id[T().host[i]], cell: (i) => hostName(T().host[i]) },
    { key: 'app', label: 'Project / application', value: (i) => projectName(projectOf(i)) + ' ' + appLabel(appOf(i)),
      cell: (i) => projectName(projectOf(i)) + ' / ' + appLabel(appOf(i)) },
    { key: 'first_seen', label: 'First seen', value: (i) => T().first_seen[i], cell: (i) => fmtTime(T().first_seen[i]) },
    { key: 'completed', label: 'Completed', value: (i) => T().completed[i],
      cell: (i) => (T().completed[i] != null ? fmtTime(T().completed[i]) : T().running[i] ? 'running at the end' : DASH) },
    { key: 'cpu', label: 'Final CPU', num: true, value: (i) => T().cpu[i], cell: (i) => fmtDuration(T().cpu[i]) },
    { key: 'elapsed', label: 'Elapsed', num: true, value: (i) => T().elapsed[i], cell: (i) => fmtDuration(T().elapsed[i]) },
    { key: 'runs', label: 'Run cycles', num: true, value: (i) => T().runs[i], cell: (i) => fmtInt(T().runs[i]) },
    { key: 'output', label: 'Output', num: true, value: (i) => T().output[i], cell: (i) => fmtBytes(T().output[i]) },
    { key: 'nread', label: 'Readings', num: true, value: (i) => T().nread[i], cell: (i) => fmtInt(T().nread[i]) },
  ];
  const PAGE_ROWS = 100;

  // A table of the tasks `rows` (indices), sorted by a click on a column's
  // head, filtered by a text, shown a hundred rows at a time.
  function taskTable(name, rows, columns) {
    columns = columns || TASK_COLUMNS;
    const state = SORTS[name] || (SORTS[name] = { key: null, dir: 1, page: 0, filter: '' });
    const box = h('div', { class: 'tasks', id: 'tasks-' + name });
    const filterBox = h('input', { type: 'search', placeholder: 'Filter by name, project or application', value: state.filter });
    const info = h('span', { class: 'note' });
    const table = h('table', { class: 'data' });
    const pager = h('div', { class: 'pager' });
    box.appendChild(h('div', { class: 'tools' }, filterBox, info));
    box.appendChild(table);
    box.appendChild(pager);

    function shown() {
      let r = rows;
      const f = state.filter.toLowerCase();
      if (f) {
        r = r.filter((i) => (taskName(i) + ' ' + projectName(projectOf(i)) + ' ' + appLabel(appOf(i))).toLowerCase().includes(f));
      }
      if (state.key) {
        const col = columns.find((c) => c.key === state.key);
        const vals = new Map(r.map((i) => [i, col.value(i)]));
        r = r.slice().sort((a, b) => {
          const x = vals.get(a);
          const y = vals.get(b);
          if (x == null && y == null) return a - b;
          if (x == null) return 1;  // values missing last, either way
          if (y == null) return -1;
          if (x < y) return -state.dir;
          if (x > y) return state.dir;
          return a - b;
        });
      }
      return r;
    }

    function draw() {
      const r = shown();
      const pages = Math.max(1, Math.ceil(r.length / PAGE_ROWS));
      state.page = Math.min(state.page, pages - 1);
      const head = h('tr', null, columns.map((c) => h('th', {
        class: (c.num ? 'num ' : '') + 'sortable' + (state.key === c.key ? (state.dir > 0 ? ' asc' : ' desc') : ''),
        title: 'Sort by ' + c.label.toLowerCase(),
        'data-key': c.key,
        onclick: () => {
          if (state.key === c.key) state.dir = -state.dir;
          else {
            state.key = c.key;
            state.dir = c.num ? -1 : 1;  // numbers: largest first
          }
          state.page = 0;
          draw();
        },
      }, c.label)));
      const body = h('tbody');
      for (const i of r.slice(state.page * PAGE_ROWS, (state.page + 1) * PAGE_ROWS)) {
        body.appendChild(h('tr', { 'data-task': i }, columns.map((c) => h('td', c.num ? { class: 'num' } : null, c.cell(i)))));
      }
      table.replaceChildren(h('thead', null, head), body);
      info.textContent = r.length === rows.length ? fmtInt(rows.length) + ' task(s)' :
        fmtInt(r.length) + ' of ' + fmtInt(rows.length) + ' task(s)';
      pager.replaceChildren();
      if (pages > 1) {
        const go = (p) => () => {
          state.page = p;
          draw();
        };
        pager.appendChild(h('button', { type: 'button', onclick: go(Math.max(0, state.page - 1)), disabled: state.page === 0 ? '' : null }, '\u2190 previous'));
        pager.appendChild(h('span', null, ' page ' + (state.page + 1) + ' of ' + pages + ' '));
        pager.appendChild(h('button', { type: 'button', onclick: go(Math.min(pages - 1, state.page + 1)), disabled: state.page === pages - 1 ? '' : null }, 'next \u2192'));
      }
    }
    filterBox.addEventListener('input', () => {
      state.filter = filterBox.value;
      state.page = 0;
      draw();
    });
    draw();
    return box;
  }

  // --- pages -----------------------------------------------------------------------

  function stat(id, label, value, note) {
    return h('div', { class: 'stat' }, h('div', { class: 'value', id: 'count-' + id }, fmtInt(value)),
      h('div', { class: 'label' }, label), note ? h('div', { class: 'note' }, note) : null);
  }

  function message(kind, ...text) {
    return h('p', { class: 'message ' + kind, id: 'message' }, ...text);
  }

  function facts(pairs) {
    return h('dl', { class: 'facts' }, pairs.filter((p) => p).map(([k, v]) => [h('dt', null, k), h('dd', null, v)]));
  }

  function problemTable(rows) {
    return h('table', { class: 'data problems' },
      h('thead', null, h('tr', null, h('th', null, 'File'), h('th', { class: 'num' }, 'Line'), h('th', null, 'Reason'), h('th', null, 'The line'))),
      h('tbody', null, rows.map((k) => {
        const p = D.problems;
        const f = p.file[k];
        const cut = p.length[k] != null && p.length[k] > p.stored[k];
        return h('tr', { id: 'problem-' + k },
          h('td', { class: 'path' }, f == null ? DASH : link('#file/' + f, D.files.path[f])),
          h('td', { class: 'num' }, p.line[k] === 0 ? 'whole file' : fmtInt(p.line[k])),
          h('td', null, p.reason[k]),
          h('td', null, h('code', { class: 'line' }, p.text[k]), cut ? h('span', { class: 'note' }, ' (' + fmtInt(p.length[k]) + ' bytes in all)') : null));
      })));
  }

  function tasksInProgress(box) {
    // Tasks between their first sighting and their end, counted in at most
    // 600 steps over the whole span, per project (the eight with most
    // tasks, the others together).
    const n = taskCount();
    const spans = [];
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 0; i < n; i++) {
      const s = taskSpan(i);
      spans.push(s);
      if (s) {
        lo = Math.min(lo, s[0]);
        hi = Math.max(hi, s[1]);
      }
    }
    if (!(hi > lo)) {
      box.appendChild(h('p', { class: 'empty' }, 'No task with a first sighting and an end to place in time.'));
      return;
    }
    const perProject = new Map();
    for (let i = 0; i < n; i++) perProject.set(projectOf(i), (perProject.get(projectOf(i)) || 0) + 1);
    const top = [...perProject.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8).map((e) => e[0]);
    const group = new Map(top.map((p, k) => [p, k]));
    const groups = top.length + (perProject.size > top.length ? 1 : 0);
    const steps = 600;
    const width = (hi - lo) / steps;
    const diff = Array.from({ length: groups }, () => new Float64Array(steps + 2));
    for (let i = 0; i < n; i++) {
      const s = spans[i];
      if (!s) continue;
      const g = group.has(projectOf(i)) ? group.get(projectOf(i)) : groups - 1;
      const a = Math.floor((s[0] - lo) / width);
      const b = Math.floor((s[1] - lo) / width);
      diff[g][Math.min(a, steps)]++;
      diff[g][Math.min(b, steps) + 1]--;
    }
    const xs = [];
    for (let k = 0; k <= steps; k++) xs.push(lo + k * width);
    const data = [xs];
    const series = [TIME_SERIES];
    for (let g = 0; g < groups; g++) {
      const ys = [];
      let c = 0;
      for (let k = 0; k <= steps; k++) {
        c += diff[g][k];
        ys.push(c);
      }
      data.push(ys);
      const p = g < top.length ? top[g] : null;
      series.push({ label: g < top.length ? projectName(p) : 'other projects', stroke: g < top.length ? projectColor(p) : OTHERS,
        width: 1.5, paths: uPlot.paths.stepped({ align: 1 }), points: { show: false }, value: (u, v) => fmtInt(v) });
    }
    chart('in_progress', box, { tzDate: utc, series, scales: { x: { time: true } }, axes: [TIME_AXIS, { label: 'tasks' }] }, data);
  }

  function overview() {
    const page = [];
    const nFiles = D.files.id.length;
    const nTasks = taskCount();
    const t = T();
    let completed = 0;
    let running = 0;
    for (let i = 0; i < nTasks; i++) {
      if (t.completed[i] != null) completed++;
      else if (t.running[i]) running++;
    }
    let cycles = 0;
    const restarts = [0, 0, 0, 0];
    for (let f = 0; f < nFiles; f++) {
      cycles += D.files.cycles[f];
      const r = Math.max(0, D.files.starts[f].length - 1);
      restarts[Math.min(3, r)]++;
    }
    const processes = D.totals.processes;

    page.push(h('h1', null, 'Collector report'));
    page.push(h('p', { class: 'subtitle' }, 'Database ', h('code', null, D.title), ', written ' + fmtTime(D.generated) +
      (D.filter.host != null ? '; host ' + D.filter.host + ' only' : '') +
      (D.filter.project != null ? '; project ' : ''), D.filter.project != null ? h('code', null, D.filter.project) : null,
      D.filter.project != null ? ' only' : '', '. Times are UTC.'));

    if (nFiles === 0) {
      page.push(message('empty', 'This database holds no output file' +
        (D.filter.host != null || D.filter.project != null ? ' for this host or project' : '') +
        '. Load the collector\'s output files into it with ', h('code', null, 'collector-read load DB FILE...'),
        ', then write the report again.'));
    } else if (nTasks === 0) {
      page.push(message('notasks', 'These ' + fmtInt(nFiles) + ' file(s) speak of no task' +
        (D.totals.problems ? '; ' + fmtInt(D.totals.problems) + ' problem(s) were found while loading them: ' : '.'),
      D.totals.problems ? link('#problems', 'see the problems') : null, D.totals.problems ? '.' : null));
    }

    page.push(h('div', { class: 'stats' },
      stat('files', 'files (work units)', nFiles),
      stat('hosts', 'hosts', D.hosts.id.length),
      stat('processes', 'processes started', processes, fmtInt(processes - nFiles) + ' restart(s)'),
      stat('cycles', 'cycles', cycles),
      stat('tasks', 'tasks seen', nTasks),
      stat('completed', 'completed', completed),
      stat('running', 'running at the end', running),
      h('a', { href: '#problems', class: 'stat-link' }, stat('problems', 'problems while loading', D.totals.problems))));

    if (nFiles > 0) {
      page.push(h('h2', null, 'Restarts per work unit'));
      page.push(h('table', { class: 'data compact', id: 'restarts' },
        h('thead', null, h('tr', null, ['no restart', '1 restart', '2 restarts', '3 or more'].map((x) => h('th', { class: 'num' }, x)))),
        h('tbody', null, h('tr', null, restarts.map((x) => h('td', { class: 'num' }, fmtInt(x)))))));
    }

    if (nTasks > 0) {
      const box = chartBox('Tasks in progress over time', 'From first sighting to completion (or to the last cycle of the last file that speaks of the task), counted in 600 steps. Drag to zoom, double-click to zoom out.');
      page.push(box);
      page.push(h('h2', null, 'Tasks per project and application'));
      page.push(appsTable());
    }

    if (D.totals.problems > 0) {
      page.push(h('h2', null, 'Problems found while loading'));
      const first = [];
      for (let k = 0; k < Math.min(10, D.problems.file.length); k++) first.push(k);
      page.push(problemTable(first));
      page.push(h('p', null, link('#problems', 'All ' + fmtInt(D.totals.problems) + ' problem(s)')));
    }
    show(page);
    if (nTasks > 0) tasksInProgress(document.querySelector('section.chart .plot'));
  }

  function appStats() {
    const n = taskCount();
    const apps = D.apps.project.length;
    const s = Array.from({ length: apps }, () => ({ seen: 0, completed: 0, running: 0, cpu: [], hosts: new Set() }));
    const none = { seen: 0, completed: 0, running: 0, cpu: [], hosts: new Set() };
    for (let i = 0; i < n; i++) {
      const a = appOf(i);
      const e = a == null ? none : s[a];
      e.seen++;
      if (T().completed[i] != null) e.completed++;
      else if (T().running[i]) e.running++;
      if (T().cpu[i] != null) e.cpu.push(T().cpu[i]);
      e.hosts.add(T().host[i]);
    }
    return { s, none };
  }

  function appsTable() {
    const { s, none } = appStats();
    const order = s.map((_, a) => a).filter((a) => s[a].seen > 0 || D.new_wu.app.includes(a));
    order.sort((a, b) => projectName(D.apps.project[a]).localeCompare(projectName(D.apps.project[b])) || appLabel(a).localeCompare(appLabel(b)));
    const row = (a, e) => h('tr', { 'data-app': a == null ? 'none' : a },
      h('td', null, a == null ? '(none)' : projectName(D.apps.project[a])),
      h('td', null, a == null ? '(no application)' : link('#app/' + a, appLabel(a))),
      h('td', { class: 'num' }, fmtInt(e.seen)),
      h('td', { class: 'num' }, fmtInt(e.completed)),
      h('td', { class: 'num' }, fmtInt(e.running)),
      h('td', { class: 'num' }, fmtInt(e.hosts.size)),
      h('td', { class: 'num' }, fmtDuration(e.cpu.reduce((x, y) => x + y, 0))),
      h('td', { class: 'num' }, fmtDuration(median(e.cpu))));
    return h('table', { class: 'data', id: 'per-app' },
      h('thead', null, h('tr', null, h('th', null, 'Project'), h('th', null, 'Application'), h('th', { class: 'num' }, 'Tasks seen'),
        h('th', { class: 'num' }, 'Completed'), h('th', { class: 'num' }, 'Running at the end'), h('th', { class: 'num' }, 'Hosts'),
        h('th', { class: 'num' }, 'Final CPU, total'), h('th', { class: 'num' }, 'Final CPU, median'))),
      h('tbody', null, order.map((a) => row(a, s[a])), none.seen ? row(null, none) : null));
  }

  function hostsPage() {
    const n = taskCount();
    const per = D.hosts.id.map(() => ({ tasks: 0, completed: 0, lo: null, hi: null }));
    for (let i = 0; i < n; i++) {
      const e = per[T().host[i]];
      e.tasks++;
      if (T().completed[i] != null) e.completed++;
    }
    for (let f = 0; f < D.files.id.length; f++) {
      const e = per[D.files.host[f]];
      if (D.files.first[f] != null) e.lo = e.lo == null ? D.files.first[f] : Math.min(e.lo, D.files.first[f]);
      const end = fileEnd(f);
      if (end != null) e.hi = e.hi == null ? end : Math.max(e.hi, end);
    }
    show([h('h1', null, 'Hosts'), D.hosts.id.length === 0 ? message('empty', 'No host in this report.') :
      h('table', { class: 'data', id: 'hosts' },
        h('thead', null, h('tr', null, ['Host', 'Processor', 'Client CPUs', 'Logical CPUs', 'Files', 'Tasks', 'Completed', 'From', 'To']
          .map((x, k) => h('th', k >= 2 && k <= 6 ? { class: 'num' } : null, x)))),
        h('tbody', null, D.hosts.id.map((_, k) => h('tr', null,
          h('td', null, link('#host/' + k, hostName(k))),
          h('td', null, D.hosts.processor[k] == null ? DASH : D.hosts.processor[k]),
          h('td', { class: 'num' }, fmtInt(D.hosts.cpus[k])),
          h('td', { class: 'num' }, fmtInt(D.hosts.logical[k])),
          h('td', { class: 'num' }, fmtInt(D.hosts.files[k])),
          h('td', { class: 'num' }, fmtInt(per[k].tasks)),
          h('td', { class: 'num' }, fmtInt(per[k].completed)),
          h('td', null, fmtTime(per[k].lo)),
          h('td', null, fmtTime(per[k].hi))))))]);
  }

  // A host's tasks as bars from first sighting to end, each in the first
  // lane free at its start, coloured by project; the collector's process
  // starts as dashed lines. A click on a bar shows the task.
  function timeline(box, k, rows, tip) {
    const bars = [];
    for (const i of rows) {
      const s = taskSpan(i);
      if (s) bars.push({ i, s: s[0], e: s[1], lane: 0 });
    }
    const starts = [];
    for (let f = 0; f < D.files.id.length; f++) {
      if (D.files.host[f] !== k) continue;
      D.files.starts[f].forEach((t, seq) => {
        if (t != null) starts.push({ t, f, seq: seq + 1 });
      });
    }
    if (!bars.length) {
      box.appendChild(h('p', { class: 'empty' }, 'No task of this host can be placed in time.'));
      return;
    }
    bars.sort((a, b) => a.s - b.s || a.e - b.e);
    const laneEnds = [];
    for (const b of bars) {
      let lane = laneEnds.findIndex((end) => end < b.s);
      if (lane < 0) {
        lane = laneEnds.length;
        laneEnds.push(0);
      }
      laneEnds[lane] = Math.max(b.e, b.s + 1);
      b.lane = lane;
    }
    const lanes = Math.max(1, laneEnds.length);
    R.bars = bars;  // for the browser test
    R.lanes = lanes;
    const byLane = Array.from({ length: lanes }, () => []);
    for (const b of bars) byLane[b.lane].push(b);
    const lo = Math.min(extent(bars.map((b) => b.s))[0], extent(starts.map((p) => p.t))[0]);
    let hi = Math.max(extent(bars.map((b) => b.e))[1], extent(starts.map((p) => p.t))[1]);
    if (hi <= lo) hi = lo + 60;
    const pad = (hi - lo) * 0.01;
    let hover = null;

    function draw(u) {
      const ctx = u.ctx;
      const { left, top, width, height } = u.bbox;
      ctx.save();
      ctx.beginPath();
      ctx.rect(left, top, width, height);
      ctx.clip();
      const laneH = height / lanes;
      for (const b of bars) {
        const x0 = u.valToPos(b.s, 'x', true);
        const x1 = Math.max(x0 + 2, u.valToPos(b.e, 'x', true));
        if (x1 < left || x0 > left + width) continue;
        const y = top + b.lane * laneH + laneH * 0.15;
        const bh = Math.max(1, laneH * 0.7);
        ctx.fillStyle = projectColor(projectOf(b.i));
        ctx.globalAlpha = b === hover ? 1 : 0.8;
        ctx.fillRect(x0, y, x1 - x0, bh);
        if (T().completed[b.i] == null && T().running[b.i]) {
          // Still running at the end: an arrow head past the bar's end.
          ctx.globalAlpha = 1;
          ctx.beginPath();
          ctx.moveTo(x1, y);
          ctx.lineTo(x1 + Math.min(8, bh / 2 + 2), y + bh / 2);
          ctx.lineTo(x1, y + bh);
          ctx.closePath();
          ctx.fill();
        }
        if (b === hover) {
          ctx.strokeStyle = '#000';
          ctx.lineWidth = 1.5;
          ctx.strokeRect(x0, y, x1 - x0, bh);
        }
      }
      ctx.globalAlpha = 1;
      ctx.strokeStyle = '#222';
      ctx.lineWidth = 1;
      ctx.setLineDash([4, 3]);
      for (const p of starts) {
        const x = Math.round(u.valToPos(p.t, 'x', true)) + 0.5;
        ctx.beginPath();
        ctx.moveTo(x, top);
        ctx.lineTo(x, top + height);
        ctx.stroke();
      }
      ctx.restore();
    }

    function find(u) {
      const { left, top } = u.cursor;
      if (left == null || left < 0) return null;
      const lane = Math.floor((top / u.bbox.height) * lanes * devicePixelRatio);
      const x = u.posToVal(left, 'x');
      const tol = (u.posToVal(left + 4, 'x') - x);
      if (lane >= 0 && lane < lanes) {
        for (const b of byLane[lane]) {
          if (b.s - tol <= x && x <= b.e + tol) return { bar: b };
        }
      }
      for (const p of starts) if (Math.abs(p.t - x) <= tol) return { start: p };
      return null;
    }

    const u = chart('timeline', box, {
      height: Math.min(560, 90 + lanes * 22),
      tzDate: utc,
      scales: { x: { time: true, range: (u, a, b) => [a, b] }, y: { range: [lanes, 0], auto: false } },
      series: [TIME_SERIES, { label: 'tasks at once', show: false }],
      axes: [TIME_AXIS, { show: false }],
      legend: { show: false },
      cursor: { y: false, drag: { x: true, y: false }, points: { show: false } },
      hooks: {
        draw: [draw],
        setCursor: [(u) => {
          const hit = find(u);
          const bar = hit && hit.bar ? hit.bar : null;
          if (bar !== hover) {
            hover = bar;
            u.redraw(false, false);
          }
          if (!hit) {
            tip.hidden = true;
            return;
          }
          tip.hidden = false;
          if (hit.bar) {
            const i = hit.bar.i;
            tip.replaceChildren(h('strong', null, taskName(i)), h('br'), projectName(projectOf(i)) + ' / ' + appLabel(appOf(i)), h('br'),
              'first seen ' + fmtTime(T().first_seen[i]), h('br'),
              T().completed[i] != null ? 'completed ' + fmtTime(T().completed[i]) : taskState(i), h('br'),
              'final CPU ' + fmtDuration(T().cpu[i]) + '; click to see the task');
          } else {
            const p = hit.start;
            tip.replaceChildren(h('strong', null, 'collector process ' + p.seq + ' of its work unit started'), h('br'), fmtTime(p.t), h('br'), D.files.path[p.f]);
          }
        }],
      },
    }, [[lo - pad, hi + pad], [null, null]]);
    u.over.addEventListener('click', () => {
      if (hover) location.hash = '#task/' + hover.i;
    });
    u.over.style.cursor = 'pointer';
  }

  function legend(projects) {
    return h('ul', { class: 'legend' }, projects.map((p) => h('li', null, h('span', { class: 'swatch', style: { background: projectColor(p) } }), projectName(p))),
      h('li', null, h('span', { class: 'swatch start' }), 'collector process start'),
      h('li', null, h('span', { class: 'swatch arrow' }), 'running at the end'));
  }

  function hostPage(k) {
    if (!(k >= 0 && k < D.hosts.id.length)) return notFound();
    const rows = [];
    for (let i = 0; i < taskCount(); i++) if (T().host[i] === k) rows.push(i);
    const files = [];
    for (let f = 0; f < D.files.id.length; f++) if (D.files.host[f] === k) files.push(f);
    const processes = files.reduce((n, f) => n + D.files.starts[f].length, 0);
    const projects = [...new Set(rows.map(projectOf))].sort((a, b) => (a == null) - (b == null) || a - b);
    const adapters = D.hosts.adapters[k];
    const gpus = D.hosts.gpus[k];
    const lines = D.hosts.gpu_lines[k];
    const tip = h('div', { class: 'tip', hidden: '' });
    const box = h('div', { class: 'plot' });

    show([
      h('h1', null, hostName(k)),
      facts([
        ['Processor', D.hosts.processor[k] == null ? DASH : D.hosts.processor[k]],
        ['Processors', fmtInt(D.hosts.cpus[k]) + ' counted by the client, ' + fmtInt(D.hosts.logical[k]) + ' logical'],
        ['Work units', fmtInt(files.length) + ' file(s), ' + fmtInt(processes) + ' process start(s), ' +
          fmtInt(files.reduce((n, f) => n + D.files.cycles[f], 0)) + ' cycle(s)'],
        ['Tasks', fmtInt(rows.length) + ' seen, ' + fmtInt(rows.filter((i) => T().completed[i] != null).length) + ' completed'],
      ]),
      h('h2', null, 'Timeline of its tasks'),
      h('p', { class: 'note' }, 'Each bar runs from the task\'s first sighting to its completion. Drag to zoom, double-click to zoom out; point at a bar to read it, click it to see the task.'),
      legend(projects),
      h('div', { class: 'timeline' }, box, tip),
      h('h2', null, 'Display adapters'),
      adapters.length ? h('table', { class: 'data', id: 'adapters' }, h('thead', null, h('tr', null, h('th', null, 'Device'), h('th', null, 'Description'))),
        h('tbody', null, adapters.map((a) => h('tr', null, h('td', null, a[0] == null ? DASH : a[0]), h('td', null, a[1] == null ? DASH : a[1]))))) :
        h('p', { class: 'empty' }, 'None recorded.'),
      h('h2', null, 'GPUs'),
      gpus.length ? h('table', { class: 'data', id: 'gpus' },
        h('thead', null, h('tr', null, ['Source', 'Vendor', 'Number', 'Name', 'Target', 'Compute units', 'Clock (MHz)', 'Memory', 'Driver version', 'Driver', 'PCI id', 'PCI address'].map((x) => h('th', null, x)))),
        h('tbody', null, gpus.map((g) => h('tr', null, g.map((v, c) => h('td', null, v == null ? DASH : c === 7 ? (v >= 0 ? fmtBytes(v) : 'unknown') : String(v))))))) :
        h('p', { class: 'empty' }, 'None recorded.'),
      h('h3', null, 'Lines copied from the GPU description'),
      lines.length ? h('pre', { class: 'lines', id: 'gpu-lines' }, lines.map((l) => h('code', null, l))) : h('p', { class: 'empty' }, 'None.'),
      D.hosts.more[k] ? h('p', { class: 'note' }, fmtInt(D.hosts.more[k]) + ' more distinct line(s) left out.') : null,
      h('h2', null, 'Work units (files)'),
      filesTable(files),
      h('h2', null, 'Tasks'),
      taskTable('host', rows, TASK_COLUMNS.filter((c) => c.key !== 'host')),
    ]);
    timeline(box, k, rows, tip);
  }

  function filesTable(files) {
    return h('table', { class: 'data', id: 'files' },
      h('thead', null, h('tr', null, ['File', 'First cycle', 'Last cycle', 'Cycles', 'Process starts', 'Lines', 'Problems'].map((x, c) => h('th', c >= 3 ? { class: 'num' } : null, x)))),
      h('tbody', null, files.map((f) => h('tr', null,
        h('td', { class: 'path' }, link('#file/' + f, D.files.path[f])),
        h('td', null, fmtTime(D.files.first[f])),
        h('td', null, fmtTime(D.files.last[f])),
        h('td', { class: 'num' }, fmtInt(D.files.cycles[f])),
        h('td', { class: 'num' }, fmtInt(D.files.starts[f].length)),
        h('td', { class: 'num' }, fmtInt(D.files.lines[f])),
        h('td', { class: 'num' }, fmtInt(D.files.problems[f]))))));
  }

  function filePage(f) {
    if (!(f >= 0 && f < D.files.id.length)) return notFound();
    const rows = [];
    for (let k = 0; k < D.problems.file.length; k++) if (D.problems.file[k] === f) rows.push(k);
    const tasks = [];
    for (let i = 0; i < taskCount(); i++) if (T().first_file[i] <= f && f <= T().last_file[i] && T().host[i] === D.files.host[f]) tasks.push(i);
    show([
      h('h1', null, 'File ', h('code', null, D.files.path[f])),
      facts([
        ['Host', link('#host/' + D.files.host[f], hostName(D.files.host[f]))],
        ['Size', fmtBytes(D.files.bytes[f]) + ', ' + fmtInt(D.files.lines[f]) + ' line(s)'],
        ['Cycles', fmtInt(D.files.cycles[f]) + ', from ' + fmtTime(D.files.first[f]) + ' to ' + fmtTime(D.files.last[f])],
        ['Process starts', D.files.starts[f].length ? D.files.starts[f].map(fmtTime).join('; ') : DASH],
        ['Loaded', fmtTime(D.files.loaded[f]) + ' as file ' + D.files.id[f]],
        ['Problems', fmtInt(D.files.problems[f])],
      ]),
      rows.length ? problemTable(rows) : D.files.problems[f] ? h('p', { class: 'note' }, 'Its problems are past the first ' + fmtInt(D.totals.problems_shown) + ' listed in this report: the database holds them all (table problems).') : null,
      h('h2', null, 'Tasks it speaks of'),
      taskTable('file', tasks),
    ]);
  }

  async function taskPage(i) {
    if (!(i >= 0 && i < taskCount())) return notFound();
    const t = T();
    const k = t.host[i];
    const a = appOf(i);
    const n = t.nread[i];
    const sameHost = [];
    for (let j = 0; j < taskCount(); j++) if (t.host[j] === k) sameHost.push(j);
    const pos = sameHost.indexOf(i);
    const boxes = n ? [
      chartBox('CPU time and CPU time at the last checkpoint', 'The gap between the two lines is the work a stop at that reading would lose.'),
      chartBox('Working set'),
      chartBox('Slot directory size'),
    ] : [];
    show([
      h('p', { class: 'crumbs' }, link('#host/' + k, hostName(k)), ' \u203a task ', (pos + 1) + ' of ' + sameHost.length, ' ',
        pos > 0 ? link('#task/' + sameHost[pos - 1], '\u2190 previous') : null, ' ',
        pos + 1 < sameHost.length ? link('#task/' + sameHost[pos + 1], 'next \u2192') : null),
      h('h1', null, taskName(i)),
      facts([
        ['State', taskState(i)],
        ['Project', projectName(projectOf(i))],
        ['Application', a == null ? DASH : link('#app/' + a, appLabel(a))],
        t.workunit[i] != null ? ['Work unit', t.workunit[i]] : null,
        ['Platform', str(t.platform[i]) == null ? DASH : str(t.platform[i])],
        ['Plan class', str(t.plan[i]) == null || str(t.plan[i]) === '' ? DASH : str(t.plan[i])],
        ['Resources', str(t.resources[i]) == null ? DASH : str(t.resources[i])],
        ['Arrived', fmtTime(t.received[i])],
        ['Deadline', fmtTime(t.deadline[i])],
        ['First seen', fmtTime(t.first_seen[i])],
        ['Completed', fmtTime(t.completed[i])],
        ['Input (download)', fmtBytes(t.input[i])],
        ['Output (upload)', fmtBytes(t.output[i])],
        ['Final CPU time', fmtDuration(t.cpu[i])],
        ['Final elapsed time', fmtDuration(t.elapsed[i])],
        ['Run cycles', fmtInt(t.runs[i])],
        ['Readings', fmtInt(n)],
        ['Files', fmtInt(t.files[i]) + (t.first_file[i] != null ? ' (' : ''), t.first_file[i] != null ? link('#file/' + t.first_file[i], 'first') : null,
          t.last_file[i] != null && t.last_file[i] !== t.first_file[i] ? [', ', link('#file/' + t.last_file[i], 'last')] : null, t.first_file[i] != null ? ')' : null],
      ].map((p) => (p && p.length > 2 ? [p[0], h('span', null, p.slice(1))] : p))),
      n ? boxes : h('p', { class: 'empty', id: 'no-readings' }, 'No readings: they come with the task\'s completion records.'),
    ]);
    if (!n) return;
    if (!READINGS) READINGS = decodeReadings(await inflate('report-readings'));
    const r = readingsOf(i);
    const xs = r.cpu.map((_, k) => k + 1);
    const common = { scales: { x: { time: false } } };
    chart('cpu', boxes[0].querySelector('.plot'), Object.assign({}, common, {
      series: [{ label: 'reading' },
        { label: 'CPU time', stroke: '#1f77b4', width: 3, value: (u, v) => fmtDuration(v) },
        { label: 'at the last checkpoint', stroke: '#d62728', width: 1.5, value: (u, v) => fmtDuration(v) }],
      bands: [{ series: [1, 2], fill: 'rgba(214,39,40,0.12)' }],
      axes: [READING_AXIS, { values: durationTicks, size: 70 }],
    }), [xs, r.cpu, r.checkpoint]);
    chart('working_set', boxes[1].querySelector('.plot'), Object.assign({}, common, {
      series: [{ label: 'reading' }, { label: 'working set', stroke: '#2ca02c', width: 1.5, value: (u, v) => fmtBytes(v) }],
      axes: [READING_AXIS, { values: byteTicks, incrs: byteIncrs(1), size: 70 }],
    }), [xs, r.workingSet]);
    chart('slot', boxes[2].querySelector('.plot'), Object.assign({}, common, {
      series: [{ label: 'reading' }, { label: 'slot directory', stroke: '#9467bd', width: 1.5, value: (u, v) => (v == null ? DASH : fmtBytes(v * 1024)) }],
      axes: [READING_AXIS, { values: (u, s) => byteTicks(u, s.map((v) => v * 1024)), incrs: byteIncrs(1024), size: 70 }],
    }), [xs, r.slot]);
  }

  function appsPage() {
    show([h('h1', null, 'Applications'), taskCount() || D.new_wu.app.length ? appsTable() : message('empty', 'No application in this report.')]);
  }

  function appPage(a) {
    if (!(a >= 0 && a < D.apps.project.length)) return notFound();
    const rows = [];
    for (let i = 0; i < taskCount(); i++) if (appOf(i) === a) rows.push(i);
    const done = rows.filter((i) => T().completed[i] != null);
    const nw = [];
    for (let k = 0; k < D.new_wu.app.length; k++) if (D.new_wu.app[k] === a && D.new_wu.at[k] != null) nw.push(k);
    nw.sort((x, y) => D.new_wu.at[x] - D.new_wu.at[y]);
    const counts = nw.map((k) => D.new_wu.count[k]).filter((c) => c != null);
    const files = new Set(nw.map((k) => D.new_wu.file[k]));
    const hosts = new Set(rows.map((i) => T().host[i]));
    let filesOfHosts = 0;
    for (let f = 0; f < D.files.id.length; f++) if (hosts.has(D.files.host[f]) || files.has(f)) filesOfHosts++;
    const total = counts.reduce((x, y) => x + y, 0);
    const boxes = {
      cpu: chartBox('Final CPU time'),
      elapsed: chartBox('Final elapsed time'),
      input: chartBox('Input size (download)'),
      output: chartBox('Output size (upload)'),
      newwu: chartBox('New work units counted per work unit of the collector', 'One point per file that counted some: the count and when it was made.'),
    };
    show([
      h('h1', null, projectName(D.apps.project[a]), ' / ', appLabel(a)),
      facts([
        ['Tasks', fmtInt(rows.length) + ' seen, ' + fmtInt(done.length) + ' completed, on ' + fmtInt(hosts.size) + ' host(s)'],
        ['New work units', fmtInt(total) + ' counted by ' + fmtInt(files.size) + ' work unit(s) of the collector; ' +
          (filesOfHosts ? (total / filesOfHosts).toFixed(2) + ' per work unit over the ' + fmtInt(filesOfHosts) + ' of its hosts' : DASH)],
      ]),
      h('div', { class: 'grid' }, boxes.cpu, boxes.elapsed, boxes.input, boxes.output),
      boxes.newwu,
      h('h2', null, 'Its tasks'),
      taskTable('app', rows),
    ]);
    const plot = (b) => b.querySelector('.plot');
    histogram('cpu_hist', plot(boxes.cpu), done.map((i) => T().cpu[i]), fmtDuration, 'final CPU');
    histogram('elapsed_hist', plot(boxes.elapsed), done.map((i) => T().elapsed[i]), fmtDuration, 'elapsed');
    histogram('input_hist', plot(boxes.input), done.map((i) => T().input[i]), fmtBytes, 'input');
    histogram('output_hist', plot(boxes.output), done.map((i) => T().output[i]), fmtBytes, 'output');
    if (nw.length) {
      chart('new_wu', plot(boxes.newwu), {
        tzDate: utc,
        scales: { x: { time: true } },
        series: [{ label: 'counted at', value: (u, v) => fmtTime(v) }, { label: 'new work units', stroke: '#ff7f0e', paths: () => null, points: { show: true, size: 6, fill: '#ff7f0e' }, value: (u, v) => fmtInt(v) }],
        axes: [TIME_AXIS, { label: 'per work unit' }],
      }, [nw.map((k) => D.new_wu.at[k]), nw.map((k) => D.new_wu.count[k])]);
    } else {
      plot(boxes.newwu).appendChild(h('p', { class: 'empty' }, 'No "New_wu" record for this application.'));
    }
  }

  function problemsPage() {
    const rows = D.problems.file.map((_, k) => k);
    show([h('h1', null, 'Problems found while loading'),
      D.totals.problems === 0 ? message('none', 'No problem: every line of every file was read.') :
        h('p', null, fmtInt(D.totals.problems) + ' problem(s)' + (D.totals.problems > rows.length ?
          '; the first ' + fmtInt(rows.length) + ' are listed, the database holds them all (table problems)' : '') + '.'),
      rows.length ? problemTable(rows) : null]);
  }

  function tasksPage() {
    const rows = [];
    for (let i = 0; i < taskCount(); i++) rows.push(i);
    show([h('h1', null, 'Tasks'), rows.length ? taskTable('all', rows) : message('empty', 'No task in this report.')]);
  }

  function notFound() {
    show([h('h1', null, 'Not in this report'), h('p', null, link('#overview', 'Back to the overview'))]);
  }

  // --- the frame and the routes --------------------------------------------------

  function nav() {
    const items = [['#overview', 'Overview'], ['#hosts', 'Hosts'], ['#tasks', 'Tasks'], ['#apps', 'Applications'], ['#problems', 'Problems']];
    const here = (location.hash || '#overview').split('/')[0];
    return h('nav', null, items.map(([a, label]) => link(a, label)).map((e) => {
      if (e.getAttribute('href') === here) e.className = 'here';
      return e;
    }));
  }

  function show(content) {
    for (const name of Object.keys(R.charts)) {
      R.charts[name].destroy();
      delete R.charts[name];
    }
    const app = document.getElementById('app');
    app.replaceChildren(nav(), h('div', { class: 'page' }, content));
  }

  async function route() {
    R.ready = false;
    const hash = location.hash || '#overview';
    const m = /^#([a-z]+)(?:\/([0-9]+))?$/.exec(hash);
    const what = m ? m[1] : 'overview';
    const n = m && m[2] != null ? Number(m[2]) : null;
    try {
      if (what === 'overview') overview();
      else if (what === 'hosts') hostsPage();
      else if (what === 'host') hostPage(n);
      else if (what === 'tasks') tasksPage();
      else if (what === 'task') await taskPage(n);
      else if (what === 'apps') appsPage();
      else if (what === 'app') appPage(n);
      else if (what === 'file') filePage(n);
      else if (what === 'problems') problemsPage();
      else notFound();
      if (what !== 'overview') window.scrollTo(0, 0);
    } catch (e) {
      fail(e);
    }
    R.route = hash;
    R.ready = true;
  }

  function fail(e) {
    R.error = String(e && e.stack ? e.stack : e);
    console.error(e);
    const app = document.getElementById('app');
    app.replaceChildren(h('p', { class: 'message error', id: 'message' }, 'This report could not be drawn: ' + String(e)));
  }

  async function start() {
    try {
      const bytes = await inflate('report-data');
      D = JSON.parse(new TextDecoder().decode(bytes));
    } catch (e) {
      fail(e);
      R.ready = true;
      return;
    }
    window.addEventListener('hashchange', route);
    await route();
    R.loadMs = performance.now();
  }

  start();
})();
