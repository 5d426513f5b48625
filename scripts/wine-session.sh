#!/usr/bin/env bash
# Runs a command inside a private Wine session and tears the session down:
# its own Xvfb display, its own WINEPREFIX (fresh, made once for the whole
# command) and one wineserver kept alive across the programs the command
# starts. The environment the command sees:
#   DISPLAY, WINEPREFIX, WINEDEBUG=-all, LC_ALL=ja_JP.UTF-8 (so Wine's ANSI
#   code page is 932, as on a Japanese system), ZL_WINE_SESSION=1.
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

# Xvfb picks a free display number itself and writes it to the pipe.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$session/display" >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$session/display" ] && break
    sleep 0.1
done
[ -s "$session/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$session/display")"

export WINEPREFIX="$session/prefix"
export WINEDEBUG=-all
{ export LC_ALL=ja_JP.UTF-8; } 2>/dev/null
# No .NET or HTML engine installers: their prompts would wait for a click.
export WINEDLLOVERRIDES="mscoree,mshtml="
export ZL_WINE_SESSION=1

mkdir -p "$WINEPREFIX"
# Standard input stays the caller's alone (a pytest-xdist worker talks to its
# controller through it), so the session's own programs get none.
wineserver -p >"$session/wineserver.log" 2>&1 </dev/null
wineboot -i >"$session/wineboot.log" 2>&1 </dev/null
# No window manager runs on the display: Wine draws the frames and captions.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 </dev/null
# The dialog fonts drawn with a Japanese font, so screenshots show the texts.
fonts='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
for face in "MS Shell Dlg" "MS Shell Dlg 2" "MS UI Gothic" "Tahoma"; do
    wine reg add "$fonts" /v "$face" /t REG_SZ /d IPAGothic /f >/dev/null 2>&1 </dev/null
done

set +e
"$@"
status=$?
exit $status
