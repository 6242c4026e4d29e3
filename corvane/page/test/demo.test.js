'use strict';
// The page against the real daemon in demo mode (or, while the build has no
// binary that serves it, a stand-in that serves fixture documents the same
// way): it loads, polls, fills every panel and both chart views, switches
// tabs through the fragment and logs no error or CSP violation. Screenshots
// of both tabs go to artifacts/.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const fx = require('./fixtures');

let browser;
before(async () => { browser = await h.launch({timezoneId: undefined, locale: undefined}); });
after(async () => { await browser.close(); });

// A stand-in daemon: the fixture state moving with the clock, a raw history
// that grows by one point per poll, tier data and a few events.
async function standIn() {
  const t0 = Date.now() / 1000;
  const hist = {};
  let polls = 0;
  const grow = now => {
    const add = (k, v) => { (hist[k] = hist[k] || []).push([Math.round(now * 10) / 10, v]); };
    add('agg:5G:tx', 300 + 80 * Math.sin(now / 20)); add('agg:5G:rx', 20);
    add('agg:6G:tx', 700 + 100 * Math.cos(now / 15)); add('agg:6G:rx', 40);
    add('agg:2.4G:tx', 12); add('agg:2.4G:rx', 3);
    for (const f of [2437, 5180, 5955]) {
      add(`chan:wlan0:${f}:busy`, 30 + (f % 7) * 5); add(`chan:wlan0:${f}:tx`, 10); add(`chan:wlan0:${f}:rx`, 5);
    }
    add('sta:aa:bb:cc:00:00:01:tx', 400 + 50 * Math.sin(now / 9)); add('sta:aa:bb:cc:00:00:01:rx', 20);
  };
  for (let k = 60; k > 0; k--) grow(t0 - k);
  const tier = {};
  for (const k of Object.keys(hist)) tier[k] = Array.from({length: 120}, (_, i) => [t0 - 7200 + 60 * i + 30, hist[k][i % hist[k].length][1]]);
  const evs = fx.events([{kind: 'system', msg: 'monitoring started', ts: t0 - 50}, {kind: 'channel', msg: 'wlan0 link 1 on channel 36', ts: t0 - 30}]);
  const send = (res, body) => { res.writeHead(200, {'Content-Type': 'application/json', ...h.FIXED_HEADERS}); res.end(JSON.stringify(body)); };
  const srv = await h.pageServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const now = Date.now() / 1000;
    if (u.pathname === '/api/state') {
      polls++; grow(now);
      return send(res, fx.fullState({ts: now, demo: true, interval: 1, host: 'standin'})), true;
    }
    if (u.pathname === '/api/history') return send(res, u.searchParams.get('tier') ? tier : hist), true;
    if (u.pathname === '/api/events') return send(res, evs.filter(e => e.id > Number(u.searchParams.get('since')))), true;
    return false;
  });
  return {url: srv.url, stop: srv.close, real: false, polls: () => polls};
}

let daemon;
before(async () => { daemon = (await h.startDaemon(['--interval', '1'])) || await standIn(); });
after(async () => { await daemon.stop(); });

