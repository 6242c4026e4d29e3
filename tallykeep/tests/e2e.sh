#!/usr/bin/env bash
# End-to-end tests of the real tallykeep binary. The kernel module is
# replaced by libtk_fakemod (preloaded), the lock is a real System V
# semaphore under a key of this test run's own (the preload maps the shared
# key onto it), removed again at the end.
# Usage: e2e.sh TALLYKEEP FAKEMOD SEMTOOL FIXTURES
# A cross build runs the programs through the emulator in $TEST_EMULATOR.
set -u
TK=$1 FAKE=$2 SEM=$3 FIX=$4
read -r -a EMU <<<"${TEST_EMULATOR:-}"
sem() { "${EMU[@]}" "$SEM" "$@"; }

# The fake module comes in through the dynamic loader, which a statically
# linked tallykeep does not have.
if [ -n "${TK_STATIC:-}" ]; then
  echo "skipped: $TK is statically linked, the fake module cannot be preloaded"
  exit 77
fi

PRELOAD=$FAKE
# In the sanitizer build the ASan runtime has to be the first object loaded.
if ldd "$TK" | grep -q libasan; then
  ASAN_RT=$(ldd "$TK" | awk '/libasan/ {print $3; exit}')
  if [ ! -f "$ASAN_RT" ]; then
    echo "skipped: ASan runtime of $TK not found, cannot preload the fake module"
    exit 77
  fi
  PRELOAD="$ASAN_RT $FAKE"
fi

KEY=$(printf '0x7e5%05x' $(( $$ & 0xfffff )))
W=$(mktemp -d)
trap 'sem "$KEY" rm; rm -rf "$W"' EXIT

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
# expect_eq NAME ACTUAL EXPECTED
expect_eq() {
  if [ "$2" == "$3" ]; then pass; else fail "$1"; diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    /'; fi
}
expect_file() { # NAME FILE EXPECTED-CONTENT (exact bytes)
  local got; got=$(cat "$2" 2>/dev/null; printf x); got=${got%x}
  expect_eq "$1" "$got" "$3"
}

# run ARGS...: runs tallykeep with the fake module; results in $W/rc,
# $W/out, $W/err. NOW (clock) and extra variables come from the caller; a
# run that hangs is killed after LIMIT seconds (rc 137). AS, when set, is the
# command that runs it as another user.
AS=()
run() {
  # timeout comes first: preloaded into it, the fake module of a foreign
  # build would only make the host's loader complain.
  "${AS[@]}" timeout -s KILL "${LIMIT:-120}" env TK_SEM_KEY="$KEY" TK_FAKE_STATE="$W/state" TK_FAKE_LOG="$W/log" \
      TK_FAKE_NOW="${NOW:-1700000000}" LD_PRELOAD="$PRELOAD" "${EMU[@]}" "$TK" "$@" >"$W/out" 2>"$W/err"
  echo $? >"$W/rc"
}
# run_bg ARGS...: the same in the background; $BG is tallykeep's own pid.
run_bg() {
  env TK_SEM_KEY="$KEY" TK_FAKE_STATE="$W/state" TK_FAKE_LOG="$W/log" \
      TK_FAKE_NOW="${NOW:-1700000000}" LD_PRELOAD="$PRELOAD" "${EMU[@]}" "$TK" "$@" >"$W/out" 2>"$W/err" &
  BG=$!
}
reset() { rm -rf "$W/state" "$W/log" "$W/dir"; sem "$KEY" rm; touch "$W/log"; }
rc() { cat "$W/rc"; }

# --- command line -----------------------------------------------------------
reset
for args in "" "save" "backup $W/dir" "SAVE $W/dir" "restore"; do
  # shellcheck disable=SC2086
  run $args
  expect_eq "usage rc [$args]" "$(rc)" 1
  expect_file "usage text [$args]" "$W/err" "usage: $TK save|restore <dir> [idfile]
"
  expect_file "usage stdout [$args]" "$W/out" ""
done
expect_eq "usage: no kernel exchange" "$(cat "$W/log")" ""
expect_eq "usage: no directory made" "$(test -e "$W/dir" && echo made)" ""

# --- missing id file: silent, status 0 ----------------------------------------
for cmd in save restore; do
  reset
  run "$cmd" "$W/dir" "$W/no-such-ids"
  expect_eq "missing idfile $cmd rc" "$(rc)" 0
  expect_file "missing idfile $cmd stderr" "$W/err" ""
  expect_eq "missing idfile $cmd: no exchange" "$(cat "$W/log")" ""
done

