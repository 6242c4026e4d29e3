'use strict';
// The Live panels, the header and the error area, drawn from fixture state
// documents served through request interception.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const fx = require('./fixtures');

let browser, srv;

before(async () => {
  browser = await h.launch();
  srv = await h.pageServer();
});
after(async () => { await browser.close(); await srv.close(); });

// A page on the fixture API; resolves once the first cycle has drawn the host.
async function open(f, hash) {
  const page = await browser.ctx.newPage();
  const problems = await h.watch(page);
  await h.routeApi(page, f);
  await page.goto(srv.url + (hash || ''));
  await page.waitForFunction(host => document.getElementById('host').textContent === host, f.state.host);
  return {page, problems};
}

// Waits until `n` more cycles have run to their end: the cycle after them has
// asked for the state (cycles never overlap).
async function cycles(page, f, n) {
  const count = () => f.requests.filter(r => r.path.endsWith('/api/state')).length;
  const start = count();
  const deadline = Date.now() + 30000;
  while (count() < start + n + 1) {
    if (Date.now() > deadline) throw new Error('no new cycle');
    await page.waitForTimeout(50);
  }
}

// innerText follows the layout only for an element that is being rendered;
// read before the page has laid it out, its text runs together. Each read
// waits for rendered elements and reads them in that same task, since the
// tables are rebuilt every cycle.
const readRendered = (page, sel, cells) => page.waitForFunction(([sel, cells]) => {
  const els = [...document.querySelectorAll(sel)];
  if (!els.every(e => e.getClientRects().length > 0)) return null;
  return cells ? els.map(tr => [...tr.cells].map(c => c.innerText.trim()))
    : els.map(e => e.innerText.replace(/\s+/g, ' ').trim());
}, [sel, cells], {timeout: 10000}).then(h => h.jsonValue());
const texts = (page, sel) => readRendered(page, sel, false);
const cellTexts = (page, sel) => readRendered(page, sel, true);

test('header, radio cards and busy bars', async () => {
  const f = {state: fx.fullState({demo: true, errors: ['iw dev: timed out']})};
  f.state.radios[0].busy_pct = 120; f.state.radios[0].tx_pct = 70; f.state.radios[0].rx_pct = 60;
  const {page, problems} = await open(f);
  assert.equal(await page.isVisible('#demo'), true);
  assert.match(await page.textContent('#upd'), /^updated /);
  assert.equal(await page.isVisible('#ctl'), false);
  assert.deepEqual(await texts(page, '#errors p'), ['\u26a0 iw dev: timed out']);

  const cards = await texts(page, '#radios .radio .rtext');
  assert.equal(cards.length, 4);
  assert.match(cards[1], /^5G ch 36 · 80 MHz wlan0 · link 1 5180 MHz · corvane-lab TX power 20 dBm Noise -92 dBm Stations 2 \(\+1 link unknown\) Channel busy 72 % \(tx 30 \/ rx 20\)$/);
  // no SSID, no link id, missing numbers
  assert.match(cards[3], /^5G ch 149 · 80 MHz wlan1 5745 MHz TX power – Noise – Stations 1 Channel busy – \(tx – \/ rx –\)$/);
  // busy 120 with tx 70 and rx 60: the bar is capped at 100 and split 70/30/0
  const segs = await page.$$eval('#radios .radio:first-child .bbar > span', s => s.map(e => e.style.width));
  assert.deepEqual(segs, ['70%', '30%', '0%']);
  assert.match(cards[0], /Channel busy 120 %/);
  assert.equal(await page.getAttribute('#radios .radio:first-child .bbar', 'aria-label'), 'Channel busy 120 %');
  // channel-load charts only for radios with a history key
  assert.deepEqual(await page.$$eval('#radios canvas', c => c.map(e => e.getAttribute('aria-label'))),
    ['Channel busy time of the 2.4G link over time', 'Channel busy time of the 5G link over time', 'Channel busy time of the 6G link over time']);

  // same iface/link/history_key signature: cards and canvases survive, texts change
  await page.evaluate(() => { document.querySelector('#radios canvas').__mark = 1; });
  f.state = fx.fullState({ts: fx.NOW + 2});
  f.state.radios[1].ssid = 'renamed';
  await cycles(page, f, 1);
  assert.equal(await page.evaluate(() => document.querySelector('#radios canvas').__mark), 1);
  assert.match((await texts(page, '#radios .radio .rtext'))[1], /corvane-lab|renamed/);
  assert.match((await texts(page, '#radios .radio .rtext'))[1], /renamed/);
  // a changed signature rebuilds them
  f.state.radios[1].history_key = 'chan:wlan0:5200:busy';
  await cycles(page, f, 1);
  assert.equal(await page.evaluate(() => document.querySelector('#radios canvas').__mark), undefined);
  assert.deepEqual(problems, []);
  await page.close();
});

