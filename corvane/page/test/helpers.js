'use strict';
// Shared pieces of the browser tests: Debian's Chromium through
// playwright-core, the page served with the daemon's fixed headers, fixture
// documents, and a recorder for console errors and CSP violations.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const net = require('node:net');
const {spawn} = require('node:child_process');
const {chromium} = require('playwright-core');

const PAGE_FILE = path.join(__dirname, '..', 'index.html');
const ARTIFACTS = path.join(__dirname, 'artifacts');
const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'";
const FIXED_HEADERS = {
  'Cache-Control': 'no-store',
  'Content-Security-Policy': CSP,
  'X-Content-Type-Options': 'nosniff',
};

const CHROME_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// One browser per test file; each test takes a fresh page (and, where it
// matters, a fresh context) from it.
async function launch(opts) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROME_FLAGS,
    viewport: {width: 1280, height: 900},
    locale: 'en-US',
    timezoneId: 'UTC',
    ...(opts || {}),
  });
  const close = async () => {
    await ctx.close().catch(() => {});
    fs.rmSync(dir, {recursive: true, force: true});
  };
  return {ctx, close};
}

// Records everything that would show a fault on the page: uncaught errors,
// console errors and Content-Security-Policy violations.
async function watch(page) {
  const problems = [];
  page.on('pageerror', e => problems.push('pageerror: ' + e.message));
  page.on('console', m => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', e => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  Object.defineProperty(problems, 'csp', {value: async () => page.evaluate(() => window.__csp || [])});
  return problems;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

// Serves the page exactly as the daemon does ("/" and "/index.html" with the
// fixed headers). API paths answer 404 unless a test intercepts them, or a
// handler is given (used as the stand-in daemon when no binary is built).
async function pageServer(api) {
  const body = fs.readFileSync(PAGE_FILE);
  const srv = http.createServer((req, res) => {
    const p = req.url.split('?')[0];
    if (req.method === 'GET' && (p === '/' || p === '/index.html')) {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', ...FIXED_HEADERS});
      res.end(body);
      return;
    }
    if (api && api(req, res)) return;
    res.writeHead(404, {'Content-Type': 'text/plain', ...FIXED_HEADERS});
    res.end('not found\n');
  });
  await new Promise(r => srv.listen(0, '127.0.0.1', r));
  // Closing ends the connections the browser keeps open, rather than waiting
  // for them to go idle.
  return {url: `http://127.0.0.1:${srv.address().port}/`,
    close: () => new Promise(r => { srv.close(r); srv.closeAllConnections(); })};
}

function sendJSON(route, obj, status) {
  return route.fulfill({status: status || 200, headers: {'Content-Type': 'application/json', ...FIXED_HEADERS},
    body: typeof obj === 'string' ? obj : JSON.stringify(obj)});
}

// The series of a history map that one of the selectors of a "keys" item
// picks (comma-separated; an empty item selects nothing), or the whole map
// when the query has no such item. As the daemon does: a selector is a key
// prefix, unless one of its ':'-separated fields is "*", which makes it the
// shape of whole keys with "*" for any one non-empty field.
function picks(sel, key) {
  const want = sel.split(':');
  if (!want.includes('*')) return key.startsWith(sel);
  const got = key.split(':');
  return got.length === want.length && want.every((w, i) => w === '*' ? got[i] !== '' : got[i] === w);
}
function filterKeys(map, keys) {
  if (keys === null) return map;
  const selectors = keys.split(',').filter(p => p !== '');
  const out = {};
  for (const k of Object.keys(map)) if (selectors.some(p => picks(p, k))) out[k] = map[k];
  return out;
}

// As the daemon answers "since": each series' newest points back to the
// first one at or before that time.
function newerThan(map, since) {
  if (since === null) return map;
  const out = {};
  for (const [k, pts] of Object.entries(map)) {
    let i = pts.length;
    while (i > 0 && pts[i - 1][0] > since) i--;
    out[k] = pts.slice(i);
  }
  return out;
}

// Tier points without the seconds they stand for, as the daemon answers a
// client that does not ask for them.
function withoutCover(map) {
  const out = {};
  for (const [k, pts] of Object.entries(map)) out[k] = pts.map(p => Array.isArray(p) && p.length > 2 ? p.slice(0, 2) : p);
  return out;
}

// Intercepts the API of a page. `fx` holds the current answers and may be
// changed by the test between cycles: state, history (raw), tiers {name: map,
// points [t, v] or [t, v, seconds]},
// events (array), control (function(request) -> [status, body]), tick (run
// before each state document is sent), and for large fixtures historyText,
// the raw history already rendered, and tierDelay (ms before each tier
// answer, as a busy daemon gives it). The history
// routes honour "keys" and "since" as the daemon does, unless
// `fx.ignoreKeys` plays an older daemon that sends every point of every
// series, or `fx.ignoreSince` one that sends every point of the series
// asked for (the tests that change points the page already holds, which a
// daemon never does, need that). Each request is recorded with the size of
// its answer body.
async function routeApi(page, fx) {
  fx.requests = [];
  await page.route(/\/api\//, async route => {
    const req = route.request();
    const u = new URL(req.url());
    const rec = {method: req.method(), path: u.pathname, search: u.search, headers: req.headers(),
      body: req.postData(), at: Date.now(), bytes: 0};
    fx.requests.push(rec);
    const send = (obj, status) => {
      const body = typeof obj === 'string' ? obj : JSON.stringify(obj);
      rec.bytes = Buffer.byteLength(body);
      return sendJSON(route, body, status);
    };
    if (u.pathname.endsWith('/api/state')) {
      if (fx.tick) fx.tick();
      return send(fx.state);
    }
    if (u.pathname.endsWith('/api/history')) {
      const tier = u.searchParams.get('tier');
      if (tier !== null && fx.tierDelay) await new Promise(r => setTimeout(r, fx.tierDelay));
      const map = tier === null ? fx.history || {} : (fx.tiers && fx.tiers[tier]) || {};
      const keys = fx.ignoreKeys ? null : u.searchParams.get('keys');
      const since = fx.ignoreKeys || fx.ignoreSince ? null : u.searchParams.get('since');
      if (keys === null && since === null && fx.historyText && map === fx.history) return send(fx.historyText);
      const got = newerThan(filterKeys(map, keys), since === null ? null : Number(since));
      return send(u.searchParams.get('cover') === '1' ? got : withoutCover(got));
    }
    if (u.pathname.endsWith('/api/events')) {
      const since = Number(u.searchParams.get('since') || 0);
      return send((fx.events || []).filter(e => e.id > since));
    }
    if (u.pathname.endsWith('/api/control')) {
      const [status, body] = fx.control ? fx.control(req) : [403, {error: 'control is disabled (start with --allow-control)', ok: false}];
      return send(body, status);
    }
    return route.fulfill({status: 404, body: 'not found\n'});
  });
}

// The real daemon on a free port (or the given one), in demo mode unless the
// arguments name an iw stand-in (standInAp); null only when no daemon binary
// is named, and an error when the named one does not come up serving the
// page, so that a broken start never passes unnoticed. `kill` ends it at
// once, as a power cut would; `signal` sends it another signal (SIGSTOP,
// SIGCONT); `exited` resolves when it has gone.
async function startDaemon(extraArgs, env, fixedPort) {
  const bin = process.env.CORVANE_BIN;
  if (!bin || !fs.existsSync(bin)) return null;
  const port = fixedPort || await freePort();
  // A cross-built daemon runs through the emulator named in TEST_EMULATOR.
  const cmd = [...(process.env.TEST_EMULATOR || '').split(/\s+/).filter(Boolean), bin];
  const source = (extraArgs || []).includes('--iw') ? [] : ['--demo'];
  const child = spawn(cmd[0], [...cmd.slice(1), ...source, '--bind', '127.0.0.1', '--port', String(port), ...(extraArgs || [])],
    {stdio: ['ignore', 'ignore', 'pipe'], env: {...process.env, ...(env || {})}});
  let stderr = '';
  child.stderr.on('data', d => { stderr += d; });
  const url = `http://127.0.0.1:${port}/`;
  const stop = () => { if (child.exitCode === null) child.kill('SIGTERM'); };
  const kill = () => { if (child.exitCode === null) child.kill('SIGKILL'); };
  const signal = sig => { if (child.exitCode === null) child.kill(sig); };
  const exited = new Promise(r => { if (child.exitCode !== null) r(); else child.on('exit', () => r()); });
  let why = 'no answer within 20 s';
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) {
      why = `it ended with status ${child.exitCode}`;
      break;
    }
    try {
      const r = await fetch(url + 'api/state');
      const page = await fetch(url);
      const text = await page.text();
      if (r.ok && page.ok && text.includes('mt7996 Monitor') && text.includes('ChartView')) {
        return {url, port, stop, kill, signal, exited, stderr: () => stderr, real: true};
      }
      why = `it answered ${r.status}/${page.status} without the page`;
      break;
    } catch (e) {
      await new Promise(r => setTimeout(r, 100));
    }
  }
  stop();
  throw new Error(`corvane did not start (${why}): ${stderr}`);
}

