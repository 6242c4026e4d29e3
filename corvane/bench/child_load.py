#!/usr/bin/env python3
"""What misbehaving outside tools cost the daemon, one build against another.

Runs each corvane given on the command line (for instance the old build and
the new one) against fake iw and hostapd_cli programs that misbehave the way
tools on an access point do, and prints, per scenario and program:

  loud-station-dump   "iw dev wlan0 station dump" writes a new line and 20 MB
                      to standard error on every poll and exits 1
  endless-iw-dev      "iw dev" streams NUL bytes without a line feed until
                      it is killed
  endless-survey      the same for "iw dev wlan0 survey dump" (zero bytes,
                      no line feed)
  hung-hostapd        hostapd_cli never answers; "iw dev" lists an AP MLD
                      with three links and a plain AP (--interval 2)

For the first three: the daemon's resident memory, the highest sample, the
last sample and the kernel's high-water mark (VmHWM), in MiB, and the bytes
that "/api/events" holds at the end. For hung-hostapd: the spacing of the
state documents (the seconds between two new "ts" values of "/api/state"),
and the events whose text names hostapd_cli.

Usage: child_load.py [--seconds 40] [--only NAME] CORVANE [CORVANE ...]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

AP = "phy#0\n\tInterface wlan0\n\t\tifindex 9\n\t\ttype AP\n" \
     "\t\tchannel 6 (2437 MHz), width: 20 MHz, center1: 2437 MHz\n"

MLD_AND_AP = (
    "phy#1\n\tInterface ap-mld0\n\t\tifindex 11\n\t\ttype AP\n\t\tMLD with links:\n"
    "\t\t - link ID  0 link addr 02:0c:43:26:60:10\n"
    "\t\t   channel 6 (2437 MHz), width: 20 MHz, center1: 2437 MHz\n"
    "\t\t - link ID  1 link addr 02:0c:43:26:60:11\n"
    "\t\t   channel 36 (5180 MHz), width: 160 MHz, center1: 5250 MHz\n"
    "\t\t - link ID  2 link addr 02:0c:43:26:60:12\n"
    "\t\t   channel 37 (6135 MHz), width: 320 MHz, center1: 6105 MHz\n"
    + AP)

# Each fake: (iw script, hostapd_cli script, poll interval).
SCENARIOS = {
    "loud-station-dump": ("""#!/bin/sh
case "$*" in
  dev) printf '%s' "$LISTING" ;;
  "dev wlan0 station dump")
    { date +%s.%N; head -c 20000000 /dev/zero | tr '\\0' e; echo; } >&2; exit 1 ;;
  event) exec sleep 600 ;;
esac
""", "#!/bin/sh\necho 'Failed to connect to hostapd' >&2; exit 255\n", "0.5", AP),
    "endless-iw-dev": ("""#!/bin/sh
case "$*" in
  dev) exec cat /dev/zero ;;
  event) exec sleep 600 ;;
esac
""", "#!/bin/sh\nexit 255\n", "0.5", AP),
    "endless-survey": ("""#!/bin/sh
case "$*" in
  dev) printf '%s' "$LISTING" ;;
  "dev wlan0 survey dump") exec cat /dev/zero ;;
  event) exec sleep 600 ;;
esac
""", "#!/bin/sh\nexit 255\n", "0.5", AP),
    "hung-hostapd": ("""#!/bin/sh
case "$*" in
  dev) printf '%s' "$LISTING" ;;
  event) exec sleep 600 ;;
esac
""", "#!/bin/sh\nexec sleep 600\n", "2", MLD_AND_AP),
}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def get(port, path, timeout=5):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.read()


def memory_mib(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(value.split()[0]) / 1024.0
    except OSError:
        pass
    return out


def run(binary, name, seconds):
    iw_text, cli_text, interval, listing = SCENARIOS[name]
    work = tempfile.mkdtemp(prefix="child-load-")
    iw = os.path.join(work, "iw")
    cli = os.path.join(work, "hostapd_cli")
    for path, text in ((iw, iw_text), (cli, cli_text)):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    port = free_port()
    env = dict(os.environ, LISTING=listing)
    for v in ("CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"):
        env.pop(v, None)
    daemon = subprocess.Popen(
        [binary, "--iw", iw, "--hostapd-cli", cli, "--any-driver", "--no-netlink", "--no-kmsg",
         "--debugfs", work, "--interval", interval, "--listen", "127.0.0.1:%d" % port],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    result = {"rss": [], "stamps": []}
    try:
        for _ in range(100):
            try:
                get(port, "/api/state")
                break
            except OSError:
                time.sleep(0.1)
        start = time.monotonic()
        last_ts = None
        next_memory = start
        while time.monotonic() - start < seconds:
            now = time.monotonic()
            if now >= next_memory:
                result["rss"].append(memory_mib(daemon.pid))
                next_memory += 0.5
            if name == "hung-hostapd":
                try:
                    ts = json.loads(get(port, "/api/state"))["ts"]
                    if ts != last_ts:
                        if last_ts is not None:
                            result["stamps"].append(time.monotonic())
                        last_ts = ts
                except (OSError, ValueError):
                    pass
            time.sleep(0.1)
        result["rss"].append(memory_mib(daemon.pid))
        try:
            events = get(port, "/api/events", timeout=30)
            result["events_bytes"] = len(events)
            result["hostapd_events"] = [e["msg"] for e in json.loads(events) if "hostapd_cli" in e["msg"]]
        except (OSError, ValueError):
            result["events_bytes"] = None
            result["hostapd_events"] = []
    finally:
        # The whole session: the old build leaves its children running.
        try:
            os.killpg(daemon.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        daemon.wait()
        shutil.rmtree(work, ignore_errors=True)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=40.0)
    ap.add_argument("--only", choices=sorted(SCENARIOS))
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    names = [args.only] if args.only else list(SCENARIOS)
    for name in names:
        print("== %s (%g s)" % (name, args.seconds))
        for binary in args.binaries:
            r = run(binary, name, args.seconds)
            rss = [m["VmRSS"] for m in r["rss"] if "VmRSS" in m]
            hwm = max((m.get("VmHWM", 0) for m in r["rss"]), default=0)
            if name == "hung-hostapd":
                gaps = [b - a for a, b in zip(r["stamps"], r["stamps"][1:])]
                spacing = ("%d documents, spacing min %.1f / median %.1f / max %.1f s"
                           % (len(r["stamps"]), min(gaps), statistics.median(gaps), max(gaps))) if gaps else \
                    "%d new documents" % len(r["stamps"])
                print("  %-45s %s; %d hostapd_cli events%s" % (
                    binary, spacing, len(r["hostapd_events"]),
                    (": " + r["hostapd_events"][0]) if r["hostapd_events"] else ""))
            else:
                print("  %-45s RSS max %.0f / last %.0f MiB, VmHWM %.0f MiB, /api/events %s bytes" % (
                    binary, max(rss, default=0), rss[-1] if rss else 0, hwm, r["events_bytes"]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
