'use strict';
// Fixture documents shaped like the daemon's: a state document with every
// panel populated, raw history and tier maps, and events.

const NOW = 1767225600; // a fixed daemon time (Unix seconds)

function rate(mbps, proto, mcs, nss, width) {
  return {raw: `${mbps} MBit/s`, mbps, mcs, nss, width, gi: null, proto};
}

function linkStats(o) {
  return Object.assign({
    addr: null, signal: null, signal_avg: null, chains: [], tx_rate: null, rx_rate: null,
    tx_bytes: null, rx_bytes: null, tx_pkts: null, rx_pkts: null, tx_retries: null, tx_failed: null,
    rx_drop: null, beacon_loss: null, inactive_ms: null, connected_s: null, authorized: null,
    expected_mbps: null, airtime_weight: null, tx_airtime_us: null, rx_airtime_us: null,
    mbps_tx: null, mbps_rx: null, retry_pct: null, snr: null,
  }, o);
}

function radio(o) {
  return Object.assign({
    iface: 'wlan0', phy: 'phy0', link: null, ssid: 'corvane-lab', kind: 'AP', freq: null, band: null,
    channel: null, width: null, center1: null, txpower: 20.0, addr: null, noise: -92, busy_pct: null,
    tx_pct: null, rx_pct: null, stations: 0, stations_unlinked: 0, history_key: null, eht: true,
  }, o);
}

function bins(freqs, primary, busy) {
  return freqs.map(f => ({freq: f, neighbors: busy.includes(f) ? 2 : 0, strongest: busy.includes(f) ? -61.0 : null,
    load: busy.includes(f) ? 0.9 : 0.0, busy: busy.includes(f), primary: f === primary}));
}