test('the demo: polls, fills every panel and both chart views, tabs by fragment, no errors', async () => {
  const page = await browser.ctx.newPage();
  const problems = await h.watch(page);
  await page.goto(daemon.url + '#live');
  await page.waitForFunction(() => document.getElementById('upd').textContent.startsWith('updated'));
  const first = await page.textContent('#upd');
  await page.waitForFunction(u => document.getElementById('upd').textContent !== u, first, {timeout: 15000});
  assert.equal(await page.isVisible('#demo'), true);
  assert.notEqual(await page.textContent('#host'), '');

  // give the daemon a few samples: airtime needs two, the charts a few columns
  await page.waitForFunction(() => document.querySelectorAll('#air tbody tr').length > 0 &&
    document.querySelectorAll('#liveCharts .legend button').length > 0, null, {timeout: 30000});
  const counts = await page.evaluate(() => ({
    radios: document.querySelectorAll('#radios .radio').length,
    radioCharts: document.querySelectorAll('#radios canvas').length,
    stations: document.querySelectorAll('#stas tr.sta').length,
    planCards: document.querySelectorAll('#plan .card').length,
    air: document.querySelectorAll('#air tbody tr').length,
    steer: document.getElementById('steer').textContent.length,
    tx: document.querySelectorAll('#tx .card').length,
    misc: document.getElementById('misc').textContent.length,
    events: document.querySelectorAll('#events .ev').length,
    legend: document.querySelectorAll('#liveCharts .legend button').length,
    hasData: views[0].lastModel.has.some(Boolean),
  }));
  for (const [k, v] of Object.entries(counts)) assert.ok(v, `${k}: ${v}`);
  assert.equal(await page.textContent('#errors'), '');
  await page.click('#stas tr.sta');
  await page.waitForSelector('#stas tr.detail');
  await page.waitForTimeout(1200);
  await page.screenshot({path: h.artifact('live.png'), fullPage: true});

  await page.evaluate(() => { location.hash = '#history'; });
  await page.waitForFunction(() => !document.getElementById('tab-history').hidden &&
    document.querySelectorAll('#histCharts .grid .card').length > 0 &&
    document.querySelectorAll('#histCharts .legend button').length > 0, null, {timeout: 15000});
  assert.equal(await page.isVisible('#tab-live'), false);
  await page.waitForTimeout(1200);
  await page.screenshot({path: h.artifact('history.png'), fullPage: true});
  await page.evaluate(() => { location.hash = '#live'; });
  await page.waitForFunction(() => !document.getElementById('tab-live').hidden);

  assert.deepEqual(await problems.csp(), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('control through the real endpoint in dry-run mode: token prompt, dry-run output, wrong token', async t => {
  const token = 'page-test-token-1234';
  const d = await h.startDaemon(['--interval', '1', '--allow-control', '--control-dry-run'], {CORVANE_TOKEN: token});
  if (!d) { t.skip('no daemon binary that serves the page yet'); return; }
  try {
    const page = await browser.ctx.newPage();
    const problems = await h.watch(page);
    const answers = [true, token, true, true, 'wrong-token-000'];
    const seen = [];
    page.on('dialog', async dlg => {
      seen.push([dlg.type(), dlg.message()]);
      const a = answers.shift();
      if (a === false) await dlg.dismiss(); else await dlg.accept(a === true ? undefined : a);
    });
    await page.goto(d.url);
    await page.waitForSelector('#plan button[data-act]', {timeout: 20000});
    assert.equal(await page.textContent('#ctl'), 'control enabled · dry-run');
    const scan = '#plan button[data-act*="\\"scan\\""]';
    assert.match(await page.textContent(scan), / \(dry-run\)$/);
    await page.click(scan);
    await page.waitForSelector('#toast:not([hidden])');
    assert.equal(await page.$eval('#toast', e => e.classList.contains('bad')), false, await page.textContent('#toast'));
    assert.match(seen[0][1], /\(dry-run: nothing will be changed\)$/);
    assert.deepEqual(seen.map(s => s[0]), ['confirm', 'prompt']);
    // the dry-run is recorded as a control event
    await page.waitForFunction(() => [...document.querySelectorAll('#events .ev .k')].some(k => k.textContent === 'control'),
      null, {timeout: 15000});
    // a stored token that the daemon refuses is forgotten; the next action asks again
    await page.evaluate(() => { sessionStorage.setItem('mt7996tok', 'stale'); document.getElementById('toast').hidden = true; });
    await page.click(scan);
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'failed: bad or missing X-Token', null, {timeout: 10000});
    assert.equal(await page.evaluate(() => sessionStorage.getItem('mt7996tok')), null);
    await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    await page.click(scan);
    await page.waitForSelector('#toast:not([hidden])', {timeout: 10000});
    assert.equal(await page.textContent('#toast'), 'failed: bad or missing X-Token');
    assert.deepEqual(seen.map(s => s[0]), ['confirm', 'prompt', 'confirm', 'confirm', 'prompt']);
    assert.deepEqual(problems.filter(p => !/Failed to load resource: .* 401/.test(p)), []);
    await page.close();
  } finally {
    d.stop();
  }
});

// The access point reboots under an open page: the new daemon's ids begin
// again at 1, below the newest id the page has seen.
test('a daemon restarted under an open page: its events replace the old list', async t => {
  const port = await h.freePort();
  const first = await h.startDaemon(['--interval', '0.5'], {}, port);
  if (!first) { t.skip('no daemon binary that serves the page yet'); return; }
  let second = null;
  try {
    const page = await browser.ctx.newPage();
    const problems = await h.watch(page);
    await page.goto(first.url);
    const started = /^monitoring started: /;
    await page.waitForFunction(re => events.some(e => new RegExp(re).test(e.msg)), started.source, {timeout: 15000});
    first.kill();
    await first.exited;
    const down = Date.now() / 1000;
    await page.waitForFunction(() => /cannot reach daemon/.test(document.getElementById('errors').textContent), null, {timeout: 15000});
    second = await h.startDaemon(['--interval', '0.5'], {}, port);
    assert.ok(second, 'the daemon starts again on the same port');
    await page.waitForFunction(([re, down]) => events.some(e => new RegExp(re).test(e.msg) && e.ts > down),
      [started.source, down], {timeout: 15000});
    const evs = await page.evaluate(() => events.map(e => ({id: e.id, ts: e.ts, msg: e.msg})));
    assert.ok(evs.every(e => e.ts > down), 'only the new daemon\'s events: ' + JSON.stringify(evs));
    assert.equal(evs[0].id, 1);
    const shown = await page.$$eval('#events .ev .m', m => m.map(e => e.textContent));
    assert.equal(shown.filter(m => started.test(m)).length, 1);
    assert.equal(await page.textContent('#errors'), '');
    // A request in flight when the daemon is killed ends in a reset or an
    // empty answer; one sent while it is down is refused.
    const expected = /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|Failed to fetch/;
    assert.deepEqual(problems.filter(p => !expected.test(p)), []);
    await page.close();
  } finally {
    first.kill();
    if (second) second.stop();
  }
});

// The daemon stops answering (stopped, as when the access point hangs or
// leaves the network with the connection still open): within three poll
// intervals the page says so, naming the request that got no answer, and
// the warning goes once the daemon answers again.
test('a daemon that stops answering: the warning within three poll intervals, gone when it answers again', async t => {
  const d = await h.startDaemon(['--interval', '1']);
  if (!d) { t.skip('no daemon binary that serves the page yet'); return; }
  try {
    const page = await browser.ctx.newPage();
    const problems = await h.watch(page);
    await page.goto(d.url);
    await page.waitForFunction(() => pollSec === 1 && document.getElementById('upd').textContent.startsWith('updated'));
    const errors = () => page.textContent('#errors');
    assert.equal(await errors(), '');
    d.signal('SIGSTOP');
    const stopped = Date.now();
    await page.waitForFunction(() => /timed out/.test(document.getElementById('errors').textContent), null, {timeout: 20000});
    const took = Date.now() - stopped;
    const upd = await page.textContent('#upd');
    t.diagnostic(`warning ${took} ms after the daemon stopped (poll interval 1000 ms)`);
    // three intervals, and a second for a loaded machine to notice
    assert.ok(took <= 3 * 1000 + 1000, `warning after ${took} ms`);
    assert.match(await errors(), /^\u26a0 cannot reach daemon: api\/(state|history|events)\S* timed out after 2 s$/);
    // it stays while the daemon is stopped: the next cycles time out as well
    await page.waitForTimeout(2500);
    assert.match(await errors(), /cannot reach daemon: /);
    d.signal('SIGCONT');
    const resumed = Date.now();
    await page.waitForFunction(up => document.getElementById('errors').textContent === '' &&
      document.getElementById('upd').textContent !== up, upd, {timeout: 20000});
    t.diagnostic(`warning gone ${Date.now() - resumed} ms after the daemon resumed`);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    d.signal('SIGCONT');
    d.stop();
  }
});
