#!/usr/bin/env bash
# Hostile clients against `corvane --demo` holding a year of hourly history
# in 60 series (make_history.py; a "tier=1h" answer of about 12.5 MB), and
# what the daemon and other clients see meanwhile (abuse_load.py). Each
# scenario gets a daemon of its own:
#   flood      loopback clients ask for the 1h answer and close at once, for
#              5 s; fresh GET /api/state and /api/events timed during and
#              after (median, max)
#   lanflood   the same from one LAN address (ADDR), within its share
#   hold       64 clients from ADDR ask for the 1h answer and never read,
#              then 64 that each ask a query of their own; the daemon's
#              peak resident memory
#   keepalive  4,200 kept-alive loopback connections from one program, each
#              asking for /api/state every 9 s; a fresh client's wait
#   slowread   one client reads the 1h answer at 400 KB/s
#   save       the keepalive crowd against a daemon under `ulimit -n 4096`
#              saving every 10 s, then SIGTERM: were the saves written?
#
# Usage: corvane/bench/abuse.sh [path/to/corvane]   (or CORVANE_BIN=...)
# Environment: SCENARIOS (default: all, in the order above), ADDR (an
#   address of this host other than loopback; default: the first global
#   IPv4 address), PORT (default: a free one).
set -euo pipefail

BIN=${1:-${CORVANE_BIN:-build/corvane/corvane}}
HERE=$(cd "$(dirname "$0")" && pwd)
SCENARIOS=${SCENARIOS:-flood lanflood hold keepalive slowread save}
[ -x "$BIN" ] || { echo "abuse.sh: no corvane program at $BIN" >&2; exit 2; }
if [ -z "${ADDR:-}" ]; then
  ADDR=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }')
fi
if [ -z "${PORT:-}" ]; then
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
fi

. "$HERE/daemon.sh"

python3 "$HERE/make_history.py" "$work/year.json"

# start_daemon BIND [extra options...]: a daemon with a fresh copy of the
# history, listening on BIND:PORT; the command may start with a wrapper.
start_daemon() {
  local bind=$1
  shift
  cp "$work/year.json" "$work/h.json"
  # Emptied here, not by the background start: the previous daemon's
  # banner must not be taken for this one's.
  : >"$work/err"
  "$@" --demo --bind "$bind" --port "$PORT" --history-file "$work/h.json" 2>"$work/err" &
  pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$work/err" && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
    sleep 0.1
  done
  echo "abuse.sh: the daemon did not start" >&2
  exit 1
}

load() { python3 "$HERE/abuse_load.py" "$@" --port "$PORT" --pid "$pid"; }

for scenario in $SCENARIOS; do
  echo "== $scenario"
  case $scenario in
    flood)
      start_daemon 127.0.0.1 "$BIN" --history-save 100000
      load flood --seconds 5 --after 5
      ;;
    lanflood)
      [ -n "$ADDR" ] || { echo "no address of this host besides loopback; set ADDR"; continue; }
      start_daemon 0.0.0.0 "$BIN" --history-save 100000
      load flood --seconds 5 --after 5 --host "$ADDR" --source "$ADDR" --probe-host 127.0.0.1
      ;;
    hold)
      [ -n "$ADDR" ] || { echo "no address of this host besides loopback; set ADDR"; continue; }
      start_daemon "$ADDR" "$BIN" --history-save 100000
      # Spread over a few ticks, so that they cannot all share one answer;
      # then each with a query of its own, so that none is shared.
      load hold --clients 64 --seconds 10 --spread 0.1 --host "$ADDR" --source "$ADDR"
      stop_daemon
      start_daemon "$ADDR" "$BIN" --history-save 100000
      load hold --clients 64 --seconds 10 --distinct --host "$ADDR" --source "$ADDR"
      ;;
    keepalive)
      start_daemon 127.0.0.1 "$BIN" --history-save 100000
      load keepalive --clients 4200 --every 9 --samples 20 --pause 0.25 --timeout 60
      ;;
    slowread)
      start_daemon 127.0.0.1 "$BIN" --history-save 100000
      load slowread --rate 400000
      ;;
    save)
      start_daemon 127.0.0.1 bash -c 'ulimit -n 4096; exec "$0" "$@"' "$BIN" --history-save 10
      before=$(stat -c %Y "$work/h.json")
      load keepalive --clients 4200 --every 9 --samples 1 --settle 24 --timeout 5 >"$work/crowd" 2>&1 &
      crowd=$!
      sleep 22
      echo "descriptors open: $(ls "/proc/$pid/fd" | wc -l) (limit $(awk '/Max open files/ { print $4 }' "/proc/$pid/limits"))"
      periodic=$(stat -c %Y "$work/h.json")
      kill -TERM "$pid"
      status=0
      wait "$pid" || status=$?
      pid=
      echo "exit status after SIGTERM: $status"
      echo "history file written: at start $before, by the periodic saves $periodic, at SIGTERM $(stat -c %Y "$work/h.json")"
      echo "save failures printed: $(grep -c "cannot save" "$work/err" || true)"
      wait "$crowd" || true
      ;;
    *)
      echo "abuse.sh: unknown scenario $scenario" >&2
      exit 2
      ;;
  esac
  stop_daemon
done