function fullState(over) {
  const radios = [
    radio({link: 0, freq: 2437, band: '2.4G', channel: 6, width: 20, center1: 2437, addr: '02:00:00:00:01:00',
      busy_pct: 41.5, tx_pct: 12.0, rx_pct: 9.5, stations: 1, stations_unlinked: 1, history_key: 'chan:wlan0:2437:busy'}),
    radio({link: 1, freq: 5180, band: '5G', channel: 36, width: 80, center1: 5210, addr: '02:00:00:00:01:01',
      busy_pct: 72.0, tx_pct: 30.0, rx_pct: 20.0, stations: 2, stations_unlinked: 1, history_key: 'chan:wlan0:5180:busy'}),
    radio({link: 2, freq: 5955, band: '6G', channel: 1, width: 320, center1: 6105, addr: '02:00:00:00:01:02',
      busy_pct: 8.0, tx_pct: 5.0, rx_pct: 1.0, stations: 1, stations_unlinked: 1, history_key: 'chan:wlan0:5955:busy'}),
    radio({iface: 'wlan1', phy: 'phy1', ssid: '', freq: 5745, band: '5G', channel: 149, width: 80, center1: 5775,
      txpower: null, noise: null, stations: 1}),
  ];
  const stations = [
    Object.assign({mac: 'aa:bb:cc:00:00:01', iface: 'wlan0', phy: 'phy0', mlo: true,
      links: [
        Object.assign({id: 1, freq: 5180, band: '5G', channel: 36}, linkStats({addr: 'aa:bb:cc:00:10:01', signal: -55,
          mbps_tx: 310.25, retry_pct: 2.5, snr: 37, tx_rate: rate(1729.4, 'be', 11, 2, 80)})),
        Object.assign({id: 2, freq: 5955, band: '6G', channel: 1}, linkStats({addr: 'aa:bb:cc:00:20:01', signal: -68,
          mbps_tx: 120.0, retry_pct: 4.0, snr: 24, tx_rate: rate(2882.4, 'be', 9, 2, 320)})),
      ]}, linkStats({signal: -55, snr: 37, mbps_tx: 430.25, mbps_rx: 22.4, retry_pct: 3.1, chains: [-57, -59],
      tx_rate: rate(1729.4, 'be', 11, 2, 80), connected_s: 3605, inactive_ms: 20, authorized: true, airtime_weight: 256})),
    Object.assign({mac: 'aa:bb:cc:00:00:02', iface: 'wlan0', phy: 'phy0', mlo: false,
      links: [Object.assign({id: 1, freq: 5180, band: '5G', channel: 36}, linkStats({signal: -66, snr: 26}))]},
    linkStats({signal: -66, snr: 26, mbps_tx: 55.0, mbps_rx: 3.0, retry_pct: 11.0, tx_rate: rate(480.4, 'ax', 7, 2, 80),
      connected_s: 120, inactive_ms: 300, authorized: false, airtime_weight: 64})),
    Object.assign({mac: 'aa:bb:cc:00:00:03', iface: 'wlan0', phy: 'phy0', mlo: false, links: []},
      linkStats({signal: -80, snr: null, mbps_tx: null, mbps_rx: null, retry_pct: null, tx_rate: null})),
    Object.assign({mac: 'aa:bb:cc:00:00:04', iface: 'wlan1', phy: 'phy1', mlo: false, links: []},
      linkStats({signal: -71, snr: 21, mbps_tx: 1.25, mbps_rx: 0.5, retry_pct: 0.0,
        tx_rate: rate(86.7, 'n', 0, 0, 20)})),
  ];
  const plan = {
    ts: NOW, scan_age_s: 42.4, notes: ['wlan0 link 1: 2 of 6 candidate channels were not scanned in the last 15 min and are not considered; scan to compare them'],
    links: [
      {iface: 'wlan0', link: 1, band: '5G', freq: 5180, channel: 36, width: 80, center1: 5210,
        bins: bins([5180, 5200, 5220, 5240], 5180, [5220]), clear_mhz: 40, current_score: 1.8,
        puncture: {bitmap: 4, bitmap_hex: '0x4', clear_before_mhz: 40, clear_after_mhz: 60, gain_mhz: 20, punctured_freqs: [5220]},
        puncture_note: null,
        candidates: [
          {freq: 5745, channel: 149, center1: 5775, width: 80, score: 0.2, dfs: false, neighbors: 0, current: false, scanned: true, reason: '0 neighbor BSS'},
          {freq: 5180, channel: 36, center1: 5210, width: 80, score: 1.8, dfs: false, neighbors: 2, current: true, scanned: true, reason: '2 neighbor BSS, strongest -61 dBm'},
          {freq: 5500, channel: null, center1: 5530, width: 80, score: 0.0, dfs: true, neighbors: 0, current: false, scanned: false, reason: 'not scanned in the last 15 min: neighbours unknown'},
        ],
        recommend: {freq: 5745, channel: 149, center1: 5775, width: 80, score: 0.2, dfs: false, neighbors: 0, current: false, scanned: true, reason: '0 neighbor BSS'}},
      {iface: 'wlan0', link: null, band: '6G', freq: 5955, channel: 1, width: 160, center1: 6025,
        bins: bins([5955, 5975, 5995, 6015, 6035, 6055, 6075, 6095], 5955, [5955]), clear_mhz: 20, current_score: 0.9,
        puncture: null, puncture_note: 'busy subchannels cannot be covered by a valid puncturing pattern (or the primary 20 MHz is busy)',
        candidates: [], recommend: null},
    ],
  };
  const airtime = [
    {mac: 'aa:bb:cc:00:00:02', iface: 'wlan0', share_pct: 66.7, mbps: 10.0, efficiency: 0.15, weight: null, suggested: 128,
      hog: true, throttled: false, reason: 'uses 67% of the airtime for 10.0 Mbit/s (0.15 Mbit/s per % vs 1.80 for the others)'},
    {mac: 'aa:bb:cc:00:00:05', iface: 'wlan0', share_pct: 20.0, mbps: 40.0, efficiency: 1.8, weight: 128, suggested: 128,
      hog: true, throttled: true, reason: 'uses 50% of the airtime'},
    {mac: 'aa:bb:cc:00:00:08', iface: 'wlan0', share_pct: 10.0, mbps: 1.0, efficiency: 0.1, weight: 256, suggested: 256,
      hog: true, throttled: false, reason: 'clamped'},
    {mac: 'aa:bb:cc:00:00:01', iface: 'wlan0', share_pct: 13.3, mbps: 20.0, efficiency: 1.8, weight: 64, suggested: 64,
      hog: false, throttled: true, reason: 'throttled by this daemon'},
    {mac: 'aa:bb:cc:00:00:06', iface: 'wlan0', share_pct: 0.0, mbps: 0.0, efficiency: null, weight: 256, suggested: 256,
      hog: false, throttled: false, reason: ''},
  ];
  const steering = [
    {mac: 'aa:bb:cc:00:00:02', iface: 'wlan0', from_link: 1, from_band: '5G', to_link: 2, to_band: '6G',
      reason: '5G link is 72% busy, 6G link only 8%; client SNR 34 dB, 802.11be', confidence: 'low',
      neighbor: '02:00:00:00:01:02,0x0000,137,1,15', cooldown_left_s: 0.0},
    {mac: 'aa:bb:cc:00:00:07', iface: 'wlan0', from_link: 0, from_band: '2.4G', to_link: 1, to_band: '5G',
      reason: '2.4G link is 80% busy, 5G link only 20%; client SNR 30 dB, 802.11ax', confidence: 'medium',
      neighbor: '02:00:00:00:01:01,0x0000,128,36,14', cooldown_left_s: 120.0},
  ];
  const hw = [{
    phy: 'phy0', readable: true,
    tx: [
      {phy: 'phy0', band: 0, attempts: 120000, success: 118000, per: 2, ba_miss: 17, amsdu: [500, 300, 100, 0], ampdu_len: [], ampdu_cnt: []},
      {phy: 'phy0', band: 1, attempts: 90000, success: 60000, per: 33, ba_miss: 4, amsdu: [10, 20, 30, 40], ampdu_len: [], ampdu_cnt: []},
    ],
    queues: [{queue: 'MAIN0', queued: 3, head: 10, tail: 13}],
    twt: [{wcid: 5, id: 1, flags: 'ta', exp: 10, mantissa: 512, duration: 255, tsf: 123456}],
    rdd: 'rdd0: enabled\nrdd1: cac running',
    dfs_hw_pattern: null,
  }];
  return Object.assign({
    ts: NOW, host: 'ap-lab', demo: false, interval: 0.5, errors: [],
    radios, stations, hw, plan, airtime, steering,
    control: {enabled: false, dry_run: false, airtime_auto: false, steer_auto: false},
  }, over || {});
}

