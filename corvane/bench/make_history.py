#!/usr/bin/env python3
"""Writes a history file holding a year of hourly points, for load tests of
the large "/api/history?tier=1h" answer.

Every series of the "1h" tier is full: 8,760 consecutive slots ending at the
current hour, so the whole year is restored at start. The series are the
tx and rx rates of --clients stations (two series each), named like the
daemon names them. 30 clients (60 series) make an answer of about 12.5 MB,
10 clients (20 series) about 4.2 MB.

With --all-tiers the "1m" and "10m" tiers are full as well (1,440 and 4,320
slots ending at the current minute and ten minutes), and with --cover every
slot also carries the seconds it stands for (the slot's length): what a busy
access point holds after a year. 128 clients so make a file of about 59 MB
and a "tier=1h&cover=1" answer of about 72 MB. Without them the file is the
same as ever for the same seed.

Usage: make_history.py OUT [--clients 30] [--seed 1] [--all-tiers] [--cover]
"""

import argparse
import json
import random
import time

HOUR_S = 3600.0
SLOTS = 8760
# The other tiers: (name, seconds per slot, slots).
SHORT_TIERS = [("1m", 60.0, 1440), ("10m", 600.0, 4320)]


def series_values(rng, slots=SLOTS):
    # Slot averages in Mbit/s with three decimals, and a
    # few empty slots.
    out = []
    level = rng.uniform(1000.0, 3000.0)
    for _ in range(slots):
        level = max(0.0, level + rng.uniform(-50.0, 50.0))
        out.append(None if rng.random() < 0.01 else round(level, 3))
    return out


def full_series(rng, now, secs, slots, cover):
    values = series_values(rng, slots)
    dense = {"start": int(now // secs) - (slots - 1), "v": values}
    if cover:
        dense["cover"] = [None if v is None else secs for v in values]
    return dense


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--all-tiers", action="store_true", help="fill the 1m and 10m tiers too")
    ap.add_argument("--cover", action="store_true", help="write the seconds of every slot")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    now = time.time()
    keys = []
    for i in range(args.clients):
        mac = "02:00:00:00:%02x:%02x" % (i // 256, i % 256)
        keys += ["sta:%s:%s" % (mac, direction) for direction in ("rx", "tx")]
    series = {key: full_series(rng, now, HOUR_S, SLOTS, args.cover) for key in keys}
    tiers = [
        {"name": "1m", "secs": 60.0, "series": {}, "open": {}},
        {"name": "10m", "secs": 600.0, "series": {}, "open": {}},
        {"name": "1h", "secs": HOUR_S, "series": dict(sorted(series.items())), "open": {}},
    ]
    if args.all_tiers:
        for tier, (name, secs, slots) in zip(tiers, SHORT_TIERS):
            tier["series"] = {key: full_series(rng, now, secs, slots, args.cover) for key in sorted(keys)}
    doc = {"version": 1, "saved": now, "tiers": tiers}
    with open(args.out, "w") as f:
        json.dump(doc, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