// An access point for the daemon to sample instead of the demo: the iw
// stand-in (tests/fakes/page_iw) with the given clients, each [mac, tx, rx]
// in Mbit/s (and optionally the share of station dumps that list it, as
// [.., every]), moving their counters at exactly those rates; `sleep` makes
// every station dump take that many seconds. `args` and `env` go to
// startDaemon; `clients` replaces the list while the daemon runs; `busy`
// makes every station dump fail while it is on.
function standInAp(clients, sleep) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-ap-'));
  const write = list => {
    fs.writeFileSync(path.join(dir, 'clients.new'), list.map(c => c.join(' ') + '\n').join(''));
    fs.renameSync(path.join(dir, 'clients.new'), path.join(dir, 'clients'));
  };
  write(clients);
  const iw = path.join(__dirname, '..', '..', 'tests', 'fakes', 'page_iw');
  return {
    args: ['--iw', iw, '--any-driver', '--no-netlink', '--no-kmsg', '--hostapd-cli', '/bin/false'],
    env: {PAGE_IW_DIR: dir, ...(sleep ? {PAGE_IW_SLEEP: String(sleep)} : {})},
    clients: write,
    busy: on => { if (on) fs.writeFileSync(path.join(dir, 'busy'), ''); else fs.rmSync(path.join(dir, 'busy'), {force: true}); },
    remove: () => fs.rmSync(dir, {recursive: true, force: true}),
  };
}