test('stations: cells, links column, expanding a row fetches the state and shows link cards', async () => {
  const f = {state: fx.fullState(), history: {'sta:aa:bb:cc:00:00:01:tx': fx.rawSeries(t => t % 7, 60, 2)}};
  const {page, problems} = await open(f);
  assert.deepEqual(await texts(page, '#stas th'),
    ['Station', 'Iface', 'Signal', 'SNR', 'TX Mb/s', 'RX Mb/s', 'Retry %', 'TX rate', 'Links']);
  const rows = await cellTexts(page, '#stas tr.sta');
  assert.deepEqual(rows[0], ['\u25b8 aa:bb:cc:00:00:01MLO', 'wlan0', '-55', '37', '430.3', '22.4', '3.1',
    '1729 Mb/s · 11be MCS11 2ss 80MHz', '5G 6G']);
  assert.deepEqual(rows[2], ['\u25b8 aa:bb:cc:00:00:03', 'wlan0', '-80', '\u2013', '\u2013', '\u2013', '\u2013', '\u2013', '\u2013'],
    'null cells show a dash; no links on an interface with three bands');
  assert.equal(rows[3][8], '5G', 'no links on an interface with one band shows that band');
  assert.deepEqual(await page.$$eval('#stas tr.sta td:nth-child(3)', c => c.map(e => e.className)),
    ['num sig-good', 'num sig-mid', 'num sig-bad', 'num sig-mid']);

  const before = f.requests.length;
  await page.click('#stas tr.sta[data-mac="aa:bb:cc:00:00:02"]');
  await page.waitForSelector('#stas tr.detail');
  await page.waitForTimeout(200);
  const fetched = f.requests.slice(before).filter(r => r.path.endsWith('/api/state'));
  assert.ok(fetched.length >= 1, 'a row click fetches the state');
  const detail = (await texts(page, '#stas tr.detail .muted'))[0];
  assert.equal(detail, 'connected 120 s · inactive 300 ms · chains – · airtime weight 64 ·');
  assert.match(await page.evaluate(() => document.querySelector('#stas tr.detail .muted').textContent), / · $/);
  assert.match((await texts(page, '#stas tr.sta'))[1], /^▾ /);

  await page.click('#stas tr.sta[data-mac="aa:bb:cc:00:00:01"]');
  // The table is rebuilt every cycle; a row read while it is being swapped
  // in has no layout yet, and its innerText runs together. The rows are read
  // in the same task that sees them laid out, since a later read may catch
  // the next rebuild.
  const laidOut = await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#stas tr.detail')];
    const t = rows.map(r => r.innerText.replace(/\s+/g, ' ').trim());
    return rows.length === 2 && /Signal -55 dBm/.test(t[0]) ? t : null;
  }, null, {timeout: 10000}).then(h => h.jsonValue()).catch(() => null);
  const d1 = laidOut ?? await texts(page, '#stas tr.detail');
  assert.match(d1[0], /connected 3605 s · inactive 20 ms · chains -57, -59 · airtime weight 256 · authorized/);
  assert.match(d1[0], /5G link 1 ch 36 aa:bb:cc:00:10:01 Signal -55 dBm \(SNR 37 dB\) TX 310.3 Mb\/s Retries 2.5 % Rate 1729 Mb\/s · 11be MCS11 2ss 80MHz/);
  const sparks = await page.$$eval('#stas tr.detail:first-of-type canvas.spark, #stas tr.detail canvas.spark', c => c.map(e => e.dataset.key));
  assert.ok(sparks.includes('sta:aa:bb:cc:00:00:01:l2:tx') && sparks.includes('sta:aa:bb:cc:00:00:01:snr'));
  // the sparkline with data is drawn (some non-transparent pixel beyond the base line)
  const painted = await page.evaluate(() => {
    const cv = document.querySelector('canvas.spark[data-key="sta:aa:bb:cc:00:00:01:tx"]');
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height - 2).data;
    let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
    return n;
  });
  assert.ok(painted > 50, 'sparkline drawn');
  // the row stays open across cycles
  await cycles(page, f, 1);
  assert.equal(await page.$$eval('#stas tr.detail', d => d.length), 2);
  assert.deepEqual(problems, []);
  await page.close();
});

