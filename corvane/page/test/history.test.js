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
const sleep = ms => new Promise(r => setTimeout(r, ms));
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

// The newest column of a long range holds points of different lengths: the
// tiers' slots of an hour, ten minutes and a minute before the finer ones
// take over, and raw points. A client moved 10 Mbit/s (the channel 10 %
// busy) for days, recorded in a history file up to the daemon's start; the
// stand-in access point then moves it at 500 Mbit/s (the channel 60 %
// busy) for the seconds the test runs. The newest column's rate is its
// volume over its time, so it stays near 10. The daemon's clock is set so
// that each newest column is more than half in the past (from the column
// widths the page lays out) and does not end while the test runs.
test('the newest column of a long range is its volume over its time, whatever the lengths of its points', async t => {
  const clockLib = h.steppedClock(0);
  if (!clockLib) { t.skip('the clock library cannot reach the daemon here'); return; }
  clockLib.remove();
  const ranges = [['24 h', 86400, '1m'], ['30 days', 2592000, '10m'], ['1 year', 31536000, '1h']];
  // the column lengths of both kinds of chart, from the page's layout
  const srv = await h.pageServer();
  const lay = await browser.ctx.newPage();
  await h.routeApi(lay, {state: fx.fullState({interval: 1}), history: {}});
  await lay.goto(srv.url + '#history');
  await lay.waitForFunction(() => views[1].utilPanels.size > 0 && views[1].dl.canvas.clientWidth > 0);
  const cols = await lay.evaluate(ranges => {
    const w = [views[1].dl.canvas.clientWidth, [...views[1].utilPanels.values()][0].panel.canvas.clientWidth];
    return ranges.map(([, secs, src]) => w.map(x => makeGrid(x - 64, 0, secs, src).colSec));
  }, ranges);
  await lay.close();
  await srv.close();
  const now = Math.floor(Date.now() / 1000);
  let E = null;
  for (let e = now + 100000; e < now + 40000000 && E === null; e++) {
    if (e % 60 < 3 || e % 60 > 12) continue;
    if (cols.flat().every(c => e % c >= c / 2 && c - e % c >= 150)) E = e;
  }
  assert.ok(E !== null, `a time whose newest columns are half past for columns of ${cols}`);

  // the history up to E: each tier from well before the newest columns up
  // to where the next finer one takes over, whole slots of 10 (and 1, and
  // 10 % busy, 5 % transmitting, 2 % receiving)
  const client = '02:00:00:00:0b:01';
  const M = Math.floor(E / 60) * 60, A2 = Math.floor(E / 600) * 600 - 600, A1 = Math.floor(E / 3600) * 3600 - 3600;
  const tier = (secs, from, to) => {
    const pts = [];
    for (let s = from; s < to; s += secs) pts.push(s + secs / 2);
    return pts;
  };
  const slots = {'1h': [3600, tier(3600, A1 - 200 * 3600, A1)], '10m': [600, tier(600, A2 - 20 * 3600, A2)], '1m': [60, tier(60, M - 7200, M)]};
  const values = {[`sta:${client}:tx`]: 10, [`sta:${client}:rx`]: 1, 'chan:wlan0:5180:busy': 10, 'chan:wlan0:5180:tx': 5, 'chan:wlan0:5180:rx': 2};
  const tiers = {};
  for (const [name, [secs, times]] of Object.entries(slots)) {
    tiers[name] = {};
    for (const [k, v] of Object.entries(values)) tiers[name][k] = times.map(c => [c, v, secs]);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-hist-'));
  const file = path.join(dir, 'history.json');
  fs.writeFileSync(file, historyFile(tiers, E));
  const clock = h.steppedClock(E - Date.now() / 1000);
  const ap = h.standInAp([[client, 500, 50]]);
  const d = await h.startDaemon(['--interval', '1', '--history-file', file, ...ap.args], {...ap.env, ...clock.env});
  try {
    if (!d) { t.skip('no daemon binary that serves the page yet'); return; }
    const page = await browser.ctx.newPage();
    const problems = await h.watch(page);
    await page.addInitScript(() => { localStorage.clear(); localStorage.setItem('mt7996ui:history', JSON.stringify({range: 1, group: 'sta'})); });
    await page.goto(d.url + '#history');
    await page.waitForFunction(k => (hist[k] || []).length >= 8, `sta:${client}:tx`, {timeout: 30000});
    // the seconds of the history file's points in [a, b), for a source
    const tierSecs = (src, a, b) => {
      let s = 0;
      const use = {'1h': [['1h', -Infinity], ['10m', A1], ['1m', A2]], '10m': [['10m', -Infinity], ['1m', A2]], '1m': [['1m', -Infinity]]}[src];
      for (const [name, after] of use) for (const c of slots[name][1]) if (c > after && c >= a && c < b) s += slots[name][0];
      return s;
    };
    const rate = s => {
      const m = /^([0-9.]+) (kb|Mb|Gb)\/s$/.exec(s);
      return m ? Number(m[1]) * {kb: 1e-3, Mb: 1, Gb: 1e3}[m[2]] : s === '0' ? 0 : NaN;
    };
    for (const [label, , src] of ranges) {
      await page.click(`#histCharts .seg button:text("${label}")`);
      await page.waitForFunction(([src, k]) => tierData[src].data[k] && views[1].lastModel && views[1].range()[2] === src,
        [src, `sta:${client}:tx`], {timeout: 15000});
      for (const [what, sel, key, tierValue, row, col] of [
        ['download', '#histCharts canvas.chart:not(.small)', `sta:${client}:tx`, 10, client, 1],
        ['channel busy', '#histCharts .grid canvas', 'chan:wlan0:5180:busy', 10, 'Busy', 1]]) {
        // the newest column selected from the keyboard, with what the page holds of it
        await page.focus(sel);
        await page.keyboard.press('ArrowLeft');
        await page.waitForSelector('#tip:not([hidden])');
        const got = await page.evaluate(([sel, key, row, col]) => {
          const cv = document.querySelector(sel);
          const p = cv === views[1].dl.canvas ? views[1].dl : [...views[1].utilPanels.values()].find(u => u.panel.canvas === cv).panel;
          const tr = [...document.querySelectorAll('#tip tr')].find(r => r.cells[0].textContent === row);
          return {a: p.grid.t1 - p.grid.colSec, b: p.grid.t1, live: hist[key], text: tr ? tr.cells[col].textContent : null};
        }, [sel, key, row, col]);
        await page.keyboard.press('Escape');
        await page.focus('#host');
        // the column's volume over its time: the file's slots, and the raw
        // points each for the time since the one before (the first one poll)
        const secs = tierSecs(src, got.a, got.b);
        let liveSecs = 0, liveSum = 0, before = null;
        for (const [tp, v] of got.live) {
          const span = before === null ? 1 : tp - before;
          before = tp;
          if (tp < got.a || tp >= got.b) continue;
          liveSecs += span;
          liveSum += v * span;
        }
        const want = (tierValue * secs + liveSum) / (secs + liveSecs);
        const shown = what === 'download' ? rate(got.text) : Number(/^([0-9.]+) %$/.exec(got.text || '')?.[1]);
        t.diagnostic(`${label}, ${what}: newest column ${got.text}; ${secs} s of slots and ${liveSecs.toFixed(1)} s of raw points make ${want.toFixed(2)}`);
        assert.ok(secs > 0 && liveSecs > 0, `${label}: the newest column mixes slots and raw points`);
        assert.ok(Math.abs(shown - want) <= 0.1 * want, `${label}, ${what}: the newest column reads ${got.text}, its volume over its time is ${want.toFixed(2)}`);
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    if (d) { d.stop(); await d.exited; }
    clock.remove();
    ap.remove();
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

// On "6 h", switching to "By station" asks for the clients' tier series while
// the daemon is stopped for 3.5 s: the request times out. It is told like
// any failed request, and asked again on the first cycle after an eighth of
// the tier's spacing of 30 s, not after the whole spacing: the client then
// reads the volume of its slots.
test('a range request that fails is told and asked again soon after', async t => {
  const N = Math.floor(Date.now() / 1000 / 60) * 60;
  const client = '02:00:00:00:0c:01';
  const {tiers} = fx.recorded({[`sta:${client}:tx`]: s => s <= N - 600 ? 400 : null, [`sta:${client}:rx`]: s => s <= N - 600 ? 40 : null},
    N - 600 - 7200, N - 600, 2, N);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-hist-'));
  const file = path.join(dir, 'history.json');
  fs.writeFileSync(file, historyFile(tiers, N));
  const ap = h.standInAp([[client, 20, 2]]);
  const d = await h.startDaemon(['--interval', '1', '--history-file', file, ...ap.args], ap.env);
  try {
    if (!d) { t.skip('no daemon binary that serves the page yet'); return; }
    const page = await browser.ctx.newPage();
    await page.addInitScript(() => { localStorage.clear(); localStorage.setItem('mt7996ui:history', JSON.stringify({range: 0, group: 'band'})); });
    await page.goto(d.url + '#history');
    await page.waitForFunction(() => tierData['1m'].keys && views[1].lastModel && (hist['agg:5G:tx'] || []).length >= 2, null, {timeout: 20000});
    await page.evaluate(() => {
      window.__told = [];
      new MutationObserver(() => window.__told.push(document.getElementById('errors').textContent))
        .observe(document.getElementById('errors'), {childList: true, subtree: true, characterData: true});
    });
    d.signal('SIGSTOP');
    await page.click('#histCharts .seg button:text("By station")');
    await sleep(3500);
    d.signal('SIGCONT');
    const resumed = Date.now();
    // 400 and 40 Mbit/s for two hours: 360 GB and 36 GB, and a little more live
    const row = await page.waitForFunction(c => {
      const tr = [...views[1].perTable.querySelectorAll('tr')].find(r => r.cells[0].textContent === c);
      return tr && / (GB|TB)$/.test(tr.cells[1].textContent) ? [tr.cells[1].textContent, tr.cells[4].textContent] : null;
    }, client, {timeout: 10000}).then(r => r.jsonValue(), async () => {
      const text = await page.evaluate(c => [...views[1].perTable.querySelectorAll('tr')].map(r => r.cells[0].textContent + ' ' + r.cells[1].textContent).join('; '), client);
      assert.fail(`10 s after the daemon answers again the table reads ${text}`);
    });
    t.diagnostic(`${client} reads ${row.join(' / ')} ${Date.now() - resumed} ms after the daemon answers again`);
    assert.ok(Math.abs(megabytes(row[0]) - 360000) <= 36000, `download ${row[0]}`);
    assert.ok(Math.abs(megabytes(row[1]) - 36000) <= 3600, `upload ${row[1]}`);
    const told = await page.evaluate(() => window.__told);
    assert.ok(told.some(e => /cannot reach daemon: api\/history\?tier=1m&\S+ timed out/.test(e)), `the failed request was told: ${told.join(' | ')}`);
    await page.close();
  } finally {
    if (d) { d.signal('SIGCONT'); d.stop(); await d.exited; }
    ap.remove();
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

// A page opened on "7 days" while every tier answer comes 4.5 s late, at
// "--interval 1", where the page gives a request up after 2 s (4 s before
// the first state document): it has never received the tiers, and asks for
// each again only after an eighth of its spacing, then twice as long after
// each time-out in a row, up to the spacing itself, saying so in the errors
// area. Then the answers come at once again: the next request of each tier
// is answered, the figures read what the daemon holds and the errors area
// says nothing more of the tiers.
test('a tier that timed out is asked for again after a back-off reaching its spacing, and read once it comes in time', async t => {
  const N = Math.floor(Date.now() / 1000 / 3600) * 3600;
  const within = (a, b, v) => s => s > a && s <= b ? v : null;
  // six minutes at 100 and 10 Mbit/s three hours ago: 4.5 GB and 450 MB
  const {tiers} = fx.recorded({'agg:?:tx': within(N - 10800 + 420, N - 10800 + 780, 100),
    'agg:?:rx': within(N - 10800 + 420, N - 10800 + 780, 10)}, N - 11000, N - 7200, 2, N);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-hist-'));
  const file = path.join(dir, 'history.json');
  fs.writeFileSync(file, historyFile(tiers, N));
  const d = await h.startDaemon(['--interval', '1', '--history-file', file]);
  try {
    if (!d) { t.skip('no daemon binary that serves the page yet'); return; }
    const page = await browser.ctx.newPage();
    const problems = await h.watch(page);
    const slow = {ms: 4500};
    const asked = await h.slowTiers(page, slow);
    await page.addInitScript(() => {
      localStorage.clear();
      localStorage.setItem('mt7996ui:history', JSON.stringify({range: 2, group: 'band'}));
      window.__told = [];
      document.addEventListener('DOMContentLoaded', () => {
        const box = document.getElementById('errors');
        new MutationObserver(() => window.__told.push(box.textContent)).observe(box, {childList: true, subtree: true, characterData: true});
      });
    });
    const start = Date.now();
    await page.goto(d.url + '#history');
    await sleep(20000);
    slow.ms = 0;
    const fast = Date.now();
    const unknownBand = () => page.evaluate(() => {
      views[1].renderTraffic();
      const tr = [...views[1].perTable.querySelectorAll('tr')].find(r => r.cells[0].textContent === 'unknown band');
      return tr ? [tr.cells[1].textContent, tr.cells[4].textContent] : null;
    }).then(r => r && r.map(megabytes));
    const received = await page.waitForFunction(() => ['1m', '10m'].every(n => tierData[n].keys && !tierData[n].late),
      null, {timeout: 60000}).then(() => Date.now(), () => null);
    const told = await page.evaluate(() => window.__told);
    const errors = await page.textContent('#errors');
    const row = await unknownBand();
    for (const [name, every] of [['1m', 30], ['10m', 120], ['1h', 300]]) {
      const mine = asked.filter(r => r.search.startsWith(`?tier=${name}&`));
      t.diagnostic(`${name}: asked at ${mine.map(r => ((r.at - start) / 1000).toFixed(1)).join(', ')} s ` +
        `(answers at once from ${((fast - start) / 1000).toFixed(1)} s); the daemon rendered ${mine.reduce((a, r) => a + r.bytes, 0)} bytes`);
      if (name === '1h') { assert.equal(mine.length, 0, '"7 days" never asks for the 1h tier'); continue; }
      // each request after k time-outs in a row at least every / 8 × 2^(k-1) s after the one before
      for (let k = 1; k < mine.length && mine[k - 1].at < fast; k++) {
        const wait = Math.min(every, every / 8 * 2 ** (k - 1));
        assert.ok(mine[k].at - mine[k - 1].at >= wait * 1000 - 300,
          `${name}: request ${k + 1} came ${((mine[k].at - mine[k - 1].at) / 1000).toFixed(1)} s after the one before, which timed out; it waits ${wait} s`);
      }
    }
    assert.ok(told.some(e => /history tier 1m not received: api\/history\?tier=1m&\S+ timed out after 2 s; asking again in \d+ s/.test(e)),
      `the errors area told of the waiting tier: ${[...new Set(told)].join(' | ')}`);
    assert.ok(received !== null, 'both tiers received once their answers came at once');
    t.diagnostic(`both tiers received ${((received - fast) / 1000).toFixed(1)} s after the answers came at once; unknown band reads ${row}`);
    assert.ok(!/history tier/.test(errors), `the errors area still tells of a tier: ${errors}`);
    assert.ok(row && Math.abs(row[0] - 4500) <= 450 && Math.abs(row[1] - 450) <= 45, `unknown band reads ${row} MB, the daemon holds 4500 and 450`);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    if (d) { d.stop(); await d.exited; }
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
