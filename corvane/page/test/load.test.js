'use strict';
// The page on a busy access point (200 MLO clients, about 12 MB of raw
// history): it asks the daemon only for the series it draws and only for
// their new points, and still works with a daemon that ignores the question
// and sends every point of every series. The answer sizes and the
// main-thread time per cycle are printed as diagnostics.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const fx = require('./fixtures');

let browser, srv;
before(async () => { browser = await h.launch(); srv = await h.pageServer(); });
after(async () => { await browser.close(); await srv.close(); });

async function open(f) {
  const page = await browser.ctx.newPage();
  const problems = await h.watch(page);
  await page.addInitScript(() => localStorage.clear());
  await h.routeApi(page, f);
  await page.goto(srv.url);
  await page.waitForFunction(host => document.getElementById('host').textContent === host, f.state.host);
  await page.waitForFunction(() => views[0].lastModel);
  return {page, problems};
}
const states = f => f.requests.filter(r => r.path.endsWith('/api/state'));
async function cycles(page, f, n) {
  const start = states(f).length;
  const deadline = Date.now() + 60000;
  while (states(f).length < start + n + 1) {
    if (Date.now() > deadline) throw new Error('no new cycle');
    await page.waitForTimeout(50);
  }
}
const rawHistory = reqs => reqs.filter(r => r.path.endsWith('/api/history') && !r.search.includes('tier='));
// The first raw history request that asks for `keys`, whole or in part.
const firstAsking = (reqs, keys) => rawHistory(reqs).find(r => decodeURIComponent(r.search).includes(keys)) || {search: 'none'};

// Per cycle, from one state request to the next: the main-thread task time
// from Chromium's own counters (in the thread's CPU time, which a loaded
// machine does not stretch), the bytes of every API answer and those of
// the raw history; over `n` cycles, with the queries of the raw history and
// the mean period.
async function perCycle(page, cdp, f, n) {
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find(m => m.name === 'TaskDuration').value;
  const boundary = async () => {
    const k = states(f).length;
    const deadline = Date.now() + 60000;
    while (states(f).length === k) {
      if (Date.now() > deadline) throw new Error('no new cycle');
      await page.waitForTimeout(20);
    }
    const t = await task();
    return {t, at: f.requests.indexOf(states(f).pop())};
  };
  let prev = await boundary();
  const out = [];
  const queries = new Set();
  for (let i = 0; i < n; i++) {
    const next = await boundary();
    const reqs = f.requests.slice(prev.at, next.at);
    for (const r of rawHistory(reqs)) queries.add(r.search.replace(/since=[0-9.]+/, 'since=T'));
    out.push({ms: Math.round((next.t - prev.t) * 1000), bytes: reqs.reduce((a, r) => a + r.bytes, 0),
      hist: rawHistory(reqs).reduce((a, r) => a + r.bytes, 0), period: f.requests[next.at].at - f.requests[prev.at].at});
    prev = next;
  }
  const sorted = out.map(c => c.ms).sort((a, b) => a - b);
  const heap = (await cdp.send('Performance.getMetrics')).metrics.find(m => m.name === 'JSHeapUsedSize').value;
  return {
    heapMB: Math.round(heap / 1e5) / 10,
    cycles: out,
    medianMs: sorted[Math.floor(sorted.length / 2)],
    maxBytes: Math.max(...out.map(c => c.bytes)),
    maxHist: Math.max(...out.map(c => c.hist)),
    periodMs: Math.round(out.reduce((a, c) => a + c.period, 0) / out.length),
    queries: [...queries],
  };
}
const figures = r => `main thread per cycle ${r.cycles.map(c => c.ms).join(', ')} ms (median ${r.medianMs}), ` +
  `answers per cycle ${r.cycles.map(c => c.bytes).join(', ')} bytes (raw history ${r.cycles.map(c => c.hist).join(', ')}), ` +
  `cycle period ${r.periodMs} ms, script heap ${r.heapMB} MB`;