# --- an id file that is there but cannot be read: told, status 1 ---------------
mkdir "$W/ids.d"
for cmd in save restore; do
  reset
  run "$cmd" "$W/dir" "$W/ids.d"
  expect_eq "directory as idfile $cmd rc" "$(rc)" 1
  expect_file "directory as idfile $cmd stderr" "$W/err" "tallykeep: cannot read $W/ids.d: Is a directory
"
  expect_eq "directory as idfile $cmd: no exchange, no directory made" \
    "$(cat "$W/log"; test -e "$W/dir" && echo made)" ""
done

# Root reads whatever the permission bits say: it runs as nobody instead.
reset
printf 'lan\n' >"$W/locked"
chmod 000 "$W/locked"
if [ "$(id -u)" = 0 ]; then
  AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 711 "$W"
fi
run save
if [ "$(rc)" != 1 ] || ! grep -q '^usage:' "$W/err"; then
  echo "note: tallykeep cannot be run as another user here; the unreadable id file case is left out"
elif [ "${#AS[@]}" = 0 ] && [ -r "$W/locked" ]; then
  echo "note: the permission bits do not stop this user; the unreadable id file case is left out"
else
  run save "$W/dir" "$W/locked"
  expect_eq "unreadable idfile rc" "$(rc)" 1
  expect_file "unreadable idfile stderr" "$W/err" "tallykeep: cannot read $W/locked: Permission denied
"
fi
AS=()
chmod 700 "$W"

# --- clock threshold -----------------------------------------------------------
reset
cp "$FIX/state.txt" "$W/state"
NOW=1599999999 run save "$W/dir" "$FIX/ids.txt"
expect_eq "clock unset rc" "$(rc)" 0
expect_file "clock unset message" "$W/err" "tallykeep: clock not set, refusing to save
"
expect_eq "clock unset: nothing read, no directory" "$(cat "$W/log"; test -e "$W/dir" && echo made)" ""
NOW=1600000000 run save "$W/dir" "$FIX/ids.txt"
expect_eq "clock at threshold saves" "$(test -f "$W/dir/lan" && echo saved)" saved

# --- save: id file rules, file names, file format ------------------------------
reset
cp "$FIX/state.txt" "$W/state"
run save "$W/dir" "$FIX/ids.txt"
expect_eq "save rc" "$(rc)" 0
expect_file "save stdout empty" "$W/out" ""
# ids.txt: comment, empty line, blank line, "   lan" (leading blanks dropped),
# "guest/wifi", "lan " (trailing blank kept: a different table), "gone".
expect_file "save: tables asked, in file order, slash kept" "$W/log" "GET lan start=0 format=0
GET guest/wifi start=0 format=0
GET lan  start=0 format=0
GET gone start=0 format=0
"
expect_file "save: per-id messages" "$W/err" 'tallykeep: no counter for id "lan "
tallykeep: no counter for id "gone"
'
expect_file "save: counter file format" "$W/dir/lan" "1700000000     
2	192.168.1.10   	1234
10	2001:db8::1    	-5
10	fe80::1:2:3:4  	9223372036854775807
"
expect_file "save: slash becomes underscore, empty table" "$W/dir/guest_wifi" "1700000000     
"
expect_eq "save: no file for failed ids" "$(cd "$W/dir" && ls | tr '\n' ' ')" "guest_wifi lan "
expect_eq "save: directory mode 0755" "$(stat -c %a "$W/dir")" 755

# --- restore puts back what save took --------------------------------------------
cp "$W/state" "$W/state.saved"
rm -f "$W/state"
: >"$W/log"
run restore "$W/dir" "$FIX/ids.txt"
expect_eq "restore rc" "$(rc)" 0
expect_file "restore: silent for ids without a file" "$W/err" ""
expect_file "restore: requests" "$W/log" "SET lan total=3 first=0 n=3 format=0 mode=0 time=1700000000
SET guest/wifi total=0 first=0 n=0 format=0 mode=0 time=1700000000
"
expect_eq "restore: tables equal to the saved ones" "$(sort "$W/state")" "$(sort "$W/state.saved")"

# --- long lines and long ids -------------------------------------------------------
reset
A57=$(printf 'a%.0s' $(seq 57)); B13=$(printf 'b%.0s' $(seq 13))
P50=$(printf 'p%.0s' $(seq 50))
printf '%s%s\n%sX\n%sY\n' "$A57" "$B13" "$P50" "$P50" >"$W/ids"
: >"$W/state"
for id in "$A57" "$B13" "${P50}X" "${P50}Y"; do
  printf '%s\t2\t0a000001000000000000000000000000\t%d\n' "$id" "${#id}" >>"$W/state"
