#!/usr/bin/env bash
# Runs Zentrolink on http://127.0.0.1:18180/ from the folder ./demo, next to
# the Korvane simulator playing Korvane with a demo folder ./demo/korvane.
# Creates what is missing (the Korvane folder, the settings file), keeps what
# exists. Ctrl-C stops both programs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/linux"
demo="$top/demo"
korvane="$demo/korvane"
mkdir -p "$demo"

if [ ! -f "$korvane/Korvane.db" ]; then
  "$build/korvane-sim" init "$korvane"
  echo "Created the demo Korvane folder $korvane"
fi

settings="$demo/Zentrolink.ini"
if [ ! -f "$settings" ]; then
  # No user name: the demo opens without a login.
  printf 'HTTPPORT=18180\nDOCUMENTROOT=%s\nKORVANEPATH=%s\n' "$top/htdocs" "$korvane" > "$settings"
  echo "Wrote $settings"
elif ! grep -q '^KORVANEPATH=' "$settings"; then
  printf 'KORVANEPATH=%s\n' "$korvane" >> "$settings"
  echo "Added KORVANEPATH to $settings"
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
trap 'exit 130' INT TERM

# The simulator reports "ready" once its window answers; change notices and
# tuner events follow on the same output.
sim_log="$demo/korvane-sim.log"
"$build/korvane-sim" run "$korvane" > "$sim_log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do
  grep -q '^ready' "$sim_log" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "korvane-sim did not start:"; cat "$sim_log"
    sim_pid=""
    break
  fi
  sleep 0.1
done

cd "$demo"
"$top/build/linux/zentrolink" &
server_pid=$!
echo "Open http://127.0.0.1:18180/"
echo "(Ctrl-C stops Zentrolink and the Korvane simulator; simulator log: $sim_log)"
wait "$server_pid" || true
server_pid=""