// JSON parsing of one answer in the page, the median of three.
async function parseMs(page, url) {
  return page.evaluate(async url => {
    const txt = await (await fetch(url, {cache: 'no-store'})).text();
    const ms = [];
    for (let i = 0; i < 3; i++) { const t = performance.now(); JSON.parse(txt); ms.push(performance.now() - t); }
    return Math.round(ms.sort((a, b) => a - b)[1]);
  }, url);
}

// 200 clients with the daemon's 300 raw points per series, one new point per
// series every poll of 2 s. "By station" draws each client's transmit and
// receive totals: the page asks for those only (not their signal and link
// series), whole once and then only the points of each new poll.
test('200 clients: each cycle fetches what is drawn and only what is new, within 3 MB and 300 ms per cycle', async t => {
  const big = fx.bigAp(200);
  const f = {state: big.state, history: big.history, tick: big.advance};
  const {page, problems} = await open(f);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable', {timeDomain: 'threadTicks'});
  const since = q => q.endsWith('&since=T');

  const band = await perCycle(page, cdp, f, 3);
  t.diagnostic(`by band, no row open: ${figures(band)}; queries ${band.queries.join(' ')}`);
  t.diagnostic(`JSON parse in the page: whole history ${await parseMs(page, 'api/history')} ms, ` +
    `band totals and channels ${await parseMs(page, 'api/history?keys=agg:,chan:')} ms`);
  assert.ok(band.queries.every(q => q.startsWith('?cover=1&keys=agg:,chan:') && since(q)), band.queries.join(' '));
  assert.equal(await page.$$eval('#liveCharts .legend button', b => b.length), 3, 'band totals drawn');
  assert.equal(await page.$$eval('#radios canvas', c => c.length), 3);

  // an opened client row asks for all of that client's series at once, for its sparklines
  const mac = big.state.stations[5].mac;
  const r0 = f.requests.length;
  await page.click(`#stas tr.sta[data-mac="${mac}"]`);
  await page.waitForFunction(k => Array.isArray(hist[k]) && hist[k].length === 300, `sta:${mac}:l2:tx`);
  // (a cycle that started before the click may still ask the old way)
  assert.equal(firstAsking(f.requests.slice(r0), `sta:${mac}:`).search, `?cover=1&keys=agg:,chan:,sta:${mac}:`);
  const painted = await page.$eval(`canvas.spark[data-key="sta:${mac}:sig"]`, cv => {
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height - 2).data;
    let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
    return n;
  });
  assert.ok(painted > 50, 'the opened client\'s sparkline is drawn');

  // "By station" needs every client's totals
  const r1 = f.requests.length;
  await page.click('#liveCharts .seg button:text("By station")');
  await page.waitForFunction(() => document.querySelectorAll('#liveCharts .legend button').length === 8);
  assert.equal(await page.$eval('#liveCharts .legend button:last-child', b => b.childNodes[1].textContent), 'Other (193)');
  const totals = 'sta:*:*:*:*:*:*:tx,sta:*:*:*:*:*:*:rx';
  const whole = firstAsking(f.requests.slice(r1), totals);
  assert.equal(whole.search, `?cover=1&keys=agg:,chan:,${totals},sta:${mac}:`);
  const sta = await perCycle(page, cdp, f, 5);
  t.diagnostic(`by station, one row open: whole answer once ${whole.bytes} bytes, then ${figures(sta)}`);
  assert.deepEqual(sta.queries, [`?cover=1&keys=agg:,chan:,${totals},sta:${mac}:&since=T`]);
  assert.ok(sta.maxBytes <= 3e6, `at most 3 MB per cycle: ${sta.maxBytes}`);
  assert.ok(sta.medianMs < 300, `median main-thread time per cycle under 300 ms: ${sta.medianMs}`);

  // what the page holds is what a whole answer would hold
  f.tick = null;
  await cycles(page, f, 1);
  const byKey = (a, b) => a[0] < b[0] ? -1 : 1;
  const held = await page.evaluate(() => JSON.stringify(Object.entries(hist).sort((a, b) => a[0] < b[0] ? -1 : 1)));
  const want = JSON.stringify(Object.entries(h.filterKeys(big.history, `agg:,chan:,${totals},sta:${mac}:`)).sort(byKey));
  assert.ok(held === want, 'the points held are those of a whole answer');

  // back to bands and the row closed: the small answer again
  f.tick = big.advance;
  await page.click('#liveCharts .seg button:text("By band")');
  await page.click(`#stas tr.sta[data-mac="${mac}"]`);
  await page.waitForFunction(() => !document.querySelector('#stas tr.detail'));
  await cycles(page, f, 1);
  assert.match(rawHistory(f.requests).pop().search, /^\?cover=1&keys=agg:,chan:&since=[0-9.]+$/);
  assert.deepEqual(problems, []);
  await page.close();
});

