#!/usr/bin/env bash
# Builds the Windows release from build/win64: the zip
# dist/zentrolink-<version>-win64.zip (one folder Zentrolink-<version>) and
# the per-user installer dist/zentrolink-<version>-setup.exe (NSIS). The
# programs, the uninstaller and the installer are signed when
# scripts/sign-win64.sh is given a certificate (ZL_SIGN_PKCS12).
# Usage: scripts/make-win64-dist.sh BUILD
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/win64}
version=$(cat VERSION)
for program in zentrolink.exe zentrolink-recv.exe; do
    [ -f "$build/$program" ] || { echo "missing $build/$program (make build-win64)" >&2; exit 1; }
done

work=build/dist-win64
rm -rf "$work"
stage="$work/Zentrolink-$version"
mkdir -p "$stage/licenses" dist
cp "$build/zentrolink.exe" "$build/zentrolink-recv.exe" "$stage/"
x86_64-w64-mingw32-strip "$stage/zentrolink.exe" "$stage/zentrolink-recv.exe"
scripts/sign-win64.sh "$stage/zentrolink.exe" "$stage/zentrolink-recv.exe"
cp -R htdocs "$stage/htdocs"
# Notepad reads a UTF-8 file as such when it starts with a byte-order mark.
windows_text() { printf '\357\273\277'; sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$1"; }
windows_text packaging/win64/README.txt >"$stage/README.txt"
# What is linked into the programs: SQLite, OpenSSL (its licence and
# Debian's copyright file for its source), and MinGW-w64's C runtime,
# threads and GCC's runtime libraries (their Debian copyright files).
windows_text packaging/win64/SQLite.txt >"$stage/licenses/SQLite.txt"
openssl=build/openssl-win64
[ -s "$openssl/LICENSE.txt" ] || { echo "missing $openssl/LICENSE.txt (scripts/fetch-openssl.sh)" >&2; exit 1; }
debian_version=$(head -n1 "$openssl/built-from")
{ printf 'OpenSSL %s, built into zentrolink.exe from Debian'"'"'s openssl source package %s.\n\n' \
      "${debian_version%%-*}" "$debian_version"
  cat "$openssl/LICENSE.txt"
  printf '\n\n---- Debian'"'"'s copyright file for its openssl source package ----\n\n'
  cat "$openssl/copyright"; } >"$work/OpenSSL.txt"
windows_text "$work/OpenSSL.txt" >"$stage/licenses/OpenSSL.txt"
windows_text /usr/share/doc/mingw-w64-common/copyright >"$stage/licenses/MinGW-w64-runtime.txt"
windows_text /usr/share/doc/gcc-mingw-w64-base/copyright >"$stage/licenses/GCC-runtime-libraries.txt"

zip_file="$PWD/dist/zentrolink-$version-win64.zip"
rm -f "$zip_file"
(cd "$work" && TZ=UTC zip -q -X -r -9 "$zip_file" "Zentrolink-$version")

size_kb=$(du -sk "$stage" | cut -f1)
# The installer's icon and page picture: the program's own.
art="$work/art"
mkdir -p "$art"
cp "$build/zentrolink.ico" "$art/"
python3 scripts/make-icon.py --welcome "$art/welcome.bmp"
sign=()
[ -n "${ZL_SIGN_PKCS12:-}" ] && sign=(-DSIGN="$PWD/scripts/sign-win64.sh")
setup_file="dist/zentrolink-$version-setup.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$PWD/$stage" -DSIZE_KB="$size_kb" \
         -DART="$PWD/$art" "${sign[@]}" -DOUTFILE="$PWD/$setup_file" packaging/win64/installer.nsi
scripts/sign-win64.sh "$setup_file"
echo "$zip_file"
echo "$setup_file"
