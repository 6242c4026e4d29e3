#!/usr/bin/env python3
"""Writes a history file holding a year of hourly points, for load tests of
the large "/api/history?tier=1h" answer.

Every series of the "1h" tier is full: 8,760 consecutive slots ending at the
current hour, so the whole year is restored at start. The series are the
tx and rx rates of --clients stations (two series each), named like the
daemon names them. 30 clients (60 series) make an answer of about 12.5 MB,
10 clients (20 series) about 4.2 MB.

With --every-tier the "1m" and "10m" tiers are full as well (1,440 and
4,320 slots ending at the current slot), and with --cover every slot also
carries the seconds it stands for, as the daemon writes them: what a busy
access point holds after a year. 128 clients with both make a file of about
60 MB.

Usage: make_history.py OUT [--clients 30] [--seed 1] [--every-tier] [--cover]
"""

import argparse
import json
import random
import time

TIERS = (("1m", 60.0, 1440), ("10m", 600.0, 4320), ("1h", 3600.0, 8760))


def series_values(rng, slots, decimals):
    # Slot averages in Mbit/s and a few empty slots.
    out = []
    level = rng.uniform(1000.0, 3000.0)
    for _ in range(slots):
        level = max(0.0, level + rng.uniform(-50.0, 50.0))
        out.append(None if rng.random() < 0.01 else round(level, decimals))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--every-tier", action="store_true")
    ap.add_argument("--cover", action="store_true")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    now = time.time()
    tiers = []
    for name, step, slots in TIERS:
        series = {}
        if name == "1h" or args.every_tier:
            start = int(now // step) - (slots - 1)
            for i in range(args.clients):
                mac = "02:00:00:00:%02x:%02x" % (i // 256, i % 256)
                for direction in ("rx", "tx"):
                    # The daemon keeps means to 0.01; the original year file
                    # had three decimals and stays as it was.
                    v = series_values(rng, slots, 2 if args.every_tier else 3)
                    s = {"start": start, "v": v}
                    if args.cover:
                        s["cover"] = [None if x is None else step for x in v]
                    series["sta:%s:%s" % (mac, direction)] = s
        tiers.append({"name": name, "secs": step, "series": dict(sorted(series.items())), "open": {}})
    doc = {"version": 1, "saved": now, "tiers": tiers}
    with open(args.out, "w") as f:
        json.dump(doc, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
