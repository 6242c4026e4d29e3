#!/usr/bin/env python3
"""Hostile clients against a running corvane, and what others see meanwhile.

Scenarios (one per run):

  flood      For --seconds, connect, send GET --target and close at once,
             again and again (an abandoned request each time). Meanwhile,
             and for --after seconds after it, two probes time fresh
             GET /api/state and GET /api/events, one fresh connection per
             request; their latencies are printed for requests started
             during the flood and after it.
  hold       --clients connections each send GET --target (with --distinct,
             each with a query of its own) and never read; the daemon's
             peak resident memory is sampled for --seconds.
  keepalive  --clients kept-alive connections, each sending GET /api/state
             every --every seconds and reading the reply; once all are open,
             fresh clients time GET /api/state (--samples of them).
  slowread   One client sends GET --target and reads the answer at --rate
             bytes per second; prints how much arrived and whether the
             answer was complete.

Attack connections come from --source (an address of this host); the probes
and fresh clients from --probe-source, to --probe-host. Give --pid for memory figures.

Usage: abuse_load.py SCENARIO --port P [--host H] [options]
"""

import argparse
import selectors
import signal
import socket
import statistics
import sys
import threading
import time

from idle_load import raise_fd_limit, rss_kib


def connect(args, source, timeout=None, host=None):
    host = host or args.host
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    if timeout is not None:
        s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect((host, args.port))
    return s


def request(target, close=True):
    return ("GET %s HTTP/1.1\r\nHost: load\r\n%s\r\n" % (target, "Connection: close\r\n" if close else "")).encode()


def read_reply(s):
    """Reads one reply framed by Content-Length or chunked encoding; returns
    (status, body length)."""
    buf = [b""]

    def need(enough):
        while not enough(buf[0]):
            chunk = s.recv(1 << 20)
            if not chunk:
                raise OSError("closed before the end of the reply")
            buf[0] += chunk

    need(lambda b: b"\r\n\r\n" in b)
    head, _, buf[0] = buf[0].partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        fields[k.strip().lower()] = v.strip()
    if fields.get(b"transfer-encoding", b"").lower() != b"chunked":
        length = int(fields.get(b"content-length", b"0"))
        need(lambda b: len(b) >= length)
        return status, length
    body = 0
    while True:
        need(lambda b: b"\r\n" in b)
        size_text, _, buf[0] = buf[0].partition(b"\r\n")
        size = int(size_text, 16)
        need(lambda b: len(b) >= size + 2)
        buf[0] = buf[0][size + 2:]
        body += size
        if size == 0:
            return status, body


def timed_get(args, target, timeout):
    t0 = time.perf_counter()
    s = connect(args, args.probe_source, timeout, args.probe_host)
    try:
        s.sendall(request(target))
        status, _ = read_reply(s)
    finally:
        s.close()
    if status != 200:
        raise RuntimeError("status %d" % status)
    return time.perf_counter() - t0


def summary(name, ms, failures):
    if not ms:
        return "%s: none answered, %d failed" % (name, failures)
    ms = sorted(ms)
    return "%s: %d answered, %d failed; median %.2f ms, max %.2f ms" % (
        name, len(ms), failures, statistics.median(ms), ms[-1])


