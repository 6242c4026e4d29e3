'use strict';
// The traffic and channel-load charts of both views: columns, grouping and
// colour slots, statistics, legend, event marks, hover, keyboard, tooltip
// and the tier cache.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const fx = require('./fixtures');

const NOW = fx.NOW;   // a multiple of 4, so 4 s columns end at NOW + 4
let browser, srv;
before(async () => { browser = await h.launch(); srv = await h.pageServer(); });
after(async () => { await browser.close(); await srv.close(); });

async function open(f, hash) {
  const page = await browser.ctx.newPage();
  const problems = await h.watch(page);
  await page.addInitScript(() => localStorage.clear());   // each test starts from the default range and grouping
  await h.routeApi(page, f);
  await page.goto(srv.url + (hash || ''));
  await page.waitForFunction(host => document.getElementById('host').textContent === host, f.state.host);
  await page.waitForFunction(() => views[0].lastModel || !document.getElementById('tab-history').hidden);
  return {page, problems};
}
async function cycles(page, f, n) {
  const count = () => f.requests.filter(r => r.path.endsWith('/api/state')).length;
  const start = count();
  const deadline = Date.now() + 30000;
  while (count() < start + n + 1) {
    if (Date.now() > deadline) throw new Error('no new cycle');
    await page.waitForTimeout(50);
  }
}
const legend = (page, host) => page.$$eval(`#${host || 'liveCharts'} .legend button`, b => b.map(e =>
  [e.childNodes[1].textContent, e.querySelector('.sw').style.background, e.className]));

// Pixels of one device-pixel column of a canvas (dpr 1 in these tests).
async function column(page, sel, x) {
  return page.$eval(sel, (cv, x) => {
    const d = cv.getContext('2d').getImageData(x, 0, 1, cv.height).data;
    const out = [];
    for (let i = 0; i < d.length; i += 4) out.push([d[i], d[i + 1], d[i + 2], d[i + 3]]);
    return out;
  }, x);
}

test('10 min of raw samples: 150 columns of 4 s whose finished heights never change', async () => {
  const wave = t => 100 + 40 * Math.sin(t / 17);
  const f = {state: fx.fullState({interval: 2}), history: {'agg:5G:tx': fx.rawSeries(wave, 600, 2), 'agg:5G:rx': fx.rawSeries(() => 5, 600, 2)}};
  const {page, problems} = await open(f);
  const snap = () => page.evaluate(() => {
    const m = views[0].lastModel;
    return {n: m.g.n, colSec: m.g.colSec, t0: m.g.t0, w: views[0].dl.canvas.clientWidth, tx: m.tot.tx};
  });
  const a = await snap();
  assert.ok(a.w >= 1040, `download canvas ${a.w} px`);
  assert.equal(a.n, 150);
  assert.equal(a.colSec, 4);
  // one poll later: one more sample, the daemon time moves on
  f.state = fx.fullState({interval: 2, ts: NOW + 2});
  f.history = {'agg:5G:tx': fx.rawSeries(wave, 600, 2, NOW + 2), 'agg:5G:rx': fx.rawSeries(() => 5, 600, 2, NOW + 2)};
  await cycles(page, f, 1);
  const b = await snap();
  let same = 0;
  for (let i = 0; i < b.n - 1; i++) {
    const j = i + (b.t0 - a.t0) / 4;
    if (j < 1 || j >= a.n - 1) continue;   // the oldest column lost a sample, the newest was still open
    assert.equal(b.tx[i], a.tx[j], `column at ${b.t0 + i * 4}`);
    same++;
  }
  assert.ok(same > 140);
  assert.equal(await page.textContent('#liveCharts .ctlrow > span.muted'), '', 'data from the first column: no coverage note');
  assert.deepEqual(problems, []);
  await page.close();
});