function emptyState(over) {
  return Object.assign({ts: NOW, host: 'ap-empty', demo: false, interval: 0.5, errors: [], radios: [], stations: [], hw: [],
    plan: null, airtime: [], steering: [], control: {enabled: false, dry_run: false, airtime_auto: false, steer_auto: false}}, over || {});
}

// Raw per-poll series over the last `secs` seconds, one point every `step`.
function rawSeries(fn, secs, step, now) {
  const out = [];
  for (let t = (now || NOW) - secs + step; t <= (now || NOW); t += step) out.push([Math.round(t * 10) / 10, fn(t)]);
  return out;
}

const TIERS = [['1m', 60], ['10m', 600], ['1h', 3600]];

// What the daemon records of series sampled every `step` seconds from
// `from` to `to` (`series` maps a key to a function of the time giving its
// value, or null while it has none): per tier the points of the slots
// finished by `now`, each [slot centre, mean, seconds], the seconds being
// one step for each value but the first tick's; and the raw points of the
// last 300 ticks, each [time, value, seconds] likewise.
function recorded(series, from, to, step, now) {
  const tiers = {}, raw = {};
  for (const [name] of TIERS) tiers[name] = {};
  for (const [key, fn] of Object.entries(series)) {
    const open = TIERS.map(() => null);
    const flush = k => {
      const b = open[k];
      if (!b || (b.slot + 1) * TIERS[k][1] > now) return;
      (tiers[TIERS[k][0]][key] = tiers[TIERS[k][0]][key] || []).push(
        [Math.round(TIERS[k][1] * (b.slot + 0.5) * 10) / 10, Math.round(b.sum / b.n * 100) / 100, Math.round(b.secs * 10) / 10]);
    };
    for (let t = from; t <= to; t = Math.round((t + step) * 10) / 10) {
      const v = fn(t);
      if (v === null || v === undefined) continue;
      const secs = t === from ? 0 : step;
      if (to - t < 300 * step) (raw[key] = raw[key] || []).push([t, v, secs]);
      TIERS.forEach(([, slot], k) => {
        const b = Math.floor(t / slot);
        if (open[k] && open[k].slot !== b) { flush(k); open[k] = null; }
        if (!open[k]) open[k] = {slot: b, sum: 0, n: 0, secs: 0};
        open[k].sum += v; open[k].n++; open[k].secs += secs;
      });
    }
    TIERS.forEach((_, k) => flush(k));
  }
  return {tiers, raw};
}

