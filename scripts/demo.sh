#!/usr/bin/env bash
# Runs Zentrolink from the folder ./demo, next to the Korvane simulator
# playing Korvane with a demo folder ./demo/korvane, and prints the address
# it serves. Creates what is missing (the Korvane folder, the settings file),
# keeps what exists; --port N (make demo PORT=N) sets the port. Ctrl-C stops
# both programs. Exits non-zero when either cannot start.
#
# Usage: scripts/demo.sh [--port N]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# ZL_DEMO_BUILD runs another build (the tests run the sanitizer builds).
build="${ZL_DEMO_BUILD:-$top/build/linux}"
# ZL_DEMO_DIR puts the demo elsewhere (the tests use their own folders).
demo="${ZL_DEMO_DIR:-$top/demo}"
korvane="$demo/korvane"

port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || { echo "zentrolink demo: --port needs a number" >&2; exit 2; }
            port=$2; shift 2 ;;
    *) echo "zentrolink demo: unknown argument: $1 (usage: scripts/demo.sh [--port N])" >&2; exit 2 ;;
  esac
done
if [ -n "$port" ]; then
  case "$port" in
    ''|*[!0-9]*) bad=1 ;;
    *) bad=$(( port < 1 || port > 65535 )) ;;
  esac
  if [ "$bad" = 1 ]; then
    echo "zentrolink demo: PORT=$port is not a port from 1 to 65535" >&2
    exit 2
  fi
fi
mkdir -p "$demo"

if [ ! -f "$korvane/Korvane.db" ]; then
  "$build/korvane-sim" init "$korvane"
  echo "Created the demo Korvane folder $korvane"
fi

settings="$demo/Zentrolink.ini"
if [ ! -f "$settings" ]; then
  # No user name: the demo opens without a login.
  printf 'HTTPPORT=%s\nDOCUMENTROOT=%s\nKORVANEPATH=%s\n' "${port:-18180}" "$top/htdocs" "$korvane" > "$settings"
  echo "Wrote $settings"
else
  if ! grep -q '^KORVANEPATH=' "$settings"; then
    printf 'KORVANEPATH=%s\n' "$korvane" >> "$settings"
    echo "Added KORVANEPATH to $settings"
  fi
  # A port asked for on the command line wins over the one kept from before.
  if [ -n "$port" ] && ! grep -qx "HTTPPORT=$port" "$settings"; then
    grep -v '^HTTPPORT=' "$settings" > "$settings.new" || true
    printf 'HTTPPORT=%s\n' "$port" >> "$settings.new"
    mv "$settings.new" "$settings"
    echo "Set HTTPPORT=$port in $settings"
  fi
fi

sim_pid=""
server_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
# Ctrl-C is how the demo is meant to end: a quiet end, not an error.
trap 'echo; echo "Stopped Zentrolink and the Korvane simulator."; exit 0' INT
trap 'exit 143' TERM

# The simulator reports "ready" once its window answers; change notices and
# tuner events follow on the same output.
sim_log="$demo/korvane-sim.log"
"$build/korvane-sim" run "$korvane" > "$sim_log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$sim_log" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "zentrolink demo: korvane-sim did not start:" >&2
    cat "$sim_log" >&2
    sim_pid=""
    exit 1
  fi
  sleep 0.1
done

# The address is the one the server says it listens on, not the one the
# settings were meant to give.
cd "$demo"
"$build/zentrolink" > >(while IFS= read -r line; do
  printf '%s\n' "$line"
  case "$line" in
    *" listening on port "*)
      # The line goes on after the number ("…port 18180, login on").
      port_served=${line##* listening on port }
      port_served=${port_served%%[!0-9]*}
      printf 'Open http://127.0.0.1:%s/\n' "$port_served"
      printf '(Ctrl-C stops Zentrolink and the Korvane simulator; simulator log: %s)\n' "$sim_log" ;;
  esac
done) &
server_pid=$!
status=0
wait "$server_pid" || status=$?
server_pid=""
if [ "$status" -ne 0 ]; then
  echo "zentrolink demo: Zentrolink ended with exit status $status (its reason is above)" >&2
fi
exit "$status"
