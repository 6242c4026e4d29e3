'use strict';
// The page against the real daemon sampling a stand-in access point (the iw
// stand-in moves each client's counters at a known rate) as a real one
// behaves: a wall clock that steps back, a page held up meanwhile, ticks
// that take longer than the poll interval, clients that come and go.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const mac = i => `02:00:00:00:0a:${String(i).padStart(2, '0')}`;
const sleep = ms => new Promise(r => setTimeout(r, ms));

// Runs `body` with the daemon sampling the stand-in `ap` at "--interval 1"
// (or `interval`), on `clock` (steppedClock) when given; skipped without a
// daemon binary.
async function onDaemon(t, ap, clock, body, interval) {
  try {
    const d = await h.startDaemon(['--interval', String(interval || 1), ...ap.args], {...ap.env, ...(clock ? clock.env : {})});
    if (!d) { t.skip('no daemon binary that serves the page yet'); return; }
    try {
      await body(d);
    } finally {
      d.stop();
      await d.exited;
    }
  } finally {
    ap.remove();
    if (clock) clock.remove();
  }
}

async function open(url, ui) {
  const page = await browser.ctx.newPage();
  const problems = await h.watch(page);
  await page.addInitScript(ui => { localStorage.clear(); localStorage.setItem('mt7996ui:live', JSON.stringify(ui)); }, ui);
  await page.goto(url + '#live');
  await page.waitForFunction(() => document.getElementById('upd').textContent.startsWith('updated'));
  return {page, problems};
}

// The daemon's whole answer for the series a view draws.
const BY_BAND = 'agg:,chan:';
const BY_STATION = 'agg:,chan:,sta:*:*:*:*:*:*:tx,sta:*:*:*:*:*:*:rx';
async function daemonHistory(d, keys) {
  return (await fetch(d.url + 'api/history?keys=' + keys)).json();
}

// Waits until the page's raw series hold every point of `want` (a daemon
// answer taken earlier), in the daemon's order; fails naming what is missing.
async function holdsAll(page, want, what) {
  const ok = await page.waitForFunction(want => {
    for (const [k, pts] of Object.entries(want)) {
      const have = hist[k] || [];
      let i = 0;
      for (const p of have) if (i < pts.length && p[0] === pts[i][0] && p[1] === pts[i][1]) i++;
      if (i < pts.length) return false;
    }
    return true;
  }, want, {timeout: 10000}).then(() => true, () => false);
  if (ok) return;
  const missing = await page.evaluate(want => Object.entries(want).map(([k, pts]) => {
    const have = new Set((hist[k] || []).map(p => p.join()));
    return [k, pts.filter(p => !have.has(p.join())).length, pts.length];
  }).filter(m => m[1] > 0), want);
  assert.fail(`${what}: the page lacks points of the daemon's answer (series, missing, of): ${JSON.stringify(missing)}`);
}

// Per client row of the "By station" table: [label, download MB, upload MB].
async function volumes(page) {
  return page.evaluate(() => {
    const mb = t => {
      const m = /^([0-9.]+) (kB|MB|GB|TB)$/.exec(t);
      return m ? Number(m[1]) * {kB: 1e-3, MB: 1, GB: 1e3, TB: 1e6}[m[2]] : t === '0' ? 0 : NaN;
    };
    const v = views[0];
    v.renderTraffic();
    return {now: srvNow, rows: [...v.perTable.querySelectorAll('tr')].slice(1).map(r => [r.cells[0].textContent, mb(r.cells[1].textContent), mb(r.cells[4].textContent)])};
  });
}

