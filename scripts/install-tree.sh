#!/usr/bin/env bash
# Lays out the installed Linux tree of Zentrolink under ROOT (DESTDIR, may be
# empty) with the folders of PREFIX, from the binaries in BUILD:
#   PREFIX/bin/zentrolink, PREFIX/bin/zentrolink-recv
#   PREFIX/share/zentrolink/htdocs/            the web front end
#   PREFIX/share/doc/zentrolink/README.md
#   PREFIX/share/man/man1/zentrolink.1.gz, zentrolink-recv.1.gz
#   PREFIX/lib/systemd/user/zentrolink.service the user service
#   PREFIX/lib/systemd/system-sleep/zentrolink  the suspend hook
# Usage: scripts/install-tree.sh ROOT PREFIX BUILD
#        scripts/install-tree.sh --remove ROOT PREFIX        (make uninstall)
#        scripts/install-tree.sh --sleep-hook-note ROOT PREFIX
set -eu
cd "$(dirname "$0")/.."

# systemd runs sleep hooks only from its own folders, never from under
# /usr/local or /opt; a hook installed there does nothing until linked.
sleep_hook_folder=/usr/lib/systemd/system-sleep
if [ "${1:-}" = --sleep-hook-note ]; then
    root=$2 prefix=$3
    hook="$prefix/lib/systemd/system-sleep/zentrolink"
    if [ "$prefix/lib/systemd/system-sleep" != "$sleep_hook_folder" ]; then
        cat <<NOTE
Installed under $root$prefix. The suspend hook $hook stops a running relay
before the machine sleeps, but systemd only runs hooks in $sleep_hook_folder.
To enable it:  sudo ln -s $hook $sleep_hook_folder/zentrolink
The user service: systemctl --user daemon-reload; systemctl --user enable --now zentrolink.service
NOTE
    fi
    exit 0
fi
if [ "${1:-}" = --remove ]; then
    [ $# -eq 3 ] || { echo "usage: $0 --remove ROOT PREFIX" >&2; exit 2; }
    root=$2 prefix=$3
    base="$root$prefix"
    # A service still running keeps a deleted program: say so, remove anyway.
    if [ -z "$root" ] && command -v pgrep >/dev/null && pgrep -x zentrolink >/dev/null; then
        echo "note: zentrolink is running; stop it first (systemctl --user disable --now zentrolink.service)" >&2
    fi
    rm -f "$base/bin/zentrolink" "$base/bin/zentrolink-recv" \
          "$base/share/man/man1/zentrolink.1.gz" "$base/share/man/man1/zentrolink-recv.1.gz" \
          "$base/lib/systemd/user/zentrolink.service" "$base/lib/systemd/system-sleep/zentrolink"
    rm -rf "$base/share/zentrolink" "$base/share/doc/zentrolink"
    # The link the install note suggested, when it points at what was removed.
    link="$root$sleep_hook_folder/zentrolink"
    if [ -L "$link" ] && [ "$(readlink "$link")" = "$prefix/lib/systemd/system-sleep/zentrolink" ]; then
        rm -f "$link"
    fi
    echo "Removed Zentrolink from $base (the settings in ~/.config/zentrolink stay)."
    exit 0
fi
[ $# -eq 3 ] || { echo "usage: $0 ROOT PREFIX BUILD" >&2; exit 2; }
root=$1 prefix=$2 build=$3
case "$prefix" in /*) ;; *) echo "PREFIX must be an absolute path: $prefix" >&2; exit 2 ;; esac
for program in zentrolink zentrolink-recv; do
    [ -x "$build/$program" ] || { echo "missing $build/$program (make build)" >&2; exit 1; }
done

base="$root$prefix"
install -d -m 0755 "$base/bin" "$base/share/zentrolink" "$base/share/doc/zentrolink" "$base/share/man/man1" \
        "$base/lib/systemd/user" "$base/lib/systemd/system-sleep"
# Stripped as Debian strips (the compiler's .comment and .note go too): the
# debugging information stays in the build folder.
install -m 0755 "$build/zentrolink" "$build/zentrolink-recv" "$base/bin/"
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
      "$base/bin/zentrolink" "$base/bin/zentrolink-recv"
rm -rf "$base/share/zentrolink/htdocs"
cp -R htdocs "$base/share/zentrolink/htdocs"
find "$base/share/zentrolink/htdocs" -type d -exec chmod 0755 {} +
find "$base/share/zentrolink/htdocs" -type f -exec chmod 0644 {} +
install -m 0644 README.md "$base/share/doc/zentrolink/README.md"
for page in zentrolink zentrolink-recv; do
    # -n: no name or time stamp, so the same page gives the same bytes.
    gzip -9n <"packaging/linux/man/$page.1" >"$base/share/man/man1/$page.1.gz"
    chmod 0644 "$base/share/man/man1/$page.1.gz"
done
sed -e "s|@BINDIR@|$prefix/bin|g" -e "s|@DOCDIR@|$prefix/share/doc/zentrolink|g" \
    packaging/linux/zentrolink.service.in >"$base/lib/systemd/user/zentrolink.service"
chmod 0644 "$base/lib/systemd/user/zentrolink.service"
install -m 0755 packaging/linux/system-sleep.in "$base/lib/systemd/system-sleep/zentrolink"