function events(list) {
  return list.map((e, i) => Object.assign({id: i + 1, ts: NOW - 60 + i, level: 'info', kind: 'system', msg: 'event ' + (i + 1)}, e));
}

// A busy access point: `n` MLO clients on two links each, and the raw
// history the daemon keeps for them (300 points per series, one per poll of
// `step` seconds, at the tenths of a second the daemon writes), with the band
// totals and the channel series. `advance()` moves it one poll on, as the
// daemon's next tick would: every series gets a point and drops its oldest,
// and the state document takes the new time.
function bigAp(n, step) {
  step = step || 2;
  const hex = v => v.toString(16).padStart(2, '0');
  const stations = [];
  const history = {};
  const fns = {};
  const put = (key, fn) => { history[key] = rawSeries(fn, 300 * step, step, NOW - 0.7); fns[key] = fn; };
  for (let i = 0; i < n; i++) {
    const mac = `02:5a:00:00:${hex(i >> 8)}:${hex(i & 255)}`;
    const mbps = 5 + (i * 37) % 400;
    stations.push(Object.assign({mac, iface: 'wlan0', phy: 'phy0', mlo: true, links: [1, 2].map(id =>
      Object.assign({id, freq: id === 1 ? 5180 : 5955, band: id === 1 ? '5G' : '6G', channel: id === 1 ? 36 : 1},
        linkStats({signal: -50 - (i % 30), snr: 40 - (i % 30), mbps_tx: mbps / 2, retry_pct: 2.0})))},
    linkStats({signal: -50 - (i % 30), snr: 40 - (i % 30), mbps_tx: mbps, mbps_rx: mbps / 10, retry_pct: 2.0,
      tx_rate: rate(2882.4, 'be', 11, 2, 320), connected_s: 600 + i, inactive_ms: 10, authorized: true, chains: [-50, -52]})));
    const base = `sta:${mac}`;
    put(base + ':tx', t => Math.round((mbps + 30 * Math.sin(t / 7 + i)) * 100) / 100);
    put(base + ':rx', t => Math.round((mbps / 10 + 3 * Math.cos(t / 5 + i)) * 100) / 100);
    put(base + ':sig', t => -50 - (i % 30) - (Math.floor(t) % 3));
    put(base + ':snr', t => 40 - (i % 30) + (Math.floor(t) % 3));
    for (const id of [1, 2]) {
      put(`${base}:l${id}:tx`, t => Math.round((mbps / 2 + 15 * Math.sin(t / 9 + id)) * 100) / 100);
      put(`${base}:l${id}:sig`, t => -52 - (i % 30) - (Math.floor(t) % 2));
      put(`${base}:l${id}:snr`, t => 38 - (i % 30) + (Math.floor(t) % 2));
    }
  }
  for (const b of ['5G', '6G', 'MLD']) {
    put(`agg:${b}:tx`, t => Math.round((20000 + 3000 * Math.sin(t / 30)) * 100) / 100);
    put(`agg:${b}:rx`, t => Math.round((2000 + 300 * Math.cos(t / 30)) * 100) / 100);
  }
  for (const f of [2437, 5180, 5955]) {
    put(`chan:wlan0:${f}:busy`, t => 40 + (Math.floor(t) % 20));
    put(`chan:wlan0:${f}:tx`, t => 20 + (Math.floor(t) % 5));
    put(`chan:wlan0:${f}:rx`, t => 10 + (Math.floor(t) % 4));
  }
  const state = fullState({interval: step, stations, airtime: [], steering: []});
  let now = NOW - 0.7;
  const advance = () => {
    now = Math.round((now + step) * 10) / 10;
    for (const [k, fn] of Object.entries(fns)) {
      history[k].push([now, fn(now)]);
      history[k].shift();
    }
    state.ts = now;
  };
  return {state, history, advance};
}

module.exports = {NOW, fullState, emptyState, rawSeries, events, radio, linkStats, rate, bigAp, recorded};