test('by station: seven colour slots ordered by slot, one folded Other, slots kept and reused', async () => {
  const macs = Array.from({length: 10}, (_, i) => `aa:bb:cc:00:01:0${i}`);
  const traffic = vols => {
    const hist = {};
    macs.forEach((m, i) => {
      if (vols[i] === undefined) return;
      hist[`sta:${m}:tx`] = fx.rawSeries(() => vols[i], 600, 2);
      hist[`sta:${m}:rx`] = fx.rawSeries(() => vols[i] / 10, 600, 2);
      hist[`sta:${m}:l1:tx`] = fx.rawSeries(() => 999, 600, 2);   // per-link keys are not stations
    });
    return hist;
  };
  // nine stations with traffic and one without
  // each step below rewrites the same times with other values
  const f = {state: fx.fullState(), history: traffic([90, 80, 70, 60, 50, 40, 30, 20, 10, 0]), ignoreSince: true};
  const {page} = await open(f);
  await page.click('#liveCharts .seg button:text("By station")');
  await page.waitForFunction(() => document.querySelectorAll('#liveCharts .legend button').length === 8);
  let lg = await legend(page);
  assert.deepEqual(lg.map(l => l[0]), [...macs.slice(0, 7), 'Other (3)']);
  assert.deepEqual(lg.map(l => l[1]), ['--s1', '--s2', '--s3', '--s4', '--s5', '--s6', '--s7', '--other'].map(v => `var(${v})`));
  // station 3 falls out of the top; station 9 comes in with the most traffic and takes the freed slot
  f.history = traffic([90, 80, 70, 0.001, 50, 40, 30, 20, 10, 500]);
  await cycles(page, f, 1);
  lg = await legend(page);
  assert.deepEqual(lg.map(l => l[0]), [macs[0], macs[1], macs[2], macs[9], macs[4], macs[5], macs[6], 'Other (3)']);
  assert.equal(lg[3][1], 'var(--s4)');
  assert.equal(lg[0][1], 'var(--s1)');
  // a station without volume is folded even when there is room
  f.history = traffic([5, undefined, undefined, undefined, undefined, undefined, undefined, undefined, undefined, 0]);
  await cycles(page, f, 1);
  assert.deepEqual((await legend(page)).map(l => l[0]), [macs[0], 'Other (1)']);
  // by band: known bands in their order, the MLO and unknown labels
  f.history = {'agg:?:tx': [[NOW, 1]], 'agg:6G:tx': [[NOW, 1]], 'agg:MLD:tx': [[NOW, 1]], 'agg:2.4G:tx': [[NOW, 1]], 'agg:7G:tx': [[NOW, 1]]};
  await page.click('#liveCharts .seg button:text("By band")');
  await page.waitForFunction(() => document.querySelectorAll('#liveCharts .legend button').length === 5);
  assert.deepEqual(await legend(page), [['2.4 GHz', 'var(--b24)', ''], ['6 GHz', 'var(--b6)', ''],
    ['MLO (link unknown)', 'var(--other)', ''], ['unknown band', 'var(--other)', ''], ['7 GHz', 'var(--other)', '']]);
  await page.close();
});

