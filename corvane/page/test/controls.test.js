'use strict';
// Control buttons, confirmation, token prompt and 401 handling, toasts; the
// tabs and the address fragment; remembered settings, also with storage
// refused; the dark scheme and a narrow window.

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

async function open(f, opts) {
  const page = await (opts && opts.ctx ? opts.ctx : browser.ctx).newPage();
  if (opts && opts.viewport) await page.setViewportSize(opts.viewport);
  const problems = await h.watch(page);
  if (opts && opts.init) await page.addInitScript(opts.init);
  await h.routeApi(page, f);
  await page.goto(srv.url + ((opts && opts.hash) || ''));
  await page.waitForFunction(host => document.getElementById('host').textContent === host, f.state.host);
  return {page, problems};
}

// Answers the page's dialogs from a script: a list of [type, answer] where
// answer false dismisses; every dialog is recorded.
function dialogs(page, script) {
  const seen = [];
  page.on('dialog', async d => {
    const step = script.shift() || ['?', false];
    seen.push({type: d.type(), message: d.message(), expected: step[0]});
    if (step[1] === false) await d.dismiss(); else await d.accept(step[1] === true ? undefined : step[1]);
  });
  return seen;
}

const posts = f => f.requests.filter(r => r.method === 'POST');
const ctlOn = (dry) => ({enabled: true, dry_run: !!dry, airtime_auto: false, steer_auto: false});

test('with control disabled no button is drawn and the control box is hidden', async () => {
  const f = {state: fx.fullState()};
  const {page} = await open(f);
  assert.equal(await page.$$eval('button[data-act]', b => b.length), 0);
  assert.equal(await page.isVisible('#ctl'), false);
  // switching control on at run time draws them
  f.state = fx.fullState({control: ctlOn(true)});
  await page.waitForFunction(() => document.querySelectorAll('button[data-act]').length > 0);
  const labels = await page.$$eval('button[data-act]', b => b.map(e => e.textContent));
  assert.equal(labels.length, 8);
  assert.ok(labels.every(l => l.endsWith(' (dry-run)')), labels.join('|'));
  assert.equal(await page.textContent('#ctl'), 'control enabled · dry-run');
  await page.close();
});

test('confirm, token prompt, post, toast; a 401 forgets the token and the next click asks again', async () => {
  const f = {state: fx.fullState({control: ctlOn(false)})};
  let reply = [200, {ok: true, output: 'scan started on wlan0'}];
  f.control = () => reply;
  const {page, problems} = await open(f);
  const script = [['confirm', false]];
  const seen = dialogs(page, script);
  const scan = 'button[data-act*="\\"scan\\""]';

  // cancelled confirmation: nothing is sent, no token asked
  await page.click(scan);
  await page.waitForTimeout(300);
  assert.equal(seen.length, 1);
  assert.equal(seen[0].message, 'Triggering a scan makes the AP leave its channel briefly and may disturb clients.\n\n{"action":"scan","iface":"wlan0"}');
  assert.equal(posts(f).length, 0);

  // accepted: the token is asked once, stored, and sent with the JSON body
  script.push(['confirm', true], ['prompt', 'tok-12345678']);
  await page.click(scan);
  await page.waitForSelector('#toast:not([hidden])');
  assert.deepEqual(seen.slice(1).map(d => [d.type, d.message]), [
    ['confirm', seen[0].message], ['prompt', 'Control token (as in --control-token-file):']]);
  const p1 = posts(f)[0];
  assert.equal(p1.path, '/api/control');
  assert.equal(p1.headers['x-token'], 'tok-12345678');
  assert.equal(p1.headers['content-type'], 'application/json');
  assert.equal(p1.body, '{"action":"scan","iface":"wlan0"}');
  assert.equal(await page.textContent('#toast'), 'scan started on wlan0');
  assert.equal(await page.$eval('#toast', e => e.classList.contains('bad')), false);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mt7996tok')), 'tok-12345678');

  // second action: no prompt; the endpoint refuses the token
  reply = [401, {error: 'bad or missing X-Token', ok: false}];
  script.push(['confirm', true]);
  await page.click('#air button[data-act]');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('failed'));
  assert.equal(seen.length, 4);
  assert.equal(posts(f)[1].body, '{"action":"set_airtime","iface":"wlan0","mac":"aa:bb:cc:00:00:02","weight":128}');
  assert.equal(await page.textContent('#toast'), 'failed: bad or missing X-Token');
  assert.equal(await page.$eval('#toast', e => e.classList.contains('bad')), true);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mt7996tok')), null);

  // so the next click prompts again; an empty output toasts "ok"
  reply = [200, {ok: true, output: ''}];
  script.push(['confirm', true], ['prompt', 'right-token']);
  await page.click('#steer button[data-act]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'ok');
  assert.deepEqual(seen.slice(4).map(d => d.type), ['confirm', 'prompt']);
  assert.equal(posts(f)[2].headers['x-token'], 'right-token');
  assert.equal(posts(f)[2].body, '{"action":"btm","iface":"wlan0","mac":"aa:bb:cc:00:00:02","neighbor":"02:00:00:00:01:02,0x0000,137,1,15"}');

  // a reply that is not JSON
  reply = [502, '<html>proxy error</html>'];
  script.push(['confirm', true]);
  await page.click(scan);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'failed: bad response');
  // the browser itself logs the two refused requests; nothing else may show up
  assert.deepEqual(problems.filter(p => !/Failed to load resource: .* (401|502)/.test(p)), []);
  await page.close();
});