test('client rows open and close from the keyboard and the mouse, and keep the focus across cycles', async () => {
  const f = {state: fx.fullState({interval: 0.5}), history: {'sta:aa:bb:cc:00:00:02:sig': fx.rawSeries(t => -60 - t % 5, 60, 2)}};
  const {page, problems} = await open(f);
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    const tr = a && a.closest('#stas tr.sta');
    return tr ? [tr.dataset.mac, a.tagName, a.getAttribute('aria-expanded')] : null;
  });
  // the toggles are in the tab order
  await page.focus('#btn-history');
  let at = null;
  for (let k = 0; k < 80 && !at; k++) { await page.keyboard.press('Tab'); at = await focused(); }
  assert.deepEqual(at, ['aa:bb:cc:00:00:01', 'BUTTON', 'false'], 'Tab reaches the first client row');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), ['aa:bb:cc:00:00:02', 'BUTTON', 'false']);
  const detail = () => page.$$eval('#stas tr.detail', d => d.map(e => e.previousElementSibling.dataset.mac));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#stas tr.detail');
  assert.deepEqual(await detail(), ['aa:bb:cc:00:00:02']);
  assert.deepEqual(await focused(), ['aa:bb:cc:00:00:02', 'BUTTON', 'true']);
  // a changed table is rebuilt; the focus stays on the same row's toggle
  const rebuilt = () => page.evaluate(() => {
    const b = document.querySelector('#stas button.tog');
    const old = window.__tog; window.__tog = b; return old !== undefined && old !== b;
  });
  await rebuilt();
  await cycles(page, f, 1);
  assert.equal(await rebuilt(), false, 'an unchanged table is left as it is');
  f.state.stations[0].signal -= 1;
  await cycles(page, f, 2);
  assert.ok(await rebuilt(), 'the table was rebuilt');
  assert.deepEqual(await focused(), ['aa:bb:cc:00:00:02', 'BUTTON', 'true']);
  assert.match(await page.textContent('#stas tr.sta[data-mac="aa:bb:cc:00:00:02"] td'), /^\u25be aa:bb:cc:00:00:02$/);
  // a rebuild between the key going down and up must not lose the press
  await page.keyboard.down(' ');
  f.state.stations[0].signal -= 1;
  await cycles(page, f, 1);
  assert.ok(await rebuilt(), 'the table was rebuilt while the key was down');
  await page.keyboard.up(' ');
  await page.waitForFunction(() => !document.querySelector('#stas tr.detail'));
  assert.deepEqual(await focused(), ['aa:bb:cc:00:00:02', 'BUTTON', 'false']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press(' ');
  await page.waitForSelector('#stas tr.detail');
  assert.deepEqual(await detail(), ['aa:bb:cc:00:00:01']);
  // and neither a rebuild between the mouse button going down and up; a
  // release on another client's row opens nothing
  const press = async (mac, releaseOn) => {
    await page.locator('#stas').scrollIntoViewIfNeeded();
    const box = await page.locator(`#stas tr.sta[data-mac="${mac}"] td:nth-child(2)`).boundingBox();
    await page.mouse.move(box.x + 4, box.y + 4);
    await page.mouse.down();
    f.state.stations[0].signal -= 1;
    await cycles(page, f, 1);
    assert.ok(await rebuilt(), 'the table was rebuilt while the button was down');
    const to = await page.locator(`#stas tr.sta[data-mac="${releaseOn || mac}"] td:nth-child(2)`).boundingBox();
    await page.mouse.move(to.x + 4, to.y + 4);
    await page.mouse.up();
  };
  await press('aa:bb:cc:00:00:02');
  await page.waitForFunction(() => document.querySelectorAll('#stas tr.detail').length === 2);
  await press('aa:bb:cc:00:00:01', 'aa:bb:cc:00:00:02');
  await cycles(page, f, 1);
  assert.deepEqual(await detail(), ['aa:bb:cc:00:00:01', 'aa:bb:cc:00:00:02']);
  assert.deepEqual(problems, []);
  await page.close();
});

