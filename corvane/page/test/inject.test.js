'use strict';
// Texts from outside (SSIDs, interface names, kernel and driver messages,
// command output) must stay text: nothing of them may run or become markup.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const fx = require('./fixtures');

let browser, srv;
before(async () => { browser = await h.launch(); srv = await h.pageServer(); });
after(async () => { await browser.close(); await srv.close(); });

// Each payload records its own number if it ever runs.
const pay = n => `<img src=x onerror="window.__pwned=(window.__pwned||[]).concat(${n})"><script>window.__pwned=[${n}]</script>` +
  `<b class="evil">${n}</b>"'&amp;`;

function hostileState() {
  const s = fx.fullState({host: pay(1), errors: [pay(2)], control: {enabled: true, dry_run: true, airtime_auto: false, steer_auto: false}});
  const r = s.radios[1];
  r.ssid = pay(3); r.iface = pay(4); r.history_key = 'chan:' + pay(5) + ':5180:busy'; r.band = pay(6);
  s.radios[0].iface = pay(4);
  const st = s.stations[0];
  st.mac = pay(7); st.iface = pay(8); st.tx_rate.proto = pay(9); st.links[0].band = pay(10); st.links[0].addr = pay(11);
  st.chains = [pay(12)];
  s.stations[2].mac = pay(13);
  const l = s.plan.links[0];
  s.plan.notes = [pay(14)];
  l.iface = pay(15); l.puncture.bitmap_hex = pay(16); l.recommend.reason = pay(17); l.candidates[0].reason = pay(18);
  l.bins[1].freq = pay(19);
  s.plan.links[1].puncture_note = pay(20);
  s.airtime[0].mac = pay(21); s.airtime[0].reason = pay(22); s.airtime[0].iface = pay(23);
  s.steering[0].reason = pay(24); s.steering[0].neighbor = pay(25); s.steering[0].confidence = pay(26); s.steering[0].from_band = pay(27);
  s.steering[1].cooldown_left_s = pay(28);
  const hw = s.hw[0];
  hw.phy = pay(29); hw.tx[0].phy = pay(30); hw.tx[0].amsdu[0] = pay(31); hw.queues[0].queue = pay(32); hw.twt[0].flags = pay(33);
  hw.rdd = pay(34);
  return s;
}

test('hostile texts in every panel, the event list, the legend and the tooltip stay plain text', async () => {
  const evil = 'aa:bb:cc:dd:ee:ff';
  const state = hostileState();
  const f = {
    state,
    history: {
      ['sta:' + evil + ':tx']: fx.rawSeries(() => 50, 600, 2),
      ['agg:' + pay(35) + ':tx']: fx.rawSeries(() => 10, 600, 2),
      ['chan:' + pay(5) + ':5180:busy']: fx.rawSeries(() => 40, 600, 2),
    },
    events: fx.events([{kind: 'channel', ts: fx.NOW - 100, msg: pay(36)}, {kind: pay(37), level: pay(38), msg: pay(39)}]),
  };
  const page = await browser.ctx.newPage();
  const problems = await h.watch(page);
  await h.routeApi(page, f);
  await page.goto(srv.url);
  await page.waitForFunction(() => document.querySelectorAll('#events .ev').length === 2);
  await page.click('#stas tr.sta');                       // expands the hostile station
  await page.waitForSelector('#stas tr.detail');
  await page.click('#plan details summary');
  // hover the column of the hostile channel event: its message becomes a tooltip note
  const dl = await page.$('#liveCharts canvas');
  await dl.scrollIntoViewIfNeeded();
  const box = await dl.boundingBox();
  const col = await page.evaluate(ts => { const m = views[0].lastModel; return (ts - m.g.t0) / m.g.colSec; }, fx.NOW - 100);
  const L = await page.evaluate(() => views[0].dl.layout);
  await page.mouse.move(box.x + L.left + (Math.floor(col) + 0.5) * L.cw, box.y + 50);
  await page.waitForSelector('#tip:not([hidden])');
  const tip = await page.textContent('#tip');
  assert.ok(tip.includes('\u2691 ' + pay(36)), 'the event message is shown literally in the tooltip');
  // the history tab: channel-load card headers carry the hostile iface and band
  await page.mouse.move(0, 0);
  await page.evaluate(() => { location.hash = '#history'; });
  await page.waitForFunction(() => document.querySelectorAll('#histCharts .grid .card').length === 3);
  await page.click('#histCharts .seg button:text("By station")');
  await page.evaluate(() => { location.hash = '#live'; });
  await page.waitForTimeout(300);

  // a control action built from hostile members is shown and sent as JSON text
  const dialogs = [];
  page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
  await page.click('#air button[data-act]');
  await page.waitForTimeout(200);
  assert.equal(dialogs.length, 1);
  assert.ok(dialogs[0].includes(JSON.stringify({action: 'set_airtime', iface: pay(23), mac: pay(21), weight: 128})));

  const result = await page.evaluate(() => ({
    pwned: window.__pwned || null,
    imgs: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('script').length,
    evil: document.querySelectorAll('.evil').length,
    handlers: [...document.querySelectorAll('*')].filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length,
    text: document.body.innerText,
  }));
  assert.equal(result.pwned, null, 'no payload ran');
  assert.equal(result.imgs, 0);
  assert.equal(result.scripts, 1, 'only the page\'s own script');
  assert.equal(result.evil, 0);
  assert.equal(result.handlers, 0);
  // shown literally where they were: one sample per panel
  for (const n of [1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 24, 26, 27, 29, 30, 32, 33, 34, 37, 39]) {
    assert.ok(result.text.includes(`<b class="evil">${n}</b>`), `payload ${n} shown as text`);
  }
  assert.deepEqual(await problems.csp(), []);
  assert.deepEqual(problems, []);
  await page.close();
});