test('dry-run confirmation text; an unreachable endpoint shows no toast; the toast hides itself', async () => {
  const f = {state: fx.fullState({control: ctlOn(true)})};
  const {page} = await open(f, {init: () => sessionStorage.setItem('mt7996tok', 'stored-token')});
  const script = [['confirm', true]];
  const seen = dialogs(page, script);
  await page.route(/\/api\/control/, r => r.abort());
  await page.click('#plan .card button[data-act]');
  await page.waitForTimeout(500);
  assert.equal(seen.length, 1, 'the stored token is used without a prompt');
  assert.equal(seen[0].message, 'Switches this link with hostapd chan_switch; clients may briefly disconnect.\n\n' +
    '{"action":"chan_switch","iface":"wlan0","link":1,"freq":5180,"center1":5210,"bandwidth":80,"punct":4}' +
    '\n\n(dry-run: nothing will be changed)');
  assert.equal(await page.isVisible('#toast'), false);
  // The toast timer: a new message restarts it, the box hides 9 s after the
  // last. The look 8 s after the second message is timed by the page itself,
  // so a slow test machine cannot move it past the 9 s.
  await page.evaluate(() => { toast('one'); });
  await page.waitForTimeout(1000);
  const at8 = await page.evaluate(() => new Promise(done => {
    toast('two', true);
    setTimeout(() => { const t = document.getElementById('toast'); done([!t.hidden, t.textContent]); }, 8000);
  }));
  assert.deepEqual(at8, [true, 'two']);
  await page.waitForFunction(() => document.getElementById('toast').hidden, null, {timeout: 3000});
  await page.close();
});

