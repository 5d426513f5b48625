#!/usr/bin/env bash
# Runs a command inside a private Wine session and tears the session down:
# its own Xvfb display, its own WINEPREFIX (fresh, made once for the whole
# command) and one wineserver kept alive across the programs the command
# starts. The environment the command sees:
#   DISPLAY, WINEPREFIX, WINEDEBUG=-all, LC_ALL=ja_JP.UTF-8 (so Wine's ANSI
#   code page is 932, as on a Japanese system), ZL_WINE_SESSION=1.
# Wine's menu builder is off, so test installs write no .desktop files into
# the user's home. When the set-up fails, the session's logs are printed
# (a CI stage would otherwise show only its command line); wineboot, which
# now and then fails in a fresh prefix on a crowded machine, is tried twice.
# Usage: scripts/wine-session.sh COMMAND [ARGS...]
set -eu

session=$(mktemp -d /tmp/zl-wine.XXXXXX)
xvfb_pid=""
cleanup() {
    WINEPREFIX="$session/prefix" wineserver -k >/dev/null 2>&1 || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$session"
}
trap cleanup EXIT

# Says what failed and shows every log of the session, then ends.
setup_failed() {
    echo "wine-session: $1; the session's logs follow" >&2
    for log in "$session"/*.log; do
        [ -e "$log" ] || continue
        echo "---- $(basename "$log") ----" >&2
        tail -n 200 "$log" >&2
    done
    exit 1
}

# Xvfb picks a free display number itself and writes it to the pipe.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$session/display" >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$session/display" ] && break
    sleep 0.1
done
[ -s "$session/display" ] || setup_failed "Xvfb did not start"
export DISPLAY=":$(head -n1 "$session/display")"

export WINEPREFIX="$session/prefix"
export WINEDEBUG=-all
{ export LC_ALL=ja_JP.UTF-8; } 2>/dev/null
# No .NET or HTML engine installers: their prompts would wait for a click.
# Nor the menu builder: it would write .desktop files and icons into the
# host user's home for every program a test installs.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export ZL_WINE_SESSION=1

mkdir -p "$WINEPREFIX"
# Standard input stays the caller's alone (a pytest-xdist worker talks to its
# controller through it), so the session's own programs get none.
wineserver -p >"$session/wineserver.log" 2>&1 </dev/null || setup_failed "wineserver did not start"
if ! wineboot -i >"$session/wineboot.log" 2>&1 </dev/null; then
    echo "wine-session: wineboot failed; trying once more" >&2
    wineboot -i >"$session/wineboot-again.log" 2>&1 </dev/null || setup_failed "wineboot failed twice"
fi
# No window manager runs on the display: Wine draws the frames and captions.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >>"$session/reg.log" 2>&1 </dev/null ||
    setup_failed "wine reg add (X11 Driver) failed"
# The dialog fonts drawn with a Japanese font, so screenshots show the texts.
fonts='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
for face in "MS Shell Dlg" "MS Shell Dlg 2" "MS UI Gothic" "Tahoma"; do
    wine reg add "$fonts" /v "$face" /t REG_SZ /d IPAGothic /f >>"$session/reg.log" 2>&1 </dev/null ||
        setup_failed "wine reg add ($face) failed"
done

set +e
"$@"
status=$?
exit $status
