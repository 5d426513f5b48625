#!/usr/bin/env bash
# Installs what the benchmarks need (wrk, nginx, sqlite3) when missing.
# nginx's package would start the system's nginx service on port 80; the
# benchmarks never use that service, so while installing, a policy that
# forbids starting services is put in place when the machine has none.
set -eu
cd "$(dirname "$0")/.."
missing=0
for package in wrk nginx sqlite3; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing=1
done
[ "$missing" -eq 0 ] && exit 0
policy=/usr/sbin/policy-rc.d
placed=""
if [ "$(id -u)" -eq 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  placed=1
fi
status=0
scripts/install-deps.sh wrk nginx sqlite3 || status=$?
[ -n "$placed" ] && rm -f "$policy"
exit "$status"