// The same page against a daemon that honours "keys" and one that ignores it:
// everything drawn is the same, only the answers differ in size.
test('a daemon that ignores keys sends every series; the page draws the same', async () => {
  const mac = 'aa:bb:cc:00:00:01';
  const hist = {
    'agg:5G:tx': fx.rawSeries(() => 300, 600, 2), 'agg:5G:rx': fx.rawSeries(() => 30, 600, 2),
    'agg:6G:tx': fx.rawSeries(t => 100 + (t % 50), 600, 2), 'agg:6G:rx': fx.rawSeries(() => 3, 600, 2),
    [`sta:${mac}:tx`]: fx.rawSeries(() => 250, 600, 2), [`sta:${mac}:rx`]: fx.rawSeries(() => 20, 600, 2),
    [`sta:${mac}:sig`]: fx.rawSeries(t => -50 - (t % 7), 600, 2), [`sta:${mac}:l1:tx`]: fx.rawSeries(() => 200, 600, 2),
    'sta:aa:bb:cc:00:00:02:tx': fx.rawSeries(() => 150, 600, 2),
    'chan:wlan0:5180:busy': fx.rawSeries(() => 60, 600, 2), 'chan:wlan0:5180:tx': fx.rawSeries(() => 20, 600, 2),
  };
  const tier = {};
  for (const [k, v] of Object.entries(hist)) tier[k] = v.filter((p, i) => i % 30 === 0).map(p => [p[0] - 3600, p[1]]);
  const seen = [];
  for (const ignoreKeys of [false, true]) {
    const f = {state: fx.fullState({interval: 1}), history: hist, tiers: {'1m': tier}, ignoreKeys};
    const {page, problems} = await open(f);
    // sparklines are redrawn here: a cycle rebuilds the station rows before
    // it draws them again, and a look must not fall in between
    const look = () => page.evaluate(() => {
      drawSparks();
      const txt = sel => [...document.querySelectorAll(sel)].map(e => e.textContent);
      const ink = cv => { const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data; let n = 0; for (let i = 3; i < d.length; i += 4) n += d[i]; return n; };
      return {legend: txt('#liveCharts .legend button'), stats: txt('#liveCharts .stats td'), cover: txt('#liveCharts .ctlrow > span.muted'),
        radios: [...document.querySelectorAll('#radios canvas')].map(ink), sparks: [...document.querySelectorAll('canvas.spark')].map(ink)};
    });
    // the host is drawn before the charts: one whole cycle first
    await cycles(page, f, 1);
    const shots = [await look()];
    await page.click(`#stas tr.sta[data-mac="${mac}"]`);
    await page.waitForSelector('#stas tr.detail');
    await cycles(page, f, 1);
    shots.push(await look());
    await page.click('#liveCharts .seg button:text("By station")');
    await cycles(page, f, 1);
    shots.push(await look());
    await page.click('#liveCharts .seg button:text("1 h")');
    await cycles(page, f, 1);
    shots.push(await look());
    const tiers = f.requests.filter(r => r.search.includes('tier=')).map(r => r.search);
    assert.deepEqual([...new Set(tiers)], ['?tier=1m&cover=1&keys=agg:,chan:,sta:*:*:*:*:*:*:tx,sta:*:*:*:*:*:*:rx']);
    assert.ok(shots[1].sparks.filter(n => n > 0).length >= 3, 'sparklines drawn');
    assert.equal(shots[2].legend.length, 2);
    assert.deepEqual(problems, []);
    seen.push(shots);
    await page.close();
  }
  assert.deepEqual(seen[1], seen[0]);
});