// A clock stepped back 120 s while the page is open on "10 min" by station,
// a client having left just before: the daemon's new points are older than
// those the page holds. The first points are recorded with the clock 300 s
// behind, so that some are still within the range after the step, as on an
// access point that has run for a while.
test('a wall clock stepped back 120 s: within a few polls the page holds every point of the daemon', async t => {
  const clock = h.steppedClock(-300);
  if (!clock) { t.skip('the clock library cannot reach the daemon here'); return; }
  const ap = h.standInAp([[mac(1), 100, 10], [mac(2), 50, 5], [mac(3), 20, 2], [mac(4), 10, 1]]);
  await onDaemon(t, ap, clock, async d => {
    const {page, problems} = await open(d.url, {range: 0, group: 'sta'});
    await page.waitForFunction(k => (hist[k] || []).length >= 12, `sta:${mac(4)}:tx`, {timeout: 40000});
    clock.set(0);
    await sleep(3000);
    ap.clients([[mac(1), 100, 10], [mac(2), 50, 5], [mac(3), 20, 2]]);
    await sleep(2500);
    clock.set(-120);
    const stepped = Date.now();
    await sleep(3000);
    await holdsAll(page, await daemonHistory(d, BY_STATION), 'after the step');
    t.diagnostic(`every point held ${Date.now() - stepped} ms after the step`);

    // a page loaded now draws the same volumes
    const fresh = await open(d.url, {range: 0, group: 'sta'});
    await fresh.page.waitForFunction(() => views[0].lastModel && views[0].lastModel.series.length === 4);
    let a, b;
    for (let i = 0; i < 20; i++) {
      [a, b] = [await volumes(page), await volumes(fresh.page)];
      if (a.now === b.now) break;
      await sleep(150);
    }
    t.diagnostic(`open page ${JSON.stringify(a.rows)}; fresh page ${JSON.stringify(b.rows)}`);
    assert.deepEqual(a.rows.map(r => r[0]), b.rows.map(r => r[0]));
    a.rows.forEach((r, i) => {
      for (const k of [1, 2]) assert.ok(Math.abs(r[k] - b.rows[i][k]) <= 0.07 * b.rows[i][k], `${r[0]}: ${r[k]} MB, fresh page ${b.rows[i][k]} MB`);
    });
    assert.deepEqual(problems, []);
    await fresh.page.close();
    await page.close();
  });
});