done
sed -i "s/^${P50}Y\t2\t0a000001/${P50}Y\t2\t0a000002/" "$W/state"
run save "$W/dir" "$W/ids"
expect_file "70-char line read as 57 + 13" "$W/log" "GET $A57 start=0 format=0
GET $B13 start=0 format=0
GET ${P50}X start=0 format=0
GET ${P50}Y start=0 format=0
"
# The file names are the first 50 characters: a57 -> 50 a's.
A50=${A57:0:50}
expect_eq "files of cut names" "$(cd "$W/dir" && ls | sort | tr '\n' ' ')" "$(printf '%s\n' "$A50" "$B13" "$P50" | sort | tr '\n' ' ')"
expect_eq "ids sharing 50 chars share a file (last one wins)" "$(tail -n1 "$W/dir/$P50" | cut -f2 | tr -d ' ')" "10.0.0.2"
: >"$W/log"
run restore "$W/dir" "$W/ids"
expect_eq "write request cuts the table name to 49, read keeps it whole" \
  "$(head -n1 "$W/log" | cut -d' ' -f2)" "${A57:0:49}"

# --- file cannot be written ---------------------------------------------------------
reset
cp "$FIX/state.txt" "$W/state"
touch "$W/plainfile"
printf 'lan\n' >"$W/ids"
run save "$W/plainfile" "$W/ids"
expect_eq "unwritable rc" "$(rc)" 1
expect_file "unwritable message" "$W/err" "tallykeep: cannot write $W/plainfile/lan: Not a directory
"

# --- a full target: the earlier save is kept, the failure told, other ids saved ------------
# "big" (300 addresses, about 9 KB) no longer fits where "lan" still does.
reset
{
  cat "$FIX/state.txt"
  awk 'BEGIN { for (i = 0; i < 300; i++) printf "big\t2\t0a01%02x%02x000000000000000000000000\t%d\n", int(i / 256), i % 256, i }'
} >"$W/state"
printf 'big\nlan\n' >"$W/ids"
run save "$W/dir" "$W/ids"
cp "$W/dir/big" "$W/big.before"
rm "$W/dir/lan"
# Files limited to 4 KiB, as on a full disk: writes beyond fail with EFBIG.
(trap '' XFSZ; ulimit -f 4; NOW=1700000100 run save "$W/dir" "$W/ids")
expect_eq "full target rc" "$(rc)" 1
expect_file "full target message" "$W/err" "tallykeep: cannot write $W/dir/big: File too large
"
expect_eq "full target: earlier save kept whole" "$(cmp -s "$W/dir/big" "$W/big.before" && echo same)" same
expect_eq "full target: no temporary file left, next id saved" "$(ls -A "$W/dir" | tr '\n' ' ')" "big lan "
expect_eq "full target: next id saved now" "$(head -c 10 "$W/dir/lan")" 1700000100

# A real full file system where one can be mounted: a tmpfs that holds the
# earlier files and nothing more.
mkdir "$W/small"
if unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs "$1"' _ "$W/small" 2>/dev/null; then
  cp "$W/dir/lan" "$W/lan.before"
  # shellcheck disable=SC2016
  unshare -rm bash -c '
    small=$1 W=$2; shift 2
    mount -t tmpfs -o size=64k tmpfs "$small" || exit 90
    cp "$W/big.before" "$small/big" && cp "$W/lan.before" "$small/lan" || exit 91
    dd if=/dev/zero of="$small/fill" bs=4k count=64 2>/dev/null
    "$@" save "$small" "$W/ids" >"$W/out" 2>"$W/err"
    echo $? >"$W/rc"
    cmp -s "$small/big" "$W/big.before" && cmp -s "$small/lan" "$W/lan.before" && echo same >"$W/small.same"
    ls -A "$small" >"$W/small.ls"' _ "$W/small" "$W" \
    env TK_SEM_KEY="$KEY" TK_FAKE_STATE="$W/state" TK_FAKE_LOG="$W/log" TK_FAKE_NOW=1700000200 \
      LD_PRELOAD="$PRELOAD" "${EMU[@]}" "$TK"
  expect_eq "full file system rc" "$(rc)" 1
  expect_file "full file system messages" "$W/err" "tallykeep: cannot write $W/small/big: No space left on device
tallykeep: cannot write $W/small/lan: No space left on device
"
  expect_eq "full file system: earlier saves kept whole" "$(cat "$W/small.same" 2>/dev/null)" same
  expect_eq "full file system: no temporary file left" "$(tr '\n' ' ' <"$W/small.ls" 2>/dev/null)" "big fill lan "