// A wall clock for the daemon that a test steps: the preloaded library adds
// the offset in seconds held in a file to every reading of it. Null where
// the library cannot reach the daemon (not built, or the daemon runs under
// an emulator). `set` replaces the offset, which the daemon sees within
// 20 ms.
function steppedClock(offset) {
  const lib = process.env.CORVANE_CLOCK_PRELOAD;
  if (!lib || !fs.existsSync(lib) || process.env.TEST_EMULATOR) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-clock-'));
  const file = path.join(dir, 'offset');
  const set = s => {
    fs.writeFileSync(file + '.new', String(s));
    fs.renameSync(file + '.new', file);
  };
  set(offset || 0);
  return {env: {LD_PRELOAD: lib, CORVANE_TEST_CLOCK: file}, set, remove: () => fs.rmSync(dir, {recursive: true, force: true})};
}

// Holds back the real daemon's answers to the tier requests of `page` for
// `slow.ms` milliseconds from the request (the test may change it as it
// goes), as a daemon busy rendering them would: each request goes to the
// daemon at once and is rendered whole, whether or not the page still
// waits when it is ready. Returns the record of every tier request: its
// query, when it was made (ms) and the bytes of the daemon's answer.
async function slowTiers(page, slow) {
  const asked = [];
  await page.route(/\/api\/history\?(?:.*&)?tier=/, async route => {
    const rec = {search: new URL(route.request().url()).search, at: Date.now(), bytes: 0};
    asked.push(rec);
    const due = rec.at + slow.ms;
    let res;
    try {
      res = await route.fetch();
      rec.bytes = (await res.body()).length;
    } catch (e) {
      await route.abort().catch(() => {});
      return;
    }
    if (due > Date.now()) await new Promise(r => setTimeout(r, due - Date.now()));
    // the page may have given the request up meanwhile
    await route.fulfill({response: res}).catch(() => {});
  });
  return asked;
}

function artifact(name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  return path.join(ARTIFACTS, name);
}

module.exports = {launch, watch, pageServer, routeApi, sendJSON, filterKeys, startDaemon, standInAp, steppedClock, slowTiers, artifact, freePort,
  CSP, FIXED_HEADERS};
