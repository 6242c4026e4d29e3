# Sourced by the bench scripts that run corvane in the background: a work
# directory ($work) and the daemon's process id ($pid), the daemon stopped
# and the directory removed when the script ends.
work=$(mktemp -d)
pid=
stop_daemon() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
trap 'stop_daemon; rm -rf "$work"' EXIT
