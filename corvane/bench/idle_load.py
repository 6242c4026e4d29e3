#!/usr/bin/env python3
"""Idle and slow clients against a running corvane, and what a fresh client
sees meanwhile.

An attacker process keeps IDLE connections that never send a byte and SLOW
connections that send one byte of a request head per second; every
connection the server closes is opened again at once, so the pressure
stays. The attack connections come from several loopback source addresses
(127.0.x.y, at most --per-address each), so that they count as many peers;
the probe connects from 127.0.0.1 and times GET /api/state, one fresh
connection per request, and prints the median, the 90th and 99th
percentile and the maximum, then the daemon's resident memory when --pid
is given.

Usage: idle_load.py --port P [--idle 2000] [--slow 300] [--samples 200]
                    [--ramp 5] [--timeout 60] [--pid PID]
"""

import argparse
import os
import resource
import selectors
import signal
import socket
import statistics
import sys
import time


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = need if hard == resource.RLIM_INFINITY else min(need, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def source_address(index, per_address, block):
    # block 1 for idle connections, 2 for slow ones; 127.0.0.1 stays the probe's.
    n = index // per_address
    return "127.%d.%d.%d" % (block, n // 250, n % 250 + 1)


class Attacker:
    HEAD = b"GET /api/state HTTP/1.1\r\nHost: load\r\nX-Slow: " + b"a" * 100000

    def __init__(self, port, idle, slow, per_address):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.slots = []  # (kind, index)
        for i in range(idle):
            self.slots.append(("idle", i))
        for i in range(slow):
            self.slots.append(("slow", i))
        self.per_address = per_address
        self.socks = {}  # slot -> (socket, bytes sent)
        self.reopened = 0

    def open(self, slot):
        kind, index = slot
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((source_address(index, self.per_address, 1 if kind == "idle" else 2), 0))
            s.connect_ex(("127.0.0.1", self.port))
        except OSError:
            s.close()
            return
        self.socks[slot] = [s, 0]
        self.sel.register(s, selectors.EVENT_READ, slot)

    def drop(self, slot):
        entry = self.socks.pop(slot, None)
        if entry:
            self.sel.unregister(entry[0])
            entry[0].close()

    def run(self):
        for slot in self.slots:
            self.open(slot)
        next_byte = time.monotonic() + 1.0
        while True:
            timeout = max(0.0, next_byte - time.monotonic())
            for key, _ in self.sel.select(timeout):
                slot = key.data
                try:
                    data = key.fileobj.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    # The server let go of this one: take its place again.
                    self.drop(slot)
                    self.open(slot)
                    self.reopened += 1
            if time.monotonic() >= next_byte:
                next_byte += 1.0
                for slot, entry in list(self.socks.items()):
                    if slot[0] != "slow":
                        continue
                    s, sent = entry
                    try:
                        if s.send(self.HEAD[sent:sent + 1]) == 1:
                            entry[1] += 1
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        self.drop(slot)
                        self.open(slot)
                        self.reopened += 1


def probe_once(port, timeout):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=("127.0.0.1", 0))
    try:
        s.settimeout(timeout)
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    finally:
        s.close()
    took = time.perf_counter() - t0
    if not got.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("unexpected reply: %r" % got[:40])
    return took


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def established(port):
    # Connections the server side holds open, from /proc/net/tcp.
    count = 0
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[1].endswith(want) and parts[3] == "01":
                count += 1
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--slow", type=int, default=300)
    ap.add_argument("--per-address", type=int, default=50)
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--ramp", type=float, default=5.0, help="seconds between opening the attack and probing")
    ap.add_argument("--timeout", type=float, default=60.0, help="limit for one probe request")
    ap.add_argument("--pid", type=int, help="the daemon, for its resident memory")
    args = ap.parse_args()

    limit = raise_fd_limit(args.idle + args.slow + 256)
    if limit < args.idle + args.slow + 64:
        sys.exit("idle_load.py: descriptor limit %d is too low" % limit)

    rss_before = rss_kib(args.pid) if args.pid else None
    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        Attacker(args.port, args.idle, args.slow, args.per_address).run()
        os._exit(0)
    try:
        time.sleep(args.ramp)
        held = established(args.port)
        rss_during = rss_kib(args.pid) if args.pid else None
        times, failures = [], 0
        for _ in range(args.samples):
            try:
                times.append(probe_once(args.port, args.timeout))
            except (OSError, RuntimeError) as e:
                failures += 1
                print("probe failed: %s" % e, file=sys.stderr)
        if args.pid:
            rss_during = max(rss_during, rss_kib(args.pid))
    finally:
        os.kill(child, signal.SIGTERM)
        os.waitpid(child, 0)

    print("attack: %d idle + %d slow connections (%d established server-side at probe start)"
          % (args.idle, args.slow, held))
    if times:
        times.sort()
        ms = [t * 1000.0 for t in times]
        pct = lambda p: ms[min(len(ms) - 1, int(p * len(ms)))]
        print("fresh GET /api/state: %d ok, %d failed; median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms"
              % (len(ms), failures, statistics.median(ms), pct(0.90), pct(0.99), ms[-1]))
    else:
        print("fresh GET /api/state: all %d failed" % failures)
    if args.pid:
        print("daemon resident memory: %.1f MiB before the attack, %.1f MiB with it"
              % (rss_before / 1024.0, rss_during / 1024.0))


if __name__ == "__main__":
    main()