test('planner: strip, puncturing advice, recommendation, notes and the candidate list kept open', async () => {
  const f = {state: fx.fullState({control: {enabled: true, dry_run: false, airtime_auto: false, steer_auto: false}})};
  const {page, problems} = await open(f);
  const plan = (await texts(page, '#plan'))[0];
  assert.match(plan, /^scan cache age 42 s Trigger scan on wlan0 Trigger scan on wlan1 • wlan0 link 1: 2 of 6 candidate/);
  const bins = await page.$$eval('#plan .grid > .card:first-child .strip > span', s => s.map(e => [e.className, e.title, e.style.height]));
  assert.deepEqual(bins[0], ['primary', '5180 MHz · 0 neighbor(s) · primary', '12%']);
  assert.deepEqual(bins[2], ['busy punct', '5220 MHz · 2 neighbor(s) · strongest -61 dBm · punctured', '48%']);
  const card = (await texts(page, '#plan .card'))[0];
  assert.match(card, /Usable now 40 MHz of 80 Interference 1.80/);
  assert.match(card, /Puncture 0x4 \(5220 MHz\): 40 → 60 MHz usable \(\+20\) Apply puncturing/);
  assert.match(card, /Move to ch 149 \(5745 MHz\): interference 0.20 vs 1.80 now — 0 neighbor BSS Apply channel/);
  const card2 = (await texts(page, '#plan .card'))[1];
  assert.match(card2, /Puncturing: busy subchannels cannot be covered .* Current channel is among the best for this width\.$/);
  const acts = await page.$$eval('#plan button[data-act]', b => b.map(e => JSON.parse(e.dataset.act)));
  assert.deepEqual(acts, [
    {action: 'scan', iface: 'wlan0'}, {action: 'scan', iface: 'wlan1'},
    {action: 'chan_switch', iface: 'wlan0', link: 1, freq: 5180, center1: 5210, bandwidth: 80, punct: 4},
    {action: 'chan_switch', iface: 'wlan0', link: 1, freq: 5745, center1: 5775, bandwidth: 80},
  ]);
  // candidates: unscanned score "?", channel falls back to the frequency, current marked
  await page.click('#plan details summary');
  assert.deepEqual(await page.$$eval('#plan details tbody tr', r => r.map(tr => [...tr.cells].map(c => c.textContent))), [
    ['149', '0.20', '0 neighbor BSS'], ['36 (now)', '1.80', '2 neighbor BSS, strongest -61 dBm'],
    ['5500', '?', 'not scanned in the last 15 min: neighbours unknown']]);
  await cycles(page, f, 1);
  assert.equal(await page.$eval('#plan details', d => d.open), true, 'the candidate list stays open across redraws');
  await page.click('#plan details summary');
  await cycles(page, f, 1);
  assert.equal(await page.$eval('#plan details', d => d.open), false);

  // a link without link id writes null in its actions
  f.state.plan.links[0].link = null;
  await cycles(page, f, 1);
  assert.equal(JSON.parse(await page.getAttribute('#plan .card button[data-act]', 'data-act')).link, null);
  assert.deepEqual(problems, []);
  await page.close();
});