// The page is held up (a background tab the browser froze) while the clock
// steps back 10 s: when it runs again, the daemon's clock has moved on less
// than the browser's, and its points of the time between are older than
// the newest the page held.
test('a page held up while the clock steps back misses none of the daemon\'s points', async t => {
  const clock = h.steppedClock(0);
  if (!clock) { t.skip('the clock library cannot reach the daemon here'); return; }
  const ap = h.standInAp([[mac(1), 100, 10], [mac(2), 30, 3]]);
  await onDaemon(t, ap, clock, async d => {
    const {page, problems} = await open(d.url, {range: 0, group: 'band'});
    await page.waitForFunction(() => (hist['agg:5G:tx'] || []).length >= 5, null, {timeout: 20000});
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Page.setWebLifecycleState', {state: 'frozen'});
    await sleep(3000);
    clock.set(-10);
    await sleep(10000);
    const want = await daemonHistory(d, BY_BAND);
    await cdp.send('Page.setWebLifecycleState', {state: 'active'});
    await holdsAll(page, want, 'after the page ran again');
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// Station dumps that take 1.8 s at "--interval 1": the daemon ticks about
// every 2 s, and each of its rates is measured over its tick. The client
// moves 80 and 8 Mbit/s; what the page shows is that rate over the time its
// points cover.
test('ticks twice the poll interval: live volumes are the rate times the time', async t => {
  const ap = h.standInAp([[mac(1), 80, 8]], 1.8);
  await onDaemon(t, ap, null, async d => {
    const {page, problems} = await open(d.url, {range: 0, group: 'sta'});
    // A point newer than the state document the view was drawn for shows in
    // the next cycle: wait for a view that holds every point.
    await page.waitForFunction(k => (hist[k] || []).length >= 12 && hist[k][hist[k].length - 1][0] <= srvNow,
      `sta:${mac(1)}:tx`, {timeout: 60000});
    const got = await page.evaluate(k => {
      const v = views[0];
      v.renderTraffic();
      const row = [...v.perTable.querySelectorAll('tr')].find(r => r.cells[0].textContent === k.slice(4, -3));
      return {times: hist[k].map(p => p[0]), cells: [...row.cells].map(c => c.textContent)};
    }, `sta:${mac(1)}:tx`);
    const n = got.times.length, span = got.times[n - 1] - got.times[0];
    const tick = span / (n - 1);
    // the time the points cover: from the sample before the first to the last
    const secs = span + tick;
    t.diagnostic(`${n} points ${tick.toFixed(2)} s apart; row ${got.cells.join(' | ')}; rate × time ${(80 * secs / 8).toFixed(1)} MB`);
    assert.ok(tick > 1.6, `ticks ${tick} s apart`);
    const mb = s => Number(/^([0-9.]+) MB$/.exec(s)[1]);
    assert.ok(Math.abs(mb(got.cells[1]) - 80 * secs / 8) <= 0.1 * 80 * secs / 8, `download ${got.cells[1]}`);
    assert.ok(Math.abs(mb(got.cells[4]) - 8 * secs / 8) <= 0.1 * 8 * secs / 8, `upload ${got.cells[4]}`);
    const avg = Number(/^([0-9.]+) Mb\/s$/.exec(got.cells[2])[1]);
    assert.ok(Math.abs(avg - 80) <= 8, `average ${got.cells[2]}`);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// A client leaves for 40 s and comes back at another rate with lower
// counters, as after a new association; another stays all along. The
// daemon's first rate after the absence is measured over one tick, and that
// is the time its point counts for: on "10 min" and "1 h", on the open page
// and on one loaded afterwards, each client's volume is its rate times the
// ticks it was measured over.
test('a client that leaves and comes back: its first point back counts for one tick, as the tiers count it', async t => {
  const ap = h.standInAp([[mac(1), 100, 10], [mac(2), 50, 5]]);
  await onDaemon(t, ap, null, async d => {
    const {page, problems} = await open(d.url, {range: 0, group: 'sta'});
    await page.waitForFunction(k => (hist[k] || []).length >= 20, `sta:${mac(1)}:tx`, {timeout: 40000});
    ap.clients([[mac(2), 50, 5]]);
    await sleep(40000);
    ap.clients([[mac(1), 40, 4], [mac(2), 50, 5]]);
    await page.waitForFunction(k => {
      const s = hist[k] || [];
      const gap = s.findIndex((p, i) => i > 0 && p[0] - s[i - 1][0] > 20);
      return gap > 0 && s.length - gap >= 20;
    }, `sta:${mac(1)}:tx`, {timeout: 60000});

    // What each client moved: its rate over every tick it was measured
    // over, one tick per point (the band total has a point every tick), of
    // the points within the columns the view draws, read in the task that
    // draws them.
    const check = async (p, what) => {
      await p.waitForFunction(() => views[0].lastModel);
      const got = await p.evaluate(([a, b]) => {
        const v = views[0];
        v.renderTraffic();
        const {t0, t1} = v.lastModel.g;
        const ticks = (hist['agg:5G:tx'] || []).filter(q => q[0] >= t0 && q[0] < t1);
        const runs = k => {
          const out = [];
          (hist[k] || []).filter(q => q[0] >= t0 && q[0] < t1)
            .forEach((q, i, s) => { if (!i || q[0] - s[i - 1][0] > 20) out.push(0); out[out.length - 1]++; });
          return out;
        };
        const mb = t => {
          const m = /^([0-9.]+) (kB|MB|GB|TB)$/.exec(t);
          return m ? Number(m[1]) * {kB: 1e-3, MB: 1, GB: 1e3, TB: 1e6}[m[2]] : t === '0' ? 0 : NaN;
        };
        return {tick: (ticks[ticks.length - 1][0] - ticks[0][0]) / (ticks.length - 1), runs: {[a]: runs('sta:' + a + ':tx'), [b]: runs('sta:' + b + ':tx')},
          rows: [...v.perTable.querySelectorAll('tr')].slice(1).map(r => [r.cells[0].textContent, mb(r.cells[1].textContent), mb(r.cells[4].textContent)])};
      }, [mac(1), mac(2)]);
      const {tick, runs, rows} = got;
      const moved = {[mac(1)]: (100 * runs[mac(1)][0] + 40 * (runs[mac(1)][1] || 0)) * tick / 8,
        [mac(2)]: 50 * runs[mac(2)].reduce((a, n) => a + n, 0) * tick / 8};
      t.diagnostic(`${what}: ticks of ${tick.toFixed(2)} s, points ${JSON.stringify(runs)}; rows ${JSON.stringify(rows)}; ` +
        `moved ${moved[mac(1)].toFixed(0)} and ${moved[mac(2)].toFixed(0)} MB down`);
      assert.equal(runs[mac(1)].length, 2, `${what}: the client left and came back once`);
      for (const m of [mac(1), mac(2)]) {
        const [, down, up] = rows.find(r => r[0] === m) || [m, NaN, NaN];
        const w = moved[m];
        assert.ok(Math.abs(down - w) <= 0.1 * w, `${what}, ${m}: ${down} MB down, moved ${w.toFixed(0)} MB`);
        assert.ok(Math.abs(up - w / 10) <= 0.1 * w / 10, `${what}, ${m}: ${up} MB up, moved ${(w / 10).toFixed(0)} MB`);
      }
    };
    await check(page, '10 min');
    const fresh = await open(d.url, {range: 0, group: 'sta'});
    await check(fresh.page, '10 min, page loaded afterwards');
    await page.click('#liveCharts .seg button:text("1 h")');
    await page.waitForFunction(k => views[0].ui.range === 1 && tierData['1m'].data[k], `sta:${mac(1)}:tx`, {timeout: 20000});
    await check(page, '1 h');
    assert.deepEqual(problems, []);
    assert.deepEqual(fresh.problems, []);
    await fresh.page.close();
    await page.close();
  });
});

// The station dump fails for 22 s (as the driver answers during a scan),
// across the end of a minute so that the minute slot holding the gap is
// finished, while A moves 100 and 10 Mbit/s, and B, 50 and 5, is listed by
// every other dump only. The daemon measures each rate since its client's sample
// before, over the samples it missed, and tells the seconds of each point:
// on "10 min" and "1 h", on the open page and one loaded afterwards, and in
// the History ranges drawn from each tier, each client's volume is its rate
// times the time from its first sample to its last drawn, within a tick's
// traffic.
for (const interval of [2, 1]) {
  test(`samples missed at --interval ${interval}: every range reads what moved`, async t => {
    const a = mac(1), b = mac(2);
    const rates = {[a]: [100, 10], [b]: [50, 5]};
    const ap = h.standInAp([[a, 100, 10], [b, 50, 5, 2]]);
    await onDaemon(t, ap, null, async d => {
      const {page, problems} = await open(d.url, {range: 0, group: 'sta'});
      await sleep(4000);
      await sleep(((49 - Date.now() / 1000 % 60) + 60) % 60 * 1000);
      ap.busy(true);
      await sleep(22000);
      ap.busy(false);
      await page.waitForFunction(k => {
        const s = hist[k] || [];
        const gap = s.findIndex((p, i) => i > 0 && p[0] - s[i - 1][0] > 15);
        return gap > 0 && s[s.length - 1][0] - s[gap][0] >= 8;
      }, `sta:${a}:tx`, {timeout: 60000});
      // when each client was first seen
      const seen = await (await fetch(d.url + 'api/history?keys=sta:*:*:*:*:*:*:sig')).json();
      const first = m => seen[`sta:${m}:sig`][0][0];

      // Each client's row in view `vi`, beside what it moved up to its last
      // point within the columns drawn, read in the task that draws them.
      const check = async (p, vi, what) => {
        await p.waitForFunction(vi => views[vi].lastModel, vi);
        const got = await p.evaluate(([vi, macs]) => {
          const v = views[vi];
          v.renderTraffic();
          const {t1} = v.lastModel.g;
          const mb = t => {
            const m = /^([0-9.]+) (kB|MB|GB|TB)$/.exec(t);
            return m ? Number(m[1]) * {kB: 1e-3, MB: 1, GB: 1e3, TB: 1e6}[m[2]] : t === '0' ? 0 : NaN;
          };
          const ticks = (hist['agg:5G:tx'] || []).map(q => q[0]);
          const last = k => (hist[k] || []).filter(q => q[0] < t1).map(q => q[0]).pop();
          return {tick: Math.max(...ticks.slice(1).map((x, i) => x - ticks[i])),
            last: Object.fromEntries(macs.map(m => [m, last('sta:' + m + ':tx')])),
            rows: Object.fromEntries([...v.perTable.querySelectorAll('tr')].slice(1)
              .map(r => [r.cells[0].textContent, [mb(r.cells[1].textContent), mb(r.cells[4].textContent)]]))};
        }, [vi, [a, b]]);
        for (const m of [a, b]) {
          const secs = got.last[m] - first(m);
          const [down, up] = got.rows[m] || [NaN, NaN];
          // a tick's traffic, and half a tick more: the counters are read
          // during a sample and its time taken after it, so how long the
          // first and the last sample took moves the times a little
          const want = rates[m].map(r => r * secs / 8), tol = rates[m].map(r => r * 1.5 * got.tick / 8);
          t.diagnostic(`${what}, ${m}: ${down} and ${up} MB, moved ${want[0].toFixed(0)} and ${want[1].toFixed(1)} MB in ${secs.toFixed(1)} s`);
          assert.ok(Math.abs(down - want[0]) <= tol[0] + 0.01 * want[0], `${what}, ${m}: ${down} MB down, moved ${want[0].toFixed(0)} MB`);
          assert.ok(Math.abs(up - want[1]) <= tol[1] + 0.01 * want[1], `${what}, ${m}: ${up} MB up, moved ${want[1].toFixed(1)} MB`);
        }
      };
      await check(page, 0, '10 min');
      const fresh = await open(d.url, {range: 0, group: 'sta'});
      await check(fresh.page, 0, '10 min, page loaded afterwards');
      await page.click('#liveCharts .seg button:text("1 h")');
      await page.waitForFunction(k => views[0].ui.range === 1 && tierData['1m'].data && tierData['1m'].data[k],
        `sta:${a}:tx`, {timeout: 30000});
      await check(page, 0, '1 h');
      // The History ranges drawn from each tier, completed from the finer ones.
      await fresh.page.click('#btn-history');
      await fresh.page.click('#histCharts .seg button:text("By station")');
      for (const [range, tiers] of [['6 h', ['1m']], ['7 days', ['10m', '1m']], ['1 year', ['1h', '10m', '1m']]]) {
        await fresh.page.click(`#histCharts .seg button:text("${range}")`);
        await fresh.page.waitForFunction(tiers => tiers.every(n => tierData[n].data && tierData[n].keys &&
          tierData[n].keys.some(k => k.startsWith('sta:'))), tiers, {timeout: 20000});
        await check(fresh.page, 1, `History ${range}`);
      }
      assert.deepEqual(problems, []);
      assert.deepEqual(fresh.problems, []);
      await fresh.page.close();
      await page.close();
    }, interval);
  });
}

// Eight clients give seven coloured series and "Other (1)"; two more join
// with less traffic than any of the seven, so the series stay the same but
// the folded one counts three.
test('the legend\'s "Other (n)" counts the clients it holds now', async t => {
  const eight = Array.from({length: 8}, (_, i) => [mac(i + 1), 100 - 10 * i, 5]);
  const ap = h.standInAp(eight);
  await onDaemon(t, ap, null, async d => {
    const {page, problems} = await open(d.url, {range: 0, group: 'sta'});
    const label = () => page.evaluate(() => {
      const b = document.querySelectorAll('#liveCharts .legend button');
      return b.length ? b[b.length - 1].childNodes[1].textContent : null;
    });
    await page.waitForFunction(() => views[0].lastModel && views[0].lastModel.series.length === 8, null, {timeout: 20000});
    assert.equal(await label(), 'Other (1)');
    ap.clients(eight.concat([[mac(9), 1, 1], [mac(10), 2, 1]]));
    await page.waitForFunction(() => {
      const rows = [...views[0].perTable.querySelectorAll('tr')];
      return rows.length && rows[rows.length - 1].cells[0].textContent === 'Other (3)';
    }, null, {timeout: 20000});
    // the table says three: the legend within the same drawing at the latest
    await page.waitForFunction(() => {
      const b = document.querySelectorAll('#liveCharts .legend button');
      return b[b.length - 1].childNodes[1].textContent === 'Other (3)';
    }, null, {timeout: 3000}).catch(async () => assert.fail(`the legend reads ${await label()} where the table reads Other (3)`));
    assert.deepEqual(problems, []);
    await page.close();
  });
});
