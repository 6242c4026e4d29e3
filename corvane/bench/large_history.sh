#!/usr/bin/env bash
# Two builds of corvane side by side, each against the history a busy access
# point reaches in a year: 128 clients, every slot of every tier with its
# seconds (make_history.py --clients 128 --every-tier --cover: a file of some
# 56 MB, a "tier=1h&cover=1" answer of some 68 MB). Clients are LAN hosts:
# the script runs in a network namespace of its own, where 10.9.0.1 is the
# daemon's address and 10.9.0.11 and up are hosts (loopback addresses would
# count as one local peer). Each scenario gets a fresh daemon per build:
#   oom         under `ulimit -v 700000`, then 800000, four hosts ask for
#               the 1h answer at once: each answer, and the events about
#               failed ones
#   held        four hosts ask for three 1h answers each and never read;
#               another host's GET /api/events and small history answer
#   workers     seven hosts keep 16 requests each for answers of some 11 MB
#               in flight; another host's GET /api/events
#   writelimit  a host asks for the 1h answer and never reads: when the
#               daemon lets go of it
#   ticks       four hosts read the 1h answer again and again at
#               --interval 2, each at 25 MB/s (about what a LAN host pulls
#               through an access point) and then as fast as they can (the
#               daemon's CPUs saturated): the gaps between documents, GET
#               /api/state latency
#   save        a save every 15 s without clients: resident memory before
#               and at the peak
#   same        both builds at once on the same file: are the answers of
#               every route byte for byte the same
#
# The daemon runs on the CPUs in DAEMON_CPUS (default 0,1: about what an
# access point has to spare) and the clients on LOAD_CPUS (default 2-7), so
# that the clients' work does not count against the daemon's answers.
#
# Usage: corvane/bench/large_history.sh OLD NEW   (paths of two corvane programs)
# Environment: SCENARIOS (default: all, in the order above), DAEMON_CPUS,
#   LOAD_CPUS (empty: no pinning).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
OLD=$(realpath "${1:?usage: large_history.sh OLD NEW}")
NEW=$(realpath "${2:?usage: large_history.sh OLD NEW}")
SCENARIOS=${SCENARIOS:-oom held workers writelimit ticks save same}
DAEMON_CPUS=${DAEMON_CPUS-0,1}
LOAD_CPUS=${LOAD_CPUS-2-7}
pin() { if [ -n "$1" ]; then echo taskset -c "$1"; fi; }
if [ -z "${LARGE_HISTORY_NETNS:-}" ]; then
  exec env LARGE_HISTORY_NETNS=1 unshare --map-root-user --net "$0" "$OLD" "$NEW"
fi
ip link set lo up
for i in $(seq 1 40); do ip addr add "10.9.0.$i/32" dev lo; done
SERVER=10.9.0.1
PORT=8996
hosts() { local from=$1 n=$2 out="" i; for i in $(seq "$from" $((from + n - 1))); do out+="${out:+,}10.9.0.$i"; done; echo "$out"; }
PROBE=10.9.0.30

. "$HERE/daemon.sh"

echo "making the history (128 clients, every slot of every tier)"
python3 "$HERE/make_history.py" "$work/year.json" --clients 128 --every-tier --cover

# launch FILE PORT [wrapper...] BIN [options...]: a daemon on a fresh copy
# of the history; its process id in $pid. ready FILE waits for its banner.
launch() {
  local file=$1 port=$2
  shift 2
  cp "$work/year.json" "$file"
  # Emptied here, not by the background start: the previous daemon's
  # banner must not be taken for this one's.
  : >"$file.err"
  $(pin "$DAEMON_CPUS") "$@" --demo --bind "$SERVER" --port "$port" --history-file "$file" 2>"$file.err" &
  pid=$!
}
ready() {
  for _ in $(seq 300); do
    grep -q "listening on" "$1.err" && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$1.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "large_history.sh: the daemon did not start" >&2
  exit 1
}
start_daemon() {
  launch "$@"
  ready "$1"
}

