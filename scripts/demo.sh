#!/usr/bin/env bash
# Runs Zentrolink on http://127.0.0.1:18180/ from the folder ./demo, with a
# settings file and the web front end of this repository. Ctrl-C stops it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/demo"
mkdir -p "$demo"
if [ ! -f "$demo/Zentrolink.ini" ]; then
  printf 'HTTPPORT=18180\nDOCUMENTROOT=%s\n' "$top/htdocs" > "$demo/Zentrolink.ini"
  echo "Wrote $demo/Zentrolink.ini"
fi
cd "$demo"
echo "Open http://127.0.0.1:18180/  (Ctrl-C stops)"
exec "$top/build/linux/zentrolink"