test('statistics over the columns with data, legend hiding, coverage text and the hatch', async () => {
  // one sample in each of the last 20 columns, values 1..20 Mbit/s; each
  // stands for the 4 s since the one before (the first for one poll of 2 s),
  // so the volume is (210 × 4 − 2) / 8 MB
  const pts = Array.from({length: 20}, (_, k) => [NOW - 4 * (19 - k) + 1, k + 1]);
  const f = {state: fx.fullState({interval: 2}), history: {'agg:5G:tx': pts}, ignoreSince: true};
  const {page, problems} = await open(f);
  const stats = () => page.$$eval('#liveCharts .stats tr', r => r.map(tr => [...tr.cells].map(c => c.textContent)));
  assert.deepEqual(await stats(), [
    ['Shown period', 'Volume', 'Average', '95th percentile', 'Peak'],
    ['\u2193 Download', '104.8 MB', '10.5 Mb/s', '19 Mb/s', '20 Mb/s'],
    ['\u2191 Upload', '0', '0', '0', '0']]);
  assert.match(await page.textContent('#liveCharts .stats .small-note'), /^Computed from 4 s columns of the stored samples/);
  assert.equal(await page.textContent('#liveCharts .ctlrow > span.muted'), 'history starts 23:58');
  assert.equal(await page.$eval('#liveCharts .legend button .val', e => e.textContent), '\u2193 104.8 MB  \u2191 0');
  const per = () => page.$$eval('#liveCharts .pertable tr', r => r.map(tr => [...tr.cells].map(c => c.textContent)));
  assert.deepEqual((await per())[1], ['5 GHz', '104.8 MB', '10.5 Mb/s', '20 Mb/s', '0', '0', '0']);

  // the hatch covers the columns before the first with data, not after it
  const L = await page.evaluate(() => views[0].dl.layout);
  const dl = '#liveCharts canvas:first-of-type';
  const hatchCol = await column(page, dl, Math.floor(L.left + 10));
  assert.ok(hatchCol.slice(L.top + 2, L.top + 30).some(p => p[3] > 0), 'hatched before the data');

  // hiding the only series: empty charts, statistics of nothing, no hatch where it had data
  await page.click('#liveCharts .legend button');
  const btn = await page.$eval('#liveCharts .legend button', b => [b.className, b.getAttribute('aria-pressed')]);
  assert.deepEqual(btn, ['off', 'false']);
  assert.equal((await stats())[1][1], '0');
  assert.equal((await per())[1][0], '5 GHz (hidden)');
  assert.equal(await page.evaluate(() => views[0].lastModel.has.filter(Boolean).length), 20);
  const x = Math.floor(L.left + (L.n - 5 + 0.5) * L.cw);
  const px = await column(page, dl, x);
  assert.ok(px.slice(L.top + 2, L.top + Math.floor(L.ph / 2) - 2).every(p => p[3] === 0), 'nothing drawn in a hidden column with data');
  await page.click('#liveCharts .legend button');
  assert.ok((await column(page, dl, x)).slice(L.top + Math.floor(L.ph * 0.9), L.top + L.ph - 1).some(p => p[3] > 0), 'shown again');

  // data that starts in column 1 leaves the coverage text empty
  f.history = {'agg:5G:tx': [[NOW + 4 - 600 + 4 + 1, 3]].concat(pts)};
  await cycles(page, f, 1);
  assert.equal(await page.textContent('#liveCharts .ctlrow > span.muted'), '');
  assert.deepEqual(problems, []);
  await page.close();
});