test('airtime and steering rows with their buttons', async () => {
  const f = {state: fx.fullState({control: {enabled: true, dry_run: false, airtime_auto: true, steer_auto: false}})};
  const {page, problems} = await open(f);
  const rows = await cellTexts(page, '#air tbody tr');
  assert.deepEqual(rows, [
    ['aa:bb:cc:00:00:02', '66.7', '10', '0.15', '\u2013', 'hogging: uses 67% of the airtime for 10.0 Mbit/s (0.15 Mbit/s per % vs 1.80 for the others)', 'Throttle to 128'],
    ['aa:bb:cc:00:00:05', '20', '40', '1.80', '128', 'hogging: uses 50% of the airtime (throttled)', 'Restore 256'],
    ['aa:bb:cc:00:00:08', '10', '1', '0.10', '256', 'hogging: clamped', ''],
    ['aa:bb:cc:00:00:01', '13.3', '20', '1.80', '64', 'throttled by this daemon (throttled)', 'Restore 256'],
    ['aa:bb:cc:00:00:06', '0', '0', '\u2013', '256', '', ''],
  ]);
  assert.deepEqual(await page.$$eval('#air tbody tr td:nth-child(6)', c => c.map(e => e.className)),
    ['wrap bad', 'wrap bad', 'wrap bad', 'wrap', 'wrap'], 'a hog\'s status in the bad colour; every status wraps');
  assert.deepEqual(await page.$$eval('#air button[data-act]', b => b.map(e => [JSON.parse(e.dataset.act), e.className, e.dataset.confirm])), [
    [{action: 'set_airtime', iface: 'wlan0', mac: 'aa:bb:cc:00:00:02', weight: 128}, 'warn', "Lower this client's airtime weight."],
    [{action: 'set_airtime', iface: 'wlan0', mac: 'aa:bb:cc:00:00:05', weight: 256}, '', 'Restore the default airtime weight.'],
    [{action: 'set_airtime', iface: 'wlan0', mac: 'aa:bb:cc:00:00:01', weight: 256}, '', 'Restore the default airtime weight.'],
  ]);
  const steer = await cellTexts(page, '#steer tbody tr');
  assert.deepEqual(steer, [
    ['aa:bb:cc:00:00:02', '5G → 6G', '5G link is 72% busy, 6G link only 8%; client SNR 34 dB, 802.11be', 'low', 'Send BTM request'],
    ['aa:bb:cc:00:00:07', '2.4G → 5G', '2.4G link is 80% busy, 5G link only 20%; client SNR 30 dB, 802.11ax', 'medium', 'cooldown 120 s'],
  ]);
  assert.deepEqual(JSON.parse(await page.getAttribute('#steer button', 'data-act')),
    {action: 'btm', iface: 'wlan0', mac: 'aa:bb:cc:00:00:02', neighbor: '02:00:00:00:01:02,0x0000,137,1,15'});
  assert.equal(await page.textContent('#ctl'), 'control enabled · airtime auto');
  assert.deepEqual(problems, []);
  await page.close();
});

// The panels are rewritten whenever a number in them changes; a control
// button with the keyboard focus keeps it (the same action for the same
// client or link), so Enter acts on it and Tab goes on from there.
test('control buttons keep the keyboard focus across table rewrites', async () => {
  const f = {state: fx.fullState({interval: 0.5, control: {enabled: true, dry_run: true, airtime_auto: false, steer_auto: false}})};
  const {page, problems} = await open(f);
  const dialogs = [];
  page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    return a && a.dataset.act ? [a.closest('table, #plan').id, a.textContent, JSON.parse(a.dataset.act)] : null;
  });
  const cases = [
    ['air', 'Throttle to 128 (dry-run)', {action: 'set_airtime', iface: 'wlan0', mac: 'aa:bb:cc:00:00:02', weight: 128},
      k => { f.state.airtime[0].share_pct = 60 + k; }, 'Restore 256 (dry-run)'],
    ['steer', 'Send BTM request (dry-run)', {action: 'btm', iface: 'wlan0', mac: 'aa:bb:cc:00:00:02', neighbor: '02:00:00:00:01:02,0x0000,137,1,15'},
      k => { f.state.steering[0].reason = `5G link is ${72 + k}% busy`; }, null],
    ['plan', 'Apply channel (dry-run)', {action: 'chan_switch', iface: 'wlan0', link: 1, freq: 5745, center1: 5775, bandwidth: 80},
      k => { f.state.plan.scan_age_s = 43 + k; }, null],
  ];
  for (const [box, label, act, change, next] of cases) {
    await page.evaluate(([box, label]) => {
      const b = [...document.querySelectorAll(`#${box} button[data-act]`)].find(e => e.textContent === label);
      b.focus();
      window.__btn = b;
    }, [box, label]);
    assert.deepEqual(await focused(), [box, label, act]);
    for (let k = 1; k <= 3; k++) {
      change(k);
      // the rewrite moves the focus in the same task: read both together
      const seen = await page.waitForFunction(() => {
        if (window.__btn.isConnected) return null;
        const a = document.activeElement;
        window.__btn = a;
        return a && a.dataset.act ? [a.closest('table, #plan').id, a.textContent, JSON.parse(a.dataset.act)] : 'lost';
      }, null, {timeout: 10000}).then(r => r.jsonValue());
      assert.deepEqual(seen, [box, label, act], `focus kept in #${box} across rewrite ${k}`);
    }
    await page.keyboard.press('Enter');
    assert.equal(dialogs.length, 1, 'Enter on the kept button asks for confirmation');
    assert.ok(dialogs.pop().includes(JSON.stringify(act)), 'for the same action');
    if (next) {
      await page.keyboard.press('Tab');
      assert.equal((await focused())[1], next, 'Tab goes on from the kept button');
    }
  }

  // Space acts as the key goes down, once: a rewrite before it comes up
  // loses nothing.
  const [box, label, act, change] = cases[0];
  await page.evaluate(([box, label]) => {
    [...document.querySelectorAll(`#${box} button[data-act]`)].find(e => e.textContent === label).focus();
  }, [box, label]);
  await page.keyboard.down(' ');
  for (let k = 0; k < 50 && !dialogs.length; k++) await new Promise(r => setTimeout(r, 100));
  assert.equal(dialogs.length, 1, 'Space on the kept button asks for confirmation');
  assert.ok(dialogs.pop().includes(JSON.stringify(act)), 'for the same action');
  change(9);
  await page.waitForFunction(() => document.querySelector('#air').textContent.includes('69'), null, {timeout: 10000});
  await page.keyboard.up(' ');
  await cycles(page, f, 1);
  assert.equal(dialogs.length, 0, 'the key coming up does not act again');
  assert.deepEqual(await focused(), [box, label, act], 'the focus stays on the button');
  assert.deepEqual(problems, []);
  await page.close();
});

