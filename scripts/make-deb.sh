#!/usr/bin/env bash
# Builds dist/zentrolink_<version>_amd64.deb from the Linux build with
# dpkg-deb: the tree of scripts/install-tree.sh under /usr, the package's
# copyright and changelog, and the dependencies read from the binaries by
# dpkg-shlibdeps. Usage: scripts/make-deb.sh BUILD
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/linux}
version=$(cat VERSION)
arch=$(dpkg --print-architecture)
work=build/deb
rm -rf "$work"
root="$work/root"
mkdir -p "$root/DEBIAN"
scripts/install-tree.sh "$root" /usr "$build"

doc="$root/usr/share/doc/zentrolink"
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
year=$(date -d "$date" +%Y)
sed "s/@YEAR@/$year/" packaging/linux/copyright >"$doc/copyright"
chmod 0644 "$doc/copyright"
printf 'zentrolink (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Zentrolink developers <releases@zentrolink.example>  %s\n' \
    "$version" "$version" "$date" | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# dpkg-shlibdeps wants a debian/control beside it; a throwaway one will do.
mkdir -p "$work/shlibs/debian"
printf 'Source: zentrolink\n\nPackage: zentrolink\nArchitecture: any\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$OLDPWD/$root/usr/bin/zentrolink" \
          -e"$OLDPWD/$root/usr/bin/zentrolink-recv" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)

cat >"$root/DEBIAN/control" <<CONTROL
Package: zentrolink
Version: $version
Architecture: $arch
Maintainer: Zentrolink developers <releases@zentrolink.example>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Homepage: https://zentrolink.example/
Description: web front end and tuner relay for the Korvane recorder
 Zentrolink lets a web browser and remote tuner clients work with Korvane,
 the television recording scheduler running on the same computer: it serves
 the web front end, answers requests over Korvane's programme guide and
 reservations, and relays a live transport stream from Korvane's tuner.
 .
 It runs as a systemd user service (zentrolink.service) of the user who
 runs Korvane; zentrolink-recv is a client of the relay.
CONTROL
find "$root" -type d -exec chmod 0755 {} +
# Every shipped file's checksum, as dpkg --verify and debsums read them.
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
mkdir -p dist
out="dist/zentrolink_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "$out"