test('event marks, the tooltip, hover freezing and keyboard selection', async () => {
  const f = {
    state: fx.fullState({interval: 2}),
    history: {'agg:5G:tx': fx.rawSeries(() => 100, 600, 2), 'agg:5G:rx': fx.rawSeries(() => 10, 600, 2),
      'agg:6G:tx': fx.rawSeries(() => 0.001, 600, 2)},
    events: fx.events([{kind: 'channel', level: 'warn', ts: NOW - 30, msg: 'wlan0: channel 36 -> 149'},
      {kind: 'station', ts: NOW - 30, msg: 'joined'}, {kind: 'dfs', ts: NOW - 9999, msg: 'too old'}]),
    ignoreSince: true,   // the fresh data below has the same times
  };
  const {page, problems} = await open(f);
  await page.waitForFunction(() => events.length === 3);
  await cycles(page, f, 1);
  const dl = '#liveCharts canvas:first-of-type';
  const L = await page.evaluate(() => views[0].dl.layout);
  const t0 = await page.evaluate(() => views[0].lastModel.g.t0);
  assert.deepEqual(await page.evaluate(() => [views[0].dl.marks, views[0].ul.marks]), [[NOW - 30], [NOW - 30]]);
  // the dashed mark in the warning colour
  const mx = Math.floor(Math.round(L.left + (NOW - 30 - t0) / 4 * L.cw) + 0.5);
  const warn = (await column(page, dl, mx)).filter(p => p[0] === 0xb7 && p[1] === 0x79 && p[2] === 0x1f && p[3] === 255);
  assert.ok(warn.length > 20, `warning-coloured dashes: ${warn.length}`);

  // hovering the event's column
  const i = Math.floor((NOW - 30 - t0) / 4);
  const canvas = await page.$(dl);
  await canvas.scrollIntoViewIfNeeded();
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + L.left + (i + 0.5) * L.cw, box.y + 40);
  await page.waitForSelector('#tip:not([hidden])');
  const tip = await page.evaluate(() => ({
    head: document.querySelector('#tip .head').textContent,
    rows: [...document.querySelectorAll('#tip tr')].map(tr => [...tr.cells].map(c => c.textContent)),
    notes: [...document.querySelectorAll('#tip .note')].map(n => n.textContent),
  }));
  assert.equal(tip.head, '23:59:28 \u2013 23:59:32');
  assert.deepEqual(tip.rows, [['', '\u2193 down', '\u2191 up'], ['5 GHz', '100 Mb/s', '10 Mb/s'], ['Total', '100 Mb/s', '10 Mb/s']],
    'series at or below 0.005 Mbit/s are left out');
  assert.deepEqual(tip.notes, ['\u2691 wlan0: channel 36 -> 149']);
  assert.deepEqual(await page.evaluate(() => [views[0].hover, views[0].ul.hover]), [i, i], 'both charts select the column');

  // while hovered the picture is frozen; leaving redraws from fresh data
  await page.evaluate(() => { views[0].lastModel.__frozen = 1; });
  f.history = {'agg:5G:tx': fx.rawSeries(() => 300, 600, 2)};
  await cycles(page, f, 1);
  assert.equal(await page.evaluate(() => views[0].lastModel.__frozen), 1);
  await page.mouse.move(box.x + box.width / 2, box.y - 30);
  await page.waitForSelector('#tip', {state: 'hidden'});
  assert.equal(await page.evaluate(() => views[0].lastModel.__frozen), undefined);

  // keyboard: from the right end, never beyond it
  await page.focus(dl);
  const sel = () => page.evaluate(() => views[0].hover);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await sel(), L.n - 1);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await sel(), L.n - 2);
  for (let k = 0; k < 3; k++) await page.keyboard.press('ArrowRight');
  assert.equal(await sel(), L.n - 1);
  assert.equal(await page.isVisible('#tip'), true);
  assert.match(await page.textContent('#tip'), /Total300 Mb\/s0/);
  await page.focus('#btn-live');
  assert.equal(await sel(), -1);
  assert.equal(await page.isVisible('#tip'), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('history view: channel-load cards per surveyed link, tier cache spacing, range switch', async () => {
  const busy = {'chan:wlan0:5180:busy': fx.rawSeries(() => 3, 3600, 60), 'chan:wlan0:5180:tx': fx.rawSeries(() => 1, 3600, 60),
    'chan:wlan0:5180:rx': fx.rawSeries(() => 0.5, 3600, 60)};
  const f = {state: fx.fullState(), history: {}, tiers: {'1m': busy}};
  const {page, problems} = await open(f, '#history');
  await page.waitForFunction(() => document.querySelectorAll('#histCharts .grid .card').length === 3);
  const heads = await page.$$eval('#histCharts .grid .card', c => c.map(e => e.firstChild.textContent));
  assert.deepEqual(heads, ['2.4G ch 6 · 20 MHz wlan0 · link 0', '5G ch 36 · 80 MHz wlan0 · link 1', '6G ch 1 · 320 MHz wlan0 · link 2']);
  assert.equal(await page.evaluate(() => views[1].utilPanels.get('chan:wlan0:5180:busy').panel.max), 10, 'never below 10 %');
  await page.evaluate(() => { document.querySelector('#histCharts .grid canvas').__mark = 1; });
  await cycles(page, f, 2);
  assert.equal(await page.evaluate(() => document.querySelector('#histCharts .grid canvas').__mark), 1, 'grid kept while the keys stay');
  const tierReqs = () => f.requests.filter(r => r.search.startsWith('?tier=')).map(r => r.search);
  assert.deepEqual(tierReqs(), ['?tier=1m&cover=1&keys=agg:,chan:'], 'one fetch per 30 s, of the band totals and channel series');

  // the channel-load tooltip of a column with data
  const u = await page.evaluate(() => { const p = views[1].utilPanels.get('chan:wlan0:5180:busy').panel; return [p.layout, p.has.lastIndexOf(true)]; });
  const cv = (await page.$$('#histCharts .grid canvas'))[1];
  await cv.scrollIntoViewIfNeeded();
  const box = await cv.boundingBox();
  await page.mouse.move(box.x + u[0].left + (u[1] + 0.5) * u[0].cw, box.y + 40);
  await page.waitForSelector('#tip:not([hidden])');
  assert.deepEqual(await page.$$eval('#tip tr', r => r.map(tr => [...tr.cells].map(c => c.textContent))),
    [['', ''], ['TX', '1 %'], ['RX', '0.5 %'], ['Other', '1.5 %'], ['Busy', '3 %']]);
  await page.mouse.move(0, 0);

  // a range change fetches its tiers at once
  await page.click('#histCharts .seg button:text("1 year")');
  await page.waitForFunction(() => views[1].ui.range === 4);
  await page.waitForTimeout(300);
  assert.deepEqual(tierReqs().slice(1).sort(), ['?tier=10m&cover=1&keys=agg:,chan:', '?tier=1h&cover=1&keys=agg:,chan:', '?tier=1m&cover=1&keys=agg:,chan:']);
  // no radio with a survey key
  f.state = fx.fullState();
  for (const r of f.state.radios) r.history_key = null;
  await cycles(page, f, 1);
  assert.equal(await page.textContent('#histCharts .grid'), 'no survey data');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a slow tier answer is asked for once, however many cycles come while it is on its way', async () => {
  // Within the page's 2 s limit for a request, and longer than its cycles.
  const f = {state: fx.fullState({interval: 0.2}), history: {}, tiers: {}, tierDelay: 1500};
  const {page, problems} = await open(f, '#history');
  await page.click('#histCharts .seg button:text("1 year")');
  await page.waitForFunction(() => views[1].ui.range === 4);
  await cycles(page, f, 2);
  await page.waitForTimeout(1600);
  const asked = f.requests.filter(r => r.search.startsWith('?tier=')).map(r => r.search);
  for (const t of ['1m', '10m', '1h']) {
    assert.equal(asked.filter(s => s.startsWith(`?tier=${t}&`)).length, 1, `${t}: ${asked.join(' ')}`);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('touch: a tap selects a column; a second tap on it, or on the tooltip, ends the selection', async () => {
  const touch = await h.launch({hasTouch: true});
  try {
    const page = await touch.ctx.newPage();
    const problems = await h.watch(page);
    const f = {state: fx.fullState({interval: 0.5}),
      history: {'agg:5G:tx': fx.rawSeries(() => 100, 600, 2), 'chan:wlan0:5180:busy': fx.rawSeries(() => 50, 600, 2)}};
    await h.routeApi(page, f);
    await page.goto(srv.url);
    await page.waitForFunction(() => views[0].lastModel);
    const shown = () => page.evaluate(() => [views[0].hover, !document.getElementById('tip').hidden]);
    const cv = await page.$('#liveCharts canvas');
    await cv.scrollIntoViewIfNeeded();
    const box = await cv.boundingBox();
    const L = await page.evaluate(() => views[0].dl.layout);
    const tap = i => page.touchscreen.tap(box.x + L.left + (i + 0.5) * L.cw, box.y + 40);

    await tap(100);
    assert.deepEqual(await shown(), [100, true]);
    // frozen while selected, as under a resting mouse
    await page.evaluate(() => { views[0].lastModel.__frozen = 1; });
    await cycles(page, f, 1);
    assert.deepEqual(await shown(), [100, true]);
    assert.equal(await page.evaluate(() => views[0].lastModel.__frozen), 1);
    // a tap on another column moves the selection; a second tap on it ends it
    await tap(60);
    assert.deepEqual(await shown(), [60, true]);
    await tap(60);
    assert.deepEqual(await shown(), [-1, false]);
    assert.equal(await page.evaluate(() => views[0].lastModel.__frozen), undefined, 'redrawn from fresh data');
    // a tap on the tooltip ends it too
    await tap(30);
    const tip = await (await page.$('#tip')).boundingBox();
    await page.touchscreen.tap(tip.x + tip.width / 2, tip.y + tip.height / 2);
    assert.deepEqual(await shown(), [-1, false]);

    // the channel-load chart of a radio card works the same way
    const rc = (await page.$$('#radios canvas'))[1];
    await rc.scrollIntoViewIfNeeded();
    const rb = await rc.boundingBox();
    const U = await page.evaluate(() => radioCards[1].panel.panel.layout);
    const utap = () => page.touchscreen.tap(rb.x + U.left + (U.n - 3.5) * U.cw, rb.y + 30);
    const ushown = () => page.evaluate(() => [radioCards[1].panel.panel.hover, !document.getElementById('tip').hidden]);
    await utap();
    assert.deepEqual(await ushown(), [U.n - 4, true]);
    await utap();
    assert.deepEqual(await ushown(), [-1, false]);

    // the mouse still hovers without clicking
    await cv.scrollIntoViewIfNeeded();
    const mb = await cv.boundingBox();
    await page.mouse.move(mb.x + L.left + 10.5 * L.cw, mb.y + 40);
    await page.waitForSelector('#tip:not([hidden])');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('tip')).pointerEvents), 'none');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await touch.close();
  }
});