else
  echo "note: no tmpfs can be mounted here (unshare -rm); the full file system case is left out"
fi

# --- a link at the counter path is replaced, never followed --------------------------
reset
cp "$FIX/state.txt" "$W/state"
printf 'lan\n' >"$W/ids"
mkdir -p "$W/dir"
printf 'precious\n' >"$W/victim"
ln -s "$W/victim" "$W/dir/lan"
run save "$W/dir" "$W/ids"
expect_eq "link: rc" "$(rc)" 0
expect_eq "link: the link's target untouched" "$(cat "$W/victim")" precious
expect_eq "link: replaced by the counter file" "$(test -L "$W/dir/lan" || head -c 10 "$W/dir/lan")" 1700000000

# --- restore: chunked writes --------------------------------------------------------
mkfile() { # N -> counter file with N records
  awk -v n="$1" 'BEGIN { print "1650000000"; for (i = 0; i < n; i++) printf "2\t10.%d.%d.%d\t%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, i }'
}
reset
mkdir -p "$W/dir"
printf 't0\nt582\nt583\nt1200\n' >"$W/ids"
for n in 0 582 583 1200; do mkfile "$n" >"$W/dir/t$n"; done
run restore "$W/dir" "$W/ids"
expect_file "write requests: 0 / 582 / 583 / 1200 records" "$W/log" "SET t0 total=0 first=0 n=0 format=0 mode=0 time=1650000000
SET t582 total=582 first=0 n=582 format=0 mode=0 time=1650000000
SET t583 total=583 first=0 n=582 format=0 mode=0 time=1650000000
SET t583 total=583 first=582 n=1 format=0 mode=0 time=1650000000
SET t1200 total=1200 first=0 n=582 format=0 mode=0 time=1650000000
SET t1200 total=1200 first=582 n=582 format=0 mode=0 time=1650000000
SET t1200 total=1200 first=1164 n=36 format=0 mode=0 time=1650000000
"
expect_eq "1200 records arrive whole and in order" \
  "$(grep -c '^t1200' "$W/state") $(grep '^t1200' "$W/state" | tail -n1 | cut -f4)" "1200 1199"

# --- save: a table read in several replies ---------------------------------------------
: >"$W/log"
printf 't1200\n' >"$W/ids"
TK_FAKE_CHUNK=500 run save "$W/out-dir" "$W/ids"
expect_eq "read repeats with the received count as start" \
  "$(cut -d' ' -f3 "$W/log" | tr '\n' ' ')" "start=0 start=500 start=1000 "
expect_eq "chunked read saves every record" "$(diff <(tail -n +2 "$W/dir/t1200") <(tail -n +2 "$W/out-dir/t1200" | sed 's/ *\t/\t/g') && echo same)" same

# --- a module that announces more records than it delivers ---------------------------
# "lan" has 3 records and "guest/wifi" none; the module announces 5 of each.
reset
cp "$FIX/state.txt" "$W/state"
printf 'lan\nguest/wifi\n' >"$W/ids"
TK_FAKE_TOTAL=5 run save "$W/dir" "$W/ids"
expect_eq "short table: rc" "$(rc)" 1
expect_file "short table: told per id" "$W/err" 'tallykeep: cannot read id "lan": the module delivered fewer records than it announced
tallykeep: cannot read id "guest/wifi": the module delivered fewer records than it announced
'
expect_eq "short table: no counter file" "$(ls -A "$W/dir")" ""
expect_eq "short table: lock given back" "$(sem "$KEY" get)" 1

# --- garbage counter file restores an empty table with time 0 ---------------------------
reset
mkdir -p "$W/dir"
printf 'junk\n' >"$W/ids"
cp "$FIX/garbage.txt" "$W/dir/junk"
run restore "$W/dir" "$W/ids"
expect_file "garbage file: header-only request" "$W/log" "SET junk total=0 first=0 n=0 format=0 mode=0 time=0
"

# --- no raw socket (no privilege) ---------------------------------------------------------
reset
cp "$FIX/state.txt" "$W/state"
printf 'lan\nguest/wifi\n' >"$W/ids"
mkdir -p "$W/dir"; mkfile 2 >"$W/dir/lan"
TK_FAKE_NOSOCK=1 run save "$W/dir2" "$W/ids"
expect_eq "no socket: save rc" "$(rc)" 1
expect_file "no socket: save says why, per id" "$W/err" 'tallykeep: cannot read id "lan": raw socket: Operation not permitted
tallykeep: cannot read id "guest/wifi": raw socket: Operation not permitted
'
TK_FAKE_NOSOCK=1 run restore "$W/dir" "$W/ids"
expect_eq "no socket: restore rc" "$(rc)" 1
expect_file "no socket: restore says why" "$W/err" 'tallykeep: cannot restore id "lan": raw socket: Operation not permitted
'
expect_eq "no socket: nothing sent" "$(cat "$W/log")" ""
expect_eq "no socket: lock given back" "$(sem "$KEY" get)" 1