load() {
  $(pin "$LOAD_CPUS") python3 "$HERE/abuse_load.py" "$@" --host "$SERVER" --port "$PORT" --probe-source "$PROBE" \
    --pid "$pid"
}

HOUR="/api/history?tier=1h&cover=1"
# 64 series of the 1h tier: clients 00 to 1f.
ELEVEN="/api/history?tier=1h&keys=sta:02:00:00:00:00:0,sta:02:00:00:00:00:1"

for scenario in $SCENARIOS; do
  echo "== $scenario"
  for which in old new; do
    bin=$OLD
    [ "$which" = new ] && bin=$NEW
    echo "-- $which: $bin"
    case $scenario in
      oom)
        # On every CPU: the address space a daemon takes at rest grows with
        # its threads (a stack and an allocator arena each).
        for limit in 700000 800000; do
          echo "ulimit -v $limit"
          DAEMON_CPUS= start_daemon "$work/h.json" "$PORT" bash -c "ulimit -v $limit; "'exec "$0" "$@"' "$bin" \
            --history-save 100000
          load concurrent --clients 4 --sources "$(hosts 11 4)" --target "$HOUR"
          stop_daemon
        done
        ;;
      held)
        start_daemon "$work/h.json" "$PORT" "$bin" --history-save 100000
        load heldsmall --clients 4 --per-host 3 --sources "$(hosts 11 4)" --target "$HOUR" --settle 5 \
          --seconds 25 --pause 0.5 --timeout 60 --small-target "/api/history?keys=agg:&since=0"
        ;;
      workers)
        start_daemon "$work/h.json" "$PORT" "$bin" --history-save 100000
        load workerflood --clients 7 --per-host 16 --sources "$(hosts 11 7)" --target "$ELEVEN" --settle 3 \
          --seconds 25 --pause 0.5 --timeout 60
        ;;
      writelimit)
        start_daemon "$work/h.json" "$PORT" "$bin" --history-save 100000
        load writelimit --source 10.9.0.11 --target "$HOUR" --timeout 60
        ;;
      ticks)
        start_daemon "$work/h.json" "$PORT" "$bin" --history-save 100000 --interval 2
        load ticks --clients 4 --sources "$(hosts 11 4)" --target "$HOUR" --seconds 40 --pause 0.05 --timeout 60 \
          --read-rate 25000000
        load ticks --clients 4 --sources "$(hosts 11 4)" --target "$HOUR" --seconds 40 --pause 0.05 --timeout 60
        ;;
      save)
        start_daemon "$work/h.json" "$PORT" "$bin" --history-save 15
        load savepeak --file "$work/h.json" --seconds 40
        ;;
      same)
        [ "$which" = old ] && continue
        # Started together: the oldest "1m" points of a file age out at
        # every minute, so both must read it within the same one.
        launch "$work/h2.json" $((PORT + 1)) "$OLD" --history-save 100000
        other=$pid
        launch "$work/h.json" "$PORT" "$NEW" --history-save 100000
        ready "$work/h.json"
        pid=$other ready "$work/h2.json"
        load compare --other-port $((PORT + 1)) --targets "/ /index.html $HOUR /api/history?tier=1h \
/api/history?tier=10m&keys=sta:02:00:00:00:00:0 /api/history?tier=1m&cover=1&keys=sta:02:00:00:00:00:1,sta:*:*:*:*:*:*:rx \
/api/history?tier=1h&keys=sta:02:00:00:00:00:7&since=0 /api/history?tier=2h /api/history?keys= /api/nope"
        kill "$other" 2>/dev/null || true
        wait "$other" 2>/dev/null || true
        ;;
      *)
        echo "large_history.sh: unknown scenario $scenario" >&2
        exit 2
        ;;
    esac
    stop_daemon
  done
done