test('tabs follow the fragment, the buttons and the stored choice', async () => {
  const f = {state: fx.fullState()};
  const shown = p => p.evaluate(() => [!document.getElementById('tab-live').hidden, !document.getElementById('tab-history').hidden,
    location.hash, document.getElementById('btn-history').getAttribute('aria-selected')]);
  let {page} = await open(f, {hash: '#nonsense'});
  assert.deepEqual(await shown(page), [true, false, '#live', 'false']);
  await page.click('#btn-history');
  assert.deepEqual(await shown(page), [false, true, '#history', 'true']);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mt7996tab')), 'history');
  await page.evaluate(() => { location.hash = '#live'; });
  await page.waitForFunction(() => !document.getElementById('tab-live').hidden);
  assert.deepEqual(await shown(page), [true, false, '#live', 'false']);
  await page.evaluate(() => { location.hash = '#history'; });
  await page.waitForFunction(() => !document.getElementById('tab-history').hidden);
  // a reload without fragment shows the stored tab (same session)
  await page.goto(srv.url);
  await page.waitForFunction(() => document.getElementById('host').textContent === 'ap-lab');
  assert.deepEqual(await shown(page), [false, true, '#history', 'true']);
  // showing the history tab fetches its tier; back on live the sparklines are redrawn
  assert.ok(f.requests.some(r => r.search === '?tier=1m&cover=1&keys=agg:,chan:'));
  await page.close();
});

test('the range and grouping of each view survive a reload; unreadable settings are ignored', async () => {
  const f = {state: fx.fullState()};
  const {page} = await open(f, {hash: '#history'});
  const pressed = () => page.$$eval('#histCharts .seg button[aria-pressed="true"]', b => b.map(e => e.textContent));
  assert.deepEqual(await pressed(), ['24 h', 'By band']);
  const before = f.requests.length;
  await page.click('#histCharts .seg button:text("7 days")');
  await page.click('#histCharts .seg button:text("By station")');
  assert.deepEqual(await pressed(), ['7 days', 'By station']);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('mt7996ui:history'))), {range: 2, group: 'sta'});
  const tiers = f.requests.slice(before).map(r => r.search).filter(s => s.startsWith('?tier='));
  assert.ok(tiers.includes('?tier=10m&cover=1&keys=agg:,chan:') && tiers.includes('?tier=1m&cover=1&keys=agg:,chan:'),
    'a range change fetches its tier and the finer one at once');
  assert.ok(tiers.includes('?tier=10m&cover=1&keys=agg:,chan:,sta:*:*:*:*:*:*:tx,sta:*:*:*:*:*:*:rx'),
    'grouping by station fetches the client series at once');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('host').textContent === 'ap-lab');
  assert.deepEqual(await pressed(), ['7 days', 'By station']);
  // the live view keeps its own settings
  assert.deepEqual(await page.$$eval('#liveCharts .seg button[aria-pressed="true"]', b => b.map(e => e.textContent)), ['10 min', 'By band']);
  for (const bad of ['{"range":1.5,"group":"x"}', '{"range":9}', 'not json', '[1]']) {
    await page.evaluate(v => localStorage.setItem('mt7996ui:history', v), bad);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('host').textContent === 'ap-lab');
    assert.deepEqual(await pressed(), ['24 h', 'By band'], bad);
  }
  await page.close();
});