test('hardware panels', async () => {
  const f = {state: fx.fullState()};
  const {page} = await open(f);
  const cards = await texts(page, '#tx .card');
  assert.equal(cards.length, 2);
  assert.match(cards[1], /^phy0 band 1 Attempts 90000 Success 60000 PER 33 % BA miss 4 A-MSDU size histogram$/);
  assert.equal(await page.$eval('#tx .card:nth-child(2) .perbar', e => e.style.width), '33%');
  assert.deepEqual(await page.$$eval('#tx .card:first-child .hist > span', s => s.map(e => [e.title, e.style.height])),
    [['1 MSDU: 500', '55.5556%'], ['2 MSDU: 300', '33.3333%'], ['3 MSDU: 100', '11.1111%'], ['4 MSDU: 0', '2%']]);
  assert.deepEqual(await texts(page, '#misc h3'), ['phy0 xmit queues', 'TWT flows', 'DFS background radar (rdd_monitor)']);
  assert.equal(await page.textContent('#misc pre'), 'rdd0: enabled\nrdd1: cac running');
  assert.deepEqual(await texts(page, '#misc tbody tr'), ['MAIN0 3 10 13', '5 1 ta 10 512 255']);
  await page.close();
});

test('an empty state shows every panel\'s placeholder', async () => {
  const f = {state: fx.emptyState({ts: 0, errors: ['waiting for first sample']}), history: {}};
  const {page, problems} = await open(f);
  assert.equal(await page.textContent('#upd'), '');
  assert.deepEqual(await texts(page, '#errors p'), ['\u26a0 waiting for first sample']);
  assert.equal(await page.textContent('#radios'), 'no interfaces');
  assert.equal(await page.textContent('#stas'), 'no stations associated');
  assert.equal(await page.textContent('#plan'), 'no plan yet');
  assert.equal(await page.textContent('#air'), 'collecting airtime data (needs two samples and iw "tx/rx duration")');
  assert.equal(await page.textContent('#steer'), 'no steering candidates (single-link clients on a congested link with a quiet higher band)');
  assert.equal(await page.textContent('#tx'), 'no tx_stats (debugfs unreadable?)');
  assert.equal(await page.textContent('#misc'), 'nothing to show');
  assert.equal(await page.textContent('#events'), 'no events yet');
  assert.equal(await page.textContent('#liveCharts .legend'), 'collecting data\u2026');
  assert.equal(await page.textContent('#liveCharts .ctlrow > span.muted'), 'no data yet');
  assert.match(await page.textContent('#liveCharts .stats'), /↓ Download0000↑ Upload0000Computed from /);
  assert.deepEqual(problems, []);
  await page.close();
});

