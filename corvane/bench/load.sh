#!/usr/bin/env bash
# Load test of the JSON API on loopback: starts `corvane --demo --interval 0.2`
# (so the collector publishes five documents a second while requests run)
# and drives it with wrk. Prints requests per second and latency percentiles
# for "/api/state" at 1, 16 and 128 connections and for the live view of
# "/api/history" at 16 connections.
#
# Usage: corvane/bench/load.sh [path/to/corvane]   (or CORVANE_BIN=...)
# Environment: DURATION (wrk -d, default 10s), PORT (default: a free one).
set -euo pipefail

BIN=${1:-${CORVANE_BIN:-build/corvane/corvane}}
DURATION=${DURATION:-10s}
command -v wrk >/dev/null || { echo "load.sh: wrk is not installed" >&2; exit 2; }
[ -x "$BIN" ] || { echo "load.sh: no corvane program at $BIN" >&2; exit 2; }

if [ -z "${PORT:-}" ]; then
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18996)
fi

work=$(mktemp -d)
"$BIN" --demo --interval 0.2 --port "$PORT" 2>"$work/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT

for _ in $(seq 100); do
  grep -q "listening on" "$work/err" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
# Let the first ticks fill the document and the live series.
sleep 2

base="http://127.0.0.1:$PORT"
printf '%-28s %6s %12s %10s %10s %10s %10s\n' path conns req/s p50 p90 p99 errors
run() {
  local path=$1 conns=$2 threads=$2
  [ "$threads" -gt 4 ] && threads=4
  wrk -t "$threads" -c "$conns" -d "$DURATION" --latency "$base$path" >"$work/out" 2>&1
  awk -v path="$path" -v conns="$conns" '
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
    /Non-2xx|Socket errors/ { err = err $0 }
    END { printf "%-28s %6s %12s %10s %10s %10s %10s\n", path, conns, rps, p50, p90, p99, (err == "" ? "0" : "yes") }
  ' "$work/out"
  if grep -q "Non-2xx\|Socket errors" "$work/out"; then grep "Non-2xx\|Socket errors" "$work/out" >&2; fi
}

run /api/state 1
run /api/state 16
run /api/state 128
run /api/history 16

bytes=$(curl -s "$base/api/state" | wc -c)
hist=$(curl -s "$base/api/history" | wc -c)
echo "document sizes: /api/state $bytes bytes, /api/history $hist bytes; $(nproc) CPUs; wrk and corvane share them"