# --- a counter path that is no regular file is skipped, without waiting -------------------
reset
printf 'lan\nguest/wifi\nnext\n' >"$W/ids"
mkdir -p "$W/dir/guest_wifi"
mkfifo "$W/dir/lan"
mkfile 1 >"$W/dir/next"
LIMIT=20 run restore "$W/dir" "$W/ids"
expect_eq "FIFO and directory: rc" "$(rc)" 0
expect_file "FIFO and directory: skipped silently, next id restored" "$W/log" "SET next total=1 first=0 n=1 format=0 mode=0 time=1650000000
"

# --- out of memory: a table too large to hold -------------------------------------------------
reset
cp "$FIX/state.txt" "$W/state"
printf 'lan\n' >"$W/ids"
ASAN_OPTIONS="${ASAN_OPTIONS:-}:allocator_may_return_null=1" TK_FAKE_TOTAL=4294967295 \
  run save "$W/dir" "$W/ids"
expect_eq "allocation failure: status 1" "$(rc)" 1
expect_file "allocation failure: fixed line" "$W/err" "ERROR: MALLOC FAILURE!
"
expect_eq "allocation failure: lock not left taken" "$(sem "$KEY" get)" 1

# --- lock held by another client -------------------------------------------------------------
reset
cp "$FIX/state.txt" "$W/state"
printf 'lan\n' >"$W/ids"
mkdir -p "$W/dir"; mkfile 2 >"$W/dir/lan"
sem "$KEY" set 0
start=$(date +%s%N)
run restore "$W/dir" "$W/ids"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
expect_eq "busy lock: restore rc" "$(rc)" 1
expect_file "busy lock: restore message" "$W/err" 'tallykeep: cannot restore id "lan": counter lock busy
'
expect_eq "busy lock: gave up after about 5 s (took ${ms} ms)" "$([ "$ms" -ge 4800 ] && [ "$ms" -lt 30000 ] && echo ok)" ok
run save "$W/dir" "$W/ids"
expect_eq "busy lock: save rc" "$(rc)" 1
expect_file "busy lock: save message" "$W/err" 'tallykeep: cannot read id "lan": counter lock busy
'
expect_eq "busy lock: nothing exchanged, lock untouched" "$(cat "$W/log"; sem "$KEY" get)" 0

# --- signals -------------------------------------------------------------------------------------
# Waiting for someone else's lock: a signal ends the run without touching it.
run_bg restore "$W/dir" "$W/ids"
# Signal only once the handler is in place (SIGTERM is bit 15 of SigCgt).
for _ in $(seq 200); do
  cgt=$(awk '/^SigCgt/ {print $2}' "/proc/$BG/status" 2>/dev/null)
  [ -n "$cgt" ] && (( 0x$cgt & 0x4000 )) && break
  sleep 0.05
done
kill -TERM "$BG"
wait "$BG"; status=$?
expect_eq "SIGTERM while waiting: status 0, foreign lock kept" "$status $(sem "$KEY" get)" "0 0"

# Holding the lock mid-exchange: SIGINT gives it back.
sem "$KEY" set 1
: >"$W/log"
TK_FAKE_DELAY_MS=4000 run_bg restore "$W/dir" "$W/ids"
for _ in $(seq 200); do [ "$(sem "$KEY" get)" = 0 ] && break; sleep 0.05; done
kill -INT "$BG"
wait "$BG"; status=$?
expect_eq "SIGINT while holding: status 0, lock free, nothing written" \
  "$status $(sem "$KEY" get) $(wc -c <"$W/log")" "0 1 0"

# Killed outright while holding it: the kernel gives it back.
TK_FAKE_DELAY_MS=4000 run_bg restore "$W/dir" "$W/ids"
for _ in $(seq 200); do [ "$(sem "$KEY" get)" = 0 ] && break; sleep 0.05; done
taken=$(sem "$KEY" get)
kill -KILL "$BG"
{ wait "$BG"; } 2>/dev/null; status=$?
expect_eq "SIGKILL while holding: killed, lock free" "$taken $status $(sem "$KEY" get)" "0 137 1"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