test('with storage refused the page still works and simply forgets', async () => {
  const f = {state: fx.fullState({control: ctlOn(false)})};
  f.control = () => [200, {ok: true, output: 'done'}];
  const refuse = () => {
    for (const name of ['localStorage', 'sessionStorage']) {
      Object.defineProperty(window, name, {get() { throw new DOMException('refused', 'SecurityError'); }});
    }
  };
  const {page, problems} = await open(f, {init: refuse, hash: '#history'});
  assert.equal(await page.isVisible('#tab-history'), true);
  await page.click('#histCharts .seg button:text("6 h")');
  await page.click('#btn-live');
  assert.equal(await page.isVisible('#tab-live'), true);
  assert.equal(await page.$$eval('#radios .radio', r => r.length), 4);
  // no token can be kept: every action asks for it
  const script = [['confirm', true], ['prompt', 'tok-12345678'], ['confirm', true], ['prompt', 'tok-12345678']];
  const seen = dialogs(page, script);
  await page.click('#steer button[data-act]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'done');
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click('#steer button[data-act]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'done');
  assert.deepEqual(seen.map(d => d.type), ['confirm', 'prompt', 'confirm', 'prompt']);
  assert.deepEqual(problems, []);
  await page.close();
});

test('dark scheme tokens, and the light theme attribute overriding it', async () => {
  const f = {state: fx.fullState()};
  const {page, problems} = await open(f);
  await page.emulateMedia({colorScheme: 'dark'});
  const tokens = () => page.evaluate(() => ['--bg', '--card', '--accent', '--s2', '--other']
    .map(n => getComputedStyle(document.documentElement).getPropertyValue(n).trim()));
  assert.deepEqual(await tokens(), ['#0f1216', '#171b21', '#6b9bff', '#d95926', '#6b7480']);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 18, 22)');
  // the charts are redrawn in the new colours at once, not only at the next cycle
  await page.waitForFunction(() => hatchCache && hatchCache.color === '#2a303a', null, {timeout: 1500});
  await page.screenshot({path: h.artifact('live-dark.png')});
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.deepEqual(await tokens(), ['#f6f7f9', '#fff', '#2f6fed', '#eb6834', '#9aa3ad']);
  await page.emulateMedia({colorScheme: 'light'});
  assert.deepEqual(problems, []);
  await page.close();
});

test('a narrow window: nothing but the wide tables scrolls sideways', async () => {
  const f = {state: fx.fullState({control: ctlOn(false)})};
  const {page, problems} = await open(f, {viewport: {width: 360, height: 800}});
  await page.waitForTimeout(300);
  const m = await page.evaluate(() => ({
    doc: document.documentElement.scrollWidth,
    pad: getComputedStyle(document.querySelector('main')).paddingLeft,
    stas: (() => { const s = document.getElementById('stas').parentElement; return [s.scrollWidth, s.clientWidth]; })(),
    cards: [...document.querySelectorAll('.card')].map(c => c.getBoundingClientRect().right).filter(r => r > 361).length,
  }));
  assert.equal(m.doc, 360);
  assert.equal(m.pad, '10px');
  assert.ok(m.stas[0] > m.stas[1], 'the stations table scrolls inside its card');
  assert.equal(m.cards, 0, 'no card sticks out of the window');
  await page.screenshot({path: h.artifact('live-narrow.png'), fullPage: true});
  await page.setViewportSize({width: 1280, height: 900});
  assert.deepEqual(problems, []);
  await page.close();
});

test('the airtime actions lie inside their card, at 1280 px without sideways scrolling', async () => {
  for (const width of [1280, 360]) {
    const f = {state: fx.fullState({control: ctlOn(false)})};
    const {page, problems} = await open(f, {viewport: {width, height: 900}});
    await page.waitForSelector('#air button[data-act]');
    // On a narrow screen the table scrolls inside its card: bring the buttons
    // in. The table is rebuilt every cycle, so scrolling and measuring happen
    // in one task.
    const m = await page.evaluate(narrow => {
      if (narrow) document.querySelector('#air button[data-act]').scrollIntoView({block: 'nearest', inline: 'nearest'});
      const card = document.getElementById('air').closest('.card').getBoundingClientRect();
      const box = document.getElementById('air').parentElement;
      return {card: [card.left, card.right], table: [box.scrollWidth, box.clientWidth], doc: document.documentElement.scrollWidth,
        buttons: [...document.querySelectorAll('#air button[data-act]')].map(b => { const r = b.getBoundingClientRect(); return [r.left, r.right]; })};
    }, width < 600);
    assert.equal(m.buttons.length, 3);
    for (const [l, r] of m.buttons) assert.ok(l >= m.card[0] && r <= m.card[1], `${width} px: button ${l}..${r} inside the card ${m.card}`);
    if (width === 1280) assert.ok(m.table[0] <= m.table[1], `no sideways scrolling at ${width} px: ${m.table}`);
    assert.equal(m.doc, width, 'the page itself never scrolls sideways');
    assert.deepEqual(problems, []);
    await page.close();
  }
});