def flood(args):
    stop_at = time.monotonic() + args.seconds
    sent = [0]

    def attacker():
        msg = request(args.target, close=False)
        while time.monotonic() < stop_at:
            try:
                s = connect(args, args.source)
                s.sendall(msg)
                s.close()
                sent[0] += 1
            except OSError:
                time.sleep(0.001)

    results = {}

    def probe(target):
        rows = []
        end = stop_at + args.after
        while time.monotonic() < end:
            started = time.monotonic()
            try:
                rows.append((started, timed_get(args, target, args.timeout) * 1000.0, True))
            except (OSError, RuntimeError) as e:
                rows.append((started, 0.0, False))
                print("probe %s failed: %s" % (target, e), file=sys.stderr)
            time.sleep(args.pause)
        results[target] = rows

    threads = [threading.Thread(target=attacker) for _ in range(args.attackers)]
    threads += [threading.Thread(target=probe, args=(t,)) for t in ("/api/state", "/api/events")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("flood: %d abandoned GET %s in %.0f s from %s" % (sent[0], args.target, args.seconds, args.source or "any"))
    for target in ("/api/state", "/api/events"):
        rows = results[target]
        during = [ms for started, ms, ok in rows if ok and started < stop_at]
        after = [ms for started, ms, ok in rows if ok and started >= stop_at]
        print("  " + summary("GET %s during" % target, during, sum(1 for r in rows if not r[2] and r[0] < stop_at)))
        print("  " + summary("GET %s after" % target, after, sum(1 for r in rows if not r[2] and r[0] >= stop_at)))


def hold(args):
    raise_fd_limit(args.clients + 64)
    before = rss_kib(args.pid) if args.pid else 0
    socks = []
    for i in range(args.clients):
        s = connect(args, args.source)
        # A small receive window, so that little of the answer leaves the
        # daemon's memory for the kernel's.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        target = args.target
        if args.distinct:
            target += ("&" if "?" in target else "?") + "n=%d" % i
        s.sendall(request(target, close=False))
        socks.append(s)
        if args.spread:
            time.sleep(args.spread)
    peak = before
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        if args.pid:
            peak = max(peak, rss_kib(args.pid))
        time.sleep(0.05)
    held = 0
    for s in socks:
        s.setblocking(False)
        try:
            held += 1 if s.recv(1, socket.MSG_PEEK) else 0
        except BlockingIOError:
            held += 1
        except OSError:
            pass
        s.close()
    print("hold: %d clients of GET %s%s that never read, from %s; %d still open after %.0f s"
          % (args.clients, args.target, " (each its own query)" if args.distinct else "", args.source or "any",
             held, args.seconds))
    if args.pid:
        print("  daemon resident memory: %.1f MiB before, peak %.1f MiB" % (before / 1024.0, peak / 1024.0))


def keepalive(args):
    raise_fd_limit(args.clients + 256)
    ready = threading.Event()
    stop = threading.Event()
    opened = [0]

    def crowd():
        sel = selectors.DefaultSelector()
        msg = request("/api/state", close=False)
        conns = {}
        for i in range(args.clients):
            try:
                s = connect(args, args.source)
            except OSError as e:
                print("crowd connection %d failed: %s" % (i, e), file=sys.stderr)
                continue
            s.setblocking(False)
            conns[s] = time.monotonic() + (i % 90) * args.every / 90.0
            sel.register(s, selectors.EVENT_READ)
            opened[0] += 1
        ready.set()
        while not stop.is_set():
            now = time.monotonic()
            for s, due in list(conns.items()):
                if due <= now:
                    try:
                        s.send(msg)
                    except OSError:
                        pass
                    conns[s] = now + args.every
            for key, _ in sel.select(0.05):
                try:
                    data = key.fileobj.recv(1 << 20)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    conns.pop(key.fileobj, None)
                    key.fileobj.close()
        for s in conns:
            s.close()

    t = threading.Thread(target=crowd)
    t.start()
    ready.wait()
    time.sleep(args.settle)
    ms, failures = [], 0
    for _ in range(args.samples):
        try:
            ms.append(timed_get(args, "/api/state", args.timeout) * 1000.0)
        except (OSError, RuntimeError) as e:
            failures += 1
            print("fresh client failed: %s" % e, file=sys.stderr)
        time.sleep(args.pause)
    stop.set()
    t.join()
    print("keepalive: %d kept-alive connections opened from %s, GET /api/state every %.0f s each"
          % (opened[0], args.source or "any", args.every))
    print("  " + summary("fresh GET /api/state", ms, failures))


def slowread(args):
    s = connect(args, args.source, args.timeout)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(request(args.target))
    got = b""
    started = time.monotonic()
    step = 0.05
    per_step = max(1, int(args.rate * step))
    while True:
        try:
            chunk = s.recv(per_step)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
        want_elapsed = len(got) / float(args.rate)
        lag = want_elapsed - (time.monotonic() - started)
        if lag > 0:
            time.sleep(lag)
    took = time.monotonic() - started
    head, _, body = got.partition(b"\r\n\r\n")
    complete = body.endswith(b"\r\n0\r\n\r\n")
    print("slowread: GET %s at %d bytes/s: %d bytes in %.1f s, %s"
          % (args.target, args.rate, len(got), took, "complete" if complete else "cut short"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=["flood", "hold", "keepalive", "slowread"])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--source", default="", help="address the attack connects from")
    ap.add_argument("--probe-source", default="", help="address fresh clients connect from")
    ap.add_argument("--probe-host", default="", help="address fresh clients connect to (default --host)")
    ap.add_argument("--target", default="/api/history?tier=1h")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--after", type=float, default=5.0)
    ap.add_argument("--attackers", type=int, default=2)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--spread", type=float, default=0.0, help="pause between hold connections")
    ap.add_argument("--distinct", action="store_true", help="hold: a different query for each connection")
    ap.add_argument("--every", type=float, default=9.0)
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--samples", type=int, default=50)
    ap.add_argument("--pause", type=float, default=0.05)
    ap.add_argument("--rate", type=int, default=400000)
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--pid", type=int)
    args = ap.parse_args()
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    {"flood": flood, "hold": hold, "keepalive": keepalive, "slowread": slowread}[args.scenario](args)


if __name__ == "__main__":
    main()