test('events: newest first, level colours, since= follows the newest id, 300 kept, a daemon restart starts over', async () => {
  const evs = fx.events([{kind: 'dfs', level: 'warn', msg: 'radar detected'}, {kind: 'control', level: 'error', msg: 'iw: failed'}, {msg: 'started'}]);
  const f = {state: fx.fullState(), events: evs};
  const {page} = await open(f);
  await page.waitForFunction(() => document.querySelectorAll('#events .ev').length === 3);
  const lines = await page.$$eval('#events .ev', e => e.map(d => [d.children[1].textContent, d.children[2].textContent, d.children[2].className]));
  assert.deepEqual(lines, [['system', 'started', 'm '], ['control', 'iw: failed', 'm lvl-error'], ['dfs', 'radar detected', 'm lvl-warn']]);
  await cycles(page, f, 1);
  // later polls ask from the newest event seen, which must come back first
  const since = f.requests.filter(r => r.path.endsWith('/api/events')).map(r => r.search);
  assert.equal(since[0], '?since=0');
  assert.equal(since[since.length - 1], '?since=2');
  assert.equal(await page.$$eval('#events .ev', e => e.length), 3, 'the repeated event is not listed twice');
  // many more events: only the newest 300 stay
  f.events = evs.concat(fx.events(new Array(400).fill({})).map(e => ({...e, id: e.id + 3, msg: 'bulk ' + (e.id + 3)})));
  await cycles(page, f, 1);
  assert.equal(await page.$$eval('#events .ev', e => e.length), 300);
  assert.equal(await page.$eval('#events .ev .m', e => e.textContent), 'bulk 403');
  const evTexts = () => page.$$eval('#events .ev .m', e => e.map(m => m.textContent));
  // after a daemon restart the ids begin again at 1: the list starts over
  f.events = fx.events([{msg: 'after restart'}]);
  await cycles(page, f, 1);
  assert.deepEqual(await evTexts(), ['after restart']);
  // a restarted daemon that already has more events than the page had seen:
  // the event with the newest id seen is another one (its time differs)
  f.events = fx.events([{msg: 'again 1'}, {msg: 'again 2'}, {msg: 'again 3'}]).map(e => ({...e, ts: e.ts + 1000}));
  await cycles(page, f, 1);
  assert.deepEqual(await evTexts(), ['again 3', 'again 2', 'again 1']);
  // a restart with no event yet empties the list
  f.events = [];
  await cycles(page, f, 1);
  assert.equal(await page.textContent('#events'), 'no events yet');
  await page.close();
});

test('a failed cycle keeps the drawing, shows the error and retries after 2 s', async () => {
  const f = {state: fx.fullState()};
  const {page} = await open(f);
  // a state document without a list the drawing reads
  f.state = fx.fullState();
  delete f.state.stations;
  await cycles(page, f, 1);
  assert.match(await page.textContent('#errors'), /^⚠ cannot reach daemon: \S/);
  assert.equal(await page.$$eval('#radios .radio', r => r.length), 4, 'panels drawn before stay');
  // unreachable daemon: retries 2 s apart
  await page.route(/\/api\/state/, r => { f.requests.push({path: '/api/state', at: Date.now()}); return r.abort(); });
  await cycles(page, f, 1);
  const at = f.requests.filter(r => r.path.endsWith('/api/state')).slice(-2).map(r => r.at);
  assert.ok(at[1] - at[0] >= 1800 && at[1] - at[0] < 6000, `retry gap ${at[1] - at[0]} ms`);
  assert.match(await page.textContent('#errors'), /^⚠ cannot reach daemon: /);
  await page.close();
});

