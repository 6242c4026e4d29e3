'use strict';
// The page's pure functions, run inside the page as tables of cases.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const fx = require('./fixtures');

let browser, srv, page;

before(async () => {
  browser = await h.launch({timezoneId: 'Europe/Berlin'});
  srv = await h.pageServer();
  page = await browser.ctx.newPage();
  await h.routeApi(page, {state: fx.emptyState(), history: {}});
  await page.goto(srv.url);
  await page.waitForFunction(() => document.getElementById('host').textContent === 'ap-empty');
});
after(async () => { await browser.close(); await srv.close(); });

// Evaluates `fn` (a page-side function name) over a list of argument lists.
async function table(fn, cases) {
  const got = await page.evaluate(([fn, args]) => args.map(a => window[fn](...a)), [fn, cases.map(c => c[0])]);
  cases.forEach((c, i) => assert.deepEqual(got[i], c[1], `${fn}(${JSON.stringify(c[0])})`));
}

test('esc turns every markup character into an entity and nothing into text', async () => {
  await table('esc', [
    [[null], ''], [[undefined], ''], [[0], '0'], [[false], 'false'],
    [['<img src=x onerror="alert(1)">'], '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    [["a&b 'c'"], 'a&amp;b &#39;c&#39;'],
    [['&amp;'], '&amp;amp;'],
  ]);
});

test('fmt: missing values, decimals and trimming of all-zero fractions', async () => {
  await table('fmt', [
    [[null], '\u2013'], [[undefined, 0, ' %'], '\u2013'],
    [[12.0, 1, ' %'], '12 %'], [[12.34], '12.3'], [[1.5, 2], '1.50'],
    [[0, 0], '0'], [[-58, 0, ' dBm'], '-58 dBm'], [[99.96, 1], '100'], [[3605, 0, ' s'], '3605 s'],
  ]);
});

test('band and signal classes', async () => {
  await table('bandCls', [[['2.4G'], 'b24'], [['5G'], 'b5'], [['6G'], 'b6'], [[null], 'b6'], [['MLD'], 'b6']]);
  await table('sigCls', [[[null], ''], [[undefined], ''], [[-40], 'sig-good'], [[-60], 'sig-good'], [[-61], 'sig-mid'],
    [[-72], 'sig-mid'], [[-73], 'sig-bad']]);
});

test('rateStr lists only the present parts and escapes the daemon text', async () => {
  await table('rateStr', [
    [[null], '\u2013'],
    [[fx.rate(1729.4, 'be', 11, 2, 80)], '1729 Mb/s \u00b7 11be MCS11 2ss 80MHz'],
    [[fx.rate(6.0, 'legacy', null, null, null)], '6 Mb/s \u00b7 11legacy'],
    [[fx.rate(86.7, 'n', 0, 0, 0)], '87 Mb/s \u00b7 11n MCS0'],
    [[{raw: '', mbps: null, mcs: null, nss: 2, width: 20, gi: null, proto: ''}], '\u2013 Mb/s \u00b7 2ss 20MHz'],
    [[fx.rate(1, '<b>x</b>', null, null, null)], '1 Mb/s \u00b7 11&lt;b&gt;x&lt;/b&gt;'],
  ]);
});

test('chart number formats: rate, volume, percent, span, trimming', async () => {
  await table('fmtRate', [[[0], '0'], [[NaN], '0'], [[-3], '0'], [[0.25], '250 kb/s'], [[1], '1 Mb/s'], [[1.5], '1.5 Mb/s'],
    [[10.04], '10 Mb/s'], [[150.4], '150 Mb/s'], [[999], '999 Mb/s'], [[2000], '2 Gb/s'], [[1234.5], '1.23 Gb/s']]);
  await table('fmtVol', [[[0], '0'], [[-1], '0'], [[0.5], '500 kB'], [[1], '1 MB'], [[12.34], '12.3 MB'], [[2500], '2.5 GB'],
    [[3e6], '3 TB'], [[1234567], '1.23 TB']]);
  await table('fmtPct', [[[0], '0 %'], [[0.5], '0.5 %'], [[5], '5 %'], [[9.44], '9.4 %'], [[12.6], '13 %'], [[100], '100 %']]);
  await table('fmtSpan', [[[4], '4 s'], [[89], '89 s'], [[90], '2 min'], [[120], '2 min'], [[5400], '1.5 h'], [[7200], '2 h'],
    [[172800], '2 days'], [[259200], '3 days']]);
  await table('trimZ', [[['1.500'], '1.5'], [['2.000'], '2'], [['100'], '100'], [['0.0'], '0']]);
});

test('niceMax rounds up to 1, 1.5, 2, 3, 4, 5, 6, 8 or 10 times a power of ten', async () => {
  await table('niceMax', [[[0.7], 0.8], [[12], 15], [[250], 300], [[1], 1], [[100], 100], [[101], 150], [[0], 1],
    [[-5], 1], [[NaN], 1], [[Infinity], 1], [[3, 10], 10], [[0, 10], 10], [[42, 10], 50]]);
});

test('the poll interval of a state document: 2 s when missing, 0 or unusable', async () => {
  await table('pollInterval', [[[{interval: 0.2}], 0.2], [[{interval: 10}], 10], [[{interval: 0}], 2], [[{}], 2],
    [[{interval: null}], 2], [[{interval: 'abc'}], 2], [[{interval: -1}], 2]]);
});

test('column grid: about 5 px per column on fixed clock multiples of the daemon time', async () => {
  const got = await page.evaluate(() => {
    pollSec = 2;
    const a = makeGrid(1036, 1000003, 600, 'raw');
    const b = makeGrid(1036, 1000003, 86400, '1m');
    const c = makeGrid(1036, 1000003, 31536000, '1h');
    const d = makeGrid(50, 1000003, 600, 'raw');
    pollSec = 0.1;
    const e = makeGrid(20000, 1000003, 600, 'raw');
    pollSec = 2;
    return [a, b, c, d, e];
  });
  assert.deepEqual(got[0], {n: 150, colSec: 4, t0: 1000004 - 600, t1: 1000004});
  assert.equal(got[1].colSec, 420); assert.equal(got[1].n, 206);
  assert.equal(got[2].colSec, 154800); assert.equal(got[2].n, 204);
  assert.equal(got[3].n, 20); assert.equal(got[3].colSec, 30);   // never fewer than 20 columns' worth of width
  assert.equal(got[4].colSec, 0.2, 'raw columns rest on at least 0.2 s'); assert.equal(got[4].n, 3000);
  for (const g of got) assert.equal(g.t1 - g.t0, g.n * g.colSec);
});

test('tier points are completed from finer data newer than the last coarse slot', async () => {
  // a grid of 10 s columns over all the points, so each lands in its own
  const got = await page.evaluate(() => {
    const key = 'agg:5G:tx';
    const g = {n: 1000, colSec: 10, t0: 0, t1: 10000};
    const kept = src => {
      const v = columns(runs(key, src), g).v;
      return v.flatMap((x, i) => Number.isNaN(x) ? [] : [[i * 10, x]]);
    };
    tierData['1h'].data = {[key]: [[1800, 1], [5400, 2]]};
    tierData['10m'].data = {[key]: [[6900, 3], [7500, 4], [8100, 5]]};
    tierData['1m'].data = {[key]: [[8370, 6], [8430, 7], [8490, 8]]};
    const saved = hist;
    hist = {[key]: [[8500, 9], [8530, 10]]};
    const all = kept('1h');
    tierData['10m'].data = {};
    const skip = kept('10m');
    const raw = kept('raw');
    const none = columns(runs('agg:6G:tx', '1h'), g).v.filter(x => !Number.isNaN(x));
    hist = saved;
    for (const t of Object.values(tierData)) t.data = {};
    return {all, skip, raw, none};
  });
  assert.deepEqual(got.all, [[1800, 1], [5400, 2], [7500, 4], [8100, 5], [8430, 7], [8490, 8], [8530, 10]]);
  assert.deepEqual(got.skip.map(p => p[0]), [8370, 8430, 8490, 8530], 'an empty tier takes every finer point');
  assert.deepEqual(got.raw.map(p => p[1]), [9, 10]);
  assert.deepEqual(got.none, []);
});

// A column's mean weighs each point by the seconds it stands for: those the
// daemon tells (a tier point's slot, a raw point's time since the sample
// before), else a tier point its slot and a raw point the time since the
// point before, up to two polls, or one poll where that is not a positive
// time.
test('column means and volumes weigh each point by the seconds it stands for', async () => {
  const cases = [
    ['points without seconds count their slot: a plain mean; NaN without data',
      [{pts: [[99.9, 50], [100, 1], [105, 3], [125, 4], [140, 9], [126, null], [127, 'x']], step: 60}], [2, 'NaN', 4, 'NaN'], 7.5],
    ['an hour at 10 and a minute at 500',
      [{pts: [[101, 10, 3600]], step: 3600}, {pts: [[102, 500, 60]], step: 60}], [18.03, 'NaN', 'NaN', 'NaN'], 22.54],
    ['raw points stand for the seconds the daemon tells',
      [{pts: [[100, 10, 2], [102, 20, 2], [106, 40, 4], [112, 7, 6]], step: 1, live: true}], [27.5, 7, 'NaN', 'NaN'], 32.75],
    ['a rate measured over missed samples counts them all, where it is',
      [{pts: [[100, 10, 2], [102, 20, 2], [126, 30, 24]], step: 2, live: true}], [15, 'NaN', 30, 'NaN'], 97.5],
    ['untold raw points stand for the time since the one before, up to two polls, the first for one poll',
      [{pts: [[100, 10], [102, 20], [106, 40], [112, 7]], step: 1, live: true}], [26, 7, 'NaN', 'NaN'], 18],
    ['an untold raw point older than the one before (a clock stepped back) stands for one poll',
      [{pts: [[128, 8], [111, 2], [112, 5]], step: 2, live: true}], ['NaN', 3, 8, 'NaN'], 3.13],
    ['a raw point that reaches back past the newest slot of a coarser tier counts only its tick and the time after it',
      [{pts: [[125, 30, 20], [127, 30, 2]], step: 2, live: true, after: 120}, {pts: [[131, 10, 12]], step: 2, live: true, after: 130}],
      ['NaN', 'NaN', 30, 10], 28.75],
    ['points that stand for no time at all: a plain mean',
      [{pts: [[131, 5, 0], [132, 7, 0]], step: 60}], ['NaN', 'NaN', 'NaN', 6], 0],
  ];
  const got = await page.evaluate(cases => {
    const g = {n: 4, colSec: 10, t0: 100, t1: 140};
    return cases.map(([, rs]) => {
      const c = columns(rs, g);
      return {v: c.v.map(v => Number.isNaN(v) ? 'NaN' : Math.round(v * 100) / 100),
        mb: Math.round(c.vol.reduce((a, b) => a + b, 0) * 100) / 100};
    });
  }, cases);
  cases.forEach(([name, , v, mb], i) => assert.deepEqual(got[i], {v, mb}, name));

  // ticks of 2.02 s in columns of 3 s: a point's time reaches into the
  // column before, and every second is counted once
  const vol = await page.evaluate(() => {
    const pts = Array.from({length: 300}, (_, k) => [Math.round((1000 + 2.02 * k) * 10) / 10, 80, 2.02]);
    const g = {n: 210, colSec: 3, t0: 999, t1: 1629};
    return columns([{pts, step: 1, live: true}], g).vol.reduce((a, b) => a + b, 0);
  });
  assert.ok(Math.abs(vol - 80 * 300 * 2.02 / 8) < 1, `80 Mbit/s for 606 s: ${vol} MB`);
  const sums = await page.evaluate(() => ({add: addNaN([NaN, 1, NaN, 2], [NaN, NaN, 3, 4]).map(v => Number.isNaN(v) ? 'NaN' : v),
    sum: sumOf([NaN, -1, 2, 0, 3.5])}));
  assert.deepEqual(sums.add, ['NaN', 1, 3, 6]);
  assert.equal(sums.sum, 5.5);
});

test('time ticks stay on local clock multiples across a daylight-saving change', async () => {
  const got = await page.evaluate(() => {
    const t0 = Date.UTC(2026, 2, 28, 12) / 1000;    // 13:00 CET, the night before summer time
    const day = xticks({t0, t1: t0 + 86400, n: 200, colSec: 432}, 560).map(t => t.label);
    const t30 = Date.UTC(2026, 0, 1, 0) / 1000;
    const month = xticks({t0: t30, t1: t30 + 2592000, n: 200, colSec: 12960}, 560).map(t => t.label);
    const t2 = Date.UTC(2026, 5, 1, 8) / 1000;
    const days = xticks({t0: t2, t1: t2 + 172800, n: 200, colSec: 864}, 560);
    return {day, month, days: days.map(t => t.label)};
  });
  assert.deepEqual(got.day, ['15:00', '18:00', '21:00', '00:00', '03:00', '06:00', '09:00', '12:00']);
  assert.ok(got.month.length >= 2 && got.month.every(l => /^Jan \d+$|^Jan 31$/.test(l)), got.month.join(','));
  assert.ok(got.days.includes('Jun 2') && got.days.includes('Jun 3'), 'midnight of a long span is labelled with the date: ' + got.days);
});

// What the daemon records of six minutes of 5 GHz traffic that ended just
// now (1000 and 100 Mbit/s), six minutes of 6 GHz traffic three hours ago
// (100 and 10 Mbit/s) and a client present for ten minutes five hours ago
// (400 and 40 Mbit/s), each across slot borders: raw points and tier points
// with the seconds they stand for. Every range that reaches them must show
// the volumes carried, whatever its column width and whichever tiers its
// points come from.
test('volumes are those carried, the same in every range', async () => {
  const N = fx.NOW;   // a whole hour
  const within = (a, b, v) => t => t > a && t <= b ? v : null;
  const mac = '02:00:00:00:0a:01';
  const {tiers, raw} = fx.recorded({
    'agg:5G:tx': within(N - 390, N - 30, 1000), 'agg:5G:rx': within(N - 390, N - 30, 100),
    'agg:6G:tx': within(N - 10800 + 420, N - 10800 + 780, 100), 'agg:6G:rx': within(N - 10800 + 420, N - 10800 + 780, 10),
    [`sta:${mac}:tx`]: within(N - 18000 + 1500, N - 18000 + 2100, 400), [`sta:${mac}:rx`]: within(N - 18000 + 1500, N - 18000 + 2100, 40),
    'chan:wlan0:5180:busy': () => 10,
  }, N - 21000, N, 2, N);
  const got = await page.evaluate(({N, raw, tiers}) => {
    const saved = {hist, pollSec, srvNow, tiers: Object.keys(tierData).map(t => tierData[t].data)};
    const pane = document.getElementById('tab-history');
    const wasHidden = pane.hidden;
    // all of it synchronous, so that no cycle of the page comes in between
    hist = raw; pollSec = 2; srvNow = N; pane.hidden = false;
    for (const t of Object.keys(tierData)) tierData[t].data = tiers[t] || {};
    const out = {};
    for (const v of views) {
      const keep = [v.ui.range, v.ui.group];
      for (const group of ['band', 'sta']) {
        v.ui.group = group;
        v.ranges.forEach((r, i) => {
          v.ui.range = i;
          v.renderTraffic();
          const cells = sel => [...v.host.querySelectorAll(sel)].map(tr => [...tr.cells].map(c => c.textContent));
          out[group + ' ' + r[0]] = {
            series: cells('.pertable tr').slice(1).map(c => [c[0], c[1], c[4]]),
            legend: [...v.legend.querySelectorAll('.val')].map(e => e.textContent),
            shown: cells('.stats tr').slice(1).map(c => c[1]),
          };
        });
      }
      [v.ui.range, v.ui.group] = keep;
    }
    hist = saved.hist; pollSec = saved.pollSec; srvNow = saved.srvNow; pane.hidden = wasHidden;
    Object.keys(tierData).forEach((t, i) => { tierData[t].data = saved.tiers[i]; });
    for (const v of views) v.redraw();
    return out;
  }, {N, raw, tiers});
  const recent = ['5 GHz', '45 GB', '4.5 GB'];    // 1000 and 100 Mbit/s for 360 s
  const older = ['6 GHz', '4.5 GB', '450 MB'];    // 100 and 10 Mbit/s for 360 s
  const client = [mac, '30 GB', '3 GB'];          // 400 and 40 Mbit/s for 600 s
  const want = {
    'band 10 min': [[recent], ['45 GB', '4.5 GB']],
    'band 1 h': [[recent, ['6 GHz', '0', '0']], ['45 GB', '4.5 GB']],
    'sta 10 min': [[], ['0', '0']],
    'sta 1 h': [[['Other (1)', '0', '0']], ['0', '0']],
  };
  for (const r of ['6 h', '24 h', '7 days', '30 days', '1 year']) {
    want['band ' + r] = [[recent, older], ['49.5 GB', '4.95 GB']];
    want['sta ' + r] = [[client], ['30 GB', '3 GB']];
  }
  for (const [range, [series, shown]] of Object.entries(want)) {
    assert.deepEqual(got[range].series, series, `per-series volumes, ${range}`);
    assert.deepEqual(got[range].legend, series.map(s => `\u2193 ${s[1]}  \u2191 ${s[2]}`), `legend, ${range}`);
    assert.deepEqual(got[range].shown, shown, `shown period, ${range}`);
  }
});
