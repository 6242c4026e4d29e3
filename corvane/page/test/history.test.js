'use strict';
// The History view against the real daemon restoring a history file: the
// tier points carry the seconds they stand for from the file through the
// daemon to the page, and the volumes shown are those carried.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const fx = require('./fixtures');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

// The history file of recorded tiers (fx.recorded): each series slot by slot
// from its first point, with the seconds of each slot beside its mean.
function historyFile(tiers, saved) {
  const out = {version: 1, saved, tiers: []};
  for (const [name, secs] of [['1m', 60], ['10m', 600], ['1h', 3600]]) {
    const series = {};
    for (const [key, pts] of Object.entries(tiers[name] || {})) {
      const start = Math.floor(pts[0][0] / secs);
      const v = [], cover = [];
      for (const [t, mean, c] of pts) {
        const i = Math.floor(t / secs) - start;
        while (v.length < i) { v.push(null); cover.push(null); }
        v.push(mean);
        cover.push(c);
      }
      series[key] = {start, v, cover};
    }
    out.tiers.push({name, secs, series, open: {}});
  }
  return JSON.stringify(out);
}

// "12.5 GB" and the like in megabytes.
function megabytes(text) {
  const m = /^([0-9.]+) (kB|MB|GB|TB)$/.exec(text);
  if (!m) return text === '0' ? 0 : NaN;
  return Number(m[1]) * {kB: 1e-3, MB: 1, GB: 1e3, TB: 1e6}[m[2]];
}

// Six minutes at 100 and 10 Mbit/s three hours ago (4.5 GB and 450 MB), and a
// client present for ten minutes of an hour five hours ago at 400 and 40
// Mbit/s (30 GB and 3 GB), both across slot borders; the band is one the
// demo does not have ("?", shown as "unknown band").
test('a restored burst and a client present part of an hour read their true volumes on every range', async t => {
  const N = Math.floor(Date.now() / 1000 / 3600) * 3600;
  const within = (a, b, v) => s => s > a && s <= b ? v : null;
  const mac = '02:00:00:00:0a:01';
  const {tiers} = fx.recorded({
    'agg:?:tx': within(N - 10800 + 420, N - 10800 + 780, 100), 'agg:?:rx': within(N - 10800 + 420, N - 10800 + 780, 10),
    [`sta:${mac}:tx`]: within(N - 18000 + 1500, N - 18000 + 2100, 400), [`sta:${mac}:rx`]: within(N - 18000 + 1500, N - 18000 + 2100, 40),
  }, N - 19000, N - 7200, 2, N);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-hist-'));
  const file = path.join(dir, 'history.json');
  fs.writeFileSync(file, historyFile(tiers, N));
  const d = await h.startDaemon(['--interval', '1', '--history-file', file]);
  if (!d) { t.skip('no daemon binary that serves the page yet'); return; }
  try {
    // the daemon answers the seconds only to a client that asks for them
    const plain = await (await fetch(d.url + 'api/history?tier=1h&keys=agg:?:')).json();
    const covered = await (await fetch(d.url + 'api/history?tier=1h&keys=agg:?:&cover=1')).json();
    assert.deepEqual(plain['agg:?:tx'], [[N - 10800 + 1800, 100]]);
    assert.deepEqual(covered['agg:?:tx'], [[N - 10800 + 1800, 100, 360]]);

    const page = await browser.ctx.newPage();
    const problems = await h.watch(page);
    await page.addInitScript(() => localStorage.clear());
    await page.goto(d.url + '#history');
    await page.waitForFunction(() => document.getElementById('upd').textContent.startsWith('updated'));
    const read = async (group, range, label, key) => {
      await page.click(`#histCharts .seg button:text("${group}")`);
      await page.click(`#histCharts .seg button:text("${range}")`);
      // once the range's own tier has come (not only the finer ones)
      const row = await page.waitForFunction(([label, key]) => {
        const v = views[1];
        if (v.hover >= 0 || !tierData[v.range()[2]].data[key]) return null;
        v.renderTraffic();
        const tr = [...v.perTable.querySelectorAll('tr')].find(r => r.cells[0].textContent === label);
        return tr && tr.cells[1].textContent !== '0' ? [tr.cells[1].textContent, tr.cells[4].textContent] : null;
      }, [label, key], {timeout: 15000}).then(r => r.jsonValue());
      return row.map(megabytes);
    };
    const near = (got, want, what) => assert.ok(Math.abs(got - want) <= want * 0.1, `${what}: ${got} MB, carried ${want} MB`);
    for (const range of ['6 h', '24 h', '7 days', '30 days', '1 year']) {
      const [down, up] = await read('By band', range, 'unknown band', 'agg:?:tx');
      t.diagnostic(`burst on ${range}: ${down} MB down, ${up} MB up`);
      near(down, 4500, `burst down on ${range}`);
      near(up, 450, `burst up on ${range}`);
    }
    for (const range of ['6 h', '7 days', '30 days', '1 year']) {
      const [down, up] = await read('By station', range, mac, `sta:${mac}:tx`);
      t.diagnostic(`client on ${range}: ${down} MB down, ${up} MB up`);
      near(down, 30000, `client down on ${range}`);
      near(up, 3000, `client up on ${range}`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    d.stop();
    await d.exited;
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
