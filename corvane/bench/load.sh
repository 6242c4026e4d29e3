#!/usr/bin/env bash
# Load test of the JSON API on loopback: starts `corvane --demo --interval 0.2`
# (so the collector publishes five documents a second while requests run)
# and drives it with wrk. Prints requests per second, latency percentiles
# and the daemon's CPU time per request for "/api/state" at 1, 16 and 64
# connections (64 is what one peer address may hold) and for the live view
# of "/api/history" at 16 connections; where nginx is installed, the same
# bytes as "/api/state" from nginx for comparison. Then, unless STALL=0, runs
# idle_load.py: 2,000 idle and 300 slow connections held open while fresh
# clients time "/api/state", with the daemon's resident memory.
#
# Usage: corvane/bench/load.sh [path/to/corvane]   (or CORVANE_BIN=...)
# Environment: DURATION (wrk -d, default 10s), PORT (default: a free one),
#   DAEMON_CPUS and WRK_CPUS (taskset lists, e.g. 0-3 and 4-7, to keep the
#   two apart like a router and its clients), STALL=0 to skip the stall run,
#   SAMPLES (fresh requests during the stall run, default 200), NGINX=0 to
#   skip the comparison with nginx (run only where nginx is installed).
set -euo pipefail

BIN=${1:-${CORVANE_BIN:-build/corvane/corvane}}
DURATION=${DURATION:-10s}
HERE=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "load.sh: wrk is not installed" >&2; exit 2; }
[ -x "$BIN" ] || { echo "load.sh: no corvane program at $BIN" >&2; exit 2; }

if [ -z "${PORT:-}" ]; then
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18996)
fi
daemon_pin=()
wrk_pin=()
[ -n "${DAEMON_CPUS:-}" ] && daemon_pin=(taskset -c "$DAEMON_CPUS")
[ -n "${WRK_CPUS:-}" ] && wrk_pin=(taskset -c "$WRK_CPUS")

work=$(mktemp -d)
# taskset runs the program in its own place, so $! is the daemon itself.
"${daemon_pin[@]}" "$BIN" --demo --interval 0.2 --port "$PORT" 2>"$work/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 100); do
  grep -q "listening on" "$work/err" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
# Let the first ticks fill the document and the live series.
sleep 2

# User and system time of the daemon so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

base="http://127.0.0.1:$PORT"
printf '%-28s %6s %12s %10s %10s %10s %10s %8s\n' path conns req/s p50 p90 p99 cpu/req errors
run() {
  local path=$1 conns=$2 threads=$2
  [ "$threads" -gt 4 ] && threads=4
  local before after
  before=$(cpu_ticks)
  "${wrk_pin[@]}" wrk -t "$threads" -c "$conns" -d "$DURATION" --latency "$base$path" >"$work/out" 2>&1
  after=$(cpu_ticks)
  awk -v path="$path" -v conns="$conns" -v ticks="$((after - before))" -v hz="$hz" '
    /requests in/ { n = $1 }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
    /Non-2xx|Socket errors/ { err = err $0 }
    END {
      cpu = n > 0 ? sprintf("%.1fus", ticks * 1e6 / hz / n) : "-"
      printf "%-28s %6s %12s %10s %10s %10s %10s %8s\n", path, conns, rps, p50, p90, p99, cpu, (err == "" ? "0" : "yes")
    }
  ' "$work/out"
  if grep -q "Non-2xx\|Socket errors" "$work/out"; then grep "Non-2xx\|Socket errors" "$work/out" >&2; fi
}

run /api/state 1
run /api/state 16
run /api/state 64
run /api/history 16

bytes=$(curl -s "$base/api/state" | wc -c)
hist=$(curl -s "$base/api/history" | wc -c)
echo "document sizes: /api/state $bytes bytes, /api/history $hist bytes; $(nproc) CPUs${DAEMON_CPUS:+, daemon on $DAEMON_CPUS}${WRK_CPUS:+, wrk on $WRK_CPUS}"

# The same bytes as "/api/state" from nginx, when it is installed, for a
# yardstick: wrk at 16 connections against a static copy of the document
# with the daemon's headers, nginx with as many workers as the daemon has
# event loops.
if [ "${NGINX:-1}" != 0 ] && command -v nginx >/dev/null; then
  mkdir -p "$work/nginx/www/api"
  curl -s "$base/api/state" >"$work/nginx/www/api/state"
  nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  loops=$(nproc); [ "$loops" -gt 4 ] && loops=4
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $loops;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  # The document stays open between requests, as the daemon's stays in memory.
  open_file_cache max=16;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/www;
    location = /api/state {
      default_type application/json;
      add_header Cache-Control no-store;
      add_header Content-Security-Policy "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'";
      add_header X-Content-Type-Options nosniff;
    }
  }
}
CONF
  "${daemon_pin[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  npid=$!
  sleep 1
  for round in 1 2 3; do
    for who in corvane nginx; do
      url="$base/api/state"
      [ "$who" = nginx ] && url="http://127.0.0.1:$nport/api/state"
      "${wrk_pin[@]}" wrk -t 4 -c 16 -d "$DURATION" "$url" | awk -v who="$who" -v round="$round" \
        '/Requests\/sec:/ { printf "round %d %-8s %s req/s\n", round, who, $2 }'
    done
  done | tee "$work/vs"
  median() { awk -v who="$1" '$3 == who { print $4 }' "$work/vs" | sort -n | sed -n 2p; }
  awk -v c="$(median corvane)" -v n="$(median nginx)" \
    'BEGIN { if (n > 0) printf "/api/state against nginx (medians of 3): %.0f / %.0f req/s = %.2f\n", c, n, c / n }'
  kill "$npid" 2>/dev/null; wait "$npid" 2>/dev/null || true
fi

if [ "${STALL:-1}" != 0 ]; then
  echo "stalled clients:"
  "${wrk_pin[@]}" python3 "$HERE/idle_load.py" --port "$PORT" --pid "$pid" --idle 2000 --slow 300 \
    --samples "${SAMPLES:-200}"
fi
