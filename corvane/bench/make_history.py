#!/usr/bin/env python3
"""Writes a history file holding a year of hourly points, for load tests of
the large "/api/history?tier=1h" answer.

Every series of the "1h" tier is full: 8,760 consecutive slots ending at the
current hour, so the whole year is restored at start. The series are the
tx and rx rates of --clients stations (two series each), named like the
daemon names them. 30 clients (60 series) make an answer of about 12.5 MB,
10 clients (20 series) about 4.2 MB.

Usage: make_history.py OUT [--clients 30] [--seed 1]
"""

import argparse
import json
import random
import time

HOUR_S = 3600.0
SLOTS = 8760


def series_values(rng):
    # Slot averages in Mbit/s with three decimals, and a
    # few empty slots.
    out = []
    level = rng.uniform(1000.0, 3000.0)
    for _ in range(SLOTS):
        level = max(0.0, level + rng.uniform(-50.0, 50.0))
        out.append(None if rng.random() < 0.01 else round(level, 3))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    now = time.time()
    start = int(now // HOUR_S) - (SLOTS - 1)
    series = {}
    for i in range(args.clients):
        mac = "02:00:00:00:%02x:%02x" % (i // 256, i % 256)
        for direction in ("rx", "tx"):
            series["sta:%s:%s" % (mac, direction)] = {"start": start, "v": series_values(rng)}
    tiers = [
        {"name": "1m", "secs": 60.0, "series": {}, "open": {}},
        {"name": "10m", "secs": 600.0, "series": {}, "open": {}},
        {"name": "1h", "secs": HOUR_S, "series": dict(sorted(series.items())), "open": {}},
    ]
    doc = {"version": 1, "saved": now, "tiers": tiers}
    with open(args.out, "w") as f:
        json.dump(doc, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
