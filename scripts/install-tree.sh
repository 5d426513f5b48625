#!/usr/bin/env bash
# Lays out the installed Linux tree of Zentrolink under ROOT (DESTDIR, may be
# empty) with the folders of PREFIX, from the binaries in BUILD:
#   PREFIX/bin/zentrolink, PREFIX/bin/zentrolink-recv
#   PREFIX/share/zentrolink/htdocs/            the web front end
#   PREFIX/share/doc/zentrolink/README.md
#   PREFIX/lib/systemd/user/zentrolink.service the user service
#   PREFIX/lib/systemd/system-sleep/zentrolink  the suspend hook
# Usage: scripts/install-tree.sh ROOT PREFIX BUILD
set -eu
cd "$(dirname "$0")/.."
[ $# -eq 3 ] || { echo "usage: $0 ROOT PREFIX BUILD" >&2; exit 2; }
root=$1 prefix=$2 build=$3
case "$prefix" in /*) ;; *) echo "PREFIX must be an absolute path: $prefix" >&2; exit 2 ;; esac
for program in zentrolink zentrolink-recv; do
    [ -x "$build/$program" ] || { echo "missing $build/$program (make build)" >&2; exit 1; }
done

base="$root$prefix"
install -d -m 0755 "$base/bin" "$base/share/zentrolink" "$base/share/doc/zentrolink" \
        "$base/lib/systemd/user" "$base/lib/systemd/system-sleep"
# Stripped: the debugging information stays in the build folder.
install -m 0755 -s "$build/zentrolink" "$build/zentrolink-recv" "$base/bin/"
rm -rf "$base/share/zentrolink/htdocs"
cp -R htdocs "$base/share/zentrolink/htdocs"
find "$base/share/zentrolink/htdocs" -type d -exec chmod 0755 {} +
find "$base/share/zentrolink/htdocs" -type f -exec chmod 0644 {} +
install -m 0644 README.md "$base/share/doc/zentrolink/README.md"
sed -e "s|@BINDIR@|$prefix/bin|g" -e "s|@DOCDIR@|$prefix/share/doc/zentrolink|g" \
    packaging/linux/zentrolink.service.in >"$base/lib/systemd/user/zentrolink.service"
chmod 0644 "$base/lib/systemd/user/zentrolink.service"
install -m 0755 packaging/linux/system-sleep.in "$base/lib/systemd/system-sleep/zentrolink"