// A tier request that is never answered fails its cycle once its time is up
// (two poll intervals, 2 s at least), naming the request; the live panels go
// on being drawn meanwhile instead of waiting for it.
test('a request without an answer fails its cycle when its time is up; the cycles go on', async () => {
  const f = {state: fx.fullState({interval: 0.5}), tiers: {'1m': {}}};
  const {page} = await open(f, '#history');
  await cycles(page, f, 1);
  const hung = [];
  await page.route(/tier=1m/, () => { hung.push(Date.now()); });
  // the tier's spacing has passed: the next cycle asks for it
  await page.evaluate(() => { tierData['1m'].at = -Infinity; });
  const warned = await page.waitForFunction(() => {
    const t = document.getElementById('errors').textContent;
    return /timed out/.test(t) ? t : null;
  }, null, {timeout: 15000}).then(r => r.jsonValue());
  assert.match(warned, /^\u26a0 cannot reach daemon: api\/history\?tier=1m&\S+ timed out after 2 s$/);
  // a failed tier request is asked again on the next cycle, not after the
  // tier's spacing, and then succeeds
  await page.unroute(/tier=1m/);
  await page.waitForFunction(() => document.getElementById('errors').textContent === '', null, {timeout: 10000});
  await cycles(page, f, 2);
  const again = f.requests.find(r => r.search.startsWith('?tier=1m') && r.at > hung[hung.length - 1]);
  assert.ok(again && again.at - hung[hung.length - 1] < 2000 + 2000 + 2500, 'asked again at the next cycle');
  const at = f.requests.filter(r => r.path.endsWith('/api/state')).map(r => r.at);
  const gaps = at.slice(1).map((a, i) => a - at[i]);
  assert.ok(Math.max(...gaps) < 2000 + 500 + 1500, `state requests ${gaps} ms apart`);
  await page.close();
});

// The time limit counts progress: an answer that keeps arriving, slower in
// all than the limit (a large answer on a slow link), is read to its end.
test('an answer that keeps arriving is read whole, however long it takes in all', async () => {
  const first = fx.fullState({interval: 0.5});
  const state = JSON.stringify(fx.fullState({interval: 0.5, ts: first.ts + 3600}));
  const pieces = 12;
  const step = Math.ceil(state.length / pieces);
  let trickled = 0;
  const slow = await h.pageServer((req, res) => {
    const p = req.url.split('?')[0];
    const json = body => { res.writeHead(200, {'Content-Type': 'application/json', ...h.FIXED_HEADERS}); res.end(body); };
    if (p === '/api/history') { json('{}'); return true; }
    if (p === '/api/events') { json('[]'); return true; }
    if (p !== '/api/state') return false;
    // the first document whole, the next in pieces 300 ms apart: 3.6 s in
    // all, where the limit is 2 s
    if (trickled++ === 0) { json(JSON.stringify(first)); return true; }
    res.writeHead(200, {'Content-Type': 'application/json', ...h.FIXED_HEADERS});
    let i = 0;
    const more = () => {
      res.write(state.slice(i * step, (i + 1) * step));
      if (++i < pieces) setTimeout(more, 300); else res.end();
    };
    more();
    return true;
  });
  const page = await browser.ctx.newPage();
  try {
    await page.goto(slow.url);
    await page.waitForFunction(() => document.getElementById('host').textContent !== '', null, {timeout: 10000});
    const seen = await page.evaluate(() => document.getElementById('upd').textContent);
    // the slow document arrives and is drawn: "updated" moves on, no fault
    await page.waitForFunction(u => document.getElementById('upd').textContent !== u, seen, {timeout: 15000});
    assert.equal(await page.textContent('#errors'), '');
    assert.ok(trickled >= 2);
  } finally {
    await page.close();
    await slow.close();
  }
});

test('the poll interval sets the pause: 0.2 s gives 500 ms, 10 s gives 10 s', async () => {
  const f = {state: fx.fullState({interval: 0.2})};
  const {page} = await open(f);
  await cycles(page, f, 3);
  // the pause runs from the end of a cycle (its last request, the events) to the next state request
  const gaps = [];
  f.requests.forEach((r, i) => {
    if (!r.path.endsWith('/api/events')) return;
    const next = f.requests.slice(i + 1).find(q => q.path.endsWith('/api/state'));
    if (next) gaps.push(next.at - r.at);
  });
  assert.ok(gaps.length >= 2 && gaps.every(g => g >= 480 && g < 1500), `pauses ${gaps}`);
  await page.close();

  const f2 = {state: fx.fullState({interval: 10})};
  const p2 = (await open(f2)).page;
  await p2.waitForTimeout(3500);
  assert.equal(f2.requests.filter(r => r.path.endsWith('/api/state')).length, 1, 'no second cycle within 3.5 s');
  await p2.close();
});
