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

With a large history (make_history.py --every-tier --cover), each from LAN
addresses of this host (--sources, one per host; the probe from
--probe-source):

  concurrent  --clients hosts each ask --target once (a query of their own)
              at the same time; prints each status and size, and the error
              events about answers that failed.
  heldsmall   --clients hosts ask --per-host large --target answers each and
              never read them; for --seconds a probe host then times GET
              /api/events and GET --small-target, one after the other.
  workerflood --clients hosts each keep --per-host requests for --target in
              flight (a query of their own each time, read whole); for
              --seconds a probe host times GET /api/events.
  writelimit  One client asks for --target and never reads: how long after
              the first byte the daemon (--pid) lets go of the connection.
  ticks       --clients hosts read --target again and again for --seconds; a
              probe host times GET /api/state every --pause seconds and
              notes the time of each document: the gaps between ticks and
              the latency percentiles.
  savepeak    For --seconds, the resident memory of the daemon (--pid) and
              the saves of its history --file: the memory before the first
              save and the peak.
  compare     Each of --targets from the daemon on --port and from the one
              on --other-port: the same bytes or not.

Attack connections come from --source (an address of this host); the probes
and fresh clients from --probe-source, to --probe-host. Give --pid for memory figures.

Usage: abuse_load.py SCENARIO --port P [--host H] [options]
"""

import argparse
import hashlib
import json
import multiprocessing
import os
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


def fetch_whole(args, source, target, timeout=120.0, keep=False, rate=0):
    """GET with "Connection: close", read to the end (at `rate` bytes per
    second at most, when given): (status, body bytes, seconds, body or
    None). Bodies are counted, not parsed, unless kept."""
    t0 = time.perf_counter()
    s = connect(args, source, timeout)
    try:
        s.sendall(request(target))
        scratch = bytearray(64 << 10 if rate else 1 << 20)
        view = memoryview(scratch)
        head = bytearray()
        in_body = False
        size = 0
        body = bytearray() if keep else None
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            if rate:
                ahead = (size + n) / rate - (time.perf_counter() - t0)
                if ahead > 0:
                    time.sleep(ahead)
            if in_body:
                size += n
                if keep:
                    body += view[:n]
                continue
            head += view[:n]
            at = head.find(b"\r\n\r\n")
            if at < 0:
                continue
            in_body = True
            rest = bytes(head[at + 4:])
            del head[at + 4:]
            size += len(rest)
            if keep:
                body += rest
    finally:
        s.close()
    status = int(head.split(b" ", 2)[1]) if head else 0
    took = time.perf_counter() - t0
    if keep:
        body = dechunk(bytes(head), bytes(body))
        size = len(body)
    return status, size, took, body


def dechunk(head, raw):
    if b"transfer-encoding: chunked" not in head.lower():
        return raw
    out, pos = [], 0
    while True:
        eol = raw.index(b"\r\n", pos)
        size = int(raw[pos:eol], 16)
        out.append(raw[eol + 2:eol + 2 + size])
        pos = eol + 4 + size
        if size == 0:
            return b"".join(out)


def failed_answer_events(args):
    try:
        status, _, _, body = fetch_whole(args, args.probe_source, "/api/events?since=0", 30.0, keep=True)
    except OSError as e:
        return "events unreadable (%s)" % e
    if status != 200:
        return "events unreadable (status %d)" % status
    msgs = [e["msg"] for e in json.loads(body) if "answer failed" in e["msg"]]
    return "%d error events about failed answers%s" % (len(msgs), (": " + "; ".join(sorted(set(msgs)))) if msgs else "")


def percentile(ms, q):
    ms = sorted(ms)
    return ms[min(len(ms) - 1, int(round(q * (len(ms) - 1))))] if ms else float("nan")


def latencies(name, rows):
    """rows: (status or error text, ms)."""
    statuses = {}
    for st, _ in rows:
        statuses[st] = statuses.get(st, 0) + 1
    ok = [ms for st, ms in rows if st == 200]
    every = [ms for _, ms in rows]
    told = ", ".join("%s x%d" % (k, v) for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0])))
    return "%s: %d requests (%s); median %.0f ms, max %.0f ms; answered 200 within 2 s: %d" % (
        name, len(rows), told, percentile(every, 0.5), max(every) if every else float("nan"),
        sum(1 for ms in ok if ms <= 2000.0))


def timed_any(args, target, timeout):
    t0 = time.perf_counter()
    try:
        status, _, _, _ = fetch_whole(args, args.probe_source, target, timeout)
        return status, (time.perf_counter() - t0) * 1000.0
    except OSError as e:
        return type(e).__name__, (time.perf_counter() - t0) * 1000.0


def with_n(target, n):
    return target + ("&" if "?" in target else "?") + "n=%s" % n


def concurrent(args):
    sources = args.sources.split(",")[:args.clients]
    results = [None] * len(sources)

    def one(i):
        try:
            status, size, took, body = fetch_whole(args, sources[i], with_n(args.target, i), args.timeout, keep=True)
            text = body[:40].decode(errors="replace") if size <= 40 else ""
            results[i] = "%d, %.1f MB%s, %.1f s" % (status, size / 1e6, (" " + repr(text)) if text else "", took)
        except OSError as e:
            results[i] = "failed: %s" % e

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(sources))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("concurrent: %d hosts, GET %s at once" % (len(sources), args.target))
    for i, r in enumerate(results):
        print("  host %d: %s" % (i + 1, r))
    print("  " + failed_answer_events(args))


def heldsmall(args):
    raise_fd_limit(args.clients * args.per_host + 64)
    socks = []
    for i, source in enumerate(args.sources.split(",")[:args.clients]):
        for k in range(args.per_host):
            s = connect(args, source)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request(with_n(args.target, "%d-%d" % (i, k)), close=False))
            socks.append(s)
    time.sleep(args.settle)
    rows = {"/api/events": [], "small": []}
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        rows["/api/events"].append(timed_any(args, "/api/events?since=0", args.timeout))
        rows["small"].append(timed_any(args, args.small_target, args.timeout))
        time.sleep(args.pause)
    for s in socks:
        s.close()
    print("heldsmall: %d hosts x %d GET %s that never read" % (args.clients, args.per_host, args.target))
    print("  " + latencies("GET /api/events", rows["/api/events"]))
    print("  " + latencies("GET " + args.small_target, rows["small"]))


def loop_requests(args, source, tag, threads, end, counts):
    """In a process of its own, so that the probe's timing does not wait for
    the loopers' turn at the interpreter: `threads` loops asking for
    args.target (each time a query of its own with `tag`, unless tag is
    None) until `end`; the statuses counted in the shared `counts`."""
    def one(k):
        n = 0
        while time.time() < end:
            n += 1
            target = args.target if tag is None else with_n(args.target, "%s-%d-%d" % (tag, k, n))
            try:
                status, _, _, _ = fetch_whole(args, source, target, args.timeout, rate=args.read_rate)
            except OSError:
                status = 0
            with counts.get_lock():
                counts[min(status // 100, 5)] += 1

    workers = [threading.Thread(target=one, args=(k,)) for k in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()


def start_loopers(args, sources, threads, distinct, seconds):
    """One process per source; returns (processes, counts by status class,
    0 for errors)."""
    counts = multiprocessing.Array("l", 6)
    end = time.time() + seconds
    procs = [multiprocessing.Process(target=loop_requests,
                                     args=(args, src, "%d" % i if distinct else None, threads, end, counts))
             for i, src in enumerate(sources)]
    for p in procs:
        p.start()
    return procs, counts


def told_counts(counts):
    names = {0: "failed", 2: "2xx", 3: "3xx", 4: "4xx", 5: "5xx"}
    return ", ".join("%s x%d" % (names[i], counts[i]) for i in (2, 3, 4, 5, 0) if counts[i])


def workerflood(args):
    raise_fd_limit(args.clients * args.per_host + 64)
    sources = args.sources.split(",")[:args.clients]
    procs, counts = start_loopers(args, sources, args.per_host, True, args.settle + args.seconds)
    time.sleep(args.settle)
    rows = []
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        rows.append(timed_any(args, "/api/events?since=0", args.timeout))
        time.sleep(args.pause)
    for p in procs:
        p.join()
    print("workerflood: %d hosts x %d requests for GET %s in flight (each a query of its own); answers: %s" % (
        len(sources), args.per_host, args.target, told_counts(counts)))
    print("  " + latencies("GET /api/events", rows))


def socket_inode(local, remote):
    """The inode of the TCP socket local -> remote, both (ip, port)."""
    def hexaddr(ip, port):
        return "%s:%04X" % ("".join("%02X" % int(b) for b in reversed(ip.split("."))), port)
    want_local, want_remote = hexaddr(*local), hexaddr(*remote)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want_local and fields[2] == want_remote:
                return fields[9]
    return None


def holds(pid, inode):
    target = "socket:[%s]" % inode
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == target:
                return True
        except OSError:
            pass
    return False


def writelimit(args):
    s = connect(args, args.source)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    asked = time.monotonic()
    s.sendall(request(args.target))
    s.recv(1, socket.MSG_PEEK)
    first = time.monotonic()
    # Known once the daemon has taken the connection from its backlog.
    inode = socket_inode((args.host, args.port), s.getsockname())
    while holds(args.pid, inode) and time.monotonic() - first < args.timeout:
        time.sleep(0.05)
    let_go = time.monotonic()
    s.close()
    print("writelimit: GET %s, never read: first byte %.1f s after asking; the daemon let go of the connection "
          "%.1f s after the first byte (a cut connection lingers 1 s)" % (args.target, first - asked, let_go - first))


def ticks(args):
    sources = args.sources.split(",")[:args.clients]
    procs, counts = start_loopers(args, sources, 1, args.distinct, args.seconds)
    ms, seen, failures = [], [], 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        try:
            status, _, _, body = fetch_whole(args, args.probe_source, "/api/state", args.timeout, keep=True)
            ms.append((time.perf_counter() - t0) * 1000.0)
            ts = json.loads(body)["ts"]
            if not seen or seen[-1] != ts:
                seen.append(ts)
        except (OSError, ValueError):
            failures += 1
        time.sleep(args.pause)
    for p in procs:
        p.join()
    gaps = [b - a for a, b in zip(seen, seen[1:])]
    print("ticks: %d hosts reading GET %s again and again%s%s (%s in %.0f s)" % (
        len(sources), args.target, " (each a query of its own)" if args.distinct else "",
        " at %.0f MB/s each" % (args.read_rate / 1e6) if args.read_rate else " as fast as they can",
        told_counts(counts), args.seconds))
    print("  documents: %d; gap between ticks median %.2f s, max %.2f s" % (
        len(seen), percentile(gaps, 0.5), max(gaps) if gaps else float("nan")))
    print("  GET /api/state: %d answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        len(ms), failures, percentile(ms, 0.5), percentile(ms, 0.99), max(ms) if ms else float("nan")))


def savepeak(args):
    samples = []
    saves = []
    mtime = os.stat(args.file).st_mtime
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        samples.append((time.monotonic(), rss_kib(args.pid)))
        m = os.stat(args.file).st_mtime
        if m != mtime:
            saves.append(time.monotonic())
            mtime = m
        time.sleep(0.02)
    before = [kib for t, kib in samples if not saves or t < saves[0] - 3.0]
    base = statistics.median(before) if before else samples[0][1]
    peak = max(kib for _, kib in samples)
    print("savepeak: %d saves of %.1f MB in %.0f s; resident %.1f MiB before the first, peak %.1f MiB (+%.1f MiB)" % (
        len(saves), os.stat(args.file).st_size / 1e6, args.seconds, base / 1024.0, peak / 1024.0,
        (peak - base) / 1024.0))


def compare(args):
    other = argparse.Namespace(**vars(args))
    other.port = args.other_port
    print("compare: the answers of the daemons on ports %d and %d" % (args.port, args.other_port))
    for target in args.targets.split(" "):
        got = []
        for a in (args, other):
            status, size, _, body = fetch_whole(a, args.probe_source, target, args.timeout, keep=True)
            got.append((status, size, hashlib.sha256(body).hexdigest()))
        print("  %s %s (status %d, %d bytes)" % ("same" if got[0] == got[1] else "DIFFERENT", target,
                                                 got[0][0], got[0][1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=["flood", "hold", "keepalive", "slowread", "concurrent", "heldsmall",
                                         "workerflood", "writelimit", "ticks", "savepeak", "compare"])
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
    ap.add_argument("--distinct", action="store_true",
                    help="hold, ticks: a different query for each connection or request")
    ap.add_argument("--every", type=float, default=9.0)
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--samples", type=int, default=50)
    ap.add_argument("--pause", type=float, default=0.05)
    ap.add_argument("--rate", type=int, default=400000)
    ap.add_argument("--read-rate", type=int, default=0,
                    help="workerflood, ticks: bytes per second each connection reads at most (0: as fast as it can)")
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--pid", type=int)
    ap.add_argument("--sources", default="", help="LAN addresses of this host, one per client host")
    ap.add_argument("--per-host", type=int, default=1)
    ap.add_argument("--small-target", default="/api/history?keys=agg:&since=0")
    ap.add_argument("--file", default="")
    ap.add_argument("--other-port", type=int)
    ap.add_argument("--targets", default="")
    args = ap.parse_args()
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    {"flood": flood, "hold": hold, "keepalive": keepalive, "slowread": slowread, "concurrent": concurrent,
     "heldsmall": heldsmall, "workerflood": workerflood, "writelimit": writelimit, "ticks": ticks,
     "savepeak": savepeak, "compare": compare}[args.scenario](args)


if __name__ == "__main__":
    main()
